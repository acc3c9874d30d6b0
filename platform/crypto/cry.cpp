// The encryption service: AES-256-GCM and base64 through nettle, random
// bytes from getrandom(2), with per-name keys kept as files in the keystore
// folder.
#include "tzn/cry.h"
#include "tzn/fileops.h"
#include "tzn/trust.h"
#include "tzn/tznfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <nettle/aes.h>
#include <nettle/base64.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <nettle/nettle-meta.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kIvBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kNameLength = 7;
constexpr char kMarker[] = "{AES";
constexpr std::size_t kMarkerLength = sizeof(kMarker) - 1;
constexpr char kHeaderStart[] = "{AES256:";
constexpr std::size_t kHeaderStartLength = sizeof(kHeaderStart) - 1;
constexpr std::size_t kHeaderLength = kHeaderStartLength + kNameLength + 1;  // ... "}"

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The name becomes part of a file name, so it is checked before any file is
// looked at: exactly seven characters of a set without '/' and '.'.
bool validKeyName(const char* name, std::size_t length) {
  if (name == nullptr || length != kNameLength) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (!isNameChar(name[i])) return false;
  }
  return true;
}

bool validKeyName(const char* name) {
  return name != nullptr && validKeyName(name, strnlen(name, kNameLength + 1));
}

// ---- Key material -------------------------------------------------------

// 32 key bytes that are zeroed whenever they are let go.
struct KeyBytes {
  unsigned char bytes[kKeyBytes] = {};
  KeyBytes() = default;
  KeyBytes(const KeyBytes& other) { std::memcpy(bytes, other.bytes, kKeyBytes); }
  KeyBytes& operator=(const KeyBytes& other) {
    std::memcpy(bytes, other.bytes, kKeyBytes);
    return *this;
  }
  ~KeyBytes() { explicit_bzero(bytes, kKeyBytes); }
};

// A text buffer for hex digits of a key, zeroed when it goes away.
struct SecretText {
  char text[160] = {};
  ~SecretText() { explicit_bzero(text, sizeof text); }
};

// One key of the cache with what the cipher needs of it: the AES key
// schedule and the GCM hash key (with its tables, some kilobytes) are worked
// out once, when the key is read, and only read after that, so calls share
// them without a lock and without a copy; a call keeps its own running
// state (CallContext). Both are zeroed with the entry.
struct KeyEntry {
  KeyBytes key;
  aes256_ctx cipher;
  gcm_key hashKey;
  KeyEntry() {
    explicit_bzero(&cipher, sizeof cipher);
    explicit_bzero(&hashKey, sizeof hashKey);
  }
  ~KeyEntry() {
    explicit_bzero(&cipher, sizeof cipher);
    explicit_bzero(&hashKey, sizeof hashKey);
  }
  KeyEntry(const KeyEntry&) = delete;
  KeyEntry& operator=(const KeyEntry&) = delete;
  // Works out the schedule and the hash key from the key bytes.
  void prepare() {
    aes256_set_encrypt_key(&cipher, key.bytes);
    gcm_set_key(&hashKey, &cipher, nettle_aes256.encrypt);
  }
};
using KeyHandle = std::shared_ptr<KeyEntry>;

// Which file a key was read from, to see whether the file was replaced.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The keys of one name: the current key (KEYNAME.key), while a key
// rotation is under way the pending one (KEYNAME.key.next), and the keys
// rotations retired (KEYNAME.key.retired-STAMP), newest first. Current and
// pending may be missing (null). The retired keys are read only when a text
// fits neither of the others (retiredRead tells whether they were).
struct KeySet {
  KeyHandle current;
  KeyHandle pending;
  FileIdentity currentFile;
  FileIdentity pendingFile;
  bool retiredRead = false;
  std::vector<KeyHandle> retired;
  std::vector<std::string> retiredFiles;  // the file of each retired key, in the same order
};

std::mutex g_keyMutex;
// Entries zero themselves when the last holder lets go; a call in progress
// keeps its entry alive across CRY_ResetKeyCache.
std::map<std::string, KeySet>& keyCache() {
  static std::map<std::string, KeySet> cache;
  return cache;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string stripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// What CRY_SetInstallation said about the run's installation. Guarded by
// g_keyMutex.
struct Installation {
  bool known = false;
  std::string keyfiles;  // the installation's own key folder
  long ownerUid = -1;    // -1: not known
  long ownerGid = -1;
};
Installation g_installation;
// The folder and the trusted installation owner the cached keys were read
// under. Guarded by g_keyMutex.
std::string g_cachedFolder;
long g_cachedOwner = -1;
// The key folder this process has swept of dead writers' temporary files
// already (a second sweep within one run finds only those of processes that
// died meanwhile, which the next run removes). Guarded by g_keyMutex.
std::string g_sweptFolder;

// The keystore folder; empty when nothing names one. Never a folder outside
// the installation unless TAVREN_KEYSTORE says so: the portal server reads
// its key from the installation. Call with g_keyMutex held.
std::string keystoreFolder() {
  const char* value = std::getenv("TAVREN_KEYSTORE");
  if (value != nullptr && *value != '\0') return stripTrailingSlashes(value);
  if (g_installation.known) return g_installation.keyfiles;
  value = std::getenv("TAVRENHOME");
  if (value != nullptr && *value != '\0') return stripTrailingSlashes(value) + "/keyfiles";
  return std::string();
}

using TZN::UniqueFd;

// Fills buffer with length bytes from the kernel's random source. Blocks
// only before the source is first seeded at boot.
bool randomBytes(unsigned char* buffer, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::getrandom(buffer, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// A name for a temporary file beside base that no other process picks:
// base.tmp.PID.RANDOM. False
// when the random source fails.
bool temporaryNameFor(const std::string& base, std::string* temp) {
  static const char kDigits[] = "0123456789abcdef";
  unsigned char tag[6];
  if (!randomBytes(tag, sizeof tag)) return false;
  *temp = base + ".tmp." + std::to_string(static_cast<long>(::getpid())) + ".";
  for (unsigned char b : tag) {
    *temp += kDigits[b >> 4];
    *temp += kDigits[b & 0x0f];
  }
  return true;
}

// ---- Trust --------------------------------------------------------------
//
// Whoever can write the key folder or the key file can plant a key of their
// own and read every password encrypted afterwards; whoever can read the key
// file can decrypt. So, as ssh does with its own files, both are checked
// before a key is used or made: the folder a real folder (its last
// component not a symbolic link) owned by the running user, root or the
// installation owner and not writable by group or others; the key file a
// regular file, opened without following a link, owned likewise and with
// no group or other permission bits.

// Whether what this process creates goes to the installation owner: only
// root can give a file away, and only a known owner gets it.
bool handsOverToInstallationOwner() { return g_installation.ownerUid >= 0 && ::geteuid() == 0; }

TZN::FileOwner installationOwner() {
  return TZN::FileOwner{static_cast<uid_t>(g_installation.ownerUid), static_cast<gid_t>(g_installation.ownerGid)};
}

// Gives a file or folder this process has just created exclusively to the
// installation owner. Failure leaves it root's; the owner's next run then
// says so.
void giveNewToInstallationOwner(int fd) {
  if (handsOverToInstallationOwner()) TZN::giveNewFileTo(fd, installationOwner());
}

// Whether this process may make a key (or the key folder) in the
// installation's own key store. A key is private to its owner (mode 0600 in
// a folder of 0700), and only root can give a file away: a key made by
// another user who may write the installation (a group member) would lock
// the owner and the portal server out of every entry. Such a run is refused
// with the fix; a key store named by TAVREN_KEYSTORE is the caller's own
// choice and is not judged. Call with g_keyMutex held.
bool mayCreateKeys(const std::string& path) {
  const char* override = std::getenv("TAVREN_KEYSTORE");
  if (override != nullptr && *override != '\0') return true;
  if (g_installation.ownerUid < 0) return true;
  const uid_t self = ::geteuid();
  if (self == 0 || self == static_cast<uid_t>(g_installation.ownerUid)) return true;
  const std::string owner = TZN::userName(static_cast<uid_t>(g_installation.ownerUid));
  std::fprintf(stderr,
               "tavren: '%s' does not exist, and a key made by %s could not be read by the "
               "installation owner %s; nothing was written: run the command once as %s or as root, "
               "which makes the key for the installation\n",
               path.c_str(), TZN::userName(self).c_str(), owner.c_str(), owner.c_str());
  return false;
}

// Whether quiet is off: the checks run silently when the run only sweeps.
void say(bool quiet, const char* format, ...) __attribute__((format(printf, 2, 3)));
void say(bool quiet, const char* format, ...) {
  if (quiet) return;
  va_list args;
  va_start(args, format);
  std::fputs("tavren: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

// Checks an open key folder; false (with the message) when it is not to be
// trusted.
bool folderTrusted(int fd, const std::string& folder, bool quiet) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) info.st_mode = 0;
  const std::string problem = TZN::keyFolderProblem(folder, info, g_installation.ownerUid);
  if (problem.empty()) return true;
  say(quiet, "%s", problem.c_str());
  return false;
}

// Opens the key folder without following a link at its last component.
// Returns the descriptor; -1 with errno ENOENT when it does not exist; -2
// after a message when it exists but is not to be used.
int openKeyFolder(const std::string& folder, bool quiet) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat info {};
    if (error == ENOENT) return -1;
    if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      say(quiet,
          "key folder '%s' is a symbolic link; keys are read only from a real folder: replace the link with "
          "the folder itself (mode 0700)",
          folder.c_str());
    } else if (error == ENOTDIR) {
      say(quiet, "key folder '%s' is not a folder; remove it or set TAVREN_KEYSTORE to a folder", folder.c_str());
    } else {
      say(quiet, "could not open key folder '%s': %s", folder.c_str(), std::strerror(error));
    }
    return -2;
  }
  UniqueFd held(fd);
  if (!folderTrusted(fd, folder, quiet)) return -2;
  return held.release();
}

