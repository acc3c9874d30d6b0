// The file-operations table (tzn/fileops.h) as the platform starts: the
// real system calls.
#include "tzn/fileops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdio>

namespace {

// Builds the table of function pointers through which lock.cpp opens, locks and closes files, so a
// test can swap an entry or shorten the wait. Each wrapper passes arguments and result straight
// through and leaves errno untouched, since callers such as takeLock read it next.
constexpr int kDefaultLockWaitMillis = 5000;

// open is variadic, so this gives it a fixed signature; mode counts only when flags can create a
// file.
int sysOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int sysOpenat(int dirFd, const char* path, int flags, mode_t mode) { return ::openat(dirFd, path, flags, mode); }
ssize_t sysRead(int fd, void* buf, std::size_t count) { return ::read(fd, buf, count); }
ssize_t sysWrite(int fd, const void* buf, std::size_t count) { return ::write(fd, buf, count); }
int sysFsync(int fd) { return ::fsync(fd); }
int sysRename(const char* from, const char* to) { return ::rename(from, to); }
int sysLinkat(int fromDirFd, const char* from, int toDirFd, const char* to, int flags) {
  return ::linkat(fromDirFd, from, toDirFd, to, flags);
}
int sysRenameat(int fromDirFd, const char* from, int toDirFd, const char* to) {
  return ::renameat(fromDirFd, from, toDirFd, to);
}
int sysFlock(int fd, int operation) { return ::flock(fd, operation); }
int sysFchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int sysFchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int sysClose(int fd) { return ::close(fd); }

}  // namespace

namespace TZN {

FileOps defaultFileOps() {
  FileOps ops;
  ops.open = sysOpen;
  ops.openat = sysOpenat;
  ops.read = sysRead;
  ops.write = sysWrite;
  ops.fsync = sysFsync;
  ops.rename = sysRename;
  ops.linkat = sysLinkat;
  ops.renameat = sysRenameat;
  ops.flock = sysFlock;
  ops.fchmod = sysFchmod;
  ops.fchown = sysFchown;
  ops.close = sysClose;
  ops.createHashState = XXH3_createState;
  // takeLock polls every 10 ms, so 5000 allows one unchanged holder about 500 polls; a new holder
  // restarts the count.
  ops.lockWaitMillis = kDefaultLockWaitMillis;
  return ops;
}

// Built on first call, then shared process-wide: a change through the reference reaches later
// callers until undone.
FileOps& fileOps() {
  static FileOps ops = defaultFileOps();
  return ops;
}

}  // namespace TZN
