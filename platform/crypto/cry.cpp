// The encryption service: AES-256-GCM and base64 through nettle, random
// bytes from getrandom(2), with per-name keys kept as files in the keystore
// folder.
#include "tzn/cry.h"

#include <dirent.h>
#include <fcntl.h>
#include <nettle/base64.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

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

// One key of the cache with the cipher context made for it: the key
// schedule and the GCM hash tables are worked out once, when the key is
// read; a call copies the context and sets only its IV, so the per-call cost
// is the cipher work itself. The context is never changed after it is set
// up, so calls share it without a lock; it is zeroed with the entry.
struct KeyEntry {
  KeyBytes key;
  gcm_aes256_ctx context;
  KeyEntry() { explicit_bzero(&context, sizeof context); }
  ~KeyEntry() { explicit_bzero(&context, sizeof context); }
  KeyEntry(const KeyEntry&) = delete;
  KeyEntry& operator=(const KeyEntry&) = delete;
};
using KeyHandle = std::shared_ptr<KeyEntry>;

std::mutex g_keyMutex;
// Entries zero themselves when the last holder lets go; a call in progress
// keeps its entry alive across CRY_ResetKeyCache.
std::map<std::string, KeyHandle>& keyCache() {
  static std::map<std::string, KeyHandle> cache;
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

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports whether the close succeeded.
  bool close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }

 private:
  int fd_;
};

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

// A user's name for messages, or the number when it has none.
std::string userName(uid_t uid) {
  char buffer[1024];
  passwd entry {};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(static_cast<unsigned long>(uid));
}

bool trustedOwner(uid_t uid) {
  return uid == ::geteuid() || uid == 0 ||
         (g_installation.ownerUid >= 0 && uid == static_cast<uid_t>(g_installation.ownerUid));
}

// The owner the fix commands name: the installation owner when known, else
// the running user.
std::string rightfulOwner() {
  return userName(g_installation.ownerUid >= 0 ? static_cast<uid_t>(g_installation.ownerUid) : ::geteuid());
}

// Whether the process can and should give what it creates to the
// installation owner: only root can give a file away, and only a known
// owner other than the creator gets it.
void giveToInstallationOwner(int fd) {
  if (g_installation.ownerUid < 0 || ::geteuid() != 0) return;
  // Failure leaves the file root's; the owner's next run then says so.
  (void)::fchown(fd, static_cast<uid_t>(g_installation.ownerUid), static_cast<gid_t>(g_installation.ownerGid));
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
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
    say(quiet, "key folder '%s' is not a folder; remove it or set TAVREN_KEYSTORE to a folder", folder.c_str());
    return false;
  }
  if (!trustedOwner(info.st_uid)) {
    say(quiet,
        "key folder '%s' belongs to %s, not to you, root or the installation owner, so its keys may have "
        "been planted; if it is the installation's own, fix with: chown %s '%s'",
        folder.c_str(), userName(info.st_uid).c_str(), rightfulOwner().c_str(), folder.c_str());
    return false;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    say(quiet,
        "key folder '%s' is writable by group or others (mode %04o), so anyone could plant a key in it; "
        "check its keys, then fix with: chmod 700 '%s'",
        folder.c_str(), static_cast<unsigned int>(info.st_mode & 07777), folder.c_str());
    return false;
  }
  return true;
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
  FileDescriptor held(fd);
  if (!folderTrusted(fd, folder, quiet)) return -2;
  return held.release();
}

