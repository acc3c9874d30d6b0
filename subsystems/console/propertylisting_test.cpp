// The property listing on standard output.
#include <gtest/gtest.h>

#include <string>

#include "configfile/test_doubles.h"
#include "console/console.h"
#include "cipher/cipher.h"
#include "tests/support/testsupport.h"

namespace {

using Request = tzntest::RequestBuffer;

TEST(Listing, PrintsEachPairWithThePasswordEncrypted) {
  struct Case {
    const char* definition;
    std::string printed;
  };
  // The fake cipher keeps the plain text after its header, so the lines
  // show which value went through the encryption.
  const std::string cipher = tzntest::kFakeCipherHeader;
  const Case cases[] = {
      {"", ""},
      {"UID=;=x;junk;;", ""},
      {"SRV=a=b", "\tSRV=a=b\n"},
      {"DSN=s;UID=amy;DSN=s;A=1", "\tDSN=s\n\tUID=amy\n\tDSN=s\n\tA=1\n"},
      {"DSN=s;PWD=pw1", "\tDSN=s\n\tPWD=" + cipher + "pw1\n"},
      {"pwd=pw1;PWDX=p", "\tpwd=" + cipher + "pw1\n\tPWDX=p\n"},
      // Braced values are one value; the password keeps its braces.
      {"DSN=s;PWD={a;b}}c};SRV={x;y}", "\tDSN=s\n\tPWD=" + cipher + "{a;b}}c}\n\tSRV={x;y}\n"},
      {" PWD =pw", "\t PWD =" + cipher + "pw\n"},
  };
  for (const Case& c : cases) {
    Request request;
    tzntest::StreamCapture out(1);
    EXPECT_EQ(STATUS_OK, displayDatasourceProperties(c.definition, request.req())) << c.definition;
    EXPECT_EQ(c.printed, out.finish()) << c.definition;
    EXPECT_STREQ("", request.data()) << c.definition;
  }
  EXPECT_EQ(0, tzntest::g_cryOutstanding);
}

TEST(Listing, FailedEncryptionPrintsNoValueAndGoesOn) {
  Request request;
  tzntest::StreamCapture out(1);
  tzntest::g_cryFailOnCall = 1;
  EXPECT_EQ(STATUS_FAILED, displayDatasourceProperties("PWD=pw1;UID=amy;PWD=pw2", request.req()));
  tzntest::g_cryFailOnCall = 0;
  EXPECT_EQ(std::string("\tPWD=\n\tUID=amy\n\tPWD=") + tzntest::kFakeCipherHeader + "pw2\n", out.finish());
  EXPECT_STREQ("099E@S", request.data());
}

}  // namespace
