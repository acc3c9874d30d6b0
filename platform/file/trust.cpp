// The trust unit: the checks made before a path, a key folder or a key file
// is trusted and before a file is handed over, and the descriptor, owner
// and temporary-file helpers they share (tzn/trust.h).
#include "tzn/trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "tzn/fileops.h"

namespace {

constexpr mode_t kPermissionBits = 07777;

// Whether others may rename or remove entries of the folder described by
// st: writable by others without the sticky bit.
bool openToOthers(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0;
}

std::string openFolderReason(const std::string& folder, const struct stat& st) {
  return "the folder '" + folder + "' on its path may be written by anyone (mode " + TZN::modeText(st.st_mode) +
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

}  // namespace

namespace TZN {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) fileOps().close(fd_);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) fileOps().close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  const int fd = fd_;
  fd_ = -1;
  return fileOps().close(fd);
}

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

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned int>(mode & kPermissionBits));
  return text;
}

int writeAll(int fd, const void* data, std::size_t length) {
  const char* text = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = fileOps().write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return kWriteStoppedShort;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
  return 0;
}

std::string writeFailureText(int result) {
  return result == kWriteStoppedShort ? std::string("the write stopped short") : std::string(std::strerror(result));
}

std::string handoverProblem(int fd, const std::string& path, const FileOwner& expected) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "cannot look at '" + path + "': " + std::strerror(errno);
  // A second name means some other file was linked in its place: whoever
  // made the link chose the file, so it is not this run's to give away.
  if (!S_ISREG(st.st_mode)) {
    return "'" + path + "' is not a regular file, so it was not given to " + userName(expected.uid) +
           "; nothing was changed; remove it (rm -r '" + path + "') and run the command again";
  }
  if (st.st_nlink != 1) {
    return "'" + path + "' has " + std::to_string(static_cast<unsigned long>(st.st_nlink)) +
           " names (a hard link to another file may have been planted there), so it was not given to " +
           userName(expected.uid) + "; nothing was changed; remove it (rm '" + path +
           "') and run the command again";
  }
  if (st.st_uid != ::geteuid() && st.st_uid != expected.uid) {
    return "'" + path + "' belongs to " + userName(st.st_uid) + ", not to you or " + userName(expected.uid) +
           ", so it may have been planted and was not given away; nothing was changed; remove it (rm '" + path +
           "') and run the command again";
  }
  return std::string();
}

void giveTo(int fd, const struct stat& st, const FileOwner& owner) {
  if (st.st_uid == owner.uid && st.st_gid == owner.gid) return;
  if (fileOps().fchown(fd, owner.uid, owner.gid) != 0 && st.st_gid != owner.gid) {
    fileOps().fchown(fd, static_cast<uid_t>(-1), owner.gid);
  }
}

void giveNewFileTo(int fd, const FileOwner& owner) {
  struct stat created {};
  created.st_uid = ::geteuid();
  created.st_gid = ::getegid();
  giveTo(fd, created, owner);
}

std::string handOver(int fd, const std::string& path, const FileOwner& owner, mode_t mode) {
  std::string problem = handoverProblem(fd, path, owner);
  if (!problem.empty()) return problem;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "cannot look at '" + path + "': " + std::strerror(errno);
  giveTo(fd, st, owner);
  // After fchown, which may clear set-id bits.
  if (mode != static_cast<mode_t>(-1) && (st.st_mode & kPermissionBits) != mode) fileOps().fchmod(fd, mode);
  return std::string();
}

void sweepTemporaries(int folderFd, const std::function<bool(const char* name, long* pid)>& pidOf,
                      long maxAgeSeconds) {
  const int listFd = ::dup(folderFd);
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return;
  }
  std::vector<std::string> stale;
  const time_t now = ::time(nullptr);
  const long self = static_cast<long>(::getpid());
  while (const dirent* e = ::readdir(dir)) {
    long pid = 0;
    if (!pidOf(e->d_name, &pid) || pid <= 0 || pid == self) continue;
    bool gone = ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    if (!gone && maxAgeSeconds >= 0) {
      struct stat info {};
      gone = ::fstatat(folderFd, e->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && now - info.st_mtime > maxAgeSeconds;
    }
    if (gone) stale.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) ::unlinkat(folderFd, name.c_str(), 0);
}

bool keyOwnerTrusted(uid_t uid, long installationOwner) {
  return uid == ::geteuid() || uid == 0 || (installationOwner >= 0 && uid == static_cast<uid_t>(installationOwner));
}

