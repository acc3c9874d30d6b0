// Tests of the message-key display and the parameter wrappers, against a
// recording message service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "console/console.h"
#include "foundation/requestbuffer.h"
#include "tests/support/testsupport.h"
#include "tzn/msg.h"

namespace {

// Checks how a pending message key becomes a call of the message service, with displayMsg replaced
// here by a recorder that adds one Shown per call to g_shown. Tests put a key into a request
// buffer or call a parameter wrapper directly, then compare the recorded number, parameters,
// catalogue and flag. The list is shared by the whole executable, so a test that reads it clears
// it first.
struct Shown {
  std::string msgNumber;
  bool nullParams = false;
  std::vector<std::string> params;
  // For comparing addresses only: the copies behind these pointers are released once displayMsg
  // has returned.
  std::vector<const char*> paramPointers;
  std::string catalog;
  int one = 0;
  int count = -1;
  bool flag = false;
};

std::vector<Shown> g_shown;

}  // namespace

// The host's message service, recording each call.
void displayMsg(const char* msgNumber, char** params, const char* catalogFile, int one, int count,
                bool flag) {
  Shown s;
  s.msgNumber = msgNumber != nullptr ? msgNumber : "(null)";
  s.nullParams = params == nullptr;
  // The key without parameters passes a null array, which must not be indexed. The texts are
  // copied into strings because the caller's copies do not outlive this call.
  for (int i = 0; params != nullptr && i < count; ++i) {
    s.params.push_back(params[i] != nullptr ? params[i] : "(null)");
    s.paramPointers.push_back(params[i]);
  }
  s.catalog = catalogFile != nullptr ? catalogFile : "(null)";
  s.one = one;
  s.count = count;
  s.flag = flag;
  g_shown.push_back(s);
}

namespace {

using Buffer = tzntest::RequestBuffer;

// No parameters and a single empty one both give "", so the tests compare the count as well.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) s += (i != 0 ? "|" : "") + v[i];
  return s;
}

// Empty fields are not counted, and the number of the others picks the call. "010I@S@3@sales@/f"
// has five, so two parameters are shown although field 3 says 3. "020E@S@1@" has three and the key
// with "bob@corp" seven; neither count is known, so nothing is shown. The flag is false only for a
// key of two fields.
TEST(DisplayMessageTest, ChoosesTheCallByFieldCount) {
  struct Case {
    const char* key;
    bool shown;
    const char* msgNumber;
    const char* params;  // joined by "|"
    bool flag;
  } cases[] = {
      {"003E@S", true, "003E", "", false},
      {"@@003E@@S@", true, "003E", "", false},  // empty fields vanish
      {"020E@S@1@/opt/t/config/vx.ini", true, "020E", "/opt/t/config/vx.ini", true},
      {"008E@S@2@sales@/opt/t/config/vx.ini", true, "008E", "sales|/opt/t/config/vx.ini", true},
      {"010I@S@3@sales@/f@DSN=sales;UID=bob", true, "010I", "sales|/f|DSN=sales;UID=bob", true},
      {"010I@S@3@sales@/f", true, "010I", "sales|/f", true},  // the count decides, not field 3
      {"003E", false, "", "", false},
      {"020E@S@1@", false, "", "", false},
      {"010I@S@3@sales@/f@DSN=s;UID=bob@corp", false, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("key: ") + c.key);
    g_shown.clear();
    Buffer buf;
    // Stores the key as it stands, without the encoding that writeMessageKey applies, so an "@" in
    // a parameter splits it here.
    tzn::requestSet(buf.req(), c.key);
    displayMessage(buf.req());
    EXPECT_EQ("", buf.text()) << "the buffer is emptied, shown or not";
    if (!c.shown) {
      EXPECT_TRUE(g_shown.empty());
      continue;
    }
    // Stops the test before g_shown[0] is read from an empty list.
    ASSERT_EQ(1u, g_shown.size());
    const Shown& s = g_shown[0];
    EXPECT_EQ(c.msgNumber, s.msgNumber);
    EXPECT_EQ(c.params, joined(s.params));
    EXPECT_EQ(static_cast<int>(s.params.size()), s.count);
    EXPECT_EQ(s.count == 0, s.nullParams);
    EXPECT_EQ("rvbconfigureportalserverErr.xml", s.catalog);
    EXPECT_EQ(1, s.one);
    EXPECT_EQ(c.flag, s.flag);
  }
}

