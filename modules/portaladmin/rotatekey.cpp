// rotateportalkey: the key rotation of the environment file, asked for
// first, reported as numbered messages or one JSON object.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "configfile/configfile.h"
#include "configfile/rotation.h"
#include "console/console.h"
#include "cipher/cipher.h"
#include "foundation/audit.h"
#include "foundation/requestbuffer.h"
#include "foundation/nodump.h"
#include "foundation/trace.h"
#include "portaladmin/portaladmin.h"
#include "tzn/msg.h"
#include "tzn/tznfile.h"

TZN_TRACE_UNIT();

namespace padmin {

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

namespace {

// The installation folder of an environment file INSTALLATION/config/vx.ini.
std::string installationOf(const std::string& file) {
  std::string folder = file.substr(0, file.rfind('/'));
  folder = folder.substr(0, folder.rfind('/'));
  return folder.empty() ? "/" : folder;
}

// Says how a rotation stopped.
void reportFailure(const std::string& path, const KeyRotation& result, Reporter& reporter, char** pSelectRequest) {
  switch (result.failure) {
    case ROTATION_FILE_UNREADABLE:
      reporter.sayKey(pSelectRequest);
      break;
    case ROTATION_UNDECRYPTABLE:
      reporter.say({"304E", {std::to_string(result.undecryptable.size()), path, joined(result.undecryptable)}});
      break;
    case ROTATION_ZERO_BYTE:
      reporter.say({"309E", {std::to_string(result.zeroByte.size()), path, joined(result.zeroByte)}});
      break;
    case ROTATION_PENDING_ELSEWHERE: {
      std::string store;
      keyStoreShared(TZN::String(path), &store);
      reporter.say({"311E", {result.pendingFor, store, path, installationOf(result.pendingFor)}});
      break;
    }
    case ROTATION_WRITE_FAILED:
      reporter.say({"305E", {path, result.reason}});
      break;
    case ROTATION_NOT_FINISHED:
      // The file holds the values under the new key: "nothing was written"
      // would not be true.
      reporter.say({"312E", {path, std::to_string(result.reencrypted), keyFilePath() + ".next"}});
      break;
    default:
      reporter.say({"306E", {path}});
      break;
  }
}

// --prune-retired.
int pruneKeys(const TZN::String& file, RetiredKeyPrune& pruned, Reporter& reporter, char** pSelectRequest) {
  const std::string path = file.str();
  if (pruneRetiredKeys(file, pruned, pSelectRequest) == STATUS_OK) {
    reporter.say({"314I", {std::to_string(pruned.removed.size()), path,
                           pruned.removed.empty() ? std::string("none") : joined(pruned.removed)}});
    for (const auto& [key, why] : pruned.kept) reporter.say({"315I", {key, why}});
    return STATUS_OK;
  }
  if (!pruned.sharedStore.empty()) {
    reporter.say({"316E", {pruned.sharedStore}});
  } else if (!pruned.undecryptable.empty()) {
    reporter.say({"317E", {std::to_string(pruned.undecryptable.size()), path, joined(pruned.undecryptable)}});
  } else if (!tzn::requestIsEmpty(pSelectRequest)) {
    reporter.sayKey(pSelectRequest);
  } else {
    reporter.say({"306E", {path}});
  }
  return STATUS_FAILED;
}

}  // namespace

int rotateKey(const std::vector<std::string>& words, char** pSelectRequest) {
  TZN_TRACE_LINES();
  // The run decrypts every definition: no core file may hold them.
  tzn::refuseCoreDumps();
  AdminOptions options;
  Message error;
  int status = parseAdminWords(words, TAKES_DIRECTORY | TAKES_JSON | TAKES_FORCE | TAKES_BACKUP | TAKES_PRUNE,
                               options, &error);
  Reporter reporter(kRotateCatalog, options.json);
  std::string path;
  KeyRotation result;
  RetiredKeyPrune pruned;
  bool changed = false;
  if (status != STATUS_OK) {
    reporter.say(error);
  } else {
    TZN::Array<TZN::String> files;
    if (constructConfigFilePath(files, TZN::String(options.directory), pSelectRequest) != STATUS_OK) {
      reporter.sayKey(pSelectRequest);
      status = STATUS_FAILED;
    } else {
      path = files[0].str();
      // Nothing is written before the answer: a rotation left unfinished
      // for this file is taken over by the rotation itself.
      useInstallation(files[0], KeyUse::kRead, pSelectRequest);
      bool go = options.force || options.pruneRetired;
      // A folder without a readable file (a mistyped -d, say) is told at
      // once: nothing is asked, and the key store is not touched, where the
      // rotation's lock would make the installation a key folder.
      if (readFile(files[0]).empty()) {
        TZN_TRACE_ERROR("%s", lastFileError().data());
        tzn::writeMessageKey(pSelectRequest, "020E@S@1@", files[0]);
        reporter.sayKey(pSelectRequest);
        status = STATUS_FAILED;
        go = false;
      } else if (!go) {
        // The question goes where a person sees it; with --json standard
        // output holds the object alone.
        reporter.ask({"300I", {path}});
        const int answer = readConfirmation("301E", kRotateCatalog);
        go = answer == ANSWER_YES;
        if (answer == ANSWER_NONE) {
          reporter.say({"308E", {}});
          status = STATUS_NO_ANSWER;
        } else if (!go) {
          reporter.say({"307I", {}});
        }
      }
      if (go && options.pruneRetired) {
        status = pruneKeys(files[0], pruned, reporter, pSelectRequest);
        changed = !pruned.removed.empty();
        if (changed) tzn::auditChange({kRotateCommand, "prune-retired", path, {}, "", {}, "314I", STATUS_OK});
      } else if (go) {
        if (rotateEnvironmentKey(files[0], options.backup, result, pSelectRequest) == STATUS_OK) {
          changed = true;
          const std::string newKey = keyFilePath();
          if (result.retiredKey.empty()) {
            reporter.say({"303I", {path, std::to_string(result.reencrypted), newKey}}, true);
          } else {
            reporter.say({"302I", {path, std::to_string(result.reencrypted), newKey, result.retiredKey}}, true);
          }
          tzn::auditChange({kRotateCommand, "rotate", path, {"all"}, "", {}, result.retiredKey.empty() ? "303I" : "302I",
                            STATUS_OK});
          std::string store;
          if (!result.retiredKey.empty() && keyStoreShared(files[0], &store)) {
            reporter.say({"310I", {store, result.retiredKey, newKey}});
          }
          if (!result.backup.empty()) {
            reporter.say({"063I", {result.backup}});
            if (!result.retiredKey.empty()) reporter.say({"313I", {result.backup, result.retiredKey}});
          }
        } else {
          status = STATUS_FAILED;
          changed = result.failure == ROTATION_NOT_FINISHED;
          reportFailure(path, result, reporter, pSelectRequest);
          if (result.failure == ROTATION_NOT_FINISHED) {
            // The file was written under the new key.
            tzn::auditChange({kRotateCommand, "rotate", path, {"all"}, "", {}, "312E", STATUS_FAILED});
          } else if (result.failure == ROTATION_WRITE_FAILED || result.failure == ROTATION_KEY_FAILED) {
            tzn::auditRefusedWrite({kRotateCommand, "rotate", path, {"all"}, "", {},
                                    result.failure == ROTATION_WRITE_FAILED ? "305E" : "306E", STATUS_FAILED});
          }
        }
      }
    }
  }
  tzn::requestClear(pSelectRequest);

  if (options.json) {
    nlohmann::ordered_json j =
        machineObject(kRotateCommand, status, reporter.outcome(status), changed, false, path, reporter.said());
    j["reencrypted"] = result.reencrypted;
    j["retired_key"] = result.retiredKey.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(result.retiredKey);
    j["backup"] = result.backup.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(result.backup);
    j["undecryptable"] = result.undecryptable;
    j["zero_byte"] = result.zeroByte;
    // Always present, so that the object has one shape; empty unless
    // --prune-retired.
    j["removed"] = pruned.removed;
    j["kept"] = nlohmann::ordered_json::array();
    for (const auto& [key, why] : pruned.kept) j["kept"].push_back({{"key", key}, {"needed_by", why}});
    Reporter::printJson(j);
  }
  TZN_RETURN(status);
}

}  // namespace padmin
