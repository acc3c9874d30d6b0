// listportaldatasources run in this process on scratch installations whose
// entries were written with the real cipher and a key store of the suite's
// own: each state an entry can be in (under the current key, under a key a
// rotation retired, in the clear, free, written with a key the store no
// longer has, holding a zero byte) has its row in the table and its JSON
// fields, and the file's shape (no list, an empty list, names repeated,
// damaged entries the list leaves out, an empty file) decides the run's
// status and outcome.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "configfile/rotation.h"
#include "portaladmin/portaladmin.h"
#include "tests/support/envfile.h"
#include "tests/support/testsupport.h"
#include "tzn/cry.h"

namespace {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string withoutHome(std::string text, const std::string& home) {
  for (std::string::size_type at; (at = text.find(home)) != std::string::npos;) text.replace(at, home.size(), "HOME");
  return text;
}

// The cells of the table row that begins with key (columns are two or more
// blanks apart; a cell holds single blanks only), or none.
std::vector<std::string> rowOf(const std::string& table, const std::string& key) {
  const std::string::size_type at = table.find("\n" + key + " ");
  if (at == std::string::npos) return {};
  const std::string line = table.substr(at + 1, table.find('\n', at + 1) - at - 1);
  std::vector<std::string> cells;
  std::string::size_type start = 0;
  while (start < line.size()) {
    std::string::size_type gap = line.find("  ", start);
    if (cells.size() == 4 || gap == std::string::npos) gap = line.size();
    cells.push_back(line.substr(start, gap - start));
    start = line.find_first_not_of(' ', gap);
    if (start == std::string::npos) break;
  }
  return cells;
}

class ListingRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tzntest::SuiteKeystore::open(); }
  static void TearDownTestSuite() { tzntest::SuiteKeystore::close(); }

  void SetUp() override { tzntest::makeDirs(home_.file("config")); }
  void write(const std::string& text) const { tzntest::writeWholeFile(home_.file("config/vx.ini"), text, 0600); }

  RunResult list(bool json) const {
    std::vector<std::string> words = {"-d", home_.path()};
    if (json) words.push_back("--json");
    tzntest::RequestBuffer request;
    RunResult r;
    tzntest::StreamCapture out(1);
    tzntest::StreamCapture err(2);
    r.status = padmin::listDatasources(words, request.req());
    r.err = withoutHome(err.finish(), home_.path());
    r.out = withoutHome(out.finish(), home_.path());
    return r;
  }

  tzntest::TempDir home_;
};

// An entry encrypted under a key name of its own, whose key is then
// removed from the store: a value whose key is gone.
std::string underAKeyNoLongerThere(int n, const std::string& properties) {
  const std::string plain = "\"" + properties + "\"";
  char* out = nullptr;
  std::uint32_t length = 0;
  if (CRY_Encrypt(plain.data(), static_cast<std::uint32_t>(plain.size()), &out, &length, "GONEKEY", "GONEKEY") !=
      CRY_OK) {
    return "<unencryptable>";
  }
  const std::string text(out, length);
  CRY_Free(out);
  char* path = nullptr;
  if (CRY_KeyFilePath("GONEKEY", &path, &length) == CRY_OK) {
    ::unlink(std::string(path, length).c_str());
    CRY_Free(path);
  }
  return "DSUSER" + std::to_string(n) + "=" + text;
}

