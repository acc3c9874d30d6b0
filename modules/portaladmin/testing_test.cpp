// testportaldatasource run in this process on scratch installations, through
// the real driver manager and real drivers: the misbehaving one the
// end-to-end tests build (tests/e2e/drivers), which refuses with the texts
// it is given, echoes the password, hangs or crashes, and SQLite's, which
// connects. Each outcome a connection test can have becomes its message,
// its status and its JSON result; -s and --all decide what is tested
// around free and damaged entries. Nothing here depends on how long a
// test takes: the hanging driver meets the command's own --timeout.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "portaladmin/portaladmin.h"
#include "tests/support/envfile.h"
#include "tests/support/testsupport.h"

// The crashing driver's SIGSEGV is the child's death, as in a plain build:
// AddressSanitizer is told to leave that signal to the kernel.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "handle_segv=0"; }

namespace {

// Blanks, ";", "}" and a quote: braced when stored, doubled quotes in SQL.
const char* const kPassword = "Sec ret  X9;}q'Z";
const char* const kBracedPassword = "PWD={Sec ret  X9;}}q'Z}";

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// The text with the installation's folder as HOME and each "N ms" as "T ms".
std::string normalized(const std::string& text, const std::string& home) {
  std::string out = text;
  for (std::string::size_type at; (at = out.find(home)) != std::string::npos;) out.replace(at, home.size(), "HOME");
  return std::regex_replace(out, std::regex("[0-9]+ ms"), "T ms");
}

class ConnectionTestRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tzntest::SuiteKeystore::open(); }
  static void TearDownTestSuite() { tzntest::SuiteKeystore::close(); }

  void SetUp() override {
    tzntest::writeWholeFile(odbc_.file("odbcinst.ini"), std::string("[Misbehaving]\nDriver=") + TZN_MISBEHAVING_DRIVER +
                                                            "\n[Gone]\nDriver=" + odbc_.file("gone.so") +
                                                            "\n[SQLite3]\nDriver=libsqlite3odbc.so\n");
    std::string ini;
    for (const char* name : {"say", "mute", "echo", "hang", "crash"}) ini += std::string("[") + name + "]\nDriver=Misbehaving\n";
    ini += "[gone]\nDriver=Gone\n[lite]\nDriver=SQLite3\nDatabase=" + odbc_.file("lite.db") + "\n";
    tzntest::writeWholeFile(odbc_.file("odbc.ini"), ini);
    ::setenv("ODBCINI", odbc_.file("odbc.ini").c_str(), 1);
    ::setenv("ODBCSYSINI", odbc_.path().c_str(), 1);
    tzntest::makeDirs(home_.file("config"));
  }
  void TearDown() override {
    ::unsetenv("ODBCINI");
    ::unsetenv("ODBCSYSINI");
  }

  void write(const std::string& text) const { tzntest::writeWholeFile(home_.file("config/vx.ini"), text, 0600); }

  RunResult test(std::vector<std::string> words) const {
    words.insert(words.end(), {"-d", home_.path()});
    tzntest::RequestBuffer request;
    RunResult r;
    tzntest::StreamCapture out(1);
    tzntest::StreamCapture err(2);
    r.status = padmin::testDatasources(words, request.req());
    r.err = normalized(err.finish(), home_.path());
    r.out = normalized(out.finish(), home_.path());
    return r;
  }

  tzntest::TempDir odbc_;
  tzntest::TempDir home_;
};

// The definition of one listed entry, and the list that names it.
std::string oneEntry(const std::string& definition) {
  return "ZEL_ODBC_DSN_LIST=DSUSER1\n" + tzntest::entry(1, definition) + "\n";
}

