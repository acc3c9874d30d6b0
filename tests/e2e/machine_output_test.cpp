// End-to-end tests of --dry-run and --json: the built tavren on temporary
// installations, one table of modes. Each case compares the JSON object
// (the whole standard output) or the dry run's text, the status, and the
// file afterwards: untouched byte for byte, with nothing created beside it,
// unless the run really writes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/envfile.h"
#include "tests/support/testsupport.h"

namespace {

using tzntest::ProcessResult;

// Each string is searched for in standard output, standard error and the trace. A case that brings
// in another password must add it here, or its appearance would go unnoticed. stock1 belongs to
// the inventory entry, which no case names, so finding it means an uninvolved entry was shown.
const char* const kSecrets[] = {"s3cret", "stock1", "n3wpass"};
// User names of the fixtures and cases: never in a trace line.
const char* const kUserNames[] = {"amy", "annq", "bob", "ivan"};

// Fixtures. Entry texts name the plain definitions; they are encrypted when
// the fixture is written.
enum Fixture { kWithoutSales, kWithSales, kSalesTwice, kWithoutList, kFreshInstallation };

// The table fills this aggregate by position, so a new or moved field means changing every row.
// Exactly one of json and textOut is set in a row, since json being null is what selects the text
// comparison.
struct Case {
  // Also becomes the test's name once everything but letters and digits is dropped, so two names
  // that differ only in punctuation or spaces would collide.
  const char* name;
  // kFreshInstallation does more than choose the file's text: it also points the tool at a key
  // store that does not exist and adds the check that none was made.
  Fixture fixture;
  std::vector<std::string> words;  // "@ENCRYPTED@" stands for s3cret encrypted
  // The whole of standard input. An empty string gives the tool end of input at its question,
  // which "update without an answer" expects to end in status 5.
  const char* input;
  // The exit status of the process. The "status" inside json is compared on its own, so a row with
  // JSON states the value twice.
  int status;
  // The file's DSUSER entries afterwards, decrypted; nullptr: byte-identical
  // to the fixture, and nothing created beside it.
  const char* entriesAfter;
  // The JSON object expected on standard output ("@FILE@" the environment
  // file) without "message", which is checked to be the number's line; or
  // nullptr for a run without --json, whose standard output is textOut.
  const char* json;
  // Only the beginning of the output. The text view stops at "PWD={AES256:" because the encrypted
  // value after it is not fixed by the table.
  const char* textOut;
};

// All rows act on the data source sales. Where DSUSER1 is taken by inventory, an add is expected
// to land in DSUSER2, the first listed name without a definition. A declined or unanswered update
// still reports the planned "after", with "changed" false. For a name defined twice, the top-level
// fields repeat the first entry and "entries" holds both.
const Case kCases[] = {
    {"add, dry run", kWithoutSales, {"-s", "sales", "-p", "UID=amy", "PWD=s3cret", "--dry-run", "--json"}, "", 0,
     nullptr,
     R"({"status":0,"number":"061I","changed":true,"dry_run":true,"action":"add","entry":"DSUSER2",
         "datasource":"sales","file":"@FILE@","before":null,"after":"DSN=sales;UID=amy;PWD=*",
         "entries":[{"entry":"DSUSER2","before":null,"after":"DSN=sales;UID=amy;PWD=*"}]})",
     nullptr},
    {"add", kWithoutSales, {"-s", "sales", "-p", "UID=amy", "PWD=s3cret", "-f", "--json"}, "", 0,
     "DSUSER1=\"DSN=inventory;UID=ivan;PWD=stock1\"|DSUSER2=\"DSN=sales;UID=amy;PWD=s3cret\"",
     R"({"status":0,"number":"013I","changed":true,"dry_run":false,"action":"add","entry":"DSUSER2",
         "datasource":"sales","file":"@FILE@","before":null,"after":"DSN=sales;UID=amy;PWD=*",
         "entries":[{"entry":"DSUSER2","before":null,"after":"DSN=sales;UID=amy;PWD=*"}]})",
     nullptr},
    {"add with a new key, dry run", kFreshInstallation, {"-s", "sales", "-p", "PWD=s3cret", "--dry-run", "--json"},
     "", 0, nullptr,
     R"({"status":0,"number":"061I","changed":true,"dry_run":true,"action":"add","entry":"DSUSER1",
         "datasource":"sales","file":"@FILE@","before":null,"after":"DSN=sales;PWD=*",
         "entries":[{"entry":"DSUSER1","before":null,"after":"DSN=sales;PWD=*"}]})",
     nullptr},
    {"update, dry run", kWithSales, {"-s", "sales", "-p", "UID=bob", "PWD=n3wpass", "--dry-run", "--json"}, "", 0,
     nullptr,
     R"({"status":0,"number":"062I","changed":true,"dry_run":true,"action":"update","entry":"DSUSER2",
         "datasource":"sales","file":"@FILE@","before":"DSN=sales;UID=amy;PWD=*","after":"DSN=sales;UID=bob;PWD=*",
         "entries":[{"entry":"DSUSER2","before":"DSN=sales;UID=amy;PWD=*","after":"DSN=sales;UID=bob;PWD=*"}]})",
     nullptr},
    {"update, answered on standard input", kWithSales, {"-s", "sales", "-p", "UID=bob", "--json"}, "y\n", 0,
     "DSUSER1=\"DSN=inventory;UID=ivan;PWD=stock1\"|DSUSER2=\"DSN=sales;UID=bob;PWD=s3cret\"",
     R"({"status":0,"number":"010I","changed":true,"dry_run":false,"action":"update","entry":"DSUSER2",
         "datasource":"sales","file":"@FILE@","before":"DSN=sales;UID=amy;PWD=*","after":"DSN=sales;UID=bob;PWD=*",
         "entries":[{"entry":"DSUSER2","before":"DSN=sales;UID=amy;PWD=*","after":"DSN=sales;UID=bob;PWD=*"}]})",
     nullptr},
    {"update declined", kWithSales, {"-s", "sales", "-p", "UID=bob", "--json"}, "n\n", 0, nullptr,
     R"({"status":0,"number":null,"changed":false,"dry_run":false,"action":"update","entry":"DSUSER2",
         "datasource":"sales","file":"@FILE@","before":"DSN=sales;UID=amy;PWD=*","after":"DSN=sales;UID=bob;PWD=*",
         "entries":[{"entry":"DSUSER2","before":"DSN=sales;UID=amy;PWD=*","after":"DSN=sales;UID=bob;PWD=*"}]})",
     nullptr},
    {"update without an answer", kWithSales, {"-s", "sales", "-p", "UID=bob", "--json"}, "", 5, nullptr,
     R"({"status":5,"number":"050E","changed":false,"dry_run":false,"action":"update","entry":"DSUSER2",
         "datasource":"sales","file":"@FILE@","before":"DSN=sales;UID=amy;PWD=*","after":"DSN=sales;UID=bob;PWD=*",
         "entries":[{"entry":"DSUSER2","before":"DSN=sales;UID=amy;PWD=*","after":"DSN=sales;UID=bob;PWD=*"}]})",
     nullptr},
    {"update, -p ends at --json", kWithSales, {"-s", "sales", "-p", "UID=bob", "--json", "PWD=n3wpass", "-f"}, "", 0,
     "DSUSER1=\"DSN=inventory;UID=ivan;PWD=stock1\"|DSUSER2=\"DSN=sales;UID=bob;PWD=s3cret\"",
     R"({"status":0,"number":"010I","changed":true,"dry_run":false,"action":"update","entry":"DSUSER2",
         "datasource":"sales","file":"@FILE@","before":"DSN=sales;UID=amy;PWD=*","after":"DSN=sales;UID=bob;PWD=*",
         "entries":[{"entry":"DSUSER2","before":"DSN=sales;UID=amy;PWD=*","after":"DSN=sales;UID=bob;PWD=*"}]})",
     nullptr},
    {"same password", kWithSales, {"-s", "sales", "-p", "PWD=s3cret", "-f", "--json"}, "", 0, nullptr,
     R"({"status":0,"number":"022I","changed":false,"dry_run":false,"action":"nothing","entry":"DSUSER2",
         "datasource":"sales","file":"@FILE@","before":"DSN=sales;UID=amy;PWD=*","after":"DSN=sales;UID=amy;PWD=*",
         "entries":[{"entry":"DSUSER2","before":"DSN=sales;UID=amy;PWD=*","after":"DSN=sales;UID=amy;PWD=*"}]})",
     nullptr},
    {"same password, key in lower case", kWithSales, {"-s", "sales", "-p", "pwd=s3cret", "-f", "--json"}, "", 0,
     nullptr,
     R"({"status":0,"number":"022I","changed":false,"dry_run":false,"action":"nothing","entry":"DSUSER2",
         "datasource":"sales","file":"@FILE@","before":"DSN=sales;UID=amy;PWD=*","after":"DSN=sales;UID=amy;PWD=*",
         "entries":[{"entry":"DSUSER2","before":"DSN=sales;UID=amy;PWD=*","after":"DSN=sales;UID=amy;PWD=*"}]})",
     nullptr},
    {"same password, given encrypted", kWithSales, {"-s", "sales", "-p", "PWD=@ENCRYPTED@", "-f", "--json"}, "", 0,
     nullptr,
     R"({"status":0,"number":"022I","changed":false,"dry_run":false,"action":"nothing","entry":"DSUSER2",
         "datasource":"sales","file":"@FILE@","before":"DSN=sales;UID=amy;PWD=*","after":"DSN=sales;UID=amy;PWD=*",
         "entries":[{"entry":"DSUSER2","before":"DSN=sales;UID=amy;PWD=*","after":"DSN=sales;UID=amy;PWD=*"}]})",
     nullptr},
    {"same password, dry run", kWithSales, {"-s", "sales", "-p", "PWD=s3cret", "--dry-run", "--json"}, "", 0,
     nullptr,
     R"({"status":0,"number":"022I","changed":false,"dry_run":true,"action":"nothing","entry":"DSUSER2",
         "datasource":"sales","file":"@FILE@","before":"DSN=sales;UID=amy;PWD=*","after":"DSN=sales;UID=amy;PWD=*",
         "entries":[{"entry":"DSUSER2","before":"DSN=sales;UID=amy;PWD=*","after":"DSN=sales;UID=amy;PWD=*"}]})",
     nullptr},
    {"update of a name defined twice", kSalesTwice, {"-s", "sales", "-p", "UID=bob", "-f", "--json"}, "", 0,
     "DSUSER1=\"DSN=sales;UID=bob\"|DSUSER3=\"DSN=sales;UID=bob;PWD=s3cret\"",
     R"({"status":0,"number":"010I","changed":true,"dry_run":false,"action":"update","entry":"DSUSER1",
         "datasource":"sales","file":"@FILE@","before":"DSN=sales;UID=amy","after":"DSN=sales;UID=bob",
         "entries":[{"entry":"DSUSER1","before":"DSN=sales;UID=amy","after":"DSN=sales;UID=bob"},
                    {"entry":"DSUSER3","before":"DSN=sales;UID=annq;PWD=*","after":"DSN=sales;UID=bob;PWD=*"}]})",
     nullptr},
    {"view, dry run shown as text", kWithSales, {"-s", "sales", "-v", "--dry-run"}, "", 0, nullptr, nullptr,
     "\tDSN=sales\n\tUID=amy\n\tPWD={AES256:"},
    {"remove, dry run", kWithSales, {"-s", "sales", "-r", "--dry-run", "--json"}, "", 0, nullptr,
     R"({"status":0,"number":"060I","changed":true,"dry_run":true,"action":"remove","entry":"DSUSER2",
         "datasource":"sales","file":"@FILE@","before":"DSN=sales;UID=amy;PWD=*","after":null,
         "entries":[{"entry":"DSUSER2","before":"DSN=sales;UID=amy;PWD=*","after":null}]})",
     nullptr},
    {"remove", kWithSales, {"-s", "sales", "-r", "-f", "--json"}, "", 0,
     "DSUSER1=\"DSN=inventory;UID=ivan;PWD=stock1\"",
     R"({"status":0,"number":"007I","changed":true,"dry_run":false,"action":"remove","entry":"DSUSER2",
         "datasource":"sales","file":"@FILE@","before":"DSN=sales;UID=amy;PWD=*","after":null,
         "entries":[{"entry":"DSUSER2","before":"DSN=sales;UID=amy;PWD=*","after":null}]})",
     nullptr},
    {"remove what is not there", kWithoutSales, {"-s", "sales", "-r", "-f", "--json"}, "", 4, nullptr,
     R"({"status":4,"number":"008E","changed":false,"dry_run":false,"action":"nothing","entry":null,
         "datasource":"sales","file":"@FILE@","before":null,"after":null,"entries":[]})",
     nullptr},
    {"view", kWithSales, {"-s", "sales", "-v", "--json"}, "", 0, nullptr,
     R"({"status":0,"number":null,"changed":false,"dry_run":false,"action":"view","entry":"DSUSER2",
         "datasource":"sales","file":"@FILE@","before":"DSN=sales;UID=amy;PWD=*","after":"DSN=sales;UID=amy;PWD=*",
         "entries":[{"entry":"DSUSER2","before":"DSN=sales;UID=amy;PWD=*","after":"DSN=sales;UID=amy;PWD=*"}]})",
     nullptr},
    {"option error", kWithSales, {"-s", "sales", "--json"}, "", 1, nullptr,
     R"({"status":1,"number":"002E","changed":false,"dry_run":false,"action":"nothing","entry":null,
         "datasource":"sales","file":null,"before":null,"after":null,"entries":[]})",
     nullptr},
    {"malformed property, dry run", kWithSales, {"-s", "sales", "-p", "BAD", "--dry-run", "--json"}, "", 6, nullptr,
     R"({"status":6,"number":"021E","changed":false,"dry_run":true,"action":"nothing","entry":null,
         "datasource":"sales","file":null,"before":null,"after":null,"entries":[]})",
     nullptr},
    {"file without the list key", kWithoutList, {"-s", "sales", "-p", "UID=amy", "-f", "--json"}, "", 8, nullptr,
     R"({"status":8,"number":"099E","changed":false,"dry_run":false,"action":"nothing","entry":null,
         "datasource":"sales","file":"@FILE@","before":null,"after":null,"entries":[]})",
     nullptr},
    {"update, dry run shown as text", kWithSales, {"-s", "sales", "-p", "UID=bob", "--dry-run"}, "", 0, nullptr,
     nullptr,
     "action: update\nentry: DSUSER2\nbefore: DSN=sales;UID=amy;PWD=*\nafter: DSN=sales;UID=bob;PWD=*\n062I "},
    {"remove what is not there, dry run shown as text", kWithoutSales, {"-s", "sales", "-r", "--dry-run"}, "", 4,
     nullptr, nullptr, "action: nothing\n"},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The key store is opened once for the whole suite, while the installation folder is new for each
