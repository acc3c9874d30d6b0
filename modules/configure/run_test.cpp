// The configure run in the test process, from the command's entry on a real
// environment file with the real cipher and a key store of the suite's own:
// the dry run against the real run (same status, the would-be outcome,
// nothing written, no key made), entries that cannot be decrypted (each
// reason its message, the entry's file line, every kind of run stopped, the
// file and keys untouched), the password given in encrypted form, and an
// entry under a key a rotation retired (read by every run, written again
// only by a run that writes the file).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "configfile/rotation.h"
#include "configure/configure.h"
#include "foundation/modulestate.h"
#include "foundation/status.h"
#include "tests/support/envfile.h"
#include "tests/support/testsupport.h"
#include "tzn/cry.h"
#include "tzn/msg.h"

namespace {

using tzntest::encrypt;

// What one call of the command left: its status, the numbers of the lines
// it showed and of the key it left for the host, in order, and its two
// streams.
struct Outcome {
  int status = -1;
  std::string numbers;
  std::string out;
  std::string err;
};

class RunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tzntest::SuiteKeystore::open(); }
  static void TearDownTestSuite() { tzntest::SuiteKeystore::close(); }

  void SetUp() override {
    m_currentQueryType = 0;
    tzntest::makeDirs(home_.file("config"), 0755);
  }

  std::string ini() const { return home_.file("config/vx.ini"); }
  static std::string keys() { return std::getenv("TAVREN_KEYSTORE"); }
  void writeIni(const std::string& text) const { tzntest::writeWholeFile(ini(), text, 0600); }
  std::string readIni() const { return tzntest::readWholeFile(ini()); }

  // One call of the command on this installation, as the host makes it,
  // with input on standard input.
  Outcome configure(const std::vector<std::string>& words, const std::string& input = "") const {
    std::vector<std::string> all = {"tavren", "configureportalserver", "-d", home_.path()};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& w : all) argv.push_back(&w[0]);
    argv.push_back(nullptr);

    std::vector<TznShownMessage> shown;
    std::vector<TznShownMessage>* previous = tznRecordShownMessages(&shown);
    tzntest::RequestBuffer request;
    int current = 0;
    char processed = 'N';
    char send = '?';
    Outcome o;
    {
      const tzntest::StdinFeed feed(input);
      tzntest::StreamCapture out(1);
      tzntest::StreamCapture err(2);
      o.status = configureportalserver(static_cast<int>(all.size()), argv.data(), request.req(), nullptr, 0,
                                       &current, &processed, &send);
      o.err = err.finish();
      o.out = out.finish();
    }
    tznRecordShownMessages(previous);
    for (const TznShownMessage& m : shown) o.numbers += (o.numbers.empty() ? "" : " ") + m.number;
    const std::string left = request.text();
    if (!left.empty()) o.numbers += (o.numbers.empty() ? "" : " ") + left.substr(0, left.find('@'));
    EXPECT_TRUE(request.guardIntact());
    return o;
  }

  tzntest::TempDir home_;
};

// The value of the line with key in text ("" when there is none).
std::string valueOf(const std::string& text, const std::string& key) {
  const std::string::size_type at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  const std::string::size_type start = at + key.size() + 2;
  const std::string::size_type end = text.find_first_of("\r\n", start);
  return text.substr(start, end - start);
}

// The decrypted definition of an entry, without its quotes.
std::string definitionOf(const std::string& text, const std::string& key) {
  std::string plain;
  if (!tzntest::decrypt(valueOf(text, key), &plain)) return "<undecryptable>";
  if (plain.size() >= 2 && plain.front() == '"' && plain.back() == '"') plain = plain.substr(1, plain.size() - 2);
  return plain;
}

// A stream without the lines the message service showed.
std::string withoutMessageLines(const std::string& stream) {
  std::string out;
  std::string::size_type start = 0;
  while (start < stream.size()) {
    std::string::size_type end = stream.find('\n', start);
    end = end == std::string::npos ? stream.size() : end + 1;
    const std::string line = stream.substr(start, end - start);
    if (tzntest::messageNumbers(line).empty()) out += line;
    start = end;
  }
  return out;
}

// Whether an entry's value is under the key new texts are written under.
bool underCurrentKey(const std::string& text, const std::string& key) {
  const std::string value = valueOf(text, key);
  int under = 0;
  return CRY_UnderWritingKey(value.data(), static_cast<std::uint32_t>(value.size()), &under) == CRY_OK &&
         under == 1;
}

