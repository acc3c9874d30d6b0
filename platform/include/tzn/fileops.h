// The table of system calls through which the platform's file services
// (tznfile.h), the trust unit (trust.h) and the key store of the encryption
// service (cry.h) reach the file system.
//
// A test replaces entries to inject faults (a write that stops short, an
// fsync or rename that fails, a lock that cannot be taken, no hashing state
// to be had) or to record the calls, and checks what the services leave
// behind. Production code never changes the table. Not installed; only the
// platform and tests include it.
//
// Calling sequence in a test:
//   TZN::ScopedFileOps guard;                    // restores the table at scope exit
//   TZN::fileOps().rename = [](const char*, const char*) { errno = EIO; return -1; };
//   EXPECT_EQ(0, writeFile(path, text));
#ifndef TZN_FILEOPS_H
#define TZN_FILEOPS_H

#include <sys/types.h>

#include <cstddef>

// The hashing state of libxxhash (XXH3_state_t), declared here so that
// users of the table need not include <xxhash.h>.
struct XXH3_state_s;

namespace TZN {

// The primitive calls of the file services. Each system-call entry behaves
// like the system call of the same name (result and errno).
struct FileOps {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*openat)(int dirFd, const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, std::size_t count);
  ssize_t (*write)(int fd, const void* buf, std::size_t count);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*linkat)(int fromDirFd, const char* from, int toDirFd, const char* to, int flags);
  int (*renameat)(int fromDirFd, const char* from, int toDirFd, const char* to);
  int (*flock)(int fd, int operation);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*close)(int fd);
  // Makes the state in which writeFile hashes the target piece by piece
  // (XXH3_createState); nullptr means no hash can be made.
  XXH3_state_s* (*createHashState)();
  // How long writeFile waits for another writer's lock before it gives up.
  int lockWaitMillis;
};

// The table in use (process-wide, not guarded: change it only while no
// other thread uses the file services).
FileOps& fileOps();

// The table as the library starts: the real system calls.
FileOps defaultFileOps();

// Saves the table on construction and puts it back on destruction.
class ScopedFileOps {
 public:
  ScopedFileOps() : saved_(fileOps()) {}
  ~ScopedFileOps() { fileOps() = saved_; }
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;

 private:
  FileOps saved_;
};

}  // namespace TZN

#endif  // TZN_FILEOPS_H
