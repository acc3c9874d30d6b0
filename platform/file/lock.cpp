// The sidecar lock of writeFile and holdFileLock: taking it, queueing
// behind its holders, repairing a lock another run left, and naming who
// holds it.
#include "tzn/tznfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "fileservices.h"
#include "tzn/fileops.h"
#include "tzn/trust.h"

namespace TZN {
namespace fileservices {
namespace {

// The lock always lets its owner read and write it; beyond that it gets
// the file's own read and write bits, so every writer of the file can open it.
constexpr mode_t kLockOwnerBits = 0600;
constexpr long kLockPollMillis = 10;

// Guards the held locks and the lock last given up on.
std::mutex& lockMutex() {
  static std::mutex mutex;
  return mutex;
}

void sleepMillis(long millis) {
  struct timespec ts;
  ts.tv_sec = millis / 1000;
  ts.tv_nsec = (millis % 1000) * 1000000L;
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Who owns what writeFile creates for a file: the file's owner and group,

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
bool openLock(const Target& target, const FileOwner& owner, mode_t lockMode, UniqueFd* out, struct stat* denied,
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
                userName(st.st_uid) + ":" + groupName(st.st_gid) + ", mode " + modeText(st.st_mode) +
                "); fix, as root or its owner: chown " + userName(owner.uid) + ":" + groupName(owner.gid) + " '" +
                lockPath + "' && chmod " + modeText(lockMode) + " '" + lockPath + "'";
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
  // A lock just created is this process's own, with the umask's mode; one
  // an earlier run left is repaired when the handover rule allows it. One
  // with a second name, or somebody else's, is left as it is: whoever put
  // it there chose the file, so its owner and mode are not this run's to
  // change.
  if (st.st_uid == ::geteuid() || ::geteuid() == 0) (void)handOver(fd.get(), lockPath, owner, lockMode);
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

// The held locks, by resolved path; guarded by lockMutex.
std::map<std::string, HeldLock>& heldLocks() {
  static std::map<std::string, HeldLock> locks;
  return locks;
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
bool ownerOf(const Target& target, FileOwner* owner, mode_t* lockMode, std::string* reason) {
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
// path; guarded by lockMutex.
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


}  // namespace

// The lock for a write of target: the one this process holds (marked as
// used by a write), or a new one taken now (and given up when *lock goes
// away). *created tells whether its lock file was made by this call.
bool lockForWrite(const Target& target, UniqueFd* lock, int* fd, bool* created, std::string* reason) {
  {
    std::lock_guard<std::mutex> guard(lockMutex());
    const auto held = heldLocks().find(target.path);
    if (held != heldLocks().end()) {
      held->second.wrote = true;
      *fd = held->second.fd;
      *created = false;
      return true;
    }
  }
  FileOwner owner;
  mode_t lockMode = kLockOwnerBits;
  if (!ownerOf(target, &owner, &lockMode, reason)) return false;
  const std::string lockPath = lockPathOf(target);
  long waitMillis = TZN::fileOps().lockWaitMillis;
  {
    // This process already waited its time for this lock (holdFileLock):
    // the write tries once more instead of waiting all over again.
    std::lock_guard<std::mutex> guard(lockMutex());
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

bool probeLock(const Target& target, std::string* reason) {
  {
    std::lock_guard<std::mutex> guard(lockMutex());
    if (heldLocks().find(target.path) != heldLocks().end()) return true;
  }
  const std::string lockPath = lockPathOf(target);
  struct stat st {};
  if (::lstat(lockPath.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *reason = "cannot look at the lock file '" + lockPath + "': " + errnoText(errno);
      return false;
    }
    if (::faccessat(AT_FDCWD, target.folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      *reason = "cannot open the lock file '" + lockPath + "': " + errnoText(errno);
      return false;
    }
    return true;
  }
  if (S_ISLNK(st.st_mode)) {
    *reason = "its lock file '" + lockPath + "' is a symbolic link; remove it (rm '" + lockPath + "')";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *reason = "its lock file '" + lockPath + "' is not a regular file; remove it";
    return false;
  }
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  UniqueFd fd(TZN::fileOps().open(lockPath.c_str(), O_RDWR | flags, 0));
  const int error = errno;
  if (!fd.valid() && error == EACCES) fd = UniqueFd(TZN::fileOps().open(lockPath.c_str(), O_RDONLY | flags, 0));
  if (!fd.valid()) {
    // A writer may replace a lock it cannot open once nobody holds it.
    if (error == EACCES && lockHolder(st) == 0 &&
        ::faccessat(AT_FDCWD, target.folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) {
      return true;
    }
    *reason = "cannot open its lock file '" + lockPath + "': " + errnoText(error);
    return false;
  }
  long waitMillis = TZN::fileOps().lockWaitMillis;
  {
    std::lock_guard<std::mutex> guard(lockMutex());
    if (gaveUpOn() == target.path) waitMillis = 0;
  }
  // Closing the descriptor lets the lock go.
  return takeLock(fd.get(), lockPath, waitMillis, reason);
}

void markSweptUnderHeldLock(const Target& target) {
  std::lock_guard<std::mutex> guard(lockMutex());
  const auto held = heldLocks().find(target.path);
  if (held != heldLocks().end()) held->second.swept = true;
}

bool sweptUnderHeldLock(const Target& target) {
  std::lock_guard<std::mutex> guard(lockMutex());
  const auto held = heldLocks().find(target.path);
  return held != heldLocks().end() && held->second.swept;
}

}  // namespace fileservices
}  // namespace TZN

using namespace TZN;
using namespace TZN::fileservices;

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
      std::lock_guard<std::mutex> guard(lockMutex());
      gaveUpOn() = target.path;
    }
    setLastError("could not lock '" + p + "': " + reason);
    return 0;
  }
  if (lock.valid()) {
    std::lock_guard<std::mutex> guard(lockMutex());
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
    std::lock_guard<std::mutex> guard(lockMutex());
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

