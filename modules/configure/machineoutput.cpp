// Machine output of the configure run: the dry run (--dry-run) and the one
// JSON object per run (--json).
//
// Both ride on the ordinary run: it judges, merges and builds entries as
// always and only the commit and the showing of the outcome differ, so a
// dry run reaches the same outcome and status a real run would.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "configfile/configfile.h"
#include "console/console.h"
#include "cipher/cipher.h"
#include "foundation/requestbuffer.h"
#include "foundation/trace.h"
#include "configure/configure.h"
#include "tzn/cry.h"
#include "tzn/msg.h"

TZN_TRACE_UNIT();

namespace {

const char* actionName(int action) {
  switch (action) {
    case MACHINE_ACTION_ADD:
      return "add";
    case MACHINE_ACTION_UPDATE:
      return "update";
    case MACHINE_ACTION_REMOVE:
      return "remove";
    case MACHINE_ACTION_VIEW:
      return "view";
    default:
      return "nothing";
  }
}

// A stored value decrypted, without its enclosing quotes; false when it
// does not decrypt (the run has decrypted it once already, so only a
// failing key store gets here). The buffer is left as it was.
bool plainDefinition(const TZN::String& stored, TZN::String& plain) {
  std::string scratch(TZN_REQUEST_CAPACITY, '\0');
  char* buffer = scratch.data();
  TZN::String text;
  if (decryptString(stored, text, &buffer) != STATUS_OK) return false;
  plain = unquotedDefinition(std::move(text));
  return true;
}

// A definition as machine output shows it: every password "*".
std::string shown(const TZN::String& definition) {
  TZN::String masked;
  // Masking with "*" encrypts nothing and so cannot fail.
  maskDefinition(definition, PASSWORD_MASKED, masked, nullptr);
  return masked.str();
}

// The four-character number of a key ("010I@S@3@..." gives "010I").
std::string keyNumber(const TZN::String& key) {
  const unsigned int at = key.find('@');
  return std::string(key.data(), at == TZN::String::npos ? key.length() : at);
}

// Whether a real commit's key says the file was written.
bool writtenOutcome(const std::string& number) {
  return number == "007I" || number == "010I" || number == "013I";
}

void printChange(const MachineOutput& machine) {
  std::printf("action: %s\n", actionName(machine.action));
  for (const MachineEntry& entry : machine.entries) {
    std::printf("entry: %s\n", entry.key.data());
    if (entry.hasBefore) std::printf("before: %s\n", shown(entry.before).c_str());
    if (entry.hasAfter) std::printf("after: %s\n", shown(entry.after).c_str());
  }
  std::fflush(stdout);
}

nlohmann::json definitionOrNull(const MachineEntry* entry, bool after) {
  if (entry == nullptr) return nullptr;
  if (after ? !entry->hasAfter : !entry->hasBefore) return nullptr;
  return shown(after ? entry->after : entry->before);
}

}  // namespace

TZN::String unquotedDefinition(TZN::String decrypted) {
  // A hand-edited value that lost its closing quote keeps its last character.
  if (decrypted.empty() || decrypted.at(0) != '"') return decrypted;
  unsigned int length = decrypted.length() - 1;
  if (length > 0 && decrypted.at(length) == '"') --length;
  return TZN::String(decrypted.data() + 1, length);
}

void noteMatchedEntry(RunState& state, unsigned int lineIndex, const TZN::String& merged) {
  MachineOutput& machine = state.machine;
  if (state.remove) {
    machine.action = MACHINE_ACTION_REMOVE;
  } else if (state.view) {
    machine.action = MACHINE_ACTION_VIEW;
  } else if (state.updateLine) {
    machine.action = MACHINE_ACTION_UPDATE;
  }
  if (!machine.dryRun && !machine.json) return;

  MachineEntry entry;
  TZN::String value;
  splitStoreLine(state.fileLines, lineIndex, entry.key, value);
  entry.hasBefore = plainDefinition(value, entry.before);
  if (!state.remove) {
    entry.after = merged;
    entry.hasAfter = true;
  }
  machine.entries.push_back(entry);
}

void noteAddedEntry(RunState& state) {
  MachineOutput& machine = state.machine;
  machine.action = MACHINE_ACTION_ADD;
  if (!machine.dryRun && !machine.json) return;
  if (state.insertAt < 0 || static_cast<unsigned int>(state.insertAt) >= state.fileLines.getSize()) return;
  MachineEntry entry;
  TZN::String value;
  splitStoreLine(state.fileLines, static_cast<unsigned int>(state.insertAt), entry.key, value);
  entry.hasAfter = plainDefinition(value, entry.after);
  machine.entries.push_back(entry);
}

