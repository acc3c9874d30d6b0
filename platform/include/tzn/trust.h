// The trust unit: who may plant the files the tool reads, and what it may
// give away. The one home of every check the file services (tznfile.h),
// the encryption service's key store (cry.h) and the commands make before
// they trust a path, a key folder, a key file or an ODBC configuration
// file, and before they hand a file over to another owner; and of the
// small descriptor and text helpers those checks share.
//
// Rules, in the manner of ssh's StrictModes and the kernel's
// protected_symlinks:
//   - A path is used only when every symbolic link on it belongs to root or
//     to the owner of what it points to, and no folder it passes through
//     may be written by others without the sticky bit (pathTrusted).
//   - Key folder: a real folder, owned by the running user, root or the
//     installation owner, not writable by group or others. Key file: a
//     regular file opened without following links, owned likewise, with no
//     group or other permission bits (keyFolderProblem, keyFileProblem).
//   - A file is handed over (fchown, fchmod) only when it was opened
//     without following links and is a regular file with one link, owned
//     by the running user or by the one it is handed to (handOver).
//   - As root, an ODBC configuration file or driver library is used only
//     when root or the running user owns it and neither group nor others
//     may write it, on a path pathTrusted accepts (odbcConfigurationProblem).
// Each refusal is one text that names the path, what is wrong and the
// command that fixes it; the caller reports it and changes nothing.
//
// Every system call the checks and helpers make on a descriptor they own
// goes through the file-operations table (tzn/fileops.h), so that injected
// faults reach them as they reach the file services.
#ifndef TZN_TRUST_H
#define TZN_TRUST_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace TZN {

// Owns a file descriptor; closes it (through the file-operations table)
// when it goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes what it held and owns fd instead.
  void reset(int fd = -1);
  // Hands the descriptor over to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and returns close's result: some file systems report a
  // failed write only here, so a file about to be committed must check it.
  int close();

 private:
  int fd_ = -1;
};

// A user's or a group's name for messages, or the number when it has none.
std::string userName(uid_t uid);
std::string groupName(gid_t gid);
// The permission bits of mode as four octal digits ("0640").
std::string modeText(mode_t mode);

// Writes all length bytes of data to fd through the file-operations
// table, again after EINTR. Returns 0; the errno of a failed write; or
// kWriteStoppedShort when a write wrote nothing.
constexpr int kWriteStoppedShort = -1;
int writeAll(int fd, const void* data, std::size_t length);
// What a nonzero result of writeAll means, for a message.
std::string writeFailureText(int result);

// An owner and group to give a file to.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The rule before any fchown or fchmod of a file that was not just created
// exclusively by this process: fd was opened with O_NOFOLLOW (the caller's
// part), and is a regular file with one link, owned by the running user or
// by expected. Returns "" when it may be handed over, else the refusal
// (naming path).
std::string handoverProblem(int fd, const std::string& path, const FileOwner& expected);

// Gives the open file fd, described by st, to owner where this process may:
// root gives it away; anyone else may at least set a group it belongs to.
// Failing is allowed: the ownership is then the creator's. Nothing happens
// when it already has that owner and group. REQUIRES: fd is a file this
// process created exclusively, or one handoverProblem passed.
void giveTo(int fd, const struct stat& st, const FileOwner& owner);
// giveTo for a file this process has just created exclusively (O_EXCL,
// O_NOFOLLOW), which belongs to its effective user and group.
void giveNewFileTo(int fd, const FileOwner& owner);
// Checks fd with handoverProblem, then gives it to owner and, when mode is
// not (mode_t)-1 and differs, sets that mode. Returns "" when done (or
// nothing needed doing), else the refusal; a refused file is not touched.
std::string handOver(int fd, const std::string& path, const FileOwner& owner, mode_t mode);

// Removes the temporary files that writers killed in mid-write left in the
// open folder folderFd: each entry for which pidOf gives the writer's
// process number (and true) is removed when that process is gone, or, with
// maxAgeSeconds >= 0, when it is older than that (a process number may have
// been given to another process since). This process's own are kept.
// Files this user may not remove stay; nothing is reported.
void sweepTemporaries(int folderFd, const std::function<bool(const char* name, long* pid)>& pidOf,
                      long maxAgeSeconds);

// The trust rules for the file at path, as the path is written and as it
// resolves: each symbolic link on it must belong to root or to the owner of
// what it points to, and no folder it passes through may be written by
// others without the sticky bit; what a link points to, as the link writes
// it, is held to the same rules. Parts of the path that do not exist yet
// end the walk: whatever creates them reports their absence. Returns false
// with *reason naming the link or folder, what is wrong and the fix. When
// plain is given, it gets the path as walked if the walk found it to be its
// own resolution (absolute, no "." or "..", no link on it, every part but
// perhaps the last there); it is left empty otherwise. A path holding a
// zero byte, or one whose walk follows more than 40 links (the system's
// own limit), is refused.
bool pathTrusted(const std::string& path, std::string* reason, std::string* plain = nullptr);

// Whether uid may own key folders and key files: the running user, root,
// or installationOwner (-1: not known).
bool keyOwnerTrusted(uid_t uid, long installationOwner);
// The refusal for the key folder folder described by st (from fstat of a
// descriptor opened without following links), or "" when it is trusted.
// The fix names installationOwner (the running user when -1).
std::string keyFolderProblem(const std::string& folder, const struct stat& st, long installationOwner);
// The refusal for the key file path described by st, or "" when trusted.
std::string keyFileProblem(const std::string& path, const struct stat& st, long installationOwner);
// The refusal for a key file this user could not open (EACCES) and that
// lstat describes as st, or "" when its owner is trusted and it is ours.
std::string unreadableKeyProblem(const std::string& path, const struct stat& st, long installationOwner);

// The files of the ODBC configuration that decide which driver library
// serves a connection to the data source dataSource (a DSN) or, when driver
// is not empty, to that driver (a connection string's DRIVER: a library
// path, or a driver's name in odbcinst.ini): the user's odbc.ini (ODBCINI,
// else $HOME/.odbc.ini), the system's odbc.ini and odbcinst.ini (in the
// folder ODBCSYSINI names, else /etc), and the driver libraries they name
// for it ("Driver" and "Setup" of its sections; a library named without a
// folder is found by the loader in the system's folders and is not
// listed). Files that do not exist are left out.
std::vector<std::string> odbcConfigurationFiles(const std::string& dataSource, const std::string& driver);
// For a run as root: the refusal for the first of odbcConfigurationFiles
// that is not owned by root or the running user, that group or others may
// write, or whose path pathTrusted refuses; "" when all pass, and always
// "" when the process does not run as root (a user's own configuration is
// that user's business).
std::string odbcConfigurationProblem(const std::string& dataSource, const std::string& driver);

}  // namespace TZN

#endif  // TZN_TRUST_H