// Removes key temporary files that no run will finish: those of processes
// that are gone, and any older than a minute (a key is written in
// milliseconds, and a process number may have been given to another
// process since). Errors are ignored: the folder may be read-only to us.
void sweepTemporaryFiles(int folderFd) {
  TZN::sweepTemporaries(
      folderFd,
      [](const char* name, long* pid) {
        // NAME.key.tmp.PID.TAG, NAME.key.next.tmp.PID.TAG for the key of a
        // rotation, NAME.key.next.for.tmp.PID.TAG for its record
        const char* tmp = std::strstr(name, ".tmp.");
        if (tmp == nullptr) return false;
        const std::string prefix(name, static_cast<std::size_t>(tmp - name));
        const bool keyTemporary = prefix.size() >= kNameLength && validKeyName(name, kNameLength) &&
                                  (prefix.compare(kNameLength, std::string::npos, ".key") == 0 ||
                                   prefix.compare(kNameLength, std::string::npos, ".key.next") == 0 ||
                                   prefix.compare(kNameLength, std::string::npos, ".key.next.for") == 0);
        if (!keyTemporary) return false;
        char* end = nullptr;
        *pid = std::strtol(tmp + 5, &end, 10);
        return end != tmp + 5 && *end == '.';
      },
      60);
}

enum class ReadResult { kOk, kMissing, kFailed };

