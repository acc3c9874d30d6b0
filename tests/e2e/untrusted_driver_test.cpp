// testportaldatasource with drivers that misbehave: a real ODBC driver
// built by the tests (drivers/misbehaving_driver.c) registered in a scratch
// odbcinst.ini, which echoes the password in every form, hangs in the
// connection or crashes, beside a real PostgreSQL server. A driver may fail
// only its own data source, the run ends at the timeout, no process dumps
// core, and no form of the password reaches the output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/envfile.h"
#include "tests/support/pgserver.h"
#include "tests/support/testsupport.h"

namespace {

using tzntest::ProcessResult;

// Blanks, ";", "}" and a quote: braced when stored, doubled quotes in SQL.
const char* const kPassword = "Sec ret  X9;}q'Z";
const char* const kPgPassword = "Pg-s3cret-42";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// No form of either password, in any letter case: whole, without its
// blanks folded or with them, braced, its quote doubled, or its first 4
// bytes or more (a text cut inside it).
void expectNoPassword(const std::string& text, const std::string& where) {
  const std::string low = lower(text);
  for (const std::string& form : {std::string(kPassword), std::string("sec ret x9"), std::string("q''z"),
                                  std::string(kPgPassword), std::string("sec ret"), std::string("x9;}"),
                                  std::string("pg-s3")}) {
    EXPECT_EQ(std::string::npos, low.find(lower(form))) << where << " shows [" << form << "]: " << text;
  }
}

class UntrustedDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tzntest::SuiteKeystore::open();
    try {
      server_ = new tzntest::PgServer();
      server_->sql("CREATE ROLE plainuser LOGIN PASSWORD '" + std::string(kPgPassword) + "'");
    } catch (const std::exception& e) {
      startError_ = new std::string(e.what());
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete startError_;
    startError_ = nullptr;
    tzntest::SuiteKeystore::close();
  }

  void SetUp() override {
    ASSERT_EQ(nullptr, startError_) << *startError_;
    tzntest::writeWholeFile(odbc_.file("odbcinst.ini"), std::string("[Misbehaving]\nDriver=") + TZN_MISBEHAVING_DRIVER +
                                                            "\n[PostgreSQL Unicode]\nDriver=psqlodbcw.so\n");
    std::string ini;
    for (const char* name : {"echo", "hang", "crash", "probe"}) ini += std::string("[") + name + "]\nDriver=Misbehaving\n";
    ini += "[good]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nDatabase=postgres\nPort=" +
           std::to_string(server_->port()) + "\n";
    tzntest::writeWholeFile(odbc_.file("odbc.ini"), ini);
    tzntest::makeDirs(home_.file("config"));
    tzntest::writeWholeFile(home_.file("config/vx.ini"), "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3 DSUSER4 DSUSER5\n",
                            0600);
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    // Under AddressSanitizer the crashing driver's SIGSEGV is left to the
    // kernel, so the child dies of it as it would in a plain build.
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"TAVRENHOME", home_.path()},
            {"ODBCINI", odbc_.file("odbc.ini")},
            {"ODBCSYSINI", odbc_.path()},
            {"TAVREN_TRACE", "ALL"},
            {"TAVREN_TRACE_FILE", odbc_.file("trace")},
            {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":handle_segv=0"}};
  }

  void add(const std::string& name, const std::string& user, const std::string& password) {
    const ProcessResult r = tzntest::runProcess(
        {tzntest::tavrenPath(), "configureportalserver", "-s", name, "--password-stdin", "-f", "-p", "UID=" + user},
        password + "\n", env());
    ASSERT_EQ(0, r.status) << name << ": " << r.out << r.err;
  }

  // testportaldatasource in a scratch folder, allowed to dump core there
  // (ulimit -c unlimited) as a careless shell would.
  ProcessResult test(const std::vector<std::string>& words) {
    std::string command = "cd \"$1\" && ulimit -c unlimited && shift && exec \"$@\"";
    std::vector<std::string> argv = {"/bin/sh", "-c", command, "sh", cwd_.path(), tzntest::tavrenPath(),
                                     "testportaldatasource"};
    argv.insert(argv.end(), words.begin(), words.end());
    const ProcessResult r = tzntest::runProcess(argv, "", env(), 60);
    expectNoPassword(r.out + r.err, "the output");
    expectNoPassword(tzntest::fileExists(odbc_.file("trace")) ? tzntest::readWholeFile(odbc_.file("trace")) : "",
                     "the trace");
    EXPECT_EQ(std::vector<std::string>{}, tzntest::listDir(cwd_.path())) << "a core file was left";
    return r;
  }

  static tzntest::PgServer* server_;
  static std::string* startError_;
  tzntest::TempDir odbc_;
  tzntest::TempDir home_;
  tzntest::TempDir cwd_;
};

