// Test helpers; see testsupport.h.
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include "tzn/msg.h"
#include "tzn/ras1.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio_ext.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Scratch folders, stream redirection, file tree snapshots and child processes for the tests.
// Several helpers work by changing state of the whole process, such as environment variables or
// the descriptors behind standard streams, and undo the redirections in their destructors, so the
// order in which such objects live and die matters. runProcess starts children with this process's
// environment, which is how variables set here reach the tools under test. canSwitchUsers and
// decryptIndependently are built on it and judge by its exit status. The tree helpers use lstat,
// so a symbolic link is handled as itself and not followed.
extern char** environ;

namespace tzntest {

// runProcess compares this by content, not by address, so an equal string built elsewhere works
// too. The hex escape ends at "u", which is no hex digit.
const char* const kUnset = "\x01unset";

namespace {
std::string tmpBase() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? t : "/tmp";
}
}  // namespace

namespace {
constexpr std::size_t kGuardBytes = 16;
}  // namespace

// ptr_ can be taken here because bytes_ is declared first and so is built first. The vector must
// never be resized afterwards, or ptr_ would dangle.
RequestBuffer::RequestBuffer() : bytes_(TZN_REQUEST_CAPACITY + kGuardBytes, 'Z'), ptr_(bytes_.data()) {
  std::fill(bytes_.begin(), bytes_.begin() + TZN_REQUEST_CAPACITY, '\0');
}

bool RequestBuffer::guardIntact() const {
  // The first byte checked is the one right behind the capacity, so even a terminator written one
  // past the end shows.
  for (std::size_t i = TZN_REQUEST_CAPACITY; i < bytes_.size(); ++i) {
    if (bytes_[i] != 'Z') return false;
  }
  return true;
}

TempDir::TempDir() {
  std::string templ = tmpBase() + "/tzntest.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy of the name.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() { removeTree(path_); }

void removeTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);  // a test may have made it read-only
    // Children go first, since rmdir takes only an empty folder.
    for (const std::string& name : listDir(path)) removeTree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void makeDirs(const std::string& path, mode_t mode) {
  std::string::size_type pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash. "/a/b" makes "/a" and then, when no slash is
    // left and pos is npos, the whole "/a/b". Results of mkdir are ignored, so parents that exist
    // already do no harm.
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (!part.empty()) mkdir(part.c_str(), mode);
  }
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeWholeFile(const std::string& path, const std::string& contents, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The mode given to open is cut by the umask and has no effect on a file that existed already;
  // this sets it exactly.
  fchmod(fd, mode);
  close(fd);
}

TraceCapture::TraceCapture(const char* levels) : path_(dir_.file("trace.log")) {
  setenv("TAVREN_TRACE", levels, 1);
  setenv("TAVREN_TRACE_FILE", path_.c_str(), 1);
  RAS1_Reconfigure();
}

// The body runs before dir_ is destroyed, so tracing is reconfigured while the log's folder still
// exists.
TraceCapture::~TraceCapture() {
  unsetenv("TAVREN_TRACE");
  unsetenv("TAVREN_TRACE_FILE");
  RAS1_Reconfigure();
}

std::string TraceCapture::text() const { return fileExists(path_) ? readWholeFile(path_) : std::string(); }

bool fileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Collects all names before returning, so removeTree can delete entries without a directory stream
// open on the folder. A folder that cannot be opened gives an empty list.
std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool canSwitchUsers() {
  if (::geteuid() != 0) return false;
  // A user id no account uses: setpriv must work for any.
  const ProcessResult r =
      runProcess({"/usr/bin/setpriv", "--reuid=64999", "--regid=64999", "--clear-groups", "/bin/true"});
  // Where setpriv is missing, the child exits with 127, which also counts as no.
  return r.status == 0;
}

std::vector<std::string> asUser(uid_t uid) {
  if (uid == 0) return {};
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
          "--clear-groups"};
}

namespace {
TempDir* g_suiteKeystore = nullptr;
}  // namespace

void SuiteKeystore::open() {
  // Drops the folder of an earlier open, so that calling open twice leaks nothing.
  close();
  g_suiteKeystore = new TempDir();
  ::setenv("TAVREN_KEYSTORE", (g_suiteKeystore->path() + "/keys").c_str(), 1);
}

void SuiteKeystore::close() {
  delete g_suiteKeystore;
  g_suiteKeystore = nullptr;
}