// Every state as a row of the table and as its JSON fields. The retired
// key is retired as a rotation does it: another installation sharing the
// key store rotates after the entry was written.
TEST_F(ListingRun, EachStateHasItsRowAndItsJsonFields) {
  const std::string retired = tzntest::entry(2, "DSN=old;UID=bob;PWD=Retired-pw1");
  {
    tzntest::TempDir other;
    tzntest::makeDirs(other.file("config"));
    tzntest::writeWholeFile(other.file("config/vx.ini"), "ZEL_ODBC_DSN_LIST=DSUSER1\n" +
                                                             tzntest::entry(1, "DSN=x;PWD=y") + "\n", 0600);
    tzntest::RequestBuffer request;
    KeyRotation rotation;
    ASSERT_EQ(STATUS_OK, rotateEnvironmentKey(TZN::String(other.file("config/vx.ini").c_str()), false, rotation,
                                              request.req()))
        << rotation.reason << request.text();
    ASSERT_FALSE(rotation.retiredKey.empty());
  }
  write("ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3 DSUSER4 DSUSER5 DSUSER6\n" +
        tzntest::entry(1, "DSN=sales;UID=amy;PWD=Current-pw1") + "\n" + retired + "\n" +
        "DSUSER3=\"DSN=plain;UID=cy;PWD=Clear-pw1\"\n" + underAKeyNoLongerThere(5, "DSN=lost;PWD=Lost-pw1") + "\n" +
        std::string("DSUSER6=\"DSN=cut;SRV=a\0b;PWD=Cut-pw1\"\n", 36));
  const nlohmann::ordered_json null;
  struct Case {
    const char* key;
    nlohmann::ordered_json line;
    const char* state;      // in the JSON
    const char* cell;       // the table's STATE cell
    const char* datasource; // "" for none
    std::string password;   // of a defined entry: its encryption in the table decrypts to it
    nlohmann::ordered_json definition;
    nlohmann::ordered_json retired;
    nlohmann::ordered_json reason;
  };
  const std::string lost = "cannot be decrypted: the key it was written with is missing from the key store or cannot be used";
  const std::string cut = "holds a zero byte (a damaged line): its definition would end there";
  const Case cases[] = {
      {"DSUSER1", 2, "defined", "defined", "sales", "Current-pw1", "DSN=sales;UID=amy;PWD=*", false, null},
      {"DSUSER2", 3, "defined", "under a retired key", "old", "Retired-pw1", "DSN=old;UID=bob;PWD=*", true, null},
      {"DSUSER3", 4, "defined", "defined", "plain", "Clear-pw1", "DSN=plain;UID=cy;PWD=*", false, null},
      {"DSUSER4", null, "free", "free", "", "", null, null, null},
      {"DSUSER5", 5, "damaged", "damaged", "", "", null, null, lost},
      {"DSUSER6", 6, "damaged", "damaged", "", "", null, null, cut},
  };

  const RunResult table = list(false);
  EXPECT_EQ(8, table.status);
  EXPECT_EQ("101E 101E", tzntest::messageNumbers(table.err)) << table.err;
  const RunResult machine = list(true);
  EXPECT_EQ(8, machine.status);
  // Only the key store's own line, which names the missing key file: every
  // message of the run is in the object.
  EXPECT_EQ("", tzntest::messageNumbers(machine.err)) << machine.err;
  EXPECT_NE(std::string::npos, machine.err.find("GONEKEY.key' is missing")) << machine.err;
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(machine.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << machine.out;
  ASSERT_EQ(std::size(cases), j["entries"].size()) << machine.out;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.key);
    const bool defined = std::string(c.state) == "defined";
    const std::vector<std::string> row = rowOf(table.out, c.key);
    ASSERT_EQ(5u, row.size()) << table.out;
    EXPECT_EQ(c.line.is_null() ? "-" : std::to_string(c.line.get<int>()), row[1]);
    EXPECT_EQ(c.cell, row[2]);
    EXPECT_EQ(defined ? c.datasource : "-", row[3]);
    if (defined) {
      // The password encrypted afresh under the current key, never in the clear.
      const std::string::size_type at = row[4].find("PWD={AES256:TVPORTL}");
      ASSERT_NE(std::string::npos, at) << row[4];
      std::string plain;
      EXPECT_TRUE(tzntest::decrypt(row[4].substr(at + 4), &plain)) << row[4];
      EXPECT_EQ(c.password, plain);
    } else {
      EXPECT_EQ(c.reason.is_null() ? "-" : c.reason.get<std::string>(), row[4]);
    }

    nlohmann::ordered_json expected;
    expected["entry"] = c.key;
    expected["line"] = c.line;
    expected["listed"] = true;
    expected["state"] = c.state;
    expected["datasource"] = defined ? nlohmann::ordered_json(c.datasource) : null;
    expected["definition"] = c.definition;
    expected["definition_pairs"] = null;
    if (defined) {
      expected["definition_pairs"] = nlohmann::ordered_json::array();
      for (const std::string& pair : {std::string("DSN"), std::string("UID"), std::string("PWD")}) {
        const std::string text = c.definition.get<std::string>();
        const std::string::size_type at = text.find(pair + "=") + pair.size() + 1;
        expected["definition_pairs"].push_back({{"key", pair}, {"value", text.substr(at, text.find(';', at) - at)}});
      }
    }
    expected["under_retired_key"] = c.retired;
    expected["reason"] = c.reason;
    EXPECT_EQ(expected, j["entries"][k]);
  }
  for (const char* password : {"Current-pw1", "Retired-pw1", "Clear-pw1", "Lost-pw1", "Cut-pw1"}) {
    EXPECT_EQ(std::string::npos, (table.out + table.err + machine.out).find(password)) << password;
  }
}

