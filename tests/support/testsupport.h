// Helpers shared by the tests: scratch folders, whole-file I/O, capture of
// the standard streams, and running a program with input and environment.
#ifndef TZN_TESTS_SUPPORT_TESTSUPPORT_H
#define TZN_TESTS_SUPPORT_TESTSUPPORT_H

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tzntest {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A host request buffer of the host's capacity (TZN_REQUEST_CAPACITY), empty
// at first, with guard bytes behind it so that a write past the capacity
// shows in guardIntact().
class RequestBuffer {
 public:
  RequestBuffer();
  // The address of the buffer pointer, as commands and utilities take it.
  char** req() { return &ptr_; }
  char* data() { return ptr_; }
  std::string text() const { return std::string(bytes_.data()); }
  bool guardIntact() const;

 private:
  std::vector<char> bytes_;
  char* ptr_;
};

// Removes a file tree (like rm -rf); ignores what is missing.
void removeTree(const std::string& path);
// Creates the folder and its parents.
void makeDirs(const std::string& path, mode_t mode = 0755);

std::string readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::string& contents, mode_t mode = 0644);
bool fileExists(const std::string& path);
// Names of the entries of a folder, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& path);

// Whether this process can run programs as other user ids (root, with
// setpriv): the tests of who is trusted with files need a second user.
bool canSwitchUsers();
// The words that start a program as uid (user and group uid, no
// supplementary groups) through setpriv; none for root (uid 0), which is
// this process's own user when canSwitchUsers() holds.
std::vector<std::string> asUser(uid_t uid);
// Gives path (a link itself, not its target) to uid:uid and, unless it is a
// link, the mode.
void own(const std::string& path, uid_t uid, mode_t mode);
// Every entry below root with its type, mode, owner, group and contents (or
// link target), so that any change a run made shows as a difference.
std::map<std::string, std::string> snapshot(const std::string& root);

// A key store of a suite's own: a scratch folder that TAVREN_KEYSTORE names
// for this process and every tool it starts, so that fixture entries
// encrypted in the test and the tool's results decrypt alike. Call open()
// from SetUpTestSuite and close() from TearDownTestSuite.
class SuiteKeystore {
 public:
  static void open();
  static void close();
};

// Sends the trace facility's lines at levels (as TAVREN_TRACE takes them)
// to a scratch file for as long as the object lives; tracing is switched off
// again when it goes away, however the test ends.
class TraceCapture {
 public:
  explicit TraceCapture(const char* levels = "ALL");
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;
  // Every line traced so far; "" while nothing was.
  std::string text() const;

 private:
  TempDir dir_;
  std::string path_;
};

// Captures what the process writes to standard output or standard error
// (file descriptor level, so printf and std::cout are both caught).
class StreamCapture {
 public:
  explicit StreamCapture(int fd);  // 1 or 2
  ~StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  // Stops capturing and returns what was written.
  std::string finish();

 private:
  int fd_;
  int saved_;
  std::string file_;
  bool done_ = false;
  std::string text_;
};

// Feeds text to standard input (file descriptor level) until destroyed.
class StdinFeed {
 public:
  explicit StdinFeed(const std::string& text);
  ~StdinFeed();
  StdinFeed(const StdinFeed&) = delete;
  StdinFeed& operator=(const StdinFeed&) = delete;

 private:
  int saved_;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with the arguments, the text on standard input
// (closed after it), the current environment with setEnv added (a value
// of nullptr-like "\x01unset" removes the variable), and a time limit in
// seconds after which the child is killed.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::vector<std::pair<std::string, std::string>>& setEnv = {},
                         int timeoutSeconds = 60);

// Marker for runProcess's setEnv: remove the variable.
extern const char* const kUnset;

// The build's bin folder (TAVREN_TEST_BIN) and the tool in it.
std::string binDir();
// The tool, runnable by every user: the build's own when every folder on
// the way to it lets others through; otherwise (a checkout under /root or
// another 0700 folder) a copy of the built tool, its modules and its
// catalogues in a scratch folder of mode 0755, which TAVREN_MODULES and
// TAVREN_CATALOGS of this process then name. Made once per process.
std::string tavrenPath();
// The source tree (TAVREN_SOURCE_DIR).
std::string sourceDir();

// Decrypts each text with a second implementation of the cipher (Python's
// cryptography package, tests/support/gcm_decrypt.py) and the key files of
// keyFolder. plains gets one entry per text (empty for one that failed);
// true when every text decrypted.
// With anyKey, every key file of the text's key name in keyFolder is tried
// (current, pending, retired).
bool decryptIndependently(const std::string& keyFolder, const std::vector<std::string>& texts,
                          std::vector<std::string>* plains, bool anyKey = false);

}  // namespace tzntest

#endif  // TZN_TESTS_SUPPORT_TESTSUPPORT_H
