// The tavren executable with fixture modules: dispatch, the protocol a
// command is called with, keys left in the buffer, exit statuses, thrown
// exceptions, help and the loader's failures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

std::string fixtureModules() { return std::string(TZN_FIXTURE_MODULES) + "/good"; }

tzntest::ProcessResult tavren(const std::vector<std::string>& words, const Env& env) {
  std::vector<std::string> argv = {TZN_TAVREN_EXE};
  argv.insert(argv.end(), words.begin(), words.end());
  return tzntest::runProcess(argv, "", env, 30);
}

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class TavrenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string head = "<?xml version=\"1.0\"?>\n<catalog name=\"f\">\n";
    tzntest::writeWholeFile(catalogs_.file("rvbfixturekeyErr.xml"),
                            head +
                                "<message number=\"020E\">The file %1 could not be read.</message>\n"
                                "<message number=\"010I\">Updated %1 in %2: %3</message>\n</catalog>\n");
    tzntest::writeWholeFile(catalogs_.file("rvbfixtureechoErr.xml"),
                            head +
                                "<usage command=\"fixtureecho\">\nusage: tavren fixtureecho "
                                "WORDS\n  prints its words\n</usage>\n</catalog>\n");
    env_ = {{"TAVREN_MODULES", fixtureModules()}, {"TAVREN_CATALOGS", catalogs_.path()}};
  }

  tzntest::TempDir catalogs_;
  Env env_;
};

TEST_F(TavrenTest, RunsCommandsAndReportsTheirOutcome) {
  const std::string encoded = "010I@S@3@sales@/f@\x01UID=bob%40corp";
  struct Case {
    const char* name;
    std::vector<std::string> words;
    int status;
    std::string out;  // expected part of standard output ("" = must be empty)
    std::string err;  // expected part of standard error ("" = must be empty)
  };
  const std::vector<Case> cases = {
      {"protocol",
       {"fixtureecho", "a", "b c", "-S"},
       0,
       "argv=tavren|fixtureecho|a|b c|-S\nprotocol ok\n",
       ""},
      {"key left in the buffer",
       {"fixturekey", "020E@S@1@/x/config/vx.ini", "8"},
       8,
       "",
       "020E The file /x/config/vx.ini could not be read.\n"},
      {"encoded parameter", {"fixturekey", encoded, "0"}, 0, "010I Updated sales in /f: UID=bob@corp\n", ""},
      {"unshowable key", {"fixturekey", "020E@S@1@", "6"}, 6, "", "internal error"},
      {"status 256", {"fixturekey", "", "256"}, 255, "", ""},
      {"status -1", {"fixturekey", "", "-1"}, 255, "", ""},
      {"status 300", {"fixturekey", "", "300"}, 255, "", ""},
      {"bounds exception",
       {"fixturethrow", "index"},
       70,
       "",
       "internal error in command 'fixturethrow': index out of bounds (line: 240, file: ../tznarryi)"},
      {"standard exception",
       {"fixturethrow", "std"},
       70,
       "",
       "internal error in command 'fixturethrow': fixture failure"},
      {"other exception", {"fixturethrow", "int"}, 70, "", "internal error in command 'fixturethrow'"},
      {"unknown command",
       {"nosuch", "-s", "x"},
       2,
       "",
       "unknown command 'nosuch'; known commands: fixtureecho, fixturekey, fixturethrow"},
      {"help of an unknown command", {"help", "nosuch"}, 2, "", "unknown command 'nosuch'"},
      {"help of a command",
       {"help", "fixtureecho"},
       0,
       "usage: tavren fixtureecho WORDS\n  prints its words\n",
       ""},
      {"help without usage text", {"help", "fixturekey"}, 1, "", "no usage text"},
      // Help words after a command: the host shows the usage, the command
      // is not called (its echo would start with "argv=").
      {"command --help", {"fixtureecho", "--help"}, 0, "usage: tavren fixtureecho WORDS\n", ""},
      {"command -h among other words", {"fixtureecho", "-s", "x", "-h"}, 0, "usage: tavren fixtureecho", ""},
      {"-h of a command without usage", {"fixturekey", "-h"}, 1, "", "no usage text"},
      {"-H is a word of the command", {"fixtureecho", "-H"}, 0, "argv=tavren|fixtureecho|-H\n", ""},
      {"version", {"--version"}, 0, "  fixturegood 9.9.9, commit f1x7ure (", ""},
  };
  for (const Case& c : cases) {
    const tzntest::ProcessResult r = tavren(c.words, env_);
    EXPECT_EQ(r.status, c.status) << c.name << "\nerr: " << r.err;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "") << c.name;
    } else {
      EXPECT_TRUE(holds(r.out, c.out)) << c.name << "\nout: " << r.out;
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_TRUE(holds(r.err, c.err)) << c.name << "\nerr: " << r.err;
    }
  }
  for (const std::vector<std::string>& words : {std::vector<std::string>{"fixtureecho", "--help"},
                                                 {"fixtureecho", "-s", "x", "-h"}}) {
    EXPECT_FALSE(holds(tavren(words, env_).out, "argv=")) << words.back() << ": the command was called";
  }
  // The unshowable key is shown raw rather than dropped.
  EXPECT_TRUE(holds(tavren({"fixturekey", "020E@S@1@", "6"}, env_).err, "[020E@S@1@]"));
}

