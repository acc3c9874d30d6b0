// Whole-file reads, and atomic replacement guarded by a sidecar lock and a
// check against what this process last read.
#include "tzn/tznfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "tznfile_testing.h"

namespace {

// TZN::String lengths are 32-bit and the all-ones value is its npos, so a
// longer file cannot be held; the read's one byte beyond the file must fit
// as well.
constexpr std::size_t kMaxFileSize = 0xFFFFFFFDu;
constexpr std::size_t kReadChunk = 64 * 1024;
// A file created by writeFile may hold credentials: owner only.
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kLockFileMode = 0600;
constexpr mode_t kPermissionBits = 07777;
// Temporary names are pid-based; a few attempts step over leftovers of a
// killed run that had the same pid.
constexpr int kTempNameAttempts = 16;
constexpr int kDefaultLockWaitMillis = 5000;
// From this many bytes to hash on (the target and the new contents),
// writeFile hashes on a thread beside its writing. Below it, reading and
// hashing cost about as much as starting a thread; at 3.6 MB of file the
// thread saves about a millisecond of the write's eleven.
constexpr std::size_t kHashOnThreadBytes = 512 * 1024;
constexpr char kChangedReason[] = "it was changed by another program since it was read; its contents were kept";
constexpr long kLockPollMillis = 10;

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
// rename, so a fast non-cryptographic hash of this width is enough.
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
    if (ok_ && length > 0) ok_ = XXH3_128bits_update(state_.get(), data, length) == XXH_OK;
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
  snapshot.hash = XXH3_128bits(data, length);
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

// Work that runs beside the caller's own: on a thread of its own when asked
// (and one can be started), otherwise in wait(). wait() runs at most once and
// is also run by the destructor, so the work never outlives what it uses.
class SideWork {
 public:
  SideWork(std::function<void()> work, bool onThread) : work_(std::move(work)) {
    if (!onThread) return;
    try {
      thread_ = std::thread(work_);
    } catch (const std::system_error&) {
      // No thread to be had: the work is done in wait() instead.
    }
  }
  ~SideWork() { wait(); }
  SideWork(const SideWork&) = delete;
  SideWork& operator=(const SideWork&) = delete;
  void wait() {
    if (done_) return;
    done_ = true;
    if (thread_.joinable()) {
      thread_.join();
    } else {
      work_();
    }
  }

