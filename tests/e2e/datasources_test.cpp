// End-to-end tests of listportaldatasources and testportaldatasource: the
// built tavren on scratch installations, connecting through the real
// driver manager to a real PostgreSQL server started for the suite and to
// SQLite's ODBC driver. No password may appear in any output or trace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/envfile.h"
#include "tests/support/pgserver.h"
#include "tests/support/testsupport.h"

namespace {

using tzntest::ProcessResult;

// The role passwords; the second holds ";", "=" and "}".
const char* const kPlainPassword = "Plain-s3cret";
// The characters are the ones that matter in an ODBC connection string: ";" ends a property, "="
// parts a key from its value and "}" closes a braced value. There is no single quote in it, since
// the connection suite puts it between single quotes in a CREATE ROLE statement.
const char* const kBracedPassword = "p;w=d}x";
// The outer braces delimit the value and a "}" inside it is doubled, so {p;w=d}}x} reads back as
// p;w=d}x.
const char* const kBracedWord = "PWD={p;w=d}}x}";  // the same in ODBC's braced form
const char* const kWrongPassword = "Wrong-pa55";

// The braced password stands here twice because a search for p;w=d}x does not find the escaped
// p;w=d}}x: after the first "}" comes another "}", not "x". A password used in a new test has to
// be added here, or expectNoPassword will not look for it.
const char* const kSecrets[] = {"Plain-s3cret", "p;w=d}x", "p;w=d}}x", "Wrong-pa55", "s3cret-list", "old-s3cret"};

// Every password of the suite absent from text.
void expectNoPassword(const std::string& text, const std::string& where) {
  for (const char* secret : kSecrets) {
    // EXPECT rather than ASSERT, so one leaked password does not hide a second one.
    EXPECT_EQ(std::string::npos, text.find(secret)) << where << " shows a password: " << text;
  }
}

// A scratch installation with an environment file and the tool to run on it.
class Installation {
 public:
  Installation() { tzntest::makeDirs(home_.path() + "/config"); }
  std::string home() const { return home_.path(); }
  std::string ini() const { return home_.path() + "/config/vx.ini"; }
  void write(const std::string& text) const { tzntest::writeWholeFile(ini(), text, 0600); }

  // Runs the built tool with command as its first word and words after it. env is taken by value,
  // so TAVRENHOME can be appended here and callers pass only what is special to their run.
  ProcessResult tavren(const std::string& command, std::vector<std::string> words,
                       std::vector<std::pair<std::string, std::string>> env = {}) const {
    std::vector<std::string> argv = {tzntest::tavrenPath(), command};
    argv.insert(argv.end(), words.begin(), words.end());
    env.emplace_back("TAVRENHOME", home_.path());
    return tzntest::runProcess(argv, "", env, 60);
  }

 private:
  tzntest::TempDir home_;
};

// The text with home replaced by "HOME" and every encrypted text by
// "<encrypted>"; each encrypted text found is decrypted into *decrypted.
std::string normalized(std::string text, const std::string& home, std::vector<std::string>* decrypted) {
  // Each search starts again at the front, so the loop ends only because "HOME" does not contain
  // the scratch path. home must not be empty: an empty string is found at every position and the
  // loop would not end.
  for (std::string::size_type at; (at = text.find(home)) != std::string::npos;) text.replace(at, home.size(), "HOME");
  // The class after the header holds just the base64 characters, so a match stops at the ";" that
  // follows the password. PWD={AES256:TVPORTL}...;DATABASE=sales becomes
  // PWD=<encrypted>;DATABASE=sales.
  const std::regex encrypted(R"(\{AES256:TVPORTL\}[A-Za-z0-9+/=]+)");
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), encrypted);
  std::string::size_type last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    // Copies the text between the previous match and this one, then the placeholder. last is the
    // offset just behind the latest match, and what follows the final match is added on return.
    out += text.substr(last, static_cast<std::size_t>(it->position()) - last) + "<encrypted>";
    last = static_cast<std::size_t>(it->position() + it->length());
    std::string plain;
    // A failed decryption still adds an element, so *decrypted holds one item per encrypted text
    // in order of appearance, and a comparison with the expected passwords shows which one failed.
    decrypted->push_back(tzntest::decrypt(it->str(), &plain) ? plain : "<undecryptable>");
  }
  return out + text.substr(last);
}

// One environment file with an entry in each state. DSUSER1 is sound, DSUSER2 is listed but has no
// line, DSUSER3 is malformed, DSUSER4 was altered, DSUSER5 lacks a DSN, and DSUSER7 is sound but
// not listed. The table test and the JSON test both spell out the result for this file, so a
// change here has to be carried into both.
class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An entry altered after encryption: its tag no longer matches.
    std::string altered = tzntest::entry(4, "DSN=hr;UID=eve;PWD=s3cret-list");
    // Swapping one character near the end for another base64 letter keeps the text well formed.
    // The entry therefore fails as not matching the key, unlike DSUSER3, which fails as malformed.
    // Choosing between "A" and "B" makes sure the character really changes.
    const std::string::size_type at = altered.size() - 12;
    altered[at] = altered[at] == 'A' ? 'B' : 'A';
    inst_.write("# portal server environment\n"
                "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3 DSUSER4 DSUSER5\n"
                "PORTAL_HOME=/opt/portal\n"
                "\n" +
                tzntest::entry(1, "DSN=sales;UID=amy;PWD=s3cret-list;DATABASE=sales") + "\n" +
                "DSUSER3={AES256:TVPORTL}AAAA\n" + altered + "\n" +
                tzntest::entry(7, "DSN=old;UID=bob;pwd=old-s3cret") + "\n" +
                tzntest::entry(5, "UID=nobody") + "\n");
  }
  Installation inst_;
};

