// Masked definitions and message texts for machine output, through the real
// encryption service and the build's catalogues.
#include <gtest/gtest.h>

#include <string>

#include "console/console.h"
#include "cipher/cipher.h"
#include "tests/support/testsupport.h"

namespace {

using Request = tzntest::RequestBuffer;

// Masked definitions are compared whole, so the bytes outside the password values are checked too.
// In encrypted mode the ciphertext differs from the input, so the test cuts it out of the result
// and decrypts it again. The message test captures both output streams to show that building the
// text prints nothing.
TEST(MaskDefinition, EveryPasswordIsMaskedWhateverItsSpellingOrForm) {
  struct Case {
    const char* definition;
    const char* masked;
  };
  // An opening brace that is never closed does not shield what follows: in the SRV={db1 case the
  // semicolon still ends the part and PWD is masked.
  const Case cases[] = {
      {"DSN=a;UID=amy;PWD=s3cret", "DSN=a;UID=amy;PWD=*"},
      {"DSN=a;pwd=s3cret;Pwd=other", "DSN=a;pwd=*;Pwd=*"},
      {"DSN=a; PWD =s3cret", "DSN=a; PWD =*"},
      {"DSN=a;PWD={p;w=d}}x};UID=amy", "DSN=a;PWD=*;UID=amy"},  // the braced value is one
      {"PWD=;DSN=a", "PWD=;DSN=a"},                            // nothing to hide
      {"DSN=a;PWDX=p;XPWD=q", "DSN=a;PWDX=p;XPWD=q"},
      {";;DSN=a;;PWD=x;", ";;DSN=a;;PWD=*;"},  // every other byte kept
      {"DSN=a;SRV={db1;PWD=Hunter2secret", "DSN=a;SRV={db1;PWD=*"},
      {"DSN=a;Password=LeakMe42", "DSN=a;Password=*"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Request request;
    // Starts filled, so the empty definition proves that masked is overwritten and not just left
    // alone.
    TZN::String masked("untouched");
    EXPECT_EQ(STATUS_OK, maskDefinition(c.definition, PASSWORD_MASKED, masked, request.req())) << c.definition;
    EXPECT_EQ(c.masked, masked.str()) << c.definition;
    EXPECT_STREQ("", request.data()) << c.definition;
  }
}

TEST(MaskDefinition, EncryptedPasswordsDecryptToTheOriginal) {
  Request request;
  TZN::String shown;
  ASSERT_EQ(STATUS_OK,
            maskDefinition("DSN=a;PWD={p;w=d};UID=amy", PASSWORD_ENCRYPTED, shown, request.req()));
  const std::string text = shown.str();
  ASSERT_EQ(0u, text.rfind("DSN=a;PWD={AES", 0)) << text;
  const std::string::size_type end = text.find(";UID=amy");
  ASSERT_NE(std::string::npos, end) << text;
  EXPECT_EQ(std::string::npos, text.find("p;w=d")) << text;
  TZN::String plain;
  // "DSN=a;PWD=" is 10 bytes long, so the cut runs from the opening brace up to ";UID=amy".
  ASSERT_EQ(STATUS_OK, decryptString(TZN::String(text.substr(10, end - 10)), plain, request.req()));
  // The braces belong to the value and are encrypted with it.
  EXPECT_EQ("{p;w=d}", plain.str());
}

TEST(MessageKeyText, GivesTheShownLineWithoutShowingIt) {
  tzntest::StreamCapture out(1);
  tzntest::StreamCapture err(2);
  const std::string text = messageKeyText("035E@S@2@sales@/x/vx.ini", "rvbconfigureportalserverErr.xml").str();
  EXPECT_EQ("", out.finish());
  EXPECT_EQ("", err.finish());
  EXPECT_EQ(0u, text.rfind("035E The data source sales cannot be shown: it is not defined in /x/vx.ini.", 0))
      << text;
  // Five values follow the 2 here, where the key above has two, and the result is empty.
  EXPECT_EQ("", messageKeyText("035E@S@2@a@b@c@d@e", "rvbconfigureportalserverErr.xml").str());
}

}  // namespace