TEST_F(TavrenTest, HelpListsTheLoadedCommands) {
  // Asked for, the list goes to standard output with status 0; a bare
  // "tavren" is a usage error: the same list on standard error, status 1.
  std::string asked;
  for (const std::vector<std::string>& words : {std::vector<std::string>{"help"}, {"--help"}, {"-h"}, {}}) {
    const tzntest::ProcessResult r = tavren(words, env_);
    const bool bare = words.empty();
    const std::string name = bare ? "(no words)" : words[0];
    EXPECT_EQ(r.status, bare ? 1 : 0) << name;
    const std::string& list = bare ? r.err : r.out;
    EXPECT_EQ(bare ? r.out : r.err, "") << name;
    for (const char* part : {"fixtureecho", "fixturekey", "fixturethrow", "tavren help COMMAND"}) {
      EXPECT_TRUE(holds(list, part)) << name << " lacks " << part << "\n" << list;
    }
    if (bare) {
      EXPECT_EQ(list, asked);
    } else {
      asked = list;
    }
  }
}

TEST_F(TavrenTest, LoaderFailuresStopTheToolWithTheirStatus) {
  tzntest::TempDir text;
  tzntest::writeWholeFile(text.file("x.so"), "text\n");
  struct Case {
    std::string folder;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {text.file("missing"), 80, "module folder '" + text.file("missing") + "' is missing"},
      {text.path(), 81, "'" + text.file("x.so") + "' is not a loadable module"},
      // A library without the entry point is no module: skipped with a
      // warning (here it leaves no command at all, hence unknown command).
      {std::string(TZN_FIXTURE_MODULES) + "/noentry", 2,
       "warning: module '" + std::string(TZN_FIXTURE_MODULES) +
           "/noentry/noentry.so' has no entry point 'cnt1entd'; it is not a command module and is skipped"},
      {std::string(TZN_FIXTURE_MODULES) + "/refused", 83, "refused by the loader"},
      // Built against a platform with a function this one lacks: refused at
      // load, before it registers anything, never at its first call.
      {std::string(TZN_FIXTURE_MODULES) + "/unresolved", 81, "tznFunctionNoHostHas"},
  };
  for (const Case& c : cases) {
    const tzntest::ProcessResult r =
        tavren({"fixtureecho"}, {{"TAVREN_MODULES", c.folder}, {"TAVREN_CATALOGS", catalogs_.path()}});
    EXPECT_EQ(r.status, c.status) << c.folder << "\n" << r.err;
    EXPECT_TRUE(holds(r.err, c.err)) << c.folder << "\n" << r.err;
  }
}

// A stray library beside the modules costs one warning naming it; the
// commands of the real modules still run.
TEST_F(TavrenTest, AStrayLibraryIsSkippedWithOneWarning) {
  tzntest::TempDir folder;
  for (const char* name : {"good", "noentry"}) {
    const std::string from = std::string(TZN_FIXTURE_MODULES) + "/" + name + "/" + name + ".so";
    tzntest::writeWholeFile(folder.file(std::string(name) + ".so"), tzntest::readWholeFile(from), 0755);
  }
  const tzntest::ProcessResult r =
      tavren({"fixtureecho", "a"}, {{"TAVREN_MODULES", folder.path()}, {"TAVREN_CATALOGS", catalogs_.path()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(holds(r.out, "argv=tavren|fixtureecho|a\n")) << r.out;
  EXPECT_EQ(r.err, "tavren: warning: module '" + folder.file("noentry.so") +
                       "' has no entry point 'cnt1entd'; it is not a command module and is skipped\n");
}

// A module folder behind a folder the user may not pass is reported as
// unreachable, not as missing.
TEST_F(TavrenTest, AnUnreachableModuleFolderIsNamedSo) {
  if (!tzntest::canSwitchUsers()) GTEST_SKIP() << "needs root and setpriv to run the tool as another user";
  tzntest::TempDir scratch;
  ASSERT_EQ(0, ::chmod(scratch.path().c_str(), 0700));
  tzntest::makeDirs(scratch.file("modules"));
  std::vector<std::string> argv = tzntest::asUser(64311);
  argv.push_back(tzntest::tavrenPath());
  argv.push_back("fixtureecho");
  const tzntest::ProcessResult r = tzntest::runProcess(argv, "", {{"TAVREN_MODULES", scratch.file("modules")}}, 30);
  EXPECT_EQ(r.status, 80) << r.err;
  EXPECT_TRUE(holds(r.err, "module folder '" + scratch.file("modules") + "' cannot be reached: Permission denied"))
      << r.err;
}

}  // namespace
