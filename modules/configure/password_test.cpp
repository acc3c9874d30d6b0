// Reading the password of --password-stdin, --password-file and
// --ask-password: line ends, empty and over-long lines, files that may not
// be used (not regular, readable by others, unreadable), a named pipe that
// must not hang the run, standard input read no further than the line, and
// the typed password on a pseudo-terminal of a child process (its
// controlling terminal), with echo put back on every way out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "configure/configure.h"
#include "foundation/modulestate.h"
#include "foundation/status.h"
#include "tests/support/testsupport.h"

namespace {

// What a read left: its status, the key in the buffer and the words added
// to the property words (joined by "|").
struct Read {
  // A status of -1 stands until readPasswordOption has returned, so an unfilled result matches
  // neither the 0 of success nor the 1 and 5 of the failures tested here.
  int status = -1;
  std::string key;
  std::string words;
};

std::string propertyWords() {
  std::string out;
  for (unsigned int i = 0; i < m_propsArray.getSize(); ++i) out += (i != 0 ? "|" : "") + m_propsArray[i].str();
  return out;
}

// Calls readPasswordOption directly, without the option checks of checkPasswordOption. The
// property words are global and the function appends to them, so both the array and its separate
// count are reset first; otherwise the words of an earlier case would show up in this one.
Read readPassword(const RunState& state) {
  m_propsArray.clear();
  m_propsArraySize = 0;
  tzntest::RequestBuffer request;
  Read read;
  read.status = readPasswordOption(state, request.req());
  read.key = request.text();
  read.words = propertyWords();
  // The count is kept by hand beside the array. It has to agree after a failure too, when nothing
  // is appended and both stay 0.
  EXPECT_EQ(static_cast<int>(m_propsArray.getSize()), m_propsArraySize);
  EXPECT_TRUE(request.guardIntact());
  return read;
}

// A state as the command line would leave it for one password option. The data source name appears
// in the terminal prompt; force and given matter to checkPasswordOption, while readPasswordOption
// does not look at them.
RunState stateFor(int from, const char* word) {
  RunState state;
  state.datasourceName = TZN::String("sales");
  state.force = true;
  state.password.from = from;
  state.password.word = word;
  state.password.given = 1;
  return state;
}

// Standard input as a pipe holding text, closed after it, for as long as
// the object lives: a pipe, unlike a file, cannot be read back, so what
// the read took from it is gone for whatever reads standard input next.
class PipedStdin {
 public:
  // The whole text is written before anyone reads, so it has to fit in the pipe's buffer or the
  // write would block; the longest input here is 4099 bytes. Both spare descriptors are closed
  // afterwards: while a write end stayed open, a read past the text would wait instead of
  // reporting the end of input.
  explicit PipedStdin(const std::string& text) : saved_(::dup(STDIN_FILENO)) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
    if (!text.empty() && ::write(ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("write failed");
    }
    ::close(ends[1]);
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
  }
  // The dup2 also closes the pipe's read end, which by now is held only as standard input, so
  // unread bytes vanish with it and cannot reach the next case.
  ~PipedStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  PipedStdin(const PipedStdin&) = delete;
  PipedStdin& operator=(const PipedStdin&) = delete;

