// Tests of the encryption service: the text format, round trips, tamper
// refusal, malformed texts, and the key files in the keystore.
#include "tzn/cry.h"
#include "tzn/fileops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

constexpr std::size_t kHeaderLength = 16;  // "{AES256:TVPORTL}"
constexpr std::size_t kIvBytes = 12;
constexpr std::size_t kTagBytes = 16;
const std::string kHeader = "{AES256:TVPORTL}";
const char kValidHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct Result {
  int status = -1;
  bool set = false;  // *out was written
  std::string text;
};

// Runs one call with sentinels in the outputs, so a call that fails is seen
// to leave them alone; a returned buffer is checked for its terminator and
// released.
template <typename Call>
Result run(Call call) {
  static char sentinel = 'S';
  char* out = &sentinel;
  std::uint32_t outLength = 4242;
  Result r;
  r.status = call(&out, &outLength);
  r.set = out != &sentinel || outLength != 4242;
  if (r.status == CRY_OK && out != &sentinel) {
    r.text.assign(out, outLength);
    EXPECT_EQ('\0', out[outLength]) << "service buffer is not terminated";
    CRY_Free(out);
  }
  return r;
}

Result encrypt(const std::string& in, const char* name = "TVPORTL", const char* name2 = "TVPORTL") {
  return run([&](char** out, std::uint32_t* len) {
    return CRY_Encrypt(in.data(), static_cast<std::uint32_t>(in.size()), out, len, name, name2);
  });
}

Result decrypt(const std::string& in) {
  return run([&](char** out, std::uint32_t* len) {
    return CRY_Decrypt(in.data(), static_cast<std::uint32_t>(in.size()), out, len);
  });
}

// A second base64 codec, written here, so the service's encoding is
// checked against an implementation other than its library's.
constexpr char kDigits64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string toBase64(const std::vector<unsigned char>& raw) {
  std::string text;
  for (std::size_t i = 0; i < raw.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, raw.size() - i);
    unsigned long v = static_cast<unsigned long>(raw[i]) << 16;
    if (n > 1) v |= static_cast<unsigned long>(raw[i + 1]) << 8;
    if (n > 2) v |= raw[i + 2];
    text += kDigits64[(v >> 18) & 0x3f];
    text += kDigits64[(v >> 12) & 0x3f];
    text += n > 1 ? kDigits64[(v >> 6) & 0x3f] : '=';
    text += n > 2 ? kDigits64[v & 0x3f] : '=';
  }
  return text;
}

std::vector<unsigned char> fromBase64(const std::string& text) {
  std::vector<unsigned char> raw;
  unsigned long v = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const char* at = std::strchr(kDigits64, c);
    EXPECT_TRUE(at != nullptr && c != '\0') << text;
    if (at == nullptr || c == '\0') return raw;
    v = (v << 6) | static_cast<unsigned long>(at - kDigits64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      raw.push_back(static_cast<unsigned char>((v >> bits) & 0xff));
    }
  }
  return raw;
}

std::string allBytes(std::size_t length, unsigned seed) {
  std::string s(length, '\0');
  for (std::size_t i = 0; i < length; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xff);
  return s;
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(0, ::stat(path.c_str(), &info)) << path;
  return info.st_mode & 07777;
}

void writeKeyFile(const std::string& path, const std::string& contents, mode_t mode) {
  tzntest::writeWholeFile(path, contents, mode);
  ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
}

// Every test gets its own keystore and an empty key cache.
class CryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TAVREN_KEYSTORE");
    if (old != nullptr) saved_ = old;
    useKeystore(dir_.file("keys"));
  }
  void TearDown() override {
    if (saved_.empty()) {
      unsetenv("TAVREN_KEYSTORE");
    } else {
      setenv("TAVREN_KEYSTORE", saved_.c_str(), 1);
    }
    CRY_ResetKeyCache();
  }
  void useKeystore(const std::string& folder) {
    keystore_ = folder;
    setenv("TAVREN_KEYSTORE", folder.c_str(), 1);
    CRY_ResetKeyCache();
  }
  std::string keyFile(const std::string& name = "TVPORTL") const { return keystore_ + "/" + name + ".key"; }

  tzntest::TempDir dir_;
  std::string keystore_;
  std::string saved_;
};

