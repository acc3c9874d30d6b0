// The configure run: one change to the data-source definitions of the
// environment file, from locating the file to showing the outcome.

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "configfile/configfile.h"
#include "configfile/rotation.h"
#include "console/console.h"
#include "cipher/cipher.h"
#include "foundation/audit.h"
#include "foundation/requestbuffer.h"
#include "foundation/trace.h"
#include "configure/configure.h"
#include "tzn/msg.h"
#include "tzn/tznfile.h"

TZN_TRACE_UNIT();

namespace {

const char* tf(bool b) { return b ? "t" : "f"; }

bool startsWith(const TZN::String& text, const char* prefix) {
  return std::strncmp(text.data(), prefix, std::strlen(prefix)) == 0;
}

// The line on standard error that says why the list key was not found:
// a line that looks like it (other letters, blanks, no value), or none.
void explainMissingList(const RunState& state) {
  const MissingList missing = whyNoList(state.fileLines, state.fileLineNumbers);
  const std::string number = std::to_string(missing.fileLine);
  if (std::strcmp(missing.number, "051E") == 0) {
    displayOneParamMessage(state.currentFile.data(), missing.number, kCommandCatalog, false);
  } else if (std::strcmp(missing.number, "053E") == 0) {
    displayTwoParamMessage(state.currentFile.data(), number.c_str(), missing.number, kCommandCatalog, false);
  } else {
    displayThreeParamMessage(state.currentFile.data(), number.c_str(), missing.key.data(), missing.number,
                             kCommandCatalog, false);
  }
}

// The line on standard error that names the entry that cannot be decrypted,
// where it is and what to do, by the service's reason.
void explainUndecryptableEntry(const RunState& state, const TZN::String& name, int lineIndex,
                               DecryptFailure failure) {
  const std::string number = std::to_string(state.fileLineNumbers.of(static_cast<unsigned int>(lineIndex)));
  // A key problem was told by the encryption service already, naming the
  // key file; this line ties it to the entry.
  const char* message = failure == DecryptFailure::kNoKey            ? "056E"
                        : failure == DecryptFailure::kAuthentication ? "054E"
                                                                     : "055E";
  displayThreeParamMessage(name.data(), number.c_str(), state.currentFile.data(), message, kCommandCatalog,
                           false);
}

// The line on standard error that names the entry holding a zero byte.
void explainEntryWithAZeroByte(const RunState& state, const TZN::String& name, int lineIndex) {
  const std::string number = std::to_string(state.fileLineNumbers.of(static_cast<unsigned int>(lineIndex)));
  displayThreeParamMessage(name.data(), number.c_str(), state.currentFile.data(), "058E", kCommandCatalog,
                           false);
}

// ODBC keywords as the definition grammar compares them, for sets and maps
// of keys.
struct KeywordHash {
  std::size_t operator()(std::string_view key) const { return tzn::definitionKeyHash(key); }
};
struct SameKeyword {
  bool operator()(std::string_view a, std::string_view b) const { return tzn::sameDefinitionKey(a, b); }
};

// Adds key, without the blanks around it, to names; the record gives each
// keyword once (uniqueKeyNames).
void addKeyName(std::vector<std::string>& names, std::string_view key) {
  names.emplace_back(tzn::bareDefinitionKey(key));
}

// names with each ODBC keyword once, in the order they first came. A set,
// not a search of the list per name: a change may name thousands of keys.
std::vector<std::string> uniqueKeyNames(const std::vector<std::string>& names) {
  std::unordered_set<std::string_view, KeywordHash, SameKeyword> seen;
  std::vector<std::string> unique;
  for (const std::string& name : names) {
    if (seen.insert(name).second) unique.push_back(name);
  }
  return unique;
}

// Adds to names the keys whose values differ between two definitions: set,
// changed or deleted. Only names: the record of a change holds no value.
void addChangedKeys(const TZN::String& before, const TZN::String& after, std::vector<std::string>& names) {
  // The value of each keyword's first part.
  const auto firstValues = [](const std::vector<tzn::DefinitionPart>& parts) {
    std::unordered_map<std::string_view, std::string_view, KeywordHash, SameKeyword> values;
    values.reserve(parts.size());
    for (const tzn::DefinitionPart& part : parts) {
      if (part.hasKey()) values.emplace(part.key(), part.value());
    }
    return values;
  };
  const std::vector<tzn::DefinitionPart> old = tzn::definitionParts(before.view());
  const std::vector<tzn::DefinitionPart> now = tzn::definitionParts(after.view());
  const auto oldValues = firstValues(old);
  const auto nowValues = firstValues(now);
  for (const tzn::DefinitionPart& part : old) {
    if (!part.hasKey()) continue;
    const auto is = nowValues.find(part.key());
    if (is == nowValues.end() || is->second != part.value()) addKeyName(names, part.key());
  }
  for (const tzn::DefinitionPart& part : now) {
    if (part.hasKey() && oldValues.count(part.key()) == 0) addKeyName(names, part.key());
  }
}

// Sends the record of a commit: a written change, or a write that was
// refused. A dry run, a declined question and an unanswered one send none.
void recordCommit(const RunState& state, int updateMode, int status, char** pSelectRequest) {
  if (state.machine.dryRun) return;
  const bool written = status == STATUS_OK && state.machine.commit == CommitOutcome::Written;
  if (!written && status != STATUS_FAILED) return;
  tzn::ChangeRecord record;
  record.command = "configureportalserver";
  record.action = updateMode == UPDATE_MODE_ADD ? "add" : updateMode == UPDATE_MODE_REMOVE ? "remove" : "update";
  record.file = state.currentFile.str();
  record.entries = state.changedEntries;
  record.datasource = state.datasourceName.str();
  record.keys = uniqueKeyNames(state.changedKeys);
  const std::string key = tzn::requestText(pSelectRequest);
  record.outcome = key.substr(0, key.find('@'));
  record.status = status;
  if (written) {
    tzn::auditChange(record);
  } else {
    tzn::auditRefusedWrite(record);
  }
}

// Replaces the first password word given in encrypted form by the plain
// password, so that a value copied from the listing can be handed back.
// ODBC keywords ignore letter case, so "pwd" counts as the password too.
// A password read by a password option is taken as it was read: its word
// may begin with "{AES" only because the value was braced.
int decryptGivenPassword(const RunState& state, char** pSelectRequest) {
  TZN_TRACE_LINES_FOR("configureportalserver");
  int status = STATUS_OK;
  if (state.password.from != PASSWORD_FROM_NONE) TZN_RETURN(status);
  const unsigned int count = userPropertyCount();
  for (unsigned int index = 0; index < count; ++index) {
    TZN::String key;
    TZN::String value;
    tokenizeKeyValuePair(m_propsArray[index], key, value);
    if (!tzn::isPasswordKey(key) || value.empty()) continue;
    if (value.length() > 4 && startsWith(value, "{AES")) {
      TZN::String plain;
      status = decryptString(value, plain, pSelectRequest);
      // Only a text that really decrypted is an encrypted one: a plain
      // password that merely starts with the marker must not be traced.
      TZN_TRACE_DETAIL("decrypting password [%s]", status == STATUS_OK ? value.data() : "*");
      if (status == STATUS_OK) {
        m_propsArray[index] = key + "=" + plain;
        // The decrypted password meets the form check the typed words met:
        // a bare ";" in it would split the stored definition.
        if (definitionTextForm(m_propsArray[index], key.length() + 1) != TEXT_FORM_OK) {
          TZN_TRACE_ERROR("ERROR - MALFORMED KEY VALUE PAIR, decrypted password not fit for a definition");
          tzn::writeMessageKey(pSelectRequest, "021E@S@1@", key + "=*");
          status = STATUS_BAD_PROPERTY;
        }
      } else {
        displayMsg("057E", nullptr, kCommandCatalog, 1, 0, false);
      }
    }
    break;
  }
  TZN_RETURN(status);
}

// Reads the listed entries: their positions and decrypted definitions, in
// list order, moving the next free entry number along when adding.
int collectListedEntries(RunState& state, const TZN::String& dsnList, char** pSelectRequest) {
  TZN_TRACE_LINES_FOR("configureportalserver");
  // One pass over the store answers every listed name; nothing changes the
  // store while the entries are collected.
  const KeyLineIndex index(state.fileLines, dsnList);
  StringTokenizer names(dsnList, " ");
  while (names.hasMoreTokens()) {
    const TZN::String name = names.nextToken();
    if (name.length() <= 6 || !startsWith(name, "DSUSER")) continue;
    TZN::String stored;
    int lineIndex = -1;
    if (!getKeyValueFromFileLines(index, name, stored, &lineIndex)) continue;
    if (!state.remove && !state.view) {
      findNewDSUSERindex(name.substr(6), &state.newUserIndex, dsnList);
    }
    // A zero byte in an entry (a damaged file: a crash can leave zero-filled
    // blocks) would end its text there for everything that follows, so the
    // rest of the definition would be lost when it is written back.
    if (std::memchr(stored.data(), '\0', stored.length()) != nullptr) {
      TZN_TRACE_ERROR("Entry [%s] holds a zero byte", name.data());
      explainEntryWithAZeroByte(state, name, lineIndex);
      tzn::writeMessageKey(pSelectRequest, "099E@S");
      TZN_RETURN(STATUS_FAILED);
    }
    TZN::String plain;
    DecryptFailure failure = DecryptFailure::kNone;
    DecryptingKey key = DecryptingKey::kNone;
    const int status = decryptStringStatus(stored, plain, &failure, pSelectRequest, &key);
    if (status != STATUS_OK) {
      TZN_TRACE_ERROR("Decryption failed for key [%s]", name.data());
      explainUndecryptableEntry(state, name, lineIndex, failure);
      TZN_RETURN(status);
    }
    // An entry under a key a rotation retired is written under the current
    // key by the run that writes the file next: its line gets the same
    // definition encrypted afresh (kept only when the run commits).
    if (key == DecryptingKey::kRetired && !state.view && !state.machine.dryRun) {
      TZN::String encrypted;
      if (encryptString(plain, encrypted, pSelectRequest) != STATUS_OK) TZN_RETURN(STATUS_FAILED);
      TZN_TRACE_DETAIL("Entry [%s] is under a retired key: written again under the current one", name.data());
      replaceStoreLineValue(state.fileLines, static_cast<unsigned int>(lineIndex), encrypted);
      state.newValues.push_back(std::move(encrypted));
    }
    TZN::appendDoubling(state.entryLineIndexes, lineIndex);
    TZN::appendDoubling(state.entryValues, unquotedDefinition(std::move(plain)));
  }
  TZN_RETURN(STATUS_OK);
}

// Judges every collected entry and removes, rewrites or lists the matching
// ones.
int processListedEntries(RunState& state, char** pSelectRequest) {
  TZN_TRACE_LINES_FOR("configureportalserver");
  int status = STATUS_OK;
  for (unsigned int j = 0; j < state.entryValues.getSize() && status == STATUS_OK; ++j) {
    // The collected value is not needed after this step: it is taken over.
    TZN::String line = std::move(state.entryValues[j]);
    const unsigned int lineIndex = static_cast<unsigned int>(state.entryLineIndexes[j]);
    // The definition before the merge: for the changed keys of an update,
    // and for machine output whatever the action.
    const TZN::String before = (state.remove || state.view) && !machineOutputWanted(state) ? TZN::String() : line;
    status = processDatasourceLines(line, state.datasourceName, state.remove, state.view,
                                    &state.matchFound, &state.updateLine);
    TZN_TRACE_DETAIL("matchfound = %s, updateLine = %s, removeLine = %s datasourceUpdated= %s",
                     tf(state.matchFound), tf(state.updateLine), tf(state.remove),
                     tf(state.datasourceUpdated));
    if (!state.matchFound) continue;
    state.datasourceFound = true;
    noteMatchedEntry(state, lineIndex, before, line);
    if (state.remove) {
      // A second line with the entry's key is hidden by this one; removing
      // this one would bring that one to life as the entry, so the data
      // source would seem removed and yet be defined again.
      const int hidden = findHiddenDuplicateLine(state.fileLines, lineIndex);
      if (hidden >= 0) {
        TZN::String key;
        TZN::String value;
        splitStoreLine(state.fileLines, lineIndex, key, value);
        TZN_TRACE_ERROR("ERROR - line %d hides a second line %d with the key %s, not removed",
                        static_cast<int>(lineIndex), hidden, key.data());
        const auto where = [&state](unsigned int index) {
          return state.currentFile + ":" +
                 TZN::String(std::to_string(state.fileLineNumbers.of(index)));
        };
        tzn::writeMessageKey(pSelectRequest, "023E@S@3@", key, where(lineIndex),
                             where(static_cast<unsigned int>(hidden)));
        status = STATUS_FAILED;
        break;
      }
      {
        TZN::String key;
        TZN::String value;
        splitStoreLine(state.fileLines, lineIndex, key, value);
        state.changedEntries.push_back(key.str());
        addChangedKeys(line, TZN::String(), state.changedKeys);
      }
      // A hand-written entry may be stored in clear; its credentials are masked.
      TZN_TRACE_DETAIL("Removing line [%s]", tzn::maskCredentials(state.fileLines[lineIndex], tzn::MASK_TRACE).data());
      state.updateMode = UPDATE_MODE_REMOVE;
      state.updateFile = true;
      removeStoreLine(state.fileLines, lineIndex);
      break;  // only the first matching entry in list order is removed
    }
    if (state.updateLine) {
      state.updateMode = UPDATE_MODE_UPDATE;
      state.datasourceUpdated = true;
      state.updateFile = true;
      {
        TZN::String key;
        TZN::String value;
        splitStoreLine(state.fileLines, lineIndex, key, value);
        state.changedEntries.push_back(key.str());
        addChangedKeys(before, line, state.changedKeys);
      }
      TZN_TRACE_DETAIL("Writing replacement line...");
      TZN::String quoted;
      quoted.reserve(line.length() + 2);
      quoted.append('"').append(line).append('"');
      TZN::String encrypted;
      status = encryptString(quoted, encrypted, pSelectRequest);
      // The line keeps its key and its line end; only the value changes.
      if (status == STATUS_OK) {
        replaceStoreLineValue(state.fileLines, lineIndex, encrypted);
        state.newValues.push_back(std::move(encrypted));
      }
    } else if (state.view && !state.machine.json) {
      status = displayDatasourceProperties(line, pSelectRequest);
    }
  }
  TZN_RETURN(status);
}

// Steps through one environment file; the outcome's key is left in the
// buffer for the caller to show.
int processConfigFile(RunState& state, char** pSelectRequest) {
  TZN_TRACE_LINES_FOR("configureportalserver");
  state.fileLines.clear();
  state.entryLineIndexes.clear();
  state.entryValues.clear();
  state.newValues.clear();
  state.changedEntries.clear();
  state.changedKeys.clear();
  state.updateFile = false;
  state.matchFound = false;
  state.datasourceUpdated = false;
  state.datasourceFound = false;
  TZN_TRACE_DETAIL("processing config file [%s]", state.currentFile.data());
  // A change nobody confirms keeps the file from this read to its commit,
  // so forced runs at once queue; a dry run leaves even the lock alone.
  const FileTurn turn(state.currentFile, state.force && !state.view && !state.machine.dryRun);

  {
    // The text is needed only for the split: the store's lines take over
    // its buffer.
    TZN::String contents = readFile(state.currentFile);
    if (contents.empty()) {
      TZN_TRACE_ERROR("ERROR - readFile failed");
      TZN_TRACE_ERROR("%s", lastFileError().data());
      showFileFailureReason();
      tzn::writeMessageKey(pSelectRequest, "020E@S@1@", state.currentFile);
      TZN_RETURN(STATUS_FAILED);
    }
    parseFileContentsIntoArray(std::move(contents), state.fileLines, &state.fileLineNumbers);
  }
  TZN_TRACE_DETAIL("read %d lines from %s", static_cast<int>(state.fileLines.getSize()),
                   state.currentFile.data());

  TZN::String dsnList;
  if (!getKeyValueFromFileLines(state.fileLines, kDsnListKey, dsnList, nullptr)) {
    TZN_TRACE_ERROR("ZEL_ODBC_DSN_LIST key not found!");
    explainMissingList(state);
    tzn::writeMessageKey(pSelectRequest, "099E@S");
    TZN_RETURN(STATUS_FAILED);
  }
  TZN_TRACE_DETAIL("ZEL_ODBC_DSN_LIST = [%s]", dsnList.data());

  int status = collectListedEntries(state, dsnList, pSelectRequest);
  // An entry that cannot be decrypted ends the file's processing at once:
  // nothing was judged, so there is no decision to trace.
  if (status != STATUS_OK) TZN_RETURN(status);
  status = processListedEntries(state, pSelectRequest);

  TZN_TRACE_DETAIL("datasourceFound = %s, datasourceUpdated = %s, updateFile = %s",
                   tf(state.datasourceFound), tf(state.datasourceUpdated), tf(state.updateFile));
  if (status != STATUS_OK) {
    TZN_TRACE_DETAIL("Errors occurred, retVal=%d, no changes made to file.", status);
  } else if (state.datasourceFound && state.updateFile) {
    status = commitChange(state, state.updateMode, pSelectRequest);
    recordCommit(state, state.updateMode, status, pSelectRequest);
  } else if (state.datasourceFound && !state.view) {
    TZN_TRACE_ERROR("NO CHANGES DETECTED TO CONFIGURATION");
    tzn::writeMessageKey(pSelectRequest, "022I@S@2@", state.datasourceName, state.currentFile);
  } else if (state.datasourceFound) {
    // Viewed: the properties have been listed.
  } else if (state.remove) {
    // Asked for something that is not there: a failure, so that a script
    // does not take the missing data source for a removed one.
    tzn::writeMessageKey(pSelectRequest, "008E@S@2@", state.datasourceName, state.currentFile);
    status = STATUS_NOT_DEFINED;
  } else if (state.view) {
    tzn::writeMessageKey(pSelectRequest, "035E@S@2@", state.datasourceName, state.currentFile);
    status = STATUS_NOT_DEFINED;
  } else {
    state.updateMode = UPDATE_MODE_ADD;
    state.updateFile = true;
    const unsigned int found = state.entryLineIndexes.getSize();
    state.insertAt = found > 0 ? state.entryLineIndexes[found - 1] + 1
                               : static_cast<int>(state.fileLines.getSize());
    TZN::String definition;
    status = insertNewDSUSERentry(state.fileLines, state.newUserIndex, state.insertAt, state.currentFile,
                                  state.datasourceName, pSelectRequest, &definition);
    if (status == STATUS_OK) {
      TZN::String key;
      TZN::String added;
      splitStoreLine(state.fileLines, static_cast<unsigned int>(state.insertAt), key, added);
      state.newValues.push_back(std::move(added));
      noteAddedEntry(state, definition);
      state.changedEntries.push_back(key.str());
      addKeyName(state.changedKeys, "DSN");
      for (unsigned int i = 0; i < m_propsArray.getSize(); ++i) {
        const tzn::DefinitionPart word = tzn::readDefinitionPart(m_propsArray[i].view());
        if (!word.value().empty()) addKeyName(state.changedKeys, word.key());
      }
      status = commitChange(state, UPDATE_MODE_ADD, pSelectRequest);
      recordCommit(state, UPDATE_MODE_ADD, status, pSelectRequest);
    }
  }
  TZN_RETURN(status);
}

}  // namespace

