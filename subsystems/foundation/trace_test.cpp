// Tests of the trace adapter over the trace facility: levels, the mask read
// once per call, and no formatting when a level is off.
#include "foundation/trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/testsupport.h"

// Runs small functions that carry the trace macros, then reads back the log file they wrote and
// searches its text. Levels and destination come from TAVREN_TRACE and TAVREN_TRACE_FILE, and a
// change to them is followed by RAS1_Reconfigure before the next traced call. Two globals carry
// facts out of the traced functions: how often a trace argument was evaluated, and the line of the
// latest return. The fixture removes both variables and reconfigures after each test, so no
// setting reaches the next one.
TZN_TRACE_UNIT();

namespace {

int g_formatted = 0;
// The side effect makes evaluation visible: the count rises when the detail macro evaluates its
// argument, even if nothing were written.
const char* countedArgument() {
  ++g_formatted;
  return "argument";
}

int tracedWork(bool switchOffMidway) {
  TZN_TRACE_FUNCTION();
  TZN_TRACE_DETAIL("detail line [%s]", countedArgument());
  if (switchOffMidway) {
    // The new setting lacks ERROR, so the error line below can appear after the switch only if the
    // call still uses the mask it read on entry.
    setenv("TAVREN_TRACE", "FLOW", 1);
    RAS1_Reconfigure();
  }
  TZN_TRACE_ERROR("error line %d", 7);
  // The exit event prints this status in hex, which the level test looks for as "Exit: 0x3".
  TZN_RETURN(3);
}

void tracedVoid() {
  TZN_TRACE_FUNCTION();
  TZN_TRACE_DETAIL("in void");
  TZN_RETURN_VOID();
}

// Each leaves through one of the return macros, early or at its end, and
// notes the line it left from.
int g_returnLine = 0;

int returnsStatus(bool early) {
  TZN_TRACE_FUNCTION();
  if (early) {
    // __LINE__ + 1 names the line of the return macro directly below. Keep the two adjacent, or
    // the recorded line and the traced one no longer agree.
    g_returnLine = __LINE__ + 1;
    TZN_RETURN(1);
  }
  g_returnLine = __LINE__ + 1;
  TZN_RETURN(2);
}

std::string returnsValue(bool early) {
  TZN_TRACE_FUNCTION();
  std::string text = "x";
  if (early) {
    g_returnLine = __LINE__ + 1;
    TZN_RETURN_VALUE(text);
  }
  g_returnLine = __LINE__ + 1;
  TZN_RETURN_VALUE(text + "y");
}

void returnsNothing(bool early) {
  TZN_TRACE_FUNCTION();
  if (early) {
    g_returnLine = __LINE__ + 1;
    TZN_RETURN_VOID();
  }
  g_returnLine = __LINE__ + 1;
  TZN_RETURN_VOID();
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { file_ = dir_.file("trace.log"); }
  void TearDown() override {
    unsetenv("TAVREN_TRACE");
    unsetenv("TAVREN_TRACE_FILE");
    RAS1_Reconfigure();
  }
  // Null unsets the variable, while "" sets it to an empty text; both are tested. Returns what
  // tracedWork and tracedVoid wrote under the given levels.
  std::string run(const char* levels, bool switchOff = false) {
    if (levels == nullptr) {
      unsetenv("TAVREN_TRACE");
    } else {
      setenv("TAVREN_TRACE", levels, 1);
    }
    setenv("TAVREN_TRACE_FILE", file_.c_str(), 1);
    RAS1_Reconfigure();
    // The same file serves several runs in one test, so it is emptied before the traced calls.
    tzntest::writeWholeFile(file_, "");
    EXPECT_EQ(3, tracedWork(switchOff));
    tracedVoid();
    return tzntest::readWholeFile(file_);
  }
  tzntest::TempDir dir_;
  std::string file_;
};

TEST_F(TraceTest, EachLevelIsHonoured) {
  struct Case {
    const char* levels;
    bool entry, detail, error;
  } cases[] = {
      {nullptr, false, false, false}, {"", false, false, false},
      {"ERROR", false, false, true},  {"DETAIL", false, true, false},
      {"FLOW", true, false, false},   {"ALL", true, true, true},
      {"error,flow", true, false, true}, {"0x41", true, true, false},
      {"0x80", false, false, true},   {"bogus", false, false, false},
  };
  for (const Case& c : cases) {
    const std::string text = run(c.levels);
    const std::string name = c.levels ? c.levels : "(unset)";
    EXPECT_EQ(c.entry, text.find("tracedWork:") != std::string::npos &&
                           text.find("FLOW: Entry") != std::string::npos) << name << "\n" << text;
    EXPECT_EQ(c.entry, text.find("FLOW: Exit: 0x3") != std::string::npos) << name;
    EXPECT_EQ(c.detail, text.find("DETAIL: detail line [argument]") != std::string::npos) << name;
    EXPECT_EQ(c.error, text.find("ERROR: error line 7") != std::string::npos) << name;
    // With no level on, the file must stay fully empty, not merely lack the known texts.
    if (!c.entry && !c.detail && !c.error) {
      EXPECT_EQ("", text) << name;
    }
  }
}

TEST_F(TraceTest, LinesNameTimeFunctionAndLevel) {
  const std::string text = run("ALL");
  // "YYYY-MM-DD hh:mm:ss.mmm [pid] function:line LEVEL: text"
  const std::string first = text.substr(0, text.find('\n'));
  // Stops the test on a short or empty line, before the fixed positions 4 and 13 are read.
  ASSERT_GE(first.size(), 24u) << text;
  EXPECT_EQ('-', first[4]);
  EXPECT_EQ(':', first[13]);
  EXPECT_NE(std::string::npos, first.find("] tracedWork:")) << first;
  EXPECT_NE(std::string::npos, text.find("tracedVoid:")) << text;
  EXPECT_NE(std::string::npos, text.find("FLOW: Exit\n")) << text;  // exit of the void function
}

TEST_F(TraceTest, ExitEventsCarryTheLineReturnedFrom) {
  struct Case {
    const char* name;
    // The lambdas drop the differing return types, so one pointer type fits the three functions.
    void (*call)(bool early);
    const char* exitText;
  } cases[] = {
      {"returnsStatus", [](bool early) { returnsStatus(early); }, "FLOW: Exit: 0x"},
      {"returnsValue", [](bool early) { returnsValue(early); }, "FLOW: Exit\n"},
      {"returnsNothing", [](bool early) { returnsNothing(early); }, "FLOW: Exit\n"},
  };
  setenv("TAVREN_TRACE", "FLOW", 1);
  setenv("TAVREN_TRACE_FILE", file_.c_str(), 1);
  RAS1_Reconfigure();
  for (const Case& c : cases) {
    for (const bool early : {true, false}) {
      // Emptied per call, so the late return cannot be satisfied by the early one's event.
      tzntest::writeWholeFile(file_, "");
      c.call(early);
      const std::string text = tzntest::readWholeFile(file_);
      const std::string exit = std::string(c.name) + ":" + std::to_string(g_returnLine) + " " + c.exitText;
      EXPECT_NE(std::string::npos, text.find(exit)) << c.name << (early ? " early" : " at its end") << "\n" << text;
    }
  }
}

TEST_F(TraceTest, MaskIsReadOncePerCall) {
  // Switched off in the middle of the call: the call keeps its mask...
  const std::string text = run("DETAIL,ERROR", /*switchOff=*/true);
  EXPECT_NE(std::string::npos, text.find("error line 7")) << text;
  // ...and the next call sees the new one.
  EXPECT_EQ(std::string::npos, text.find("in void")) << text;
}

TEST_F(TraceTest, DisabledLevelsFormatNothing) {
  // The counter is global, and other tests that trace DETAIL raise it too.
  g_formatted = 0;
  run("ERROR");
  EXPECT_EQ(0, g_formatted);
  run("DETAIL");
  EXPECT_EQ(1, g_formatted);
}

}  // namespace
