// The password given without the command line: --password-stdin,
// --password-file and --ask-password (typed on a pseudo-terminal), and
// their refusals. Every stored entry is read back with a second
// implementation of the cipher, and no run shows the password.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/envfile.h"
#include "tests/support/testsupport.h"

namespace {

using tzntest::ProcessResult;

// The entry that reset() stores before each case. It is also the expected result of the cases that
// must change nothing, and its "Old-pw" is among the texts no output or trace may contain.
const char* const kOld = "DSN=sales;UID=amy;PWD=Old-pw-1";

// The keystore is opened once for the suite, while each test gets its own folders. The cases
// within a test share those folders, so each loop calls reset() first; otherwise a case would see
// the entry its predecessor stored.
class PasswordTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tzntest::SuiteKeystore::open(); }
  static void TearDownTestSuite() { tzntest::SuiteKeystore::close(); }

  void SetUp() override {
    tzntest::makeDirs(home_.path() + "/config");
    reset();
  }
  // Lists two names but fills only DSUSER1. The free DSUSER2 is what lets the case for the new
  // data source hr add an entry beside the old one.
  void reset() {
    tzntest::writeWholeFile(ini(), "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\n" + tzntest::entry(1, kOld) + "\n", 0600);
  }
  std::string ini() const { return home_.path() + "/config/vx.ini"; }
  // Needs TAVREN_KEYSTORE in the environment, since a std::string cannot be built from a null
  // pointer.
  std::string keys() const { return std::getenv("TAVREN_KEYSTORE"); }

  // The definitions of the file's entries, decrypted by the second
  // implementation, each without its quotes, joined by " | ".
  std::string storedDefinitions() const {
    std::vector<std::string> values;
    const std::string text = tzntest::readWholeFile(ini());
    std::string::size_type at = 0;
    // The newline in the search text ties the match to a line start, so the names inside
    // ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 are not taken for entries.
    while ((at = text.find("\nDSUSER", at)) != std::string::npos) {
      const std::string::size_type eq = text.find('=', at);
      const std::string::size_type end = text.find('\n', eq);
      values.push_back(text.substr(eq + 1, end - eq - 1));
      // Stops on the newline, not after it, because that newline begins the match for the
      // following entry. If the last line has no newline, end is npos: substr takes the rest of
      // the text and the next find ends the loop.
      at = end;
    }
    std::vector<std::string> plains;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(tzntest::decryptIndependently(keys(), values, &plains)) << text;
    std::string out;
    for (std::string& p : plains) {
      // The size check keeps a lone quote, which is both first and last character, from counting
      // as a pair.
      if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
      out += (out.empty() ? "" : " | ") + p;
    }
    return out;
  }

  ProcessResult tavren(std::vector<std::string> words, const std::string& input = "") {
    // setsid runs the tool in a new session, which has no controlling terminal, so --ask-password
    // cannot reach the terminal the tests were started from. With -w it waits for the tool and
    // passes on its exit status, which the cases compare.
    std::vector<std::string> argv = {"/usr/bin/setsid", "-w", tzntest::tavrenPath(), "configureportalserver"};
    argv.insert(argv.end(), words.begin(), words.end());
    return tzntest::runProcess(argv, input,
                               {{"TAVRENHOME", home_.path()},
                                {"TAVREN_TRACE", "ALL"},
                                {"TAVREN_TRACE_FILE", files_.file("trace")}},
                               30);
  }

  tzntest::TempDir home_;
  // Holds the trace and the password file, apart from the installation in home_.
  tzntest::TempDir files_;
};