 private:
  std::function<void()> work_;
  std::thread thread_;
  bool done_ = false;
};

void sleepMillis(long millis) {
  struct timespec ts;
  ts.tv_sec = millis / 1000;
  ts.tv_nsec = (millis % 1000) * 1000000L;
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Takes the exclusive lock on fd, waiting a bounded time for another writer.
bool takeLock(int fd, const std::string& lockPath, std::string* reason) {
  long waited = 0;
  for (;;) {
    if (TZN::fileOps().flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      *reason = "cannot lock '" + lockPath + "': " + errnoText(errno);
      return false;
    }
    if (waited >= TZN::fileOps().lockWaitMillis) {
      *reason = "another program is writing it (lock '" + lockPath + "' is held); try again";
      return false;
    }
    sleepMillis(kLockPollMillis);
    waited += kLockPollMillis;
  }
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

// Flushes the folder so the rename itself is on disk. The rename has already
// replaced the file at this point and cannot be taken back, so a failure here
// is not reported as a failed write: the file holds the new contents either way.
void syncFolder(const std::string& folder) {
  UniqueFd dir(TZN::fileOps().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (dir.valid()) TZN::fileOps().fsync(dir.get());
}

// Removes the temporary files that writers killed in mid-write left beside
// the target. Only a writer that holds the lock creates one, and the caller
// holds it now, so a temporary file whose process is gone can never be
// renamed into place; one of a live process (this one's included) is kept.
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
// removal in *guard), with the target's mode and, where permitted, owner
// (st, when exists), and writes and flushes contents to it. On failure sets
// *reason; the guard removes the file.
bool writeTemporary(const Target& target, bool exists, const struct stat& st, std::string_view contents,
                    std::string* tempPath, std::unique_ptr<TempFileGuard>* guard, std::string* reason) {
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

  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // Only root may give a file away; a member of the file's group may at
    // least keep the group. Failing both is allowed: the owner is kept only
    // where permitted.
    if (TZN::fileOps().fchown(tempFd.get(), st.st_uid, st.st_gid) != 0) {
      TZN::fileOps().fchown(tempFd.get(), static_cast<uid_t>(-1), st.st_gid);
    }
  }
  // After fchown, which may clear set-id bits; explicit, so the umask plays no part.
  const mode_t mode = exists ? (st.st_mode & kPermissionBits) : kNewFileMode;
  if (TZN::fileOps().fchmod(tempFd.get(), mode) != 0) {
    *reason = "cannot set the mode of the temporary file: " + errnoText(errno);
    return false;
  }
  if (!writeAll(tempFd.get(), contents, reason)) return false;
  if (TZN::fileOps().fsync(tempFd.get()) != 0) {
    *reason = "cannot flush the temporary file: " + errnoText(errno);
    return false;
  }
  if (tempFd.close() != 0) {
    *reason = "cannot close the temporary file: " + errnoText(errno);
    return false;
  }
  return true;
}

// The steps of writeFile under the sidecar lock; on failure sets *reason
// and leaves the target as it was.
bool replaceFile(const std::string& path, std::string_view contents, std::string* reason) {
  Target target;
  if (!resolveTarget(path, &target, reason)) return false;

  // The lock file stays for good: removing it would let a writer that
  // opened the old one and one that creates a new one both hold "the" lock.
  const std::string lockPath = target.folder + "/." + target.name + ".lock";
  UniqueFd lockFd(
      TZN::fileOps().open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockFileMode));
  if (!lockFd.valid()) {
    *reason = "cannot open the lock file '" + lockPath + "': " + errnoText(errno);
    return false;
  }
  if (!takeLock(lockFd.get(), lockPath, reason)) return false;
  removeDeadWritersTemps(target);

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

  // Hashing the target (for the check) and the new contents (to remember
  // them) runs beside the writing of the temporary file, which spends most
  // of its time waiting for the disk; the rename waits for both. Small files
  // are hashed in line: a thread would cost more than it saves.
  bool checkFailed = false;
  bool changed = false;
  std::string checkWhy;
  Snapshot written;
  const std::size_t hashBytes = contents.size() + (current.valid() ? seen.size : 0);
  SideWork hashing(
      [&] {
        if (current.valid() && !differsFrom(current.get(), seen.size, seen.hash, &changed, &checkWhy)) {
          checkFailed = true;
        }
        if (!checkFailed && !changed) written = snapshotOf(contents.data(), contents.size());
      },
      hashBytes >= kHashOnThreadBytes);
  std::unique_ptr<TempFileGuard> guard;
  std::string tempPath;
  std::string writeWhy;
  const bool tempWritten = writeTemporary(target, exists, st, contents, &tempPath, &guard, &writeWhy);
  hashing.wait();
  // A change by somebody else is the news that matters, whatever else failed.
  if (checkFailed) {
    *reason = "cannot read it to check for changes: " + checkWhy;
    return false;
  }
  if (changed) {
    *reason = kChangedReason;
    return false;
  }
  if (!tempWritten) {
    *reason = writeWhy;
    return false;
  }
  if (TZN::fileOps().rename(tempPath.c_str(), target.path.c_str()) != 0) {
    *reason = "cannot replace it: " + errnoText(errno);
    return false;
  }
  guard->commit();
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
  struct stat st;
  const ReadOutcome outcome = p.empty() ? ReadOutcome::kFailed : readWhole(p, &contents, &st, &reason);
  if (p.empty()) reason = "no file name given";

  Target target;
  std::string ignored;
  if (outcome != ReadOutcome::kFailed && resolveTarget(p, &target, &ignored)) {
    // A missing file is remembered too: if somebody creates it before this
    // process writes it, their file is not overwritten.
    remember(target.path,
             outcome == ReadOutcome::kRead ? snapshotOf(contents.data(), contents.length()) : Snapshot());
  }
  if (outcome == ReadOutcome::kRead) {
    setLastError(std::string());
    return contents;
  }
  if (outcome == ReadOutcome::kMissing) reason = errnoText(ENOENT);
  setLastError("could not read '" + p + "': " + reason);
  return TZN::String();
}

int writeFile(const TZN::String& path, const TZN::String& contents) {
  const std::string p = path.str();
  std::string reason;
  if (!replaceFile(p, contents.view(), &reason)) {
    setLastError("could not write '" + p + "': " + reason);
    return 0;
  }
  setLastError(std::string());
  return 1;
}

TZN::String lastFileError() {
  FileState& s = fileState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return TZN::String(s.lastError);
}