// Removes key temporary files that no run will finish: those of processes
// that are gone, and any older than a minute (a key is written in
// milliseconds, and a process number may have been given to another
// process since). Errors are ignored: the folder may be read-only to us.
void sweepTemporaryFiles(int folderFd) {
  const int listFd = ::dup(folderFd);
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return;
  }
  std::vector<std::string> stale;
  const time_t now = ::time(nullptr);
  while (const dirent* e = ::readdir(dir)) {
    // NAME.key.tmp.PID.TAG
    const char* name = e->d_name;
    const char* tmp = std::strstr(name, ".key.tmp.");
    if (tmp == nullptr || !validKeyName(name, static_cast<std::size_t>(tmp - name))) continue;
    char* end = nullptr;
    const long pid = std::strtol(tmp + 9, &end, 10);
    if (end == tmp + 9 || *end != '.' || pid <= 0) continue;
    struct stat info {};
    if (::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool gone = pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    if (gone || now - info.st_mtime > 60) stale.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) ::unlinkat(folderFd, name.c_str(), 0);
}

void plantedKeyMessage(const std::string& path, uid_t owner) {
  std::fprintf(stderr,
               "tavren: key file '%s' belongs to %s, not to you, root or the installation owner, so it may "
               "have been planted; if it is the installation's own key, fix with: chown %s '%s'\n",
               path.c_str(), userName(owner).c_str(), rightfulOwner().c_str(), path.c_str());
}

enum class ReadResult { kOk, kMissing, kFailed };

// Reads and checks one key file of an open, trusted folder. A missing file
// is reported to the caller only; every other problem is also explained on
// standard error.
ReadResult readKeyFile(int folderFd, const std::string& path, const std::string& file, KeyBytes& key) {
  // O_NOFOLLOW: a link planted at the key's name is refused, not followed.
  // O_NONBLOCK: something other than a file there (a FIFO) must be refused
  // below, not wait for a writer.
  FileDescriptor fd(::openat(folderFd, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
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
    if (error == EACCES && known && !trustedOwner(info.st_uid)) {
      plantedKeyMessage(path, info.st_uid);
    } else if (error == EACCES && known && info.st_uid != ::geteuid()) {
      std::fprintf(stderr,
                   "tavren: could not open key file '%s': it belongs to %s and you may not read it; "
                   "fix with: chown %s '%s'\n",
                   path.c_str(), userName(info.st_uid).c_str(), rightfulOwner().c_str(), path.c_str());
    } else {
      std::fprintf(stderr, "tavren: could not open key file '%s': %s\n", path.c_str(), std::strerror(error));
    }
    return ReadResult::kFailed;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fprintf(stderr, "tavren: key file '%s' is not a regular file; remove or replace it\n", path.c_str());
    return ReadResult::kFailed;
  }
  // Checked before a byte is read: a key somebody else made, or one others
  // could have copied or changed, is not used, whatever it holds.
  if (!trustedOwner(info.st_uid)) {
    plantedKeyMessage(path, info.st_uid);
    return ReadResult::kFailed;
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    std::fprintf(stderr,
                 "tavren: key file '%s' is open to group or others (mode %04o); fix with: chmod 600 '%s'\n",
                 path.c_str(), static_cast<unsigned int>(info.st_mode & 07777), path.c_str());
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

// Creates the key folder (and any missing parents) with mode 0700; the
// folder itself goes to the installation owner. Returns it open, or -2
// after a message.
int makeKeyFolder(const std::string& folder) {
  std::string::size_type pos = 0;
  while (pos != std::string::npos) {
    pos = folder.find('/', pos + 1);
    const std::string part = folder.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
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
  if (fd >= 0) {
    struct stat info {};
    // Only a folder made by this process (or another run of ours) is given
    // to the installation owner; it is a fresh one, since a missing folder
    // was the reason to make it.
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid()) giveToInstallationOwner(fd);
  }
  return fd;
}

bool writeAll(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    text += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Ignores SIGXFSZ while it lives, so a write beyond the file size limit
// fails with EFBIG and is reported like any other write failure instead of
// ending the process. A disposition somebody else set is left alone.
class FileSizeSignalIgnored {
 public:
  FileSizeSignalIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGXFSZ, nullptr, &saved_) == 0 && saved_.sa_handler == SIG_DFL) {
      changed_ = ::sigaction(SIGXFSZ, &ignore, nullptr) == 0;
    }
  }
  ~FileSizeSignalIgnored() {
    if (changed_) ::sigaction(SIGXFSZ, &saved_, nullptr);
  }
  FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
  FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

 private:
  struct sigaction saved_ {};
  bool changed_ = false;
};

enum class CreateResult { kCreated, kExists, kFailed };

// Makes a new key and publishes it as file in the open folder. The key is
// written whole to a private temporary file first and then hard-linked to
// its name: link() never replaces an existing file, so of several racing
// processes exactly one wins, and nobody can read a half-written key.
CreateResult createKeyFile(int folderFd, const std::string& folder, const std::string& file, KeyBytes& key) {
  const std::string path = folder + "/" + file;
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

  unsigned char tag[6];
  if (!randomBytes(tag, sizeof tag)) return CreateResult::kFailed;
  std::string temp = file + ".tmp." + std::to_string(static_cast<long>(::getpid())) + ".";
  for (unsigned char b : tag) {
    temp += kDigits[b >> 4];
    temp += kDigits[b & 0x0f];
  }

  FileSizeSignalIgnored noSignal;
  FileDescriptor fd(
      ::openat(folderFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    std::fprintf(stderr, "tavren: could not create key file '%s/%s': %s\n", folder.c_str(), temp.c_str(),
                 std::strerror(errno));
    return CreateResult::kFailed;
  }
  giveToInstallationOwner(fd.get());
  // The umask may have taken bits away but never adds any; fchmod makes the
  // mode exactly 0600 either way.
  bool ok = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), hex.text, 2 * kKeyBytes + 1) &&
            ::fsync(fd.get()) == 0;
  const int writeError = errno;
  ok = fd.close() && ok;
  if (!ok) {
    std::fprintf(stderr, "tavren: could not write key file '%s': %s; nothing was written\n", path.c_str(),
                 std::strerror(writeError));
    ::unlinkat(folderFd, temp.c_str(), 0);
    return CreateResult::kFailed;
  }
  const int linked = ::linkat(folderFd, temp.c_str(), folderFd, file.c_str(), 0);
  const int linkError = errno;
  ::unlinkat(folderFd, temp.c_str(), 0);
  if (linked != 0) {
    if (linkError == EEXIST) return CreateResult::kExists;
    std::fprintf(stderr, "tavren: could not create key file '%s': %s\n", path.c_str(), std::strerror(linkError));
    return CreateResult::kFailed;
  }
  // Losing the key loses every text encrypted with it: make the new name
  // durable before the first text depends on it.
  ::fsync(folderFd);
  return CreateResult::kCreated;
}

