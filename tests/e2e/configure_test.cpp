// End-to-end tests: the built tavren run on temporary installations,
// checking the status, the message numbers on the right stream and the whole
// environment file afterwards (entries decrypted).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/envfile.h"
#include "tests/support/testsupport.h"
#include "tzn/cry.h"

namespace {

using tzntest::ProcessResult;

class ConfigureTest : public ::testing::Test {
 protected:
  // This process encrypts fixture entries and decrypts results with the
  // same key store the tool uses.
  static void SetUpTestSuite() { tzntest::SuiteKeystore::open(); }
  static void TearDownTestSuite() { tzntest::SuiteKeystore::close(); }

  void SetUp() override { tzntest::makeDirs(home_.path() + "/config"); }

  std::string ini() const { return home_.path() + "/config/vx.ini"; }
  void writeIni(const std::string& text) { tzntest::writeWholeFile(ini(), text, 0600); }
  std::string readIni() const { return tzntest::readWholeFile(ini()); }

  // The file with every encrypted value shown decrypted.
  std::string decryptedIni() const { return tzntest::decryptFile(readIni()).text; }

  ProcessResult tavren(std::vector<std::string> words, const std::string& input = "",
                       std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> argv = {tzntest::tavrenPath(), "configureportalserver"};
    argv.insert(argv.end(), words.begin(), words.end());
    env.emplace_back("TAVRENHOME", home_.path());
    return tzntest::runProcess(argv, input, env, 30);
  }