TEST_F(CryTest, RoundTripsTextsOfEveryLengthAndByteValue) {
  const std::size_t lengths[] = {0, 1, 2, 3, 4, 15, 16, 17, 255, 256, 257, 1000, 4096, 5003};
  for (std::size_t n : lengths) {
    const std::string plain = allBytes(n, static_cast<unsigned>(n));
    const Result e = encrypt(plain);
    ASSERT_EQ(CRY_OK, e.status) << "length " << n;
    EXPECT_EQ(kHeaderLength + 4 * ((kIvBytes + n + kTagBytes + 2) / 3), e.text.size()) << "length " << n;
    EXPECT_EQ(kHeader, e.text.substr(0, kHeaderLength)) << "length " << n;
    const std::string body = e.text.substr(kHeaderLength);
    EXPECT_EQ(std::string::npos,
              body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="))
        << "length " << n << ": " << e.text;
    const Result d = decrypt(e.text);
    ASSERT_EQ(CRY_OK, d.status) << "length " << n;
    EXPECT_EQ(plain, d.text) << "length " << n;
  }
}

TEST_F(CryTest, EncryptingTwiceGivesDifferentTextsAndIvs) {
  const Result a = encrypt("\"DSN=sales;UID=bob;PWD=secret\"");
  const Result b = encrypt("\"DSN=sales;UID=bob;PWD=secret\"");
  ASSERT_EQ(CRY_OK, a.status);
  ASSERT_EQ(CRY_OK, b.status);
  EXPECT_NE(a.text, b.text);
  const auto rawA = fromBase64(a.text.substr(kHeaderLength));
  const auto rawB = fromBase64(b.text.substr(kHeaderLength));
  EXPECT_NE(std::vector<unsigned char>(rawA.begin(), rawA.begin() + kIvBytes),
            std::vector<unsigned char>(rawB.begin(), rawB.begin() + kIvBytes));
}

// Another tool holding only the key file must be able to read our texts:
// a second implementation of the cipher decrypts them with the key file.
TEST_F(CryTest, TextDecryptsWithTheKeyFileAlone) {
  std::vector<std::string> plains = {"", "x", "\"DSN=sales;UID=bob;PWD=s3cr=t\"", allBytes(1000, 3)};
  std::vector<std::string> texts;
  for (const std::string& p : plains) {
    const Result e = encrypt(p);
    ASSERT_EQ(CRY_OK, e.status);
    texts.push_back(e.text);
  }
  std::vector<std::string> decrypted;
  ASSERT_TRUE(tzntest::decryptIndependently(keystore_, texts, &decrypted));
  EXPECT_EQ(plains, decrypted);
  // and the second implementation does refuse what it should
  std::string altered = texts[2];
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(tzntest::decryptIndependently(keystore_, {altered}, &decrypted));
}

TEST_F(CryTest, EveryBitFlipIsRefused) {
  const std::string plain = "\"DSN=sales;UID=bob;PWD=secret\"";
  const Result e = encrypt(plain);
  ASSERT_EQ(CRY_OK, e.status);
  const std::vector<unsigned char> raw = fromBase64(e.text.substr(kHeaderLength));
  ASSERT_EQ(e.text.substr(kHeaderLength), toBase64(raw));
  tzntest::StreamCapture err(2);  // flipped key names report a missing key file

  // Flips of the decoded IV, ciphertext and tag: the tag check refuses them.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char* region = i < kIvBytes ? "iv" : i < raw.size() - kTagBytes ? "ciphertext" : "tag";
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<unsigned char> bad = raw;
      bad[i] = static_cast<unsigned char>(bad[i] ^ (1u << bit));
      const Result d = decrypt(kHeader + toBase64(bad));
      EXPECT_EQ(CRY_E_AUTH, d.status) << region << " byte " << i << " bit " << bit;
      EXPECT_FALSE(d.set) << region << " byte " << i << " bit " << bit;
    }
  }
  // Flips of the text itself: the header (authenticated, and naming the key)
  // and every base64 character. A flip inside "{AES" leaves a text without
  // the marker, which passes through as it is: never the plain text.
  for (std::size_t i = 0; i < e.text.size(); ++i) {
    const char* region = i < 4 ? "marker" : i < kHeaderLength ? "header" : "base64";
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = e.text;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      const Result d = decrypt(bad);
      if (i < 4) {
        EXPECT_EQ(CRY_OK, d.status) << region << " byte " << i << " bit " << bit;
        EXPECT_EQ(bad, d.text) << region << " byte " << i << " bit " << bit;
      } else {
        EXPECT_NE(CRY_OK, d.status) << region << " byte " << i << " bit " << bit;
        EXPECT_FALSE(d.set) << region << " byte " << i << " bit " << bit;
      }
    }
  }
  err.finish();
}

TEST_F(CryTest, TextsWithoutTheMarkerPassThroughUnchanged) {
  const std::string cases[] = {"",
                               "plain",
                               "{AE",
                               "{aes256:TVPORTL}AAAA",
                               " {AES256:TVPORTL}",
                               std::string("ab\0cd", 5),
                               "\"DSN=x;PWD=y\""};
  for (const std::string& c : cases) {
    const Result d = decrypt(c);
    EXPECT_EQ(CRY_OK, d.status) << "[" << c << "]";
    EXPECT_EQ(c, d.text) << "[" << c << "]";
  }
  EXPECT_FALSE(tzntest::fileExists(keystore_)) << "pass-through touched the keystore";
}

