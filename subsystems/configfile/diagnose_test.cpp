// Finding the line meant to be a key's, and the line number an editor
// shows for a line of the store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configfile/configfile.h"
#include "tests/support/testsupport.h"

namespace {

TZN::Array<TZN::String> store(const std::vector<std::string>& lines) {
  TZN::Array<TZN::String> out;
  for (const std::string& l : lines) out.append(TZN::String(l));
  return out;
}

TEST(Diagnose, FindsTheLineMeantToBeTheKeys) {
  struct Case {
    std::vector<std::string> lines;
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
    const std::string name = c.lines.empty() ? "(none)" : c.lines.back();
    EXPECT_EQ(c.at, findLookAlikeKeyLine(store(c.lines), kDsnListKey)) << name;
  }
}

TEST(Diagnose, NumbersLinesAsTheFileHasThem) {
  struct Case {
    const char* text;
    int index;   // the store line
    int number;  // the file line an editor shows
  };
  const Case cases[] = {
      {"A=1\nB=2\n", 1, 2},
      {"\n\nA=1\n\nB=2", 1, 5},
      {"A=1\r\n\r\nB=2\r\n", 2, 3},
      // Identical lines are told apart by their place.
      {"B=22\nB=2\n", 1, 2},
      {"B=2\nA=1\nB=2\n", 2, 3},
      {"A=1\nB=2\n", 2, 0},
      {"", 0, 0},
  };
  tzntest::TempDir dir;
  const std::string path = dir.file("vx.ini");
  for (const Case& c : cases) {
    tzntest::writeWholeFile(path, c.text);
    TZN::Array<TZN::String> lines;
    parseFileContentsIntoArray(TZN::String(c.text), lines);
    EXPECT_EQ(c.number, fileLineNumberOfStoreLine(path.c_str(), lines, static_cast<unsigned int>(c.index)))
        << c.text;
  }
  TZN::Array<TZN::String> lines;
  parseFileContentsIntoArray(TZN::String("A=1\n"), lines);
  EXPECT_EQ(0, fileLineNumberOfStoreLine(dir.file("missing").c_str(), lines, 0));
}

}  // namespace