// The outcome of each kind of run, as a dry run and as the real (forced)
// run: the same status, the dry run's would-be outcome where the real run
// writes, the change shown with passwords masked, and nothing written by
// the dry run (the file, its folder, the key store).
TEST_F(RunTest, ADryRunEndsAsTheRealRunWouldAndWritesNothing) {
  const std::string text = "# data sources\nZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\n" +
                           tzntest::entry(1, "DSN=sales;UID=amy;PWD=Sales-pw-1") + "\n" +
                           tzntest::entry(2, "DSN=hr") + "\n";
  const std::string hidden = "ZEL_ODBC_DSN_LIST=DSUSER1\n" + tzntest::entry(1, "DSN=sales") + "\n" +
                             tzntest::entry(1, "DSN=old") + "\n";
  const struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> words;  // without -f or --dry-run
    int status;
    const char* dryNumbers;
    const char* realNumbers;
    const char* shown;  // the dry run's account of the change on standard output
  } cases[] = {
      {"an addition", text, {"-s", "new", "-p", "UID=eve", "PWD=New-pw-1"}, STATUS_OK, "061I", "013I",
       "action: add\nentry: DSUSER3\nafter: DSN=new;UID=eve;PWD=*\n"},
      {"an update", text, {"-s", "sales", "-p", "UID=bob"}, STATUS_OK, "062I", "010I",
       "action: update\nentry: DSUSER1\nbefore: DSN=sales;UID=amy;PWD=*\nafter: DSN=sales;UID=bob;PWD=*\n"},
      {"a removal", text, {"-s", "hr", "-r"}, STATUS_OK, "060I", "007I",
       "action: remove\nentry: DSUSER2\nbefore: DSN=hr\n"},
      {"nothing to change", text, {"-s", "sales", "-p", "UID=amy"}, STATUS_OK, "022I", "022I",
       "action: nothing\nentry: DSUSER1\nbefore: DSN=sales;UID=amy;PWD=*\nafter: DSN=sales;UID=amy;PWD=*\n"},
      {"removing what is not there", text, {"-s", "nosuch", "-r"}, STATUS_NOT_DEFINED, "008E", "008E",
       "action: nothing\n"},
      {"a removal that would bring back a hidden line", hidden, {"-s", "sales", "-r"}, STATUS_FAILED, "023E",
       "023E", "action: remove\nentry: DSUSER1\nbefore: DSN=sales\n"},
      {"the given password decrypts to an unusable value", text,
       {"-s", "sales", "-p", "PWD=" + encrypt("a;b")}, STATUS_BAD_PROPERTY, "021E", "021E", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeIni(c.file);
    const auto before = tzntest::snapshot(home_.path());
    const auto keysBefore = tzntest::snapshot(keys());
    std::vector<std::string> words = c.words;
    words.push_back("--dry-run");
    const Outcome dry = configure(words);
    EXPECT_EQ(c.status, dry.status) << dry.err;
    EXPECT_EQ(c.dryNumbers, dry.numbers) << dry.out << dry.err;
    EXPECT_EQ(c.shown, withoutMessageLines(dry.out));
    EXPECT_EQ(before, tzntest::snapshot(home_.path()));
    EXPECT_EQ(keysBefore, tzntest::snapshot(keys()));
    EXPECT_EQ(std::string::npos, (dry.out + dry.err).find("-pw-")) << dry.out << dry.err;

    words.back() = "-f";
    const Outcome real = configure(words);
    EXPECT_EQ(c.status, real.status) << real.err;
    EXPECT_EQ(c.realNumbers, real.numbers) << real.out << real.err;
    EXPECT_EQ(std::string(c.realNumbers) != std::string(c.dryNumbers), readIni() != c.file);
  }
}

// A dry run on a key store without a key makes none, whatever it would
// encrypt; the real run makes it.
TEST_F(RunTest, ADryRunMakesNoKey) {
  const char* saved = std::getenv("TAVREN_KEYSTORE");
  const std::string restore = saved != nullptr ? saved : "";
  const tzntest::TempDir store;
  ::setenv("TAVREN_KEYSTORE", store.file("keys").c_str(), 1);
  const std::string text = "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\nDSUSER1=\"DSN=sales;UID=amy\"\n";
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"-s", "new", "-p", "UID=eve", "--dry-run"}, {"-s", "sales", "-p", "PWD=x", "--dry-run"}}) {
    writeIni(text);
    const Outcome dry = configure(words);
    EXPECT_EQ(STATUS_OK, dry.status) << words[1] << dry.err;
    EXPECT_EQ(std::vector<std::string>{}, tzntest::listDir(store.path())) << words[1];
    EXPECT_EQ(text, readIni()) << words[1];
  }
  const Outcome real = configure({"-s", "new", "-p", "UID=eve", "-f"});
  EXPECT_EQ(STATUS_OK, real.status) << real.err;
  EXPECT_EQ("013I", real.numbers);
  EXPECT_TRUE(tzntest::fileExists(store.file("keys/TVPORTL.key")));
  ::setenv("TAVREN_KEYSTORE", restore.c_str(), 1);
}