// The lines of a stream that begin with number.
std::vector<std::string> linesOf(const std::string& stream, const std::string& number) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (start < stream.size()) {
    std::string::size_type end = stream.find('\n', start);
    if (end == std::string::npos) end = stream.size();
    if (stream.compare(start, number.size() + 1, number + " ") == 0) out.push_back(stream.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// No form of kPassword in any letter case: whole, braced, its blanks
// folded, its quote doubled, or its first bytes.
void expectNoPassword(const std::string& text, const std::string& where) {
  std::string low = text;
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* form : {"sec ret", "x9;}", "q''z", "q'z"}) {
    EXPECT_EQ(std::string::npos, low.find(form)) << where << " shows [" << form << "]: " << text;
  }
}

// One data source tested with -s, in the table form and with --json: the
// outcome's message (its number, the stream it goes to, the SQLSTATE,
// native error and the driver's text as one sentence of it), the status,
// and the JSON result with the diagnostic's text as the driver gave it,
// only folded to one line.
TEST_F(ConnectionTestRun, EachOutcomeBecomesItsMessageStatusAndResult) {
  struct Case {
    const char* what;
    std::string definition;
    int status;
    const char* number;
    const char* outcome;
    std::string diagnostic;  // "SQLSTATE S, native error N: " + the sentence; "" when connected
    std::string sqlstate;    // of the JSON's first diagnostic; "" for none
    std::string text;        // its text
  };
  const std::string say = "DSN=say;UID=amy;";
  const Case cases[] = {
      {"a refused login", say + "STATE=28000;TEXT={Login failed for user 'amy'}", 9, "202E", "login refused",
       "SQLSTATE 28000, native error 1001: Login failed for user 'amy'.", "28000", "Login failed for user 'amy'"},
      {"a lost link", say + "STATE=08S01;TEXT={communication link failure}", 9, "203E", "unreachable",
       "SQLSTATE 08S01, native error 1001: communication link failure.", "08S01", "communication link failure"},
      {"another failure", say + "STATE=HY000;TEXT={unable to open database file}", 9, "204E", "could not connect",
       "SQLSTATE HY000, native error 1001: unable to open database file.", "HY000", "unable to open database file"},
      // The driver's text as one sentence of the message line.
      {"a question", say + "STATE=28000;TEXT={Is the account locked?}", 9, "202E", "login refused",
       "native error 1001: Is the account locked? Check", "28000", "Is the account locked?"},
      {"an exclamation", say + "STATE=28000;TEXT={Denied!}", 9, "202E", "login refused",
       "native error 1001: Denied! Check", "28000", "Denied!"},
      {"a full stop", say + "STATE=28000;TEXT={Denied.}", 9, "202E", "login refused", "native error 1001: Denied. Check",
       "28000", "Denied."},
      {"lines and blanks", say + "STATE=28000;TEXT={  first line\r\n\tsecond   line \n}", 9, "202E", "login refused",
       "native error 1001: first line second line. Check", "28000", "first line second line"},
      {"only blanks", say + "STATE=28000;TEXT={ \n\t }", 9, "202E", "login refused",
       "native error 1001: (the driver gave no text). Check", "28000", ""},
      // Control characters reach the terminal escaped, the JSON as they are.
      {"a control sequence", say + "STATE=28000;TEXT={bad \x1b[2Jlogin}", 9, "202E", "login refused",
       "native error 1001: bad \\x1b[2Jlogin. Check", "28000", "bad \x1b[2Jlogin"},
      {"no diagnostic at all", "DSN=mute;PWD=x", 9, "204E", "could not connect",
       "SQLSTATE -----, native error 0: the driver gave no diagnostic.", "", ""},
      {"the driver library is missing", "DSN=gone;PWD=x", 9, "204E", "could not connect",
       "SQLSTATE 01000, native error 0: [unixODBC][Driver Manager]Can't open lib '" + odbc_.file("gone.so") +
           "' : file not found.",
       "01000", "[unixODBC][Driver Manager]Can't open lib '" + odbc_.file("gone.so") + "' : file not found"},
      {"a driver that never answers", "DSN=hang;PWD=x", 9, "203E", "unreachable",
       "SQLSTATE HYT00, native error 0: timeout expired: the driver did not answer within 1 s, and its connection "
       "test was stopped.",
       "HYT00", "timeout expired: the driver did not answer within 1 s, and its connection test was stopped"},
      {"a driver that crashes", "DSN=crash;PWD=x", 9, "204E", "could not connect",
       "SQLSTATE HY000, native error 0: the driver stopped its connection test with signal 11 (Segmentation fault); "
       "no core file was written.",
       "HY000", "the driver stopped its connection test with signal 11 (Segmentation fault); no core file was written"},
      // Every form of the password the driver echoes is starred; the first
      // of its three diagnostics is the message's.
      {"a driver that echoes the password", std::string("DSN=echo;UID=amy;") + kBracedPassword, 9, "202E",
       "login refused", "SQLSTATE 28000, native error 1001: [misbehaving] password '*' rejected for PWD=*;.", "28000",
       "[misbehaving] password '*' rejected for PWD=*;"},
      {"a connection", "DSN=lite;UID=nobody", 0, "201I", "connected", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(oneEntry(c.definition));
    const std::string name = c.definition.substr(4, c.definition.find(';') - 4);
    const std::vector<std::string> words = {"-s", name, "--timeout", "1"};
    const RunResult shown = test(words);
    EXPECT_EQ(c.status, shown.status) << shown.out << shown.err;
    const bool failed = c.status != 0;
    EXPECT_EQ(c.number, tzntest::messageNumbers(failed ? shown.err : shown.out)) << shown.out << shown.err;
    EXPECT_EQ("", failed ? shown.out : shown.err);
    const std::vector<std::string> lines = linesOf(failed ? shown.err : shown.out, c.number);
    ASSERT_EQ(1u, lines.size()) << shown.out << shown.err;
    const std::string& line = lines[0];
    EXPECT_EQ(0u, line.find(std::string(c.number) + " The data source " + name + " (DSUSER1 of HOME/config/vx.ini) "))
        << line;
    if (failed) {
      EXPECT_NE(std::string::npos, line.find(c.diagnostic)) << line;
      EXPECT_EQ(std::string::npos, line.find('\x1b')) << line;
    } else {
      EXPECT_NE(std::string::npos, line.find(") connected: SQLite 3.")) << line;
    }
    expectNoPassword(shown.out + shown.err, "the messages");

    std::vector<std::string> json = words;
    json.push_back("--json");
    const RunResult machine = test(json);
    EXPECT_EQ(c.status, machine.status);
    EXPECT_EQ("", machine.err);
    expectNoPassword(machine.out, "the JSON");
    const nlohmann::json j = nlohmann::json::parse(machine.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << machine.out;
    EXPECT_EQ(c.status, j["status"]);
    EXPECT_EQ(c.number, j["number"]);
    EXPECT_EQ(name, j["datasource"]);
    EXPECT_EQ("DSUSER1", j["entry"]);
    EXPECT_EQ(1, j["timeout"]);
    ASSERT_EQ(1u, j["results"].size()) << machine.out;
    const nlohmann::json& result = j["results"][0];
    EXPECT_EQ(c.outcome, result["outcome"]);
    EXPECT_EQ(!failed, result["connected"]);
    EXPECT_EQ(2, result["line"]);
    EXPECT_EQ(failed, result["dbms"].is_null()) << result;
    EXPECT_EQ(failed, result["version"].is_null()) << result;
    if (!failed) {
      EXPECT_EQ("SQLite", result["dbms"]);
    }
    if (c.sqlstate.empty()) {
      EXPECT_EQ(0u, result["diagnostics"].size()) << result;
    } else {
      ASSERT_LE(1u, result["diagnostics"].size()) << result;
      EXPECT_EQ(c.sqlstate, result["diagnostics"][0]["sqlstate"]);
      EXPECT_EQ(c.text, result["diagnostics"][0]["text"]);
    }
  }
}

// What -s and --all test around free and damaged entries, and the run's
// status: a damaged entry may be the one asked for, and fails --all even
// when every tested source connected; only listed entries count.
TEST_F(ConnectionTestRun, FreeAndDamagedEntriesDecideWhatIsTested) {
  const std::string lite = tzntest::entry(1, "DSN=lite;UID=nobody");
  const std::string refused = tzntest::entry(2, "DSN=say;STATE=28000;TEXT=no");
  const std::string damaged = "DSUSER3={AES256:TVPORTL}AAAA";  // malformed
  const std::string noName = tzntest::entry(4, "UID=nobody");
  const std::string twin = tzntest::entry(5, "DSN=lite;UID=second");
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> words;
    int status;
    const char* outNumbers;
    const char* errNumbers;
    std::vector<std::string> texts;  // each in the output
  };
  const Case cases[] = {
      {"--all: every tested one connected, one entry damaged",
       "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\n" + lite + "\n" + damaged + "\n",
       {"--all"}, 8, "201I 209I", "208E",
       {"208E The entry DSUSER3 on line 3 of HOME/config/vx.ini was not tested: it cannot be decrypted",
        "209I 1 of 1 data sources of HOME/config/vx.ini connected; 0 did not, and 1 entries could not be tested."}},
      {"--all: one refused beside a damaged one",
       "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\n" + lite + "\n" + refused + "\n" + damaged + "\n",
       {"--all"}, 9, "201I 209I", "202E 208E", {"1 of 2 data sources", "1 did not, and 1 entries"}},
      {"--all: only damaged entries", "ZEL_ODBC_DSN_LIST=DSUSER3 DSUSER4\n" + damaged + "\n" + noName + "\n",
       {"--all"}, 8, "", "208E 208E", {"it names no data source"}},
      {"--all: only free entries", "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\n", {"--all"}, 4, "", "206E", {}},
      {"--all: the defined entry is not listed", "ZEL_ODBC_DSN_LIST=DSUSER2\n" + lite + "\n", {"--all"}, 4, "",
       "206E", {}},
      {"-s: found beside a damaged entry", "ZEL_ODBC_DSN_LIST=DSUSER3 DSUSER1\n" + damaged + "\n" + lite + "\n",
       {"-s", "lite"}, 0, "201I", "", {}},
      {"-s: two entries name it, the first listed is tested",
       "ZEL_ODBC_DSN_LIST=DSUSER5 DSUSER1\n" + lite + "\n" + twin + "\n", {"-s", "lite"}, 0, "201I", "",
       {"The data source lite (DSUSER5 of "}},
      {"-s: not found, but it may be a damaged entry",
       "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER3\n" + lite + "\n" + damaged + "\n", {"-s", "other"}, 8, "", "207E",
       {"207E The data source other was not found in HOME/config/vx.ini, but 1 listed entries"}},
      {"-s: not defined", "ZEL_ODBC_DSN_LIST=DSUSER1\n" + lite + "\n", {"-s", "other"}, 4, "", "205E", {}},
      {"-s: defined but not listed", "ZEL_ODBC_DSN_LIST=DSUSER2\n" + lite + "\n", {"-s", "lite"}, 4, "", "205E", {}},
      {"-s: a damaged unlisted entry is not among the listed ones", "ZEL_ODBC_DSN_LIST=DSUSER1\n" + lite + "\n" +
       damaged + "\n", {"-s", "other"}, 4, "", "205E", {}},
      {"no list", lite + "\n", {"--all"}, 8, "", "051E", {}},
      {"an empty list line", "ZEL_ODBC_DSN_LIST=\n" + lite + "\n", {"-s", "lite"}, 8, "", "053E",
       {"053E Line 1 of HOME/config/vx.ini is ZEL_ODBC_DSN_LIST= with no entry names"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.file);
    const RunResult r = test(c.words);
    EXPECT_EQ(c.status, r.status) << r.out << r.err;
    EXPECT_EQ(c.outNumbers, tzntest::messageNumbers(r.out)) << r.out;
    EXPECT_EQ(c.errNumbers, tzntest::messageNumbers(r.err)) << r.err;
    for (const std::string& text : c.texts) {
      EXPECT_NE(std::string::npos, (r.out + r.err).find(text)) << text << ": " << r.out << r.err;
    }
  }
}

// --all --json keeps the list's order in its results and messages, though
// the results come in as each test ends (the hanging one last).
TEST_F(ConnectionTestRun, JsonKeepsTheListOrderWhateverOrderTheTestsEnd) {
  write("ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\n" + tzntest::entry(1, "DSN=hang;PWD=x") + "\n" +
        tzntest::entry(2, "DSN=lite;UID=nobody") + "\n" + tzntest::entry(3, "DSN=crash;PWD=x") + "\n");
  const RunResult r = test({"--all", "--json", "--timeout", "1", "--parallel", "3"});
  EXPECT_EQ(9, r.status) << r.out;
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  std::string order;
  for (const nlohmann::json& result : j["results"]) order += result["datasource"].get<std::string>() + " ";
  EXPECT_EQ("hang lite crash ", order);
  std::string numbers;
  for (const nlohmann::json& m : j["messages"]) numbers += m["number"].get<std::string>() + " ";
  EXPECT_EQ("203E 201I 204E 209I ", numbers);
  EXPECT_EQ("209I", j["number"]);
  EXPECT_TRUE(j["datasource"].is_null());
  EXPECT_TRUE(j["entry"].is_null());
  EXPECT_EQ(true, j["all"]);
}

// A ConnectionTests object that goes away with a test still running kills
// it and reaps it: no child is left behind, whatever its driver does.
TEST_F(ConnectionTestRun, NoChildOutlivesItsConnectionTests) {
  {
    padmin::ConnectionTests tests(3600);
    tests.start(0, "DSN=hang;PWD=x");
    tests.start(1, "DSN=lite;UID=nobody");
    EXPECT_EQ(2u, tests.running());
    std::size_t id = 9;
    padmin::ConnectResult result;
    ASSERT_TRUE(tests.next(&id, &result));
    EXPECT_EQ(1u, id);
    EXPECT_EQ(padmin::Outcome::Connected, result.outcome);
    EXPECT_EQ(1u, tests.running());
  }
  errno = 0;
  EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
}

}  // namespace
