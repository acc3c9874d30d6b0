// encryptString and decryptString, and the key store's steps of a key
// rotation, over the real encryption service, in a keystore of the test's
// own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cipher/cipher.h"
#include "tests/support/testsupport.h"
#include "tzn/cry.h"
#include "tzn/msg.h"
#include "tzn/tznfile.h"

namespace {

// Gives each test a key store in a temporary folder of its own, so the keys one test makes or
// retires are not found by the next.
class CryptoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The final 1 replaces a value the variable already has, so a key store set in the caller's
    // environment is not used.
    setenv("TAVREN_KEYSTORE", dir_.file("keys").c_str(), 1);
    // The variable changes within one process, so keys remembered from an earlier test's store
    // must be dropped before the first call.
    CRY_ResetKeyCache();
    // The calls take a char**, so the buffer's address needs a variable of its own; requestBytes_
    // must not be resized while request_ points into it.
    request_ = requestBytes_.data();
  }
  void TearDown() override { CRY_ResetKeyCache(); }

  tzntest::TempDir dir_;
  // Zero-filled, so a buffer no call has written to reads as the empty string.
  std::vector<char> requestBytes_ = std::vector<char>(TZN_REQUEST_CAPACITY, '\0');
  char* request_ = nullptr;
};

TEST_F(CryptoServiceTest, DecryptingTheEncryptedTextGivesItBack) {
  std::string everyByte;
  // Starts at 1 because encryptString takes its text only up to the first zero byte; a zero here
  // would cut off the rest.
  for (int i = 1; i < 256; ++i) everyByte.push_back(static_cast<char>(i));
  // The last case is 4000 + 255 = 4255 bytes long, so a long text and every byte value but zero
  // are tried together.
  const std::string cases[] = {"", "\"DSN=sales;UID=bob;PWD=s3cr=t;x@y\"", everyByte,
                               std::string(4000, '"') + everyByte};
  for (const std::string& plain : cases) {
    const std::string what = "length " + std::to_string(plain.size());
    TZN::String encrypted;
    ASSERT_EQ(STATUS_OK, encryptString(TZN::String(plain), encrypted, &request_)) << what;
    // One printable line that carries the marker and more.
    EXPECT_EQ(0u, encrypted.find("{AES")) << what;
    // Holds for the empty text too: its encrypted form is still longer than the four characters of
    // the marker.
    EXPECT_GT(encrypted.length(), 4u) << what;
    for (unsigned int i = 0; i < encrypted.length(); ++i) {
      // Where char is signed, a byte from 0x80 up would compare as negative; the bounds leave out
      // blanks, line feeds and the delete character.
      const unsigned char c = static_cast<unsigned char>(encrypted.at(i));
      ASSERT_TRUE(c > 0x20 && c < 0x7f) << what << " position " << i;
    }
    TZN::String back;
    ASSERT_EQ(STATUS_OK, decryptString(encrypted, back, &request_)) << what;
    EXPECT_EQ(plain, back.str()) << what;
  }
  // Successful calls leave the request buffer alone, so after every case it is still empty.
  EXPECT_EQ("", std::string(request_));
}

TEST_F(CryptoServiceTest, AlteredTextFailsWithTheKeyAndKeepsTheOutput) {
  TZN::String encrypted;
  ASSERT_EQ(STATUS_OK, encryptString("\"DSN=a;PWD=b\"", encrypted, &request_));
  std::string bad = encrypted.str();
  // The header takes positions 0 to 15, so position 20 lies in the encoded part. Swapping A and B
  // always changes the character yet keeps it valid base64, so the text fails as altered and not
  // as malformed.
  bad[20] = bad[20] == 'A' ? 'B' : 'A';
  TZN::String plain("unchanged");
  EXPECT_EQ(STATUS_FAILED, decryptString(TZN::String(bad), plain, &request_));
  EXPECT_EQ("unchanged", plain.str());
  EXPECT_EQ("099E@S", std::string(request_));
  // A plain entry, as a user may write one by hand, reads as it stands.
  EXPECT_EQ(STATUS_OK, decryptString("\"DSN=a;PWD=b\"", plain, &request_));
  EXPECT_EQ("\"DSN=a;PWD=b\"", plain.str());
}

