// The tavren executable with the real module and catalogue, both found
// beside the executable as in an installation (no overrides).
#include <gtest/gtest.h>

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

}  // namespace
