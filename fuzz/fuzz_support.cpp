// The scratch installation, the host-like call and the after-run checks of
// the fuzz targets.
#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "foundation/tznarryi.h"
#include "configure/configure.h"
#include "tzn/msg.h"

namespace tznfuzz {

// The extern declaration in the header gives this constant external linkage; const alone would
// keep it local here. setUpProcess builds the key's file name from it, keys/TVPORTL.key.
const char* const kKeyName = "TVPORTL";

namespace {

// The key the seed corpus was encrypted with. It only ever sits in a
// scratch keystore of a fuzzing process; nothing else uses it.
const char* const kFuzzKeyHex = "6675a2e0c4d1b3f58e27a9c0d4b6e8f1a3c5e7091b2d4f6a8c0e1f3a5b7c9d2e";

const char* const kCommandName = "configureportalserver";
const char* const kCatalog = "rvbconfigureportalserverErr.xml";

// Null until setUpProcess has made the scratch folder, which is also how a second call is
// recognised. The object is never deleted, so the exit handler can still read its paths.
Installation* g_installation = nullptr;

// Deletes depth first, because rmdir only takes an empty folder. lstat does not follow symbolic
// links, so a link to a folder is unlinked itself and its target stays untouched. Errors are
// ignored.
void removeTree(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir != nullptr) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + name;
      struct stat st;
      if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        removeTree(child);
      } else {
        ::unlink(child.c_str());
      }
    }
    ::closedir(dir);
  }
  ::rmdir(path.c_str());
}

void removeInstallation() {
  if (g_installation != nullptr) removeTree(g_installation->home);
}

void makeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail("cannot create " + path);
}

// The mode counts only when open creates the file; an existing one is emptied and keeps its
// permissions.
void writePlain(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot open " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop continues from what is done. A result of 0
  // also fails, as it would otherwise repeat forever.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) fail("cannot write " + path);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// dup2 clears close-on-exec on the copy, so child processes inherit the redirected descriptor but
// not devNull.
void redirect(int fd, int flags) {
  const int devNull = ::open("/dev/null", flags | O_CLOEXEC);
  if (devNull < 0 || ::dup2(devNull, fd) < 0) fail("cannot redirect to /dev/null");
  ::close(devNull);
}

// Gathers the names before returning, so checkAfterRun can unlink files without disturbing an open
// directory scan.
std::vector<std::string> folderEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) fail("config folder is gone: " + path);
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