  // What is still in the pipe.
  static std::string rest() {
    // Reads until the end of input, which comes because the constructor closed the write end. It
    // must run while the PipedStdin lives; later it would read the real standard input.
    std::string out;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int saved_;
};

// As long as kMaxPasswordLength in password.cpp, which is local to that file and cannot be named
// here. A change of that limit needs this length and the "4096 bytes" in the expected keys changed
// too.
const std::string kLongest(4096, 'x');

TEST(PasswordStdinTest, TakesTheFirstLineAndLeavesTheRestUnread) {
  using namespace std::string_literals;
  // The rest column pins how far the read went. With 4096 x's and "y\n", the y is taken before it
  // is refused, which leaves "\n". With "\ry\n", the CR is let in as a possible line end, and the
  // y after it is refused, again leaving "\n". A zero byte is also taken, so "ab\0cd" leaves "cd".
  // That input needs the s suffix, since a plain literal would end at the zero byte.
  const struct Case {
    const char* name;
    std::string input;
    int status;
    std::string key;
    std::string words;
    std::string rest;
  } cases[] = {
      {"line feed", "Pw-1\nnext line\n", STATUS_OK, "", "PWD=Pw-1", "next line\n"},
      {"CR LF", "Pw-2\r\nnext\r\n", STATUS_OK, "", "PWD=Pw-2", "next\r\n"},
      {"no line end", "Pw-4", STATUS_OK, "", "PWD=Pw-4", ""},
      {"a CR inside is the password's", "a\rb\n", STATUS_OK, "", "PWD=a\rb", ""},
      {"braced", "{x};y\n", STATUS_OK, "", "PWD={{x}};y}", ""},
      {"a blank at an end is kept by braces", "\tpw \n", STATUS_OK, "", "PWD={\tpw }", ""},
      {"an empty line deletes", "\nPw-5\n", STATUS_OK, "", "PWD=", "Pw-5\n"},
      {"an empty line with CR", "\r\nPw-6\n", STATUS_OK, "", "PWD=", "Pw-6\n"},
      {"the longest line", kLongest + "\nz", STATUS_OK, "", "PWD=" + kLongest, "z"},
      {"the longest line, CR LF", kLongest + "\r\nz", STATUS_OK, "", "PWD=" + kLongest, "z"},
      {"one byte too long", kLongest + "y\n", STATUS_OPTION_ERROR,
       "077E@S@2@standard input@its first line is longer than 4096 bytes", "", "\n"},
      {"one byte too long, a CR not at the end", kLongest + "\ry\n", STATUS_OPTION_ERROR,
       "077E@S@2@standard input@its first line is longer than 4096 bytes", "", "\n"},
      {"a zero byte", "ab\0cd\nnext\n"s, STATUS_OPTION_ERROR,
       "077E@S@2@standard input@its first line holds a zero byte", "", "cd\nnext\n"},
      {"nothing at all", "", STATUS_NO_ANSWER, "078E@S@1@--password-stdin", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and destroyed at the end of the loop body, so the real standard
    // input is back before the next pipe is set up.
    const PipedStdin input(c.input);
    const Read read = readPassword(stateFor(PASSWORD_FROM_STDIN, "--password-stdin"));
    EXPECT_EQ(c.status, read.status);
    EXPECT_EQ(c.key, read.key);
    EXPECT_EQ(c.words, read.words);
    EXPECT_EQ(c.rest, PipedStdin::rest());
  }
}

// Reading a closed descriptor fails with EBADF, which is Line::Failed rather than Line::Ended;
// both are answered with the same key and status.
TEST(PasswordStdinTest, AClosedStandardInputGivesNoPassword) {
  // Nothing may open a descriptor between the close and the read: it would get the lowest free
  // number, 0, and be read as standard input.
  const int saved = ::dup(STDIN_FILENO);
  ::close(STDIN_FILENO);
  const Read read = readPassword(stateFor(PASSWORD_FROM_STDIN, "--password-stdin"));
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_EQ(STATUS_NO_ANSWER, read.status);
  EXPECT_EQ("078E@S@1@--password-stdin", read.key);
  EXPECT_EQ("", read.words);
}

class PasswordFileTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir_.file(name); }
  Read readFile(const std::string& file) {
    RunState state = stateFor(PASSWORD_FROM_FILE, "--password-file");
    state.password.file = TZN::String(file);
    state.password.fileNamed = true;
    return readPassword(state);
  }
  // The mode is set by chmod because the mode given when a file is created is cut down by the
  // umask, and 0644 or 0620 must be exact for the expected keys. EXPECT is used since ASSERT
  // cannot stand in a function that returns a value. Returning the path lets the tables below
  // create their files in place.
  std::string write(const char* name, const std::string& text, mode_t mode) {
    const std::string file = path(name);
    tzntest::writeWholeFile(file, text, 0600);
    EXPECT_EQ(0, ::chmod(file.c_str(), mode));
    return file;
  }

