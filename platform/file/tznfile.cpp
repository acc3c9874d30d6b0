// Whole-file reads, and atomic replacement guarded by a sidecar lock and a
// check against what this process last read; the trust checks of the path,
// the lock's queue and the backups of replaced files.
#include "tzn/tznfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "tznfile_testing.h"
#include "xxh3wide.h"

namespace {

// TZN::String lengths are 32-bit and the all-ones value is its npos, so a
// longer file cannot be held; the read's one byte beyond the file must fit
// as well.
constexpr std::size_t kMaxFileSize = 0xFFFFFFFDu;
constexpr std::size_t kReadChunk = 64 * 1024;
// A file created by writeFile may hold credentials: owner only.
constexpr mode_t kNewFileMode = 0600;
// The lock always lets its owner read and write it; beyond that it gets
// the file's own read and write bits, so every writer of the file can open it.
constexpr mode_t kLockOwnerBits = 0600;
constexpr mode_t kPermissionBits = 07777;
// Temporary names are pid-based; a few attempts step over leftovers of a
// killed run that had the same pid.
constexpr int kTempNameAttempts = 16;
constexpr int kDefaultLockWaitMillis = 5000;
constexpr char kChangedReason[] = "it was changed by another program since it was read; its contents were kept";
constexpr long kLockPollMillis = 10;
// The new contents reach the temporary file through a buffer of this size.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Written bytes are handed to the disk in runs of this size.
constexpr std::size_t kWritebackStart = 1024 * 1024;
// Backups of one second: NAME.STAMP.bak, then NAME.STAMP-2.bak and on.
constexpr int kBackupNameAttempts = 100;

int sysOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t sysRead(int fd, void* buf, std::size_t count) { return ::read(fd, buf, count); }
ssize_t sysWrite(int fd, const void* buf, std::size_t count) { return ::write(fd, buf, count); }
int sysFsync(int fd) { return ::fsync(fd); }
int sysRename(const char* from, const char* to) { return ::rename(from, to); }
int sysFlock(int fd, int operation) { return ::flock(fd, operation); }
int sysFchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int sysFchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int sysClose(int fd) { return ::close(fd); }

std::string errnoText(int err) { return std::strerror(err); }

// Owns a file descriptor; closes it when it goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) TZN::fileOps().close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and returns close's result: some file systems report a
  // failed write only here, so a file about to be committed must check it.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return TZN::fileOps().close(fd);
  }

 private:
  int fd_ = -1;
};

// Removes a temporary file when it goes away, unless it was committed
// (renamed into place).
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void commit() { committed_ = true; }

 private:
  std::string path_;
  bool committed_ = false;
};

// XXH3-128 of a file's contents. The check it serves is change detection,
// not security: whoever can write the file can also replace it after our
// rename, so a fast non-cryptographic hash of this width is enough. It is
// taken with the widest vector unit this processor has (xxh3wide.h): AVX2
// hashes 3.6 MB in a third of SSE2's time.
using Hash = XXH128_hash_t;

// XXH3-128 of a text fed in pieces, for bytes that are read from a file a
// piece at a time. When no hashing state could be made, or an update
// failed, finish() gives false.
class PieceHash {
 public:
  PieceHash() : state_(TZN::fileOps().createHashState()) {
    ok_ = state_ != nullptr && XXH3_128bits_reset(state_.get()) == XXH_OK;
  }
  void add(const void* data, std::size_t length) {
    if (ok_ && length > 0) ok_ = TZN::xxh3wide::update128(state_.get(), data, length) == XXH_OK;
  }
  bool finish(Hash* out) {
    if (ok_) *out = XXH3_128bits_digest(state_.get());
    return ok_;
  }

 private:
  struct Free {
    void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
  };
  std::unique_ptr<XXH3_state_t, Free> state_;
  bool ok_ = false;
};

// What this process last saw in a file: that it was absent, or the size and
// XXH3-128 hash of its contents.
struct Snapshot {
  bool present = false;
  std::size_t size = 0;
  Hash hash{};
};

// The snapshot of contents that were read or written (held whole in
// memory, so they are hashed in one call, which cannot fail).
Snapshot snapshotOf(const char* data, std::size_t length) {
  Snapshot snapshot;
  snapshot.present = true;
  snapshot.size = length;
  snapshot.hash = TZN::xxh3wide::hash128(data, length);
  return snapshot;
}

struct FileState {
  std::mutex mutex;
  std::map<std::string, Snapshot> lastRead;  // by resolved path
  std::string lastError;
};

FileState& fileState() {
  static FileState state;
  return state;
}

void setLastError(std::string text) {
  FileState& s = fileState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.lastError = std::move(text);
}

void remember(const std::string& resolved, Snapshot snapshot) {
  FileState& s = fileState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.lastRead[resolved] = std::move(snapshot);
}

bool recall(const std::string& resolved, Snapshot* out) {
  FileState& s = fileState();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto it = s.lastRead.find(resolved);
  if (it == s.lastRead.end()) return false;
  *out = it->second;
  return true;
}

// The file a path names once symlinks are resolved.
struct Target {
  std::string path;    // absolute, no symlinks
  std::string folder;  // the folder holding it
  std::string name;    // its name in that folder
};

void splitPath(const std::string& full, Target* t) {
  const std::string::size_type slash = full.rfind('/');
  t->path = full;
  t->folder = slash == 0 ? std::string("/") : full.substr(0, slash);
  t->name = full.substr(slash + 1);
}