TEST_F(ListingTest, TableShowsEveryEntryAndNoPasswordInTheClear) {
  const ProcessResult r = inst_.tavren("listportaldatasources", {});
  EXPECT_EQ(8, r.status) << r.err;  // listed entries are damaged
  std::vector<std::string> passwords;
  // The whole output is compared, column widths included. The 100I counts cover the listed entries
  // only: 1 defined, 1 free and 3 damaged make the 5 names of the list, while DSUSER7 is counted
  // by 103I alone.
  EXPECT_EQ(
      "Data sources of HOME/config/vx.ini\n"
      "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3 DSUSER4 DSUSER5\n"
      "\n"
      "ENTRY    LINE  STATE    DATA SOURCE  DEFINITION\n"
      "DSUSER1  5     defined  sales        DSN=sales;UID=amy;PWD=<encrypted>;DATABASE=sales\n"
      "DSUSER2  -     free     -            -\n"
      "DSUSER3  6     damaged  -            cannot be decrypted: the encrypted text is malformed (its header, "
      "base64 or length)\n"
      "DSUSER4  7     damaged  -            cannot be decrypted: the encrypted text does not match the key (it "
      "was altered, or written with another key)\n"
      "DSUSER5  9     damaged  -            names no data source (its definition has no DSN= property)\n"
      "\n"
      "Not named in ZEL_ODBC_DSN_LIST (the portal server ignores them):\n"
      "ENTRY    LINE  STATE    DATA SOURCE  DEFINITION\n"
      "DSUSER7  8     defined  old          DSN=old;UID=bob;pwd=<encrypted>\n"
      "100I ZEL_ODBC_DSN_LIST of HOME/config/vx.ini names 5 entries: 1 defined, 1 free, 3 damaged.\n"
      "103I 1 DSUSER entries of HOME/config/vx.ini are not named in ZEL_ODBC_DSN_LIST, and the portal server "
      "ignores them. Add an entry's name to the list to use it, or remove its line.\n",
      normalized(r.out, inst_.home(), &passwords));
  // Shown encrypted, and each encryption is the entry's password.
  EXPECT_EQ((std::vector<std::string>{"s3cret-list", "old-s3cret"}), passwords);
  // normalized needs somewhere to put decrypted texts; they are not checked for standard error.
  std::vector<std::string> none;
  const std::string err = normalized(r.err, inst_.home(), &none);
  // One 101E for each of the three damaged listed entries. The free entry DSUSER2 gives none.
  EXPECT_EQ("101E 101E 101E", tzntest::messageNumbers(r.err)) << err;
  EXPECT_NE(std::string::npos, err.find("101E The entry DSUSER4 on line 7 of HOME/config/vx.ini is damaged")) << err;
  expectNoPassword(r.out + r.err, "the table");
}

// An entry with a zero byte (a damaged file) is damaged, not shown or
// tested cut short at the byte.
TEST(ListingZeroByteTest, AnEntryHoldingAZeroByteIsDamaged) {
  using namespace std::string_literals;
  Installation inst;
  // The s suffix keeps the whole literal: a std::string made from a plain char pointer would stop
  // at the zero byte and the file would end after db1. The escape \0 ends at the "." that follows;
  // an octal digit in that place would be read as part of the escape.
  inst.write("ZEL_ODBC_DSN_LIST=DSUSER1\nDSUSER1=\"DSN=sales;SRV=db1\0.example.com;DATABASE=stock\"\n"s);
  const std::pair<const char*, std::vector<std::string>> runs[] = {{"listportaldatasources", {}},
                                                                   {"testportaldatasource", {"--all"}}};
  for (const auto& [command, words] : runs) {
    const ProcessResult r = inst.tavren(command, words);
    // This text would appear if the value were closed at the zero byte and the listing went on
    // with the next property.
    EXPECT_EQ(std::string::npos, r.out.find("SRV=db1;")) << command << r.out;
    // The streams are joined, so the check holds whichever of them a command uses for the reason.
    EXPECT_NE(std::string::npos, (r.out + r.err).find("holds a zero byte")) << command << r.out << r.err;
    EXPECT_EQ(8, r.status) << command;
  }
}

