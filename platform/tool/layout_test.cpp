// The tavren executable with the real module and catalogue, both found
// beside the executable as in an installation (no overrides), and the
// layout rules of the source tree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

tzntest::ProcessResult tavren(const std::vector<std::string>& words, const Env& env) {
  std::vector<std::string> argv = {TZN_TAVREN_EXE};
  argv.insert(argv.end(), words.begin(), words.end());
  return tzntest::runProcess(argv, "", env, 30);
}

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The real module and catalogue, found beside the executable as in an
// installation (no overrides).
TEST(TavrenLayoutTest, ConfigureCommandFromTheBuildTree) {
  const Env env = {{"TAVREN_MODULES", tzntest::kUnset},
                   {"TAVREN_CATALOGS", tzntest::kUnset},
                   {"TAVRENHOME", tzntest::kUnset}};
  const tzntest::ProcessResult noWords = tavren({"configureportalserver"}, env);
  EXPECT_EQ(noWords.status, 1) << noWords.err;
  EXPECT_EQ(noWords.err.rfind("003E ", 0), 0u) << noWords.err;
  EXPECT_TRUE(holds(noWords.err, "-s NAME")) << "catalogue text, not the fallback: " << noWords.err;

  const tzntest::ProcessResult help = tavren({"help", "configureportalserver"}, env);
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_TRUE(holds(help.out, "usage: tavren configureportalserver")) << help.out;
  // Every exit status the tool can give, and the braced form of a value.
  for (const char* status : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  4 ", "\n  5 ", "\n  6 ", "\n  8 ", "\n  70 ",
                             "\n  80-83 ", "KEY={va;lue}"}) {
    EXPECT_TRUE(holds(help.out, status)) << "usage lacks [" << status << "]";
  }
  for (const char* word : {"--help", "-h"}) {
    const tzntest::ProcessResult asked = tavren({"configureportalserver", "-s", "sales", word}, env);
    EXPECT_EQ(asked.status, 0) << word << asked.err;
    EXPECT_EQ(asked.out, help.out) << word;
  }

  // The module's own build information names its version and commit.
  const tzntest::ProcessResult version = tavren({"--version"}, env);
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_TRUE(holds(version.out, "tavren 1.")) << version.out;
  EXPECT_TRUE(holds(version.out, "  configureportalserver 1.")) << version.out;
  EXPECT_TRUE(holds(version.out, ", commit ")) << version.out;
  EXPECT_TRUE(holds(version.out, "configureportalserver.so)")) << version.out;
  EXPECT_TRUE(holds(version.out, "  portaladmin 1.")) << version.out;
  EXPECT_FALSE(holds(version.out, "no build information")) << version.out;
  for (const char* unnormal : {"/../", "/./", "//"}) {
    EXPECT_FALSE(holds(version.out, unnormal)) << "paths are normalised: " << version.out;
  }

  // One line per command, saying what it does.
  const tzntest::ProcessResult list = tavren({"--help"}, env);
  EXPECT_EQ(list.status, 0) << list.err;
  for (const char* line : {"\n  configureportalserver  Adds, updates, removes or shows one ODBC data source of the "
                           "portal server\n",
                           "\n  listportaldatasources  Lists the ODBC data sources of the portal server\n",
                           "\n  rotateportalkey        Replaces the key that protects the data-source entries of "
                           "DIR/config/vx.ini\n",
                           "\n  testportaldatasource   Connects to a data source of the portal server the way the "
                           "server would\n"}) {
    EXPECT_TRUE(holds(list.out, line)) << "lacks [" << line << "] in\n" << list.out;
  }
}

