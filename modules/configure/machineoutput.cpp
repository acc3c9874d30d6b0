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

#include "cipher/cipher.h"
#include "configfile/configfile.h"
#include "console/console.h"
#include "foundation/definition.h"
#include "foundation/requestbuffer.h"
#include "foundation/trace.h"
#include "configure/configure.h"
#include "tzn/msg.h"

TZN_TRACE_UNIT();

namespace {

const char* const kConfigureCommand = "configureportalserver";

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

// The dry run's change for a person: passwords "*", control characters
// escaped.
void printChange(const MachineOutput& machine) {
  const auto forPerson = [](const TZN::String& definition) {
    return tzn::maskCredentials(definition, tzn::MASK_DISPLAY);
  };
  std::printf("action: %s\n", actionName(machine.action));
  for (const MachineEntry& entry : machine.entries) {
    std::printf("entry: %s\n", entry.key.data());
    if (entry.hasBefore) std::printf("before: %s\n", forPerson(entry.before).data());
    if (entry.hasAfter) std::printf("after: %s\n", forPerson(entry.after).data());
  }
  std::fflush(stdout);
}

// The definition before or after, masked, and its pairs; nulls when the
// entry has none.
void addDefinitions(nlohmann::ordered_json& out, const MachineEntry* entry) {
  const bool before = entry != nullptr && entry->hasBefore;
  const bool after = entry != nullptr && entry->hasAfter;
  const TZN::String maskedBefore(before ? shown(entry->before) : std::string());
  const TZN::String maskedAfter(after ? shown(entry->after) : std::string());
  out["before"] = before ? nlohmann::ordered_json(maskedBefore.str()) : nlohmann::ordered_json();
  out["after"] = after ? nlohmann::ordered_json(maskedAfter.str()) : nlohmann::ordered_json();
  out["before_pairs"] = before ? definitionPairs(maskedBefore) : nlohmann::ordered_json();
  out["after_pairs"] = after ? definitionPairs(maskedAfter) : nlohmann::ordered_json();
}

// The line a key shows, kept as one of the run's messages.
void keepKeyLine(MachineOutput& machine, const TZN::String& key) {
  machine.messages.push_back({keyNumber(key), messageKeyText(key.data(), kCommandCatalog).str()});
}

}  // namespace

TZN::String unquotedDefinition(TZN::String decrypted) {
  // A hand-edited value that lost its closing quote keeps its last character.
  if (decrypted.empty() || decrypted.at(0) != '"') return decrypted;
  unsigned int length = decrypted.length() - 1;
  if (length > 0 && decrypted.at(length) == '"') --length;
  return TZN::String(decrypted.data() + 1, length);
}

bool machineOutputWanted(const RunState& state) { return state.machine.dryRun || state.machine.json; }

void noteMatchedEntry(RunState& state, unsigned int lineIndex, const TZN::String& before,
                      const TZN::String& merged) {
  MachineOutput& machine = state.machine;
  if (state.remove) {
    machine.action = MACHINE_ACTION_REMOVE;
  } else if (state.view) {
    machine.action = MACHINE_ACTION_VIEW;
  } else if (state.updateLine) {
    machine.action = MACHINE_ACTION_UPDATE;
  }
  if (!machineOutputWanted(state)) return;

  MachineEntry entry;
  TZN::String value;
  splitStoreLine(state.fileLines, lineIndex, entry.key, value);
  entry.before = before;
  entry.hasBefore = true;
  if (!state.remove) {
    entry.after = merged;
    entry.hasAfter = true;
  }
  machine.entries.push_back(entry);
}

void noteAddedEntry(RunState& state, const TZN::String& definition) {
  MachineOutput& machine = state.machine;
  machine.action = MACHINE_ACTION_ADD;
  if (!machineOutputWanted(state)) return;
  if (state.insertAt < 0 || static_cast<unsigned int>(state.insertAt) >= state.fileLines.getSize()) return;
  MachineEntry entry;
  TZN::String value;
  splitStoreLine(state.fileLines, static_cast<unsigned int>(state.insertAt), entry.key, value);
  entry.after = definition;
  entry.hasAfter = true;
  machine.entries.push_back(entry);
}

