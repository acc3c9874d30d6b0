// Finding the line meant to be a key's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configfile/configfile.h"

namespace {

// Appends the texts in order, so a text's position in the vector is its index in the store, which
// is the number the cases expect back.
TZN::Array<TZN::String> store(const std::vector<std::string>& lines) {
  TZN::Array<TZN::String> out;
  for (const std::string& l : lines) out.append(TZN::String(l));
  return out;
}

TEST(Diagnose, FindsTheLineMeantToBeTheKeys) {
  struct Case {
    std::vector<std::string> lines;
    // Zero-based store index of the first matching line, not a file line number; -1 when no line
    // matches.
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
    // The case without lines needs its own name, because back() on an empty vector is undefined.
    const std::string name = c.lines.empty() ? "(none)" : c.lines.back();
    EXPECT_EQ(c.at, findLookAlikeKeyLine(store(c.lines), kDsnListKey)) << name;
  }
}

}  // namespace
