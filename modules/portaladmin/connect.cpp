// Connection tests, each in a child process of its own, and what their
// diagnostics say. The driver manager is reached through the connection
// library (odbcconnect/odbcconnect.h), opened here on first use, so that
// runs which connect to nothing never load it. A driver is untrusted code:
// in the child it may hang (the parent kills it at the deadline), crash
// (a failure of that data source alone) or try to dump core (it cannot),
// and its texts are scrubbed of the password there, before the parent sees
// them.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "configfile/configfile.h"
#include "foundation/definition.h"
#include "portaladmin/odbcconnect/odbcconnect.h"
#include "portaladmin/portaladmin.h"

namespace padmin {

namespace {

// Every form in which a driver could repeat a password of the string:
// the value as written, a braced one also without its braces (with "}}"
// kept and read as "}"), and each of these with its quotes doubled, as SQL
// quotes a string. Longest first, so a form that holds another is replaced
// whole.
std::vector<std::string> passwordForms(const std::string& connectionString) {
  std::vector<std::string> forms;
  auto add = [&forms](const std::string& form) {
    if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(form);
  };
  for (const tzn::DefinitionPart& part : tzn::definitionParts(connectionString)) {
    if (!part.hasKey() || !tzn::isPasswordKey(part.key())) continue;
    const std::string value(part.value());
    std::vector<std::string> base = {value};
    std::string inner;
    if (tzn::unbracedValue(value, &inner)) {
      base.push_back(inner);
      base.push_back(value.substr(1, value.size() - 2));
    }
    for (const std::string& b : base) {
      add(b);
      for (const char quote : {'\'', '"'}) {
        std::string doubled;
        for (char c : b) {
          doubled.push_back(c);
          if (c == quote) doubled.push_back(c);
        }
        if (doubled != b) add(doubled);
      }
    }
  }
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return forms;
}

// Bytes that continue a word: a form that begins or ends with one is
// replaced only where the text's word does not go on past it.
bool wordByte(unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c >= 0x80; }

bool sameLettersAt(const std::string& text, std::size_t at, const std::string& form, std::size_t length) {
  if (at + length > text.size()) return false;
  for (std::size_t k = 0; k < length; ++k) {
    if (std::tolower(static_cast<unsigned char>(text[at + k])) != std::tolower(static_cast<unsigned char>(form[k]))) {
      return false;
    }
  }
  return true;
}

// A form of letters only that is shorter than this could be an ordinary
// word of the text (or a name): it is replaced only as a quoted token or a
// KEY=value, so that starring it does not tell the password.
constexpr std::size_t kWordLength = 8;

bool couldBeAWord(const std::string& form) {
  if (form.size() >= kWordLength) return false;
  for (const char c : form) {
    if (std::isalpha(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}
// A text cut short (the driver manager keeps 512 bytes) may end in the
// first bytes of a form: at least this many are replaced.
constexpr std::size_t kCutLength = 4;

bool opensToken(char c) { return c == '\'' || c == '"' || c == '{' || c == '='; }

bool closesToken(char open, const std::string& text, std::size_t at) {
  if (at >= text.size()) return open == '=';
  const char c = text[at];
  switch (open) {
    case '\'':
    case '"':
      return c == open;
    case '{':
      return c == '}';
    default:  // '='
      return c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',';
  }
}

// Whether the form may start at `at`: no word goes on before it, and for a
// form that could be a word, a quote, a brace or "=" opens it.
bool mayStart(const std::string& text, std::size_t at, const std::string& form) {
  if (couldBeAWord(form)) return at > 0 && opensToken(text[at - 1]);
  return at == 0 || !wordByte(static_cast<unsigned char>(form.front())) ||
         !wordByte(static_cast<unsigned char>(text[at - 1]));
}

bool mayEnd(const std::string& text, std::size_t at, const std::string& form, std::size_t start) {
  if (couldBeAWord(form)) return closesToken(text[start - 1], text, at);
  return at >= text.size() || !wordByte(static_cast<unsigned char>(form.back())) ||
         !wordByte(static_cast<unsigned char>(text[at]));
}

bool mentionsAuthentication(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* word : {"authentication", "password", "login failed", "access denied"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// The connection library's place: the folder portaladmin beside the module
// folder (lib/tavren/portaladmin/ for lib/tavren/modules/portaladmin.so).
constexpr const char* kConnectLibrary = "portaladmin/odbcconnect.so";

// Any object of the module: dladdr names the file it was loaded from.
const char kModuleAnchor = 0;

struct ConnectLibrary {
  OdbcConnectFunction connect = nullptr;
  Message failure;  // when connect is null: 210E or 211E
};

// The connection library's absolute path, from the module's own file (its
// links resolved), or "" when the module cannot tell where it lies.
std::string connectLibraryPath() {
  Dl_info info{};
  if (dladdr(&kModuleAnchor, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    return std::string();
  }
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(info.dli_fname, nullptr), &std::free);
  if (!real) return std::string();
  std::string path = real.get();
  for (int up = 0; up < 2; ++up) {  // the module file, then its folder
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::string();
    path.erase(slash);
  }
  return path + "/" + kConnectLibrary;
}

ConnectLibrary openConnectLibrary() {
  ConnectLibrary library;
  const std::string path = connectLibraryPath();
  if (path.empty()) {
    library.failure = {"210E", {kConnectLibrary, "the module portaladmin.so cannot find the file it was loaded from"}};
    return library;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    library.failure = {"211E", {path}};
    return library;
  }
  // By its absolute path, so no search path decides which file is run.
  // Never unloaded: the driver manager's ini caches stay reachable to the
  // end of the process.
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = dlerror();
    library.failure = {"210E", {path, why != nullptr ? why : "dlopen failed without saying why"}};
    return library;
  }
  dlerror();
  void* symbol = dlsym(handle, kOdbcConnectSymbol);
  if (symbol == nullptr) {
    library.failure = {"210E", {path, path + " has no " + kOdbcConnectSymbol + " (it comes from another build of tavren)"}};
    return library;
  }
  library.connect = reinterpret_cast<OdbcConnectFunction>(symbol);
  return library;
}

const ConnectLibrary& connectLibrary() {
  static const ConnectLibrary library = openConnectLibrary();
  return library;
}

}  // namespace

std::string scrubPasswords(const std::string& text, const std::string& connectionString) {
  const std::vector<std::string> forms = passwordForms(connectionString);
  if (forms.empty()) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    bool replaced = false;
    for (const std::string& form : forms) {
      if (!mayStart(text, at, form)) continue;
      if (sameLettersAt(text, at, form, form.size()) && mayEnd(text, at + form.size(), form, at)) {
        out += '*';
        at += form.size();
        replaced = true;
        break;
      }
      // The text ends inside the form: it was cut there.
      const std::size_t rest = text.size() - at;
      if (rest >= kCutLength && rest < form.size() && sameLettersAt(text, at, form, rest)) {
        out += '*';
        at = text.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[at++];
  }
  return out;
}

std::string foldedText(const std::string& text) {
  // Drivers end their texts with line feeds and indent continuation lines;
  // one line reads better in a message.
  std::string folded;
  bool blank = false;
  for (const char c : text) {
    const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (space) {
      blank = !folded.empty();
    } else {
      if (blank) folded.push_back(' ');
      blank = false;
      folded.push_back(c);
    }
  }
  return folded;
}

Outcome classifyFailure(const std::vector<Diagnostic>& diagnostics) {
  for (const Diagnostic& d : diagnostics) {
    if (d.sqlstate.compare(0, 2, "28") == 0) return Outcome::LoginRefused;
    if (d.sqlstate.compare(0, 2, "08") == 0 && mentionsAuthentication(d.text)) return Outcome::LoginRefused;
  }
  for (const Diagnostic& d : diagnostics) {
    if (d.sqlstate.compare(0, 2, "08") == 0 || d.sqlstate == "HYT00") return Outcome::Unreachable;
  }
  return Outcome::NotConnected;
}

bool openDriverManager(Message* failure) {
  const ConnectLibrary& library = connectLibrary();
  if (library.connect == nullptr && failure != nullptr) *failure = library.failure;
  return library.connect != nullptr;
}

namespace {

// The result as the child hands it to the parent: numbers as 8 bytes,
// texts as their length and bytes.
void putNumber(std::string& out, std::int64_t n) {
  const auto u = static_cast<std::uint64_t>(n);
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((u >> shift) & 0xff));
}

void putText(std::string& out, const std::string& text) {
  putNumber(out, static_cast<std::int64_t>(text.size()));
  out += text;
}

bool getNumber(const std::string& in, std::size_t& at, std::int64_t& n) {
  if (in.size() - at < 8) return false;
  std::uint64_t u = 0;
  for (int k = 7; k >= 0; --k) u = (u << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(k)]);
  at += 8;
  n = static_cast<std::int64_t>(u);
  return true;
}

bool getText(const std::string& in, std::size_t& at, std::string& text) {
  std::int64_t length = 0;
  if (!getNumber(in, at, length) || length < 0 || static_cast<std::uint64_t>(length) > in.size() - at) return false;
  text.assign(in, at, static_cast<std::size_t>(length));
  at += static_cast<std::size_t>(length);
  return true;
}

}  // namespace

std::string encodeConnectResult(const ConnectResult& r) {
  std::string out;
  putNumber(out, static_cast<std::int64_t>(r.outcome));
  putText(out, r.dbmsName);
  putText(out, r.dbmsVersion);
  putNumber(out, r.milliseconds);
  putNumber(out, static_cast<std::int64_t>(r.diagnostics.size()));
  for (const Diagnostic& d : r.diagnostics) {
    putText(out, d.sqlstate);
    putNumber(out, d.nativeError);
    putText(out, d.text);
  }
  return out;
}

bool decodeConnectResult(const std::string& in, ConnectResult& r) {
  std::size_t at = 0;
  std::int64_t outcome = 0;
  std::int64_t count = 0;
  if (!getNumber(in, at, outcome) || outcome < 0 || outcome > static_cast<std::int64_t>(Outcome::NotConnected) ||
      !getText(in, at, r.dbmsName) || !getText(in, at, r.dbmsVersion) || !getNumber(in, at, r.milliseconds) ||
      !getNumber(in, at, count) || count < 0 || count > 1000) {
    return false;
  }
  r.outcome = static_cast<Outcome>(outcome);
  for (std::int64_t k = 0; k < count; ++k) {
    Diagnostic d;
    std::int64_t native = 0;
    if (!getText(in, at, d.sqlstate) || !getNumber(in, at, native) || !getText(in, at, d.text)) return false;
    d.nativeError = static_cast<long>(native);
    r.diagnostics.push_back(d);
  }
  return at == in.size();
}

namespace {

// One connection in this process (the child): the driver's texts are
// scrubbed of the password first, then folded to one line.
ConnectResult connectHere(const std::string& connectionString, int timeoutSeconds) {
  ConnectResult result;
  const ConnectLibrary& library = connectLibrary();
  if (library.connect == nullptr) {
    result.diagnostics.push_back({"IM003", 0, "the ODBC driver manager could not be loaded"});
    return result;
  }
  OdbcConnection connection;
  library.connect(connectionString, timeoutSeconds, &connection);
  result.milliseconds = connection.milliseconds;
  for (const OdbcDiagnostic& d : connection.diagnostics) {
    result.diagnostics.push_back({d.sqlstate, d.nativeError, foldedText(scrubPasswords(d.text, connectionString))});
  }
  if (!connection.connected) {
    result.outcome = classifyFailure(result.diagnostics);
    return result;
  }
  result.outcome = Outcome::Connected;
  result.dbmsName = foldedText(scrubPasswords(connection.dbmsName, connectionString));
  result.dbmsVersion = foldedText(scrubPasswords(connection.dbmsVersion, connectionString));
  return result;
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// A child's result is a few diagnostics of at most 2 KiB each.
constexpr std::size_t kMaxResultBytes = 1024 * 1024;

long millisecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

struct ConnectionTests::Child {
  std::size_t id = 0;
  pid_t pid = -1;
  int fd = -1;
  std::string bytes;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point deadline;
};

ConnectionTests::ConnectionTests(int timeoutSeconds) : timeoutSeconds_(timeoutSeconds) {}

ConnectionTests::~ConnectionTests() {
  for (Child& c : children_) {
    ::kill(c.pid, SIGKILL);
    ::close(c.fd);
    while (::waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::size_t ConnectionTests::running() const { return children_.size(); }

void ConnectionTests::start(std::size_t id, const std::string& connectionString) {
  Child child;
  child.id = id;
  child.start = std::chrono::steady_clock::now();
  // The driver's own login timeout ends a wait it honours, with its own
  // message; the kill a moment later ends one it does not.
  child.deadline = child.start + std::chrono::seconds(timeoutSeconds_) + std::chrono::milliseconds(kKillGraceMs);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    finished_.push_back({id, failure("HY001", std::string("no pipe for the connection test: ") + std::strerror(errno))});
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    finished_.push_back({id, failure("HY001", std::string("no process for the connection test: ") + std::strerror(errno))});
    return;
  }
  if (pid == 0) {
    // The child holds the clear password and runs the driver: it may not
    // leave a core file, whatever the driver does.
    const struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ::signal(SIGPIPE, SIG_IGN);
    ::close(pipeFds[0]);
    for (const Child& other : children_) ::close(other.fd);
    writeAll(pipeFds[1], encodeConnectResult(connectHere(connectionString, timeoutSeconds_)));
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  child.pid = pid;
  child.fd = pipeFds[0];
  children_.push_back(child);
}

ConnectResult ConnectionTests::failure(const char* sqlstate, const std::string& text) {
  ConnectResult r;
  r.diagnostics.push_back({sqlstate, 0, text});
  r.outcome = classifyFailure(r.diagnostics);
  return r;
}

ConnectResult ConnectionTests::ended(Child& c, bool killed) {
  ::close(c.fd);
  int status = 0;
  while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  ConnectResult r;
  if (killed) {
    r = failure("HYT00", "timeout expired: the driver did not answer within " + std::to_string(timeoutSeconds_) +
                             " s, and its connection test was stopped");
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && decodeConnectResult(c.bytes, r)) {
    return r;
  } else if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = strsignal(sig);
    r = failure("HY000", "the driver stopped its connection test with signal " + std::to_string(sig) + " (" +
                             (name != nullptr ? name : "unknown") + "); no core file was written");
  } else {
    r = failure("HY000", "the connection test ended without a result (exit status " +
                             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
  }
  r.milliseconds = millisecondsSince(c.start);
  return r;
}

bool ConnectionTests::next(std::size_t* id, ConnectResult* result) {
  if (!finished_.empty()) {
    *id = finished_.front().first;
    *result = finished_.front().second;
    finished_.erase(finished_.begin());
    return true;
  }
  while (!children_.empty()) {
    const auto now = std::chrono::steady_clock::now();
    std::size_t soonest = 0;
    for (std::size_t k = 0; k < children_.size(); ++k) {
      if (children_[k].deadline < children_[soonest].deadline) soonest = k;
    }
    if (children_[soonest].deadline <= now) {
      Child c = children_[soonest];
      children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(soonest));
      ::kill(c.pid, SIGKILL);
      *id = c.id;
      *result = ended(c, true);
      return true;
    }
    std::vector<pollfd> fds;
    for (const Child& c : children_) fds.push_back({c.fd, POLLIN, 0});
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(children_[soonest].deadline - now).count();
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait + 1, 60000)));
    if (n < 0 && errno != EINTR) return false;
    for (std::size_t k = 0; n > 0 && k < fds.size(); ++k) {
      if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      Child& c = children_[k];
      char buffer[4096];
      const ssize_t got = ::read(c.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0 && c.bytes.size() + static_cast<std::size_t>(got) <= kMaxResultBytes) {
        c.bytes.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got > 0) {
        // No driver's diagnostics come near this: the child is not to be
        // believed, nor waited for.
        Child done = c;
        children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(k));
        ::kill(done.pid, SIGKILL);
        ended(done, true);
        *id = done.id;
        *result = failure("HY000", "the connection test handed back more than " +
                                       std::to_string(kMaxResultBytes / 1024) + " KiB, and was stopped");
        result->milliseconds = millisecondsSince(done.start);
        return true;
      }
      Child done = c;
      children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(k));
      *id = done.id;
      *result = ended(done, false);
      return true;
    }
  }
  return false;
}

ConnectResult testConnection(const std::string& connectionString, int timeoutSeconds) {
  ConnectionTests tests(timeoutSeconds);
  tests.start(0, connectionString);
  std::size_t id = 0;
  ConnectResult result;
  if (!tests.next(&id, &result)) result = ConnectionTests::failure("HY000", "the connection test was lost");
  return result;
}

}  // namespace padmin