// Without -d and TAVRENHOME (as under sudo, which resets the environment)
// the system settings file names the installation; an empty TAVRENHOME
// counts as unset, and -d and TAVRENHOME still come first. The build under
// test reads a settings file inside its own build folder (TZN_SYSTEM_CONFIG
// of the test presets), never the machine's.
TEST(TavrenLayoutTest, SystemSettingsNameTheDefaultInstallation) {
  const std::string conf = TZN_SYSTEM_CONFIG;
  const std::string build = tzntest::binDir().substr(0, tzntest::binDir().rfind('/'));
  if (conf.compare(0, build.size() + 1, build + "/") != 0) {
    GTEST_SKIP() << "this build reads " << conf << ", outside its build folder; configure with a test preset";
  }
  tzntest::TempDir scratch;
  const auto makeInstallation = [&scratch](const std::string& name) {
    tzntest::makeDirs(scratch.file(name + "/config"));
    tzntest::writeWholeFile(scratch.file(name + "/config/vx.ini"), "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\n", 0600);
    return scratch.file(name);
  };
  const std::string fromFile = makeInstallation("fromfile");
  const std::string fromEnv = makeInstallation("fromenv");
  const std::string fromOption = makeInstallation("fromoption");
  tzntest::makeDirs(conf.substr(0, conf.rfind('/')));
  tzntest::writeWholeFile(conf, "# the installation of this machine\nhome = " + fromFile + "\n", 0644);
  struct Case {
    const char* name;
    const char* home;  // TAVRENHOME, kUnset to remove it
    std::vector<std::string> words;
    std::string added;  // the installation that gains the data source
  };
  const std::vector<Case> cases = {
      {"unset", tzntest::kUnset, {}, fromFile},
      {"empty", "", {}, fromFile},
      {"TAVRENHOME first", fromEnv.c_str(), {}, fromEnv},
      {"-d first", fromEnv.c_str(), {"-d", fromOption}, fromOption},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"configureportalserver", "-s", c.name, "-p", "UID=u", "-f"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const tzntest::ProcessResult r =
        tavren(words, {{"TAVRENHOME", c.home}, {"TAVREN_KEYSTORE", tzntest::kUnset}});
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_TRUE(holds(r.out, c.added + "/config/vx.ini")) << c.name << "\n" << r.out;
  }
  // Without the file, an empty TAVRENHOME is reported as unset.
  ::unlink(conf.c_str());
  const tzntest::ProcessResult none =
      tavren({"configureportalserver", "-s", "x", "-v"}, {{"TAVRENHOME", ""}, {"TAVREN_KEYSTORE", tzntest::kUnset}});
  EXPECT_EQ(none.status, 8) << none.err;
  EXPECT_EQ(none.err.rfind("018E ", 0), 0u) << none.err;
  EXPECT_TRUE(holds(none.err, "an empty value counts as unset")) << none.err;
}

// A run that only shows a catalogue message maps no XML parser: the
// catalogue is read in its compiled form and libxml2 is loaded only when
// XML must be parsed (glibc's loader lists what it loads under LD_DEBUG).
TEST(TavrenLayoutTest, ShowingAMessageLoadsNoXmlParser) {
  const Env env = {{"TAVREN_MODULES", tzntest::kUnset},
                   {"TAVREN_CATALOGS", tzntest::kUnset},
                   {"TAVRENHOME", tzntest::kUnset},
                   {"LD_DEBUG", "files"}};
  const tzntest::ProcessResult run = tavren({"configureportalserver"}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(holds(run.err, "003E No data source was named.")) << run.err;
  ASSERT_TRUE(holds(run.err, "configureportalserver.so")) << "no loader listing: " << run.err;
  EXPECT_FALSE(holds(run.err, "libxml2")) << run.err;
}

// Only the cipher subsystem calls the encryption service (tzn/cry.h): a
// module or another subsystem that included it would decide on the
// service's codes and buffers itself instead of asking cipher/cipher.h.
// Tests and the test doubles of the service (*test_doubles.h) may include
// it.
TEST(TavrenLayoutTest, OnlyTheCipherSubsystemIncludesTheEncryptionService) {
  namespace fs = std::filesystem;
  const std::string source = tzntest::sourceDir();
  ASSERT_FALSE(source.empty()) << "TAVREN_SOURCE_DIR names no source folder";
  const std::regex includesService(R"(^\s*#\s*include\s*["<]tzn/cry\.h[">])");
  const auto endsWith = [](const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  };
  std::vector<std::string> offenders;
  bool cipherSeen = false;
  for (const char* top : {"modules", "subsystems"}) {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(fs::path(source) / top)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || !(endsWith(name, ".cpp") || endsWith(name, ".h"))) continue;
      std::ifstream in(e.path());
      bool includes = false;
      for (std::string line; !includes && std::getline(in, line);) {
        includes = std::regex_search(line, includesService);
      }
      if (!includes) continue;
      const std::string relative = fs::relative(e.path(), source).generic_string();
      if (relative.rfind("subsystems/cipher/", 0) == 0) {
        cipherSeen = cipherSeen || relative == "subsystems/cipher/cipher.cpp";
      } else if (!endsWith(name, "_test.cpp") && !endsWith(name, "test_doubles.h")) {
        offenders.push_back(relative);
      }
    }
  }
  // The one file that must include it proves the search finds an include.
  EXPECT_TRUE(cipherSeen) << "no include of tzn/cry.h found in subsystems/cipher/cipher.cpp under " << source;
  std::string named;
  for (const std::string& f : offenders) named += "\n  " + f;
  EXPECT_TRUE(offenders.empty()) << "these files include tzn/cry.h; call cipher/cipher.h instead:" << named;
}

}  // namespace