// Each way a password arrives, or is refused; the stored definitions after
// the run (the old one when nothing may change).
TEST_F(PasswordTest, EachWayInStoresThePasswordAsAPropertyWordWould) {
  struct Case {
    const char* name;
    std::vector<std::string> words;  // "FILE" stands for the password file
    const char* input;               // standard input
    // nullptr and "" differ: with nullptr no file exists (074E when it is named), with "" an empty
    // one does (077E).
    const char* file;                // the password file's contents, nullptr: none
    mode_t mode;
    int status;
    const char* numbers;  // on both streams
    const char* stored;   // the entries afterwards
  };
  const char* updated = "010I";
  // The stored texts show the quoting: the line end is dropped, blanks stay, and a value with
  // special characters is braced with each "}" doubled, so " a;b}c=d " becomes "{ a;b}}c=d }". An
  // empty line deletes the password, but input that ends before any line is refused with 078E.
  // Without -f the run is refused even though a "y" follows the password.
  const Case cases[] = {
      {"stdin", {"-s", "sales", "--password-stdin", "-f"}, "Stdin-pw-7\nnext line\n", nullptr, 0, 0, updated,
       "DSN=sales;UID=amy;PWD=Stdin-pw-7"},
      {"stdin, CR LF and no other line", {"-s", "sales", "--password-stdin", "-f"}, "Stdin-pw-8\r\n", nullptr, 0, 0,
       updated, "DSN=sales;UID=amy;PWD=Stdin-pw-8"},
      {"stdin, last line without line end", {"-s", "sales", "--password-stdin", "-f"}, "Stdin-pw-9", nullptr, 0, 0,
       updated, "DSN=sales;UID=amy;PWD=Stdin-pw-9"},
      {"stdin, braced for ; } and blanks", {"-s", "sales", "--password-stdin", "-f"}, " a;b}c=d \n", nullptr, 0, 0,
       updated, "DSN=sales;UID=amy;PWD={ a;b}}c=d }"},
      {"stdin, an encrypted-looking value is a password", {"-s", "sales", "--password-stdin", "-f"},
       "{AES256:TVPORTL}AAAA\n", nullptr, 0, 0, updated, "DSN=sales;UID=amy;PWD={{AES256:TVPORTL}}AAAA}"},
      {"stdin, an empty line deletes", {"-s", "sales", "--password-stdin", "-f"}, "\n", nullptr, 0, 0, updated,
       "DSN=sales;UID=amy"},
      {"stdin with other properties, new entry", {"-s", "hr", "--password-stdin", "-f", "-p", "UID=eve"},
       "Hr-pw-1\n", nullptr, 0, 0, "013I", "DSN=sales;UID=amy;PWD=Old-pw-1 | DSN=hr;UID=eve;PWD=Hr-pw-1"},
      {"stdin in a dry run", {"-s", "sales", "--password-stdin", "--dry-run"}, "Dry-pw-1\n", nullptr, 0, 0, "062I",
       kOld},
      {"stdin without -f", {"-s", "sales", "--password-stdin"}, "Stdin-pw-7\ny\n", nullptr, 0, 1, "071E", kOld},
      {"stdin ended", {"-s", "sales", "--password-stdin", "-f"}, "", nullptr, 0, 5, "078E", kOld},
      {"file 0600", {"-s", "sales", "--password-file", "FILE", "-f"}, "", "File-pw-1\nsecond\n", 0600, 0, updated,
       "DSN=sales;UID=amy;PWD=File-pw-1"},
      {"file 0400", {"-s", "sales", "--PASSWORD-FILE", "FILE", "-f"}, "", "File-pw-2", 0400, 0, updated,
       "DSN=sales;UID=amy;PWD=File-pw-2"},
      {"file 0640", {"-s", "sales", "--password-file", "FILE", "-f"}, "", "File-pw-1\n", 0640, 1, "076E", kOld},
      {"file 0644", {"-s", "sales", "--password-file", "FILE", "-f"}, "", "File-pw-1\n", 0644, 1, "076E", kOld},
      {"file 0602", {"-s", "sales", "--password-file", "FILE", "-f"}, "", "File-pw-1\n", 0602, 1, "076E", kOld},
      {"file empty", {"-s", "sales", "--password-file", "FILE", "-f"}, "", "", 0600, 1, "077E", kOld},
      {"file missing", {"-s", "sales", "--password-file", "FILE", "-f"}, "", nullptr, 0, 1, "074E", kOld},
      {"file a folder", {"-s", "sales", "--password-file", ".", "-f"}, "", nullptr, 0, 1, "075E", kOld},
      {"file a device", {"-s", "sales", "--password-file", "/dev/null", "-f"}, "", nullptr, 0, 1, "075E", kOld},
      {"file not named", {"-s", "sales", "-f", "--password-file"}, "", nullptr, 0, 1, "073E", kOld},
      {"-p and an option", {"-s", "sales", "-f", "--password-file", "FILE", "-p", "PWD=Argv-pw-1"}, "",
       "File-pw-1\n", 0600, 1, "070E", kOld},
      {"-p in other letters and an option", {"-s", "sales", "-f", "--password-stdin", "-p", " pwd =Argv-pw-1"},
       "Stdin-pw-7\n", nullptr, 0, 1, "070E", kOld},
      {"two options", {"-s", "sales", "-f", "--password-stdin", "--ask-password"}, "Stdin-pw-7\n", nullptr, 0, 1,
       "070E", kOld},
      {"with -r", {"-s", "sales", "-r", "-f", "--password-stdin"}, "Stdin-pw-7\n", nullptr, 0, 1, "080E", kOld},
      {"with -v", {"-s", "sales", "-v", "--password-stdin"}, "Stdin-pw-7\n", nullptr, 0, 1, "080E", kOld},
      {"terminal, and there is none", {"-s", "sales", "--ask-password", "-f"}, "Stdin-pw-7\n", nullptr, 0, 1, "072E",
       kOld},
      {"no -s comes first", {"--password-stdin"}, "Stdin-pw-7\n", nullptr, 0, 1, "003E", kOld},
      // A lone "-" is the password "-", not standard input.
      {"PWD=- is the password -", {"-s", "sales", "-f", "-p", "PWD=-"}, "", nullptr, 0, 0, updated,
       "DSN=sales;UID=amy;PWD=-"},
  };
  // One path serves all cases. The loop removes the file first, so a nullptr case finds none and a
  // read-only file left by the 0400 case is not in the way of the next write.
  const std::string file = files_.file("pw");
  for (const Case& c : cases) {
    reset();
    ::unlink(file.c_str());
    if (c.file != nullptr) {
      tzntest::writeWholeFile(file, c.file, 0600);
      // chmod sets the exact bits because the umask does not apply to it. Under a umask of 022, a
      // file created with 0602 would end up as 0600, and the case would no longer test a file
      // others can write.
      ASSERT_EQ(0, ::chmod(file.c_str(), c.mode)) << c.name;
    }
    std::vector<std::string> words = c.words;
    for (std::string& w : words) {
      if (w == "FILE") w = file;
    }
    ::unlink(files_.file("trace").c_str());
    const ProcessResult r = tavren(words, c.input);
    const std::string trace =
        tzntest::fileExists(files_.file("trace")) ? tzntest::readWholeFile(files_.file("trace")) : "";
    // The searches for secrets below would pass on an empty trace, so the trace must have content.
    // The old trace is removed before the run, so this content comes from the current case.
    EXPECT_NE("", trace) << c.name << ": traced nothing";
    EXPECT_EQ(c.status, r.status) << c.name << ": " << r.out << r.err;
    EXPECT_EQ(c.numbers, tzntest::messageNumbers(r.out + r.err)) << c.name << ": " << r.out << r.err;
    EXPECT_EQ(c.stored, storedDefinitions()) << c.name;
    // Prefixes without the final digit, so one list covers the numbered passwords of several
    // cases. Old-pw is included because a run must not reveal the password already stored either.
    for (const char* secret : {"Stdin-pw", "File-pw", "Hr-pw", "Dry-pw", "Argv-pw", "Old-pw"}) {
      EXPECT_EQ(std::string::npos, (r.out + r.err).find(secret)) << c.name << " shows " << secret << ": " << r.out
                                                                 << r.err;
      EXPECT_EQ(std::string::npos, trace.find(secret)) << c.name << " traces " << secret;
    }
    if (std::string(c.numbers) == "076E") {
      EXPECT_NE(std::string::npos, r.err.find(file)) << c.name << ": names the file";
      EXPECT_NE(std::string::npos, r.err.find("chmod 600 " + file)) << c.name << ": names the fix";
    }
  }
}