TEST_F(ListingTest, JsonIsOneObjectWithEveryPasswordMasked) {
  const ProcessResult r = inst_.tavren("listportaldatasources", {"--json"});
  EXPECT_EQ(8, r.status) << r.err;
  // With --json the 101E lines that the table run writes to standard error are items of the
  // "messages" array instead.
  EXPECT_EQ("", r.err);
  std::vector<std::string> none;
  // One line: the whole object and its line feed.
  EXPECT_EQ(r.out.size() - 1, r.out.find('\n')) << r.out;
  // Compared as parsed values, so spacing and the order of keys do not count, but the order of
  // array items does, and a missing or additional key fails. The top-level "number" and "message"
  // repeat the last item of "messages", here the one about DSUSER5.
  const nlohmann::json expected = nlohmann::json::parse(R"json({
  "command": "listportaldatasources", "status": 8,
  "number": "101E",
  "message": "101E The entry DSUSER5 on line 9 of HOME/config/vx.ini is damaged and the portal server cannot use it: it names no data source (its definition has no DSN= property). If the key store changed, restore the one the entries were written with; otherwise remove the line and add the data source again with tavren configureportalserver.",
  "changed": false, "dry_run": false, "file": "HOME/config/vx.ini",
  "messages": [
    {"number": "100I", "text": "100I ZEL_ODBC_DSN_LIST of HOME/config/vx.ini names 5 entries: 1 defined, 1 free, 3 damaged."},
    {"number": "103I", "text": "103I 1 DSUSER entries of HOME/config/vx.ini are not named in ZEL_ODBC_DSN_LIST, and the portal server ignores them. Add an entry's name to the list to use it, or remove its line."},
    {"number": "101E", "text": "101E The entry DSUSER3 on line 6 of HOME/config/vx.ini is damaged and the portal server cannot use it: it cannot be decrypted: the encrypted text is malformed (its header, base64 or length). If the key store changed, restore the one the entries were written with; otherwise remove the line and add the data source again with tavren configureportalserver."},
    {"number": "101E", "text": "101E The entry DSUSER4 on line 7 of HOME/config/vx.ini is damaged and the portal server cannot use it: it cannot be decrypted: the encrypted text does not match the key (it was altered, or written with another key). If the key store changed, restore the one the entries were written with; otherwise remove the line and add the data source again with tavren configureportalserver."},
    {"number": "101E", "text": "101E The entry DSUSER5 on line 9 of HOME/config/vx.ini is damaged and the portal server cannot use it: it names no data source (its definition has no DSN= property). If the key store changed, restore the one the entries were written with; otherwise remove the line and add the data source again with tavren configureportalserver."}
  ],
  "list": "DSUSER1 DSUSER2 DSUSER3 DSUSER4 DSUSER5",
  "entries": [
    {"entry": "DSUSER1", "line": 5, "listed": true, "state": "defined", "datasource": "sales",
     "definition": "DSN=sales;UID=amy;PWD=*;DATABASE=sales",
     "definition_pairs": [{"key": "DSN", "value": "sales"}, {"key": "UID", "value": "amy"},
                          {"key": "PWD", "value": "*"}, {"key": "DATABASE", "value": "sales"}],
     "under_retired_key": false, "reason": null},
    {"entry": "DSUSER2", "line": null, "listed": true, "state": "free", "datasource": null, "definition": null,
     "definition_pairs": null, "under_retired_key": null, "reason": null},
    {"entry": "DSUSER3", "line": 6, "listed": true, "state": "damaged", "datasource": null, "definition": null,
     "definition_pairs": null, "under_retired_key": null,
     "reason": "cannot be decrypted: the encrypted text is malformed (its header, base64 or length)"},
    {"entry": "DSUSER4", "line": 7, "listed": true, "state": "damaged", "datasource": null, "definition": null,
     "definition_pairs": null, "under_retired_key": null,
     "reason": "cannot be decrypted: the encrypted text does not match the key (it was altered, or written with another key)"},
    {"entry": "DSUSER5", "line": 9, "listed": true, "state": "damaged", "datasource": null, "definition": null,
     "definition_pairs": null, "under_retired_key": null, "reason": "names no data source (its definition has no DSN= property)"}
  ],
  "unlisted": [
    {"entry": "DSUSER7", "line": 8, "listed": false, "state": "defined", "datasource": "old",
     "definition": "DSN=old;UID=bob;pwd=*",
     "definition_pairs": [{"key": "DSN", "value": "old"}, {"key": "UID", "value": "bob"}, {"key": "pwd", "value": "*"}],
     "under_retired_key": false, "reason": null}
  ]
})json");
  // The scratch path is replaced in the raw text before parsing, since the path differs from run
  // to run and occurs inside many of the strings.
  EXPECT_EQ(expected, nlohmann::json::parse(normalized(r.out, inst_.home(), &none)));
  // Nothing was collected, so the object holds no encrypted text either: where the table shows the
  // encrypted password, the JSON shows "*".
  EXPECT_TRUE(none.empty());
  expectNoPassword(r.out, "the JSON");
}

