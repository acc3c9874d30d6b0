// The commit of a change: confirmation, writing the store back, and the
// outcome's message key.
#include <cstdio>

#include "configfile/configfile.h"
#include "foundation/modulestate.h"
#include "foundation/requestbuffer.h"
#include "foundation/trace.h"
#include "tzn/tznfile.h"

TZN_TRACE_UNIT();

FileTurn::FileTurn(const TZN::String& path, bool hold) : path_(path) {
  if (!hold) return;
  held_ = holdFileLock(path_) != 0;
}

FileTurn::~FileTurn() {
  if (held_) releaseFileLock(path_);
}

void showFileFailureReason() {
  const TZN::String reason = lastFileError();
  if (reason.empty()) return;
  std::fflush(stdout);
  std::fprintf(stderr, "tavren: %s\n", reason.data());
}

namespace {

// The outcome of a commit that could not write the file.
void writeFailureKey(int updateMode, const TZN::String& path, const TZN::String& datasourceName,
                     char** pSelectRequest) {
  switch (updateMode) {
    case UPDATE_MODE_REMOVE:
      tzn::writeMessageKey(pSelectRequest, "019E@S@2@", datasourceName, path);
      break;
    case UPDATE_MODE_ADD:
      tzn::writeMessageKey(pSelectRequest, "014E@S@2@", datasourceName, path);
      break;
    case UPDATE_MODE_UPDATE:
      tzn::writeMessageKey(pSelectRequest, "011E@S@2@", datasourceName, path);
      break;
    default:
      break;
  }
}

}  // namespace

int checkConfigFileWrite(int updateMode, const TZN::String& path, const TZN::String& datasourceName,
                         char** pSelectRequest) {
  TZN_TRACE_LINES();
  if (checkFileWrite(path) != 0) TZN_RETURN(STATUS_OK);
  TZN_TRACE_ERROR("%s", lastFileError().data());
  showFileFailureReason();
  writeFailureKey(updateMode, path, datasourceName, pSelectRequest);
  TZN_RETURN(STATUS_FAILED);
}

int updateConfigFile(int updateMode, const TZN::String& path, const TZN::Array<TZN::String>& lines,
                     const TZN::String& datasourceName, bool confirmed, char** pSelectRequest,
                     TZN::String* backupPath, const std::vector<TZN::String>* newValues,
                     CommitOutcome* outcome) {
  TZN_TRACE_FUNCTION();
  int result = STATUS_OK;
  CommitOutcome ignored = CommitOutcome::Declined;
  CommitOutcome& did = outcome != nullptr ? *outcome : ignored;
  did = CommitOutcome::Declined;
  if (!confirmed) {
    TZN_TRACE_DETAIL("execute flag is false");
    TZN_RETURN(result);
  }

  const bool written = writeConfigFile(path, lines, backupPath, newValues) != 0;
  did = written ? CommitOutcome::Written : CommitOutcome::Failed;
  if (!written) {
    TZN_TRACE_ERROR("ERROR - writeFile failed");
    TZN_TRACE_ERROR("%s", lastFileError().data());
    showFileFailureReason();
    result = STATUS_FAILED;
  }

  if (!written) {
    writeFailureKey(updateMode, path, datasourceName, pSelectRequest);
  } else if (updateMode == UPDATE_MODE_REMOVE) {
    // The removal message names the file first.
    tzn::writeMessageKey(pSelectRequest, "007I@S@2@", path, datasourceName);
  } else if (updateMode == UPDATE_MODE_ADD) {
    tzn::writeMessageKey(pSelectRequest, "013I@S@3@", datasourceName, path, getPropertiesListForDisplay());
  } else if (updateMode == UPDATE_MODE_UPDATE) {
    tzn::writeMessageKey(pSelectRequest, "010I@S@3@", datasourceName, path, getPropertiesListForDisplay());
  }
  TZN_RETURN(result);
}
