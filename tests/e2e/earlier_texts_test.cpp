// Texts written by earlier builds of the encryption service, with the key
// they were written under (platform/crypto/testdata), read by the built
// tool itself. Whatever changes in the cipher code or the library beneath
// it, an installation's existing entries must keep decrypting: this fixture
// is never regenerated, only added to.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

using tzntest::ProcessResult;

// The fixture: one line per text, the plain text in hex, a blank, the
// encrypted text.
std::map<std::string, std::string> fixtureTexts() {
  std::map<std::string, std::string> byPlain;
  std::istringstream in(tzntest::readWholeFile(tzntest::sourceDir() + "/platform/crypto/testdata/texts.txt"));
  std::string hex, text;
  while (in >> hex >> text) {
    std::string plain;
    if (hex != "-") {
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        plain += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      }
    }
    byPlain[plain] = text;
  }
  return byPlain;
}

class EarlierTextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.file("inst");
    tzntest::makeDirs(dir_ + "/config", 0755);
    tzntest::makeDirs(dir_ + "/keyfiles", 0700);
    ASSERT_EQ(0, ::chmod((dir_ + "/keyfiles").c_str(), 0700));
    tzntest::writeWholeFile(dir_ + "/keyfiles/TVPORTL.key",
                            tzntest::readWholeFile(tzntest::sourceDir() + "/platform/crypto/testdata/TVPORTL.key"),
                            0600);
  }

  ProcessResult tavren(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {tzntest::tavrenPath(), "configureportalserver", "-d", dir_};
    argv.insert(argv.end(), words.begin(), words.end());
    return tzntest::runProcess(argv, "", {{"TAVREN_KEYSTORE", tzntest::kUnset}, {"TAVRENHOME", tzntest::kUnset}});
  }

  // The stored value of entry key, decrypted independently with the
  // installation's key folder.
  std::string storedPlain(const std::string& key) {
    std::istringstream in(tzntest::readWholeFile(dir_ + "/config/vx.ini"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
      std::vector<std::string> plains;
      if (!tzntest::decryptIndependently(dir_ + "/keyfiles", {line.substr(key.size() + 1)}, &plains)) return "!";
      return plains[0];
    }
    return "";
  }

  tzntest::TempDir scratch_;
  std::string dir_;
};

TEST_F(EarlierTextsTest, TheToolReadsAndRewritesEntriesItDidNotWrite) {
  const std::map<std::string, std::string> texts = fixtureTexts();
  const std::string sales = "\"DSN=sales;UID=bob;PWD=s3cr=t\"";
  const std::string hr = "\"DSN=hr;UID=amy;PWD={a;b=c}};SRV=db2\"";
  ASSERT_EQ(1u, texts.count(sales));
  ASSERT_EQ(1u, texts.count(hr));
  tzntest::writeWholeFile(dir_ + "/config/vx.ini",
                          "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\nDSUSER1=" + texts.at(sales) + "\nDSUSER2=" +
                              texts.at(hr) + "\n",
                          0600);

  // Shown: the tool decrypted the old texts.
  ProcessResult r = tavren({"-s", "sales", "-v"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("UID=bob")) << r.out;
  r = tavren({"-s", "hr", "-v"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("UID=amy")) << r.out;

  // Rewritten: the passwords the old texts held survive a change of
  // another property, checked by a second implementation of the cipher.
  r = tavren({"-s", "sales", "-p", "SRV=db9", "-f"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("\"DSN=sales;UID=bob;PWD=s3cr=t;SRV=db9\"", storedPlain("DSUSER1"));
  EXPECT_EQ(hr, storedPlain("DSUSER2")) << "an entry the change did not touch";
}

}  // namespace