// Runs that stop before any entry is read: the message, its stream and the
// status, also as the one JSON object --json asks for.
TEST(AdminErrorsTest, EachRefusalHasItsMessageAndStatus) {
  // Three starting points: withList names DSUSER1 but has no line for it, so nothing is defined;
  // noList has an entry but no ZEL_ODBC_DSN_LIST; noFile has the config folder without a vx.ini.
  Installation withList;
  withList.write("ZEL_ODBC_DSN_LIST=DSUSER1\n");
  Installation noList;
  noList.write("OTHER=1\n" + tzntest::entry(1, "DSN=a;PWD=x"));
  Installation noFile;
  struct Case {
    const Installation* inst;
    const char* command;
    std::vector<std::string> words;
    int status;
    const char* number;
  };
  const char* list = "listportaldatasources";
  const char* test = "testportaldatasource";
  // The statuses fall into three groups: 1 when the command's words are wrong, 4 when the words
  // are right but no matching data source is defined, and 8 when the environment file is absent or
  // lacks its list. An option given an empty value counts as one without a value, so both forms of
  // -d expect 402E.
  const Case cases[] = {
      {&withList, list, {"-s", "a"}, 1, "400E"},
      {&withList, list, {"-d"}, 1, "402E"},
      {&withList, test, {}, 1, "214E"},
      {&withList, test, {"-s", "a", "--all"}, 1, "213E"},
      {&withList, test, {"--all", "--timeout", "0"}, 1, "212E"},
      {&withList, test, {"--all"}, 4, "206E"},
      {&withList, test, {"-s", "a"}, 4, "205E"},
      {&noList, list, {}, 8, "051E"},
      {&noList, test, {"-s", "a"}, 8, "051E"},
      {&noFile, list, {}, 8, "020E"},
      {&noFile, test, {"--all"}, 8, "020E"},
      {&withList, list, {"-d", ""}, 1, "402E"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.command) + " " + c.number;
    ProcessResult r = c.inst->tavren(c.command, c.words);
    EXPECT_EQ(c.status, r.status) << what << ": " << r.out << r.err;
    // The last letter of a message number tells its stream: "E" goes to standard error, other
    // letters to standard output.
    const bool error = std::string(c.number).back() == 'E';
    EXPECT_EQ(c.number, tzntest::messageNumbers(error ? r.err : r.out)) << what << ": " << r.out << r.err;
    std::vector<std::string> words = c.words;
    words.push_back("--json");
    // The std::string makes this a comparison of characters; two char pointers would be compared
    // by address. The row with -d "" has the same number and is left out along with the row it is
    // meant for.
    if (c.number == std::string("402E")) continue;  // --json would be the missing value
    r = c.inst->tavren(c.command, words);
    EXPECT_EQ(c.status, r.status) << what << " --json: " << r.out << r.err;
    EXPECT_EQ("", r.err) << what << " --json";
    // The first line feed has to be the last character: in the three characters {} plus line feed
    // it is found at 2, which is size 3 less 1. Empty output gives npos on both sides, and is
    // caught by the object check after the parse.
    EXPECT_EQ(r.out.size() - 1, r.out.find('\n')) << what << ": one line: " << r.out;
    // With exceptions off, text that is not JSON gives a discarded value, which is no object, so
    // the ASSERT can show the output instead of the test ending in an exception.
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << what << ": " << r.out;
    EXPECT_EQ(c.status, j["status"]) << what << r.out;
    EXPECT_EQ(c.number, j["number"]) << what << r.out;
    bool among = false;  // the outcome is one of the run's lines
    for (const nlohmann::json& m : j["messages"]) among = among || m["number"] == c.number;
    EXPECT_TRUE(among) << what << r.out;
  }
}

// An installation with one data source the driver manager does not know
// (it answers IM002 itself, no driver or server needed), and the driver
// manager's own files empty, so nothing of this machine's ODBC setup counts.
// Its key store is its own: one of the runs replaces the key.
class DriverManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tzntest::writeWholeFile(odbc_.file("odbc.ini"), "");
    tzntest::writeWholeFile(odbc_.file("odbcinst.ini"), "");
    // configureportalserver fills a free name of the list, so the list has to be there first.
    inst_.write("ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\n");
    // Run with env() so that the entry is written with the same key store the tests read it with.
    // A failed ASSERT in SetUp keeps the test body from running on a half-made installation.
    const ProcessResult r = inst_.tavren(
        "configureportalserver", {"-s", "missing", "-f", "-p", "UID=app", std::string("PWD=") + kPlainPassword},
        env());
    ASSERT_EQ(0, r.status) << r.out << r.err;
  }
  // ODBCINI names a file, while ODBCSYSINI names the folder in which unixODBC looks for
  // odbcinst.ini. The list is built anew on each call, so a test may append to its copy.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"ODBCINI", odbc_.file("odbc.ini")}, {"ODBCSYSINI", odbc_.path()}, {"TAVREN_KEYSTORE", odbc_.file("keys")}};
  }
  tzntest::TempDir odbc_;
  Installation inst_;
};

// Every run loads both modules, but only a connection loads the driver
// manager: glibc's loader lists each object it opens under LD_DEBUG=files.
TEST_F(DriverManagerTest, OnlyAConnectionLoadsTheDriverManager) {
  struct Case {
    std::vector<std::string> words;  // command and its words
    int status;
    bool loads;
  };
  // The rows run in order on one installation. rotateportalkey replaces the key before the last
  // row, which must still be able to read the entry to get as far as the driver manager.
  const Case cases[] = {
      {{"--version"}, 0, false},
      {{"help"}, 0, false},
      {{"help", "testportaldatasource"}, 0, false},
      {{"listportaldatasources"}, 0, false},
      {{"configureportalserver", "-s", "missing", "-v"}, 0, false},
      {{"rotateportalkey", "-f"}, 0, false},
      {{"testportaldatasource", "-s", "nosuch"}, 4, false},  // not defined: nothing to connect to
      {{"testportaldatasource", "-s", "missing"}, 9, true},  // the driver manager's own IM002
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& w : c.words) what += " " + w;
    // A new folder for each row, so that the listing of one run is not taken for that of another.
    tzntest::TempDir trace;
    auto env = this->env();
    env.emplace_back("LD_DEBUG", "files");
    // The loader adds the process id to this name and writes one file per process, which is why
    // the folder is listed below and its files are joined.
    env.emplace_back("LD_DEBUG_OUTPUT", trace.file("ld"));
    // The first word is passed as the command, so a row needs at least one word.
    const std::vector<std::string> rest(c.words.begin() + 1, c.words.end());
    const ProcessResult r = inst_.tavren(c.words.front(), rest, env);
    EXPECT_EQ(c.status, r.status) << what << ": " << r.out << r.err;
    std::string listing;
    for (const std::string& name : tzntest::listDir(trace.path())) listing += tzntest::readWholeFile(trace.file(name));
    // Proves that the trace worked. On an empty listing every "not loaded" check below would pass
    // without having tested anything.
    ASSERT_NE(std::string::npos, listing.find("portaladmin.so")) << what << ": no loader listing";
    for (const char* library : {"libodbc.so", "libodbcinst.so", "libltdl.so", "odbcconnect.so"}) {
      // Checked in both directions: absent in the rows that do not connect, and present in the one
      // that does.
      EXPECT_EQ(c.loads, listing.find(library) != std::string::npos) << what << ": " << library;
    }
  }
}