// case. Cases therefore share keys but never a vx.ini, and can run in any order.
class MachineOutputTest : public ::testing::TestWithParam<Case> {
 protected:
  // This process encrypts fixture entries and decrypts results with the
  // same key store the tool uses.
  static void SetUpTestSuite() { tzntest::SuiteKeystore::open(); }
  static void TearDownTestSuite() { tzntest::SuiteKeystore::close(); }

  std::string config() const { return home_.path() + "/config"; }
  // This path also replaces "@FILE@" in the expected JSON, so it has to be spelled exactly as the
  // tool reports it for -d with the home folder.
  std::string ini() const { return config() + "/vx.ini"; }

  tzntest::TempDir home_;
};


// Encrypts the definitions while building the text, so the suite's key store must be open by then.
// The test calls it once and keeps the result, because that exact text is what an untouched file
// is compared with.
std::string fixtureText(Fixture fixture) {
  // Lists three names, while the fixtures using it define one or two of them, so a listed name
  // without a definition is a normal state here.
  const std::string head = "PORT=15200\nZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\n";
  const std::string inventory = tzntest::entry(1, "DSN=inventory;UID=ivan;PWD=stock1") + "\n";
  switch (fixture) {
    case kWithoutSales:
      return head + inventory + "TAIL=1\n";
    case kWithSales:
      return head + inventory + tzntest::entry(2, "DSN=sales;UID=amy;PWD=s3cret") + "\nTAIL=1\n";
    case kSalesTwice:
      // Leaves a gap at DSUSER2 and gives only the second definition a password. An update must
      // reach both entries, and the first must not gain a PWD on the way.
      return head + tzntest::entry(1, "DSN=sales;UID=amy") + "\n" +
             tzntest::entry(3, "DSN=sales;UID=annq;PWD=s3cret") + "\n";
    case kWithoutList:
      // Keeps a valid entry but drops the list line, so the 099E expected for it comes from the
      // missing list and not from an empty file.
      return "PORT=15200\n" + inventory;
    case kFreshInstallation:
      // Has no encrypted entry, so nothing in it depends on the suite's key and the run can be
      // given an empty key store.
      return "ZEL_ODBC_DSN_LIST=DSUSER1\n";
  }
  // Not reached for the enumerators above. The switch has no default, which lets a compiler warn
  // when a new fixture is not handled.
  return "";
}