// Resolves path to the file it names; a path whose file does not exist yet
// resolves through its folder. Fails (with a reason) when the folder is
// missing or the path is a symlink to a missing file: following such a
// link would create a file somewhere the caller never named.
bool resolveTarget(const std::string& path, Target* out, std::string* reason) {
  if (path.empty()) {
    *reason = "no file name given";
    return false;
  }
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved != nullptr) {
    splitPath(resolved, out);
    std::free(resolved);
    return true;
  }
  if (errno != ENOENT) {
    *reason = errnoText(errno);
    return false;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    *reason = "it is a symbolic link to a file that does not exist";
    return false;
  }
  const std::string::size_type slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    *reason = "it does not name a file";
    return false;
  }
  resolved = ::realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) {
    *reason = "the folder '" + folder + "' is not usable: " + errnoText(errno);
    return false;
  }
  const std::string base(resolved);
  std::free(resolved);
  splitPath(base == "/" ? "/" + name : base + "/" + name, out);
  return true;
}

// --- trust in the path ---

std::string userName(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  struct group entry {};
  struct group* found = nullptr;
  char buffer[1024];
  if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->gr_name;
  return std::to_string(gid);
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned int>(mode & kPermissionBits));
  return text;
}

// Whether others may rename or remove entries of the folder described by
// st: writable by others without the sticky bit.
bool openToOthers(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0;
}

std::string openFolderReason(const std::string& folder, const struct stat& st) {
  return "the folder '" + folder + "' on its path may be written by anyone (mode " + octal(st.st_mode) +
         ") and has no sticky bit, so another user could put a different file in its place; nothing was "
         "used; fix with: chmod o-w '" +
         folder + "' (or chmod +t '" + folder + "' when everyone must create files there)";
}

// Checks every folder from "/" down to the existing folder real (absolute,
// no symlinks).
bool realFoldersTrusted(const std::string& real, std::string* reason) {
  std::string prefix;
  std::string::size_type at = 0;
  for (;;) {
    const std::string::size_type next = real.find('/', at + 1);
    prefix = next == std::string::npos ? real : real.substr(0, next);
    if (prefix.empty()) prefix = "/";
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0 && openToOthers(st)) {
      *reason = openFolderReason(prefix, st);
      return false;
    }
    if (next == std::string::npos) return true;
    at = next;
  }
}

// The trust rules for the file at path, as the path is written and as it
// resolves: each symbolic link on it must belong to root or to the owner of
// what it points to, and no folder it passes through may be open to others
// (see openToOthers). Parts of the path that do not exist yet end the walk:
// whatever creates them reports their absence. When plain is given, it gets
// the path as walked if the walk found it to be its own resolution: absolute,
// no "." or "..", no link on it, and every part but perhaps the last there;
// it is left empty otherwise.
bool pathTrusted(const std::string& path, std::string* reason, std::string* plain = nullptr) {
  if (path.empty()) return true;
  std::string walked;
  bool asWritten = path[0] == '/' && path.back() != '/';
  if (path[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return true;
    walked = cwd;
    std::free(cwd);
    if (!realFoldersTrusted(walked, reason)) return false;
  } else if (!realFoldersTrusted("/", reason)) {
    return false;
  }
  std::string::size_type at = 0;
  while (at < path.size()) {
    while (at < path.size() && path[at] == '/') ++at;
    if (at >= path.size()) break;
    std::string::size_type end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    at = end;
    walked = (walked.empty() || walked.back() != '/' ? walked + "/" : walked) + part;
    if (part == "." || part == "..") {
      asWritten = false;
      continue;
    }
    struct stat link;
    if (::lstat(walked.c_str(), &link) != 0) {
      // A file still to be made resolves as written, a missing folder does not.
      if (plain != nullptr && asWritten && at >= path.size() && errno == ENOENT) *plain = walked;
      return true;
    }
    struct stat st;
    if (S_ISLNK(link.st_mode)) {
      asWritten = false;
      if (::stat(walked.c_str(), &st) != 0) return true;
      if (link.st_uid != 0 && link.st_uid != st.st_uid) {
        const std::string owner = userName(st.st_uid);
        *reason = "'" + walked + "' is a symbolic link made by " + userName(link.st_uid) +
                  ", but what it points to belongs to " + owner +
                  "; a link is followed only when root or the owner of its target made it, since anyone "
                  "else could point it at another user's file; nothing was used; fix: remove it (rm '" +
                  walked + "') or have " + owner + " or root make it (chown -h " + owner + " '" + walked + "')";
        return false;
      }
      char* real = ::realpath(walked.c_str(), nullptr);
      if (real == nullptr) return true;
      const std::string resolved(real);
      std::free(real);
      // The link's target lives somewhere else: every folder above it counts.
      const std::string::size_type slash = resolved.rfind('/');
      if (!realFoldersTrusted(S_ISDIR(st.st_mode) ? resolved : resolved.substr(0, slash == 0 ? 1 : slash),
                              reason)) {
        return false;
      }
    } else {
      st = link;
    }
    if (at < path.size() && openToOthers(st)) {
      *reason = openFolderReason(walked, st);
      return false;
    }
  }
  if (plain != nullptr && asWritten) *plain = walked;
  return true;
}

// The file path names: plain, when the trust walk found the path to be its
// own resolution (taken as it stands, so the same folders are not walked a
// second time), else what resolveTarget finds.
bool locateTarget(const std::string& path, const std::string& plain, Target* target, std::string* reason) {
  if (plain.empty()) return resolveTarget(path, target, reason);
  splitPath(plain, target);
  return true;
}

// pathTrusted, then the file the path names.
bool trustedTarget(const std::string& path, Target* target, std::string* reason) {
  std::string plain;
  return pathTrusted(path, reason, &plain) && locateTarget(path, plain, target, reason);
}

enum class ReadOutcome { kRead, kMissing, kFailed };

// Opens path for reading and checks that it is a regular file of a size a
// TZN::String can hold; *st gets its status.
ReadOutcome openForReading(const std::string& path, UniqueFd* fd, struct stat* st, std::string* reason) {
  // O_NONBLOCK: a FIFO at the path must not hang the open; it is refused below.
  *fd = UniqueFd(TZN::fileOps().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0));
  if (!fd->valid()) {
    if (errno == ENOENT) return ReadOutcome::kMissing;
    *reason = errnoText(errno);
    return ReadOutcome::kFailed;
  }
  if (::fstat(fd->get(), st) != 0) {
    *reason = errnoText(errno);
    return ReadOutcome::kFailed;
  }
  if (S_ISDIR(st->st_mode)) {
    *reason = "it is a folder";
    return ReadOutcome::kFailed;
  }
  if (!S_ISREG(st->st_mode)) {
    *reason = "it is not a regular file";
    return ReadOutcome::kFailed;
  }
  if (static_cast<std::size_t>(st->st_size) > kMaxFileSize) {
    *reason = "it is too large";
    return ReadOutcome::kFailed;
  }
  return ReadOutcome::kRead;
}