tzntest::PgServer* UntrustedDriverTest::server_ = nullptr;
std::string* UntrustedDriverTest::startError_ = nullptr;

// Each diagnostic of the echoing driver, scrubbed: the forms it repeats
// are starred, and the words around them are kept.
TEST_F(UntrustedDriverTest, EveryEchoedFormOfThePasswordIsScrubbed) {
  add("echo", "amy", kPassword);
  const ProcessResult r = test({"-s", "echo", "--json"});
  EXPECT_EQ(9, r.status) << r.out << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  ASSERT_EQ(1u, j["results"].size()) << r.out;
  const nlohmann::json& result = j["results"][0];
  EXPECT_EQ("login refused", result["outcome"]) << r.out;
  std::vector<std::string> texts;
  for (const nlohmann::json& d : result["diagnostics"]) texts.push_back(d["text"]);
  // The long text is cut by the driver manager at 511 bytes, 11 bytes into
  // the password, which began at its 500th.
  const std::string cut = "[misbehaving] long:" + std::string(480, 'y') + " *";
  EXPECT_EQ((std::vector<std::string>{"[misbehaving] password '*' rejected for PWD=*;",
                                      "[misbehaving] in capitals *, in SQL '*', braced {*}", cut}),
            texts);
}

// A hanging, a crashing and a probing driver beside a real server, four at
// a time: each fails alone, the hanging one at the timeout and reported
// last though listed first, and neither the tool nor a child may dump core.
TEST_F(UntrustedDriverTest, ADriverFailsOnlyItsOwnDataSource) {
  add("hang", "amy", kPassword);
  add("good", "plainuser", kPgPassword);
  add("crash", "amy", kPassword);
  add("probe", "amy", kPassword);
  add("echo", "amy", kPassword);
  const ProcessResult r = test({"--all", "--timeout", "2", "--parallel", "4"});
  EXPECT_EQ(9, r.status) << r.out << r.err;
  EXPECT_EQ("201I 209I", tzntest::messageNumbers(r.out)) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("The data source good (DSUSER2 of ")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("209I 1 of 5 data sources of ")) << r.out;
  // Results as they come in: the hanging source, listed first, ends last.
  const std::string numbers = tzntest::messageNumbers(r.err);
  ASSERT_EQ(19u, numbers.size()) << "four failures: " << r.err;
  EXPECT_EQ("203E", numbers.substr(15)) << r.err;
  const std::string hang = r.err.substr(r.err.rfind("203E"));
  for (const char* text : {"The data source hang (DSUSER1 of ", "SQLSTATE HYT00", "timeout expired"}) {
    EXPECT_NE(std::string::npos, hang.find(text)) << text << ": " << hang;
  }
  for (const char* text : {"The data source crash (DSUSER3 of ", "signal 11", "no core file was written",
                           "The data source probe (DSUSER4 of ", "dumpable=0 core=0/0 parent-core=0/0",
                           "The data source echo (DSUSER5 of "}) {
    EXPECT_NE(std::string::npos, r.err.find(text)) << text << ": " << r.err;
  }
}

}  // namespace