int commitChange(RunState& state, int updateMode, char** pSelectRequest) {
  TZN_TRACE_FUNCTION();
  if (!state.machine.dryRun) {
    const int status =
        updateConfigFile(updateMode, state.currentFile, state.fileLines, state.datasourceName, state.force,
                         pSelectRequest, state.backup ? &state.backupPath : nullptr, &state.newValues);
    state.machine.committed =
        status == STATUS_OK && writtenOutcome(keyNumber(TZN::String(tzn::requestText(pSelectRequest))));
    TZN_RETURN(status);
  }
  TZN_TRACE_DETAIL("dry run: the change is shown, not written");
  state.machine.committed = true;
  switch (updateMode) {
    case UPDATE_MODE_REMOVE:
      tzn::writeMessageKey(pSelectRequest, "060I@S@2@", state.datasourceName, state.currentFile);
      break;
    case UPDATE_MODE_ADD:
      tzn::writeMessageKey(pSelectRequest, "061I@S@3@", state.datasourceName, state.currentFile,
                           getPropertiesListForDisplay());
      break;
    default:
      tzn::writeMessageKey(pSelectRequest, "062I@S@3@", state.datasourceName, state.currentFile,
                           getPropertiesListForDisplay());
      break;
  }
  TZN_RETURN(STATUS_OK);
}

void showOutcome(RunState& state, char** pSelectRequest) {
  if (state.machine.json) {
    state.machine.outcomeKey = TZN::String(tzn::requestText(pSelectRequest));
    tzn::requestClear(pSelectRequest);
    return;
  }
  // A view has listed the properties already; it changes nothing to show.
  if (state.machine.dryRun && state.machine.action != MACHINE_ACTION_VIEW) printChange(state.machine);
  displayMessage(pSelectRequest);
  if (!state.backupPath.empty()) displayOneParamMessage(state.backupPath.data(), "063I", kCommandCatalog, false);
}

MachineOutputScope::MachineOutputScope(RunState& state) : state_(state) {
  if (state_.machine.dryRun) {
    CRY_SetKeyCreation(0);
    keysHeld_ = true;
  }
  if (state_.machine.json) {
    std::fflush(stdout);
    savedStdout_ = ::dup(STDOUT_FILENO);
    // Without a copy of standard output there is nowhere safe to move it
    // from; the run then goes on writing there.
    if (savedStdout_ >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      ::close(savedStdout_);
      savedStdout_ = -1;
    }
  }
}

MachineOutputScope::~MachineOutputScope() {
  if (keysHeld_) CRY_SetKeyCreation(1);
  restoreStdout();
}

void MachineOutputScope::restoreStdout() {
  if (savedStdout_ < 0) return;
  std::fflush(stdout);
  ::dup2(savedStdout_, STDOUT_FILENO);
  ::close(savedStdout_);
  savedStdout_ = -1;
}

void MachineOutputScope::finish(char** pSelectRequest) {
  TZN_TRACE_FUNCTION();
  MachineOutput& machine = state_.machine;
  if (!machine.json) TZN_RETURN_VOID();
  if (!tzn::requestIsEmpty(pSelectRequest)) {
    machine.outcomeKey = TZN::String(tzn::requestText(pSelectRequest));
    tzn::requestClear(pSelectRequest);
  }

  const int status = state_.retVal;
  nlohmann::json out;
  out["status"] = status;
  if (machine.outcomeKey.empty()) {
    // A declined prompt, or a view: nothing to report but the status.
    out["number"] = nullptr;
    out["message"] = nullptr;
  } else {
    out["number"] = keyNumber(machine.outcomeKey);
    out["message"] = messageKeyText(machine.outcomeKey.data(), kCommandCatalog).str();
  }
  // In a dry run: whether the real run would change the file.
  out["changed"] = status == STATUS_OK && machine.committed;
  out["dry_run"] = machine.dryRun;
  out["action"] = actionName(machine.action);
  const MachineEntry* first = machine.entries.empty() ? nullptr : &machine.entries.front();
  out["entry"] = first != nullptr ? nlohmann::json(first->key.str()) : nlohmann::json(nullptr);
  out["datasource"] = state_.datasourceName.empty() ? nlohmann::json(nullptr)
                                                    : nlohmann::json(state_.datasourceName.str());
  out["file"] = state_.currentFile.empty() ? nlohmann::json(nullptr) : nlohmann::json(state_.currentFile.str());
  // Only a run asked for a backup says where it went (null: nothing kept).
  if (state_.backup) {
    out["backup"] = state_.backupPath.empty() ? nlohmann::json(nullptr) : nlohmann::json(state_.backupPath.str());
  }
  out["before"] = definitionOrNull(first, false);
  out["after"] = definitionOrNull(first, true);
  nlohmann::json entries = nlohmann::json::array();
  for (const MachineEntry& entry : machine.entries) {
    entries.push_back({{"entry", entry.key.str()},
                       {"before", definitionOrNull(&entry, false)},
                       {"after", definitionOrNull(&entry, true)}});
  }
  out["entries"] = entries;

  // Invalid UTF-8 in a file or an argument is replaced, not thrown about.
  const std::string line = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  restoreStdout();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  TZN_RETURN_VOID();
}