// Reads the whole file at path into *out (and its status into *st). The
// buffer is sized from the file's length, so a file is taken in a couple of
// large reads into the one buffer; the loop ends at end of file or at the
// size limit, so a file that keeps growing cannot hold it forever.
ReadOutcome readWhole(const std::string& path, TZN::String* out, struct stat* st, std::string* reason) {
  UniqueFd fd;
  const ReadOutcome opened = openForReading(path, &fd, st, reason);
  if (opened != ReadOutcome::kRead) return opened;
  const std::size_t sizeHint = static_cast<std::size_t>(st->st_size);
  // The text is read straight into the string that is handed back, whose
  // bytes are not cleared first. One byte beyond the expected size lets the
  // second read see end of file.
  TZN::String data;
  std::size_t room = std::min(sizeHint, kMaxFileSize) + 1;
  char* buffer = data.overwrite(static_cast<unsigned int>(room));
  std::size_t filled = 0;
  for (;;) {
    // Only a file that grew since fstat gets here with a full buffer.
    if (filled == room) {
      room = std::min(std::max(room * 2, kReadChunk), kMaxFileSize + 1);
      TZN::String grown;
      char* bigger = grown.overwrite(static_cast<unsigned int>(room));
      std::memcpy(bigger, buffer, filled);
      data = std::move(grown);
      buffer = bigger;
    }
    const ssize_t n = TZN::fileOps().read(fd.get(), buffer + filled, room - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      *reason = errnoText(errno);
      return ReadOutcome::kFailed;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled > kMaxFileSize) {
      *reason = "it is too large";
      return ReadOutcome::kFailed;
    }
  }
  data.shrinkTo(static_cast<unsigned int>(filled));
  *out = std::move(data);
  return ReadOutcome::kRead;
}

// Reads the open file fd to its end in fixed-size pieces through a hash and
// sets *changed when it does not hold the expectedSize bytes whose hash is
// expected; no copy of the file is made. Fails with *reason when the file
// cannot be read or no hash can be made.
bool differsFrom(int fd, std::size_t expectedSize, const Hash& expected, bool* changed, std::string* reason) {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReadChunk]);
  if (buffer == nullptr) {
    *reason = errnoText(ENOMEM);
    return false;
  }
  PieceHash hash;
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = TZN::fileOps().read(fd, buffer.get(), kReadChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      *reason = errnoText(errno);
      return false;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    // Grown past what was read: changed, whatever else it holds.
    if (total > expectedSize) {
      *changed = true;
      return true;
    }
    hash.add(buffer.get(), static_cast<std::size_t>(n));
  }
  Hash now;
  if (!hash.finish(&now)) {
    *reason = "no hash of it could be made";
    return false;
  }
  *changed = total != expectedSize || XXH128_isEqual(now, expected) == 0;
  return true;
}

void sleepMillis(long millis) {
  struct timespec ts;
  ts.tv_sec = millis / 1000;
  ts.tv_nsec = (millis % 1000) * 1000000L;
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Who owns what writeFile creates for a file: the file's owner and group,
// or its folder's when the file is new.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Gives the open file fd to owner where this process may: root gives it
// away; anyone else may at least set a group it belongs to. Failing is
// allowed: the ownership is then the creator's, as without this step.
void giveTo(int fd, const struct stat& st, const Owner& owner) {
  if (st.st_uid == owner.uid && st.st_gid == owner.gid) return;
  if (TZN::fileOps().fchown(fd, owner.uid, owner.gid) != 0 && st.st_gid != owner.gid) {
    TZN::fileOps().fchown(fd, static_cast<uid_t>(-1), owner.gid);
  }
}

// giveTo for a file this process has just created, which belongs to its
// effective user and group.
void giveNewFileTo(int fd, const Owner& owner) {
  struct stat created {};
  created.st_uid = ::geteuid();
  created.st_gid = ::getegid();
  giveTo(fd, created, owner);
}

// The process that holds a lock on the file described by st, from the
// kernel's list of locks; 0 when none does, -1 when the list cannot be read.
long lockHolder(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  if (!locks.is_open()) return -1;
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos) continue;  // a waiter, not a holder
    char kind[16];
    unsigned int major = 0, minor = 0;
    unsigned long inode = 0;
    long pid = 0;
    if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &major, &minor, &inode) != 5) {
      continue;
    }
    if (std::strcmp(kind, "FLOCK") != 0 || inode != static_cast<unsigned long>(st.st_ino)) continue;
    if (major == ::major(st.st_dev) && minor == ::minor(st.st_dev)) return pid;
  }
  return 0;
}

