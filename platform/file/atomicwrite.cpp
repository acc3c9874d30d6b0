// Whole-file reads, and atomic replacement guarded by the sidecar lock
// (lock.cpp) and a check against what this process last read; the path
// trust checks are the trust unit's (trust.cpp), the backups backup.cpp's.
#include "tzn/tznfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>
#ifdef TZN_XXHASH_DISPATCH
// The shared libxxhash's dispatching entry points: XXH3_128bits and
// XXH3_128bits_update become the ones that take AVX2 where the processor
// and the kernel have it.
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "fileservices.h"
#include "tzn/fileops.h"
#include "tzn/trust.h"

namespace TZN {
namespace fileservices {
namespace {

// TZN::String lengths are 32-bit and the all-ones value is its npos, so a
// longer file cannot be held; the read's one byte beyond the file must fit
// as well.
constexpr std::size_t kMaxFileSize = 0xFFFFFFFDu;
constexpr char kChangedReason[] = "it was changed by another program since it was read; its contents were kept";
// The new contents reach the temporary file through a buffer of this size.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Written bytes are handed to the disk in runs of this size.
constexpr std::size_t kWritebackStart = 1024 * 1024;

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

// The file path names: plain, when the trust walk found the path to be its
// own resolution (taken as it stands, so the same folders are not walked a
// second time), else what resolveTarget finds.
bool locateTarget(const std::string& path, const std::string& plain, Target* target, std::string* reason);

}  // namespace

void setLastError(std::string text) {
  FileState& s = fileState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.lastError = std::move(text);
}

void splitPath(const std::string& full, Target* t) {
  const std::string::size_type slash = full.rfind('/');
  t->path = full;
  t->folder = slash == 0 ? std::string("/") : full.substr(0, slash);
  t->name = full.substr(slash + 1);
}

// Following a symlink to a missing file would create a file somewhere the
// caller never named, so resolveTarget refuses it.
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

bool trustedTarget(const std::string& path, Target* target, std::string* reason) {
  std::string plain;
  return pathTrusted(path, reason, &plain) && locateTarget(path, plain, target, reason);
}

namespace {

bool locateTarget(const std::string& path, const std::string& plain, Target* target, std::string* reason) {
  if (plain.empty()) return resolveTarget(path, target, reason);
  splitPath(plain, target);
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
    const std::string_view lineEnd = text.lineEnd;
    for (std::size_t i = 0; i < text.count; ++i) {
      const std::string_view line = text.lines[i].view();
      // Most lines and their end fit in what is left of the buffer: copied
      // in place, without add's split at the buffer's end.
      if (line.size() + lineEnd.size() < kWriteBatch - used_) {
        char* to = buffer_.get() + used_;
        std::memcpy(to, line.data(), line.size());
        std::memcpy(to + line.size(), lineEnd.data(), lineEnd.size());
        used_ += line.size() + lineEnd.size();
        continue;
      }
      if (!add(line, reason) || !add(lineEnd, reason)) return false;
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
    const int error = writeAll(fd_, bytes.data(), bytes.size());
    if (error != 0) {
      *reason = "cannot write the temporary file: " + writeFailureText(error);
      return false;
    }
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

// Removes the temporary files ".NAME.tmp-PID-N" that writers killed in
// mid-write left beside the target. Only the process that created one
// renames it into place, so one whose process is gone never will be; one of
// a live process is kept.
void removeDeadWritersTemps(const Target& target) {
  const UniqueFd dir(fileOps().open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir.valid()) return;
  const std::string prefix = "." + target.name + ".tmp-";
  sweepTemporaries(
      dir.get(),
      [&prefix](const char* name, long* pid) {
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return false;
        const char* digits = name + prefix.size();
        char* end = nullptr;
        *pid = std::strtol(digits, &end, 10);
        return end != digits && *end == '-';
      },
      -1);
}

// Creates the temporary file beside the target (its name in *tempPath, its
// removal in *guard), owned by owner with the target's mode (st, when
// exists), and writes and flushes text to it; *written gets the snapshot
// of what it wrote. On failure sets *reason; the guard removes the file.
bool writeTemporary(const Target& target, bool exists, const struct stat& st, const FileOwner& owner,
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
  FileOwner owner;
  if (exists) {
    owner = FileOwner{st.st_uid, st.st_gid};
  } else {
    struct stat folder;
    if (::stat(target.folder.c_str(), &folder) != 0) {
      *reason = "the folder '" + target.folder + "' is not usable: " + errnoText(errno);
      return false;
    }
    owner = FileOwner{folder.st_uid, folder.st_gid};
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
    if (!makeBackup(target, st, options.backupStamp, backupPath, reason)) return false;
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
}  // namespace fileservices
}  // namespace TZN

using namespace TZN;
using namespace TZN::fileservices;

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

int checkFileWrite(const TZN::String& path) {
  const std::string p = path.str();
  std::string reason;
  Target target;
  bool ok = trustedTarget(p, &target, &reason);
  struct stat st {};
  if (ok && ::stat(target.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    reason = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
    ok = false;
  }
  // The temporary file and the rename need a folder this process may write.
  if (ok && ::faccessat(AT_FDCWD, target.folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    reason = "cannot create a temporary file in '" + target.folder + "': " + errnoText(errno);
    ok = false;
  }
  if (ok) ok = probeLock(target, &reason);
  if (!ok) {
    setLastError("could not write '" + p + "': " + reason);
    return 0;
  }
  setLastError(std::string());
  return 1;
}

int writeFile(const TZN::String& path, const TZN::String& contents) {
  FileText text;
  text.head = contents.view();
  return writeFile(path, text, FileWriteOptions(), nullptr);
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
