// The password without the command line: --password-stdin, --password-file
// and --ask-password. A password on the command line can be read by every
// local user (ps, /proc/PID/cmdline) for as long as the run lasts, and it
// lands in shell history and sudo's log; these three keep it off.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "configfile/configfile.h"
#include "foundation/modulestate.h"
#include "foundation/requestbuffer.h"
#include "foundation/definition.h"
#include "foundation/trace.h"
#include "configure/configure.h"

TZN_TRACE_UNIT();

namespace {

// Typing the two passwords differently this many times ends the run.
constexpr int kTerminalAttempts = 3;

// A password line longer than this is no password anyone types or keeps.
constexpr std::size_t kMaxPasswordLength = 4096;

// Overwrites a text that held a password before its memory is given back.
void wipe(std::string& text) {
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

// Outcome of reading one line.
enum class Line { Read, Ended, TooLong, ZeroByte, Failed };

// Reads bytes from fd up to the first line feed, which is not kept, nor a
// carriage return before it (a file written on Windows). Reads one byte at
// a time, so nothing after the line is taken from a shared descriptor.
Line readLine(int fd, std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Line::Failed;
    if (n == 0) return any ? Line::Read : Line::Ended;
    any = true;
    if (c == '\n') break;
    if (c == '\0') return Line::ZeroByte;
    // A carriage return after the longest line may still be its line end.
    const bool lineEndAfterLongest = line.size() == kMaxPasswordLength && c == '\r';
    if (line.size() >= kMaxPasswordLength && !lineEndAfterLongest) return Line::TooLong;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Line::Read;
}

bool hasPasswordWord() {
  for (unsigned int i = 0; i < m_propsArray.getSize(); ++i) {
    const TZN::String& word = m_propsArray[i];
    const unsigned int eq = word.find('=');
    if (eq != TZN::String::npos && tzn::isPasswordKey(word.substr(0, eq))) return true;
  }
  return false;
}

// The terminal's settings while echo is off, put back on every way out,
// a signal that ends the run among them.
struct EchoOff {
  static int fd;
  static struct termios saved;
  static struct sigaction previous[5];
  static constexpr int kSignals[5] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

  static void restore() {
    if (fd >= 0) ::tcsetattr(fd, TCSAFLUSH, &saved);
  }
  static void onSignal(int sig) {
    restore();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }

  bool active = false;

  explicit EchoOff(int terminal) {
    struct termios quiet {};
    if (::tcgetattr(terminal, &saved) != 0) return;
    fd = terminal;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 5; ++i) ::sigaction(kSignals[i], &action, &previous[i]);
    quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    quiet.c_lflag |= ECHONL;
    active = ::tcsetattr(terminal, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (fd < 0) return;
    restore();
    for (int i = 0; i < 5; ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
    fd = -1;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
};
int EchoOff::fd = -1;
struct termios EchoOff::saved {};
struct sigaction EchoOff::previous[5];
constexpr int EchoOff::kSignals[5];

class Terminal {
 public:
  Terminal() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)), error_(errno) {}
  ~Terminal() {
    if (fd_ >= 0) ::close(fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  int fd() const { return fd_; }
  int error() const { return error_; }
  void say(const std::string& text) const {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  int error_;
};

// Asks on the terminal until the password is typed the same twice. Returns
// STATUS_OK with password set, or STATUS_NO_ANSWER with the key.
int askOnTerminal(const RunState& state, std::string& password, char** pSelectRequest) {
  TZN_TRACE_LINES_FOR("configureportalserver");
  const Terminal terminal;
  if (terminal.fd() < 0) {
    tzn::writeMessageKey(pSelectRequest, "072E@S@1@", std::strerror(terminal.error()));
    TZN_RETURN(STATUS_OPTION_ERROR);
  }
  const std::string name = state.datasourceName.str();
  std::string again;
  for (int attempt = 1; attempt <= kTerminalAttempts; ++attempt) {
    Line first;
    Line second = Line::Ended;
    {
      const EchoOff quiet(terminal.fd());
      terminal.say("Password for the data source " + name + ": ");
      first = readLine(terminal.fd(), password);
      if (first == Line::Read) {
        terminal.say("Type the password again: ");
        second = readLine(terminal.fd(), again);
      }
    }
    if (first != Line::Read || second != Line::Read) {
      wipe(password);
      wipe(again);
      terminal.say("\n");
      tzn::writeMessageKey(pSelectRequest, "078E@S@1@", "--ask-password");
      TZN_RETURN(STATUS_NO_ANSWER);
    }
    if (password == again) {
      wipe(again);
      TZN_RETURN(STATUS_OK);
    }
    wipe(password);
    wipe(again);
    if (attempt < kTerminalAttempts) terminal.say("The two passwords differ; type them again.\n");
  }
  TZN_TRACE_ERROR("ERROR - the passwords typed differed %d times", kTerminalAttempts);
  tzn::writeMessageKey(pSelectRequest, "079E@S@1@", TZN::String(std::to_string(kTerminalAttempts)));
  TZN_RETURN(STATUS_NO_ANSWER);
}

// The mode bits as chmod writes them.
std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Opens the password file and reads its first line, refusing a file that
// is not regular or that its group or others may read (as PostgreSQL
// refuses such a .pgpass): a password kept where others can read it is no
// secret, and a FIFO or device could hang or feed the run.
int readPasswordFile(const TZN::String& path, std::string& password, char** pSelectRequest) {
  TZN_TRACE_LINES_FOR("configureportalserver");
  const int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    tzn::writeMessageKey(pSelectRequest, "074E@S@2@", path, std::strerror(errno));
    TZN_RETURN(STATUS_OPTION_ERROR);
  }
  struct stat st {};
  int status = STATUS_OK;
  if (::fstat(fd, &st) != 0) {
    tzn::writeMessageKey(pSelectRequest, "074E@S@2@", path, std::strerror(errno));
    status = STATUS_OPTION_ERROR;
  } else if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISDIR(st.st_mode)    ? "a folder"
                       : S_ISFIFO(st.st_mode) ? "a named pipe"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                                              : "not a regular file";
    tzn::writeMessageKey(pSelectRequest, "075E@S@2@", path, kind);
    status = STATUS_OPTION_ERROR;
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    tzn::writeMessageKey(pSelectRequest, "076E@S@2@", path, TZN::String(octalMode(st.st_mode)));
    status = STATUS_OPTION_ERROR;
  } else {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    switch (readLine(fd, password)) {
      case Line::Read:
        break;
      case Line::Ended:
        tzn::writeMessageKey(pSelectRequest, "077E@S@2@", path, "the file is empty");
        status = STATUS_OPTION_ERROR;
        break;
      case Line::ZeroByte:
        tzn::writeMessageKey(pSelectRequest, "077E@S@2@", path, "its first line holds a zero byte");
        status = STATUS_OPTION_ERROR;
        break;
      case Line::TooLong:
        tzn::writeMessageKey(pSelectRequest, "077E@S@2@", path,
                             TZN::String("its first line is longer than " + std::to_string(kMaxPasswordLength) + " bytes"));
        status = STATUS_OPTION_ERROR;
        break;
      case Line::Failed:
        tzn::writeMessageKey(pSelectRequest, "074E@S@2@", path, std::strerror(errno));
        status = STATUS_OPTION_ERROR;
        break;
    }
  }
  ::close(fd);
  if (status != STATUS_OK) wipe(password);
  TZN_RETURN(status);
}

int readPasswordStdin(std::string& password, char** pSelectRequest) {
  TZN_TRACE_LINES_FOR("configureportalserver");
  switch (readLine(STDIN_FILENO, password)) {
    case Line::Read:
      TZN_RETURN(STATUS_OK);
    case Line::Ended:
    case Line::Failed:
      tzn::writeMessageKey(pSelectRequest, "078E@S@1@", "--password-stdin");
      TZN_RETURN(STATUS_NO_ANSWER);
    case Line::ZeroByte:
      tzn::writeMessageKey(pSelectRequest, "077E@S@2@", "standard input", "its first line holds a zero byte");
      break;
    case Line::TooLong:
      tzn::writeMessageKey(pSelectRequest, "077E@S@2@", "standard input",
                           TZN::String("its first line is longer than " + std::to_string(kMaxPasswordLength) + " bytes"));
      break;
  }
  wipe(password);
  TZN_RETURN(STATUS_OPTION_ERROR);
}

}  // namespace

TZN::String propertyWordValue(const std::string& value) {
  const bool blankEnd = !value.empty() && (value.front() == ' ' || value.front() == '\t' ||
                                           value.back() == ' ' || value.back() == '\t');
  if (!blankEnd && value.find_first_of(";{}") == std::string::npos) return TZN::String(value);
  std::string braced = "{";
  for (char c : value) {
    braced.push_back(c);
    if (c == '}') braced.push_back('}');
  }
  braced.push_back('}');
  TZN::String out(braced);
  wipe(braced);
  return out;
}

int checkPasswordOption(const RunState& state, char** pSelectRequest) {
  TZN_TRACE_LINES_FOR("configureportalserver");
  const PasswordOption& option = state.password;
  if (option.from == PASSWORD_FROM_NONE) TZN_RETURN(STATUS_OK);
  if (option.given > 1) {
    tzn::writeMessageKey(pSelectRequest, "070E@S@2@", option.word, "another password option");
    TZN_RETURN(STATUS_OPTION_ERROR);
  }
  if (hasPasswordWord()) {
    tzn::writeMessageKey(pSelectRequest, "070E@S@2@", option.word, "a password word of -p");
    TZN_RETURN(STATUS_OPTION_ERROR);
  }
  if (state.remove || state.view) {
    tzn::writeMessageKey(pSelectRequest, "080E@S@2@", option.word, state.remove ? "-r" : "-v");
    TZN_RETURN(STATUS_OPTION_ERROR);
  }
  if (option.from == PASSWORD_FROM_FILE && !option.fileNamed) {
    tzn::writeMessageKey(pSelectRequest, "073E@S");
    TZN_RETURN(STATUS_OPTION_ERROR);
  }
  if (option.from == PASSWORD_FROM_STDIN && !state.force && !state.machine.dryRun) {
    tzn::writeMessageKey(pSelectRequest, "071E@S");
    TZN_RETURN(STATUS_OPTION_ERROR);
  }
  if (option.from == PASSWORD_FROM_TERMINAL) {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      tzn::writeMessageKey(pSelectRequest, "072E@S@1@", std::strerror(errno));
      TZN_RETURN(STATUS_OPTION_ERROR);
    }
    ::close(fd);
  }
  TZN_RETURN(STATUS_OK);
}

int readPasswordOption(const RunState& state, char** pSelectRequest) {
  TZN_TRACE_LINES_FOR("configureportalserver");
  std::string password;
  int status = STATUS_OK;
  switch (state.password.from) {
    case PASSWORD_FROM_STDIN:
      status = readPasswordStdin(password, pSelectRequest);
      break;
    case PASSWORD_FROM_FILE:
      status = readPasswordFile(state.password.file, password, pSelectRequest);
      break;
    case PASSWORD_FROM_TERMINAL:
      status = askOnTerminal(state, password, pSelectRequest);
      break;
    default:
      TZN_RETURN(STATUS_OK);
  }
  if (status != STATUS_OK) TZN_RETURN(status);
  TZN_TRACE_DETAIL("password taken from %s", state.password.word);
  m_propsArray.append(TZN::String("PWD=") + propertyWordValue(password));
  m_propsArraySize = static_cast<int>(m_propsArray.getSize());
  wipe(password);
  TZN_RETURN(STATUS_OK);
}