// "process 123 (tavren, started 2026-01-02 10:11:12)" as far as /proc
// tells; empty when the process is not known.
std::string holderText(long pid) {
  if (pid <= 0) return std::string();
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string text = "process " + std::to_string(pid);
  std::string name;
  std::ifstream comm(proc + "/comm");
  if (!std::getline(comm, name)) name.clear();
  // The start: field 22 of its stat line (after the name in parentheses),
  // in clock ticks after the boot time of /proc/stat.
  std::string started;
  std::ifstream statFile(proc + "/stat");
  std::string statLine;
  std::ifstream systemStat("/proc/stat");
  std::string line;
  long long boot = -1;
  while (std::getline(systemStat, line)) {
    if (line.compare(0, 6, "btime ") == 0) boot = std::atoll(line.c_str() + 6);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (std::getline(statFile, statLine) && boot >= 0 && ticks > 0) {
    const std::string::size_type close = statLine.rfind(')');
    unsigned long long startTicks = 0;
    if (close != std::string::npos &&
        std::sscanf(statLine.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &startTicks) == 1) {
      const std::time_t when = static_cast<std::time_t>(boot + static_cast<long long>(startTicks / static_cast<unsigned long long>(ticks)));
      struct tm local {};
      char stamp[32];
      if (::localtime_r(&when, &local) != nullptr && std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) > 0) {
        started = std::string("started ") + stamp;
      }
    }
  }
  if (!name.empty() || !started.empty()) {
    text += " (" + name + (name.empty() || started.empty() ? "" : ", ") + started + ")";
  }
  return text;
}

// Takes the exclusive lock on fd. While other writers hold it, waits for as
// long as the holder keeps changing (forced runs queue up behind each
// other); one holder that keeps it for lockWaitMillis fails the wait.
bool takeLock(int fd, const std::string& lockPath, long waitMillis, std::string* reason) {
  long heldFor = 0;
  long lastHolder = -1;
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  for (;;) {
    if (TZN::fileOps().flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      *reason = "cannot lock '" + lockPath + "': " + errnoText(errno);
      return false;
    }
    const long holder = known ? lockHolder(st) : 0;
    if (holder != lastHolder) {
      lastHolder = holder;
      heldFor = 0;
    }
    if (heldFor >= waitMillis) {
      const std::string who = holderText(holder);
      // Only a wait of this call's own is told; a run that already waited
      // while holding for its read tries its write once.
      const std::string waited = heldFor < 1000 ? std::string()
                                              : "; waited " + std::to_string(heldFor / 1000) + "." +
                                                    std::to_string(heldFor % 1000 / 100) + " seconds";
      *reason = "another program is writing it (lock '" + lockPath + "' is held" +
                (who.empty() ? std::string() : " by " + who) + waited +
                "); try again when it is done, or end that program if it hangs";
      return false;
    }
    sleepMillis(kLockPollMillis);
    heldFor += kLockPollMillis;
  }
}

// The lock file of target.
std::string lockPathOf(const Target& target) { return target.folder + "/." + target.name + ".lock"; }

// Opens (creating when missing) the lock beside target, owned by owner
// with the read and write bits of lockMode. A lock that this process may
// repair (root, or its owner) gets that owner and mode too, so a lock left
// by an earlier run cannot shut out the file's other writers. A lock that
// cannot be opened for writing is opened for reading, which flock allows.
bool openLock(const Target& target, const Owner& owner, mode_t lockMode, UniqueFd* out, struct stat* denied,
              std::string* reason) {
  const std::string lockPath = lockPathOf(target);
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  UniqueFd fd(TZN::fileOps().open(lockPath.c_str(), O_RDWR | O_CREAT | flags, kLockOwnerBits));
  const int error = errno;
  if (!fd.valid() && error == EACCES) fd = UniqueFd(TZN::fileOps().open(lockPath.c_str(), O_RDONLY | flags, 0));
  struct stat st {};
  if (!fd.valid()) {
    if (error == EACCES && ::lstat(lockPath.c_str(), &st) == 0) {
      *denied = st;
      *reason = "cannot open its lock file '" + lockPath + "': permission denied (it belongs to " +
                userName(st.st_uid) + ":" + groupName(st.st_gid) + ", mode " + octal(st.st_mode) +
                "); fix, as root or its owner: chown " + userName(owner.uid) + ":" + groupName(owner.gid) + " '" +
                lockPath + "' && chmod " + octal(lockMode) + " '" + lockPath + "'";
    } else if (error == ELOOP) {
      *reason = "its lock file '" + lockPath + "' is a symbolic link; remove it (rm '" + lockPath + "')";
    } else {
      *reason = "cannot open the lock file '" + lockPath + "': " + errnoText(error);
    }
    return false;
  }
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *reason = "its lock file '" + lockPath + "' is not a regular file; remove it";
    return false;
  }
  // A lock just created is this process's own, with the umask's mode. One
  // with a second name is some other file linked in its place: its owner
  // and mode are not this run's to change.
  if ((st.st_uid == ::geteuid() || ::geteuid() == 0) && st.st_nlink == 1) {
    giveTo(fd.get(), st, owner);
    if ((st.st_mode & kPermissionBits) != lockMode) TZN::fileOps().fchmod(fd.get(), lockMode);
  }
  *out = std::move(fd);
  return true;
}

// A lock this process holds across calls (holdFileLock).
struct HeldLock {
  int fd = -1;
  bool created = false;  // its lock file did not exist before
  bool wrote = false;    // a writeFile used it
  bool swept = false;    // a readFile swept the folder while it was held
  std::string asked;     // the path holdFileLock was given
};

// The held locks, by resolved path; guarded by the file state's mutex.
std::map<std::string, HeldLock>& heldLocks() {
  static std::map<std::string, HeldLock> locks;
  return locks;
}

// Notes that the folder of target was swept while this process held its
// lock (holdFileLock), and tells whether that happened.
void markSweptUnderHeldLock(const Target& target) {
  FileState& s = fileState();
  std::lock_guard<std::mutex> guard(s.mutex);
  const auto held = heldLocks().find(target.path);
  if (held != heldLocks().end()) held->second.swept = true;
}

