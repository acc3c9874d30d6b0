// The text of a change's record: fields in their order, and values that
// could forge a field or break the line written quoted and escaped.
#include "foundation/audit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

TEST(AuditText, ValuesCannotForgeAFieldOrBreakTheLine) {
  struct Case {
    const char* datasource;
    const char* shown;
  };
  // Each shown text is the datasource field as the record must print it. Unquoted, "x status=0"
  // would read as a second status field, and a newline would split the record.
  const Case cases[] = {
      {"sales", "sales"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"x status=0", "\"x status=0\""},
      {"a=b", "\"a=b\""},
      {"q\"uote\\", "\"q\\\"uote\\\\\""},
      {"line\nend\r", "\"line\\x0aend\\x0d\""},
      {"\x1b[31mred", "\"\\x1b[31mred\""},
      {"caf\xc3\xa9", "\"caf\\xc3\\xa9\""},
  };
  ::unsetenv("SUDO_USER");
  for (const Case& c : cases) {
    tzn::ChangeRecord record{"configureportalserver", "update", "/srv/t/config/vx.ini", {"DSUSER1", "DSUSER4"},
                             c.datasource, {"UID", "PWD"}, "010I", 0};
    const std::string text = tzn::auditText(record);
    const std::string head = "command=configureportalserver action=update file=/srv/t/config/vx.ini "
                             "entry=DSUSER1,DSUSER4 datasource=" + std::string(c.shown) + " keys=UID,PWD user=";
    // The text is checked from both ends, since the user name between them depends on the account
    // that runs the test.
    EXPECT_EQ(head, text.substr(0, head.size())) << c.shown;
    // With SUDO_USER unset, outcome must follow uid directly.
    const std::string tail = " uid=" + std::to_string(getuid()) + " outcome=010I status=0";
    // A text shorter than tail would make the unsigned subtraction below wrap and substr throw.
    ASSERT_LE(tail.size(), text.size());
    EXPECT_EQ(tail, text.substr(text.size() - tail.size())) << c.shown;
  }
  ::setenv("SUDO_USER", "carol", 1);
  // With SUDO_USER set, its field must stand between uid and outcome.
  const std::string text = tzn::auditText({"rotateportalkey", "rotate", "/f", {"all"}, "", {}, "302I", 0});
  EXPECT_NE(std::string::npos, text.find(" sudo_user=carol outcome=302I status=0")) << text;
  ::unsetenv("SUDO_USER");
}

}  // namespace