// A copy of the built tree, run without overrides as an installation is;
// the connection library is taken away or spoilt in the copy, or the driver
// manager hidden from the run (a private mount namespace, as root only).
// Each names what is missing and what to do, with status 9, and tests
// nothing.
TEST_F(DriverManagerTest, AMissingConnectionLibraryOrDriverManagerIsNamed) {
  namespace fs = std::filesystem;
  const fs::path build = fs::path(tzntest::binDir()).parent_path();
  tzntest::TempDir copy;
  const fs::path root(copy.path());
  fs::create_directories(root / "bin");
  fs::create_directories(root / "lib");
  fs::create_directories(root / "share");
  fs::copy(build / "bin" / "tavren", root / "bin" / "tavren");
  for (const fs::directory_entry& e : fs::directory_iterator(build / "lib")) {
    if (e.path().filename() == "static") continue;  // the build's archives: no part of an installation
    // Links are copied as links, so a versioned library name in the copy stays a link rather than
    // becoming a second file.
    fs::copy(e.path(), root / "lib" / e.path().filename(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  fs::copy(build / "share" / "tavren", root / "share" / "tavren", fs::copy_options::recursive);
  const std::string library = (root / "lib" / "tavren" / "portaladmin" / "odbcconnect.so").string();
  // Tries out whether this user may make a mount in a namespace of its own. Binding /dev/null over
  // itself changes nothing, and the namespace ends with the process.
  const bool canMount =
      tzntest::runProcess({"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind /dev/null /dev/null"}).status == 0;

  enum class Change { None, HideDriverManager, Remove, Spoil };
  struct Case {
    const char* name;
    Change change;  // made to the copy before the run, and kept for the next rows
    const char* errNumbers;
    const char* outNumbers;
    std::vector<std::string> texts;  // each on standard error
  };
  // The order of the rows matters because the changes to the copy stay. The row that hides the
  // driver manager runs ldd on the connection library, so it has to come before the row that
  // removes it, and the last row writes the file anew. Only the first row reaches a connection
  // attempt, so only it has the 209I summary; the others have nothing on standard output.
  const Case cases[] = {
      {"the copy as it is", Change::None, "204E", "209I", {"SQLSTATE IM002"}},
      {"driver manager hidden", Change::HideDriverManager, "210E", "",
       {"could not be loaded", "libodbc.so.2: ", "apt-get install unixodbc"}},
      {"connection library removed", Change::Remove, "211E", "",
       {"The connection library " + library + " of tavren is missing", "Reinstall tavren"}},
      {"connection library not a library", Change::Spoil, "210E", "",
       {"could not be loaded", library + ": ", "apt-get install unixodbc", "reinstall tavren"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {(root / "bin" / "tavren").string(), "testportaldatasource", "--all"};
    if (c.change == Change::Remove) fs::remove(library);
    if (c.change == Change::Spoil) tzntest::writeWholeFile(library, "not a shared object\n");
    // The run is wrapped in a shell that gets "sh" as $0, the library as $1 and the tavren command
    // after it. sed takes the path from ldd's line, so "libodbc.so.2 => /usr/lib/libodbc.so.2
    // (0x...)" gives /usr/lib/libodbc.so.2. With -e the script stops if no path is found, rather
    // than testing with the driver manager in view. shift drops the library and exec then runs
    // tavren inside the namespace.
    if (c.change == Change::HideDriverManager) {
      if (!canMount) {
        std::printf("not run: %s (no private mount namespace for this user)\n", c.name);
        continue;
      }
      // The driver manager's file, where the connection library's loader
      // finds it, covered by an empty one for this run alone.
      argv.insert(argv.begin(), {"/usr/bin/unshare", "-m", "/bin/sh", "-ec",
                                 "lib=$(ldd \"$1\" | sed -n 's/^[[:space:]]*libodbc[.]so[.]2 => \\([^ ]*\\) .*/\\1/p')\n"
                                 "test -n \"$lib\"\nmount --bind /dev/null \"$lib\"\nshift\nexec \"$@\"\n",
                                 "sh", library});
    }
    auto env = this->env();
    // The copy's own binary is started here and not through Installation::tavren, so its home has
    // to be given by hand.
    env.emplace_back("TAVRENHOME", inst_.home());
    // Were these two to carry over from the test run, the tool could take its modules from
    // elsewhere and not notice what was done to the copy.
    for (const char* name : {"TAVREN_MODULES", "TAVREN_CATALOGS"}) env.emplace_back(name, tzntest::kUnset);
    const ProcessResult r = tzntest::runProcess(argv, "", env, 60);
    EXPECT_EQ(9, r.status) << c.name << ": " << r.out << r.err;
    EXPECT_EQ(c.errNumbers, tzntest::messageNumbers(r.err)) << c.name << ": " << r.err;
    EXPECT_EQ(c.outNumbers, tzntest::messageNumbers(r.out)) << c.name << ": " << r.out;
    for (const std::string& text : c.texts) {
      EXPECT_NE(std::string::npos, r.err.find(text)) << c.name << " lacks [" << text << "]: " << r.err;
    }
    expectNoPassword(r.out + r.err, c.name);
  }
}

// As root, the ODBC configuration and the driver it names are used only
// when nobody but root could have chosen them: each set-up names the file
// that is refused (215E, status 8) before the driver manager is loaded.
TEST_F(DriverManagerTest, RootRefusesODBCConfigurationOthersCouldHaveChosen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only a root run refuses another user's ODBC configuration";
  // chown takes the number as it is; no account with this id has to exist.
  constexpr uid_t kOther = 64601;
  const std::string odbcIni = odbc_.file("odbc.ini");
  const std::string odbcinst = odbc_.file("odbcinst.ini");
  const std::string library = odbc_.file("driver.so");
  struct Case {
    const char* what;
    std::string odbcIni;   // contents
    std::string odbcinst;  // contents
    std::string owned;     // the file given to kOther, or ""
    mode_t mode;           // the mode of the refused file (or of library when none is refused)
    std::string refused;   // the file 215E names, "" when the run goes on to the driver manager
  };
  // Each refused row departs from an acceptable set-up in one point, either the owner or the mode,
  // so the refusal can have only that cause. The library is reached once directly from odbc.ini
  // and once through the driver name Fake in odbcinst.ini. In the last row nothing is wrong with
  // owner or mode, which shows that the check lets a proper configuration pass.
  const Case cases[] = {
      {"odbc.ini of another user", "", "", odbcIni, 0644, odbcIni},
      {"odbc.ini writable by others", "", "", "", 0666, odbcIni},
      {"odbcinst.ini writable by the group", "", "", "", 0664, odbcinst},
      {"driver library of another user, named in odbc.ini", "[missing]\nDriver=" + library + "\n", "", library,
       0755, library},
      {"driver library writable by others, named in odbcinst.ini", "[missing]\nDriver=Fake\n",
       "[Fake]\nDriver=" + library + "\n", "", 0777, library},
      {"all root's and closed to others", "[missing]\nDriver=Fake\n", "[Fake]\nDriver=" + library + "\n", "", 0755,
       ""},
  };
  for (const Case& c : cases) {
    // All three files are written again for each row, so that a row starts from its own contents
    // and not from those of the row before.
    tzntest::writeWholeFile(odbcIni, c.odbcIni, 0644);
    tzntest::writeWholeFile(odbcinst, c.odbcinst, 0644);
    tzntest::writeWholeFile(library, "not a shared object\n", 0755);
    // The mode goes to the file that should be refused. With none refused it goes to the library,
    // which then has 0755.
    const std::string target = c.refused.empty() ? library : c.refused;
    ASSERT_EQ(0, ::chmod(target.c_str(), c.mode)) << c.what;
    if (!c.owned.empty()) {
      ASSERT_EQ(0, ::chown(c.owned.c_str(), kOther, kOther)) << c.what;
    }
    const ProcessResult r = inst_.tavren("testportaldatasource", {"-s", "missing"}, env());
    if (c.refused.empty()) {
      // Still a failure, but a later one: the driver file is not a shared object, so the
      // connection fails with status 9 once the configuration has been accepted.
      EXPECT_EQ(9, r.status) << c.what << ": " << r.out << r.err;
      EXPECT_EQ(std::string::npos, r.err.find("215E")) << c.what << ": " << r.err;
    } else {
      EXPECT_EQ(8, r.status) << c.what << ": " << r.out << r.err;
      EXPECT_EQ("215E", tzntest::messageNumbers(r.err)) << c.what << ": " << r.err;
      // The quotes around the path make sure that exactly this file is named.
      EXPECT_NE(std::string::npos, r.err.find("'" + c.refused + "'")) << c.what << ": " << r.err;
      EXPECT_EQ("", r.out) << c.what;
    }
    ::chown(target.c_str(), 0, 0);
  }
}

// The connection tests share one server; each test has its own
// installation and odbc.ini.
class ConnectionTest : public ::testing::Test {
 protected:
  // An exception is kept as text instead of leaving this function, and SetUp then fails each test
  // with it. server_ may be set even so, when the server started but a CREATE ROLE failed; the
  // teardown deletes both pointers, and deleting a null one does nothing.
  static void SetUpTestSuite() {
    try {
      server_ = new tzntest::PgServer();
      server_->sql("CREATE ROLE plainuser LOGIN PASSWORD '" + std::string(kPlainPassword) + "'");
      server_->sql("CREATE ROLE app LOGIN PASSWORD '" + std::string(kBracedPassword) + "'");
    } catch (const std::exception& e) {
      startError_ = new std::string(e.what());
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    // Both pointers are cleared because GoogleTest can run the suite again in the same process, as
    // with --gtest_repeat, and an old startError_ would then fail the new run.
    server_ = nullptr;
    delete startError_;
    startError_ = nullptr;
  }

  void SetUp() override {
    // The streamed part is evaluated only when the assertion fails, so the null pointer is not
    // dereferenced after a good start.
    ASSERT_EQ(nullptr, startError_) << *startError_;
    // Ends in "Port=" so that each section adds its own port. "down" gets a free local port on
    // which nothing listens, and there is no section for "missing", which is what brings the
    // driver manager's IM002.
    const std::string pg = "Driver=PostgreSQL Unicode\nServername=127.0.0.1\nDatabase=postgres\nPort=";
    const std::string port = std::to_string(server_->port());
    // The driver manager's files, in the scratch folder only.
    tzntest::writeWholeFile(odbc_.file("odbcinst.ini"),
                            "[PostgreSQL Unicode]\nDriver=psqlodbcw.so\n[SQLite3]\nDriver=libsqlite3odbc.so\n");
    tzntest::writeWholeFile(odbc_.file("odbc.ini"),
                            "[good]\n" + pg + port + "\n[good2]\n" + pg + port + "\n[braced]\n" + pg + port +
                                "\n[wrong]\n" + pg + port + "\n[down]\n" + pg +
                                std::to_string(tzntest::freeLocalPort()) + "\n[lite]\nDriver=SQLite3\nDatabase=" +
                                odbc_.file("lite.db") + "\n");
    // add() takes the next free name, so the first source added in a test is DSUSER1, the second
    // DSUSER2 and so on. The tests check these names, and none adds more than the eight there are.
    inst_.write("ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3 DSUSER4 DSUSER5 DSUSER6 DSUSER7 DSUSER8\n");
  }

  // Tracing is on for everything, so that test() can search the trace for passwords as well. add()
  // does not use these variables; the trace is that of the connection runs.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"ODBCINI", odbc_.file("odbc.ini")}, {"ODBCSYSINI", odbc_.path()}, {"TAVREN_TRACE", "ALL"},
            {"TAVREN_TRACE_FILE", odbc_.file("trace")}};
  }

  // Adds the data source as the next entry with configureportalserver.
  void add(const std::string& name, std::vector<std::string> properties) {
    std::vector<std::string> words = {"-s", name, "-f", "-p"};
    words.insert(words.end(), properties.begin(), properties.end());
    const ProcessResult r = inst_.tavren("configureportalserver", words);
    // A failed ASSERT in a helper leaves only the helper, so the test body goes on and its own
    // checks then report too.
    ASSERT_EQ(0, r.status) << name << ": " << r.out << r.err;
  }

  // Every connection run of this suite goes through here, and so each has both streams and the
  // trace searched for passwords, whatever its outcome. A trace file that was not written counts
  // as empty.
  ProcessResult test(std::vector<std::string> words) {
    const ProcessResult r = inst_.tavren("testportaldatasource", words, env());
    expectNoPassword(r.out, "standard output");
    expectNoPassword(r.err, "standard error");
    expectNoPassword(tzntest::fileExists(odbc_.file("trace")) ? tzntest::readWholeFile(odbc_.file("trace")) : "",
                     "the trace");
    return r;
  }

  static tzntest::PgServer* server_;
  static std::string* startError_;
  tzntest::TempDir odbc_;
  Installation inst_;
};

tzntest::PgServer* ConnectionTest::server_ = nullptr;
std::string* ConnectionTest::startError_ = nullptr;

TEST_F(ConnectionTest, EachOutcomeHasItsMessageAndStatus) {
  add("good", {"UID=plainuser", std::string("PWD=") + kPlainPassword});
  add("braced", {"UID=app", kBracedWord});
  add("wrong", {"UID=app", std::string("PWD=") + kWrongPassword});
  add("down", {"UID=app", std::string("PWD=") + kPlainPassword});
  add("missing", {"UID=app", std::string("PWD=") + kPlainPassword});
  add("lite", {"UID=nobody"});
  struct Case {
    const char* name;
    int status;
    const char* number;
    std::vector<const char*> texts;  // each in the message line
  };
  // "wrong" and "down" share SQLSTATE 08001 and still need different messages, 202E and 203E, so
  // the state alone cannot tell a refused login from an unreachable server. The password of "down"
  // is not the one app has, which does not matter because no server gets to see it. "nosuch" is
  // never added and ends with 4 before a connection is tried.
  const Case cases[] = {
      {"good", 0, "201I", {"The data source good (DSUSER1 of ", ") connected: PostgreSQL "}},
      {"braced", 0, "201I", {"The data source braced (DSUSER2 of ", ") connected: PostgreSQL "}},
      {"wrong", 9, "202E", {"refused the login", "SQLSTATE 08001", "password authentication failed for user \"app\""}},
      {"down", 9, "203E", {"could not be reached", "SQLSTATE 08001", "Connection refused"}},
      {"missing", 9, "204E", {"could not connect", "SQLSTATE IM002", "Data source name not found"}},
      {"lite", 0, "201I", {"The data source lite (DSUSER6 of ", ") connected: SQLite 3."}},
      {"nosuch", 4, "205E", {"The data source nosuch is not defined in "}},
  };
  for (const Case& c : cases) {
    const ProcessResult r = test({"-s", c.name, "--timeout", "5"});
    EXPECT_EQ(c.status, r.status) << c.name << ": " << r.out << r.err;
    // Both choices are strings of r, so the reference binds to one of them without a copy and is
    // valid as long as r is.
    const std::string& stream = std::string(c.number).back() == 'E' ? r.err : r.out;
    // Both streams together hold just this one number, so nothing else was reported on the other
    // one.
    EXPECT_EQ(std::string(c.number), tzntest::messageNumbers(r.out + r.err)) << c.name << ": " << r.out << r.err;
    for (const char* text : c.texts) {
      EXPECT_NE(std::string::npos, stream.find(text)) << c.name << " lacks [" << text << "]: " << stream;
    }
    // The driver's text ends one sentence, and the message's own goes on,
    // all on the message's one line.
    for (const char* doubled : {"?.", "!.", "..", ": ."}) {
      EXPECT_EQ(std::string::npos, stream.find(doubled)) << c.name << ": " << stream;
    }
    EXPECT_EQ(stream.size() - 1, stream.find('\n')) << c.name << ": " << stream;
  }
}

// The same data source, connected while its server runs, is unreachable once
// the server is stopped, and the message says so rather than blaming the login.
TEST_F(ConnectionTest, AStoppedServerIsUnreachableNotARefusedLogin) {
  // A server of its own, since stopping the shared one would break the tests that run after this
  // one.
  tzntest::PgServer own;
  own.sql("CREATE ROLE plainuser LOGIN PASSWORD '" + std::string(kPlainPassword) + "'");
  // Replaces the odbc.ini written by SetUp; only [own] is known in this test.
  tzntest::writeWholeFile(odbc_.file("odbc.ini"), "[own]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\n"
                                                  "Database=postgres\nPort=" + std::to_string(own.port()) + "\n");
  add("own", {"UID=plainuser", std::string("PWD=") + kPlainPassword});
  ProcessResult r = test({"-s", "own", "--timeout", "5"});
  // The first run has to succeed. Only then can the failure of the second be put down to the
  // stopped server and not to a wrong definition.
  ASSERT_EQ(0, r.status) << r.out << r.err;
  own.stop();
  r = test({"-s", "own", "--timeout", "5"});
  EXPECT_EQ(9, r.status) << r.out << r.err;
  EXPECT_EQ("203E", tzntest::messageNumbers(r.err)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("could not be reached after ")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("login")) << r.err;
}

// A server that takes the connection but never answers: only the login
// timeout ends the wait, and the run reports it instead of hanging.
TEST_F(ConnectionTest, AServerThatNeverAnswersEndsAtTheLoginTimeout) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_LE(0, listener);
  // The port stays 0, so bind picks a free one and getsockname reads it back; ntohs turns it into
  // the number written to odbc.ini.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  ASSERT_EQ(0, listen(listener, 8));  // the kernel completes the handshake; nobody reads
  tzntest::writeWholeFile(odbc_.file("odbc.ini"), "[silent]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\n"
                                                  "Database=postgres\nPort=" + std::to_string(ntohs(address.sin_port)) + "\n");
  add("silent", {"UID=plainuser", std::string("PWD=") + kPlainPassword});
  const ProcessResult r = test({"-s", "silent", "--timeout", "1"});
  // Closed only after the run. Without the listener the connection would be refused at once and
  // the login timeout would not be tested.
  close(listener);
  EXPECT_EQ(9, r.status) << r.out << r.err;
  EXPECT_EQ("203E", tzntest::messageNumbers(r.err)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("timeout expired")) << r.err;
}

TEST_F(ConnectionTest, JsonCarriesTheDatabaseOrTheDiagnostics) {
  add("good", {"UID=plainuser", std::string("PWD=") + kPlainPassword});
  add("wrong", {"UID=app", std::string("PWD=") + kWrongPassword});
  ProcessResult r = test({"-s", "good", "--json"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ("good", j["datasource"]);
  EXPECT_EQ("DSUSER1", j["entry"]);
  EXPECT_EQ("201I", j["number"]);
  // Stops the test before results[0] is used on an array that may be empty.
  ASSERT_EQ(1u, j["results"].size()) << r.out;
  // A reference into j, so it may be used only until j is assigned the second run's object below.
  const nlohmann::json& good = j["results"][0];
  EXPECT_EQ("connected", good["outcome"]);
  EXPECT_EQ("PostgreSQL", good["dbms"]);
  EXPECT_TRUE(good["version"].is_string()) << r.out;
  // The definition is shown in the order it was stored, DSN first, with the password masked.
  EXPECT_EQ("DSN=good;UID=plainuser;PWD=*", good["definition"]);
  r = test({"-s", "wrong", "--json"});
  EXPECT_EQ(9, r.status) << r.err;
  j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ("202E", j["number"]);
  EXPECT_NE(std::string::npos, j["message"].get<std::string>().find("password authentication failed")) << r.out;
  ASSERT_EQ(1u, j["results"].size()) << r.out;
  EXPECT_EQ("login refused", j["results"][0]["outcome"]);
  EXPECT_TRUE(j["results"][0]["dbms"].is_null()) << r.out;
  EXPECT_EQ("08001", j["results"][0]["diagnostics"][0]["sqlstate"]);
}

// "wrong" is the third of five, with good2 and lite behind it, so the four 201I show that a
// failure does not end the run. The summary 209I comes last on standard output, and one failed
// source is enough for status 9.
TEST_F(ConnectionTest, AllTestsEveryDefinedSourceAndFailsWhenOneDoes) {
  add("good", {"UID=plainuser", std::string("PWD=") + kPlainPassword});
  add("braced", {"UID=app", kBracedWord});
  add("wrong", {"UID=app", std::string("PWD=") + kWrongPassword});
  add("good2", {"UID=plainuser", std::string("PWD=") + kPlainPassword});
  add("lite", {"UID=nobody"});
  const ProcessResult r = test({"--all"});
  EXPECT_EQ(9, r.status) << r.out << r.err;
  EXPECT_EQ("201I 201I 201I 201I 209I", tzntest::messageNumbers(r.out)) << r.out;
  EXPECT_EQ("202E", tzntest::messageNumbers(r.err)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("The data source wrong (DSUSER3 of ")) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("209I 4 of 5 data sources of ")) << r.out;
  // The counts add up: 4 connected and 1 that did not make the 5 defined sources. The three names
  // of the list left free are not counted as untestable entries.
  EXPECT_NE(std::string::npos, r.out.find("; 1 did not, and 0 entries could not be tested.")) << r.out;
}

}  // namespace