namespace {

// The owner the fix commands name: the installation owner when known, else
// the running user.
std::string rightfulOwner(long installationOwner) {
  return userName(installationOwner >= 0 ? static_cast<uid_t>(installationOwner) : ::geteuid());
}

std::string plantedKeyText(const std::string& path, uid_t owner, long installationOwner) {
  return "key file '" + path + "' belongs to " + userName(owner) +
         ", not to you, root or the installation owner, so it may have been planted; if it is the "
         "installation's own key, fix with: chown " +
         rightfulOwner(installationOwner) + " '" + path + "'";
}

}  // namespace

std::string keyFolderProblem(const std::string& folder, const struct stat& st, long installationOwner) {
  if (!S_ISDIR(st.st_mode)) {
    return "key folder '" + folder + "' is not a folder; remove it or set TAVREN_KEYSTORE to a folder";
  }
  if (!keyOwnerTrusted(st.st_uid, installationOwner)) {
    return "key folder '" + folder + "' belongs to " + userName(st.st_uid) +
           ", not to you, root or the installation owner, so its keys may have been planted; if it is the "
           "installation's own, fix with: chown " +
           rightfulOwner(installationOwner) + " '" + folder + "'";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "key folder '" + folder + "' is writable by group or others (mode " + modeText(st.st_mode) +
           "), so anyone could plant a key in it; check its keys, then fix with: chmod 700 '" + folder + "'";
  }
  return std::string();
}

std::string keyFileProblem(const std::string& path, const struct stat& st, long installationOwner) {
  if (!S_ISREG(st.st_mode)) return "key file '" + path + "' is not a regular file; remove or replace it";
  // Checked before a byte is read: a key somebody else made, or one others
  // could have copied or changed, is not used, whatever it holds.
  if (!keyOwnerTrusted(st.st_uid, installationOwner)) return plantedKeyText(path, st.st_uid, installationOwner);
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return "key file '" + path + "' is open to group or others (mode " + modeText(st.st_mode) +
           "); fix with: chmod 600 '" + path + "'";
  }
  return std::string();
}

std::string unreadableKeyProblem(const std::string& path, const struct stat& st, long installationOwner) {
  if (!keyOwnerTrusted(st.st_uid, installationOwner)) return plantedKeyText(path, st.st_uid, installationOwner);
  if (st.st_uid != ::geteuid()) {
    return "could not open key file '" + path + "': it belongs to " + userName(st.st_uid) +
           " and you may not read it; fix with: chown " + rightfulOwner(installationOwner) + " '" + path + "'";
  }
  return std::string();
}

namespace {

// As many links as the kernel follows in resolving one path (its ELOOP
// limit): a path that needs more cannot be opened either. The walk counts
// every link it follows, in the path and in the targets it walks, so its
// work stays bounded however the links branch.
constexpr int kMaxLinks = 40;

// The target text of the link at path, "" when it cannot be read.
std::string linkText(const std::string& path) {
  std::vector<char> text(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < text.size()) return std::string(text.data(), static_cast<std::size_t>(n));
    text.resize(text.size() * 2);
  }
}

// pathTrusted, with *linksLeft links still to be followed in this walk.
bool walkTrusted(const std::string& path, std::string* reason, std::string* plain, int* linksLeft) {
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
      if (--*linksLeft < 0) {
        *reason = "'" + path + "' goes through more than " + std::to_string(kMaxLinks) +
                  " symbolic links, more than the system follows; nothing was used; fix: name the file by a "
                  "path with fewer links";
        return false;
      }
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
      // The link's target as it is written is a path like any other: a link
      // on it (one that another user made in a folder of theirs, pointing
      // at a file of root's) is held to the same rules as one on the path.
      const std::string target = linkText(walked);
      if (!target.empty()) {
        const std::string::size_type folderEnd = walked.rfind('/');
        const std::string next =
            target[0] == '/' ? target : walked.substr(0, folderEnd == 0 ? 1 : folderEnd) + "/" + target;
        if (!walkTrusted(next, reason, nullptr, linksLeft)) return false;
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

}  // namespace

bool pathTrusted(const std::string& path, std::string* reason, std::string* plain) {
  // The system reads a path only up to a zero byte: what follows it would
  // be checked here and never opened, so such a path names nothing.
  const std::string::size_type zero = path.find('\0');
  if (zero != std::string::npos) {
    *reason = "'" + path.substr(0, zero) + "' is followed by a zero byte and more text in the path given; "
              "nothing was used; fix: remove the zero byte from the path where it is set";
    return false;
  }
  int linksLeft = kMaxLinks;
  return walkTrusted(path, reason, plain, &linksLeft);
}

namespace {

std::string trimmedText(const std::string& text) {
  const std::string::size_type begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return std::string();
  const std::string::size_type end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The values of keys in the section [section] of the ini file at path, as
// the driver manager reads them: section names and keys compared ignoring
// letter case, blanks around them and around the value left out, lines
// starting with ";" or "#" skipped, the first occurrence of a key counting.
std::vector<std::string> iniValues(const std::string& path, const std::string& section,
                                   const std::vector<std::string>& keys) {
  std::vector<std::string> values(keys.size());
  std::vector<bool> seen(keys.size(), false);
  std::ifstream in(path);
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    const std::string text = trimmedText(line);
    if (text.empty() || text[0] == ';' || text[0] == '#') continue;
    if (text[0] == '[') {
      const std::string::size_type close = text.find(']');
      inSection = close != std::string::npos && sameIgnoringCase(trimmedText(text.substr(1, close - 1)), section);
      continue;
    }
    const std::string::size_type eq = text.find('=');
    if (!inSection || eq == std::string::npos) continue;
    const std::string key = trimmedText(text.substr(0, eq));
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (!seen[k] && sameIgnoringCase(key, keys[k])) {
        values[k] = trimmedText(text.substr(eq + 1));
        seen[k] = true;
      }
    }
  }
  return values;
}

bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

void addExisting(std::vector<std::string>* files, const std::string& path) {
  if (!exists(path)) return;
  for (const std::string& f : *files) {
    if (f == path) return;
  }
  files->push_back(path);
}

// A driver as odbc.ini or a connection string names it: a library path
// (holding a "/"), or a driver's section in odbcinst.ini.
void addDriver(std::vector<std::string>* files, const std::string& driver, const std::string& odbcinst) {
  if (driver.empty()) return;
  if (driver.find('/') != std::string::npos) {
    addExisting(files, driver);
    return;
  }
  for (const std::string& library : iniValues(odbcinst, driver, {"Driver", "Setup"})) {
    if (library.find('/') != std::string::npos) addExisting(files, library);
  }
}

}  // namespace