  tzntest::TempDir home_;
};


using tzntest::encrypt;
using tzntest::entry;

std::string numbers(const std::string& stream) { return tzntest::messageNumbers(stream); }

// The plain text of an encrypted one, or a marker when it does not decrypt.
std::string decrypt(const std::string& text) {
  std::string plain;
  return tzntest::decrypt(text, &plain) ? plain : "<undecryptable>";
}

TEST_F(ConfigureTest, AddTakesTheNextListedNumberAfterTheLastListedEntry) {
  writeIni("A=1\nZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\n" + entry(3, "DSN=c;UID=x") + "\n# note\n" +
           entry(1, "DSN=a") + "\nB=2\n");
  const ProcessResult r = tavren({"-s", "sales", "-p", "UID=amy", "PWD=s3cret", "OLD=", "-f"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("013I", numbers(r.out));
  EXPECT_EQ("", numbers(r.err));
  EXPECT_NE(std::string::npos, r.out.find("UID=amy;PWD=*")) << r.out;
  // DSUSER3 is the last listed entry found in list order, though not in file
  // order, so the new line follows DSUSER3's line.
  EXPECT_EQ("A=1\nZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\nDSUSER3=\"DSN=c;UID=x\"\n"
            "DSUSER2=\"DSN=sales;UID=amy;PWD=s3cret\"\n# note\nDSUSER1=\"DSN=a\"\nB=2\n",
            decryptedIni());
}

TEST_F(ConfigureTest, AddWithoutListedEntriesAppendsAsDSUSER1) {
  writeIni("ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\nB=2");
  const ProcessResult r = tavren({"-s", "sales", "-p", "UID=amy", "-f"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\nB=2\nDSUSER1=\"DSN=sales;UID=amy\"\n", decryptedIni());
}

TEST_F(ConfigureTest, UpdatesRewriteEveryMatchingEntryInPlace) {
  struct Case {
    std::vector<std::string> props;
    const char* expected1;
    const char* expected2;
    const char* summary;  // how the outcome names the change
  } cases[] = {
      {{"UID=bob"}, "DSN=sales;UID=bob;SRV=db1", "DSN=sales;UID=bob", "UID=bob"},
      {{"SRV="}, "DSN=sales;UID=amy", "DSN=sales;UID=cal", "SRV= (deleted)"},
      {{"FOO=1"}, "DSN=sales;UID=amy;SRV=db1;FOO=1", "DSN=sales;UID=cal;FOO=1", "FOO=1"},
  };
  for (const Case& c : cases) {
    writeIni("ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\n" + entry(1, "DSN=sales;UID=amy;SRV=db1") + "\nX=y\n" +
             entry(2, "DSN=sales;UID=cal") + "\n" + entry(3, "DSN=other;UID=zed") + "\n");
    std::vector<std::string> words = {"-s", "sales", "-f", "-p"};
    words.insert(words.end(), c.props.begin(), c.props.end());
    const ProcessResult r = tavren(words);
    EXPECT_EQ(0, r.status) << c.props[0] << r.err;
    EXPECT_EQ("010I", numbers(r.out)) << c.props[0];
    const std::string named = std::string(" was updated with the properties: ") + c.summary + "\n";
    EXPECT_EQ(r.out.size() - named.size(), r.out.rfind(named)) << r.out;
    EXPECT_EQ(std::string("ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\nDSUSER1=\"") + c.expected1 +
                  "\"\nX=y\nDSUSER2=\"" + c.expected2 + "\"\nDSUSER3=\"DSN=other;UID=zed\"\n",
              decryptedIni())
        << c.props[0];
  }
}

TEST_F(ConfigureTest, ViewShowsEveryMatchRemoveDeletesOnlyTheFirstInListOrder) {
  writeIni("ZEL_ODBC_DSN_LIST=DSUSER2 DSUSER1\n" + entry(1, "DSN=sales;UID=a") + "\n" +
           entry(2, "DSN=sales;UID=b") + "\n");
  const ProcessResult v = tavren({"-s", "sales", "-v"});
  EXPECT_EQ(0, v.status) << v.err;
  EXPECT_EQ("\tDSN=sales\n\tUID=b\n\tDSN=sales\n\tUID=a\n", v.out);
  const ProcessResult r = tavren({"-s", "sales", "-r", "-f"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("007I", numbers(r.out));
  EXPECT_EQ("ZEL_ODBC_DSN_LIST=DSUSER2 DSUSER1\nDSUSER1=\"DSN=sales;UID=a\"\n", decryptedIni());
}

TEST_F(ConfigureTest, ViewShowsThePasswordOnlyEncryptedAndItCanBeGivenBack) {
  // The listing shows the key as stored; either spelling is the password.
  for (const std::string key : {"PWD", "pwd"}) {
    SCOPED_TRACE("key " + key);
    writeIni("ZEL_ODBC_DSN_LIST=DSUSER1\n" + entry(1, "DSN=sales;UID=amy;" + key + "=s3cret;SRV=a=b") + "\n");
    const std::string before = readIni();
    const ProcessResult r = tavren({"-s", "sales", "-v"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(before, readIni());
    EXPECT_EQ(std::string::npos, r.out.find("s3cret"));
    EXPECT_EQ(0u, r.out.find("\tDSN=sales\n\tUID=amy\n\t" + key + "={AES")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\tSRV=a=b\n")) << r.out;
    const std::string::size_type p = r.out.find(key + "=");
    ASSERT_NE(std::string::npos, p) << r.out;
    const std::string encrypted = r.out.substr(p + 4, r.out.find('\n', p) - p - 4);
    EXPECT_EQ("s3cret", decrypt(encrypted));

    // Handing the listed form back stores the plain password, not the text.
    const ProcessResult u = tavren({"-s", "sales", "-p", key + "=" + encrypted, "UID=ann", "-f"});
    EXPECT_EQ(0, u.status) << u.err;
    EXPECT_EQ("ZEL_ODBC_DSN_LIST=DSUSER1\nDSUSER1=\"DSN=sales;UID=ann;" + key + "=s3cret;SRV=a=b\"\n",
              decryptedIni());
    EXPECT_EQ(std::string::npos, u.out.find(encrypted));
  }
}

// Values holding "=" or, braced, ";" and "}" survive every step: the add,
// the listing, the listed password handed back, and an update; a password
// key in another letter case replaces the stored one.
TEST_F(ConfigureTest, BracedAndBareValuesRoundTripAndPasswordKeysMatchInAnyCase) {
  struct Case {
    const char* password;  // as given and as stored
    const char* server;
  } cases[] = {
      {"s3=cr=t", "db1"},
      {"{p;w=d}}x}", "{h;1}"},
      {"{}", "{a=b;c}}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    writeIni("ZEL_ODBC_DSN_LIST=DSUSER1\n");
    const std::string pwd = c.password;
    const std::string srv = c.server;
    const ProcessResult add = tavren({"-s", "sales", "-p", "UID=amy", "PWD=" + pwd, "SRV=" + srv, "-f"});
    EXPECT_EQ(0, add.status) << add.err;
    EXPECT_EQ("013I", numbers(add.out)) << add.err;
    EXPECT_NE(std::string::npos, add.out.find("UID=amy;PWD=*;SRV=" + srv)) << add.out;
    EXPECT_EQ("ZEL_ODBC_DSN_LIST=DSUSER1\nDSUSER1=\"DSN=sales;UID=amy;PWD=" + pwd + ";SRV=" + srv + "\"\n",
              decryptedIni());

    const ProcessResult view = tavren({"-s", "sales", "-v"});
    EXPECT_EQ(0, view.status) << view.err;
    const std::string::size_type p = view.out.find("\tPWD=");
    ASSERT_NE(std::string::npos, p) << view.out;
    const std::string listed = view.out.substr(p + 5, view.out.find('\n', p) - p - 5);
    EXPECT_EQ(pwd, decrypt(listed));
    EXPECT_EQ("\tDSN=sales\n\tUID=amy\n\tPWD=" + listed + "\n\tSRV=" + srv + "\n", view.out);

    // The listed password handed back under a lower-case key is the stored
    // one: only the user name changes, and no second password appears.
    const ProcessResult back = tavren({"-s", "sales", "-p", "pwd=" + listed, "UID=ann", "-f"});
    EXPECT_EQ(0, back.status) << back.err;
    EXPECT_EQ("010I", numbers(back.out)) << back.err;
    EXPECT_EQ("ZEL_ODBC_DSN_LIST=DSUSER1\nDSUSER1=\"DSN=sales;UID=ann;PWD=" + pwd + ";SRV=" + srv + "\"\n",
              decryptedIni());

    const ProcessResult change = tavren({"-s", "sales", "-p", "pwd={n;w}", "-f"});
    EXPECT_EQ(0, change.status) << change.err;
    EXPECT_EQ("ZEL_ODBC_DSN_LIST=DSUSER1\nDSUSER1=\"DSN=sales;UID=ann;PWD={n;w};SRV=" + srv + "\"\n",
              decryptedIni());
    for (const ProcessResult* r : {&add, &view, &back, &change}) {
      EXPECT_EQ(std::string::npos, (r->out + r->err).find(pwd == "{}" ? "PWD={}" : pwd)) << r->out << r->err;
      EXPECT_EQ(std::string::npos, (r->out + r->err).find("n;w")) << r->out << r->err;
    }
  }
}

// A ";" outside braces would split the stored definition: such a value or
// data-source name is refused, named with its password hidden, and the
// file is left as it was.
TEST_F(ConfigureTest, BareSeparatorsAreRefused) {
  struct Case {
    std::vector<std::string> words;
    const char* shown;   // the property the message names
    const char* hidden;  // never shown
  } cases[] = {
      {{"-s", "sales", "-p", "PWD=zq9;xk8", "-f"}, "PWD=*", "zq9"},
      {{"-s", "sales", "-p", "SRV=x;PWD=zq9", "-f"}, "SRV=x;PWD=*", "zq9"},
      {{"-s", "sales", "-p", "PWD={zq9;xk8", "-f"}, "PWD=*", "zq9"},
      {{"-s", "na;me", "-p", "UID=amy", "-f"}, "DSN=na;me", "\x01"},
      {{"-s", "na;me", "-r", "-f"}, "DSN=na;me", "\x01"},
      // An encrypted password handed back is checked once decrypted.
      {{"-s", "sales", "-p", "PWD=" + encrypt("zq9;xk8"), "-f"}, "PWD=*", "zq9"},
  };
  const std::string file = "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\n" + entry(1, "DSN=sales;PWD=old") + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[3]);
    writeIni(file);
    const ProcessResult r = tavren(c.words);
    EXPECT_EQ(6, r.status) << r.err;
    EXPECT_EQ("021E", numbers(r.err)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(std::string("The property ") + c.shown + " ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("braces")) << r.err;
    EXPECT_EQ(std::string::npos, (r.out + r.err).find(c.hidden)) << r.err;
    EXPECT_EQ(file, readIni());
  }
}

// Only the first password word with a value is looked at, and only a value
// longer than the bare marker is taken for an encrypted one.
TEST_F(ConfigureTest, OnlyTheFirstGivenPasswordIsDecrypted) {
  const std::string secret = encrypt("s3cret");
  struct Case {
    const char* name;
    std::vector<std::string> props;
    int status;
    std::string stored;  // the new entry's definition, "" for none
  } cases[] = {
      {"an empty password word is passed over", {"PWD=", "PWD=" + secret}, 0, "DSN=sales;PWD=s3cret"},
      {"a later password word is not looked at", {"PWD=plain", "PWD=" + secret}, 0,
       "DSN=sales;PWD=plain;PWD=" + secret},
      // "{" opens a braced value, and this one is never closed: refused
      // before anything is decrypted.
      {"the bare marker is an unclosed brace", {"PWD={AES"}, 6, ""},
  };
  for (const Case& c : cases) {
    writeIni("ZEL_ODBC_DSN_LIST=DSUSER1\n");
    std::vector<std::string> words = {"-s", "sales", "-f", "-p"};
    words.insert(words.end(), c.props.begin(), c.props.end());
    const ProcessResult r = tavren(words);
    EXPECT_EQ(c.status, r.status) << c.name << r.err;
    const std::string entryLine = c.stored.empty() ? "" : "DSUSER1=\"" + c.stored + "\"\n";
    EXPECT_EQ("ZEL_ODBC_DSN_LIST=DSUSER1\n" + entryLine, decryptedIni()) << c.name;
  }
}

// A bare DSUSER in the list is no entry and is never decrypted; a
// hand-written entry without quotes is judged as it stands and stored
// encrypted when rewritten.
TEST_F(ConfigureTest, ListNamesThatAreNoEntriesAreSkipped) {
  writeIni("ZEL_ODBC_DSN_LIST=DSUSER DSUSER2\nDSUSER={AES256:TVPORTL}AAAA\nDSUSER2=DSN=sales;UID=amy\n");
  const ProcessResult r = tavren({"-s", "sales", "-p", "UID=bob", "-f"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("010I", numbers(r.out)) << r.out << r.err;
  // The undecryptable value of the bare DSUSER line is kept as it was.
  EXPECT_EQ("ZEL_ODBC_DSN_LIST=DSUSER DSUSER2\nDSUSER={AES256:TVPORTL}AAAA\nDSUSER2=\"DSN=sales;UID=bob\"\n",
            decryptedIni());
  EXPECT_EQ(0u, readIni().find("ZEL_ODBC_DSN_LIST=DSUSER DSUSER2\nDSUSER={AES256:TVPORTL}AAAA\nDSUSER2={AES"))
      << readIni();
}

// The process's exit status of each outcome, and whether the file changed.
TEST_F(ConfigureTest, EveryOutcomeExitsWithItsStatus) {
  struct Case {
    std::vector<std::string> words;
    const char* input;
    int status;
    const char* out;
    const char* err;
    bool changed;
  } cases[] = {
      {{"-s", "new", "-p", "UID=x", "-f"}, "", 0, "013I", "", true},
      {{"-s", "sales", "-p", "UID=bob", "-f"}, "", 0, "010I", "", true},
      {{"-s", "b", "-r", "-f"}, "", 0, "007I", "", true},
      {{"-s", "sales", "-v"}, "", 0, "", "", false},
      {{"-s", "sales", "-p", "UID=amy", "-f"}, "", 0, "022I", "", false},
      {{"-s", "sales", "-p", "UID=bob"}, "n\n", 0, "012I", "", false},  // the user said no
      {{"-s", "sales", "-p", "UID=bob"}, "", 5, "012I", "050E", false},  // no answer
      {{"-s", "nosuch", "-r", "-f"}, "", 4, "", "008E", false},
      {{"-s", "nosuch", "-v"}, "", 4, "", "035E", false},
      {{"-p", "UID=x"}, "", 1, "", "003E", false},
      {{"-s", "sales", "-r", "-p", "A=1"}, "", 1, "", "001E", false},
      {{"-s", "sales", "-v", "-f"}, "", 1, "", "036E", false},
      {{"-s", "sales"}, "", 1, "", "002E", false},
      {{"-s", "sales", "-p", "=x"}, "", 6, "", "021E", false},
      // A misspelt long option is refused, not passed over: the change it
      // was meant to preview is not written.
      {{"-s", "sales", "-p", "UID=bob", "-f", "--dryrun"}, "", 1, "", "025E", false},
      {{"-s", "sales", "-p", "UID=bob", "-f", "--dry-run=yes"}, "", 1, "", "025E", false},
      {{"-s", "sales", "-r", "-f", "--nosuchoption"}, "", 1, "", "024E", false},
      {{"-s", "sales", "-p", "PWD={AES256:TVPORTL}AAAA", "-f"}, "", 8, "", "057E 099E", false},  // given password
  };
  for (const Case& c : cases) {
    writeIni("ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\n" + entry(1, "DSN=sales;UID=amy") + "\n" +
             entry(2, "DSN=b") + "\n");
    const std::string before = readIni();
    const ProcessResult r = tavren(c.words, c.input);
    std::string name;
    for (const std::string& w : c.words) name += w + " ";
    EXPECT_EQ(c.status, r.status) << name << r.err;
    EXPECT_EQ(c.out, numbers(r.out)) << name << r.out;
    EXPECT_EQ(c.err, numbers(r.err)) << name << r.err;
    EXPECT_EQ(c.changed, before != readIni()) << name;
  }
  writeIni("ZEL_ODBC_DSN_LIST=DSUSER1\n" + entry(1, "DSN=sales") + "\n");
  EXPECT_EQ("025E --dryrun is not an option; did you mean --dry-run?\n",
            tavren({"-s", "sales", "-p", "UID=bob", "-f", "--dryrun"}).err);
  // A third entry cannot be added when every listed name is in use.
  writeIni("ZEL_ODBC_DSN_LIST=DSUSER1\n" + entry(1, "DSN=sales") + "\n");
  const ProcessResult full = tavren({"-s", "new", "-p", "UID=x", "-f"});
  EXPECT_EQ(6, full.status) << full.err;
  EXPECT_EQ("017E", numbers(full.err)) << full.err;
}

TEST_F(ConfigureTest, NoUsableEntryNumberIsRefused) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"all listed in use", "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\n" + entry(1, "DSN=a") + "\n" + entry(2, "DSN=b") + "\n"},
      {"number 1 not listed", "ZEL_ODBC_DSN_LIST=DSUSER5\n"},
      {"listed out of order", "ZEL_ODBC_DSN_LIST=DSUSER2 DSUSER1\n" + entry(1, "DSN=a") + "\n" + entry(2, "DSN=b") + "\n"},
      {"a line with an empty value holds the number", "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\nDSUSER1=\n"},
      {"entry number not a number", "ZEL_ODBC_DSN_LIST=DSUSERX DSUSER1\nDSUSERX=" + encrypt("\"DSN=x\"") + "\n"},
  };
  for (const Case& c : cases) {
    writeIni(c.text);
    const ProcessResult r = tavren({"-s", "sales", "-p", "UID=amy", "-f"});
    EXPECT_EQ(6, r.status) << c.name << r.err;
    EXPECT_EQ("017E", numbers(r.err)) << c.name << r.err;
    EXPECT_NE(std::string::npos, r.err.find("sales")) << c.name;
    EXPECT_EQ(c.text, readIni()) << c.name;
  }
}

// An encrypted text with one character of its base64 changed: it no longer
// passes the cipher's check.
std::string tampered(std::string text) {
  const std::string::size_type at = text.size() - 10;
  text[at] = text[at] == 'A' ? 'B' : 'A';
  return text;
}

TEST_F(ConfigureTest, FileProblemsAreReportedAndNothingIsWritten) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file at all
    int status;
    const char* err;
    std::string says;  // part of the line that names the cause
  };
  const std::string good = entry(1, "DSN=a");
  const std::string badTag = "DSUSER2=" + tampered(encrypt("\"DSN=b\""));
  const std::string undecryptable[] = {
      // Any entry that does not decrypt ends the run, also another data source's.
      "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\n\n" + good + "\nDSUSER2={AES256:TVPORTL}AAAA\n",
      "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\n# two\n" + good + "\n" + badTag + "\n",
  };
  const Case cases[] = {
      {"no list key", "A=1\nDSUSER1=x\n", 8, "051E 099E", "has no ZEL_ODBC_DSN_LIST line"},
      {"list key in lower case", "A=1\n\nzel_odbc_dsn_list=DSUSER1\n", 8, "052E 099E",
       "Line 3 of " + ini() + " has the key \"zel_odbc_dsn_list\""},
      {"list key in lower case after a byte order mark", "\xEF\xBB\xBFzel_odbc_dsn_list=DSUSER1\n", 8, "052E 099E",
       "Line 1 of " + ini() + " has the key \"zel_odbc_dsn_list\""},
      {"list key with blanks", "ZEL_ODBC_DSN_LIST = DSUSER1\n", 8, "052E 099E",
       "Line 1 of " + ini() + " has the key \"ZEL_ODBC_DSN_LIST \""},
      {"empty list", "A=1\nZEL_ODBC_DSN_LIST=\n", 8, "053E 099E", "Line 2 of " + ini() + " is ZEL_ODBC_DSN_LIST="},
      {"empty file", "", 8, "020E", ""},
      {"missing file", nullptr, 8, "020E", ""},
      {"an entry that is no encrypted text", undecryptable[0].c_str(), 8, "055E 099E",
       "The entry DSUSER2 on line 4 of " + ini() + " is not a whole encrypted text"},
      {"an entry changed after encryption", undecryptable[1].c_str(), 8, "054E 099E",
       "The entry DSUSER2 on line 4 of " + ini() + " cannot be decrypted with the installation's key"},
  };
  for (const Case& c : cases) {
    tzntest::removeTree(ini());
    if (c.text != nullptr) writeIni(c.text);
    const ProcessResult r = tavren({"-s", "sales", "-p", "UID=amy", "-f"});
    EXPECT_EQ(c.status, r.status) << c.name;
    EXPECT_EQ(c.err, numbers(r.err)) << c.name << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << c.name << r.err;
    if (c.text != nullptr) {
      EXPECT_EQ(c.text, readIni()) << c.name;
    } else {
      EXPECT_FALSE(tzntest::fileExists(ini())) << c.name;
    }
  }
  // A zero byte in an entry, clear or encrypted (a damaged file): the text
  // would end there, so what follows would be lost by a rewrite. Every run
  // refuses, also one that only shows, and the file keeps its bytes.
  {
    using namespace std::string_literals;
    const std::string clear = "ZEL_ODBC_DSN_LIST=DSUSER1\n# one\nDSUSER1=\"DSN=sales;SRV=db1\0.example.com\"\n"s;
    std::string encrypted = "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\n" + good + "\nDSUSER2=" + encrypt("\"DSN=b\"") + "\n";
    encrypted[encrypted.size() - 6] = '\0';  // inside DSUSER2's encrypted text
    for (const std::string& text : {clear, encrypted}) {
      for (const std::vector<std::string>& words :
           std::vector<std::vector<std::string>>{{"-s", "sales", "-p", "UID=amy", "-f"}, {"-s", "sales", "-v"}}) {
        writeIni(text);
        const ProcessResult r = tavren(words);
        EXPECT_EQ(8, r.status) << words[2] << r.err;
        EXPECT_EQ("058E 099E", numbers(r.err)) << words[2] << r.err;
        EXPECT_NE(std::string::npos, r.err.find(" on line 3 of " + ini() + " holds a zero byte")) << r.err;
        EXPECT_EQ(text, readIni()) << words[2];
      }
    }
  }
  // A key file that cannot be used: the service names it, the entry line
  // names the entry.
  {
    tzntest::TempDir keys;
    tzntest::writeWholeFile(keys.file("TVPORTL.key"), "not a key\n", 0600);
    chmod(keys.path().c_str(), 0700);
    writeIni(undecryptable[1]);
    const ProcessResult r = tavren({"-s", "a", "-v"}, "", {{"TAVREN_KEYSTORE", keys.path()}});
    EXPECT_EQ(8, r.status) << r.err;
    EXPECT_EQ("056E 099E", numbers(r.err)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("'" + keys.file("TVPORTL.key") + "'")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("The entry DSUSER1 on line 3 of " + ini())) << r.err;
  }
  // Neither -d nor TAVRENHOME.
  std::vector<std::string> argv = {tzntest::tavrenPath(), "configureportalserver", "-s", "x", "-p", "A=1", "-f"};
  const ProcessResult r = tzntest::runProcess(argv, "", {{"TAVRENHOME", tzntest::kUnset}});
  EXPECT_EQ(8, r.status) << r.err;
  EXPECT_EQ("018E", numbers(r.err)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("TAVRENHOME")) << r.err;
}

// A setting that names nothing is said once per run, however many
// messages or trace lines follow, and the run goes on as without it.
TEST_F(ConfigureTest, SettingsThatNameNothingWarnOnce) {
  struct Case {
    const char* variable;
    const char* value;
    const char* warning;
    const char* err;  // the messages still shown, by number
  } cases[] = {
      {"TAVREN_CATALOGS", "/nonexistent/catalogs", "TAVREN_CATALOGS names '/nonexistent/catalogs', which is not a folder",
       "051E 099E"},
      {"TAVREN_TRACE", "ERROR,DETAILS bogus", "TAVREN_TRACE holds 'DETAILS', 'bogus', which is no trace level",
       "051E 099E"},
  };
  for (const Case& c : cases) {
    writeIni("A=1\n");
    const ProcessResult r = tavren({"-s", "sales", "-v"}, "", {{c.variable, c.value}});
    EXPECT_EQ(8, r.status) << c.variable << r.err;
    const std::string::size_type first = r.err.find(c.warning);
    EXPECT_NE(std::string::npos, first) << c.variable << r.err;
    EXPECT_EQ(std::string::npos, r.err.find(c.warning, first + 1)) << c.variable << r.err;
    EXPECT_EQ(c.err, numbers(r.err)) << c.variable << r.err;
  }
  // The known levels of the list still trace.
  writeIni("A=1\n");
  const ProcessResult traced = tavren({"-s", "sales", "-v"}, "", {{"TAVREN_TRACE", "bogus ERROR"}});
  EXPECT_NE(std::string::npos, traced.err.find("ZEL_ODBC_DSN_LIST key not found!")) << traced.err;
}

TEST_F(ConfigureTest, DirectoryOptionNamesTheInstallation) {
  tzntest::TempDir other;
  tzntest::makeDirs(other.path() + "/config");
  tzntest::writeWholeFile(other.path() + "/config/vx.ini", "ZEL_ODBC_DSN_LIST=DSUSER1\n", 0600);
  const ProcessResult r = tavren({"-d", other.path(), "-s", "sales", "-p", "UID=amy", "-f"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, tzntest::readWholeFile(other.path() + "/config/vx.ini").find("DSUSER1={AES"));
}

// Runs program with words, standard input read from inputFile.
ProcessResult runWithInputFile(const std::string& program, const std::vector<std::string>& words,
                               const std::string& inputFile,
                               const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$INPUT_FILE\"", program};
  argv.insert(argv.end(), words.begin(), words.end());
  std::vector<std::pair<std::string, std::string>> all = env;
  all.emplace_back("INPUT_FILE", inputFile);
  return tzntest::runProcess(argv, "", all, 30);
}

// The same answers, piped to the command's prompt (through the tool) and to
// the general prompt: an answer is a whole line, y/yes or n/no.
TEST_F(ConfigureTest, PromptsTakeWholeLinesAndOnlyAYesWrites) {
  const char* const kDevZero = "\x01/dev/zero";
  struct Case {
    const char* command;  // "update", "remove" or "add"
    std::string input;    // kDevZero: standard input is /dev/zero
    int status;
    const char* err;      // the tool's standard error
    bool changed;
    const char* general;  // the general prompt's answer
    const char* generalErr;
  };
  const Case cases[] = {
      {"update", "y\n", 0, "", true, "yes", ""},
      {"update", "Y\n", 0, "", true, "yes", ""},
      {"update", " yes \r\n", 0, "", true, "yes", ""},
      {"add", "YES", 0, "", true, "yes", ""},
      {"update", "n\n", 0, "", false, "no", ""},
      {"update", "no\n", 0, "", false, "no", ""},
      {"remove", "sorry\n", 5, "016E 050E", false, "none", "016E"},
      {"remove", "yes please\n", 5, "016E 050E", false, "none", "016E"},
      {"update", "maybe\ny\n", 0, "016E", true, "yes", "016E"},
      {"update", "\n\ny\n", 0, "", true, "yes", "016E 016E"},
      {"remove", "a\nb\nc\ny\n", 5, "016E 016E 016E 050E", false, "none", "016E 016E 016E"},
      {"update", "", 5, "050E", false, "none", ""},
      {"remove", kDevZero, 5, "016E 016E 016E 050E", false, "none", "016E 016E 016E"},
  };
  const std::string stored = "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\n" + entry(1, "DSN=sales;UID=amy") + "\n";
  for (const Case& c : cases) {
    const std::string name = std::string(c.command) + " <" + c.input.substr(0, 12) + ">";
    writeIni(stored);
    const std::string before = readIni();
    std::vector<std::string> words = {"-s", "sales", "-p", "UID=bob"};
    const char* question = "012I";
    if (std::string(c.command) == "remove") {
      words = {"-s", "sales", "-r"};
      question = "009I";
    } else if (std::string(c.command) == "add") {
      words = {"-s", "other", "-p", "UID=bob"};
      question = "015I";
    }
    const bool devZero = c.input == kDevZero;
    const std::vector<std::pair<std::string, std::string>> env = {{"TAVRENHOME", home_.path()}};
    std::vector<std::string> tool = {"configureportalserver"};
    tool.insert(tool.end(), words.begin(), words.end());
    const ProcessResult r = devZero ? runWithInputFile(tzntest::tavrenPath(), tool, "/dev/zero", env)
                                    : tavren(words, c.input);
    EXPECT_EQ(c.status, r.status) << name << r.err;
    EXPECT_EQ(c.err, numbers(r.err)) << name << r.err;
    const std::string command = c.command;
    const char* done = command == "remove" ? " 007I" : command == "add" ? " 013I" : " 010I";
    EXPECT_EQ(std::string(question) + (c.changed ? done : ""), numbers(r.out)) << name << r.out;
    EXPECT_EQ(c.changed, before != readIni()) << name;
    if (c.status == 5) {
      EXPECT_NE(std::string::npos, r.err.find("nothing was changed")) << name << r.err;
    }

    const ProcessResult g = devZero ? runWithInputFile(TZN_PROMPT_PROBE, {}, "/dev/zero", {})
                                    : tzntest::runProcess({TZN_PROMPT_PROBE}, c.input, {}, 30);
    EXPECT_EQ(0, g.status) << name << g.err;
    EXPECT_EQ(std::string(c.general) + "\n", g.out) << name;
    EXPECT_EQ(c.generalErr, numbers(g.err)) << name << g.err;
  }
}

// Every exit event names a line after its function's entry (the return it
// left from); an entry that cannot be decrypted ends the file's processing
// before any decision is traced.
TEST_F(ConfigureTest, TracesFollowWhatTheRunDid) {
  tzntest::TempDir traceDir;
  const std::string trace = traceDir.file("trace.log");
  const std::vector<std::pair<std::string, std::string>> env = {{"TAVREN_TRACE", "ALL"},
                                                                 {"TAVREN_TRACE_FILE", trace}};
  const std::string stored = "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\n" + entry(1, "DSN=sales;UID=amy") + "\n";
  struct Run {
    std::vector<std::string> words;
    const char* input;
  } runs[] = {
      {{"-s", "new", "-p", "UID=x", "-f"}, ""},     {{"-s", "sales", "-p", "UID=bob"}, "maybe\ny\n"},
      {{"-s", "sales", "-v"}, ""},                   {{"-s", "sales", "-r"}, "n\n"},
      {{"-s", "nosuch", "-r", "-f"}, ""},            {{"-s", "sales", "-p", "=x"}, ""},
      {{"-s", "sales", "-p", "UID=amy", "-f"}, ""},  {{"-s", "sales"}, ""},
  };
  for (const Run& run : runs) {
    writeIni(stored);
    tavren(run.words, run.input, env);
  }
  writeIni("A=1\n");
  tavren({"-s", "sales", "-v"}, "", env);
  const std::string traced = tzntest::readWholeFile(trace);
  std::istringstream lines(traced);
  std::string line;
  std::map<std::string, std::vector<int>> open;  // entry lines by function, innermost last
  int exits = 0;
  while (std::getline(lines, line)) {
    const std::string::size_type flow = line.find(" FLOW: ");
    if (flow == std::string::npos) continue;
    const std::string::size_type start = line.find("] ") + 2;
    const std::string::size_type colon = line.rfind(':', flow);
    const std::string function = line.substr(start, colon - start);
    const int at = std::atoi(line.c_str() + colon + 1);
    if (line.compare(flow + 7, 5, "Entry") == 0) {
      open[function].push_back(at);
      continue;
    }
    ASSERT_FALSE(open[function].empty()) << "exit without entry: " << line;
    EXPECT_GT(at, open[function].back()) << line;
    open[function].pop_back();
    ++exits;
  }
  EXPECT_GT(exits, 100) << traced;

  // Straight from the failed decryption to showing the outcome.
  tzntest::writeWholeFile(trace, "");
  writeIni(stored + "DSUSER2={AES256:TVPORTL}AAAA\n");
  const ProcessResult r = tavren({"-s", "sales", "-p", "UID=bob", "-f"}, "", env);
  EXPECT_EQ(8, r.status) << r.err;
  const std::string failed = tzntest::readWholeFile(trace);
  const std::string::size_type decryption = failed.find("Decryption failed for key [DSUSER2]");
  ASSERT_NE(std::string::npos, decryption) << failed;
  EXPECT_EQ(std::string::npos, failed.find("matchfound = ")) << failed;
  EXPECT_EQ(std::string::npos, failed.find("datasourceFound = ")) << failed;
  EXPECT_EQ(std::string::npos, failed.find("Errors occurred")) << failed;
  EXPECT_NE(std::string::npos, failed.find("displayMessage:", decryption)) << failed;
}

// The trace's flow shows the command's named functions only: their entry
// and exit events under those names, never a helper's.
TEST_F(ConfigureTest, OnlyNamedFunctionsTraceTheirEntryAndExit) {
  tzntest::TempDir traceDir;
  const std::string trace = traceDir.file("trace.log");
  const std::vector<std::pair<std::string, std::string>> env = {{"TAVREN_TRACE", "ALL"},
                                                                 {"TAVREN_TRACE_FILE", trace}};
  const std::set<std::string> named = {
      "configureportalserver", "getCmdLineArgsArray",  "processArgs",          "constructConfigFilePath",
      "parseFileContentsIntoArray", "getKeyValueFromFileLines", "findNewDSUSERindex", "decryptString",
      "encryptString",         "processDatasourceLines", "assertDatasourceMatches", "insertNewDSUSERentry",
      "updateConfigFile",      "getUserConfirmation",  "getPropertiesListForDisplay", "writeConfigFile",
      "displayMessage",        "displayOneParamMessage", "displayTwoParamMessage", "displayThreeParamMessage",
      "displayDatasourceProperties"};
  writeIni("ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\n" + entry(1, "DSN=sales;UID=amy") + "\n");
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"-s", "new", "-p", "UID=x", "PWD=y"},
           {"-s", "sales", "-p", "UID=bob"},
           {"-s", "sales", "-v"},
           {"-s", "new", "-r"},
           {"-s", "sales", "-p", "=x"}}) {
    const ProcessResult r = tavren(words, "y\n", env);
    EXPECT_NE(70, r.status) << words[1] << r.err;
  }
  std::istringstream lines(tzntest::readWholeFile(trace));
  std::string line;
  std::set<std::string> entered;
  while (std::getline(lines, line)) {
    const std::string::size_type flow = line.find(" FLOW: Entry");
    if (flow == std::string::npos) continue;
    const std::string::size_type start = line.find("] ") + 2;
    entered.insert(line.substr(start, line.rfind(':', flow) - start));
  }
  for (const std::string& function : entered) EXPECT_EQ(1u, named.count(function)) << function;
  for (const char* function : {"getUserConfirmation", "decryptString", "encryptString", "insertNewDSUSERentry",
                               "updateConfigFile", "displayDatasourceProperties", "processArgs"}) {
    EXPECT_EQ(1u, entered.count(function)) << function;
  }
}

TEST_F(ConfigureTest, SecretsStayOutOfTracesOutputsAndTheFile) {
  tzntest::TempDir traceDir;
  const std::string trace = traceDir.file("trace.log");
  const std::vector<std::pair<std::string, std::string>> env = {{"TAVREN_TRACE", "ALL"}, {"TAVREN_TRACE_FILE", trace}};
  // A hand-written entry stored in clear, removed by the last run.
  writeIni("ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\nDSUSER3=\"DSN=old;UID=agent_smith;PWD=Hunter2xyz\"\n");
  std::string all;
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"-s", "sales", "-p", "UID=agent_smith", "pwd=Hunter2xyz", "-f"},
           // A password key with blanks around it is the password too.
           {"-s", "sales", "-p", " PWD =Hunter2xyz", "-f"},
           {"-s", "sales", "-v"},
           {"-s", "sales", "-p", "PWD=Hunter2xyz", "UID=agent_smith", "SRV=x"},
           {"-s", "sales", "-p", "PWD=", "-f"},
           {"-s", "old", "-r", "-f"}}) {
    const ProcessResult r = tavren(words, "y\n", env);
    EXPECT_EQ(0, r.status) << words[3] << r.err;
    all += r.out + r.err;
  }
  // A password inside a word that is refused is not shown with it.
  const ProcessResult inside = tavren({"-s", "sales", "-p", "SRV=x;PWD=Hunter2xyz", "-f"}, "", env);
  EXPECT_EQ(6, inside.status) << inside.err;
  EXPECT_NE(std::string::npos, inside.err.find("SRV=x;PWD=*")) << inside.err;
  all += inside.out + inside.err;
  // A plain password that only starts like an encrypted one does not decrypt.
  const ProcessResult fake = tavren({"-s", "sales", "-p", "PWD={AESHunter2xyz}", "-f"}, "", env);
  EXPECT_EQ(8, fake.status) << fake.err;
  EXPECT_EQ("057E 099E", numbers(fake.err)) << fake.err;
  all += fake.out + fake.err;
  const std::string traced = tzntest::readWholeFile(trace);
  ASSERT_NE(std::string::npos, traced.find("cmd line parms:")) << "tracing did not run";
  EXPECT_EQ(std::string::npos, traced.find("Hunter2xyz"));
  EXPECT_EQ(std::string::npos, traced.find("agent_smith"));
  EXPECT_EQ(std::string::npos, all.find("Hunter2xyz"));
  EXPECT_EQ(std::string::npos, readIni().find("Hunter2xyz"));
  EXPECT_EQ(std::string::npos, readIni().find("agent_smith"));
}

// --backup keeps the file each change replaces beside it, with its bytes
// and mode, and names it in the outcome (063I, and in the JSON object).
TEST_F(ConfigureTest, BackupKeepsTheReplacedFileAndNamesIt) {
  writeIni("ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\n" + entry(1, "DSN=sales;UID=amy") + "\n");
  ::chmod(ini().c_str(), 0640);
  const std::vector<std::vector<std::string>> runs = {
      {"-s", "hr", "-p", "UID=bob", "-f", "--backup"},
      {"-s", "sales", "-p", "UID=cal", "--backup"},
      {"-s", "hr", "-r", "-f", "--backup"},
  };
  for (const auto& words : runs) {
    SCOPED_TRACE(words[1] + " " + words[2]);
    const std::string before = readIni();
    const ProcessResult r = tavren(words, "y\n");
    EXPECT_EQ(0, r.status) << r.err;
    const std::string::size_type at = r.out.find("063I The previous file was kept as ");
    ASSERT_NE(std::string::npos, at) << r.out;
    const std::string line = r.out.substr(at + 35, r.out.find('\n', at) - at - 35);
    const std::string kept = line.substr(0, line.size() - 1);  // without the full stop
    EXPECT_EQ(before, tzntest::readWholeFile(kept));
    struct stat info {};
    ASSERT_EQ(0, ::stat(kept.c_str(), &info));
    EXPECT_EQ(0640u, info.st_mode & 07777);
  }
  const ProcessResult j = tavren({"-s", "sales", "-p", "UID=dan", "-f", "--backup", "--json"});
  EXPECT_EQ(0, j.status) << j.err;
  EXPECT_NE(std::string::npos, j.out.find("\"backup\":\"" + ini() + ".")) << j.out;
  // Without --backup nothing is kept.
  const std::size_t files = tzntest::listDir(home_.path() + "/config").size();
  EXPECT_EQ(0, tavren({"-s", "sales", "-p", "UID=eve", "-f"}).status);
  EXPECT_EQ(files, tzntest::listDir(home_.path() + "/config").size());
}

}  // namespace