bool sweptUnderHeldLock(const Target& target) {
  FileState& s = fileState();
  std::lock_guard<std::mutex> guard(s.mutex);
  const auto held = heldLocks().find(target.path);
  return held != heldLocks().end() && held->second.swept;
}

// Whether the lock file's name still leads to the open lock fd. A holder
// may remove a lock file it made for nothing (see releaseFileLock); a
// writer that then gets the lock of the removed file has locked nothing
// and must start again.
bool stillTheLock(int fd, const std::string& lockPath) {
  struct stat open {};
  struct stat named {};
  return ::fstat(fd, &open) == 0 && ::lstat(lockPath.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// The owner and lock mode for target: from the file when it exists, else
// from its folder (and owner-only bits).
bool ownerOf(const Target& target, Owner* owner, mode_t* lockMode, std::string* reason) {
  struct stat st;
  if (::stat(target.path.c_str(), &st) == 0) {
    // Read and write for each class that may write the file, nothing for
    // the others: flock takes a lock on any descriptor, a read-only one
    // too, so a user who may only read the file (or nothing) must not be
    // able to open its lock and stall every writer.
    *lockMode = kLockOwnerBits;
    if ((st.st_mode & S_IWGRP) != 0) *lockMode |= S_IRGRP | S_IWGRP;
    if ((st.st_mode & S_IWOTH) != 0) *lockMode |= S_IROTH | S_IWOTH;
  } else if (errno == ENOENT && ::stat(target.folder.c_str(), &st) == 0) {
    *lockMode = kLockOwnerBits;
  } else {
    *reason = errnoText(errno);
    return false;
  }
  owner->uid = st.st_uid;
  owner->gid = st.st_gid;
  return true;
}

// The lock file this process last gave up waiting for, by resolved target
// path; guarded by the file state's mutex.
std::string& gaveUpOn() {
  static std::string path;
  return path;
}

// A lock file this user cannot open at all (another user's, without the
// bits that let the file's writers in, as an older run left them) stops
// nobody who may replace the file itself: such a writer may replace its
// lock as well, once no process holds the old one. Removes it and returns
// true then; false when somebody holds it, the kernel's list of locks
// cannot be read, or the folder does not allow it.
bool replaceUnopenableLock(const std::string& lockPath, const struct stat& old) {
  if (!S_ISREG(old.st_mode) || lockHolder(old) != 0) return false;
  return ::unlink(lockPath.c_str()) == 0;
}

// After replacing a lock file: a writer that took the old one just before
// it was removed may still be writing (it checked the name before the
// removal), so its turn is waited for, as for any holder.
bool awaitOldHolder(int lockFd, const struct stat& old, const std::string& lockPath, long waitMillis,
                    std::string* reason) {
  struct stat now {};
  // The new lock file got the old one's inode: that one was freed, so
  // nobody can hold it any more, and the holder seen is this process.
  if (::fstat(lockFd, &now) == 0 && now.st_dev == old.st_dev && now.st_ino == old.st_ino) return true;
  long waited = 0;
  for (long holder = lockHolder(old); holder != 0; holder = lockHolder(old)) {
    if (holder < 0 || waited >= waitMillis) {
      const std::string who = holderText(holder);
      *reason = "another program is writing it (the lock '" + lockPath + "' it replaced is held" +
                (who.empty() ? std::string() : " by " + who) + "); try again when it is done";
      return false;
    }
    sleepMillis(kLockPollMillis);
    waited += kLockPollMillis;
  }
  return true;
}

// The lock for a write of target: the one this process holds (marked as
// used by a write), or a new one taken now (and given up when *lock goes
// away). *created tells whether its lock file was made by this call.
bool lockForWrite(const Target& target, UniqueFd* lock, int* fd, bool* created, std::string* reason) {
  FileState& s = fileState();
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    const auto held = heldLocks().find(target.path);
    if (held != heldLocks().end()) {
      held->second.wrote = true;
      *fd = held->second.fd;
      *created = false;
      return true;
    }
  }
  Owner owner;
  mode_t lockMode = kLockOwnerBits;
  if (!ownerOf(target, &owner, &lockMode, reason)) return false;
  const std::string lockPath = lockPathOf(target);
  long waitMillis = TZN::fileOps().lockWaitMillis;
  {
    // This process already waited its time for this lock (holdFileLock):
    // the write tries once more instead of waiting all over again.
    std::lock_guard<std::mutex> guard(s.mutex);
    if (gaveUpOn() == target.path) waitMillis = 0;
  }
  struct stat replaced {};
  bool replacedOne = false;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    struct stat before;
    *created = ::lstat(lockPath.c_str(), &before) != 0 && errno == ENOENT;
    struct stat denied {};
    denied.st_nlink = 0;
    if (!openLock(target, owner, lockMode, lock, &denied, reason)) {
      if (denied.st_nlink == 0 || replacedOne || !replaceUnopenableLock(lockPath, denied)) return false;
      replaced = denied;
      replacedOne = true;
      continue;
    }
    if (!takeLock(lock->get(), lockPath, waitMillis, reason)) return false;
    if (stillTheLock(lock->get(), lockPath)) {
      if (replacedOne && !awaitOldHolder(lock->get(), replaced, lockPath, waitMillis, reason)) return false;
      *fd = lock->get();
      return true;
    }
    *lock = UniqueFd();
  }
  *reason = "its lock file '" + lockPath + "' keeps being replaced; try again";
  return false;
}