std::string replaced(std::string text, const std::string& marker, const std::string& by) {
  // The search resumes behind the inserted text, so a replacement that contains the marker is not
  // expanded again. For "PWD=@ENCRYPTED@" the marker is at 4 and the next search starts at 4 plus
  // the length of the replacement. The marker must not be empty, or the loop would not end.
  for (std::string::size_type at = text.find(marker); at != std::string::npos; at = text.find(marker, at + by.size())) {
    text.replace(at, marker.size(), by);
  }
  return text;
}

// Builds the installation, runs the tool once, then checks in turn the status, leaks in the three
// outputs, the JSON or text, and the file. Checks that later lines depend on are ASSERTs and end
// the case; the others let it go on and report more.
TEST_P(MachineOutputTest, ShowsTheChangeAndWritesOnlyWhenItShould) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.name);
  tzntest::makeDirs(config());
  const std::string before = fixtureText(c.fixture);
  tzntest::writeWholeFile(ini(), before, 0600);

  std::vector<std::string> argv = {tzntest::tavrenPath(), "configureportalserver", "-d", home_.path()};
  // Made with the suite's key, which the tool also uses. Otherwise "same password, given
  // encrypted" could not be recognised as unchanged and answered with 022I.
  const std::string encrypted = tzntest::encrypt("s3cret");
  for (const std::string& word : c.words) argv.push_back(replaced(word, "@ENCRYPTED@", encrypted));
  // A fresh installation has no key yet: its own key store, still missing.
  const std::string freshKeys = home_.path() + "/keyfiles";
  // Every level traced: the extra decryptions of machine output must not
  // show a password or a user name there either.
  const std::string trace = home_.path() + "/trace.log";
  // The trace goes in the home folder and not in config, where the listing at the end must show
  // vx.ini alone.
  std::vector<std::pair<std::string, std::string>> env = {{"TAVREN_TRACE", "ALL"}, {"TAVREN_TRACE_FILE", trace}};
  // The suite's key store would not do here, as the run must start with no key for the last check
  // to mean anything.
  if (c.fixture == kFreshInstallation) env.emplace_back("TAVREN_KEYSTORE", freshKeys);
  const ProcessResult r = tzntest::runProcess(argv, c.input, env, 30);

  EXPECT_EQ(c.status, r.status) << r.err;
  for (const char* secret : kSecrets) {
    EXPECT_EQ(std::string::npos, r.out.find(secret)) << secret << " in " << r.out;
    EXPECT_EQ(std::string::npos, r.err.find(secret)) << secret << " in " << r.err;
  }
  const std::string traced = tzntest::readWholeFile(trace);
  // Guards the searches below: in an empty trace they would find nothing and pass without having
  // tested anything.
  EXPECT_NE(std::string::npos, traced.find("configureportalserver")) << "nothing traced";
  for (const char* secret : kSecrets) EXPECT_EQ(std::string::npos, traced.find(secret)) << secret << " traced";
  // User names are checked in the trace only, since standard output rightly shows them, as in
  // "UID=amy".
  for (const char* user : kUserNames) EXPECT_EQ(std::string::npos, traced.find(user)) << user << " traced";

  if (c.json != nullptr) {
    nlohmann::json got;
    // Parses the whole output, so a stray line before or after the object makes it throw. The
    // later checks need a parsed value, hence the ASSERT.
    ASSERT_NO_THROW(got = nlohmann::json::parse(r.out)) << "standard output: [" << r.out << "]";
    ASSERT_TRUE(got.is_object());
    // The parser skips trailing white space, so the final newline needs its own check. A
    // successful parse means the output is not empty and back() is valid.
    ASSERT_EQ('\n', r.out.back());
    const nlohmann::json number = got["number"];
    if (number.is_string()) {
      ASSERT_TRUE(got["message"].is_string()) << got.dump();
      // rfind with position 0 can match only at the start, so this is a "starts with" test: number
      // "061I" requires a message beginning "061I ".
      EXPECT_EQ(0u, got["message"].get<std::string>().rfind(number.get<std::string>() + " ", 0)) << got.dump();
    } else {
      EXPECT_TRUE(got["message"].is_null()) << got.dump();
    }
    got.erase("message");
    EXPECT_EQ("configureportalserver", got["command"]) << got.dump();
    // Every line of the run, each starting with its number; the outcome last.
    const nlohmann::json& messages = got["messages"];
    ASSERT_TRUE(messages.is_array()) << got.dump();
    for (const nlohmann::json& m : messages) {
      EXPECT_EQ(0u, m["text"].get<std::string>().rfind(m["number"].get<std::string>() + " ", 0)) << m.dump();
    }
    // A run with a null number, such as a view or a declined update, makes no demand on the last
    // message. With a number, the list must be non-empty before back() may be called.
    if (number.is_string()) {
      ASSERT_FALSE(messages.empty()) << got.dump();
      EXPECT_EQ(number, messages.back()["number"]) << got.dump();
    }
    // The pairs are the masked definitions split, null where they are null.
    std::vector<nlohmann::json*> holders = {&got};
    // The top-level object and each entry carry the same before and after fields, so one loop
    // serves both. Pointers are used so that the erasing below changes got itself.
    for (nlohmann::json& e : got["entries"]) holders.push_back(&e);
    for (nlohmann::json* h : holders) {
      for (const char* side : {"before", "after"}) {
        const nlohmann::json& pairs = (*h)[std::string(side) + "_pairs"];
        // An add has no "before" and a removal no "after"; the pairs must then be null too, not an
        // empty array.
        if ((*h)[side].is_null()) {
          EXPECT_TRUE(pairs.is_null()) << h->dump();
          continue;
        }
        std::string joined;
        for (const nlohmann::json& pair : pairs) {
          // Rebuilds the definition from its pairs: DSN and sales, UID and amy, PWD and * join to
          // "DSN=sales;UID=amy;PWD=*". This checks order and masking along with the values.
          joined += (joined.empty() ? "" : ";") + pair["key"].get<std::string>() + "=" + pair["value"].get<std::string>();
        }
        EXPECT_EQ((*h)[side].get<std::string>(), joined) << h->dump();
      }
      h->erase("before_pairs");
      h->erase("after_pairs");
    }
    got.erase("command");
    // messages refers into got, so this must stay behind its last use.
    got.erase("messages");
    const nlohmann::json expected = nlohmann::json::parse(replaced(c.json, "@FILE@", ini()));
    // Member order and spacing do not matter in this comparison, but the order of "entries" does.
    // Members already checked were erased above, so any other member the table does not list makes
    // it fail.
    EXPECT_EQ(expected, got) << "expected " << expected.dump() << "\n     got " << got.dump();
  } else {
    EXPECT_EQ(0u, r.out.rfind(c.textOut, 0)) << r.out;
  }

  const std::string after = tzntest::readWholeFile(ini());
  if (c.entriesAfter == nullptr) {
    EXPECT_EQ(before, after);
    // Catches anything left beside the file, such as a temporary copy, even when the file itself
    // is unchanged.
    EXPECT_EQ(std::vector<std::string>{"vx.ini"}, tzntest::listDir(config()));
  } else {
    std::string entries;
    // Joins the decrypted entries with "|" to match the table's form, so a removed, added or
    // reordered entry shows up as well as a changed one.
    for (const std::string& e : tzntest::decryptFile(after).entries) entries += (entries.empty() ? "" : "|") + e;
    EXPECT_EQ(c.entriesAfter, entries);
  }
  if (c.fixture == kFreshInstallation) {
    EXPECT_FALSE(tzntest::fileExists(freshKeys)) << "a dry run made a key";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, MachineOutputTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and requires them to be unique. "add, dry run" becomes
                           // "adddryrun".
                           std::string name;
                           for (const char* p = param.param.name; *p != '\0'; ++p) {
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can hold.
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

}  // namespace
