// The command frame: the module record and its registration with the
// host's loader, the entry function configureportalserver with its call
// protocol, the options and property words, and the configure run.
//
// One call: the entry empties the request buffer, passes the one-shot guard
// (host's current request and m_currentQueryType both 0), traces the command
// line with user names and passwords masked, parses and validates the words
// (parseCommandLine), runs the change (runConfigure), sets *processed 'Y',
// and, when that holds and the status is 0, *sendSoapReq 'N'. Keys of errors
// found before the file is processed stay in the buffer for the host.
//
// Status values, which are also the process's exit status: FRAME_OK,
// FRAME_OPTION_ERROR (1), FRAME_NOT_DEFINED (4), FRAME_BAD_PROPERTY (6);
// the run adds the configfile statuses (CONFIG_NO_ANSWER 5, CONFIG_NO_ENTRY
// 6, 8 for the file) and the crypto status (8).
#ifndef TZN_FRAME_FRAME_H
#define TZN_FRAME_FRAME_H

#include <cstdint>

#include "foundation/export.h"
#include "foundation/modulestate.h"
#include "foundation/tznarryi.h"
#include "tzn/cnt1.h"
#include "tzn/tznstring.h"

enum : int {
  FRAME_OK = 0,
  FRAME_OPTION_ERROR = 1,
  FRAME_NOT_DEFINED = 4,  // -v or -r of a data source no listed entry names
  FRAME_BAD_PROPERTY = 6,
};

// m_propsArray, m_propsArraySize and m_currentQueryType live in
// foundation/modulestate.h, which every subsystem that reads them includes.

// Module record and entry table handed to the loader.
extern CNT1_ModuleRecord moduleData;
extern CNT1_CommandEntry CNT1_entryList[];
extern void* CNT1_ContentsHeader;

// Build information returned by zqbld00.
struct values_list {
  std::int32_t infoCount;     // 18
  std::int32_t commentCount;  // 8
  const char* const* info_strings;     // null-terminated
  const char* const* comment_strings;  // null-terminated
};

extern "C" {
// Hands moduleData to the loader (wuxcnmnt(&moduleData, 0)); returns its result.
TZN_EXPORT int cnt1entd(void);
// The command's entry function (tzn/cnt1.h gives the protocol).
TZN_EXPORT int configureportalserver(int argc, char** argv, char** pSelectRequest, void* reserved4,
                                     int reserved5, int* currentRequest, char* processed,
                                     char* sendSoapReq);
// Stores the address of the build-information record in *out.
TZN_EXPORT void zqbld00(void** out);
}

// The run state of one call.
struct RunState {
  TZN::String directory;
  TZN::String datasourceName;
  bool remove = false;
  bool view = false;
  bool force = false;
  int retVal = 0;
  int newUserIndex = 1;
  TZN::Array<TZN::String> configFiles;
  TZN::String currentFile;
  TZN::Array<TZN::String> fileLines;
  TZN::Array<int> entryLineIndexes;
  TZN::Array<TZN::String> entryValues;
  bool matchFound = false;
  bool updateLine = false;
  bool datasourceFound = false;
  bool datasourceUpdated = false;
  bool updateFile = false;
  int updateMode = -1;
  int insertAt = -1;
};

// Appends to optionWords the words after the first of optionNames (case
// ignored) found in argv[2..argc-2], up to the next word starting with '-'.
TZN_EXPORT void getCmdLineArgsArray(int argc, char** argv, TZN::Array<TZN::String>& optionNames,
                                    TZN::Array<TZN::String>& optionWords, bool upperCase);

// The same search over a plain array of names; *optionWords becomes a
// malloc'ed array of pointers into argv (the caller frees it), *valueCount
// its length (0 and *optionWords untouched without a match).
TZN_EXPORT void getCmdLineArgs(int argc, char** argv, const char** optionNames, int optionCount,
                               char*** optionWords, int* valueCount);

// Form check of m_propsArray: 0, or 6 with "021E@S@1@<word>" naming the
// last malformed word.
int processArgs(char** pSelectRequest);

// Option scan, property collection, validation and processArgs. Returns 0,
// 1 (option error) or 6, with the error's key in the buffer.
int parseCommandLine(int argc, char** argv, RunState& state, char** pSelectRequest);

// The configure run: carries out the change and shows its outcome. Returns
// the run's status.
int runConfigure(RunState& state, char** pSelectRequest);

#endif  // TZN_FRAME_FRAME_H