  tzntest::TempDir dir_;
};

TEST_F(PasswordFileTest, UsesOnlyAPrivateRegularFile) {
  using namespace std::string_literals;
  const std::string link = path("link");
  const std::string openLink = path("open-link");
  const std::string dangling = path("dangling");
  const std::string fifo = path("fifo");
  ASSERT_EQ(0, ::symlink(write("private", "Via-link\n", 0600).c_str(), link.c_str()));
  ASSERT_EQ(0, ::symlink(write("open", "Pw\n", 0644).c_str(), openLink.c_str()));
  ASSERT_EQ(0, ::symlink(path("nothing").c_str(), dangling.c_str()));
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  // The files are made while the table is built, before the first read. The mode test masks all
  // group and other bits, so 0700 passes while 0620 fails although nobody else may read it. The
  // key names the path as given, even for a link, but the mode of the file it leads to: open-link
  // is reported with 0644.
  const struct Case {
    const char* name;
    std::string file;
    int status;
    std::string key;
    std::string words;
  } cases[] = {
      {"0600, CR LF, a second line", write("a", "File-1\r\nsecond\n", 0600), STATUS_OK, "", "PWD=File-1"},
      {"0400, no line end", write("b", "File-2", 0400), STATUS_OK, "", "PWD=File-2"},
      {"0700", write("c", "File-3\n", 0700), STATUS_OK, "", "PWD=File-3"},
      {"an empty first line deletes", write("d", "\nFile-4\n", 0600), STATUS_OK, "", "PWD="},
      {"the longest line, CR LF", write("e", kLongest + "\r\n", 0600), STATUS_OK, "", "PWD=" + kLongest},
      {"a link to a private file", link, STATUS_OK, "", "PWD=Via-link"},
      // The file opened is judged, not the link to it.
      {"a link to an open file", openLink, STATUS_OPTION_ERROR, "076E@S@2@" + openLink + "@0644", ""},
      {"group-readable", write("f", "Pw\n", 0640), STATUS_OPTION_ERROR, "076E@S@2@" + path("f") + "@0640", ""},
      {"group-writable", write("g", "Pw\n", 0620), STATUS_OPTION_ERROR, "076E@S@2@" + path("g") + "@0620", ""},
      {"empty", write("i", "", 0600), STATUS_OPTION_ERROR, "077E@S@2@" + path("i") + "@the file is empty", ""},
      {"a zero byte", write("j", "ab\0c\n"s, 0600), STATUS_OPTION_ERROR,
       "077E@S@2@" + path("j") + "@its first line holds a zero byte", ""},
      {"too long", write("k", kLongest + "y", 0600), STATUS_OPTION_ERROR,
       "077E@S@2@" + path("k") + "@its first line is longer than 4096 bytes", ""},
      {"a folder", dir_.path(), STATUS_OPTION_ERROR, "075E@S@2@" + dir_.path() + "@a folder", ""},
      // Opened without waiting for a writer, and refused before a read.
      {"a named pipe without a writer", fifo, STATUS_OPTION_ERROR, "075E@S@2@" + fifo + "@a named pipe", ""},
      {"a character device", "/dev/zero", STATUS_OPTION_ERROR, "075E@S@2@/dev/zero@a character device", ""},
      {"a link to nothing", dangling, STATUS_OPTION_ERROR,
       "074E@S@2@" + dangling + "@" + std::strerror(ENOENT), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = readFile(c.file);
    EXPECT_EQ(c.status, read.status);
    EXPECT_EQ(c.key, read.key);
    EXPECT_EQ(c.words, read.words);
  }
}

// A named pipe that a writer holds open: still refused at once, nothing
// read from it.
TEST_F(PasswordFileTest, ANamedPipeWithAWriterIsNotRead) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  // The reader comes first because opening a pipe for writing with O_NONBLOCK fails with ENXIO
  // while nobody has it open for reading. O_NONBLOCK on this end avoids waiting for a writer.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(4, ::write(writer, "Pw\n.", 4));
  const Read read = readFile(fifo);
  EXPECT_EQ(STATUS_OPTION_ERROR, read.status);
  EXPECT_EQ("075E@S@2@" + fifo + "@a named pipe", read.key);
  char buffer[8];
  // All 4 bytes must still be there. Had the password been read, "Pw\n" would be gone and this
  // would return 1 for the dot; had everything been taken, the non-blocking read would return -1
  // instead of hanging.
  EXPECT_EQ(4, ::read(reader, buffer, sizeof buffer)) << "the pipe was read";
  ::close(writer);
  ::close(reader);
}

// A file the running user may not read. Root reads every file, so as root
// the read is made by a child process that has become another user.
TEST_F(PasswordFileTest, AnUnreadableFileIsNamedWithTheReason) {
  const std::string file = write("locked", "Pw\n", 0600);
  if (::geteuid() != 0) {
    ASSERT_EQ(0, ::chmod(file.c_str(), 0000));
    const Read read = readFile(file);
    EXPECT_EQ(STATUS_OPTION_ERROR, read.status);
    EXPECT_EQ("074E@S@2@" + file + "@" + std::strerror(EACCES), read.key);
    EXPECT_EQ("", read.words);
    return;
  }
  // Others need search permission on the folder to reach the file. Without it the child would get
  // EACCES from the folder, and the test would pass without the file's own 0600 mode being tried.
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0711));
  int ends[2];
  ASSERT_EQ(0, ::pipe(ends));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ends[0]);
    // The group has to change first: once setuid has given up root, setgid would no longer be
    // allowed. Leaving by _exit keeps the child from running the exit handlers and flushing the
    // buffered output it inherited from the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    m_propsArray.clear();
    m_propsArraySize = 0;
    RunState state = stateFor(PASSWORD_FROM_FILE, "--password-file");
    state.password.file = TZN::String(file);
    state.password.fileNamed = true;
    tzntest::RequestBuffer request;
    const int status = readPasswordOption(state, request.req());
    // The result travels as text through the pipe, because a failed EXPECT in the child would not
    // count in the parent's test.
    const std::string report = std::to_string(status) + " " + request.text() + " [" + propertyWords() + "]";
    if (::write(ends[1], report.data(), report.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string report;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[0]);
  int wstatus = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &wstatus, 0));
  // An exit code of 2 means the change of user failed and 3 that the report could not be written,
  // so neither is mistaken for a wrong password result.
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  EXPECT_EQ("1 074E@S@2@" + file + "@" + std::strerror(EACCES) + " []", report);
}

