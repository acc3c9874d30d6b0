// Machine output's own parts, without a run: the definition of a decrypted
// entry value, and the scope of one call with --json or --dry-run (standard
// output moved aside and put back, the message recorder and key creation
// restored, also when the run throws; a key left in the buffer by an error
// before the file becomes the object's outcome).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "configure/configure.h"
#include "foundation/requestbuffer.h"
#include "tests/support/envfile.h"
#include "tests/support/testsupport.h"
#include "tzn/msg.h"

namespace {

TEST(UnquotedDefinitionTest, TakesOffTheQuotesTheRunPutsAround) {
  const struct Case {
    const char* value;
    const char* definition;
  } cases[] = {
      {"\"DSN=a;UID=u\"", "DSN=a;UID=u"},
      {"\"DSN=a\"\"", "DSN=a\""},   // only one quote each side
      {"\"DSN=a", "DSN=a"},         // a lost closing quote keeps the last character
      {"DSN=a\"", "DSN=a\""},       // no opening quote: as it stands
      {"DSN=a", "DSN=a"},
      {"\"\"", ""},
      {"\"", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.definition, unquotedDefinition(TZN::String(c.value)).str()) << c.value;
  }
}

RunState jsonState() {
  RunState state;
  state.machine.json = true;
  state.datasourceName = TZN::String("sales");
  return state;
}

// Lines written to standard output inside the scope go to standard error;
// the object alone goes to standard output, and standard output is back
// afterwards, also after a run that throws.
TEST(MachineOutputScopeTest, StandardOutputHoldsOnlyTheObject) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "the run throws" : "the run ends");
    tzntest::StreamCapture err(2);
    tzntest::StreamCapture out(1);
    RunState state = jsonState();
    tzntest::RequestBuffer request;
    try {
      MachineOutputScope scope(state);
      std::printf("stray line\n");
      if (throws) throw std::runtime_error("run failed");
      scope.finish(request.req());
    } catch (const std::runtime_error&) {
    }
    std::printf("after\n");
    const std::string stdoutText = out.finish();
    const std::string stderrText = err.finish();
    EXPECT_EQ("stray line\n", stderrText);
    const std::string::size_type end = stdoutText.find('\n');
    if (throws) {
      EXPECT_EQ("after\n", stdoutText);
    } else {
      ASSERT_NE(std::string::npos, end) << stdoutText;
      EXPECT_EQ("after\n", stdoutText.substr(end + 1));
      EXPECT_EQ(0, nlohmann::json::parse(stdoutText.substr(0, end)).value("status", -1)) << stdoutText;
    }
  }
}

// An error found before the file was processed leaves its key in the
// buffer: the object takes it over as its outcome and message, with the
// run's status, and the host finds the buffer empty.
TEST(MachineOutputScopeTest, AKeyLeftInTheBufferBecomesTheOutcome) {
  tzntest::StreamCapture err(2);
  tzntest::StreamCapture out(1);
  RunState state = jsonState();
  tzntest::RequestBuffer request;
  std::vector<TznShownMessage> outer;
  std::vector<TznShownMessage>* before = tznRecordShownMessages(&outer);
  {
    MachineOutputScope scope(state);
    tzn::writeMessageKey(request.req(), "018E@S@1@", "TAVRENHOME");
    state.retVal = STATUS_FAILED;
    scope.finish(request.req());
  }
  // The recorder the scope replaced records again.
  EXPECT_EQ(&outer, tznRecordShownMessages(before));
  const std::string stdoutText = out.finish();
  err.finish();
  EXPECT_EQ("", request.text());
  const nlohmann::json object = nlohmann::json::parse(stdoutText);
  EXPECT_EQ(STATUS_FAILED, object.value("status", -1));
  EXPECT_EQ("018E", object.value("number", ""));
  EXPECT_NE(std::string::npos, object.value("message", "").find("TAVRENHOME")) << stdoutText;
  EXPECT_EQ(false, object.value("changed", true));
  EXPECT_EQ("nothing", object.value("action", ""));
  EXPECT_TRUE(object.at("entry").is_null());
  EXPECT_TRUE(object.at("before").is_null());
  EXPECT_EQ("sales", object.value("datasource", ""));
  EXPECT_EQ(nlohmann::json::array(), object.at("entries"));
  ASSERT_TRUE(object.at("messages").is_array());
  EXPECT_EQ(1u, object.at("messages").size()) << stdoutText;
}

// A dry run makes no key file while it lasts, however it ends; afterwards
// the first encryption makes one again.
TEST(MachineOutputScopeTest, ADryRunMakesNoKeyWhileItLasts) {
  const char* saved = std::getenv("TAVREN_KEYSTORE");
  const std::string restore = saved != nullptr ? saved : "";
  const tzntest::TempDir store;
  ::setenv("TAVREN_KEYSTORE", store.file("keys").c_str(), 1);
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "the run throws" : "the run ends");
    RunState state;
    state.machine.dryRun = true;
    tzntest::RequestBuffer request;
    tzntest::StreamCapture err(2);
    try {
      MachineOutputScope scope(state);
      // Texts to show are still encrypted, under a key that is not kept.
      EXPECT_EQ(0u, tzntest::encrypt("x").rfind("{AES256:TVPORTL}", 0));
      if (throws) throw std::runtime_error("run failed");
      scope.finish(request.req());
    } catch (const std::runtime_error&) {
    }
    err.finish();
    EXPECT_FALSE(tzntest::fileExists(store.file("keys/TVPORTL.key")));
  }
  EXPECT_EQ(0u, tzntest::encrypt("x").rfind("{AES256:TVPORTL}", 0));
  EXPECT_TRUE(tzntest::fileExists(store.file("keys/TVPORTL.key")));
  ::setenv("TAVREN_KEYSTORE", restore.c_str(), 1);
}

}  // namespace