// Written raw, the "@" in the path and the one in the user name would split this key into eight
// fields and it would not be shown. writeMessageKey encodes them, displayMessage splits first and
// decodes the parameters afterwards. The "%" in the path must also come back unchanged.
TEST(DisplayMessageTest, ParametersHoldingTheSeparatorComeBackIntact) {
  const std::string summary = "DSN=sales;UID=bob@corp;PWD=*";
  const std::string path = "/srv/50%@x/config/vx.ini";
  g_shown.clear();
  Buffer buf;
  tzn::writeMessageKey(buf.req(), "010I@S@3@", "sales", TZN::String(path.c_str()),
                       TZN::String(summary.c_str()));
  displayMessage(buf.req());
  ASSERT_EQ(1u, g_shown.size());
  EXPECT_EQ("010I", g_shown[0].msgNumber);
  EXPECT_EQ("sales|" + path + "|" + summary, joined(g_shown[0].params));
  EXPECT_EQ("", buf.text());
}

TEST(DisplayMessageTest, NothingPendingShowsNothing) {
  g_shown.clear();
  Buffer buf;
  buf.data()[1] = 'x';  // only the first byte tells
  displayMessage(buf.req());
  // Both forms of a missing buffer, a null pointer inside and a null argument, count as nothing
  // pending.
  char* none = nullptr;
  displayMessage(&none);
  displayMessage(nullptr);
  EXPECT_TRUE(g_shown.empty());
  // With nothing pending the function returns before it clears the buffer, so this byte stays.
  EXPECT_EQ('x', buf.data()[1]);
}

// The trailing "@extra" makes seven fields, which leads to the error trace. Each field is masked
// on its own and the "@" signs are put back, so the key stays readable while UID=bob becomes
// UID=*.
TEST(DisplayMessageTest, UnparsableKeyIsTracedWithoutUserNames) {
  tzntest::TraceCapture capture("ERROR");
  Buffer buf;
  tzn::requestSet(buf.req(), "010I@S@3@sales@/f@DSN=s;UID=bob;PWD=*@extra");
  displayMessage(buf.req());
  const std::string trace = capture.text();
  EXPECT_NE(std::string::npos, trace.find("can't parse [010I@S@3@sales@/f@DSN=s;UID=*;PWD=*@extra]"))
      << trace;
  EXPECT_EQ(std::string::npos, trace.find("bob")) << trace;
}

TEST(ParamWrappersTest, PassCopiesInOrderWithTheFlagUnchanged) {
  std::string a = "first";
  std::string b = "second";
  std::string c = "third";
  g_shown.clear();
  displayOneParamMessage(a.c_str(), "016E", kCommandCatalog, false);
  displayTwoParamMessage(a.c_str(), b.c_str(), "009I", kCommandCatalog, true);
  displayThreeParamMessage(a.c_str(), b.c_str(), c.c_str(), "KDY0001E", kDeploymentCatalog, false);
  ASSERT_EQ(3u, g_shown.size());
  const struct {
    const char* msgNumber;
    const char* params;
    const char* catalog;
    bool flag;
  } expected[] = {
      {"016E", "first", "rvbconfigureportalserverErr.xml", false},
      {"009I", "first|second", "rvbconfigureportalserverErr.xml", true},
      {"KDY0001E", "first|second|third", "tzn_ctrl_msg.xml", false},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].msgNumber);
    const Shown& s = g_shown[i];
    EXPECT_EQ(expected[i].msgNumber, s.msgNumber);
    EXPECT_EQ(expected[i].params, joined(s.params));
    EXPECT_EQ(static_cast<int>(s.params.size()), s.count);
    EXPECT_EQ(expected[i].catalog, s.catalog);
    EXPECT_EQ(1, s.one);
    EXPECT_EQ(expected[i].flag, s.flag);
    // Equal text at a different address proves that a copy was passed; the pointers are compared
    // and not followed.
    for (const char* p : s.paramPointers) {
      EXPECT_TRUE(p != a.c_str() && p != b.c_str() && p != c.c_str()) << "the host gets copies";
    }
  }
}

}  // namespace