int runConfigure(RunState& state, char** pSelectRequest) {
  TZN_TRACE_LINES_FOR("configureportalserver");
  if (state.retVal != STATUS_OK) TZN_RETURN(state.retVal);

  state.retVal = constructConfigFilePath(state.configFiles, state.directory, pSelectRequest);
  TZN_TRACE_DETAIL("%d config files to process...", static_cast<int>(state.configFiles.getSize()));
  for (unsigned int i = 0; i < state.configFiles.getSize(); ++i) {
    TZN_TRACE_DETAIL("   [%s]", state.configFiles[i].data());
  }
  // The keys live with the installation whose file is edited, whichever
  // way the installation was named (-d or TAVRENHOME). A key rotation that
  // a stopped run left for this file is finished before the file is read
  // by a run that changes it; a view and a dry run write nothing, and a
  // view makes no key either.
  const bool reads = state.view || state.machine.dryRun;
  std::unique_ptr<ShownTextsOnly> readOnly;
  if (state.view && !state.machine.dryRun) readOnly.reset(new ShownTextsOnly());
  if (state.retVal == STATUS_OK && state.configFiles.getSize() > 0) {
    useInstallation(state.configFiles[0], reads ? KeyUse::kRead : KeyUse::kWrite, pSelectRequest);
  }
  if (state.retVal == STATUS_OK) state.retVal = decryptGivenPassword(state, pSelectRequest);
  // Keys of failures met before any file is processed stay for the host.
  if (state.retVal != STATUS_OK) TZN_RETURN(state.retVal);

  for (unsigned int i = 0; i < state.configFiles.getSize() && state.retVal == STATUS_OK; ++i) {
    state.currentFile = state.configFiles[i];
    state.retVal = processConfigFile(state, pSelectRequest);
    showOutcome(state, pSelectRequest);
  }
  TZN_RETURN(state.retVal);
}