// A closing brace inside a braced value is doubled, an opening one is not: "a}b}" becomes "{",
// "a", "}}", "b", "}}", "}", that is "{a}}b}}}", while "{abc" becomes "{{abc}". Blanks call for
// braces only at an end, so "in side" stays as it is.
TEST(PropertyWordValueTest, BracesOnlyWhatWouldSplitOrLoseTheValue) {
  const struct Case {
    const char* value;
    const char* word;
  } cases[] = {
      {"", ""},
      {"plain=1", "plain=1"},
      {"a;b", "{a;b}"},
      {"{abc", "{{abc}"},
      {"a}b}", "{a}}b}}}"},
      {" lead", "{ lead}"},
      {"trail\t", "{trail\t}"},
      {"in side", "in side"},
      {"{AES256:TVPORTL}AAAA", "{{AES256:TVPORTL}}AAAA}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.word, propertyWordValue(c.value).str()) << c.value;
  }
}

// --ask-password in a child process whose controlling terminal is a
// pseudo-terminal: the test answers each prompt once it has appeared (so no
// answer is flushed by the switch of the echo), or ends the input there.
struct TerminalRead {
  std::string report;      // "STATUS KEY [WORDS] echo=0|1" from the child
  std::string transcript;  // what the terminal showed
};

// An answer of kEnd sends the terminal's end-of-file character instead.
const char* const kEnd = "\x04";

// Each pair of the script is a prompt to wait for and the answer to type. If the pipe or the fork
// fails, the report stays empty and matches no expected one.
TerminalRead askOnPseudoTerminal(const std::vector<std::pair<std::string, std::string>>& script) {
  TerminalRead result;
  int ends[2];
  if (::pipe(ends) != 0) return result;
  int master = -1;
  // forkpty makes the new terminal the child's controlling terminal as well as its standard input
  // and output, so the /dev/tty opened by the code under test is the one this process drives
  // through master.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return result;
  if (pid == 0) {
    ::close(ends[0]);
    const Read read = readPassword(stateFor(PASSWORD_FROM_TERMINAL, "--ask-password"));
    struct termios now {};
    // Asked after readPassword has returned, so it shows what EchoOff left behind. Standard input
    // and /dev/tty are the same terminal here; settings that cannot be read count as echo off and
    // fail the case.
    const bool echo = ::tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & ECHO) != 0;
    const std::string report = std::to_string(read.status) + " " + read.key + " [" + read.words + "] echo=" +
                               (echo ? "1" : "0");
    if (::write(ends[1], report.data(), report.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(ends[1]);
  // Only a guard against a hang: every step waits for what it needs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::size_t step = 0;
  // Where the search for the next prompt starts, just past the last one answered. A second attempt
  // shows the same prompts again, and a search from 0 would find the old one and answer too early.
  std::size_t seen = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (step < script.size()) {
      const std::string::size_type at = result.transcript.find(script[step].first, seen);
      if (at != std::string::npos) {
        seen = at + script[step].first.size();
        // The end-of-file character goes without a line feed: on an empty input line it makes the
        // child's read return 0, which is Line::Ended. An empty answer is a lone line feed and so
        // a valid empty password.
        const std::string answer = script[step].second == kEnd ? kEnd : script[step].second + "\n";
        if (::write(master, answer.data(), answer.size()) < 0) break;
        ++step;
        continue;
      }
    }
    pollfd p{master, POLLIN, 0};
    // The wait is cut into 200 ms pieces so that the deadline is looked at again even when the
    // child shows nothing.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has ended
    result.transcript.append(buffer, static_cast<std::size_t>(n));
  }
  // The child wrote its report before it ended, and the pipe holds it until now. The loop ends
  // because the parent closed its own write end above and the child's went with its exit.
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) result.report.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[0]);
  ::close(master);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return result;
}

