// rotateportalkey: the key rotation of the environment file, asked for
// first, reported as numbered messages or one JSON object.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "configfile/configfile.h"
#include "console/console.h"
#include "cipher/cipher.h"
#include "foundation/audit.h"
#include "foundation/requestbuffer.h"
#include "foundation/nodump.h"
#include "foundation/trace.h"
#include "portaladmin/portaladmin.h"
#include "tzn/cry.h"
#include "tzn/msg.h"

// Takes the command from its words to an exit status: the words give the options, the options give
// the environment file, a yes or the force option lets rotateEnvironmentKey run, and its
// KeyRotation result decides the messages and the audit record. One Reporter collects what is said
// on each path, and one status variable is carried along instead of returning early. So a refused
// option, a declined question and a failed rotation all still reach the clearing of the request
// buffer and, with --json, the printing of the object.
TZN_TRACE_UNIT();

namespace padmin {

namespace {

// The separator goes in front of an item once out holds text, so "a" and "b" give "a, b" and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Copies the path by its length and then releases the library's buffer with CRY_Free. A failed
// lookup gives an empty string, so a rotation already done is still reported as a success, with no
// key path in its message.
std::string keyFilePath() {
  char* out = nullptr;
  std::uint32_t length = 0;
  if (CRY_KeyFilePath(kCryptoKeyName, &out, &length) != CRY_OK) return std::string();
  std::string path(out, length);
  CRY_Free(out);
  return path;
}

}  // namespace

int rotateKey(const std::vector<std::string>& words, char** pSelectRequest) {
  TZN_TRACE_FUNCTION();
  // The run decrypts every definition: no core file may hold them.
  tzn::refuseCoreDumps();
  AdminOptions options;
  Message error;
  int status = parseAdminWords(words, TAKES_DIRECTORY | TAKES_JSON | TAKES_FORCE | TAKES_BACKUP, options, &error);
  // Built after the parse because it needs options.json, and before the status check because a
  // parse error is reported through it too.
  Reporter reporter(kRotateCatalog, options.json);
  std::string path;
  KeyRotation result;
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
      useInstallation(files[0], pSelectRequest);
      bool go = options.force;
      if (!go) {
        // The question goes where a person sees it; with --json standard
        // output holds the object alone.
        reporter.ask({"300I", {path}});
        const int answer = readConfirmation("301E", kRotateCatalog);
        go = answer == ANSWER_YES;
        // No answer sets a status of its own, while a plain no leaves STATUS_OK: declining is not
        // a failure.
        if (answer == ANSWER_NONE) {
          reporter.say({"308E", {}});
          status = STATUS_NO_ANSWER;
        } else if (!go) {
          reporter.say({"307I", {}});
        }
      }
      if (go) {
        if (rotateEnvironmentKey(files[0], options.backup, result, pSelectRequest) == STATUS_OK) {
          changed = true;
          const std::string newKey = keyFilePath();
          if (result.retiredKey.empty()) {
            // Marked as the outcome, since on success the last message would otherwise be taken:
            // with a backup that would be 063I.
            reporter.say({"303I", {path, std::to_string(result.reencrypted), newKey}}, true);
          } else {
            reporter.say({"302I", {path, std::to_string(result.reencrypted), newKey, result.retiredKey}}, true);
          }
          tzn::auditChange({kRotateCommand, "rotate", path, {"all"}, "", {}, result.retiredKey.empty() ? "303I" : "302I",
                            STATUS_OK});
          if (!result.backup.empty()) reporter.say({"063I", {result.backup}});
        } else {
          status = STATUS_FAILED;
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
            case ROTATION_WRITE_FAILED:
              reporter.say({"305E", {path, result.reason}});
              break;
            default:
              reporter.say({"306E", {path}});
              break;
          }
          // Only these two failures are audited as refused writes; the others are just reported.
          if (result.failure == ROTATION_WRITE_FAILED || result.failure == ROTATION_KEY_FAILED) {
            tzn::auditRefusedWrite({kRotateCommand, "rotate", path, {"all"}, "", {},
                                    result.failure == ROTATION_WRITE_FAILED ? "305E" : "306E", STATUS_FAILED});
          }
        }
      }
    }
  }
  // Cleared only now, as sayKey above takes its message from this buffer.
  tzn::requestClear(pSelectRequest);

  if (options.json) {
    nlohmann::ordered_json j =
        machineObject(kRotateCommand, status, reporter.outcome(status), changed, false, path, reporter.said());
    j["reencrypted"] = result.reencrypted;
    // Null stands for no retired key, so the field is present in every object.
    j["retired_key"] = result.retiredKey.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(result.retiredKey);
    j["backup"] = result.backup.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(result.backup);
    j["undecryptable"] = result.undecryptable;
    j["zero_byte"] = result.zeroByte;
    Reporter::printJson(j);
  }
  TZN_RETURN(status);
}

}  // namespace padmin