// Gives the key for name, from the cache or its key file; creates the file
// (and the folder) when create is set and it is missing.
int loadKey(const std::string& name, bool create, KeyHandle& handle) {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  auto& cache = keyCache();
  const std::string folder = keystoreFolder();
  // Keys read from another folder, or trusted for another installation
  // owner, are not kept.
  if (folder != g_cachedFolder || g_installation.ownerUid != g_cachedOwner) {
    cache.clear();
    g_cachedFolder = folder;
    g_cachedOwner = g_installation.ownerUid;
  }
  const auto found = cache.find(name);
  if (found != cache.end()) {
    handle = found->second;
    return CRY_OK;
  }
  KeyHandle entry = std::make_shared<KeyEntry>();
  KeyBytes& key = entry->key;
  if (folder.empty()) {
    std::fprintf(stderr,
                 "tavren: no key folder: give the installation with -d DIR or TAVRENHOME, or set "
                 "TAVREN_KEYSTORE\n");
    return CRY_E_KEY;
  }
  const std::string file = name + ".key";
  const std::string path = folder + "/" + file;
  FileDescriptor dir(openKeyFolder(folder, false));
  if (dir.get() == -2) return CRY_E_KEY;
  if (dir.get() >= 0) sweepTemporaryFiles(dir.get());
  ReadResult read = dir.get() >= 0 ? readKeyFile(dir.get(), path, file, key) : ReadResult::kMissing;
  if (read == ReadResult::kMissing && create) {
    if (dir.get() < 0) dir.reset(makeKeyFolder(folder));
    if (dir.get() < 0) return CRY_E_KEY;
    switch (createKeyFile(dir.get(), folder, file, key)) {
      case CreateResult::kCreated:
        read = ReadResult::kOk;
        break;
      case CreateResult::kExists:  // another process was first: use its key
        read = readKeyFile(dir.get(), path, file, key);
        break;
      case CreateResult::kFailed:
        read = ReadResult::kFailed;
        break;
    }
  }
  if (read == ReadResult::kMissing) {
    std::fprintf(stderr,
                 "tavren: key file '%s' is missing; texts encrypted with key %s cannot be decrypted "
                 "without it (restore it from a backup of the installation, or check TAVREN_KEYSTORE)\n",
                 path.c_str(), name.c_str());
  }
  if (read != ReadResult::kOk) {
    explicit_bzero(key.bytes, kKeyBytes);
    return CRY_E_KEY;
  }
  gcm_aes256_set_key(&entry->context, key.bytes);
  cache[name] = entry;
  handle = std::move(entry);
  return CRY_OK;
}