namespace {

// odbcConfigurationFiles, the configuration files apart from the libraries.
void odbcConfiguration(const std::string& dataSource, const std::string& driver, std::vector<std::string>* files,
                       std::vector<std::string>* libraries) {
  const char* userIni = std::getenv("ODBCINI");
  const char* home = std::getenv("HOME");
  const std::string user = userIni != nullptr && *userIni != '\0'
                               ? std::string(userIni)
                               : (home != nullptr && *home != '\0' ? std::string(home) + "/.odbc.ini" : std::string());
  const char* sysFolder = std::getenv("ODBCSYSINI");
  const std::string system = sysFolder != nullptr && *sysFolder != '\0' ? std::string(sysFolder) : std::string("/etc");
  const std::string systemIni = system + "/odbc.ini";
  const std::string odbcinst = system + "/odbcinst.ini";
  addExisting(files, user);
  addExisting(files, systemIni);
  addExisting(files, odbcinst);
  if (!driver.empty()) {
    addDriver(libraries, driver, odbcinst);
  } else if (!dataSource.empty()) {
    // The user's data sources come before the system's, as the driver
    // manager looks them up.
    std::string named = exists(user) ? iniValues(user, dataSource, {"Driver"})[0] : std::string();
    if (named.empty() && exists(systemIni)) named = iniValues(systemIni, dataSource, {"Driver"})[0];
    addDriver(libraries, named, odbcinst);
  }
}

}  // namespace

std::vector<std::string> odbcConfigurationFiles(const std::string& dataSource, const std::string& driver) {
  std::vector<std::string> files;
  std::vector<std::string> libraries;
  odbcConfiguration(dataSource, driver, &files, &libraries);
  files.insert(files.end(), libraries.begin(), libraries.end());
  return files;
}

std::string odbcConfigurationProblem(const std::string& dataSource, const std::string& driver) {
  if (::geteuid() != 0) return std::string();
  std::vector<std::string> files;
  std::vector<std::string> libraries;
  odbcConfiguration(dataSource, driver, &files, &libraries);
  const std::size_t configurationFiles = files.size();
  files.insert(files.end(), libraries.begin(), libraries.end());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& file = files[i];
    std::string reason;
    if (!pathTrusted(file, &reason)) return reason;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;
    const std::string what = i < configurationFiles ? "the ODBC configuration file '" : "the ODBC driver library '";
    if (st.st_uid != 0 && st.st_uid != ::geteuid() && st.st_uid != ::getuid()) {
      return what + file + "' belongs to " + userName(st.st_uid) +
             ", not to root, so that user could choose the driver code this root run would load; nothing was "
             "tested: fix with: chown root '" +
             file + "' (or point ODBCINI or ODBCSYSINI at a configuration root owns)";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return what + file + "' may be written by group or others (mode " + modeText(st.st_mode) +
             "), so they could choose the driver code this root run would load; nothing was tested: fix with: "
             "chmod go-w '" +
             file + "'";
    }
  }
  return std::string();
}

}  // namespace TZN