// The owner is changed before the mode because chown can clear the set-user-ID and set-group-ID
// bits. A failed ASSERT_EQ returns from this function only; the caller runs on unless it checks
// for the failure.
void own(const std::string& path, uid_t uid, mode_t mode) {
  ASSERT_EQ(0, ::lchown(path.c_str(), uid, uid)) << path;
  struct stat info {};
  ASSERT_EQ(0, ::lstat(path.c_str(), &info)) << path;
  if (!S_ISLNK(info.st_mode)) {
    ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
  }
}

std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::vector<std::string> pending = {root};
  while (!pending.empty()) {
    const std::string path = pending.back();
    pending.pop_back();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    // The mode is written in decimal with its type bits: a regular file of mode 0644 owned by root
    // starts with "33188 0:0 ".
    std::string what = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + ":" +
                       std::to_string(info.st_gid) + " ";
    if (S_ISDIR(info.st_mode)) {
      for (const std::string& name : listDir(path)) pending.push_back(path + "/" + name);
    } else if (S_ISLNK(info.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      // readlink does not terminate the target, so the length has to come from n.
      what += std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else if (S_ISREG(info.st_mode)) {
      what += readWholeFile(path);
    }
    out[path] = what;
  }
  return out;
}

StreamCapture::StreamCapture(int fd) : fd_(fd) {
  // Text buffered before the capture must reach the old destination, not the file.
  std::fflush(nullptr);
  file_ = tmpBase() + "/tzncapture.XXXXXX";
  std::vector<char> buf(file_.begin(), file_.end());
  buf.push_back('\0');
  int tmp = mkstemp(buf.data());
  if (tmp < 0) throw std::runtime_error("mkstemp failed");
  file_ = buf.data();
  saved_ = dup(fd_);
  dup2(tmp, fd_);
  close(tmp);
}

std::string StreamCapture::finish() {
  if (done_) return text_;
  // Pushes text still in stdio buffers into the file before the descriptor is switched back.
  std::fflush(nullptr);
  dup2(saved_, fd_);
  close(saved_);
  text_ = readWholeFile(file_);
  unlink(file_.c_str());
  // Later calls, including the destructor's, return the stored text and leave the descriptors
  // alone.
  done_ = true;
  return text_;
}

StreamCapture::~StreamCapture() { finish(); }

StdinFeed::StdinFeed(const std::string& text) {
  std::string name = tmpBase() + "/tznstdin.XXXXXX";
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  int tmp = mkstemp(buf.data());
  if (tmp < 0) throw std::runtime_error("mkstemp failed");
  if (!text.empty() && write(tmp, text.data(), text.size()) < 0) throw std::runtime_error("write failed");
  // Duplicated descriptors share one offset, so without this stdin would start at the end of the
  // text.
  lseek(tmp, 0, SEEK_SET);
  // The file lives on without a name until its last descriptor closes, so the destructor has
  // nothing to remove.
  unlink(buf.data());
  // Drop whatever stdin still buffers from an earlier feed before the
  // descriptor changes under it.
  __fpurge(stdin);
  saved_ = dup(0);
  dup2(tmp, 0);
  close(tmp);
  clearerr(stdin);
}

StdinFeed::~StdinFeed() {
  // Unread text of this feed must not be seen by whoever reads the restored stdin.
  __fpurge(stdin);
  dup2(saved_, 0);
  close(saved_);
  clearerr(stdin);
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::pair<std::string, std::string>>& setEnv,
                         int timeoutSeconds) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe(inPipe) != 0 || pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // A child that kept the write end of its own input pipe would never see end of input.
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    // Runs in the child, so the test process keeps its own environment.
    for (const auto& kv : setEnv) {
      if (kv.second == kUnset) {
        unsetenv(kv.first.c_str());
      } else {
        setenv(kv.first.c_str(), kv.second.c_str(), 1);
      }
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and the flushing of stdio
    // buffers inherited from the test process.
    _exit(127);
  }
  // The output pipes report end of file only once every write end is closed, this process's copies
  // included.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  // A child may exit without reading its input; write then fails with an error instead of killing
  // the test process. The setting stays in force after the call.
  signal(SIGPIPE, SIG_IGN);
  ProcessResult r;
  std::size_t written = 0;
  int inFd = inPipe[1];
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool outOpen = true, errOpen = true;
  // Both outputs are drained together, so a child that fills one pipe is not stuck while the other
  // is being read. The loop ends when both are closed, not when the child exits.
  while (outOpen || errOpen) {
    std::vector<pollfd> fds;
    if (outOpen) fds.push_back({outPipe[0], POLLIN, 0});
    if (errOpen) fds.push_back({errPipe[0], POLLIN, 0});
    if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) break;
    for (const pollfd& p : fds) {
      // A hang-up also sets revents, without POLLIN; the read below then returns 0 and marks that
      // stream closed.
      if (p.revents == 0) continue;
      if (p.fd == inFd) {
        ssize_t n = write(inFd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 || written == input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[4096];
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        if (p.fd == outPipe[0]) outOpen = false; else errOpen = false;
      } else {
        (p.fd == outPipe[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  if (inFd >= 0) close(inFd);
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit with 3 gives 3; a child killed at the time limit by SIGKILL, signal 9, gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string binDir() {
  const char* b = std::getenv("TAVREN_TEST_BIN");
  return b != nullptr ? b : "";
}

namespace {

// Whether users other than the owner may pass through every folder from
// "/" down to path.
bool othersMayReach(const std::string& path) {
  std::string at = path;
  for (;;) {
    struct stat st {};
    if (::stat(at.empty() ? "/" : at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (at.empty()) return true;
    // Expects an absolute path: "/a/b" is followed by "/a" and then by the empty string, which
    // stands for "/" and ends the walk.
    at = at.substr(0, at.rfind('/'));
  }
}

// Copies the tree at from to to, files by hard link where the file system
// allows and by copy otherwise, folders 0755 (read and search for all).
void copyTree(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    makeDirs(to, 0755);
    ::chmod(to.c_str(), 0755);
    for (const std::string& name : listDir(from)) copyTree(from + "/" + name, to + "/" + name);
  } else if (S_ISREG(st.st_mode) && ::link(from.c_str(), to.c_str()) != 0) {
    // Reached when the hard link fails, for example because the scratch folder is on another file
    // system.
    writeWholeFile(to, readWholeFile(from), st.st_mode & 0755);
    ::chmod(to.c_str(), (st.st_mode & 0755) | 0444);
  }
}

std::string reachableTool() {
  const std::string bin = binDir();
  if (bin.empty() || othersMayReach(bin)) return bin + "/tavren";
  static TempDir copy;  // removed when the test process ends
  ::chmod(copy.path().c_str(), 0755);
  // The build folder is the parent of bin: "/x/build/bin" gives "/x/build".
  const std::string build = bin.substr(0, bin.rfind('/'));
  for (const char* part : {"bin/tavren", "lib/tavren", "share/tavren"}) {
    // Creates the top folder (bin, lib or share) first, since copyTree does not create the parent
    // of a single file.
    makeDirs(copy.path() + "/" + std::string(part).substr(0, std::string(part).find('/')), 0755);
    copyTree(build + "/" + part, copy.path() + "/" + part);
  }
  ::setenv("TAVREN_MODULES", (copy.path() + "/lib/tavren/modules").c_str(), 1);
  ::setenv("TAVREN_CATALOGS", (copy.path() + "/share/tavren/catalogs").c_str(), 1);
  return copy.path() + "/bin/tavren";
}

}  // namespace

std::string tavrenPath() {
  // The static makes the copy and its environment changes happen on the first call only.
  static const std::string path = reachableTool();
  return path;
}

std::string sourceDir() {
  const char* s = std::getenv("TAVREN_SOURCE_DIR");
  return s != nullptr ? s : "";
}

bool decryptIndependently(const std::string& keyFolder, const std::vector<std::string>& texts,
                          std::vector<std::string>* plains, bool anyKey) {
  std::string input;
  // The script gets one text per line, so a text must not contain a line break.
  for (const std::string& t : texts) input += t + "\n";
  std::vector<std::string> argv = {"/usr/bin/python3", sourceDir() + "/tests/support/gcm_decrypt.py"};
  if (anyKey) argv.push_back("--any-key");
  argv.push_back(keyFolder);
  const ProcessResult r = runProcess(argv, input);
  plains->clear();
  std::istringstream lines(r.out);
  std::string line;
  bool all = r.status == 0;
  while (std::getline(lines, line)) {
    std::string plain;
    // "!" marks a text that failed and "-" an empty plaintext; other lines are hex, so "4869"
    // becomes "Hi".
    if (line == "!") {
      all = false;
    } else if (line != "-") {
      for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
        plain += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
      }
    }
    // Failed texts get an empty entry too, which keeps plains in step with texts.
    plains->push_back(plain);
  }
  // The count catches a script that answered fewer lines than it was given texts.
  return all && plains->size() == texts.size();
}

}  // namespace tzntest