bool writeAll(int fd, std::string_view contents, std::string* reason) {
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = TZN::fileOps().write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *reason = "cannot write the temporary file: " + errnoText(errno);
      return false;
    }
    if (n == 0) {
      *reason = "cannot write the temporary file: the write stopped short";
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes a FileText to fd through one bounded buffer, hashing what it
// writes; *size gets the byte count. Every write but the last is one whole
// buffer at an offset that is a multiple of it, so a piece is split across
// two writes where the buffer fills: a write that starts or ends inside a
// page leaves the page cache holding the file in smaller pieces, and on
// ext4 the fsync of 3.6 MB written in line-sized batches took 8.3 ms
// against 6.8 ms in whole, page-aligned ones.
class BatchWriter {
 public:
  BatchWriter(int fd, PieceHash* hash) : fd_(fd), hash_(hash), buffer_(new (std::nothrow) char[kWriteBatch]) {}

  bool write(const FileText& text, std::size_t* size, std::string* reason) {
    if (buffer_ == nullptr) {
      *reason = "cannot write the temporary file: " + errnoText(ENOMEM);
      return false;
    }
    if (!add(text.head, reason)) return false;
    for (std::size_t i = 0; i < text.count; ++i) {
      if (!add(text.lines[i].view(), reason) || !add(text.lineEnd, reason)) return false;
    }
    if (!flush(reason)) return false;
    *size = total_;
    return true;
  }

 private:
  bool add(std::string_view piece, std::string* reason) {
    while (!piece.empty()) {
      if (used_ == 0 && piece.size() >= kWriteBatch) {
        // Whole buffers' worth of a large piece go out from where it is.
        const std::size_t whole = piece.size() - piece.size() % kWriteBatch;
        if (!out(piece.substr(0, whole), reason)) return false;
        piece.remove_prefix(whole);
        continue;
      }
      const std::size_t take = std::min(piece.size(), kWriteBatch - used_);
      std::memcpy(buffer_.get() + used_, piece.data(), take);
      used_ += take;
      piece.remove_prefix(take);
      if (used_ == kWriteBatch && !flush(reason)) return false;
    }
    return true;
  }
  bool flush(std::string* reason) {
    const std::string_view filled(buffer_.get(), used_);
    used_ = 0;
    return out(filled, reason);
  }
  bool out(std::string_view bytes, std::string* reason) {
    if (bytes.empty()) return true;
    hash_->add(bytes.data(), bytes.size());
    total_ += bytes.size();
    if (!writeAll(fd_, bytes, reason)) return false;
    startWriteback();
    return true;
  }
  // Hands each written MiB to the disk at once instead of at the fsync,
  // so the device writes it while the rest is still being copied. A hint
  // only: it reports no write error (the fsync does), and where the file
  // system has no use for it nothing changes.
  void startWriteback() {
    if (total_ - started_ < kWritebackStart) return;
    ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(total_ - started_),
                      SYNC_FILE_RANGE_WRITE);
    started_ = total_;
  }

  int fd_;
  PieceHash* hash_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::size_t total_ = 0;
  std::size_t started_ = 0;
};

// Flushes the folder so the rename itself is on disk. The rename has already
// replaced the file at this point and cannot be taken back, so a failure here
// is not reported as a failed write: the file holds the new contents either way.
void syncFolder(const std::string& folder) {
  UniqueFd dir(TZN::fileOps().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (dir.valid()) TZN::fileOps().fsync(dir.get());
}

// Removes the temporary files that writers killed in mid-write left beside
// the target. Only the process that created one renames it into place, so
// one whose process is gone never will be; one of a live process (this
// one's included) is kept. Files this user may not remove stay.
void removeDeadWritersTemps(const Target& target) {
  const std::string prefix = "." + target.name + ".tmp-";
  DIR* dir = ::opendir(target.folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    const char* digits = name + prefix.size();
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '-' || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(::dirfd(dir), name, 0);
  }
  ::closedir(dir);
}

// Creates the temporary file beside the target (its name in *tempPath, its
// removal in *guard), owned by owner with the target's mode (st, when
// exists), and writes and flushes text to it; *written gets the snapshot
// of what it wrote. On failure sets *reason; the guard removes the file.
bool writeTemporary(const Target& target, bool exists, const struct stat& st, const Owner& owner,
                    const FileText& text, std::string* tempPath, std::unique_ptr<TempFileGuard>* guard,
                    Snapshot* written, std::string* reason) {
  const std::string stem = target.folder + "/." + target.name + ".tmp-" + std::to_string(::getpid()) + "-";
  UniqueFd tempFd;
  for (int attempt = 0; attempt < kTempNameAttempts && !tempFd.valid(); ++attempt) {
    *tempPath = stem + std::to_string(attempt);
    tempFd = UniqueFd(TZN::fileOps().open(
        tempPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kNewFileMode));
    if (!tempFd.valid() && errno != EEXIST) break;
  }
  if (!tempFd.valid()) {
    *reason = "cannot create a temporary file in '" + target.folder + "': " + errnoText(errno);
    return false;
  }
  guard->reset(new TempFileGuard(*tempPath));

  giveNewFileTo(tempFd.get(), owner);
  // After fchown, which may clear set-id bits; explicit, so the umask plays no part.
  const mode_t mode = exists ? (st.st_mode & kPermissionBits) : kNewFileMode;
  if (TZN::fileOps().fchmod(tempFd.get(), mode) != 0) {
    *reason = "cannot set the mode of the temporary file: " + errnoText(errno);
    return false;
  }
  PieceHash hash;
  std::size_t size = 0;
  if (!BatchWriter(tempFd.get(), &hash).write(text, &size, reason)) return false;
  if (TZN::fileOps().fsync(tempFd.get()) != 0) {
    *reason = "cannot flush the temporary file: " + errnoText(errno);
    return false;
  }
  if (tempFd.close() != 0) {
    *reason = "cannot close the temporary file: " + errnoText(errno);
    return false;
  }
  written->present = true;
  written->size = size;
  if (!hash.finish(&written->hash)) {
    *reason = "no hash of the new contents could be made";
    return false;
  }
  return true;
}

// Copies the open file from into the new file at path, owned and moded as
// st says; the fallback where a hard link cannot be made.
bool copyInto(int from, const std::string& path, const struct stat& st, std::string* reason) {
  UniqueFd to(TZN::fileOps().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kNewFileMode));
  if (!to.valid()) {
    *reason = errnoText(errno);
    return false;
  }
  TempFileGuard guard(path);
  giveNewFileTo(to.get(), Owner{st.st_uid, st.st_gid});
  if (TZN::fileOps().fchmod(to.get(), st.st_mode & kPermissionBits) != 0) {
    *reason = errnoText(errno);
    return false;
  }
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReadChunk]);
  if (buffer == nullptr) {
    *reason = errnoText(ENOMEM);
    return false;
  }
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(from, buffer.get(), kReadChunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *reason = errnoText(errno);
      return false;
    }
    if (n == 0) break;
    offset += n;
    if (!writeAll(to.get(), std::string_view(buffer.get(), static_cast<std::size_t>(n)), reason)) return false;
  }
  if (TZN::fileOps().fsync(to.get()) != 0 || to.close() != 0) {
    *reason = errnoText(errno);
    return false;
  }
  guard.commit();
  return true;
}