// Each reason an entry cannot be decrypted, for every kind of run and
// whichever data source it names: the reason's message with the entry and
// its line in the file (a byte order mark, comments, blank lines and CR LF
// line ends before it), status 8, and the file and the keys as they were.
TEST_F(RunTest, AnEntryThatCannotBeDecryptedStopsEveryRun) {
  // Under a key of the same name from another key store.
  std::string foreign;
  {
    const std::string suite = keys();
    const tzntest::TempDir other;
    ::setenv("TAVREN_KEYSTORE", other.file("keys").c_str(), 1);
    foreign = encrypt("\"DSN=hr\"");
    ::setenv("TAVREN_KEYSTORE", suite.c_str(), 1);
  }
  std::string good = encrypt("\"DSN=hr\"");
  std::string altered = good;
  altered[altered.size() - 6] = altered[altered.size() - 6] == 'A' ? 'B' : 'A';
  const std::string base64Of40 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbg==";
  const struct Defect {
    const char* name;
    std::string value;
    const char* number;
  } defects[] = {
      {"another store's key", foreign, "054E"},
      {"altered after encryption", altered, "054E"},
      {"cut short", good.substr(0, 30), "055E"},
      {"not base64", "{AES256:TVPORTL}not*base64!", "055E"},
      {"a key name of six characters", "{AES256:TVPORT}" + base64Of40, "055E"},
      {"a key this store lacks", "{AES256:OTHERKY}" + base64Of40, "056E"},
  };
  const std::vector<std::vector<std::string>> runs = {
      {"-s", "sales", "-p", "UID=bob", "-f"}, {"-s", "sales", "-v"},           {"-s", "sales", "-r", "-f"},
      {"-s", "new", "-p", "UID=eve", "-f"},   {"-s", "sales", "-p", "UID=bob", "--dry-run"},
  };
  for (const Defect& d : defects) {
    const std::string text = "\xEF\xBB\xBF# data sources\r\n\r\nZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\r\n" +
                             tzntest::entry(1, "DSN=sales") + "\r\n# the second\r\nDSUSER2=" + d.value + "\r\n";
    for (const std::vector<std::string>& words : runs) {
      SCOPED_TRACE(std::string(d.name) + ", " + words[1] + " " + words[2]);
      writeIni(text);
      const auto keysBefore = tzntest::snapshot(keys());
      const Outcome o = configure(words);
      EXPECT_EQ(STATUS_FAILED, o.status);
      EXPECT_EQ(std::string(d.number) + " 099E", o.numbers) << o.err;
      EXPECT_NE(std::string::npos, o.err.find("The entry DSUSER2 on line 6 of " + ini())) << o.err;
      EXPECT_EQ(text, readIni());
      EXPECT_EQ(keysBefore, tzntest::snapshot(keys()));
    }
  }
}