TEST_F(CryTest, MalformedTextsAreRefusedWithoutOutput) {
  const Result good = encrypt("secret");
  ASSERT_EQ(CRY_OK, good.status);
  const std::string body = good.text.substr(kHeaderLength);
  // The same bytes with an unused bit of the last quad set: a lenient
  // decoder reads it as the good text, so it would pass the tag check.
  std::string strayBits = body;
  const std::size_t padding = body.size() - 1 - body.find_last_not_of('=');
  ASSERT_TRUE(padding == 1 || padding == 2) << body;
  char& lastDigit = strayBits[body.size() - padding - 1];
  lastDigit = kDigits64[(std::strchr(kDigits64, lastDigit) - kDigits64) | 1];
  ASSERT_EQ(fromBase64(body), fromBase64(strayBits));
  struct Case {
    const char* what;
    std::string text;
    int status;
  } cases[] = {
      {"marker only", "{AES", CRY_E_FORMAT},
      {"header cut", "{AES256:TVPO", CRY_E_FORMAT},
      {"header without brace", "{AES256:TVPORTL" + body, CRY_E_FORMAT},
      {"other cipher", "{AES128:TVPORTL}" + body, CRY_E_FORMAT},
      {"short name", "{AES256:TVPORT}" + body, CRY_E_FORMAT},
      {"name with slash", "{AES256:../../x}" + body, CRY_E_FORMAT},
      {"name with dots", "{AES256:..PORTL}" + body, CRY_E_FORMAT},
      {"no body", kHeader, CRY_E_FORMAT},
      {"body shorter than iv and tag", kHeader + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", CRY_E_FORMAT},
      {"body not whole quads", kHeader + body.substr(1), CRY_E_FORMAT},
      {"body with a line break", kHeader + body.substr(0, 20) + "\n" + body.substr(20), CRY_E_FORMAT},
      {"body with trailing line feed", good.text + "\n", CRY_E_FORMAT},
      {"body with bad character", kHeader + "!" + body.substr(1), CRY_E_FORMAT},
      {"blank in place of a character", kHeader + body.substr(0, 20) + " " + body.substr(21), CRY_E_FORMAT},
      {"blanks in place of a quad", kHeader + body.substr(0, 20) + "    " + body.substr(24), CRY_E_FORMAT},
      // The same bytes once the library skips the blanks: a second text of one entry.
      {"blanks between quads", kHeader + body.substr(0, 20) + "    " + body.substr(20), CRY_E_FORMAT},
      {"line breaks in place of a quad", kHeader + body.substr(0, 20) + "\r\n\r\n" + body.substr(24), CRY_E_FORMAT},
      {"unused bits set in the last quad", kHeader + strayBits, CRY_E_FORMAT},
      {"padding in place of a character", kHeader + body.substr(0, 20) + "=" + body.substr(21), CRY_E_FORMAT},
      {"padding inside", kHeader + "AA==" + body, CRY_E_FORMAT},
      {"zero byte in body", kHeader + std::string("\0", 1) + body.substr(1), CRY_E_FORMAT},
      {"body cut by a quad", good.text.substr(0, good.text.size() - 4), CRY_E_AUTH},
  };
  for (const Case& c : cases) {
    const Result d = decrypt(c.text);
    EXPECT_EQ(c.status, d.status) << c.what;
    EXPECT_FALSE(d.set) << c.what;
  }
}

TEST_F(CryTest, BadArgumentsAreRefusedBeforeTheKeystoreIsTouched) {
  struct Case {
    const char* what;
    const char* name;
    const char* name2;
  } cases[] = {
      {"null name", nullptr, nullptr},        {"empty name", "", ""},
      {"six characters", "TVPORT", "TVPORT"}, {"eight characters", "TVPORTLX", "TVPORTLX"},
      {"slash", "TV/ORTL", "TV/ORTL"},        {"dots", "..PORTL", "..PORTL"},
      {"space", "TV ORTL", "TV ORTL"},        {"names differ", "TVPORTL", "TVPORTX"},
  };
  for (const Case& c : cases) {
    const Result e = encrypt("x", c.name, c.name2);
    EXPECT_EQ(CRY_E_ARGUMENT, e.status) << c.what;
    EXPECT_FALSE(e.set) << c.what;
  }
  char* out = nullptr;
  std::uint32_t len = 0;
  EXPECT_EQ(CRY_E_ARGUMENT, CRY_Encrypt("x", 1, nullptr, &len, "TVPORTL", "TVPORTL"));
  EXPECT_EQ(CRY_E_ARGUMENT, CRY_Encrypt("x", 1, &out, nullptr, "TVPORTL", "TVPORTL"));
  EXPECT_EQ(CRY_E_ARGUMENT, CRY_Encrypt(nullptr, 1, &out, &len, "TVPORTL", "TVPORTL"));
  EXPECT_EQ(CRY_E_ARGUMENT, CRY_Decrypt(nullptr, 1, &out, &len));
  EXPECT_EQ(CRY_E_ARGUMENT, CRY_Decrypt("x", 1, nullptr, &len));
  EXPECT_FALSE(tzntest::fileExists(keystore_));

  // A null input of length 0 is the empty text; a null second name is allowed.
  ASSERT_EQ(CRY_OK, CRY_Encrypt(nullptr, 0, &out, &len, "TVPORTL", nullptr));
  const Result d = decrypt(std::string(out, len));
  CRY_Free(out);
  EXPECT_EQ(CRY_OK, d.status);
  EXPECT_EQ("", d.text);
}

TEST_F(CryTest, MissingKeyIsCreatedPrivatelyOnFirstEncryption) {
  useKeystore(dir_.file("deep/er/keys"));
  ASSERT_EQ(CRY_OK, encrypt("x").status);
  EXPECT_EQ(0700u, modeOf(keystore_));
  EXPECT_EQ(0600u, modeOf(keyFile()));
  const std::string hex = tzntest::readWholeFile(keyFile());
  ASSERT_EQ(65u, hex.size()) << hex;
  EXPECT_EQ(std::string::npos, hex.substr(0, 64).find_first_not_of("0123456789abcdef")) << hex;
  EXPECT_EQ('\n', hex[64]);
  EXPECT_EQ(std::vector<std::string>{"TVPORTL.key"}, tzntest::listDir(keystore_)) << "temporary file left";

  // A second name gets its own key; each text needs its own.
  ASSERT_EQ(CRY_OK, encrypt("y", "OTHER_1", "OTHER_1").status);
  EXPECT_NE(hex, tzntest::readWholeFile(keyFile("OTHER_1")));
}

TEST_F(CryTest, KeyFileModesAndContents) {
  struct Case {
    const char* what;
    std::string contents;
    mode_t mode;
    int status;
    const char* says;  // in the standard-error line, besides the file name
  } cases[] = {
      {"private", std::string(kValidHex) + "\n", 0600, CRY_OK, ""},
      {"read-only private", std::string(kValidHex) + "\n", 0400, CRY_OK, ""},
      {"no line feed", kValidHex, 0600, CRY_OK, ""},
      {"group-readable", std::string(kValidHex) + "\n", 0640, CRY_E_KEY, "chmod 600"},
      {"others-readable", std::string(kValidHex) + "\n", 0604, CRY_E_KEY, "chmod 600"},
      {"world-readable", std::string(kValidHex) + "\n", 0644, CRY_E_KEY, "chmod 600"},
      {"others-writable", std::string(kValidHex) + "\n", 0602, CRY_E_KEY, "chmod 600"},
      {"group-writable", std::string(kValidHex) + "\n", 0620, CRY_E_KEY, "chmod 600"},
      {"group-executable", std::string(kValidHex) + "\n", 0610, CRY_E_KEY, "chmod 600"},
      {"empty", "", 0600, CRY_E_KEY, "malformed"},
      {"one digit short", std::string(kValidHex).substr(1) + "\n", 0600, CRY_E_KEY, "malformed"},
      {"one digit more", std::string(kValidHex) + "0\n", 0600, CRY_E_KEY, "malformed"},
      {"not hex", std::string(64, 'g') + "\n", 0600, CRY_E_KEY, "malformed"},
      {"two line feeds", std::string(kValidHex) + "\n\n", 0600, CRY_E_KEY, "malformed"},
  };
  for (const Case& c : cases) {
    useKeystore(dir_.file(std::string("ks-") + c.what));
    tzntest::makeDirs(keystore_, 0700);
    writeKeyFile(keyFile(), c.contents, c.mode);
    tzntest::StreamCapture err(2);
    const Result e = encrypt("x");
    const std::string said = err.finish();
    EXPECT_EQ(c.status, e.status) << c.what;
    if (c.status == CRY_OK) {
      EXPECT_EQ("", said) << c.what;
      EXPECT_EQ(CRY_OK, decrypt(e.text).status) << c.what;
    } else {
      EXPECT_FALSE(e.set) << c.what;
      EXPECT_NE(std::string::npos, said.find("'" + keyFile() + "'")) << c.what << ": " << said;
      EXPECT_NE(std::string::npos, said.find(c.says)) << c.what << ": " << said;
      EXPECT_EQ(1, std::count(said.begin(), said.end(), '\n')) << c.what << ": " << said;
    }
    // A refused key file is left exactly as it was.
    EXPECT_EQ(c.contents, tzntest::readWholeFile(keyFile())) << c.what;
  }
  // Something other than a file at the key's name is refused, not waited on.
  useKeystore(dir_.file("ks-fifo"));
  tzntest::makeDirs(keystore_, 0700);
  ASSERT_EQ(0, ::mkfifo(keyFile().c_str(), 0600));
  tzntest::StreamCapture err(2);
  EXPECT_EQ(CRY_E_KEY, encrypt("x").status);
  EXPECT_NE(std::string::npos, err.finish().find("not a regular file"));
}

// Without TAVREN_KEYSTORE the keys are the installation's own: the folder
// CRY_SetInstallation names, else $TAVRENHOME's; never one under $HOME. The
// installation owner is trusted with the key file, another user is not.
TEST_F(CryTest, KeysLiveWithTheInstallationAndItsOwner) {
  unsetenv("TAVREN_KEYSTORE");
  const char* oldHome = std::getenv("TAVRENHOME");
  const std::string savedHome = oldHome != nullptr ? oldHome : "";
  unsetenv("TAVRENHOME");
  CRY_ResetKeyCache();
  {
    tzntest::StreamCapture err(2);
    EXPECT_EQ(CRY_E_KEY, encrypt("x").status);
    EXPECT_NE(std::string::npos, err.finish().find("-d DIR"));
  }
  // An installation folder that does not exist is never made, whichever
  // way it is named; its key folder is made once the folder is there.
  setenv("TAVRENHOME", dir_.file("byvariable").c_str(), 1);
  {
    tzntest::StreamCapture err(2);
    EXPECT_EQ(CRY_E_KEY, encrypt("x").status);
    EXPECT_NE(std::string::npos, err.finish().find("'" + dir_.file("byvariable") + "' does not exist"));
  }
  EXPECT_FALSE(tzntest::fileExists(dir_.file("byvariable")));
  tzntest::makeDirs(dir_.file("byvariable"));
  tzntest::makeDirs(dir_.file("named"));
  ASSERT_EQ(CRY_OK, encrypt("x").status);
  EXPECT_TRUE(tzntest::fileExists(dir_.file("byvariable/keyfiles/TVPORTL.key")));

  // The named installation wins over TAVRENHOME, and TAVREN_KEYSTORE over both.
  ASSERT_EQ(CRY_OK, CRY_SetInstallation(dir_.file("named").c_str(), -1, -1));
  const Result e = encrypt("named");
  ASSERT_EQ(CRY_OK, e.status);
  EXPECT_TRUE(tzntest::fileExists(dir_.file("named/keyfiles/TVPORTL.key")));
  EXPECT_EQ(CRY_E_ARGUMENT, CRY_SetInstallation("", -1, -1));
  EXPECT_EQ(CRY_E_ARGUMENT, CRY_SetInstallation(nullptr, -1, -1));
  setenv("TAVREN_KEYSTORE", keystore_.c_str(), 1);
  ASSERT_EQ(CRY_OK, CRY_SetInstallation(dir_.file("named").c_str(), -1, -1));
  ASSERT_EQ(CRY_OK, encrypt("x").status);
  EXPECT_TRUE(tzntest::fileExists(keyFile()));
  unsetenv("TAVREN_KEYSTORE");

  if (::geteuid() == 0) {
    // A key of another user is used only when that user owns the installation.
    const std::string key = dir_.file("named/keyfiles/TVPORTL.key");
    ASSERT_EQ(0, ::chown(key.c_str(), 64101, 64101));
    ASSERT_EQ(CRY_OK, CRY_SetInstallation(dir_.file("named").c_str(), 64102, 64102));
    tzntest::StreamCapture err(2);
    EXPECT_EQ(CRY_E_KEY, decrypt(e.text).status);
    EXPECT_NE(std::string::npos, err.finish().find("may have been planted"));
    ASSERT_EQ(CRY_OK, CRY_SetInstallation(dir_.file("named").c_str(), 64101, 64101));
    EXPECT_EQ("named", decrypt(e.text).text);
  }
  EXPECT_FALSE(tzntest::fileExists(std::string(std::getenv("HOME")) + "/.config/tavren"));
  if (savedHome.empty()) {
    unsetenv("TAVRENHOME");
  } else {
    setenv("TAVRENHOME", savedHome.c_str(), 1);
  }
}

// A rotation: while the pending key exists every new text is written under
// it and texts under either key decrypt; finishing keeps the old key under
// a retired name and makes the pending key current. A process that read
// the keys before the rotation began notices it before it encrypts.
// Faults injected through the file-operations table while a rotation makes
// the pending key or finishes: the step fails, the key store keeps a usable
// current key (and a pending key only once it is whole), no temporary file
// stays, and every text written before still decrypts; without the fault
// the same step then succeeds.
ssize_t writeNoSpace(int, const void*, std::size_t) {
  errno = ENOSPC;
  return -1;
}
int fsyncFails(int) {
  errno = EIO;
  return -1;
}
int linkatFails(int, const char*, int, const char*, int) {
  errno = EIO;
  return -1;
}
int renameatFails(int, const char*, int, const char*) {
  errno = EIO;
  return -1;
}

TEST_F(CryTest, FaultsInARotationLeaveUsableKeysAndNoTemporaryFile) {
  const struct {
    const char* name;
    bool atFinish;  // the fault hits the finish, not the making of the pending key
    void (*inject)(TZN::FileOps& ops);
  } faults[] = {
      {"no space for the pending key", false, [](TZN::FileOps& o) { o.write = writeNoSpace; }},
      {"the pending key cannot be flushed", false, [](TZN::FileOps& o) { o.fsync = fsyncFails; }},
      {"the pending key cannot be linked into place", false, [](TZN::FileOps& o) { o.linkat = linkatFails; }},
      {"the current key cannot be kept as retired", true, [](TZN::FileOps& o) { o.linkat = linkatFails; }},
      {"the pending key cannot become current", true, [](TZN::FileOps& o) { o.renameat = renameatFails; }},
  };
  const std::string envFile = dir_.file("vx.ini");
  tzntest::writeWholeFile(envFile, "ZEL_ODBC_DSN_LIST=\n", 0600);
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    tzntest::removeTree(keystore_);
    CRY_ResetKeyCache();
    const Result before = encrypt("before");
    ASSERT_EQ(CRY_OK, before.status);
    const std::string oldKey = tzntest::readWholeFile(keyFile());
    if (f.atFinish) {
      ASSERT_EQ(CRY_OK, CRY_BeginKeyRotation("TVPORTL", envFile.c_str()));
    }
    char* retired = nullptr;
    std::uint32_t retiredLength = 0;
    {
      tzntest::StreamCapture err(2);
      TZN::ScopedFileOps restore;
      f.inject(TZN::fileOps());
      EXPECT_NE(CRY_OK, f.atFinish ? CRY_FinishKeyRotation("TVPORTL", nullptr, &retired, &retiredLength)
                                   : CRY_BeginKeyRotation("TVPORTL", envFile.c_str()));
      EXPECT_NE("", err.finish());
    }
    EXPECT_EQ(oldKey, tzntest::readWholeFile(keyFile()));
    for (const std::string& name : tzntest::listDir(keystore_)) {
      EXPECT_EQ(std::string::npos, name.find(".tmp.")) << name;
      if (!f.atFinish) {
        EXPECT_NE("TVPORTL.key.next", name);
      }
    }
    CRY_ResetKeyCache();
    EXPECT_EQ("before", decrypt(before.text).text);
    // Without the fault the step goes through.
    if (!f.atFinish) {
      ASSERT_EQ(CRY_OK, CRY_BeginKeyRotation("TVPORTL", envFile.c_str()));
    }
    ASSERT_EQ(CRY_OK, CRY_FinishKeyRotation("TVPORTL", nullptr, &retired, &retiredLength));
    CRY_Free(retired);
    EXPECT_NE(oldKey, tzntest::readWholeFile(keyFile()));
    CRY_ResetKeyCache();
    EXPECT_EQ("before", decrypt(before.text).text);
  }
}