// Keeps the file at target (described by st) under a new timestamped name
// beside it; *backupPath gets that name. A hard link keeps the very file,
// bytes, mode, owner and group alike, at no cost; where links are refused,
// a copy with the same mode, owner and group is made instead.
bool makeBackup(const Target& target, const struct stat& st, std::string* backupPath, std::string* reason) {
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  char stamp[32];
  if (::localtime_r(&now, &local) == nullptr || std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local) == 0) {
    *reason = "cannot keep a backup of it: the time is unknown";
    return false;
  }
  const std::string stem = target.folder + "/" + target.name + "." + stamp;
  for (int attempt = 1; attempt <= kBackupNameAttempts; ++attempt) {
    *backupPath = stem + (attempt == 1 ? std::string() : "-" + std::to_string(attempt)) + ".bak";
    if (::link(target.path.c_str(), backupPath->c_str()) == 0) return true;
    if (errno == EEXIST) continue;
    UniqueFd from(TZN::fileOps().open(target.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
    std::string why = errnoText(errno);
    if (from.valid()) {
      if (copyInto(from.get(), *backupPath, st, &why)) return true;
      if (why == errnoText(EEXIST)) continue;
    }
    *reason = "cannot keep a backup of it as '" + *backupPath + "': " + why;
    return false;
  }
  *reason = "cannot keep a backup of it: every name '" + stem + "-N.bak' is taken";
  return false;
}

// The steps of writeFile under the sidecar lock; on failure sets *reason
// and leaves the target as it was.
bool replaceFile(const std::string& path, const FileText& text, const FileWriteOptions& options,
                 std::string* backupPath, std::string* reason) {
  Target target;
  if (!trustedTarget(path, &target, reason)) return false;

  const FileSizeSignalIgnored fileSizeSignal;
  // The lock file stays for good: removing it would let a writer that
  // opened the old one and one that creates a new one both hold "the" lock.
  UniqueFd ownLock;
  int lockFd = -1;
  bool lockCreated = false;
  if (!lockForWrite(target, &ownLock, &lockFd, &lockCreated, reason)) return false;
  // Writers make temporary files only under the lock, so none can have
  // appeared since a read swept the folder under the lock still held.
  if (ownLock.valid() || !sweptUnderHeldLock(target)) removeDeadWritersTemps(target);

  struct stat st;
  bool exists = false;
  Snapshot seen;
  UniqueFd current;       // the target, when its bytes must be compared with the snapshot
  if (recall(target.path, &seen)) {
    std::string why;
    const ReadOutcome now = openForReading(target.path, &current, &st, &why);
    if (now == ReadOutcome::kFailed) {
      *reason = "cannot read it to check for changes: " + why;
      return false;
    }
    exists = now == ReadOutcome::kRead;
    if (exists != seen.present || (exists && static_cast<std::size_t>(st.st_size) != seen.size)) {
      *reason = kChangedReason;
      return false;
    }
    if (!exists) current = UniqueFd();
  } else if (::stat(target.path.c_str(), &st) == 0) {
    exists = true;
  } else if (errno != ENOENT) {
    *reason = errnoText(errno);
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    *reason = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
    return false;
  }
  Owner owner;
  if (exists) {
    owner = Owner{st.st_uid, st.st_gid};
  } else {
    struct stat folder;
    if (::stat(target.folder.c_str(), &folder) != 0) {
      *reason = "the folder '" + target.folder + "' is not usable: " + errnoText(errno);
      return false;
    }
    owner = Owner{folder.st_uid, folder.st_gid};
  }

  // The target is read and hashed again before anything is written: a
  // change by somebody else is the news that matters, and nothing is
  // written over it. (Hashing it on a thread beside the writing saved about
  // a millisecond at 3.6 MB, within the noise of a run.)
  if (current.valid()) {
    bool changed = false;
    std::string checkWhy;
    if (!differsFrom(current.get(), seen.size, seen.hash, &changed, &checkWhy)) {
      *reason = "cannot read it to check for changes: " + checkWhy;
      return false;
    }
    if (changed) {
      *reason = kChangedReason;
      return false;
    }
  }
  if (options.beforeReplace && !options.beforeReplace(reason)) return false;
  std::unique_ptr<TempFileGuard> guard;
  std::string tempPath;
  Snapshot written;
  if (!writeTemporary(target, exists, st, owner, text, &tempPath, &guard, &written, reason)) return false;
  std::unique_ptr<TempFileGuard> backupGuard;
  if (options.keepBackup && exists) {
    if (!makeBackup(target, st, backupPath, reason)) return false;
    backupGuard.reset(new TempFileGuard(*backupPath));
  }
  if (TZN::fileOps().rename(tempPath.c_str(), target.path.c_str()) != 0) {
    *reason = "cannot replace it: " + errnoText(errno);
    return false;
  }
  guard->commit();
  if (backupGuard != nullptr) backupGuard->commit();
  syncFolder(target.folder);

  remember(target.path, std::move(written));
  return true;
}

}  // namespace