int commitChange(RunState& state, int updateMode, char** pSelectRequest) {
  TZN_TRACE_LINES_FOR("configureportalserver");
  if (!state.machine.dryRun) {
    // The command asks; the commit writes what was agreed to.
    int answer = ANSWER_NONE;
    getUserConfirmation(updateMode, state.currentFile, state.datasourceName, state.force, &answer);
    int status =
        updateConfigFile(updateMode, state.currentFile, state.fileLines, state.datasourceName,
                         answer == ANSWER_YES, pSelectRequest, state.backup ? &state.backupPath : nullptr,
                         &state.newValues, &state.machine.commit);
    if (answer == ANSWER_NONE) {
      // Nobody said yes or no: the run fails, so a script that feeds the
      // prompt the wrong input learns that its change was not made.
      tzn::writeMessageKey(pSelectRequest, "050E@S@2@", state.datasourceName, state.currentFile);
      status = STATUS_NO_ANSWER;
    }
    TZN_RETURN(status);
  }
  TZN_TRACE_DETAIL("dry run: the change is shown, not written");
  // What the write would need is checked all the same, so the dry run's
  // status and message are the real run's.
  if (checkConfigFileWrite(updateMode, state.currentFile, state.datasourceName, pSelectRequest) != STATUS_OK) {
    state.machine.commit = CommitOutcome::Failed;
    TZN_RETURN(STATUS_FAILED);
  }
  state.machine.commit = CommitOutcome::Written;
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
    // Not shown: the outcome and the backup's line are the object's.
    MachineOutput& machine = state.machine;
    machine.outcomeKey = TZN::String(tzn::requestText(pSelectRequest));
    tzn::requestClear(pSelectRequest);
    if (!machine.outcomeKey.empty()) keepKeyLine(machine, machine.outcomeKey);
    if (!state.backupPath.empty()) {
      std::string backup = state.backupPath.str();
      char* params[] = {&backup[0]};
      machine.messages.push_back({"063I", tznMessageText("063I", params, kCommandCatalog, 1)});
    }
    return;
  }
  // A view has listed the properties already; it changes nothing to show.
  if (state.machine.dryRun && state.machine.action != MACHINE_ACTION_VIEW) printChange(state.machine);
  displayMessage(pSelectRequest);
  if (!state.backupPath.empty()) displayOneParamMessage(state.backupPath.data(), "063I", kCommandCatalog, false);
}

MachineOutputScope::MachineOutputScope(RunState& state) : state_(state) {
  if (state_.machine.dryRun) shownTextsOnly_.reset(new ShownTextsOnly());
  if (state_.machine.json) {
    // Every line the run shows, a cause before its outcome, a question and
    // its answers' complaints, is the object's too.
    previousRecorder_ = tznRecordShownMessages(&state_.machine.messages);
    recording_ = true;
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
  shownTextsOnly_.reset();
  stopRecording();
  restoreStdout();
}

void MachineOutputScope::stopRecording() {
  if (!recording_) return;
  tznRecordShownMessages(previousRecorder_);
  recording_ = false;
}

void MachineOutputScope::restoreStdout() {
  if (savedStdout_ < 0) return;
  std::fflush(stdout);
  ::dup2(savedStdout_, STDOUT_FILENO);
  ::close(savedStdout_);
  savedStdout_ = -1;
}

void MachineOutputScope::finish(char** pSelectRequest) {
  TZN_TRACE_LINES_FOR("configureportalserver");
  MachineOutput& machine = state_.machine;
  if (!machine.json) TZN_RETURN_VOID();
  stopRecording();
  if (!tzn::requestIsEmpty(pSelectRequest)) {
    machine.outcomeKey = TZN::String(tzn::requestText(pSelectRequest));
    tzn::requestClear(pSelectRequest);
    keepKeyLine(machine, machine.outcomeKey);
  }

  const int status = state_.retVal;
  // A declined question or a view has no outcome line: number and message null.
  const TznShownMessage* outcome = nullptr;
  TznShownMessage outcomeLine;
  if (!machine.outcomeKey.empty()) {
    outcomeLine = {keyNumber(machine.outcomeKey), messageKeyText(machine.outcomeKey.data(), kCommandCatalog).str()};
    outcome = &outcomeLine;
  }
  // In a dry run: whether the real run would change the file.
  const bool changed = status == STATUS_OK && machine.commit == CommitOutcome::Written;
  nlohmann::ordered_json out = machineObject(kConfigureCommand, status, outcome, changed, machine.dryRun,
                                             state_.currentFile.str(), machine.messages);
  out["action"] = actionName(machine.action);
  const MachineEntry* first = machine.entries.empty() ? nullptr : &machine.entries.front();
  out["entry"] = first != nullptr ? nlohmann::ordered_json(first->key.str()) : nlohmann::ordered_json();
  out["datasource"] = state_.datasourceName.empty() ? nlohmann::ordered_json()
                                                    : nlohmann::ordered_json(state_.datasourceName.str());
  // Only a run asked for a backup says where it went (null: nothing kept).
  if (state_.backup) {
    out["backup"] = state_.backupPath.empty() ? nlohmann::ordered_json()
                                              : nlohmann::ordered_json(state_.backupPath.str());
  }
  addDefinitions(out, first);
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const MachineEntry& entry : machine.entries) {
    nlohmann::ordered_json e;
    e["entry"] = entry.key.str();
    addDefinitions(e, &entry);
    entries.push_back(e);
  }
  out["entries"] = entries;

  const std::string line = machineJsonLine(out);
  restoreStdout();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  TZN_RETURN_VOID();
}