// abort raises SIGABRT, which the fuzzer reports as a crash of the current input. It skips atexit
// handlers, so the scratch folder survives a failed check.
void fail(const std::string& what) {
  std::fprintf(stderr, "tavren fuzz check failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// A repeated call returns at once, even with a different trace value.
void setUpProcess(bool trace) {
  if (g_installation != nullptr) return;
  redirect(0, O_RDONLY);
  redirect(1, O_WRONLY);

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavren-fuzz-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy of the pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) fail("cannot create a scratch folder from " + pattern);

  g_installation = new Installation();
  g_installation->home = buffer.data();
  g_installation->configDir = g_installation->home + "/config";
  g_installation->ini = g_installation->configDir + "/vx.ini";
  std::atexit(removeInstallation);

  makeDir(g_installation->configDir, 0755);
  const std::string keys = g_installation->home + "/keys";
  makeDir(keys, 0700);
  writePlain(keys + "/" + kKeyName + ".key", std::string(kFuzzKeyHex) + "\n", 0600);

  // Relative -d words then resolve inside the scratch installation.
  if (::chdir(g_installation->home.c_str()) != 0) fail("cannot enter " + g_installation->home);
  ::setenv("TAVRENHOME", g_installation->home.c_str(), 1);
  ::setenv("TAVREN_KEYSTORE", keys.c_str(), 1);
  ::setenv("HOME", g_installation->home.c_str(), 1);
#ifdef TZN_FUZZ_CATALOG_DIR
  ::setenv("TAVREN_CATALOGS", TZN_FUZZ_CATALOG_DIR, 0);
#endif
  // Without trace the variable is removed, so a value inherited from the caller's environment
  // cannot switch tracing on. TAVREN_TRACE_FILE is left as it was, which is why takeTrace looks at
  // both variables.
  if (trace) {
    ::setenv("TAVREN_TRACE", "ALL", 1);
    ::setenv("TAVREN_TRACE_FILE", (g_installation->home + "/trace.log").c_str(), 1);
  } else {
    ::unsetenv("TAVREN_TRACE");
  }
}

std::string takeTrace() {
  const char* file = std::getenv("TAVREN_TRACE_FILE");
  if (file == nullptr || std::getenv("TAVREN_TRACE") == nullptr) return std::string();
  // Flushes every stdio output stream, so lines still buffered there are in the file before it is
  // read and emptied.
  std::fflush(nullptr);
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // The trace appends, so emptying the file starts the next run's lines.
  if (::truncate(file, 0) != 0 && errno != ENOENT) fail(std::string("cannot empty the trace file ") + file);
  return text.str();
}

Installation& installation() {
  if (g_installation == nullptr) fail("setUpProcess was not called");
  return *g_installation;
}

void Installation::writeIni(const std::string& text) const { writePlain(ini, text, 0600); }

// A file that cannot be opened reads as an empty text.
std::string Installation::readIni() const {
  std::ifstream in(ini, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int runCommand(const std::vector<std::string>& words) {
  std::vector<std::string> args = {"tavren", kCommandName};
  args.insert(args.end(), words.begin(), words.end());
  // These pointers lead into the strings of args, so args must not grow or change until the call
  // has returned. The closing null is not counted in argc.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  // Exactly the host's capacity, so a write past it is caught.
  std::unique_ptr<char[]> buffer(new char[TZN_REQUEST_CAPACITY]);
  buffer[0] = '\0';
  char* request = buffer.get();
  int currentRequest = 0;
  char processed = 'N';
  char sendSoapReq = 'N';
  int status = 0;
  try {
    status = configureportalserver(static_cast<int>(args.size()), argv.data(), &request, nullptr, 0,
                                   &currentRequest, &processed, &sendSoapReq);
  } catch (const TZN::IndexOutOfBoundsException&) {
    fail("the array's bounds exception left the entry function");
  }
  if (request != buffer.get()) fail("the entry replaced the host's buffer pointer");
  // strnlen stops at the capacity, so a missing terminator is found without reading past the
  // buffer.
  if (::strnlen(request, TZN_REQUEST_CAPACITY) >= TZN_REQUEST_CAPACITY) fail("the request buffer is not terminated");
  if (processed != 'Y') fail("processed is not 'Y' after the call");
  if (status == 0 && sendSoapReq != 'N') fail("sendSoapReq is not 'N' after a successful call");
  if (request[0] != '\0') tznShowMessageKey(request, kCatalog);
  return status;
}

// Whether name is a backup --backup keeps: vx.ini.YYYYMMDDTHHMMSS.ffffffZ.bak
// (UTC to the microsecond), with "-N" before ".bak" when that name was
// taken.
bool isBackupName(const std::string& name) {
  // Only the shape is checked, not the calendar: a month of 99 passes.
  static const std::string prefix = "vx.ini.";
  static const std::string suffix = ".bak";
  static const char shape[] = "DDDDDDDDTDDDDDD.DDDDDDZ";  // D: a digit
  const std::size_t stampLength = sizeof shape - 1;
  // The shortest name has 7 + 23 + 4 = 34 characters. Refusing shorter ones here keeps the
  // indexing below in range and the length subtraction for counter from wrapping.
  if (name.size() < prefix.size() + stampLength + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (std::size_t i = 0; i < stampLength; ++i) {
    const char c = name[prefix.size() + i];
    if (shape[i] == 'D' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  // What stands between stamp and suffix: for vx.ini.20240102T030405.000006Z-2.bak, 36 - 4 - 7 -
  // 23 = 2 characters, "-2". A lone "-" is refused below.
  const std::string counter =
      name.substr(prefix.size() + stampLength, name.size() - suffix.size() - prefix.size() - stampLength);
  if (counter.empty()) return true;
  if (counter.size() < 2 || counter[0] != '-') return false;
  for (std::size_t i = 1; i < counter.size(); ++i) {
    if (counter[i] < '0' || counter[i] > '9') return false;
  }
  return true;
}

void checkAfterRun(const Installation& inst, const std::string& before, int status) {
  for (const std::string& name : folderEntries(inst.configDir)) {
    if (name == "vx.ini" || name == ".vx.ini.lock") continue;
    // A backup is kept only by a run that replaced the file, and holds the
    // file as it was before; it is removed so the next run starts clean.
    if (isBackupName(name)) {
      // The content is read before the unlink, and both come before the checks, since a failed
      // check does not return.
      const std::string path = inst.configDir + "/" + name;
      std::ifstream in(path, std::ios::binary);
      std::ostringstream kept;
      kept << in.rdbuf();
      ::unlink(path.c_str());
      if (status != 0) fail("status " + std::to_string(status) + " but a backup was kept: " + name);
      if (kept.str() != before) fail("the backup " + name + " does not hold the file as it was");
      continue;
    }
    fail("left behind in the config folder: " + name);
  }
  // A successful run may change the file, so its content is compared only after a failure.
  if (status != 0 && inst.readIni() != before) {
    fail("status " + std::to_string(status) + " but the file changed");
  }
}

std::vector<std::string> splitWords(const std::uint8_t* data, std::size_t size, std::size_t maxWords) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\n') {
      words.push_back(word);
      word.clear();
      // The rest of the input is dropped once the limit is reached: with maxWords 2, "a\nb\nc"
      // gives "a" and "b".
      if (words.size() == maxWords) return words;
    } else {
      word.push_back(c);
    }
  }
  // Text after the last line feed is a word too, but a closing line feed adds none: "a\n\nb" gives
  // "a", "" and "b", while "a\n" gives just "a".
  if (size > 0 && data[size - 1] != '\n') words.push_back(word);
  return words;
}

}  // namespace tznfuzz