// A run of the tool on a pseudo-terminal of its own (its controlling
// terminal, so /dev/tty is it), answering each prompt in turn.
struct TerminalRun {
  // Stays -1 if no child could be started or waited for. 127 means the tool could not be executed,
  // and 128 stands for an end by a signal.
  int status = -1;
  std::string transcript;  // everything the tool wrote to the terminal
};

// Each script pair is a prompt and the answer to type. An answer is sent only once its prompt has
// appeared: typed earlier, it could arrive while echo is still on and show up in the transcript.
TerminalRun runOnTerminal(const std::vector<std::string>& words, const std::string& home,
                          const std::vector<std::pair<std::string, std::string>>& script) {
  TerminalRun run;
  int master = -1;
  // forkpty makes the new terminal the child's controlling terminal and its standard input, output
  // and error, so the transcript mixes both output streams with whatever the terminal echoes.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  if (pid == 0) {
    ::setenv("TAVRENHOME", home.c_str(), 1);
    std::vector<std::string> all = {tzntest::tavrenPath(), "configureportalserver"};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of all, which must stay unchanged until execv.
    for (std::string& w : all) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::size_t step = 0;
  // Moves past each answered prompt. The same prompt text returns after a mismatch, and a search
  // from the start would find the first one again and answer too early.
  std::size_t seen = 0;  // where the next prompt is looked for
  for (;;) {
    if (step < script.size()) {
      // Searches the collected transcript and not the latest read, since a prompt may arrive split
      // over two reads.
      const std::string::size_type at = run.transcript.find(script[step].first, seen);
      if (at != std::string::npos) {
        seen = at + script[step].first.size();
        const std::string answer = script[step].second + "\n";
        if (::write(master, answer.data(), answer.size()) < 0) break;
        ++step;
        // Looks for the next prompt before waiting, as it may already be in the transcript.
        continue;
      }
    }
    pollfd p{master, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) break;
    // The 200 ms limit brings a silent tool back to the deadline check. A hangup also counts as
    // ready, so the read below is reached when the tool has ended.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the tool has ended
    run.transcript.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  int wstatus = 0;
  // The wait has no time limit of its own. The master is closed first, which hangs up the
  // terminal, so a tool still waiting for an answer after the deadline is not left waiting there.
  if (::waitpid(pid, &wstatus, 0) == pid) run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128;
  return run;
}

TEST_F(PasswordTest, TheTerminalIsAskedTwiceWithoutEchoAndAgainOnAMismatch) {
  // Both prompts must match the tool's text exactly; otherwise no answer is typed and the run
  // lasts until the deadline.
  const std::string prompt = "Password for the data source sales: ";
  const std::string again = "Type the password again: ";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> script;
    int status;
    const char* stored;
  };
  // Three rounds of two answers are the limit: after the third mismatch the tool ends with status
  // 5 and the old entry stays.
  const Case cases[] = {
      {"the same twice", {{prompt, "Tty-pw-1;x"}, {again, "Tty-pw-1;x"}}, 0, "DSN=sales;UID=amy;PWD={Tty-pw-1;x}"},
      {"a mismatch, then the same twice",
       {{prompt, "Tty-pw-2"}, {again, "Tty-pw-3"}, {prompt, "Tty-pw-4"}, {again, "Tty-pw-4"}},
       0,
       "DSN=sales;UID=amy;PWD=Tty-pw-4"},
      {"three mismatches",
       {{prompt, "Tty-pw-5"}, {again, "Tty-pw-6"}, {prompt, "Tty-pw-5"}, {again, "Tty-pw-6"}, {prompt, "Tty-pw-5"},
        {again, "Tty-pw-6"}},
       5,
       kOld},
  };
  for (const Case& c : cases) {
    reset();
    const TerminalRun run = runOnTerminal({"-s", "sales", "--ask-password", "-f"}, home_.path(), c.script);
    EXPECT_EQ(c.status, run.status) << c.name << ": " << run.transcript;
    EXPECT_EQ(c.stored, storedDefinitions()) << c.name;
    EXPECT_EQ(std::string::npos, run.transcript.find("Tty-pw")) << c.name << " echoed: " << run.transcript;
    // One round is two answers, so a longer script contains a mismatch. The comparison works both
    // ways: the message must also be absent when the first round agrees.
    const bool mismatch = c.script.size() > 2;
    EXPECT_EQ(mismatch, run.transcript.find("The two passwords differ; type them again.") != std::string::npos)
        << c.name << ": " << run.transcript;
    if (c.status == 5) {
      EXPECT_NE(std::string::npos, run.transcript.find("079E")) << run.transcript;
    }
  }
}

}  // namespace