TEST(AskPasswordTest, CountsMismatchesAndPutsEchoBackOnEveryWayOut) {
  const std::string prompt = "Password for the data source sales: ";
  const std::string again = "Type the password again: ";
  const std::string differ = "The two passwords differ; type them again.";
  // In the reports, 0 is STATUS_OK and 5 is STATUS_NO_ANSWER; the two blanks after 0 surround an
  // empty key. Three mismatches give differs = 2, because the third attempt ends in the 079E key
  // instead of another request to type again.
  const struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> script;
    std::string report;
    int differs;  // how often the terminal said the two differed
  } cases[] = {
      {"the same twice", {{prompt, "Tty-1"}, {again, "Tty-1"}}, "0  [PWD=Tty-1] echo=1", 0},
      {"two mismatches, then the same",
       {{prompt, "Tty-2"}, {again, "Tty-3"}, {prompt, "Tty-2"}, {again, "Tty-3"}, {prompt, "Tty-4;"},
        {again, "Tty-4;"}},
       "0  [PWD={Tty-4;}] echo=1", 2},
      {"three mismatches",
       {{prompt, "Tty-5"}, {again, "Tty-6"}, {prompt, "Tty-5"}, {again, "Tty-6"}, {prompt, "Tty-5"},
        {again, "Tty-6"}},
       "5 079E@S@1@3 [] echo=1", 2},
      {"an empty password, twice", {{prompt, ""}, {again, ""}}, "0  [PWD=] echo=1", 0},
      {"the input ends at the first prompt", {{prompt, kEnd}}, "5 078E@S@1@--ask-password [] echo=1", 0},
      {"the input ends at the second prompt", {{prompt, "Tty-7"}, {again, kEnd}},
       "5 078E@S@1@--ask-password [] echo=1", 0},
      {"the input ends after a mismatch", {{prompt, "Tty-8"}, {again, "Tty-9"}, {prompt, kEnd}},
       "5 078E@S@1@--ask-password [] echo=1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TerminalRead read = askOnPseudoTerminal(c.script);
    EXPECT_EQ(c.report, read.report) << read.transcript;
    // The non-empty passwords in the scripts all begin with "Tty-", so finding that in the
    // transcript means typed characters were shown. ECHONL lets just the line feeds through.
    EXPECT_EQ(std::string::npos, read.transcript.find("Tty-")) << "echoed: " << read.transcript;
    int differs = 0;
    for (std::string::size_type at = 0; (at = read.transcript.find(differ, at)) != std::string::npos; ++at) ++differs;
    EXPECT_EQ(c.differs, differs) << read.transcript;
  }
}

}  // namespace
