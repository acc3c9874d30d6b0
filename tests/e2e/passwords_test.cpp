// Passwords through every output of the built tool: hand-written
// definitions whose password a careless reader of the grammar would miss,
// and a canary password given every way and taken through every command,
// all traced in full. No password may appear in any output, in the trace
// or in the file in the clear.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/envfile.h"
#include "tests/support/testsupport.h"

namespace {

using tzntest::ProcessResult;

class PasswordOutputsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tzntest::SuiteKeystore::open(); }
  static void TearDownTestSuite() { tzntest::SuiteKeystore::close(); }

  void SetUp() override {
    tzntest::makeDirs(home_.path() + "/config");
    // An empty driver-manager configuration: a connection test then fails
    // in the driver manager, as it does for any unknown data source.
    tzntest::writeWholeFile(home_.file("odbc.ini"), "");
  }

  std::string ini() const { return home_.path() + "/config/vx.ini"; }
  std::string trace() const { return home_.file("trace.log"); }

  // One run of tavren COMMAND WORDS on the installation, fully traced; its
  // outputs are kept for the check.
  ProcessResult run(const std::string& command, const std::vector<std::string>& words,
                    const std::string& input = "") {
    std::vector<std::string> argv = {tzntest::tavrenPath(), command};
    argv.insert(argv.end(), words.begin(), words.end());
    const ProcessResult r = tzntest::runProcess(argv, input,
                                                {{"TAVRENHOME", home_.path()},
                                                 {"TAVREN_TRACE", "ALL"},
                                                 {"TAVREN_TRACE_FILE", trace()},
                                                 {"ODBCINI", home_.file("odbc.ini")},
                                                 {"ODBCSYSINI", home_.path()}},
                                                60);
    EXPECT_NE(70, r.status) << command << " stopped with an internal error: " << r.err;
    seen_ += "\n--- " + command + ":\n" + r.out + r.err;
    return r;
  }

  // Everything the runs so far showed, traced or left in the file.
  std::string everything() const {
    return seen_ + "\n--- trace:\n" + tzntest::readWholeFile(trace()) + "\n--- file:\n" +
           tzntest::readWholeFile(ini());
  }

  tzntest::TempDir home_;
  std::string seen_;
};

// Hand-written definitions, each stored encrypted as the entry of the data
// source legacy; every password holds "Hunter2".
struct Definition {
  const char* name;
  const char* text;
};
const Definition kDefinitions[] = {
    {"unclosed brace before the password", "DSN=legacy;SRV={db1;PWD=Hunter2secret"},
    {"unclosed brace inside the password", "DSN=legacy;PWD={Hunter2secret;UID=amy"},
    {"unclosed brace in the password's middle", "DSN=legacy;PWD=ab{Hunter2;UID=amy"},
    {"blanks around the key", "DSN=legacy; PWD =Hunter2secret;UID=amy"},
    {"tab before the key", "DSN=legacy;\tpwd=Hunter2secret"},
    {"two password pairs", "DSN=legacy;PWD=Hunter2one;UID=amy;PWD=Hunter2two"},
    {"both keywords", "DSN=legacy;Password=Hunter2one;pwd=Hunter2two"},
    {"Password= in any case", "DSN=legacy;PASSWORD=Hunter2secret"},
    {"pwd= in lower case", "DSN=legacy;pwd=Hunter2secret"},
    {"quotes around the value", "DSN=legacy;PWD=\"Hunter2secret\";UID=amy"},
    {"quote inside the value", "DSN=legacy;PWD=Hunter2'secret"},
    {"braced with separators", "DSN=legacy;PWD={Hunter2;se=c}}ret};UID=amy"},
    {"closed brace then more", "DSN=legacy;PWD={Hunter2}tail;UID=amy"},
    {"empty items around it", ";;DSN=legacy;;PWD=Hunter2secret;;"},
};

