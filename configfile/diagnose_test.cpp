// Finding the line meant to be a key's, and the line number an editor
// shows for a line of the store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configfile/configfile.h"
#include "tests/support/testsupport.h"

namespace {

// Keeps the order of the vector, so a position in a case's list is the index findLookAlikeKeyLine
// returns.
TZN::Array<TZN::String> store(const std::vector<std::string>& lines) {
  TZN::Array<TZN::String> out;
  for (const std::string& l : lines) out.append(TZN::String(l));
  return out;
}

TEST(Diagnose, FindsTheLineMeantToBeTheKeys) {
  struct Case {
    std::vector<std::string> lines;
    // Zero-based index into lines, or -1 when no line qualifies.
    int at;
  };
  const Case cases[] = {
      {{"A=1", "zel_odbc_dsn_list=DSUSER1"}, 1},
      {{"ZEL_ODBC_DSN_LIST =DSUSER1"}, 0},
      {{" \tZel_Odbc_Dsn_List\t= DSUSER1"}, 0},
      {{"\xEF\xBB\xBFzel_odbc_dsn_list=DSUSER1"}, 0},
      {{"A=1", "ZEL_ODBC_DSN_LIST="}, 1},
      // Near misses: comments, other keys, no "=".
      {{"#ZEL_ODBC_DSN_LIST=DSUSER1"}, -1},
      {{"ZEL_ODBC_DSN_LISTS=DSUSER1", "XZEL_ODBC_DSN_LIST=a"}, -1},
      {{"ZEL_ODBC_DSN_LIST DSUSER1"}, -1},
      {{}, -1},
  };
  for (const Case& c : cases) {
    // Calling back() on an empty vector is undefined, so the case without lines needs its own
    // label.
    const std::string name = c.lines.empty() ? "(none)" : c.lines.back();
    EXPECT_EQ(c.at, findLookAlikeKeyLine(store(c.lines), kDsnListKey)) << name;
  }
}

TEST(Diagnose, NumbersLinesAsTheFileHasThem) {
  struct Case {
    const char* text;
    const char* line;
    int number;
  };
  const Case cases[] = {
      {"A=1\nB=2\n", "B=2", 2},
      {"\n\nA=1\n\nB=2", "B=2", 5},
      {"A=1\r\n\r\nB=2\r\n", "B=2", 3},
      {"B=22\nB=2\n", "B=2", 2},
      {"A=1\nB=2\n", "C=3", 0},
      {"", "A=1", 0},
  };
  tzntest::TempDir dir;
  const std::string path = dir.file("vx.ini");
  for (const Case& c : cases) {
    tzntest::writeWholeFile(path, c.text);
    EXPECT_EQ(c.number, fileLineNumber(path.c_str(), c.line)) << c.text;
  }
  // A file that does not exist is expected to give the same 0 as an absent line.
  EXPECT_EQ(0, fileLineNumber(dir.file("missing").c_str(), "A=1"));
}

}  // namespace
