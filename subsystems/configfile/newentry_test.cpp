// New datasource entries: the choice of the entry number and the insert.
#include <gtest/gtest.h>

#include "tests/support/testsupport.h"

#include <cstring>
#include <string>
#include <vector>

#include "configfile/configfile.h"
#include "configfile/test_doubles.h"
#include "foundation/modulestate.h"

namespace {

// Replaces the module-wide words that insertNewDSUSERentry turns into the property list. They
// outlive a test, so each test that inserts sets them first, even to none.
void setUserProperties(const std::vector<std::string>& words) {
  m_propsArray.clear();
  for (const std::string& w : words) m_propsArray.append(TZN::String(w));
  // The count is held apart from the array, so the two have to change together.
  m_propsArraySize = static_cast<int>(words.size());
}

TZN::Array<TZN::String> store(const std::vector<std::string>& lines) {
  TZN::Array<TZN::String> out;
  for (const std::string& l : lines) out.append(TZN::String(l));
  return out;
}

std::vector<std::string> toVector(const TZN::Array<TZN::String>& lines) {
  std::vector<std::string> out;
  for (unsigned int i = 0; i < lines.getSize(); ++i) out.push_back(lines[i].str());
  return out;
}

// The line an insert is expected to add. The fake cipher leaves its input readable behind a
// header, so lines compare as plain text. The quotes belong to the encrypted text:
// insertNewDSUSERentry puts them around the list before it encrypts.
std::string entryLine(const std::string& key, const std::string& list) {
  return key + "=" + tzntest::kFakeCipherHeader + "\"" + list + "\"";
}

using Request = tzntest::RequestBuffer;

// The walk and the insert together, as the run drives them: every listed
// name with a line is walked in list order, then the entry is inserted
// after the last of those lines.
TEST(NewEntry, ChoosesTheNextListedNumberOrRefuses) {
  struct Case {
    const char* name;
    const char* list;
    std::vector<std::string> defined;  // listed names that have a line, in list order
    std::vector<std::string> extra;    // further lines of the file
    int walked;                        // newUserIndex after the walk
    const char* chosen;                // nullptr: refused
  };
  // In "out of order", DSUSER2 is met while the index is 1 and changes nothing; DSUSER1 then moves
  // it to 2, which is listed, and only the insert refuses, because DSUSER2 already has a line. In
  // "name inside a longer one" the index leaves 1 for 2, but neither DSUSER20 nor XDSUSER2 is the
  // whole name DSUSER2, so it becomes -1.
  const Case cases[] = {
      {"gap in the middle", "DSUSER1 DSUSER2 DSUSER3", {"DSUSER1", "DSUSER3"}, {}, 2, "DSUSER2"},
      {"none defined", "DSUSER1 DSUSER2", {}, {}, 1, "DSUSER1"},
      {"all defined", "DSUSER1 DSUSER2", {"DSUSER1", "DSUSER2"}, {}, -1, nullptr},
      {"not a number", "DSUSERX DSUSER1 DSUSER2", {"DSUSERX", "DSUSER1"}, {}, 0, nullptr},
      {"not a number blocks later ones",
       "DSUSER1 DSUSERX DSUSER2 DSUSER3",
       {"DSUSER1", "DSUSERX"},
       {},
       0,
       nullptr},
      {"leading zero counts", "DSUSER01 DSUSER2", {"DSUSER01"}, {}, 2, "DSUSER2"},
      {"runs of spaces", "  DSUSER1   DSUSER2 ", {"DSUSER1"}, {}, 2, "DSUSER2"},
      {"1 not listed", "DSUSER5", {}, {}, 1, nullptr},
      {"out of order, both defined", "DSUSER2 DSUSER1", {"DSUSER2", "DSUSER1"}, {}, 2, nullptr},
      {"unlisted line for 1", "DSUSER2 DSUSER3", {}, {"DSUSER1=x"}, 1, nullptr},
      {"empty line for the key", "DSUSER1 DSUSER2", {}, {"DSUSER1="}, 1, nullptr},
      {"comment for the key", "DSUSER1 DSUSER2", {}, {"#DSUSER1=x"}, 1, "DSUSER1"},
      // Blanks around the key and a CR line end still make a line of the key.
      {"blanks around the key", "DSUSER1 DSUSER2", {}, {"DSUSER1 = x"}, 1, nullptr},
      {"tab before the key", "DSUSER1 DSUSER2", {}, {"\tDSUSER1=x"}, 1, nullptr},
      {"key with a CR line end", "DSUSER1 DSUSER2", {}, {"DSUSER1=\r"}, 1, nullptr},
      {"longer key is another", "DSUSER1 DSUSER2", {}, {"DSUSER1 X=x"}, 1, "DSUSER1"},
      {"name inside a longer one", "DSUSER1 DSUSER20 XDSUSER2", {"DSUSER1"}, {}, -1, nullptr},
  };
  setUserProperties({"UID=amy"});
  for (const Case& c : cases) {
    std::vector<std::string> file = {"# env", std::string("ZEL_ODBC_DSN_LIST=") + c.list};
    int insertAt = 0;
    for (const std::string& name : c.defined) {
      file.push_back(name + "=" + tzntest::kFakeCipherHeader + "\"DSN=" + name + "\"");
      // The size after the push is the position just behind this line: with DSUSER1 and DSUSER3
      // defined after the two head lines it ends at 4, ahead of the extra lines and TAIL.
      insertAt = static_cast<int>(file.size());
    }
    for (const std::string& line : c.extra) file.push_back(line);
    file.push_back("TAIL=1");
    // Without a listed line there is nothing to insert after, so the position is the end of the
    // whole file. This has to follow the push of TAIL.
    if (c.defined.empty()) insertAt = static_cast<int>(file.size());

    // The walk starts at 1, and nothing checks that number against the list when no entry is
    // defined. "1 not listed" therefore reaches the insert with 1 and is refused there.
    int index = 1;
    for (const std::string& name : c.defined) {
      // substr(6) cuts off "DSUSER", so DSUSER01 gives "01", which counts as 1. The macro takes
      // index by reference and so compares its value after the call: the result and the updated
      // index must agree.
      EXPECT_EQ(findNewDSUSERindex(TZN::String(name.substr(6)), &index, c.list), index) << c.name;
    }
    EXPECT_EQ(c.walked, index) << c.name;

    TZN::Array<TZN::String> lines = store(file);
    Request request;
    const int status =
        insertNewDSUSERentry(lines, index, insertAt, "/i/config/vx.ini", "sales", request.req());
    // Starts as a copy of the input, so a refused insert has to leave every line as it was.
    std::vector<std::string> expected = file;
    if (c.chosen != nullptr) {
      EXPECT_EQ(STATUS_OK, status) << c.name;
      EXPECT_STREQ("", request.data()) << c.name;
      expected.insert(expected.begin() + insertAt, entryLine(c.chosen, "DSN=sales;UID=amy"));
    } else {
      EXPECT_EQ(STATUS_BAD_PROPERTY, status) << c.name;
      EXPECT_STREQ("017E@S@2@sales@/i/config/vx.ini", request.data()) << c.name;
    }
    EXPECT_EQ(expected, toVector(lines)) << c.name;
  }
}

// The walk's answers come from the list as it is at each question, also
// when the same string is given a new text of the same length in place.
TEST(NewEntry, TheWalkFollowsAListChangedBetweenQuestions) {
  TZN::String list("DSUSER1 DSUSER2 DSUSER3");  // long enough to live in a block
  int index = 1;
  EXPECT_EQ(2, findNewDSUSERindex("1", &index, list));
  // Same length, other bytes. The name set takes an equal address and length for the same text, so
  // -1 comes out below only if overwrite() first parts list from the block that the set's copy
  // shares.
  std::memcpy(list.overwrite(list.length()), "DSUSER1 DSUSER9 DSUSER3", list.length());
  // Number 1 moves the index only when it stands at 1; left at 2, the next call would return 2
  // without asking the list.
  index = 1;
  EXPECT_EQ(-1, findNewDSUSERindex("1", &index, list));
  list.assign("DSUSER1 DSUSER2 DSUSER3");
  index = 1;
  EXPECT_EQ(2, findNewDSUSERindex("1", &index, list));
}

TEST(NewEntry, BuildsThePropertyListFromTheUserWords) {
  struct Case {
    std::vector<std::string> user;
    const char* list;
  };
  // A word needs something on both sides of its first "=": "OLD=" is dropped, while "K=a=b" goes
  // in whole. A user's DSN is appended behind the datasource name and does not replace it.
  const Case cases[] = {
      {{"UID=amy", "SRV=db1", "OLD="}, "DSN=sales;UID=amy;SRV=db1"},
      {{"DSN=other"}, "DSN=sales;DSN=other"},
      {{"OLD=", "GONE="}, "DSN=sales"},
      {{}, "DSN=sales"},
      {{"K=a=b", "PWD=pw"}, "DSN=sales;K=a=b;PWD=pw"},
      {{"PWD={a;b=c}}d}", "SRV={x}"}, "DSN=sales;PWD={a;b=c}}d};SRV={x}"},
  };
  for (const Case& c : cases) {
    setUserProperties(c.user);
    TZN::Array<TZN::String> lines = store({"ZEL_ODBC_DSN_LIST=DSUSER1"});
    Request request;
    EXPECT_EQ(STATUS_OK, insertNewDSUSERentry(lines, 1, 1, "/p", "sales", request.req())) << c.list;
    EXPECT_EQ((std::vector<std::string>{"ZEL_ODBC_DSN_LIST=DSUSER1", entryLine("DSUSER1", c.list)}),
              toVector(lines))
        << c.list;
  }
}

TEST(NewEntry, InsertsAtTheGivenPosition) {
  setUserProperties({});
  // A position outside the store appends the line.
  for (int at : {-1, 0, 1, 2, 3, 4}) {
    // The list stands in the middle, so the new line is tried both ahead of it and behind it.
    TZN::Array<TZN::String> lines = store({"A=1", "ZEL_ODBC_DSN_LIST=DSUSER1", "B=2"});
    Request request;
    ASSERT_EQ(STATUS_OK, insertNewDSUSERentry(lines, 1, at, "/p", "sales", request.req())) << at;
    std::vector<std::string> expected = {"A=1", "ZEL_ODBC_DSN_LIST=DSUSER1", "B=2"};
    // The store has three lines, so -1 and 4 both come out as 3, the end.
    expected.insert(expected.begin() + (at < 0 || at > 3 ? 3 : at), entryLine("DSUSER1", "DSN=sales"));
    EXPECT_EQ(expected, toVector(lines)) << at;
  }
}

TEST(NewEntry, EncryptionFailureLeavesTheStore) {
  setUserProperties({"UID=amy"});
  TZN::Array<TZN::String> lines = store({"ZEL_ODBC_DSN_LIST=DSUSER1"});
  Request request;
  // An insert encrypts once, before it touches the lines, so failing the first call must leave the
  // store unchanged.
  tzntest::g_cryFailOnCall = 1;
  EXPECT_NE(STATUS_OK, insertNewDSUSERentry(lines, 1, 1, "/p", "sales", request.req()));
  tzntest::g_cryFailOnCall = 0;
  // This message comes from the encryption; the insert passes the status on and adds none of its
  // own.
  EXPECT_STREQ("099E@S", request.data());
  EXPECT_EQ((std::vector<std::string>{"ZEL_ODBC_DSN_LIST=DSUSER1"}), toVector(lines));
  EXPECT_EQ(0, tzntest::g_cryOutstanding);
}

}  // namespace