// Each goes through every output a person or a program reads: -v, the
// second module's listing as table and JSON, a dry run as text and JSON, a
// declined question, the JSON of a change and of a removal, and a
// connection test.
TEST_F(PasswordOutputsTest, HandWrittenDefinitionsNeverShowTheirPassword) {
  for (const Definition& d : kDefinitions) {
    SCOPED_TRACE(d.name);
    seen_.clear();
    tzntest::writeWholeFile(trace(), "");
    const std::string stored = "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\nDSUSER1=" + tzntest::encrypt("\"" +
                               std::string(d.text) + "\"") + "\n";
    const auto reset = [&] { tzntest::writeWholeFile(ini(), stored, 0600); };

    reset();
    const ProcessResult view = run("configureportalserver", {"-s", "legacy", "-v"});
    EXPECT_EQ(0, view.status) << view.err;
    EXPECT_NE(std::string::npos, view.out.find("\tDSN=legacy\n")) << view.out;
    const ProcessResult table = run("listportaldatasources", {});
    EXPECT_NE(std::string::npos, table.out.find(" defined ")) << table.out;
    run("listportaldatasources", {"--json"});
    run("configureportalserver", {"-s", "legacy", "-p", "UID=bob", "--dry-run"});
    const ProcessResult dry = run("configureportalserver", {"-s", "legacy", "-p", "UID=bob", "--dry-run", "--json"});
    EXPECT_NE(std::string::npos, dry.out.find("\"after_pairs\"")) << dry.out;
    run("configureportalserver", {"-s", "legacy", "-p", "SRV=db2"}, "n\n");
    run("configureportalserver", {"-s", "legacy", "-p", "UID=cal", "-f", "--json"});
    reset();
    run("configureportalserver", {"-s", "legacy", "-r", "-f", "--json"});
    reset();
    run("testportaldatasource", {"-s", "legacy"});
    run("testportaldatasource", {"-s", "legacy", "--json"});

    const std::string all = everything();
    ASSERT_NE(std::string::npos, all.find("cmd line parms:")) << "tracing did not run";
    EXPECT_EQ(std::string::npos, all.find("Hunter2")) << all;
  }
}

// A canary password through every command and every way of giving it.
TEST_F(PasswordOutputsTest, ACanaryPasswordNeverAppears) {
  const std::string canary = "Cnry7Qz5wX";
  tzntest::writeWholeFile(ini(), "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3 DSUSER4\nOTHER=1\n", 0600);
  tzntest::writeWholeFile(home_.file("pw"), canary + "\n", 0600);
  struct Step {
    const char* command;
    std::vector<std::string> words;
    std::string input;
    int status;
  };
  const Step steps[] = {
      {"configureportalserver", {"-s", "one", "-p", "UID=amy", "--password-stdin", "-f"}, canary + "\n", 0},
      {"configureportalserver", {"-s", "two", "-p", "UID=amy", "PWD=" + canary, "-f"}, "", 0},
      {"configureportalserver", {"-s", "three", "-p", "UID=amy", "Password=" + canary}, "y\n", 0},
      {"configureportalserver", {"-s", "four", "-p", "UID=amy", "--password-file", home_.file("pw"), "-f"}, "", 0},
      {"configureportalserver", {"-s", "one", "-p", "pwd=" + canary, "SRV=x"}, "n\n", 0},
      {"configureportalserver", {"-s", "two", "-p", " PASSWORD =" + canary, "-f", "--json"}, "", 0},
      {"configureportalserver", {"-s", "one", "-p", "UID=bob", "--password-stdin", "--dry-run"}, canary + "\n", 0},
      {"configureportalserver",
       {"-s", "three", "-p", "UID=bob", "--password-stdin", "--dry-run", "--json"}, canary + "\n", 0},
      {"configureportalserver", {"-s", "one", "-p", "PWD=" + canary + ";x", "-f"}, "", 6},
      {"configureportalserver", {"-s", "one", "-p", "PWD={" + canary, "-f"}, "", 6},
      {"configureportalserver", {"-s", "one", "-v"}, "", 0},
      {"configureportalserver", {"-s", "two", "-v", "--json"}, "", 0},
      {"listportaldatasources", {}, "", 0},
      {"listportaldatasources", {"--json"}, "", 0},
      {"testportaldatasource", {"-s", "one"}, "", -1},
      {"testportaldatasource", {"--all", "--json"}, "", -1},
      {"rotateportalkey", {"-f"}, "", 0},
      {"configureportalserver", {"-s", "four", "-r", "-f"}, "", 0},
      {"configureportalserver", {"-s", "three", "-r", "--json"}, "y\n", 0},
  };
  for (const Step& step : steps) {
    const ProcessResult r = run(step.command, step.words, step.input);
    if (step.status >= 0) {
      EXPECT_EQ(step.status, r.status) << step.command << " " << step.words[1] << r.out << r.err;
    }
  }
  // The password was stored all the same: the entry decrypts, by a second
  // implementation of the cipher, to a definition that holds it.
  const std::string file = tzntest::readWholeFile(ini());
  const std::string::size_type at = file.find("DSUSER1=");
  ASSERT_NE(std::string::npos, at) << file;
  const char* keys = std::getenv("TAVREN_KEYSTORE");
  ASSERT_NE(nullptr, keys);
  std::vector<std::string> plains;
  ASSERT_TRUE(tzntest::decryptIndependently(keys, {file.substr(at + 8, file.find('\n', at) - at - 8)}, &plains,
                                            true))
      << file;
  EXPECT_NE(std::string::npos, plains[0].find("PWD=" + canary)) << "the stored entry lacks the password";

  const std::string all = everything();
  ASSERT_NE(std::string::npos, all.find("cmd line parms:")) << "tracing did not run";
  EXPECT_EQ(std::string::npos, all.find(canary)) << all;
}

}  // namespace
