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
// Statuses (foundation/status.h), which are also the process's exit
// status: STATUS_OPTION_ERROR for the words, STATUS_BAD_PROPERTY for a
// malformed property word or no free entry, STATUS_NOT_DEFINED for -v or -r
// of a data source no listed entry names, STATUS_NO_ANSWER when the prompt
// got none, STATUS_FAILED when the file, the key or the cipher failed.
#ifndef TZN_FRAME_FRAME_H
#define TZN_FRAME_FRAME_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "configfile/configfile.h"
#include "foundation/export.h"
#include "foundation/modulestate.h"
#include "foundation/status.h"
#include "foundation/tznarryi.h"
#include "tzn/cnt1.h"
#include "tzn/msg.h"
#include "tzn/tznstring.h"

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

// What --dry-run and --json ask for, and what the run recorded for them.
// One entry touched by the run: its key, and its definition (decrypted,
// without quotes, passwords in the clear: masked only when shown) before
// and after the change.
struct MachineEntry {
  TZN::String key;
  TZN::String before;
  TZN::String after;
  bool hasBefore = false;
  bool hasAfter = false;
};

// Values of MachineOutput::action.
enum : int {
  MACHINE_ACTION_NOTHING = 0,
  MACHINE_ACTION_ADD = 1,
  MACHINE_ACTION_UPDATE = 2,
  MACHINE_ACTION_REMOVE = 3,
  MACHINE_ACTION_VIEW = 4,
};

struct MachineOutput {
  bool dryRun = false;  // --dry-run: everything up to the commit, then the change shown
  bool json = false;    // --json: one JSON object on standard output, nothing else there
  int action = MACHINE_ACTION_NOTHING;
  std::vector<MachineEntry> entries;  // in the order the run met them
  // What the commit did (in a dry run: Written, for "would be written").
  CommitOutcome commit = CommitOutcome::NothingToChange;
  TZN::String outcomeKey;                 // the key the run would have shown (--json)
  std::vector<TznShownMessage> messages;  // every line of the run, in order (--json)
};

// Where the password comes from when it is not a -p word (password.cpp).
enum : int {
  PASSWORD_FROM_NONE = 0,
  PASSWORD_FROM_STDIN = 1,     // --password-stdin: the first line of standard input
  PASSWORD_FROM_FILE = 2,      // --password-file FILE: the first line of FILE
  PASSWORD_FROM_TERMINAL = 3,  // --ask-password: typed twice on /dev/tty, not echoed
};

struct PasswordOption {
  int from = PASSWORD_FROM_NONE;
  const char* word = nullptr;  // the option as given, for messages
  int given = 0;               // how many password options the words hold
  TZN::String file;            // --password-file's value
  bool fileNamed = false;      // --password-file had a word after it
};