// Why a text did not decrypt, as the service tells it, for texts a user or
// a damaged disk can leave in the file.
TEST_F(CryptoServiceTest, DecryptionSaysWhyATextDoesNotDecrypt) {
  TZN::String encrypted;
  ASSERT_EQ(STATUS_OK, encryptString("\"DSN=a;PWD=b\"", encrypted, &request_));
  const std::string good = encrypted.str();
  std::string altered = good;
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  std::string otherKey = good;
  // The key name starts at position 8 and has seven characters; a replacement of the same length
  // leaves the rest of the text where it was.
  otherKey.replace(8, 7, "NOSUCHK");
  const struct {
    const char* name;
    std::string text;
    DecryptFailure expected;
  } cases[] = {
      {"altered", altered, DecryptFailure::kAuthentication},
      {"a key the store lacks", otherKey, DecryptFailure::kNoKey},
      {"bad base64", good.substr(0, 16) + "!!!!", DecryptFailure::kDamagedText},
      {"too short to hold a tag", good.substr(0, 16) + "QUJD", DecryptFailure::kDamagedText},
      {"bad header", "{AES128-TVPORTL}" + good.substr(16), DecryptFailure::kDamagedText},
  };
  for (const auto& c : cases) {
    // No case expects kNone, so each call must have written the reason itself.
    DecryptFailure failure = DecryptFailure::kNone;
    DecryptingKey key = DecryptingKey::kCurrent;
    TZN::String plain("unchanged");
    EXPECT_EQ(STATUS_FAILED, decryptStringStatus(TZN::String(c.text), plain, &failure, &request_, &key))
        << c.name;
    EXPECT_EQ(static_cast<int>(c.expected), static_cast<int>(failure)) << c.name;
    EXPECT_EQ(static_cast<int>(DecryptingKey::kCurrent), static_cast<int>(key))
        << c.name << ": left as it was";
    EXPECT_EQ("unchanged", plain.str()) << c.name;
    EXPECT_EQ("099E@S", std::string(request_)) << c.name;
  }
}