TEST_F(CryTest, RotationWritesUnderThePendingKeyAndRetiresTheOldOne) {
  const Result before = encrypt("before");
  ASSERT_EQ(CRY_OK, before.status);
  const std::string oldKey = tzntest::readWholeFile(keyFile());

  int lock = -1;
  ASSERT_EQ(CRY_OK, CRY_LockKeyRotation("TVPORTL", 1, &lock));
  int second = -1;
  EXPECT_EQ(CRY_E_BUSY, CRY_LockKeyRotation("TVPORTL", 0, &second));
  int pending = -1;
  const std::string envFile = dir_.file("vx.ini");
  tzntest::writeWholeFile(envFile, "ZEL_ODBC_DSN_LIST=\n", 0600);
  ASSERT_EQ(CRY_OK, CRY_KeyRotationPending("TVPORTL", envFile.c_str(), &pending, nullptr, nullptr));
  EXPECT_EQ(CRY_PENDING_NONE, pending);
  ASSERT_EQ(CRY_OK, CRY_BeginKeyRotation("TVPORTL", envFile.c_str()));
  ASSERT_EQ(CRY_OK, CRY_KeyRotationPending("TVPORTL", envFile.c_str(), &pending, nullptr, nullptr));
  EXPECT_EQ(CRY_PENDING_THIS, pending);
  const std::string newKey = tzntest::readWholeFile(keyFile() + ".next");
  EXPECT_NE(oldKey, newKey);
  EXPECT_EQ(0600u, modeOf(keyFile() + ".next"));
  // Beginning again (a stopped rotation taken over) keeps the pending key.
  ASSERT_EQ(CRY_OK, CRY_BeginKeyRotation("TVPORTL", envFile.c_str()));
  EXPECT_EQ(newKey, tzntest::readWholeFile(keyFile() + ".next"));

  const Result during = encrypt("during");
  ASSERT_EQ(CRY_OK, during.status);
  EXPECT_EQ("before", decrypt(before.text).text);
  EXPECT_EQ("during", decrypt(during.text).text);
  // Written under the pending key: the pending key file alone decrypts it.
  const std::string alone = dir_.file("alone");
  tzntest::makeDirs(alone, 0700);
  writeKeyFile(alone + "/TVPORTL.key", newKey, 0600);
  std::vector<std::string> plains;
  EXPECT_TRUE(tzntest::decryptIndependently(alone, {during.text}, &plains));

  // Stopped after the retired link was made: the finish makes no second one.
  const std::string early = keyFile() + ".retired-19990101T000000Z";
  ASSERT_EQ(0, ::link(keyFile().c_str(), early.c_str()));
  char* retired = nullptr;
  std::uint32_t retiredLength = 0;
  ASSERT_EQ(CRY_OK, CRY_FinishKeyRotation("TVPORTL", nullptr, &retired, &retiredLength));
  EXPECT_EQ(early, std::string(retired, retiredLength));
  CRY_Free(retired);
  CRY_UnlockKeyRotation(lock);
  EXPECT_EQ((std::vector<std::string>{".TVPORTL.rotation.lock", "TVPORTL.key", "TVPORTL.key.retired-19990101T000000Z"}),
            tzntest::listDir(keystore_));
  EXPECT_EQ(newKey, tzntest::readWholeFile(keyFile()));
  EXPECT_EQ(oldKey, tzntest::readWholeFile(early));
  EXPECT_EQ("during", decrypt(during.text).text);
  // Under the retired key, the text still decrypts.
  EXPECT_EQ("before", decrypt(before.text).text);
  {
    tzntest::StreamCapture err(2);
    EXPECT_EQ(CRY_E_KEY, CRY_FinishKeyRotation("TVPORTL", nullptr, &retired, &retiredLength));
    EXPECT_NE(std::string::npos, err.finish().find("no key rotation"));
  }

  // A process holding the keys from before a rotation (a child with the
  // keys cached): its next text is written under the new key all the same.
  ASSERT_EQ(CRY_OK, encrypt("warm").status);
  int go[2];
  int back[2];
  ASSERT_EQ(0, ::pipe(go));
  ASSERT_EQ(0, ::pipe(back));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(1);
    const Result late = encrypt("late");
    const bool ok = late.status == CRY_OK &&
                    ::write(back[1], late.text.data(), late.text.size()) == static_cast<ssize_t>(late.text.size());
    ::_exit(ok ? 0 : 2);
  }
  ::close(go[0]);
  ::close(back[1]);
  ASSERT_EQ(CRY_OK, CRY_LockKeyRotation("TVPORTL", 1, &lock));
  ASSERT_EQ(CRY_OK, CRY_BeginKeyRotation("TVPORTL", envFile.c_str()));
  ASSERT_EQ(1, ::write(go[1], "g", 1));
  ::close(go[1]);
  std::string lateText;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(back[0], buffer, sizeof buffer)) > 0) lateText.append(buffer, static_cast<std::size_t>(n));
  ::close(back[0]);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string third = tzntest::readWholeFile(keyFile() + ".next");
  writeKeyFile(alone + "/TVPORTL.key", third, 0600);
  EXPECT_TRUE(tzntest::decryptIndependently(alone, {lateText}, &plains));
  ASSERT_EQ(CRY_OK, CRY_FinishKeyRotation("TVPORTL", nullptr, &retired, &retiredLength));
  const std::string retiredName(retired, retiredLength);
  CRY_Free(retired);
  CRY_UnlockKeyRotation(lock);
  EXPECT_NE(std::string::npos, retiredName.find(keyFile() + ".retired-2")) << retiredName;
  EXPECT_EQ(newKey, tzntest::readWholeFile(retiredName));
  EXPECT_EQ(0600u, modeOf(retiredName));
}

