// Backups of a file writeFile replaces: a second name for the very file
// where the file system allows it, else a copy with its mode and owner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "fileservices.h"
#include "tzn/fileops.h"
#include "tzn/tznfile.h"
#include "tzn/trust.h"

namespace TZN {
namespace fileservices {
namespace {

// Backups of one microsecond: NAME.STAMP.bak, then NAME.STAMP-2.bak and on
// (a bound only against a folder that refuses every name the same way).
constexpr long kBackupNameAttempts = 1000000;

// Copies the open file from into the new file at path, owned and moded as
// st says; the fallback where a hard link cannot be made.
bool copyInto(int from, const std::string& path, const struct stat& st, std::string* reason) {
  UniqueFd to(TZN::fileOps().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kNewFileMode));
  if (!to.valid()) {
    *reason = errnoText(errno);
    return false;
  }
  TempFileGuard guard(path);
  giveNewFileTo(to.get(), FileOwner{st.st_uid, st.st_gid});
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
    const int error = writeAll(to.get(), buffer.get(), static_cast<std::size_t>(n));
    if (error != 0) {
      *reason = writeFailureText(error);
      return false;
    }
  }
  if (TZN::fileOps().fsync(to.get()) != 0 || to.close() != 0) {
    *reason = errnoText(errno);
    return false;
  }
  guard.commit();
  return true;
}

}  // namespace

// Keeps the file at target (described by st) under a new timestamped name
// beside it; *backupPath gets that name. A hard link keeps the very file,
// bytes, mode, owner and group alike, at no cost; where links are refused,
// a copy with the same mode, owner and group is made instead.
bool makeBackup(const Target& target, const struct stat& st, const std::string& backupStamp,
                std::string* backupPath, std::string* reason) {
  const std::string stamp = backupStamp.empty() ? utcTimeStamp() : backupStamp;
  if (stamp.empty() || stamp.find('/') != std::string::npos) {
    *reason = "cannot keep a backup of it: the time is unknown";
    return false;
  }
  const std::string stem = target.folder + "/" + target.name + "." + stamp;
  for (long attempt = 1; attempt <= kBackupNameAttempts; ++attempt) {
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

}  // namespace fileservices
}  // namespace TZN

std::string utcTimeStamp() {
  timespec now {};
  tm utc {};
  char stamp[40];
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::gmtime_r(&now.tv_sec, &utc) == nullptr ||
      std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc) == 0) {
    return std::string();
  }
  char fraction[32];
  std::snprintf(fraction, sizeof fraction, ".%06ldZ", static_cast<long>(now.tv_nsec / 1000));
  return std::string(stamp) + fraction;
}