namespace TZN {

FileOps defaultFileOps() {
  FileOps ops;
  ops.open = sysOpen;
  ops.read = sysRead;
  ops.write = sysWrite;
  ops.fsync = sysFsync;
  ops.rename = sysRename;
  ops.flock = sysFlock;
  ops.fchmod = sysFchmod;
  ops.fchown = sysFchown;
  ops.close = sysClose;
  ops.createHashState = XXH3_createState;
  ops.lockWaitMillis = kDefaultLockWaitMillis;
  return ops;
}

FileOps& fileOps() {
  static FileOps ops = defaultFileOps();
  return ops;
}

}  // namespace TZN

TZN::String readFile(const TZN::String& path) {
  const std::string p = path.str();
  TZN::String contents;
  std::string reason;
  std::string plain;  // the path, when the trust walk found it resolved
  struct stat st;
  ReadOutcome outcome = ReadOutcome::kFailed;
  if (p.empty()) {
    reason = "no file name given";
  } else if (pathTrusted(p, &reason, &plain)) {
    outcome = readWhole(p, &contents, &st, &reason);
  }

  Target target;
  std::string ignored;
  if (outcome != ReadOutcome::kFailed && locateTarget(p, plain, &target, &ignored)) {
    // A missing file is remembered too: if somebody creates it before this
    // process writes it, their file is not overwritten.
    remember(target.path,
             outcome == ReadOutcome::kRead ? snapshotOf(contents.data(), contents.length()) : Snapshot());
    // A run that only reads sweeps too, so that a temporary file of a
    // killed writer does not outlive the next run of any kind. Only its
    // dead creator could have renamed it, so no lock is needed for this.
    removeDeadWritersTemps(target);
    markSweptUnderHeldLock(target);
  }
  if (outcome == ReadOutcome::kRead) {
    setLastError(std::string());
    return contents;
  }
  if (outcome == ReadOutcome::kMissing) reason = errnoText(ENOENT);
  setLastError("could not read '" + p + "': " + reason);
  return TZN::String();
}

int writeFile(const TZN::String& path, const FileText& text, const FileWriteOptions& options,
              TZN::String* backupPath) {
  const std::string p = path.str();
  std::string reason;
  std::string backup;
  if (backupPath != nullptr) *backupPath = TZN::String();
  if (!replaceFile(p, text, options, &backup, &reason)) {
    setLastError("could not write '" + p + "': " + reason);
    return 0;
  }
  if (backupPath != nullptr) *backupPath = TZN::String(backup);
  setLastError(std::string());
  return 1;
}

int writeFile(const TZN::String& path, const TZN::String& contents) {
  FileText text;
  text.head = contents.view();
  return writeFile(path, text, FileWriteOptions(), nullptr);
}

int holdFileLock(const TZN::String& path) {
  const std::string p = path.str();
  std::string reason;
  Target target;
  UniqueFd lock;
  int fd = -1;
  bool created = false;
  bool held = false;
  if (trustedTarget(p, &target, &reason)) {
    const FileSizeSignalIgnored fileSizeSignal;
    held = lockForWrite(target, &lock, &fd, &created, &reason);
  }
  if (!held) {
    if (!target.path.empty()) {
      FileState& s = fileState();
      std::lock_guard<std::mutex> guard(s.mutex);
      gaveUpOn() = target.path;
    }
    setLastError("could not lock '" + p + "': " + reason);
    return 0;
  }
  if (lock.valid()) {
    FileState& s = fileState();
    std::lock_guard<std::mutex> guard(s.mutex);
    HeldLock& entry = heldLocks()[target.path];
    entry.fd = fd;
    entry.created = created;
    entry.asked = p;
    // The registry owns it now.
    (void)lock.release();
  }
  setLastError(std::string());
  return 1;
}

void releaseFileLock(const TZN::String& path) {
  const std::string p = path.str();
  Target target;
  HeldLock lock;
  {
    FileState& s = fileState();
    std::lock_guard<std::mutex> guard(s.mutex);
    // The lock taken for this very path: its file is the one resolved then.
    auto held = std::find_if(heldLocks().begin(), heldLocks().end(),
                             [&p](const std::pair<const std::string, HeldLock>& e) { return e.second.asked == p; });
    if (held == heldLocks().end()) {
      std::string ignored;
      if (!resolveTarget(p, &target, &ignored)) return;
      held = heldLocks().find(target.path);
      if (held == heldLocks().end()) return;
    } else {
      splitPath(held->first, &target);
    }
    lock = held->second;
    heldLocks().erase(held);
  }
  // A run that wrote nothing leaves nothing behind, not even the lock file
  // it made: removed while still held, so that a writer waiting for it
  // sees it gone (stillTheLock) and takes the lock anew.
  const std::string lockPath = lockPathOf(target);
  if (lock.created && !lock.wrote && stillTheLock(lock.fd, lockPath)) ::unlink(lockPath.c_str());
  TZN::fileOps().close(lock.fd);
}

TZN::String lastFileError() {
  FileState& s = fileState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return TZN::String(s.lastError);
}

FileSizeSignalIgnored::FileSizeSignalIgnored() {
  struct sigaction before {};
  if (::sigaction(SIGXFSZ, nullptr, &before) != 0 || before.sa_handler != SIG_DFL) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  changed_ = ::sigaction(SIGXFSZ, &ignore, nullptr) == 0;
}

FileSizeSignalIgnored::~FileSizeSignalIgnored() {
  if (!changed_) return;
  struct sigaction restore {};
  restore.sa_handler = SIG_DFL;
  sigemptyset(&restore.sa_mask);
  ::sigaction(SIGXFSZ, &restore, nullptr);
}
