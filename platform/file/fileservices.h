// Inside the file services (tzn/tznfile.h): what the atomic write, the
// locks and the backups share. Not for use outside platform/file.
#ifndef TZN_PLATFORM_FILE_FILESERVICES_H
#define TZN_PLATFORM_FILE_FILESERVICES_H

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "tzn/trust.h"

namespace TZN {
namespace fileservices {

// A file created by writeFile may hold credentials: owner only.
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kPermissionBits = 07777;
// Temporary names are pid-based; a few attempts step over leftovers of a
// killed run that had the same pid.
constexpr int kTempNameAttempts = 16;
constexpr std::size_t kReadChunk = 64 * 1024;

inline std::string errnoText(int err) { return std::strerror(err); }

// Removes a file when it goes away, unless it was committed (renamed or
// linked into place).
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

// The file a path names once symlinks are resolved.
struct Target {
  std::string path;    // absolute, no symlinks
  std::string folder;  // the folder holding it
  std::string name;    // its name in that folder
};

// Fills t from an absolute path without symlinks.
void splitPath(const std::string& full, Target* t);
// Resolves path to the file it names; a path whose file does not exist yet
// resolves through its folder. Fails (with a reason) when the folder is
// missing or the path is a symlink to a missing file.
bool resolveTarget(const std::string& path, Target* out, std::string* reason);
// pathTrusted (tzn/trust.h), then the file the path names.
bool trustedTarget(const std::string& path, Target* target, std::string* reason);
// Sets the text lastFileError gives.
void setLastError(std::string text);

// --- locks (lock.cpp) ---

// The lock for a write of target: the one this process holds (marked as
// used by a write), or a new one taken now (and given up when *lock goes
// away). *created tells whether its lock file was made by this call.
bool lockForWrite(const Target& target, UniqueFd* lock, int* fd, bool* created, std::string* reason);
// Whether the lock of target could be taken now, without creating,
// repairing or keeping anything: an existing lock is opened and taken (a
// held one waited for as lockForWrite waits) and let go; a missing one
// needs a folder this process may write.
bool probeLock(const Target& target, std::string* reason);
// Notes that the folder of target was swept while this process held its
// lock (holdFileLock); sweptUnderHeldLock tells whether that happened.
void markSweptUnderHeldLock(const Target& target);
bool sweptUnderHeldLock(const Target& target);

// --- backups (backup.cpp) ---

// Keeps the file at target (described by st) under a new timestamped name
// beside it; *backupPath gets that name.
bool makeBackup(const Target& target, const struct stat& st, const std::string& backupStamp,
                std::string* backupPath, std::string* reason);

}  // namespace fileservices
}  // namespace TZN

#endif  // TZN_PLATFORM_FILE_FILESERVICES_H