// Reads and checks one key file of an open, trusted folder. A missing file
// is reported to the caller only; every other problem is also explained on
// standard error.
ReadResult readKeyFile(int folderFd, const std::string& path, const std::string& file, KeyBytes& key,
                       FileIdentity* identity = nullptr) {
  // O_NOFOLLOW: a link planted at the key's name is refused, not followed.
  // O_NONBLOCK: something other than a file there (a FIFO) must be refused
  // below, not wait for a writer.
  UniqueFd fd(::openat(folderFd, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return ReadResult::kMissing;
    if (errno == ELOOP) {
      std::fprintf(stderr,
                   "tavren: key file '%s' is a symbolic link; a key is read only from the file itself: "
                   "remove the link and restore the key file from a backup\n",
                   path.c_str());
      return ReadResult::kFailed;
    }
    const int error = errno;
    struct stat info {};
    const bool known = ::fstatat(folderFd, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    const std::string problem =
        error == EACCES && known ? TZN::unreadableKeyProblem(path, info, g_installation.ownerUid) : std::string();
    if (!problem.empty()) {
      std::fprintf(stderr, "tavren: %s\n", problem.c_str());
    } else {
      std::fprintf(stderr, "tavren: could not open key file '%s': %s\n", path.c_str(), std::strerror(error));
    }
    return ReadResult::kFailed;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) info.st_mode = 0;
  // The file read, not whatever holds its name a moment later: a rotation
  // may rename a new key over it in between.
  if (identity != nullptr) {
    identity->device = info.st_dev;
    identity->inode = info.st_ino;
  }
  const std::string problem = TZN::keyFileProblem(path, info, g_installation.ownerUid);
  if (!problem.empty()) {
    std::fprintf(stderr, "tavren: %s\n", problem.c_str());
    return ReadResult::kFailed;
  }
  SecretText content;
  std::size_t used = 0;
  while (used < sizeof content.text) {
    const ssize_t n = ::read(fd.get(), content.text + used, sizeof content.text - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "tavren: could not read key file '%s': %s\n", path.c_str(), std::strerror(errno));
      return ReadResult::kFailed;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // 64 hex digits, then nothing or one line feed.
  bool wellFormed = used == 2 * kKeyBytes || (used == 2 * kKeyBytes + 1 && content.text[used - 1] == '\n');
  for (std::size_t i = 0; wellFormed && i < kKeyBytes; ++i) {
    const int high = hexValue(content.text[2 * i]);
    const int low = hexValue(content.text[2 * i + 1]);
    if (high < 0 || low < 0) {
      wellFormed = false;
    } else {
      key.bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
  }
  if (!wellFormed) {
    explicit_bzero(key.bytes, kKeyBytes);
    std::fprintf(stderr,
                 "tavren: key file '%s' is malformed (it must hold 64 hex digits and a line feed); "
                 "restore it from a backup\n",
                 path.c_str());
    return ReadResult::kFailed;
  }
  return ReadResult::kOk;
}

// Creates the key folder with mode 0700 and gives it to the installation
// owner. The installation's own key folder is made only inside an
// installation folder that exists: a mistyped -d must not make folders. A
// key store that TAVREN_KEYSTORE names is made with its missing parents
// (whoever set it chose the place). Returns it open, or -2 after a message.
int makeKeyFolder(const std::string& folder) {
  if (!mayCreateKeys(folder)) return -2;
  const char* override = std::getenv("TAVREN_KEYSTORE");
  const bool chosen = override != nullptr && *override != '\0';
  bool made = false;
  std::string::size_type pos = chosen ? 0 : folder.rfind('/');
  while (pos != std::string::npos) {
    pos = folder.find('/', pos + 1);
    const std::string part = folder.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0700) == 0) {
      made = part == folder;
    } else if (errno == ENOENT && !chosen) {
      std::fprintf(stderr,
                   "tavren: could not create key folder '%s': the installation folder '%s' does not exist; "
                   "nothing was created: check the folder given with -d or TAVRENHOME\n",
                   folder.c_str(), folder.substr(0, folder.rfind('/')).c_str());
      return -2;
    } else if (errno != EEXIST) {
      std::fprintf(stderr, "tavren: could not create key folder '%s': %s\n", part.c_str(),
                   std::strerror(errno));
      return -2;
    }
  }
  const int fd = openKeyFolder(folder, false);
  if (fd == -1) {
    std::fprintf(stderr, "tavren: could not create key folder '%s': it disappeared while being made\n",
                 folder.c_str());
    return -2;
  }
  // Only the folder this call made is given away: one that appeared
  // meanwhile belongs to the run that made it.
  if (fd >= 0 && made) giveNewToInstallationOwner(fd);
  return fd;
}

enum class CreateResult { kCreated, kExists, kFailed };

// Makes a new key and publishes it as file in the open folder. The key is
// written whole to a private temporary file first and then hard-linked to
// its name: link() never replaces an existing file, so of several racing
// processes exactly one wins, and nobody can read a half-written key.
CreateResult createKeyFile(int folderFd, const std::string& folder, const std::string& file, KeyBytes& key) {
  const std::string path = folder + "/" + file;
  if (!mayCreateKeys(path)) return CreateResult::kFailed;
  // A run that writes a key clears the temporary key files of runs that
  // ended.
  if (folder != g_sweptFolder) {
    sweepTemporaryFiles(folderFd);
    g_sweptFolder = folder;
  }
  if (!randomBytes(key.bytes, kKeyBytes)) {
    std::fprintf(stderr, "tavren: could not make a random key for '%s'\n", path.c_str());
    return CreateResult::kFailed;
  }
  SecretText hex;
  static const char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kKeyBytes; ++i) {
    hex.text[2 * i] = kDigits[key.bytes[i] >> 4];
    hex.text[2 * i + 1] = kDigits[key.bytes[i] & 0x0f];
  }
  hex.text[2 * kKeyBytes] = '\n';

  std::string temp;
  if (!temporaryNameFor(file, &temp)) return CreateResult::kFailed;

  FileSizeSignalIgnored noSignal;
  TZN::FileOps& ops = TZN::fileOps();
  UniqueFd fd(ops.openat(folderFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    std::fprintf(stderr, "tavren: could not create key file '%s/%s': %s\n", folder.c_str(), temp.c_str(),
                 std::strerror(errno));
    return CreateResult::kFailed;
  }
  giveNewToInstallationOwner(fd.get());
  // The umask may have taken bits away but never adds any; fchmod makes the
  // mode exactly 0600 either way.
  std::string why;
  if (ops.fchmod(fd.get(), 0600) != 0) {
    why = std::strerror(errno);
  } else if (const int written = TZN::writeAll(fd.get(), hex.text, 2 * kKeyBytes + 1)) {
    why = TZN::writeFailureText(written);
  } else if (ops.fsync(fd.get()) != 0) {
    why = std::strerror(errno);
  }
  if (fd.close() != 0 && why.empty()) why = std::strerror(errno);
  if (!why.empty()) {
    std::fprintf(stderr, "tavren: could not write key file '%s': %s; nothing was written\n", path.c_str(),
                 why.c_str());
    ::unlinkat(folderFd, temp.c_str(), 0);
    return CreateResult::kFailed;
  }
  const int linked = ops.linkat(folderFd, temp.c_str(), folderFd, file.c_str(), 0);
  const int linkError = errno;
  ::unlinkat(folderFd, temp.c_str(), 0);
  if (linked != 0) {
    if (linkError == EEXIST) return CreateResult::kExists;
    std::fprintf(stderr, "tavren: could not create key file '%s': %s\n", path.c_str(), std::strerror(linkError));
    return CreateResult::kFailed;
  }
  // Losing the key loses every text encrypted with it: make the new name
  // durable before the first text depends on it.
  ops.fsync(folderFd);
  return CreateResult::kCreated;
}

// The file names of one key name's files.
std::string currentKeyFile(const std::string& name) { return name + ".key"; }
std::string pendingKeyFile(const std::string& name) { return name + ".key.next"; }
std::string rotationLockFile(const std::string& name) { return "." + name + ".rotation.lock"; }

FileIdentity identityOf(int folderFd, const std::string& file) {
  struct stat info {};
  FileIdentity id;
  if (::fstatat(folderFd, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    id.device = info.st_dev;
    id.inode = info.st_ino;
  }
  return id;
}

// The keystore folder, checked and open; CRY_E_KEY after a message when
// there is none or it is not to be trusted. With create, a missing folder
// is made. Call with g_keyMutex held.
int openKeystore(bool create, std::string& folder, UniqueFd& dir) {
  folder = keystoreFolder();
  if (folder.empty()) {
    std::fprintf(stderr,
                 "tavren: no key folder: give the installation with -d DIR or TAVRENHOME, or set "
                 "TAVREN_KEYSTORE\n");
    return CRY_E_KEY;
  }
  dir.reset(openKeyFolder(folder, false));
  if (dir.get() == -2) return CRY_E_KEY;
  if (dir.get() == -1 && create) dir.reset(makeKeyFolder(folder));
  if (dir.get() == -2) return CRY_E_KEY;
  // Only a run that writes key files clears the temporary ones of runs that
  // ended: a read leaves the key store as it found it.
  if (create && dir.get() >= 0 && folder != g_sweptFolder) {
    sweepTemporaryFiles(dir.get());
    g_sweptFolder = folder;
  }
  return CRY_OK;
}

// Reads one key file into a new entry; kMissing without a message.
ReadResult readEntry(int folderFd, const std::string& folder, const std::string& file, KeyHandle& entry,
                     FileIdentity& id) {
  KeyHandle fresh = std::make_shared<KeyEntry>();
  const ReadResult read = readKeyFile(folderFd, folder + "/" + file, file, fresh->key, &id);
  if (read != ReadResult::kOk) return read;
  fresh->prepare();
  entry = std::move(fresh);
  return ReadResult::kOk;
}

// Gives the keys of name from the cache or the key files, as mode says.
// Except with kCached, the cached keys are checked against the files first
// (two fstatat calls), so that a key a rotation has replaced or started
// since is never used to write. Call with g_keyMutex held.
enum class Load {
  kCached,        // decryption: the cached keys, or the files when none are cached
  kFresh,         // the files again when they changed since they were cached
  kFreshOrMake,   // encryption of a text to be stored: kFresh, and the current key
                  // made when no key exists
  kCachedOrMake,  // encryption that needs no look at the files (a text only shown,
                  // or this process holds the rotation lock): kCached, else as
                  // kFreshOrMake
};

bool makesKey(Load mode) { return mode == Load::kFreshOrMake || mode == Load::kCachedOrMake; }

// CRY_SetKeyCreation: whether a missing key is made as a file, or kept in
// memory only (g_unstoredKeys, one per name for the life of the process).
// Guarded by g_keyMutex.
bool g_keyCreation = true;
std::map<std::string, KeyHandle>& unstoredKeys() {
  static std::map<std::string, KeyHandle> keys;
  return keys;
}

// Whether the key file file could be made in the key store folder (which
// exists when folderExists), as createKeyFile and makeKeyFolder would make
// it: false after the message they would give.
bool keyCouldBeMade(bool folderExists, const std::string& folder, const std::string& file) {
  const std::string path = folder + "/" + file;
  if (!mayCreateKeys(folderExists ? path : folder)) return false;
  if (folderExists) {
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return true;
    std::fprintf(stderr, "tavren: could not create key file '%s': %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const char* override = std::getenv("TAVREN_KEYSTORE");
  const bool chosen = override != nullptr && *override != '\0';
  // The nearest folder above that exists is the one the new folders go in.
  std::string parent = folder;
  struct stat info {};
  do {
    const std::string::size_type slash = parent.rfind('/');
    parent = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : parent.substr(0, slash);
    if (::stat(parent.c_str(), &info) == 0) break;
    if (!chosen) {
      std::fprintf(stderr,
                   "tavren: could not create key folder '%s': the installation folder '%s' does not exist; "
                   "nothing was created: check the folder given with -d or TAVRENHOME\n",
                   folder.c_str(), parent.c_str());
      return false;
    }
  } while (parent != "/" && parent != ".");
  if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return true;
  std::fprintf(stderr, "tavren: could not create key folder '%s': %s\n", folder.c_str(), std::strerror(errno));
  return false;
}

int loadKeys(const std::string& name, Load mode, KeySet& keys) {
  const bool checkFiles = mode == Load::kFresh || mode == Load::kFreshOrMake;
  auto& cache = keyCache();
  const std::string wanted = keystoreFolder();
  // Keys read from another folder, or trusted for another installation
  // owner, are not kept.
  if (wanted != g_cachedFolder || g_installation.ownerUid != g_cachedOwner) {
    cache.clear();
    g_cachedFolder = wanted;
    g_cachedOwner = g_installation.ownerUid;
  }
  const auto found = cache.find(name);
  if (found != cache.end() && !checkFiles) {
    keys = found->second;
    return CRY_OK;
  }
  std::string folder;
  UniqueFd dir;
  if (openKeystore(false, folder, dir) != CRY_OK) return CRY_E_KEY;
  // A run that stores a text clears the temporary key files of runs that
  // ended (a read leaves the key store as it is).
  if (mode == Load::kFreshOrMake && dir.get() >= 0 && folder != g_sweptFolder) {
    sweepTemporaryFiles(dir.get());
    g_sweptFolder = folder;
  }
  if (found != cache.end()) {
    // A cached set is still good when both files are the ones it was read
    // from (or still missing).
    if (dir.get() >= 0 && identityOf(dir.get(), currentKeyFile(name)) == found->second.currentFile &&
        identityOf(dir.get(), pendingKeyFile(name)) == found->second.pendingFile) {
      keys = found->second;
      return CRY_OK;
    }
    cache.erase(found);
  }
  const std::string path = folder + "/" + currentKeyFile(name);
  KeySet fresh;
  ReadResult current = ReadResult::kMissing;
  ReadResult pending = ReadResult::kMissing;
  if (dir.get() >= 0) {
    current = readEntry(dir.get(), folder, currentKeyFile(name), fresh.current, fresh.currentFile);
    if (current == ReadResult::kFailed) return CRY_E_KEY;
    pending = readEntry(dir.get(), folder, pendingKeyFile(name), fresh.pending, fresh.pendingFile);
    if (pending == ReadResult::kFailed) return CRY_E_KEY;
  }
  if (current == ReadResult::kMissing && pending == ReadResult::kMissing && makesKey(mode) && !g_keyCreation) {
    // A run that stores nothing still refuses what the run that stores
    // would refuse, so that it tells the truth about it.
    if (!keyCouldBeMade(dir.get() >= 0, folder, currentKeyFile(name))) return CRY_E_KEY;
    // Nothing encrypted under this key outlives the process: such texts are
    // shown at most, never stored. The same key serves every call, so what
    // one call encrypts the next decrypts.
    KeyHandle& entry = unstoredKeys()[name];
    if (entry == nullptr) {
      KeyHandle made = std::make_shared<KeyEntry>();
      if (!randomBytes(made->key.bytes, kKeyBytes)) return CRY_E_INTERNAL;
      made->prepare();
      entry = std::move(made);
    }
    fresh.current = entry;
    current = ReadResult::kOk;
  } else if (current == ReadResult::kMissing && pending == ReadResult::kMissing && makesKey(mode)) {
    if (dir.get() < 0 && openKeystore(true, folder, dir) != CRY_OK) return CRY_E_KEY;
    KeyHandle entry = std::make_shared<KeyEntry>();
    switch (createKeyFile(dir.get(), folder, currentKeyFile(name), entry->key)) {
      case CreateResult::kCreated:
        entry->prepare();
        fresh.current = std::move(entry);
        fresh.currentFile = identityOf(dir.get(), currentKeyFile(name));
        current = ReadResult::kOk;
        break;
      case CreateResult::kExists:  // another process was first: use its key
        current = readEntry(dir.get(), folder, currentKeyFile(name), fresh.current, fresh.currentFile);
        break;
      case CreateResult::kFailed:
        return CRY_E_KEY;
    }
    if (current != ReadResult::kOk) return CRY_E_KEY;
  }
  if (current == ReadResult::kMissing && pending == ReadResult::kMissing) {
    std::fprintf(stderr,
                 "tavren: key file '%s' is missing; texts encrypted with key %s cannot be decrypted "
                 "without it (restore it from a backup of the installation, or check TAVREN_KEYSTORE)\n",
                 path.c_str(), name.c_str());
    return CRY_E_KEY;
  }
  cache[name] = fresh;
  keys = std::move(fresh);
  return CRY_OK;
}

int loadKeysLocked(const std::string& name, Load mode, KeySet& keys) {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  return loadKeys(name, mode, keys);
}

// Retired key files: KEYNAME.key.retired-STAMP, STAMP being
// YYYYMMDDTHHMMSS.ffffffZ (UTC, to the microsecond; rotations before that
// wrote YYYYMMDDTHHMMSSZ) with "-N" after it when the name was taken.
std::string retiredPrefix(const std::string& name) { return name + ".key.retired-"; }

// A text that sorts like the retired key's time and counter, "" for a name
// that is no retired key's.
std::string retiredOrder(const std::string& suffix) {
  if (suffix.size() < 16 || suffix[8] != 'T') return std::string();
  for (std::size_t i = 0; i < 15; ++i) {
    if (i != 8 && (suffix[i] < '0' || suffix[i] > '9')) return std::string();
  }
  std::size_t at = 15;
  std::string fraction;
  if (suffix[at] == '.') {
    for (++at; at < suffix.size() && suffix[at] >= '0' && suffix[at] <= '9' && fraction.size() < 9; ++at) {
      fraction += suffix[at];
    }
  }
  if (at >= suffix.size() || suffix[at] != 'Z') return std::string();
  ++at;
  unsigned long counter = 1;
  if (at < suffix.size()) {
    if (suffix[at] != '-' || at + 1 >= suffix.size()) return std::string();
    char* end = nullptr;
    counter = std::strtoul(suffix.c_str() + at + 1, &end, 10);
    if (*end != '\0' || counter == 0) return std::string();
  }
  fraction.resize(9, '0');
  char number[24];
  std::snprintf(number, sizeof number, "%020lu", counter);
  return suffix.substr(0, 15) + fraction + number;
}

// The names of the retired keys of name in the open folder, newest first.
std::vector<std::string> retiredKeyFiles(int folderFd, const std::string& name) {
  std::vector<std::pair<std::string, std::string>> found;  // order, file
  const int listFd = ::dup(folderFd);
  if (listFd < 0) return {};
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return {};
  }
  const std::string prefix = retiredPrefix(name);
  while (const dirent* e = ::readdir(dir)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    const std::string order = retiredOrder(e->d_name + prefix.size());
    if (!order.empty()) found.emplace_back(order, e->d_name);
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> files;
  for (auto& f : found) files.push_back(std::move(f.second));
  return files;
}

// Reads the retired keys of name into keys (those keys already holds are
// kept: a retired key file never changes), once, or again with reread (a
// rotation may have retired another since). A retired key that cannot be
// used is left out, its problem said once on standard error. Call with
// g_keyMutex held.
void readRetiredKeys(const std::string& name, bool reread, KeySet& keys) {
  if (keys.retiredRead && !reread) return;
  keys.retiredRead = true;
  std::string folder;
  UniqueFd dir;
  if (openKeystore(false, folder, dir) != CRY_OK || dir.get() < 0) return;
  std::map<std::string, KeyHandle> known;
  for (std::size_t i = 0; i < keys.retired.size(); ++i) known[keys.retiredFiles[i]] = keys.retired[i];
  std::vector<KeyHandle> retired;
  std::vector<std::string> files;
  for (const std::string& file : retiredKeyFiles(dir.get(), name)) {
    KeyHandle entry = known.count(file) != 0 ? known[file] : nullptr;
    FileIdentity ignored;
    if (entry == nullptr && readEntry(dir.get(), folder, file, entry, ignored) != ReadResult::kOk) continue;
    retired.push_back(std::move(entry));
    files.push_back(file);
  }
  keys.retired = std::move(retired);
  keys.retiredFiles = std::move(files);
  // Later calls of this run find them in the cache, as long as the set
  // there is the one they were read with.
  auto cached = keyCache().find(name);
  if (cached != keyCache().end() && cached->second.currentFile == keys.currentFile &&
      cached->second.pendingFile == keys.pendingFile) {
    cached->second.retiredRead = true;
    cached->second.retired = keys.retired;
    cached->second.retiredFiles = keys.retiredFiles;
  }
}

// ---- Cipher -------------------------------------------------------------

struct MallocFree {
  void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, MallocFree>;

// A service buffer of length bytes plus a terminator.
Buffer allocateOutput(std::size_t length) { return Buffer(static_cast<char*>(std::malloc(length + 1))); }

// A copy of text in a service buffer, for the caller to release with
// CRY_Free.
int giveText(const std::string& text, char** out, std::uint32_t* outLength) {
  Buffer copy = allocateOutput(text.size());
  if (copy == nullptr) return CRY_E_INTERNAL;
  std::memcpy(copy.get(), text.data(), text.size());
  copy.get()[text.size()] = '\0';
  *outLength = static_cast<std::uint32_t>(text.size());
  *out = copy.release();
  return CRY_OK;
}

// One call's running GCM state (counter, hash state, lengths) over an
// entry's shared key: the state is the call's own, so calls from several
// threads never share one, and it is zeroed when the call ends, as it is
// derived from the key and the text.
class CallContext {
 public:
  CallContext(const KeyEntry& entry, const unsigned char* iv) : entry_(entry) {
    gcm_set_iv(&state_, &entry_.hashKey, kIvBytes, iv);
  }
  ~CallContext() { explicit_bzero(&state_, sizeof state_); }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  void authenticate(std::size_t length, const unsigned char* data) {
    gcm_update(&state_, &entry_.hashKey, length, data);
  }
  void encrypt(std::size_t length, unsigned char* out, const unsigned char* in) {
    gcm_encrypt(&state_, &entry_.hashKey, &entry_.cipher, nettle_aes256.encrypt, length, out, in);
  }
  void decrypt(std::size_t length, unsigned char* out, const unsigned char* in) {
    gcm_decrypt(&state_, &entry_.hashKey, &entry_.cipher, nettle_aes256.encrypt, length, out, in);
  }
  void digest(unsigned char* tag) {
    gcm_digest(&state_, &entry_.hashKey, &entry_.cipher, nettle_aes256.encrypt, kTagBytes, tag);
  }

 private:
  const KeyEntry& entry_;
  gcm_ctx state_;
};

// Strict decoding: the library's decoder skips white space (and, as
// versions go, may forgive a missing padding or unused bits left set in the
// last quad), so a text is accepted only when encoding what was decoded
// would give it back byte for byte. Every
// text then has one meaning, and any change to it is either refused here or
// by the tag check. That is checked without a second encoding of the whole
// text: whole quads; as many bytes decoded as the quads and the padding at
// the end say, so no byte was skipped or taken as padding anywhere else
// (each of the other bytes then is one of the alphabet, and each quad of
// four of them is the one encoding of its three bytes); and the last quad,
// the only one with padding and unused bits, encoded again from its bytes.
// out has room for BASE64_DECODE_LENGTH(length) bytes; *outLength is set to
// the bytes decoded.
bool decodeBase64(const char* in, std::size_t length, unsigned char* out, std::size_t* outLength) {
  if (length % 4 != 0) return false;
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  std::size_t decoded = 0;
  if (base64_decode_update(&ctx, &decoded, out, length, in) != 1 || base64_decode_final(&ctx) != 1) {
    return false;
  }
  if (length == 0) {
    *outLength = 0;
    return decoded == 0;
  }
  const std::size_t padding = in[length - 1] != '=' ? 0 : in[length - 2] != '=' ? 1 : 2;
  if (decoded != length / 4 * 3 - padding) return false;
  const std::size_t lastBytes = 3 - padding;
  char lastQuad[4];
  base64_encode_raw(lastQuad, lastBytes, out + decoded - lastBytes);
  if (std::memcmp(lastQuad, in + length - 4, 4) != 0) return false;
  *outLength = decoded;
  return true;
}

const unsigned char* bytesOf(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

// Decrypts plainLength bytes of body into plain with one key and checks the
// tag; header is the text's authenticated header.
bool decryptWith(const KeyEntry& entry, const char* header, const unsigned char* iv, const unsigned char* body,
                 std::size_t plainLength, const unsigned char* tag, unsigned char* plain) {
  CallContext ctx(entry, iv);
  unsigned char computed[kTagBytes];
  ctx.authenticate(kHeaderLength, bytesOf(header));
  if (plainLength > 0) ctx.decrypt(plainLength, plain, body);
  ctx.digest(computed);
  const bool authentic = memeql_sec(computed, tag, kTagBytes) != 0;
  explicit_bzero(computed, sizeof computed);
  return authentic;
}

bool marked(const char* input, std::size_t length) {
  return length >= kMarkerLength && std::memcmp(input, kMarker, kMarkerLength) == 0;
}

// A text with the marker taken apart: the key name from its header, and
// its IV, ciphertext and tag decoded.
struct DecodedText {
  std::string name;
  std::unique_ptr<unsigned char[]> raw;
  std::size_t rawLength = 0;
  std::size_t plainLength() const { return rawLength - kIvBytes - kTagBytes; }
  const unsigned char* iv() const { return raw.get(); }
  const unsigned char* body() const { return raw.get() + kIvBytes; }
  const unsigned char* tag() const { return body() + plainLength(); }
};

// Checks the header and decodes the body of a marked text: CRY_OK,
// CRY_E_FORMAT for a text that is no encryption of this service's form,
// CRY_E_INTERNAL when memory runs out.
int decodeText(const char* input, std::size_t length, DecodedText& text) {
  if (length < kHeaderLength || std::memcmp(input, kHeaderStart, kHeaderStartLength) != 0 ||
      input[kHeaderLength - 1] != '}' || !validKeyName(input + kHeaderStartLength, kNameLength)) {
    return CRY_E_FORMAT;
  }
  const std::size_t encodedLength = length - kHeaderLength;
  text.raw.reset(new (std::nothrow) unsigned char[BASE64_DECODE_LENGTH(encodedLength) + 1]);
  if (text.raw == nullptr) return CRY_E_INTERNAL;
  if (!decodeBase64(input + kHeaderLength, encodedLength, text.raw.get(), &text.rawLength) ||
      text.rawLength < kIvBytes + kTagBytes) {
    return CRY_E_FORMAT;
  }
  text.name.assign(input + kHeaderStartLength, kNameLength);
  return CRY_OK;
}

// The names whose rotation lock this process holds (by lock handle):
// while it is held no other process changes their key files, so the keys
// read once serve every text. Guarded by g_keyMutex.
std::map<int, std::string> g_heldRotations;

// How an encryption of name gets its keys: a text to be stored is written
// under the key files as they are now (looked at again before each text),
// unless this process holds the name's rotation lock; a text that is only
// shown (key creation off) is written under the keys of the run.
Load encryptionLoad(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  if (!g_keyCreation) return Load::kCachedOrMake;
  for (const auto& held : g_heldRotations) {
    if (held.second == name) return Load::kCachedOrMake;
  }
  return Load::kFreshOrMake;
}

// The key new texts are written under: while a rotation is under way the
// one about to become current, never the one being retired.
const KeyHandle& writingKey(const KeySet& keys) {
  return keys.pending != nullptr ? keys.pending : keys.current;
}

}  // namespace

int CRY_Encrypt(const char* input, std::uint32_t inputLength, char** out, std::uint32_t* outLength,
                const char* keyName, const char* keyName2) {
  if (out == nullptr || outLength == nullptr || (input == nullptr && inputLength != 0)) return CRY_E_ARGUMENT;
  if (!validKeyName(keyName)) return CRY_E_ARGUMENT;
  if (keyName2 != nullptr && std::strncmp(keyName, keyName2, kNameLength + 1) != 0) return CRY_E_ARGUMENT;

  const std::size_t length = inputLength;
  const std::size_t rawLength = kIvBytes + length + kTagBytes;
  const std::size_t textLength = kHeaderLength + (rawLength + 2) / 3 * 4;
  if (textLength >= std::numeric_limits<std::uint32_t>::max()) return CRY_E_ARGUMENT;

  const std::string name(keyName, kNameLength);
  KeySet keys;
  const int keyStatus = loadKeysLocked(name, encryptionLoad(name), keys);
  if (keyStatus != CRY_OK) return keyStatus;
  const KeyHandle entry = writingKey(keys);

  std::unique_ptr<unsigned char[]> raw(new (std::nothrow) unsigned char[rawLength]);
  if (raw == nullptr) return CRY_E_INTERNAL;
  unsigned char* iv = raw.get();
  unsigned char* body = iv + kIvBytes;
  unsigned char* tag = body + length;
  char header[kHeaderLength];
  std::memcpy(header, kHeaderStart, kHeaderStartLength);
  std::memcpy(header + kHeaderStartLength, keyName, kNameLength);
  header[kHeaderLength - 1] = '}';
  if (!randomBytes(iv, kIvBytes)) return CRY_E_INTERNAL;
  {
    CallContext ctx(*entry, iv);
    ctx.authenticate(kHeaderLength, bytesOf(header));
    if (length > 0) ctx.encrypt(length, body, bytesOf(input));
    ctx.digest(tag);
  }

  Buffer text = allocateOutput(textLength);
  if (text == nullptr) return CRY_E_INTERNAL;
  std::memcpy(text.get(), header, kHeaderLength);
  base64_encode_raw(text.get() + kHeaderLength, rawLength, raw.get());
  text.get()[textLength] = '\0';
  *outLength = static_cast<std::uint32_t>(textLength);
  *out = text.release();
  return CRY_OK;
}

namespace {

// Which of the keys in keys fits the text (its tag checks), trying the
// current key, the pending one, then the retired ones newest first; the
// plain bytes are left in plain. CRY_KEY_NONE when none fits. *file gets
// the fitting key's file name.
int fittingKey(const KeySet& keys, const char* input, const DecodedText& text, unsigned char* plain,
               bool withRetired, std::string* file) {
  const std::size_t n = text.plainLength();
  if (keys.current != nullptr && decryptWith(*keys.current, input, text.iv(), text.body(), n, text.tag(), plain)) {
    *file = currentKeyFile(text.name);
    return CRY_KEY_CURRENT;
  }
  if (keys.pending != nullptr && decryptWith(*keys.pending, input, text.iv(), text.body(), n, text.tag(), plain)) {
    *file = pendingKeyFile(text.name);
    return CRY_KEY_PENDING;
  }
  if (!withRetired) return CRY_KEY_NONE;
  for (std::size_t i = 0; i < keys.retired.size(); ++i) {
    if (decryptWith(*keys.retired[i], input, text.iv(), text.body(), n, text.tag(), plain)) {
      *file = keys.retiredFiles[i];
      return CRY_KEY_RETIRED;
    }
  }
  return CRY_KEY_NONE;
}

// Decrypts a marked text with whichever key of its name fits: *keyState
// says which, *keyFile (when not null) names its file. The keys of this
// run are tried first; the retired keys are read when neither the current
// nor the pending key fits; when no key fits, the files are looked at once
// more, in case a rotation replaced or retired keys since they were read.
int decryptMarked(const char* input, std::size_t length, Buffer& plain, std::size_t* plainLength, int* keyState,
                  std::string* keyFile) {
  DecodedText text;
  const int format = decodeText(input, length, text);
  if (format != CRY_OK) return format;
  KeySet keys;
  int keyStatus = loadKeysLocked(text.name, Load::kCached, keys);
  if (keyStatus != CRY_OK) return keyStatus;
  *plainLength = text.plainLength();
  plain = allocateOutput(*plainLength);
  if (plain == nullptr) return CRY_E_INTERNAL;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(plain.get());
  std::string file;
  int fit = fittingKey(keys, input, text, bytes, false, &file);
  if (fit == CRY_KEY_NONE) {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    readRetiredKeys(text.name, false, keys);
    fit = fittingKey(keys, input, text, bytes, true, &file);
  }
  if (fit == CRY_KEY_NONE) {
    KeySet again;
    keyStatus = loadKeysLocked(text.name, Load::kFresh, again);
    if (keyStatus == CRY_OK) {
      std::lock_guard<std::mutex> lock(g_keyMutex);
      // Carried over, so that only retired keys new since are read.
      if (again.currentFile == keys.currentFile && again.pendingFile == keys.pendingFile) {
        again.retired = keys.retired;
        again.retiredFiles = keys.retiredFiles;
        again.retiredRead = keys.retiredRead;
      }
      readRetiredKeys(text.name, true, again);
      if (again.currentFile != keys.currentFile || again.pendingFile != keys.pendingFile ||
          again.retiredFiles != keys.retiredFiles) {
        fit = fittingKey(again, input, text, bytes, true, &file);
      }
    }
  }
  if (fit == CRY_KEY_NONE) {
    // Unauthenticated bytes never leave the service.
    explicit_bzero(plain.get(), *plainLength + 1);
    return CRY_E_AUTH;
  }
  plain.get()[*plainLength] = '\0';
  if (keyState != nullptr) *keyState = fit;
  if (keyFile != nullptr) *keyFile = file;
  return CRY_OK;
}

}  // namespace

int CRY_Decrypt(const char* input, std::uint32_t inputLength, char** out, std::uint32_t* outLength) {
  return CRY_DecryptTellingKey(input, inputLength, out, outLength, nullptr);
}

int CRY_DecryptTellingKey(const char* input, std::uint32_t inputLength, char** out, std::uint32_t* outLength,
                          int* keyState) {
  if (out == nullptr || outLength == nullptr || (input == nullptr && inputLength != 0)) return CRY_E_ARGUMENT;
  const std::size_t length = inputLength;
  if (keyState != nullptr) *keyState = CRY_KEY_NONE;

  // A text without the marker was never encrypted (a hand-written entry):
  // it passes through as it is.
  if (!marked(input, length)) {
    Buffer copy = allocateOutput(length);
    if (copy == nullptr) return CRY_E_INTERNAL;
    if (length > 0) std::memcpy(copy.get(), input, length);
    copy.get()[length] = '\0';
    *outLength = inputLength;
    *out = copy.release();
    return CRY_OK;
  }
  Buffer plain;
  std::size_t plainLength = 0;
  const int status = decryptMarked(input, length, plain, &plainLength, keyState, nullptr);
  if (status != CRY_OK) return status;
  *outLength = static_cast<std::uint32_t>(plainLength);
  *out = plain.release();
  return CRY_OK;
}

int CRY_KeyFileOf(const char* input, std::uint32_t inputLength, char** keyFile, std::uint32_t* keyFileLength) {
  if (keyFile == nullptr || keyFileLength == nullptr || (input == nullptr && inputLength != 0)) return CRY_E_ARGUMENT;
  std::string file;
  if (marked(input, inputLength)) {
    Buffer plain;
    std::size_t plainLength = 0;
    const int status = decryptMarked(input, inputLength, plain, &plainLength, nullptr, &file);
    if (plain != nullptr) explicit_bzero(plain.get(), plainLength + 1);
    if (status != CRY_OK) return status;
  }
  return giveText(file, keyFile, keyFileLength);
}

int CRY_UnderWritingKey(const char* input, std::uint32_t inputLength, int* under) {
  if (under == nullptr || (input == nullptr && inputLength != 0)) return CRY_E_ARGUMENT;
  *under = 0;
  const std::size_t length = inputLength;
  if (!marked(input, length)) return CRY_OK;
  DecodedText text;
  const int format = decodeText(input, length, text);
  if (format != CRY_OK) return format;
  // The key files are looked at again, as before an encryption: a key that
  // a rotation has replaced or started since they were read must show.
  KeySet keys;
  const int keyStatus = loadKeysLocked(text.name, Load::kFresh, keys);
  if (keyStatus != CRY_OK) return keyStatus;
  const KeyHandle& entry = writingKey(keys);
  if (entry == nullptr) return CRY_OK;
  const std::size_t plainLength = text.plainLength();
  Buffer scratch = allocateOutput(plainLength);
  if (scratch == nullptr) return CRY_E_INTERNAL;
  *under = decryptWith(*entry, input, text.iv(), text.body(), plainLength, text.tag(),
                       reinterpret_cast<unsigned char*>(scratch.get()))
               ? 1
               : 0;
  // Only whether the text authenticates leaves the call.
  explicit_bzero(scratch.get(), plainLength + 1);
  return CRY_OK;
}

void CRY_Free(char* buffer) { std::free(buffer); }

void CRY_SetKeyCreation(int allowed) {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  if (g_keyCreation == (allowed != 0)) return;
  g_keyCreation = allowed != 0;
  // A key kept in memory only must never encrypt a text that is stored:
  // once creation is back, every name is looked up in the files again.
  keyCache().clear();
}

void CRY_ResetKeyCache() {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  keyCache().clear();
}

void CRY_ClearTemporaryKeys() {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  const std::string folder = keystoreFolder();
  if (folder.empty() || folder == g_sweptFolder) return;
  // An untrusted folder is left alone (the run that needs a key from it
  // says why).
  UniqueFd dir(openKeyFolder(folder, true));
  if (dir.get() < 0) return;
  sweepTemporaryFiles(dir.get());
  g_sweptFolder = folder;
}

int CRY_SetInstallation(const char* installationDir, long ownerUid, long ownerGid) {
  if (installationDir == nullptr || *installationDir == '\0') return CRY_E_ARGUMENT;
  std::lock_guard<std::mutex> lock(g_keyMutex);
  g_installation.known = true;
  g_installation.keyfiles = stripTrailingSlashes(installationDir) + "/keyfiles";
  g_installation.ownerUid = ownerUid;
  g_installation.ownerGid = ownerGid;
  return CRY_OK;
}

// ---- Key rotation -------------------------------------------------------

namespace {

// The record of a pending key: which environment file its rotation is for.
std::string recordFile(const std::string& name) { return pendingKeyFile(name) + ".for"; }

// The path of file with every link and "." or ".." resolved (of its folder
// and then its name when it does not exist), so that two names of one file
// compare equal.
std::string canonicalFile(const std::string& file) {
  if (char* real = ::realpath(file.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  const std::string::size_type slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return (out == "/" ? "" : out) + "/" + base;
  }
  return file;
}

struct RotationRecord {
  bool present = false;
  std::string path;  // canonical
  unsigned long long device = 0;
  unsigned long long inode = 0;
};

// Reads the record of name's pending key from the open folder; present is
// false when there is none or it cannot be trusted or parsed.
RotationRecord readRecord(int folderFd, const std::string& name) {
  RotationRecord record;
  UniqueFd fd(::openat(folderFd, recordFile(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      !TZN::keyOwnerTrusted(info.st_uid, g_installation.ownerUid)) {
    return record;
  }
  char buffer[8192];
  std::size_t used = 0;
  for (ssize_t n; used < sizeof buffer - 1 && (n = ::read(fd.get(), buffer + used, sizeof buffer - 1 - used)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return record;
    used += static_cast<std::size_t>(n);
  }
  buffer[used] = '\0';
  // "DEVICE INODE PATH\n"
  char* end = nullptr;
  record.device = std::strtoull(buffer, &end, 10);
  if (end == buffer || *end != ' ') return record;
  char* path = nullptr;
  record.inode = std::strtoull(end + 1, &path, 10);
  if (path == end + 1 || *path != ' ' || used == 0 || buffer[used - 1] != '\n') return record;
  record.path.assign(path + 1, buffer + used - 1);
  record.present = !record.path.empty() && record.path[0] == '/';
  return record;
}

// Writes the record of name's pending key for the environment file file:
// whole to a temporary file, then renamed over the record, so a reader
// finds the old record or the new one.
bool writeRecord(int folderFd, const std::string& folder, const std::string& name, const std::string& file) {
  const std::string path = canonicalFile(file);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) info = {};
  const std::string text = std::to_string(static_cast<unsigned long long>(info.st_dev)) + " " +
                           std::to_string(static_cast<unsigned long long>(info.st_ino)) + " " + path + "\n";
  std::string temp;
  if (!temporaryNameFor(recordFile(name), &temp)) return false;
  FileSizeSignalIgnored noSignal;
  TZN::FileOps& ops = TZN::fileOps();
  UniqueFd fd(ops.openat(folderFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    std::fprintf(stderr, "tavren: could not create '%s/%s': %s\n", folder.c_str(), temp.c_str(),
                 std::strerror(errno));
    return false;
  }
  giveNewToInstallationOwner(fd.get());
  // Not flushed on its own: the folder is flushed once the pending key is
  // linked, and a record that a crash left empty only makes the pending
  // key nobody's, which any writing run then finishes (every entry still
  // decrypts, under a retired key).
  const int written = TZN::writeAll(fd.get(), text.data(), text.size());
  bool ok = written == 0;
  const int error = written > 0 ? written : written < 0 ? EIO : errno;
  ok = fd.close() == 0 && ok;
  if (ok && ops.renameat(folderFd, temp.c_str(), folderFd, recordFile(name).c_str()) == 0) return true;
  std::fprintf(stderr, "tavren: could not write '%s/%s': %s\n", folder.c_str(), recordFile(name).c_str(),
               std::strerror(ok ? errno : error));
  ::unlinkat(folderFd, temp.c_str(), 0);
  return false;
}

// Whose the pending key of name is, seen from the environment file file.
int pendingState(int folderFd, const std::string& name, const std::string& file, std::string* owner) {
  if (identityOf(folderFd, pendingKeyFile(name)).inode == 0) return CRY_PENDING_NONE;
  const RotationRecord record = readRecord(folderFd, name);
  if (!record.present) return CRY_PENDING_UNOWNED;
  *owner = record.path;
  // Every write replaces the environment file (a new inode), so the file
  // is known by its path on its device; a recorded path that is gone, or
  // now on another device, names an installation that is no more.
  struct stat info {};
  if (::stat(record.path.c_str(), &info) != 0 || static_cast<unsigned long long>(info.st_dev) != record.device) {
    return CRY_PENDING_UNOWNED;
  }
  return canonicalFile(file) == record.path ? CRY_PENDING_THIS : CRY_PENDING_OTHER;
}

// The stamp of a retired key, as the file services name backups.
std::string retiredKeyFile(const std::string& name, const std::string& stamp, unsigned long attempt) {
  std::string file = retiredPrefix(name) + stamp;
  if (attempt > 1) file += "-" + std::to_string(attempt);
  return file;
}

// A retired name that already links the current key (a finish that was
// stopped between its two steps), or "".
std::string retiredLinkOf(int folderFd, const std::string& name, const FileIdentity& current) {
  for (const std::string& file : retiredKeyFiles(folderFd, name)) {
    if (identityOf(folderFd, file) == current) return file;
  }
  return std::string();
}

}  // namespace

int CRY_LockKeyRotation(const char* keyName, int wait, int* lockHandle) {
  if (!validKeyName(keyName) || lockHandle == nullptr) return CRY_E_ARGUMENT;
  const std::string name(keyName, kNameLength);
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    std::string folder;
    UniqueFd dir;
    if (openKeystore(true, folder, dir) != CRY_OK) return CRY_E_KEY;
    UniqueFd opened(TZN::fileOps().openat(dir.get(), rotationLockFile(name).c_str(),
                                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    const std::string path = folder + "/" + rotationLockFile(name);
    if (!opened.valid()) {
      std::fprintf(stderr, "tavren: could not open the key rotation lock '%s': %s\n", path.c_str(),
                   std::strerror(errno));
      return CRY_E_KEY;
    }
    // The lock goes to the installation owner, so that the owner's own
    // rotations can take it after a root run; a file planted under its
    // name (a link to somebody else's file) is refused, never given away.
    if (handsOverToInstallationOwner()) {
      const std::string problem = TZN::handOver(opened.get(), path, installationOwner(), 0600);
      if (!problem.empty()) {
        std::fprintf(stderr, "tavren: %s\n", problem.c_str());
        return CRY_E_KEY;
      }
    }
    fd = opened.release();
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait != 0 ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? CRY_E_BUSY : CRY_E_KEY;
  }
  std::lock_guard<std::mutex> lock(g_keyMutex);
  g_heldRotations[fd] = name;
  *lockHandle = fd;
  return CRY_OK;
}

void CRY_UnlockKeyRotation(int lockHandle) {
  if (lockHandle < 0) return;
  std::lock_guard<std::mutex> lock(g_keyMutex);
  g_heldRotations.erase(lockHandle);
  ::close(lockHandle);
}

int CRY_KeyRotationPending(const char* keyName, const char* forFile, int* state, char** owner,
                           std::uint32_t* ownerLength) {
  if (!validKeyName(keyName) || forFile == nullptr || state == nullptr) return CRY_E_ARGUMENT;
  std::lock_guard<std::mutex> lock(g_keyMutex);
  *state = CRY_PENDING_NONE;
  const std::string folder = keystoreFolder();
  std::string who;
  if (!folder.empty()) {
    UniqueFd dir(openKeyFolder(folder, true));
    if (dir.get() >= 0) *state = pendingState(dir.get(), std::string(keyName, kNameLength), forFile, &who);
  }
  if (owner != nullptr && ownerLength != nullptr) return giveText(who, owner, ownerLength);
  return CRY_OK;
}

int CRY_BeginKeyRotation(const char* keyName, const char* forFile) {
  if (!validKeyName(keyName) || forFile == nullptr) return CRY_E_ARGUMENT;
  const std::string name(keyName, kNameLength);
  std::lock_guard<std::mutex> lock(g_keyMutex);
  std::string folder;
  UniqueFd dir;
  if (openKeystore(true, folder, dir) != CRY_OK) return CRY_E_KEY;
  keyCache().erase(name);
  std::string owner;
  const int state = pendingState(dir.get(), name, forFile, &owner);
  if (state == CRY_PENDING_OTHER) return CRY_E_PENDING;
  KeySet keys;
  // The current key must be sound before it is replaced; a pending key
  // that a stopped rotation of this file (or of a file that is no more)
  // left is taken over, not replaced, since texts may already be written
  // under it.
  const bool anyKey = identityOf(dir.get(), currentKeyFile(name)).inode != 0 || state != CRY_PENDING_NONE;
  if (anyKey && loadKeys(name, Load::kFresh, keys) != CRY_OK) return CRY_E_KEY;
  // The record comes first: a pending key is never without the name of
  // the file it is for.
  if (state != CRY_PENDING_THIS && !writeRecord(dir.get(), folder, name, forFile)) return CRY_E_KEY;
  if (keys.pending != nullptr) return CRY_OK;
  KeyBytes scratch;
  switch (createKeyFile(dir.get(), folder, pendingKeyFile(name), scratch)) {
    case CreateResult::kCreated:
    case CreateResult::kExists:
      keyCache().erase(name);
      return CRY_OK;
    case CreateResult::kFailed:
      break;
  }
  return CRY_E_KEY;
}

int CRY_FinishKeyRotation(const char* keyName, const char* stamp, char** retiredPath,
                          std::uint32_t* retiredLength) {
  if (!validKeyName(keyName) || retiredPath == nullptr || retiredLength == nullptr) return CRY_E_ARGUMENT;
  const std::string name(keyName, kNameLength);
  const std::string when = stamp != nullptr && *stamp != '\0' ? std::string(stamp) : utcTimeStamp();
  if (retiredOrder(when).empty() || when.find('/') != std::string::npos) return CRY_E_ARGUMENT;
  std::lock_guard<std::mutex> lock(g_keyMutex);
  std::string folder;
  UniqueFd dir;
  if (openKeystore(false, folder, dir) != CRY_OK) return CRY_E_KEY;
  if (dir.get() < 0 || identityOf(dir.get(), pendingKeyFile(name)).inode == 0) {
    std::fprintf(stderr, "tavren: no key rotation is under way in '%s'\n", folder.c_str());
    return CRY_E_KEY;
  }
  // First the current key gets its retired name (a second link, so the
  // current name never goes missing), then the new key takes the current
  // name in one rename. Stopped between the two, the next finish finds the
  // retired link already made and only renames.
  std::string retired;
  const FileIdentity current = identityOf(dir.get(), currentKeyFile(name));
  if (current.inode != 0) {
    retired = retiredLinkOf(dir.get(), name, current);
    for (unsigned long attempt = 1; retired.empty(); ++attempt) {
      const std::string candidate = retiredKeyFile(name, when, attempt);
      if (TZN::fileOps().linkat(dir.get(), currentKeyFile(name).c_str(), dir.get(), candidate.c_str(), 0) == 0) {
        retired = candidate;
      } else if (errno != EEXIST) {
        std::fprintf(stderr, "tavren: could not keep the retired key as '%s/%s': %s\n", folder.c_str(),
                     candidate.c_str(), std::strerror(errno));
        return CRY_E_KEY;
      }
    }
  }
  if (TZN::fileOps().renameat(dir.get(), pendingKeyFile(name).c_str(), dir.get(), currentKeyFile(name).c_str()) !=
      0) {
    std::fprintf(stderr, "tavren: could not make '%s/%s' the current key: %s\n", folder.c_str(),
                 pendingKeyFile(name).c_str(), std::strerror(errno));
    return CRY_E_KEY;
  }
  // Without a pending key the record means nothing; one left by a stop
  // here is replaced by the next rotation's.
  ::unlinkat(dir.get(), recordFile(name).c_str(), 0);
  TZN::fileOps().fsync(dir.get());
  keyCache().erase(name);
  return giveText(retired.empty() ? std::string() : folder + "/" + retired, retiredPath, retiredLength);
}

int CRY_RetiredKeys(const char* keyName, char** files, std::uint32_t* filesLength) {
  if (!validKeyName(keyName) || files == nullptr || filesLength == nullptr) return CRY_E_ARGUMENT;
  std::lock_guard<std::mutex> lock(g_keyMutex);
  std::string folder;
  UniqueFd dir;
  if (openKeystore(false, folder, dir) != CRY_OK) return CRY_E_KEY;
  std::string out;
  if (dir.get() >= 0) {
    for (const std::string& file : retiredKeyFiles(dir.get(), std::string(keyName, kNameLength))) out += file + "\n";
  }
  return giveText(out, files, filesLength);
}

int CRY_RemoveRetiredKey(const char* keyName, const char* file) {
  if (!validKeyName(keyName) || file == nullptr) return CRY_E_ARGUMENT;
  const std::string name(keyName, kNameLength);
  const std::string prefix = retiredPrefix(name);
  if (std::strncmp(file, prefix.c_str(), prefix.size()) != 0 || retiredOrder(file + prefix.size()).empty()) {
    return CRY_E_ARGUMENT;
  }
  std::lock_guard<std::mutex> lock(g_keyMutex);
  std::string folder;
  UniqueFd dir;
  if (openKeystore(false, folder, dir) != CRY_OK || dir.get() < 0) return CRY_E_KEY;
  if (::unlinkat(dir.get(), file, 0) != 0) {
    std::fprintf(stderr, "tavren: could not remove the retired key '%s/%s': %s\n", folder.c_str(), file,
                 std::strerror(errno));
    return CRY_E_KEY;
  }
  ::fsync(dir.get());
  keyCache().erase(name);
  return CRY_OK;
}

int CRY_KeyFilePath(const char* keyName, char** out, std::uint32_t* outLength) {
  if (!validKeyName(keyName) || out == nullptr || outLength == nullptr) return CRY_E_ARGUMENT;
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    folder = keystoreFolder();
  }
  if (folder.empty()) return CRY_E_KEY;
  return giveText(folder + "/" + currentKeyFile(std::string(keyName, kNameLength)), out, outLength);
}