// Which key decrypts a text, and what the key store says, through one key
// rotation: begun for an environment file, seen from another, finished,
// its retired key listed and removed.
TEST_F(CryptoServiceTest, KeyRotationStepsAndTheKeyThatDecrypts) {
  tzntest::makeDirs(dir_.file("one/config"));
  tzntest::makeDirs(dir_.file("two/config"));
  const std::string envFile = dir_.file("one/config/vx.ini");
  const std::string otherFile = dir_.file("two/config/vx.ini");
  // Both files must exist: a pending key counts as another file's only while that file is there.
  tzntest::writeWholeFile(envFile, "ZEL_ODBC_DSN_LIST=\n", 0600);
  tzntest::writeWholeFile(otherFile, "ZEL_ODBC_DSN_LIST=\n", 0600);
  const TZN::String env(envFile);
  const TZN::String other(otherFile);
  EXPECT_EQ(dir_.file("keys") + "/TVPORTL.key", keyFilePath());

  // Decrypts a text that must succeed and returns the key that fitted. The failure starts as
  // kOther, so finding kNone afterwards proves it was written.
  const auto keyOf = [this](const TZN::String& text) {
    TZN::String plain;
    DecryptFailure failure = DecryptFailure::kOther;
    DecryptingKey key = DecryptingKey::kNone;
    EXPECT_EQ(STATUS_OK, decryptStringStatus(text, plain, &failure, &request_, &key)) << text.data();
    EXPECT_EQ(static_cast<int>(DecryptFailure::kNone), static_cast<int>(failure)) << text.data();
    return key;
  };
  const auto pending = [](const TZN::String& path, std::string* owner) {
    return static_cast<int>(keyRotationPending(path, owner));
  };
  TZN::String before;
  ASSERT_EQ(STATUS_OK, encryptString("before", before, &request_));
  EXPECT_EQ(static_cast<int>(DecryptingKey::kNone), static_cast<int>(keyOf("\"DSN=clear\"")));
  EXPECT_EQ(static_cast<int>(DecryptingKey::kCurrent), static_cast<int>(keyOf(before)));
  std::string owner = "untouched";
  EXPECT_EQ(static_cast<int>(PendingRotation::kNone), pending(env, &owner));

  std::string retired = "untouched";
  TZN::String during;
  {
    // Beginning and finishing a rotation require this lock. The block ends its life, so the later
    // block can take the lock again.
    const KeyRotationLock lock(true);
    ASSERT_TRUE(lock.held());
    // Asks without waiting; with true this thread would wait for a lock it holds itself.
    EXPECT_FALSE(KeyRotationLock(false).held()) << "one rotation lock per key store";
    EXPECT_FALSE(finishKeyRotation(utcTimeStamp(), &retired)) << "no rotation under way";
    EXPECT_EQ("untouched", retired);
    ASSERT_EQ(static_cast<int>(RotationBegin::kBegun), static_cast<int>(beginKeyRotation(env)));
    EXPECT_EQ(static_cast<int>(PendingRotation::kThis), pending(env, &owner));
    EXPECT_EQ(static_cast<int>(PendingRotation::kOther), pending(other, &owner));
    EXPECT_NE(std::string::npos, owner.find("one/config/vx.ini")) << owner;
    // The refusal changes nothing, so the next text is still encrypted under the pending key made
    // for the first file.
    EXPECT_EQ(static_cast<int>(RotationBegin::kPendingElsewhere), static_cast<int>(beginKeyRotation(other)));
    ASSERT_EQ(STATUS_OK, encryptString("during", during, &request_));
    EXPECT_EQ(static_cast<int>(DecryptingKey::kPending), static_cast<int>(keyOf(during)));
    EXPECT_EQ(static_cast<int>(DecryptingKey::kCurrent), static_cast<int>(keyOf(before)));
    // The pending key becomes current and the current one is retired, which is why the two texts
    // change their answers below.
    ASSERT_TRUE(finishKeyRotation(utcTimeStamp(), &retired));
  }
  ASSERT_EQ(0u, retired.find(dir_.file("keys") + "/TVPORTL.key.retired-")) << retired;
  EXPECT_TRUE(tzntest::fileExists(retired)) << retired;
  EXPECT_EQ(static_cast<int>(PendingRotation::kNone), pending(env, &owner));
  EXPECT_EQ(static_cast<int>(DecryptingKey::kRetired), static_cast<int>(keyOf(before)));
  EXPECT_EQ(static_cast<int>(DecryptingKey::kCurrent), static_cast<int>(keyOf(during)));

  // finishKeyRotation gives a full path, while keyFileOf and retiredKeys give bare file names, so
  // the folder is cut off.
  const std::string retiredName = retired.substr(retired.rfind('/') + 1);
  std::string file = "untouched";
  EXPECT_TRUE(keyFileOf(before.str(), &file));
  EXPECT_EQ(retiredName, file);
  EXPECT_TRUE(keyFileOf(during.str(), &file));
  EXPECT_EQ("TVPORTL.key", file);
  EXPECT_TRUE(keyFileOf("\"DSN=clear\"", &file));
  EXPECT_EQ("", file);
  std::vector<std::string> names;
  ASSERT_TRUE(retiredKeys(&names));
  EXPECT_EQ(std::vector<std::string>{retiredName}, names);
  {
    const KeyRotationLock lock(true);
    ASSERT_TRUE(lock.held());
    EXPECT_TRUE(removeRetiredKey(retiredName));
    // A pending key whose environment file is gone is nobody's.
    ASSERT_EQ(static_cast<int>(RotationBegin::kBegun), static_cast<int>(beginKeyRotation(env)));
    ::unlink(envFile.c_str());
    // Asked from the second file, this was kOther while the recorded file existed; with that file
    // unlinked nobody owns the key.
    EXPECT_EQ(static_cast<int>(PendingRotation::kUnowned), pending(other, &owner));
  }
  // The list held one name before; a successful call replaces it, and the pending key is not
  // listed as retired.
  ASSERT_TRUE(retiredKeys(&names));
  EXPECT_TRUE(names.empty());
  file = "untouched";
  EXPECT_FALSE(keyFileOf(before.str(), &file)) << "its key is gone";
  EXPECT_EQ("untouched", file);
}

}  // namespace