// A password handed back in the encrypted form the listing shows is stored
// as the password it decrypts to; a password read from standard input is
// the password as typed, also when it reads like the start of an encrypted
// text.
TEST_F(RunTest, OnlyAPasswordWordOfTheCommandLineIsDecrypted) {
  const struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* input;
    int status;
    const char* numbers;
    const char* stored;
  } cases[] = {
      {"-p, encrypted", {"-p", "PWD=" + encrypt("Plain-pw-1")}, "", STATUS_OK, "010I", "DSN=sales;UID=amy;PWD=Plain-pw-1"},
      {"-p, encrypted, other letters", {"-p", "pwd=" + encrypt("Plain-pw-2")}, "", STATUS_OK, "010I",
       "DSN=sales;UID=amy;pwd=Plain-pw-2"},
      {"-p, encrypted under another name", {"-p", "PWD={AES256:OTHERKY}QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk"}, "",
       STATUS_FAILED, "057E 099E", "DSN=sales;UID=amy"},
      {"standard input, braced", {"--password-stdin"}, "AES;pw\n", STATUS_OK, "010I",
       "DSN=sales;UID=amy;PWD={AES;pw}"},
      {"standard input, a blank at the end", {"--password-stdin"}, "AES256 \n", STATUS_OK, "010I",
       "DSN=sales;UID=amy;PWD={AES256 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeIni("ZEL_ODBC_DSN_LIST=DSUSER1\n" + tzntest::entry(1, "DSN=sales;UID=amy") + "\n");
    std::vector<std::string> words = {"-s", "sales", "-f"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const Outcome o = configure(words, c.input);
    EXPECT_EQ(c.status, o.status) << o.err;
    EXPECT_EQ(c.numbers, o.numbers) << o.out << o.err;
    EXPECT_EQ(c.stored, definitionOf(readIni(), "DSUSER1"));
  }
}

// An entry under a key a rotation has retired: every run reads it; a view,
// a dry run, a declined change and a change that needs no writing leave it
// as it is; a run that writes the file writes it again under the current
// key, with its definition unchanged, whichever entry the change is for.
TEST_F(RunTest, AnEntryUnderARetiredKeyIsWrittenAgainOnlyByAWrite) {
  const std::string underOldKey = "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\n" +
                                  tzntest::entry(1, "DSN=sales;UID=amy;PWD=Old-pw-1") + "\n" +
                                  tzntest::entry(2, "DSN=hr;UID=hal") + "\n";
  writeIni(underOldKey);
  {
    tzntest::RequestBuffer request;
    KeyRotation rotation;
    ASSERT_EQ(STATUS_OK, rotateEnvironmentKey(TZN::String(ini().c_str()), false, rotation, request.req()))
        << rotation.reason;
  }
  // A copy of the file from before the rotation comes back.
  ASSERT_FALSE(underCurrentKey(underOldKey, "DSUSER1"));
  const struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* input;
    const char* numbers;
    bool written;
    const char* sales;  // the definition of DSUSER1 afterwards
    const char* hr;
  } cases[] = {
      {"a view", {"-s", "sales", "-v"}, "", "", false, "DSN=sales;UID=amy;PWD=Old-pw-1", "DSN=hr;UID=hal"},
      {"a dry run", {"-s", "sales", "-p", "UID=bob", "--dry-run"}, "", "062I", false,
       "DSN=sales;UID=amy;PWD=Old-pw-1", "DSN=hr;UID=hal"},
      {"a declined change", {"-s", "sales", "-p", "UID=bob"}, "n\n", "012I", false,
       "DSN=sales;UID=amy;PWD=Old-pw-1", "DSN=hr;UID=hal"},
      {"nothing to change", {"-s", "sales", "-p", "UID=amy", "-f"}, "", "022I", false,
       "DSN=sales;UID=amy;PWD=Old-pw-1", "DSN=hr;UID=hal"},
      {"a change of the entry", {"-s", "sales", "-p", "UID=bob", "-f"}, "", "010I", true,
       "DSN=sales;UID=bob;PWD=Old-pw-1", "DSN=hr;UID=hal"},
      {"a change of the other entry", {"-s", "hr", "-p", "UID=hank", "-f"}, "", "010I", true,
       "DSN=sales;UID=amy;PWD=Old-pw-1", "DSN=hr;UID=hank"},
      {"an addition", {"-s", "new", "-p", "UID=eve", "-f"}, "", "013I", true, "DSN=sales;UID=amy;PWD=Old-pw-1",
       "DSN=hr;UID=hal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeIni(underOldKey);
    const auto keysBefore = tzntest::snapshot(keys());
    const Outcome o = configure(c.words, c.input);
    EXPECT_EQ(STATUS_OK, o.status) << o.err;
    EXPECT_EQ(c.numbers, o.numbers) << o.out << o.err;
    const std::string after = readIni();
    EXPECT_EQ(c.written, after != underOldKey);
    EXPECT_EQ(c.sales, definitionOf(after, "DSUSER1"));
    EXPECT_EQ(c.hr, definitionOf(after, "DSUSER2"));
    EXPECT_EQ(c.written, underCurrentKey(after, "DSUSER1"));
    EXPECT_EQ(c.written, underCurrentKey(after, "DSUSER2"));
    EXPECT_EQ(keysBefore, tzntest::snapshot(keys())) << "the keys changed";
    if (std::string(c.name) == "a view") {
      EXPECT_NE(std::string::npos, o.out.find("UID=amy")) << o.out;
      EXPECT_EQ(std::string::npos, o.out.find("Old-pw-1")) << o.out;
    }
  }
}

}  // namespace