// The run state of one call.
struct RunState {
  TZN::String directory;
  TZN::String datasourceName;
  bool remove = false;
  bool view = false;
  bool force = false;
  bool backup = false;     // --backup: keep the replaced file beside it
  PasswordOption password; // --password-stdin, --password-file, --ask-password
  TZN::String backupPath;  // where it was kept ("" when nothing was)
  int retVal = 0;
  int newUserIndex = 1;
  TZN::Array<TZN::String> configFiles;
  TZN::String currentFile;
  TZN::Array<TZN::String> fileLines;
  FileLineNumbers fileLineNumbers;  // the file line of each of fileLines, recorded as it was read
  TZN::Array<int> entryLineIndexes;
  TZN::Array<TZN::String> entryValues;
  bool matchFound = false;
  bool updateLine = false;
  bool datasourceFound = false;
  bool datasourceUpdated = false;
  bool updateFile = false;
  int updateMode = -1;
  int insertAt = -1;
  // The encrypted texts the change puts in the file, checked at the commit
  // against the key new values are written under then.
  std::vector<TZN::String> newValues;
  MachineOutput machine;
  // For the record of the change (foundation/audit.h): the entries it
  // changes and the names of the keys whose values it changes.
  std::vector<std::string> changedEntries;
  std::vector<std::string> changedKeys;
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

// --- the password without the command line (password.cpp) ---
//
// A password given by --password-stdin, --password-file or --ask-password
// joins the property words as the word PWD=<value>, written exactly as a
// -p word would have to be: braced (PWD={...}, "}" doubled) when the value
// holds ";", "{" or "}" or begins or ends with a blank, as it stands
// otherwise. It is never decrypted (a value that looks encrypted is a
// password like any other) and never shown. An empty line gives PWD=, which
// deletes the stored password as the -p word does.

// Checks that the password options of state fit the other words: one way
// of giving the password (and no password word in -p alongside it), a file
// named after --password-file, -f or --dry-run with --password-stdin (the
// question would read the password's standard input), a terminal for
// --ask-password, and neither -r nor -v. Returns STATUS_OK, or
// STATUS_OPTION_ERROR with the refusal's key in the buffer. Reads nothing.
int checkPasswordOption(const RunState& state, char** pSelectRequest);

// Reads the password the option names and appends its word to m_propsArray
// (m_propsArraySize follows). Returns STATUS_OK (also without a password
// option); STATUS_OPTION_ERROR with the key naming the file and the fix for
// a password file that is missing, unreadable, not a regular file, readable
// by its group or others, or empty; STATUS_NO_ANSWER (5) with its key when
// standard input ends before a line or the two typed passwords differ three
// times. Nothing of the password is left in the buffers it was read into.
int readPasswordOption(const RunState& state, char** pSelectRequest);

// The text a value takes in a property word: braced ("{" value "}" with
// each "}" doubled) when it holds ";", "{" or "}" or has a blank at either
// end, unchanged otherwise.
TZN::String propertyWordValue(const std::string& value);

// The configure run: carries out the change and shows its outcome. Returns
// the run's status.
int runConfigure(RunState& state, char** pSelectRequest);

// The definition a decrypted entry value holds: the value without its
// enclosing quotes, as the run stores them around every definition.
TZN::String unquotedDefinition(TZN::String decrypted);

// --- machine output: --dry-run and --json ---
//
// The run calls these at fixed points; with neither option given each one
// does exactly what the run did before (noteMatchedEntry and noteAddedEntry
// then do nothing). Sequence in the entry: parseCommandLine, a
// MachineOutputScope, runConfigure, MachineOutputScope::finish.

// Records a matching entry before the run acts on it: its key (its line
// still in fileLines at lineIndex) and its definition as the run decrypted
// it and after the merge. Sets the action from the run's flags.
void noteMatchedEntry(RunState& state, unsigned int lineIndex, const TZN::String& before,
                      const TZN::String& merged);

// Records the entry insertNewDSUSERentry has just put at state.insertAt,
// with the definition it was built from.
void noteAddedEntry(RunState& state, const TZN::String& definition);

// Whether the run records entries for --dry-run or --json.
bool machineOutputWanted(const RunState& state);

// The commit: updateConfigFile, or in a dry run the change shown instead
// (no confirmation, nothing written or created) with the would-be outcome's
// key in the buffer ("060I@S@2@" removal, "061I@S@3@" addition,
// "062I@S@3@" update). Returns the commit's status (a dry run: 0).
int commitChange(RunState& state, int updateMode, char** pSelectRequest);

// Shows the outcome's key in the buffer (displayMessage), in a dry run after
// the change; with --json takes the key over for the JSON object instead.
// The buffer is empty afterwards.
void showOutcome(RunState& state, char** pSelectRequest);

class ShownTextsOnly;

// For the length of one call with --json or --dry-run: standard output is
// moved to standard error (so prompts, listings and stray lines cannot mix
// with the JSON object), and a dry run creates no key (ShownTextsOnly of
// cipher/cipher.h). The destructor puts both back, also when the run throws.
class MachineOutputScope {
 public:
  explicit MachineOutputScope(RunState& state);
  ~MachineOutputScope();
  MachineOutputScope(const MachineOutputScope&) = delete;
  MachineOutputScope& operator=(const MachineOutputScope&) = delete;

  // With --json: takes over a key still in the buffer (an error found
  // before the file was processed), restores standard output and writes
  // the JSON object with the run's status to it; the buffer is then empty,
  // so the host shows nothing. Without --json: nothing.
  void finish(char** pSelectRequest);

 private:
  // Puts standard output back when it was moved, flushed first.
  void restoreStdout();
  // Puts back the message recorder this scope replaced.
  void stopRecording();

  RunState& state_;
  int savedStdout_ = -1;
  std::unique_ptr<ShownTextsOnly> shownTextsOnly_;  // a dry run's
  bool recording_ = false;
  std::vector<TznShownMessage>* previousRecorder_ = nullptr;
};

#endif  // TZN_FRAME_FRAME_H