// Whether a text is under the key new texts are written under, through a
// rotation that another process begins (this one has the old keys cached)
// and that is then finished: the text written before it is no longer, the
// one written under the pending key stays so once that key is current.
TEST_F(CryTest, UnderWritingKeyFollowsARotationOfAnotherProcess) {
  const auto under = [](const std::string& text) {
    int flag = -1;
    const int status = CRY_UnderWritingKey(text.data(), static_cast<std::uint32_t>(text.size()), &flag);
    return std::to_string(status) + "/" + std::to_string(flag);
  };
  const std::string ok = std::to_string(CRY_OK) + "/";
  const Result before = encrypt("before");
  ASSERT_EQ(CRY_OK, before.status);
  std::string altered = before.text;
  altered[kHeaderLength + 20] = altered[kHeaderLength + 20] == 'A' ? 'B' : 'A';
  const struct {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"written under the current key", before.text, ok + "1"},
      {"altered", altered, ok + "0"},
      {"no marker", "DSN=x;UID=y", ok + "0"},
      {"empty", "", ok + "0"},
      {"malformed", "{AES256:TVPORTL}!!!!", std::to_string(CRY_E_FORMAT) + "/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, under(c.text)) << c.what;

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int lock = -1;
    ::_exit(CRY_LockKeyRotation("TVPORTL", 1, &lock) == CRY_OK && CRY_BeginKeyRotation("TVPORTL", dir_.file("vx.ini").c_str()) == CRY_OK
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ok + "0", under(before.text)) << "the old key is being retired";
  const Result during = encrypt("during");
  ASSERT_EQ(CRY_OK, during.status);
  EXPECT_EQ(ok + "1", under(during.text));

  int lock = -1;
  ASSERT_EQ(CRY_OK, CRY_LockKeyRotation("TVPORTL", 1, &lock));
  char* retired = nullptr;
  std::uint32_t retiredLength = 0;
  ASSERT_EQ(CRY_OK, CRY_FinishKeyRotation("TVPORTL", nullptr, &retired, &retiredLength));
  CRY_Free(retired);
  CRY_UnlockKeyRotation(lock);
  EXPECT_EQ(ok + "0", under(before.text));
  EXPECT_EQ(ok + "1", under(during.text)) << "the pending key became the current one";

  // With the key files gone there is no key to write under: said, not 1.
  ASSERT_EQ(0, ::unlink(keyFile().c_str()));
  tzntest::StreamCapture err(2);
  EXPECT_EQ(std::to_string(CRY_E_KEY) + "/0", under(during.text));
  EXPECT_NE(std::string::npos, err.finish().find("is missing"));
  int flag = 0;
  EXPECT_EQ(CRY_E_ARGUMENT, CRY_UnderWritingKey("x", 1, nullptr));
  EXPECT_EQ(CRY_E_ARGUMENT, CRY_UnderWritingKey(nullptr, 1, &flag));
}

TEST_F(CryTest, DecryptionNeedsTheTextsOwnKey) {
  const Result e = encrypt("secret");
  ASSERT_EQ(CRY_OK, e.status);
  const std::string body = e.text.substr(kHeaderLength);

  // Another keystore without the key: a failure, and no key is made for it.
  const std::string first = keystore_;
  useKeystore(dir_.file("empty"));
  {
    tzntest::StreamCapture err(2);
    const Result d = decrypt(e.text);
    const std::string said = err.finish();
    EXPECT_EQ(CRY_E_KEY, d.status);
    EXPECT_FALSE(d.set);
    EXPECT_NE(std::string::npos, said.find(keyFile())) << said;
    EXPECT_FALSE(tzntest::fileExists(keyFile()));
  }
  useKeystore(first);

  // A name this keystore has no key for.
  {
    tzntest::StreamCapture err(2);
    const Result d = decrypt("{AES256:NOSUCHK}" + body);
    err.finish();
    EXPECT_EQ(CRY_E_KEY, d.status);
    EXPECT_FALSE(d.set);
  }
  // A name with a key, but not the one the text was made with: the header
  // is authenticated, so swapping it is caught.
  ASSERT_EQ(CRY_OK, encrypt("other", "SECONDK", "SECONDK").status);
  const Result swapped = decrypt("{AES256:SECONDK}" + body);
  EXPECT_EQ(CRY_E_AUTH, swapped.status);
  EXPECT_FALSE(swapped.set);
}

TEST_F(CryTest, KeyIsReadOncePerProcess) {
  const Result e = encrypt("secret");
  ASSERT_EQ(CRY_OK, e.status);
  // Replacing the file does not change the key this process already holds.
  writeKeyFile(keyFile(), std::string(kValidHex) + "\n", 0600);
  EXPECT_EQ("secret", decrypt(e.text).text);
  const Result e2 = encrypt("again");
  ASSERT_EQ(CRY_OK, e2.status);
  // Once the cache is dropped the file's (now different) key is used.
  CRY_ResetKeyCache();
  EXPECT_EQ(CRY_E_AUTH, decrypt(e.text).status);
  EXPECT_EQ(CRY_E_AUTH, decrypt(e2.text).status);
}

// The service keeps one set-up cipher context per key and direction and
// sets only a new IV per call: a refused text, a wrong key, an interleaved
// other key or another thread must never leak into the next call's result.
TEST_F(CryTest, KeptContextsGiveEveryCallItsOwnResult) {
  const Result first = encrypt("first");
  const Result other = encrypt("other key", "SECONDK", "SECONDK");
  ASSERT_EQ(CRY_OK, first.status);
  ASSERT_EQ(CRY_OK, other.status);
  std::string tampered = first.text;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  const std::string swapped = "{AES256:SECONDK}" + first.text.substr(kHeaderLength);

  struct Step {
    const char* name;
    std::string text;
    int status;
    const char* plain;
  } steps[] = {
      {"first", first.text, CRY_OK, "first"},
      {"tampered after a success", tampered, CRY_E_AUTH, nullptr},
      {"first after a refused tag", first.text, CRY_OK, "first"},
      {"other key", other.text, CRY_OK, "other key"},
      {"header swapped to the other key", swapped, CRY_E_AUTH, nullptr},
      {"other key after its refused tag", other.text, CRY_OK, "other key"},
      {"first again", first.text, CRY_OK, "first"},
  };
  for (const Step& s : steps) {
    const Result d = decrypt(s.text);
    EXPECT_EQ(s.status, d.status) << s.name;
    if (s.plain != nullptr) {
      EXPECT_EQ(s.plain, d.text) << s.name;
    }
    // An encryption between decryptions uses the other direction's context.
    const Result e = encrypt(s.name);
    ASSERT_EQ(CRY_OK, e.status) << s.name;
    EXPECT_EQ(s.name, decrypt(e.text).text) << s.name;
  }

  // Threads sharing the two keys' contexts: every round trip comes back whole.
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      const char* name = t % 2 == 0 ? "TVPORTL" : "SECONDK";
      for (int i = 0; i < kRounds; ++i) {
        const std::string plain = "thread " + std::to_string(t) + " round " + std::to_string(i);
        const Result e = encrypt(plain, name, name);
        const Result d = decrypt(e.text);
        if (e.status != CRY_OK || d.status != CRY_OK || d.text != plain) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[static_cast<std::size_t>(t)]) << "thread " << t;
}

// Several processes encrypting at once into a keystore that does not exist
// yet: one key file comes out, and each can decrypt what the others wrote.
TEST_F(CryTest, ProcessesRacingToCreateTheKeyShareOne) {
  constexpr int kProcesses = 4;
  for (int round = 0; round < 8; ++round) {
    useKeystore(dir_.file("race" + std::to_string(round) + "/keys"));
    int gate[2];
    ASSERT_EQ(0, ::pipe(gate));
    std::vector<pid_t> children;
    std::vector<int> results;
    for (int i = 0; i < kProcesses; ++i) {
      int pipeFds[2];
      ASSERT_EQ(0, ::pipe(pipeFds));
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        ::close(pipeFds[0]);
        char c;
        while (::read(gate[0], &c, 1) > 0) {
        }
        const std::string plain = "from process " + std::to_string(i);
        char* out = nullptr;
        std::uint32_t len = 0;
        if (CRY_Encrypt(plain.data(), static_cast<std::uint32_t>(plain.size()), &out, &len, "TVPORTL",
                        "TVPORTL") != CRY_OK) {
          ::_exit(1);
        }
        const bool ok = ::write(pipeFds[1], out, len) == static_cast<ssize_t>(len);
        ::_exit(ok ? 0 : 2);
      }
      ::close(pipeFds[1]);
      children.push_back(pid);
      results.push_back(pipeFds[0]);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // all start now

    std::vector<std::string> texts;
    for (int i = 0; i < kProcesses; ++i) {
      std::string text;
      char buf[512];
      ssize_t n;
      while ((n = ::read(results[static_cast<std::size_t>(i)], buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      }
      ::close(results[static_cast<std::size_t>(i)]);
      int status = 0;
      ASSERT_EQ(children[static_cast<std::size_t>(i)],
                ::waitpid(children[static_cast<std::size_t>(i)], &status, 0));
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " process " << i;
      texts.push_back(text);
    }
    EXPECT_EQ(std::vector<std::string>{"TVPORTL.key"}, tzntest::listDir(keystore_)) << "round " << round;
    EXPECT_EQ(0600u, modeOf(keyFile())) << "round " << round;
    CRY_ResetKeyCache();
    for (int i = 0; i < kProcesses; ++i) {
      const Result d = decrypt(texts[static_cast<std::size_t>(i)]);
      EXPECT_EQ(CRY_OK, d.status) << "round " << round << " process " << i;
      EXPECT_EQ("from process " + std::to_string(i), d.text) << "round " << round << " process " << i;
    }
  }
}

}  // namespace