// The file's shape decides the status and the outcome: only a listed
// damaged entry, a missing list (the line meant to be it named) or a file
// that cannot be read fails the run. The table says what the list is, and
// each name counts once.
TEST_F(ListingRun, OnlyAListedDamagedEntryOrNoListFailsTheRun) {
  const std::string sales = tzntest::entry(1, "DSN=sales;PWD=x1");
  const std::string malformed = "DSUSER3={AES256:TVPORTL}AAAA";
  struct Case {
    const char* what;
    std::string file;
    int status;
    const char* outNumbers;  // of the table run
    const char* errNumbers;
    const char* number;      // the JSON run's outcome
    std::vector<std::string> listed;    // the JSON's entries
    std::vector<std::string> unlisted;  // and its unlisted ones
    std::string said;                   // a line of the table run's output
  };
  const Case cases[] = {
      {"every entry defined", "ZEL_ODBC_DSN_LIST=DSUSER1\n" + sales + "\n", 0, "100I", "", "100I", {"DSUSER1"}, {},
       "100I ZEL_ODBC_DSN_LIST of HOME/config/vx.ini names 1 entries: 1 defined, 0 free, 0 damaged."},
      {"a damaged entry the list leaves out", "ZEL_ODBC_DSN_LIST=DSUSER1\n" + sales + "\n" + malformed + "\n", 0,
       "100I 103I", "", "100I", {"DSUSER1"}, {"DSUSER3"}, "DSUSER3  3     damaged  -"},
      {"a listed damaged entry", "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER3\n" + sales + "\n" + malformed + "\n", 8, "100I",
       "101E", "101E", {"DSUSER1", "DSUSER3"}, {}, "0 free, 1 damaged."},
      {"no list", sales + "\n" + malformed + "\n", 8, "103I", "051E", "051E", {}, {"DSUSER1", "DSUSER3"},
       "(the file has no ZEL_ODBC_DSN_LIST line)"},
      // The line meant to be the list is named, with what to write.
      {"an empty list line", "\nZEL_ODBC_DSN_LIST=\n" + sales + "\n", 8, "103I", "053E", "053E", {}, {"DSUSER1"},
       "053E Line 2 of HOME/config/vx.ini is ZEL_ODBC_DSN_LIST= with no entry names after the \"=\"."},
      {"the list's key written otherwise", "Zel_Odbc_Dsn_List =DSUSER1\n" + sales + "\n", 8, "103I", "052E", "052E",
       {}, {"DSUSER1"}, "052E Line 1 of HOME/config/vx.ini has the key \"Zel_Odbc_Dsn_List \", which is not"},
      {"a list that names no entry", "ZEL_ODBC_DSN_LIST=FOO\n" + sales + "\n", 0, "100I 103I", "", "100I", {},
       {"DSUSER1"}, "(the list names no DSUSER entry)"},
      {"names repeated and words that name no entry", "ZEL_ODBC_DSN_LIST=DSUSER1 FOO DSUSER DSUSER1 dsuser2\n" + sales +
       "\n", 0, "100I", "", "100I", {"DSUSER1"}, {}, "names 1 entries"},
      {"an empty file", "", 8, "", "020E", "020E", {}, {}, "020E The environment file HOME/config/vx.ini could not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.file);
    const RunResult table = list(false);
    EXPECT_EQ(c.status, table.status) << table.out << table.err;
    EXPECT_EQ(c.outNumbers, tzntest::messageNumbers(table.out)) << table.out;
    EXPECT_EQ(c.errNumbers, tzntest::messageNumbers(table.err)) << table.err;
    EXPECT_NE(std::string::npos, (table.out + table.err).find(c.said)) << table.out << table.err;

    const RunResult machine = list(true);
    EXPECT_EQ(c.status, machine.status);
    const nlohmann::json j = nlohmann::json::parse(machine.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << machine.out;
    EXPECT_EQ(c.status, j["status"]);
    EXPECT_EQ(c.number, j["number"]);
    EXPECT_EQ("HOME/config/vx.ini", j["file"]);
    std::vector<std::string> listed;
    for (const nlohmann::json& e : j["entries"]) listed.push_back(e["entry"]);
    EXPECT_EQ(c.listed, listed);
    std::vector<std::string> unlisted;
    for (const nlohmann::json& e : j["unlisted"]) {
      unlisted.push_back(e["entry"]);
      EXPECT_EQ(false, e["listed"]);
    }
    EXPECT_EQ(c.unlisted, unlisted);
  }
}

}  // namespace
