// Tests of the trace facility's own edges, below the trace adapter that
// foundation/trace_test.cpp tests: the level words and separators
// TAVREN_TRACE takes, a line longer than the facility's line buffer, and a
// trace file that cannot be opened.
#include "tzn/ras1.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "tests/support/testsupport.h"

namespace {

std::uint32_t g_sync = 0;
RAS1__EPB_ g_block = {nullptr, "probe", 5, 1, &g_sync, 0, 0, 0, 0, {0, 0, 0}};

// Configures the facility from levels (nullptr: unset) and file (nullptr:
// unset); the environment is put back by TearDown.
class Ras1Test : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("TAVREN_TRACE");
    ::unsetenv("TAVREN_TRACE_FILE");
    RAS1_Reconfigure();
  }
  static void configure(const char* levels, const std::string& file) {
    ::setenv("TAVREN_TRACE", levels, 1);
    if (file.empty()) {
      ::unsetenv("TAVREN_TRACE_FILE");
    } else {
      ::setenv("TAVREN_TRACE_FILE", file.c_str(), 1);
    }
    RAS1_Reconfigure();
  }
  tzntest::TempDir dir_;
};

TEST_F(Ras1Test, LevelWordsAndSeparators) {
  const struct {
    const char* levels;
    std::uint32_t mask;
    const char* unknown;  // the words the warning names, "" when none
  } cases[] = {
      {"ERROR|FLOW", RAS1_ERROR | RAS1_FLOW, ""},
      {"detail\tFlow", RAS1_DETAIL | RAS1_FLOW, ""},
      {"C1", 0xC1u, ""},
      {"0x41, error", 0xC1u, ""},
      {" , |", 0u, ""},
      {"all", RAS1_ALL, ""},
      {"0x", 0u, "'0x'"},
      {"1g flow", RAS1_FLOW, "'1g'"},
  };
  for (const auto& c : cases) {
    tzntest::StreamCapture err(2);
    configure(c.levels, "");
    EXPECT_EQ(c.mask, RAS1_Sync(g_block)) << c.levels;
    const std::string said = err.finish();
    if (*c.unknown == '\0') {
      EXPECT_EQ("", said) << c.levels;
    } else {
      EXPECT_NE(std::string::npos, said.find(std::string("TAVREN_TRACE holds ") + c.unknown + ", which is no"))
          << c.levels << ": " << said;
    }
  }
}

TEST_F(Ras1Test, ALineLongerThanTheBufferIsWrittenWhole) {
  const std::string file = dir_.file("trace");
  configure("DETAIL", file);
  RAS1_Sync(g_block);
  const std::string text(5000, 'x');
  RAS1_Printf(g_block, 7, "[%s] %d", text.c_str(), 42);
  const std::string written = tzntest::readWholeFile(file);
  EXPECT_NE(std::string::npos, written.find(" probe:7 DETAIL: [" + text + "] 42\n")) << written.size();
}

TEST_F(Ras1Test, AFileThatCannotBeOpenedSendsTheLinesToStandardError) {
  const std::string file = dir_.file("missing/trace");
  tzntest::StreamCapture err(2);
  configure("ERROR", file);
  RAS1_Sync(g_block);
  g_block.level = RAS1_ERROR;
  RAS1_Printf(g_block, 9, "went %s", "wrong");
  const std::string said = err.finish();
  EXPECT_NE(std::string::npos, said.find("could not open TAVREN_TRACE_FILE '" + file + "'")) << said;
  EXPECT_NE(std::string::npos, said.find(" probe:9 ERROR: went wrong\n")) << said;
  EXPECT_FALSE(tzntest::fileExists(file));
}

}  // namespace