// ---- Cipher -------------------------------------------------------------

struct MallocFree {
  void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, MallocFree>;

// A service buffer of length bytes plus a terminator.
Buffer allocateOutput(std::size_t length) { return Buffer(static_cast<char*>(std::malloc(length + 1))); }

// A per-call copy of the entry's prepared context: the call sets its own IV
// and runs the cipher on the copy, which is zeroed when the call ends, so
// calls from several threads never share a running state.
class CallContext {
 public:
  explicit CallContext(const KeyEntry& entry) : ctx_(entry.context) {}
  ~CallContext() { explicit_bzero(&ctx_, sizeof ctx_); }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  gcm_aes256_ctx* get() { return &ctx_; }

 private:
  gcm_aes256_ctx ctx_;
};

// Strict decoding: the library's decoder skips white space and forgives a
// missing padding or stray bits in the last quad, so a text is accepted only
// when it is whole quads and encoding what was decoded gives it back byte
// for byte. Every text then has one meaning, and any change to it is either
// refused here or by the tag check. out has room for
// BASE64_DECODE_LENGTH(length) bytes; *outLength is set to the bytes decoded.
bool decodeBase64(const char* in, std::size_t length, unsigned char* out, std::size_t* outLength) {
  if (length % 4 != 0) return false;
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  std::size_t decoded = 0;
  if (base64_decode_update(&ctx, &decoded, out, length, in) != 1 || base64_decode_final(&ctx) != 1) {
    return false;
  }
  if (BASE64_ENCODE_RAW_LENGTH(decoded) != length) return false;
  std::unique_ptr<char[]> again(new (std::nothrow) char[length]);
  if (again == nullptr) return false;
  base64_encode_raw(again.get(), decoded, out);
  if (std::memcmp(again.get(), in, length) != 0) return false;
  *outLength = decoded;
  return true;
}

const unsigned char* bytesOf(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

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
  KeyHandle entry;
  const int keyStatus = loadKey(name, true, entry);
  if (keyStatus != CRY_OK) return keyStatus;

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
    CallContext ctx(*entry);
    gcm_aes256_set_iv(ctx.get(), kIvBytes, iv);
    gcm_aes256_update(ctx.get(), kHeaderLength, bytesOf(header));
    if (length > 0) gcm_aes256_encrypt(ctx.get(), length, body, bytesOf(input));
    gcm_aes256_digest(ctx.get(), kTagBytes, tag);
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

int CRY_Decrypt(const char* input, std::uint32_t inputLength, char** out, std::uint32_t* outLength) {
  if (out == nullptr || outLength == nullptr || (input == nullptr && inputLength != 0)) return CRY_E_ARGUMENT;
  const std::size_t length = inputLength;

  // A text without the marker was never encrypted (a hand-written entry):
  // it passes through as it is.
  if (length < kMarkerLength || std::memcmp(input, kMarker, kMarkerLength) != 0) {
    Buffer copy = allocateOutput(length);
    if (copy == nullptr) return CRY_E_INTERNAL;
    if (length > 0) std::memcpy(copy.get(), input, length);
    copy.get()[length] = '\0';
    *outLength = inputLength;
    *out = copy.release();
    return CRY_OK;
  }

  if (length < kHeaderLength || std::memcmp(input, kHeaderStart, kHeaderStartLength) != 0 ||
      input[kHeaderLength - 1] != '}' || !validKeyName(input + kHeaderStartLength, kNameLength)) {
    return CRY_E_FORMAT;
  }
  const std::size_t encodedLength = length - kHeaderLength;
  std::unique_ptr<unsigned char[]> raw(new (std::nothrow) unsigned char[BASE64_DECODE_LENGTH(encodedLength) + 1]);
  if (raw == nullptr) return CRY_E_INTERNAL;
  std::size_t rawLength = 0;
  if (!decodeBase64(input + kHeaderLength, encodedLength, raw.get(), &rawLength) ||
      rawLength < kIvBytes + kTagBytes) {
    return CRY_E_FORMAT;
  }

  KeyHandle entry;
  const int keyStatus = loadKey(std::string(input + kHeaderStartLength, kNameLength), false, entry);
  if (keyStatus != CRY_OK) return keyStatus;

  const std::size_t plainLength = rawLength - kIvBytes - kTagBytes;
  unsigned char* iv = raw.get();
  unsigned char* body = iv + kIvBytes;
  unsigned char* tag = body + plainLength;
  Buffer plain = allocateOutput(plainLength);
  if (plain == nullptr) return CRY_E_INTERNAL;
  unsigned char* plainBytes = reinterpret_cast<unsigned char*>(plain.get());
  {
    CallContext ctx(*entry);
    unsigned char computed[kTagBytes];
    gcm_aes256_set_iv(ctx.get(), kIvBytes, iv);
    gcm_aes256_update(ctx.get(), kHeaderLength, bytesOf(input));
    if (plainLength > 0) gcm_aes256_decrypt(ctx.get(), plainLength, plainBytes, body);
    gcm_aes256_digest(ctx.get(), kTagBytes, computed);
    const bool authentic = memeql_sec(computed, tag, kTagBytes) != 0;
    explicit_bzero(computed, sizeof computed);
    if (!authentic) {
      // Unauthenticated bytes never leave the service.
      explicit_bzero(plain.get(), plainLength + 1);
      return CRY_E_AUTH;
    }
  }
  plain.get()[plainLength] = '\0';
  *outLength = static_cast<std::uint32_t>(plainLength);
  *out = plain.release();
  return CRY_OK;
}

void CRY_Free(char* buffer) { std::free(buffer); }

void CRY_ResetKeyCache() {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  keyCache().clear();
}

int CRY_SetInstallation(const char* installationDir, long ownerUid, long ownerGid) {
  if (installationDir == nullptr || *installationDir == '\0') return CRY_E_ARGUMENT;
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    g_installation.known = true;
    g_installation.keyfiles = stripTrailingSlashes(installationDir) + "/keyfiles";
    g_installation.ownerUid = ownerUid;
    g_installation.ownerGid = ownerGid;
    folder = keystoreFolder();
    // Temporary key files of runs that ended are cleared now, whether or
    // not this run needs a key; an untrusted folder is left alone (the
    // run that needs a key from it says why).
    FileDescriptor dir(openKeyFolder(folder, true));
    if (dir.get() >= 0) sweepTemporaryFiles(dir.get());
  }
  return CRY_OK;
}
