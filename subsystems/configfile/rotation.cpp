// Key rotation of an environment file, as configfile/rotation.h gives the
// protocol: the plan of the values to write again, the steps in order, the
// runs that meet a rotation left unfinished, and the pruning of retired
// keys.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "configfile/rotation.h"
#include "configfile/configfile.h"
#include "cipher/cipher.h"
#include "foundation/requestbuffer.h"
#include "foundation/trace.h"
#include "tzn/tznfile.h"

TZN_TRACE_UNIT();

namespace {

// A rotation whose commit finds the file changed by another writer reads it
// again and starts over, this many times at most.
constexpr int kCommitAttempts = 50;

constexpr char kMarker[] = "{AES";

// One value of the file to write again: where it is, and its plain text.
struct Value {
  std::size_t start = 0;
  std::size_t length = 0;
  TZN::String plain;
};

struct Plan {
  std::vector<Value> values;
  std::vector<std::string> undecryptable;  // "KEY (line N)"
  std::vector<std::string> zeroByte;       // "KEY (line N)"
};

bool startsWith(const char* text, std::size_t length, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}

// Calls f(line number, key, key length, value offset, value length) for
// each line of text a lookup could find (the line grammar's findable).
template <typename F>
void forEachPair(const std::string& text, F f) {
  forEachEnvLine(text, [&](unsigned int number, const EnvLine& line) {
    if (!line.findable()) return;
    const std::string_view value = line.value();
    f(static_cast<int>(number), line.text.data(), line.eq, static_cast<std::size_t>(value.data() - text.data()),
      value.size());
  });
}

// Finds the values to write again: every encrypted value (decrypted here;
// those that do not decrypt are named), and the first line of every entry
// ZEL_ODBC_DSN_LIST names whose value is still in the clear.
Plan planRotation(const std::string& text, char** pSelectRequest) {
  Plan plan;
  std::string_view list;
  forEachPair(text, [&](int, const char* key, std::size_t keyLength, std::size_t at, std::size_t length) {
    if (list.empty() && keyLength == std::strlen(kDsnListKey) && std::memcmp(key, kDsnListKey, keyLength) == 0) {
      list = std::string_view(text.data() + at, length);
    }
  });
  // Sets, not lists searched from the front: a file of many thousand
  // settings would otherwise take seconds per thousand lines. Only entry
  // keys are looked up, so the other settings cost no hashing.
  std::unordered_set<std::string_view> listed;
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = std::min(list.find(' ', at), list.size());
    if (end > at) listed.insert(list.substr(at, end - at));
    at = end + 1;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(listed.size() * 2);
  forEachPair(text, [&](int number, const char* key, std::size_t keyLength, std::size_t at, std::size_t length) {
    const std::string_view name(key, keyLength);
    const char* value = text.data() + at;
    const bool encrypted = startsWith(value, length, kMarker);
    const bool entryKey = name.size() > 6 && name.compare(0, 6, "DSUSER") == 0;
    const bool firstOfKey = entryKey && seen.insert(name).second;
    // A hand-written definition in the clear is encrypted as it stands.
    const bool clearEntry = !encrypted && firstOfKey && listed.count(name) != 0;
    if (!encrypted && !clearEntry) return;
    const auto where = [&] { return std::string(name) + " (line " + std::to_string(number) + ")"; };
    // A value with a zero byte (a damaged file) would be cut there when it
    // is decrypted or encrypted, losing the rest of it.
    if (std::memchr(value, '\0', length) != nullptr) {
      plan.zeroByte.push_back(where());
      return;
    }
    Value v;
    v.start = at;
    v.length = length;
    const TZN::String stored(value, static_cast<unsigned int>(length));
    if (!encrypted) {
      v.plain = stored;
    } else if (decryptString(stored, v.plain, pSelectRequest) != STATUS_OK) {
      tzn::requestClear(pSelectRequest);
      plan.undecryptable.push_back(where());
      return;
    }
    plan.values.push_back(std::move(v));
  });
  return plan;
}

// The text with every planned value encrypted afresh (under the pending key
// while a rotation is under way); false when a value could not be.
bool encryptPlan(const std::string& text, const Plan& plan, std::string& out, char** pSelectRequest) {
  out.clear();
  out.reserve(text.size() + text.size() / 4);
  std::size_t copied = 0;
  for (const Value& v : plan.values) {
    TZN::String encrypted;
    if (encryptString(v.plain, encrypted, pSelectRequest) != STATUS_OK) return false;
    out.append(text, copied, v.start - copied);
    out.append(encrypted.data(), encrypted.length());
    copied = v.start + v.length;
  }
  out.append(text, copied, std::string::npos);
  return true;
}

// Holds the environment file's own lock (the one writeFile takes) while it
// lives, so that writers queue behind the rotation instead of changing the
// file between its read and its commit.
class FileLockHeld {
 public:
  explicit FileLockHeld(const TZN::String& path) : path_(path), held_(holdFileLock(path) != 0) {}
  ~FileLockHeld() {
    if (held_) releaseFileLock(path_);
  }
  FileLockHeld(const FileLockHeld&) = delete;
  FileLockHeld& operator=(const FileLockHeld&) = delete;
  bool held() const { return held_; }

