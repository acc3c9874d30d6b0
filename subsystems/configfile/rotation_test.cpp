// Rotation planning: which values of a file a rotation writes again, and
// what stops it before anything is made or written. The cipher is the
// transparent double; the key store is a real one in a scratch folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "configfile/rotation.h"
#include "configfile/test_doubles.h"
#include "foundation/status.h"
#include "tests/support/testsupport.h"

namespace {

std::string fake(const std::string& plain) { return tzntest::kFakeCipherHeader + plain; }

class RotationPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("TAVREN_KEYSTORE");
    saved_ = saved != nullptr ? saved : "";
    tzntest::makeDirs(home_.file("keyfiles"), 0700);
    tzntest::makeDirs(home_.file("config"), 0755);
    ::setenv("TAVREN_KEYSTORE", home_.file("keyfiles").c_str(), 1);
  }
  void TearDown() override { ::setenv("TAVREN_KEYSTORE", saved_.c_str(), 1); }
  std::string ini() const { return home_.file("config/vx.ini"); }
  bool pending() const { return tzntest::fileExists(home_.file("keyfiles/TVPORTL.key.next")); }

  tzntest::TempDir home_;
  std::string saved_;
};

// Every encrypted value is written again, and the first line of each listed
// entry still in the clear; an unlisted or repeated clear line, a clear
// value of another key and the file's other lines stay as they are.
TEST_F(RotationPlanTest, RewritesEncryptedValuesAndListedClearEntriesOnly) {
  const std::string text = "# env\n"
                           "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\n"
                           "DSUSER1=" + fake("\"DSN=a;PWD=x\"") + "\n"
                           "DSUSER2=\"DSN=b;PWD=y\"\n"
                           "DSUSER2=\"DSN=b2\"\n"
                           "DSUSER3=\"DSN=c;PWD=z\"\n"
                           "OTHER=" + fake("v") + "\n"
                           "PLAIN=DSUSER1\n";
  tzntest::writeWholeFile(ini(), text, 0600);
  tzntest::RequestBuffer request;
  KeyRotation result;
  ASSERT_EQ(STATUS_OK, rotateEnvironmentKey(TZN::String(ini().c_str()), false, result, request.req()))
      << result.reason;
  EXPECT_EQ(ROTATION_DONE, result.failure);
  EXPECT_EQ(3u, result.reencrypted);
  EXPECT_EQ("# env\n"
            "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\n"
            "DSUSER1=" + fake("\"DSN=a;PWD=x\"") + "\n"
            "DSUSER2=" + fake("\"DSN=b;PWD=y\"") + "\n"
            "DSUSER2=\"DSN=b2\"\n"
            "DSUSER3=\"DSN=c;PWD=z\"\n"
            "OTHER=" + fake("v") + "\n"
            "PLAIN=DSUSER1\n",
            tzntest::readWholeFile(ini()));
  EXPECT_FALSE(pending());
}

// A value that does not decrypt, or holds a zero byte, stops the rotation
// before a key is made: named with its line, the file byte for byte as it
// was, no pending key.
TEST_F(RotationPlanTest, AValueThatWouldBeLostStopsItBeforeAnyKeyIsMade) {
  const struct Case {
    const char* what;
    std::string line;
    RotationFailure failure;
  } cases[] = {
      {"another key's text", "DSUSER2={AES256:OTHERKY}abcd", ROTATION_UNDECRYPTABLE},
      {"a zero byte", std::string("DSUSER2=\"DSN=b;\0PWD=y\"", 22), ROTATION_ZERO_BYTE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\nDSUSER1=" + fake("\"DSN=a\"") + "\n" + c.line + "\n";
    tzntest::writeWholeFile(ini(), text, 0600);
    tzntest::RequestBuffer request;
    KeyRotation result;
    EXPECT_EQ(STATUS_FAILED, rotateEnvironmentKey(TZN::String(ini().c_str()), false, result, request.req()));
    EXPECT_EQ(c.failure, result.failure);
    const auto& named = c.failure == ROTATION_UNDECRYPTABLE ? result.undecryptable : result.zeroByte;
    EXPECT_EQ(std::vector<std::string>{"DSUSER2 (line 3)"}, named);
    EXPECT_EQ(text, tzntest::readWholeFile(ini()));
    EXPECT_FALSE(pending());
  }
}

}  // namespace
