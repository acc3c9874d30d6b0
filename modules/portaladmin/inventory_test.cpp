// The line number each entry of the listing gives: the file's line as an
// editor counts it, whatever the file's line ends, blank lines or byte
// order mark.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portaladmin/portaladmin.h"
#include "tests/support/testsupport.h"

namespace {

TEST(ReadInventory, EntriesCarryTheFileLineNumberAnEditorShows) {
  struct Case {
    const char* name;
    std::string contents;
    std::vector<int> listed;    // the lines of the listed entries, in list order
    std::vector<int> unlisted;  // the lines of the unlisted ones
  };
  const Case cases[] = {
      {"plain", "ZEL_ODBC_DSN_LIST=DSUSER2 DSUSER1\nDSUSER1=\"DSN=a\"\nDSUSER2=\"DSN=b\"\nDSUSER3=\"DSN=c\"\n",
       {3, 2}, {4}},
      {"blank lines", "\n\nZEL_ODBC_DSN_LIST=DSUSER1\n\nDSUSER1=\"DSN=a\"\n\n\nDSUSER3=\"DSN=c\"", {5}, {8}},
      {"CR LF", "ZEL_ODBC_DSN_LIST=DSUSER1\r\n\r\nDSUSER1=\"DSN=a\"\r\nDSUSER3=\"DSN=c\"\r\n", {3}, {4}},
      {"byte order mark", "\xEF\xBB\xBF" "DSUSER3=\"DSN=c\"\nZEL_ODBC_DSN_LIST=DSUSER1\nDSUSER1=\"DSN=a\"\n",
       {3}, {1}},
      {"mark and CR LF", "\xEF\xBB\xBFZEL_ODBC_DSN_LIST=DSUSER1\r\n\r\n\r\nDSUSER1=\"DSN=a\"\r\n", {4}, {}},
      // A comment that looks like an entry is not one, and takes its line.
      {"comment", "ZEL_ODBC_DSN_LIST=DSUSER1\n#DSUSER1=\"DSN=x\"\nDSUSER1=\"DSN=a\"\n", {3}, {}},
      // A listed name with no line has none.
      {"no line", "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\nDSUSER2=\"DSN=b\"\n", {0, 2}, {}},
  };
  for (const Case& c : cases) {
    tzntest::TempDir dir;
    tzntest::makeDirs(dir.file("config"));
    tzntest::writeWholeFile(dir.file("config/vx.ini"), c.contents);
    tzntest::RequestBuffer request;
    padmin::Inventory inventory;
    ASSERT_EQ(STATUS_OK, padmin::readInventory(dir.path(), false, inventory, request.req())) << c.name;
    std::vector<int> listed;
    for (const padmin::Entry& e : inventory.listed) listed.push_back(e.line);
    std::vector<int> unlisted;
    for (const padmin::Entry& e : inventory.unlisted) unlisted.push_back(e.line);
    EXPECT_EQ(c.listed, listed) << c.name;
    EXPECT_EQ(c.unlisted, unlisted) << c.name;
  }
}

}  // namespace
