// encryptString and decryptString over the real encryption service, in a
// keystore of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cipher/cipher.h"
#include "tests/support/testsupport.h"
#include "tzn/cry.h"
#include "tzn/msg.h"

namespace {

class CryptoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TAVREN_KEYSTORE", dir_.file("keys").c_str(), 1);
    CRY_ResetKeyCache();
    request_ = requestBytes_.data();
  }
  void TearDown() override { CRY_ResetKeyCache(); }

  tzntest::TempDir dir_;
  std::vector<char> requestBytes_ = std::vector<char>(TZN_REQUEST_CAPACITY, '\0');
  char* request_ = nullptr;
};

TEST_F(CryptoServiceTest, DecryptingTheEncryptedTextGivesItBack) {
  std::string everyByte;
  for (int i = 1; i < 256; ++i) everyByte.push_back(static_cast<char>(i));
  const std::string cases[] = {"", "\"DSN=sales;UID=bob;PWD=s3cr=t;x@y\"", everyByte,
                               std::string(4000, '"') + everyByte};
  for (const std::string& plain : cases) {
    const std::string what = "length " + std::to_string(plain.size());
    TZN::String encrypted;
    ASSERT_EQ(STATUS_OK, encryptString(TZN::String(plain), encrypted, &request_)) << what;
    // One printable line that carries the marker and more.
    EXPECT_EQ(0u, encrypted.find("{AES")) << what;
    EXPECT_GT(encrypted.length(), 4u) << what;
    for (unsigned int i = 0; i < encrypted.length(); ++i) {
      const unsigned char c = static_cast<unsigned char>(encrypted.at(i));
      ASSERT_TRUE(c > 0x20 && c < 0x7f) << what << " position " << i;
    }
    TZN::String back;
    ASSERT_EQ(STATUS_OK, decryptString(encrypted, back, &request_)) << what;
    EXPECT_EQ(plain, back.str()) << what;
  }
  EXPECT_EQ("", std::string(request_));
}

TEST_F(CryptoServiceTest, AlteredTextFailsWithTheKeyAndKeepsTheOutput) {
  TZN::String encrypted;
  ASSERT_EQ(STATUS_OK, encryptString("\"DSN=a;PWD=b\"", encrypted, &request_));
  std::string bad = encrypted.str();
  bad[20] = bad[20] == 'A' ? 'B' : 'A';
  TZN::String plain("unchanged");
  EXPECT_EQ(STATUS_FAILED, decryptString(TZN::String(bad), plain, &request_));
  EXPECT_EQ("unchanged", plain.str());
  EXPECT_EQ("099E@S", std::string(request_));
  // A plain entry, as a user may write one by hand, reads as it stands.
  EXPECT_EQ(STATUS_OK, decryptString("\"DSN=a;PWD=b\"", plain, &request_));
  EXPECT_EQ("\"DSN=a;PWD=b\"", plain.str());
}

}  // namespace