 private:
  TZN::String path_;
  bool held_;
};

// The rotation itself, steps 1 (the file's lock) to 5, with the key
// store's rotation lock held.
int rotateLocked(const TZN::String& path, bool backup, KeyRotation& result, char** pSelectRequest) {
  TZN_TRACE_LINES();
  const FileLockHeld fileLock(path);
  if (!fileLock.held()) {
    // Another writer kept the file's lock too long, or the path is refused:
    // nothing was made or written.
    result.failure = ROTATION_WRITE_FAILED;
    result.reason = lastFileError().str();
    TZN_RETURN(STATUS_FAILED);
  }
  // The retired key and the backup share one stamp, so that the backup
  // names the key it needs.
  const std::string stamp = utcTimeStamp();
  bool begun = false;
  for (int attempt = 1;; ++attempt) {
    const TZN::String read = readFile(path);
    if (read.empty()) {
      TZN_TRACE_ERROR("%s", lastFileError().data());
      tzn::writeMessageKey(pSelectRequest, "020E@S@1@", path);
      result.failure = ROTATION_FILE_UNREADABLE;
      TZN_RETURN(STATUS_FAILED);
    }
    const std::string text(read.data(), read.length());
    Plan plan = planRotation(text, pSelectRequest);
    if (!plan.undecryptable.empty() || !plan.zeroByte.empty()) {
      // Nothing is written, and no new key is made, while a value would be
      // lost by the rotation.
      result.undecryptable = plan.undecryptable;
      result.zeroByte = plan.zeroByte;
      result.failure = plan.undecryptable.empty() ? ROTATION_ZERO_BYTE : ROTATION_UNDECRYPTABLE;
      TZN_RETURN(STATUS_FAILED);
    }
    if (!begun) {
      const RotationBegin begin = beginKeyRotation(path);
      if (begin == RotationBegin::kPendingElsewhere) {
        keyRotationPending(path, &result.pendingFor);
        result.failure = ROTATION_PENDING_ELSEWHERE;
        TZN_RETURN(STATUS_FAILED);
      }
      if (begin != RotationBegin::kBegun) {
        result.failure = ROTATION_KEY_FAILED;
        TZN_RETURN(STATUS_FAILED);
      }
      begun = true;
    }
    std::string rotated;
    if (!encryptPlan(text, plan, rotated, pSelectRequest)) {
      tzn::requestClear(pSelectRequest);
      result.failure = ROTATION_KEY_FAILED;
      TZN_RETURN(STATUS_FAILED);
    }
    result.reencrypted = static_cast<unsigned int>(plan.values.size());
    if (plan.values.empty()) break;  // nothing to write again: only the key changes
    FileText whole;
    whole.head = rotated;
    FileWriteOptions options;
    options.keepBackup = backup;
    options.backupStamp = stamp;
    TZN::String kept;
    if (writeFile(path, whole, options, &kept) != 0) {
      result.backup = kept.str();
      break;
    }
    const std::string why = lastFileError().str();
    TZN_TRACE_ERROR("%s", why.c_str());
    // Another writer changed the file since it was read: its change is
    // kept, and the rotation starts over on the file as it is now.
    const TZN::String now = readFile(path);
    if (attempt < kCommitAttempts && !now.empty() &&
        (now.length() != read.length() || std::memcmp(now.data(), read.data(), read.length()) != 0)) {
      TZN_TRACE_DETAIL("the file changed while it was rotated: attempt %d", attempt + 1);
      continue;
    }
    result.failure = ROTATION_WRITE_FAILED;
    result.reason = why;
    TZN_RETURN(STATUS_FAILED);
  }
  if (!finishKeyRotation(stamp, &result.retiredKey)) {
    // The file may already hold the values under the pending key: that is
    // no failure to write, and the next writing run finishes the rotation.
    result.failure = result.reencrypted > 0 ? ROTATION_NOT_FINISHED : ROTATION_KEY_FAILED;
    TZN_RETURN(STATUS_FAILED);
  }
  result.failure = ROTATION_DONE;
  TZN_RETURN(STATUS_OK);
}

// Finishes a rotation that a stopped run left for the file at path (or for
// a file that is no more), unless a rotation is running. False when there
// was none to finish; true with result telling how it went.
bool finishStoppedKeyRotation(const TZN::String& path, KeyRotation& result, char** pSelectRequest) {
  TZN_TRACE_LINES();
  result = KeyRotation();
  std::string owner;
  const PendingRotation state = keyRotationPending(path, &owner);
  if (state != PendingRotation::kThis && state != PendingRotation::kUnowned) TZN_RETURN(false);
  // Held by a rotation that is running: it finishes its own work.
  const KeyRotationLock lock(false);
  if (!lock.held()) TZN_RETURN(false);
  const PendingRotation now = keyRotationPending(path, &owner);
  if (now != PendingRotation::kThis && now != PendingRotation::kUnowned) TZN_RETURN(false);
  TZN_TRACE_DETAIL("finishing a stopped key rotation of [%s]", path.data());
  rotateLocked(path, false, result, pSelectRequest);
  TZN_RETURN(true);
}

std::string canonicalPath(const std::string& path) {
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  return path;
}

// The folder that holds the environment file at path, and its name.
void splitPath(const std::string& path, std::string* folder, std::string* name) {
  const std::string::size_type slash = path.rfind('/');
  *folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Every encrypted value of text, with where it stands.
void encryptedValues(const std::string& text, const std::string& file,
                     std::vector<std::pair<std::string, std::string>>& values) {
  forEachPair(text, [&](int number, const char* key, std::size_t keyLength, std::size_t at, std::size_t length) {
    if (!startsWith(text.data() + at, length, kMarker)) return;
    values.emplace_back(text.substr(at, length),
                        std::string(key, keyLength) + " (line " + std::to_string(number) + ") of " + file);
  });
}

}  // namespace

int rotateEnvironmentKey(const TZN::String& path, bool backup, KeyRotation& result, char** pSelectRequest) {
  TZN_TRACE_LINES();
  result = KeyRotation();
  const KeyRotationLock lock(true);
  if (!lock.held()) {
    result.failure = ROTATION_KEY_FAILED;
    TZN_RETURN(STATUS_FAILED);
  }
  TZN_RETURN(rotateLocked(path, backup, result, pSelectRequest));
}

bool keyStoreShared(const TZN::String& path, std::string* folder) {
  std::string store = keyFilePath();
  if (store.empty()) return false;
  store = store.substr(0, store.rfind('/'));
  if (folder != nullptr) *folder = store;
  const char* named = std::getenv("TAVREN_KEYSTORE");
  if (named == nullptr || *named == '\0') return false;
  // INSTALLATION/config/vx.ini: the installation's own key folder is
  // INSTALLATION/keyfiles.
  std::string configFolder;
  std::string name;
  splitPath(canonicalPath(path.str()), &configFolder, &name);
  std::string installation;
  splitPath(configFolder, &installation, &name);
  return canonicalPath(store) != canonicalPath(installation + "/keyfiles");
}

void useInstallation(const TZN::String& path, KeyUse use, char** pSelectRequest) {
  TZN_TRACE_LINES();
  useInstallationKeys(path);
  if (use == KeyUse::kWrite) clearTemporaryKeys();
  std::string owner;
  const PendingRotation state = keyRotationPending(path, &owner);
  if (state == PendingRotation::kOther) {
    std::string store;
    keyStoreShared(path, &store);
    std::fprintf(stderr,
                 "tavren: a key rotation of %s, another installation that shares the key store %s, is pending; "
                 "the entries of %s decrypt with the current, pending and retired keys alike, and that "
                 "installation's next change or rotation finishes it\n",
                 owner.c_str(), store.c_str(), path.data());
  } else if (state != PendingRotation::kNone && use == KeyUse::kRead) {
    std::fprintf(stderr,
                 "tavren: a key rotation of %s that a stopped run left is pending; its entries decrypt with "
                 "the keys present, and the next change or rotation of the file finishes it\n",
                 state == PendingRotation::kThis ? path.data() : "an installation that is no more");
  } else if (state != PendingRotation::kNone) {
    KeyRotation finished;
    if (finishStoppedKeyRotation(path, finished, pSelectRequest)) {
      if (finished.failure == ROTATION_DONE) {
        std::fprintf(stderr,
                     "tavren: finished the key rotation of %s that a stopped run left: %u entries written "
                     "under the new key%s%s\n",
                     path.data(), finished.reencrypted, finished.retiredKey.empty() ? "" : ", old key kept as ",
                     finished.retiredKey.c_str());
      } else {
        // The pending key stays, and every value still decrypts with the
        // keys present; the run goes on, and a later one finishes it.
        std::fprintf(stderr,
                     "tavren: a key rotation of %s that a stopped run left could not be finished yet; run "
                     "'tavren rotateportalkey' to see why\n",
                     path.data());
      }
    }
  }
  tzn::requestClear(pSelectRequest);
  TZN_RETURN_VOID();
}

int pruneRetiredKeys(const TZN::String& path, RetiredKeyPrune& result, char** pSelectRequest) {
  TZN_TRACE_LINES();
  result = RetiredKeyPrune();
  std::string store;
  if (keyStoreShared(path, &store)) {
    result.sharedStore = store;
    TZN_RETURN(STATUS_FAILED);
  }
  const KeyRotationLock lock(true);
  if (!lock.held()) TZN_RETURN(STATUS_FAILED);
  // No writer of the file makes a backup meanwhile.
  const FileLockHeld fileLock(path);
  const TZN::String read = readFile(path);
  if (!fileLock.held() || read.empty()) {
    TZN_TRACE_ERROR("%s", lastFileError().data());
    tzn::writeMessageKey(pSelectRequest, "020E@S@1@", path);
    TZN_RETURN(STATUS_FAILED);
  }
  std::vector<std::pair<std::string, std::string>> values;  // text, where
  std::string folder;
  std::string name;
  splitPath(canonicalPath(path.str()), &folder, &name);
  encryptedValues(std::string(read.data(), read.length()), name, values);
  // The backups beside the file: NAME.STAMP.bak (and older NAME.*.bak).
  if (DIR* dir = ::opendir(folder.c_str())) {
    std::vector<std::string> backups;
    while (const dirent* e = ::readdir(dir)) {
      const std::string entry = e->d_name;
      if (entry.size() > name.size() + 5 && entry.compare(0, name.size() + 1, name + ".") == 0 &&
          entry.compare(entry.size() - 4, 4, ".bak") == 0) {
        backups.push_back(entry);
      }
    }
    ::closedir(dir);
    for (const std::string& backup : backups) {
      const TZN::String text = readFile(TZN::String(folder + "/" + backup));
      encryptedValues(std::string(text.data(), text.length()), backup, values);
    }
  }
  std::map<std::string, std::string> needed;  // key file, the first value that needs it
  for (const auto& [text, where] : values) {
    std::string file;
    if (!keyFileOf(text, &file)) {
      result.undecryptable.push_back(where);
      continue;
    }
    needed.emplace(std::move(file), where);
  }
  // A value no key present decrypts may need a retired key that could not
  // be read: nothing is removed then.
  if (!result.undecryptable.empty()) TZN_RETURN(STATUS_FAILED);
  std::vector<std::string> retired;
  if (!retiredKeys(&retired)) TZN_RETURN(STATUS_FAILED);
  for (const std::string& file : retired) {
    const auto need = needed.find(file);
    if (need != needed.end()) {
      result.kept.emplace_back(store + "/" + file, need->second);
    } else if (removeRetiredKey(file)) {
      result.removed.push_back(store + "/" + file);
    } else {
      TZN_RETURN(STATUS_FAILED);
    }
  }
  TZN_RETURN(STATUS_OK);
}
