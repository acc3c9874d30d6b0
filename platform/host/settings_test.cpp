// The system settings file: what it takes, what it refuses, and how
// TAVRENHOME is settled from it.
#include "tzn/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

// Matches a plain substring in any line, so neither the order nor the number of warnings matters.
// An empty part would match every line, which is why rows that expect no warning test for an empty
// list instead.
bool anyHolds(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// Each row is written to a file, given its mode and read back. In the second row "  home =  /srv/a
// b \r" must give "/srv/a b": the blanks around key and value and the CR go, the inner blank
// stays.
TEST(SystemSettingsTest, ReadsTheHomeAndNamesWhatItPassesOver) {
  struct Case {
    const char* name;
    std::string contents;
    mode_t mode;
    std::string home;     // expected
    std::string warning;  // expected part of a warning ("" = none at all)
  };
  const std::vector<Case> cases = {
      {"plain", "home=/opt/portal\n", 0644, "/opt/portal", ""},
      {"blanks, comments, CR LF, no last line feed", "# set by ops\r\n\r\n  home =  /srv/a b \r\n\n# end", 0600,
       "/srv/a b", ""},
      {"the last home wins", "home=/a\nhome=/b\n", 0644, "/b", ""},
      {"relative home", "home=opt/portal\n", 0644, "", "line 1 is passed over: home must be an absolute"},
      {"empty home", "home=\n", 0644, "", "home must be an absolute"},
      {"unknown key, home still read", "homedir=/x\nhome=/y\n", 0644, "/y", "line 1 is passed over: 'homedir'"},
      {"no equals sign", "/opt/portal\n", 0644, "", "not of the form KEY = VALUE"},
      {"group may write", "home=/opt/portal\n", 0664, "", "group or others may write it"},
      {"others may write", "home=/opt/portal\n", 0646, "", "group or others may write it"},
  };
  for (const Case& c : cases) {
    tzntest::TempDir dir;
    const std::string path = dir.file("tavren.conf");
    tzntest::writeWholeFile(path, c.contents);
    // Creation modes are cut by the umask (0664 becomes 0644 under 022), so the mode is set
    // explicitly; otherwise the group and others rows might not test a writable file.
    ASSERT_EQ(0, ::chmod(path.c_str(), c.mode));
    const tzn::SystemSettings s = tzn::readSystemSettings(path);
    EXPECT_EQ(c.home, s.home) << c.name;
    if (c.warning.empty()) {
      EXPECT_TRUE(s.warnings.empty()) << c.name << ": " << (s.warnings.empty() ? "" : s.warnings[0]);
    } else {
      EXPECT_TRUE(anyHolds(s.warnings, c.warning)) << c.name;
      EXPECT_TRUE(anyHolds(s.warnings, path)) << c.name << ": the warning names the file";
    }
  }
}

TEST(SystemSettingsTest, RefusesWhatIsNoPlainFile) {
  tzntest::TempDir dir;
  tzntest::writeWholeFile(dir.file("real.conf"), "home=/opt/portal\n");
  // The relative target resolves in the link's own folder, so the link leads to a valid file with
  // a home. An empty home therefore shows that the link itself is refused, not that its target is
  // missing.
  ASSERT_EQ(0, ::symlink("real.conf", dir.file("link.conf").c_str()));
  tzntest::makeDirs(dir.file("folder.conf"));
  // A missing file gives no home and no warning, whereas the link and the folder below must each
  // be named in a warning.
  EXPECT_TRUE(tzn::readSystemSettings(dir.file("missing.conf")).warnings.empty());
  EXPECT_EQ("", tzn::readSystemSettings(dir.file("missing.conf")).home);
  for (const char* name : {"link.conf", "folder.conf"}) {
    const tzn::SystemSettings s = tzn::readSystemSettings(dir.file(name));
    EXPECT_EQ("", s.home) << name;
    EXPECT_TRUE(anyHolds(s.warnings, dir.file(name))) << name;
  }
}

TEST(SystemSettingsTest, SettlesTavrenHome) {
  tzntest::TempDir dir;
  const std::string conf = dir.file("tavren.conf");
  tzntest::writeWholeFile(conf, "home=/from/settings\n");
  struct Case {
    const char* name;
    const char* before;  // nullptr: unset
    std::string settings;
    const char* after;   // nullptr: unset
  };
  const std::vector<Case> cases = {
      {"set wins over the file", "/mine", conf, "/mine"},
      {"unset takes the file's", nullptr, conf, "/from/settings"},
      {"empty takes the file's", "", conf, "/from/settings"},
      {"empty without a file is unset", "", dir.file("none.conf"), nullptr},
      {"unset without a file stays unset", nullptr, dir.file("none.conf"), nullptr},
  };
  for (const Case& c : cases) {
    // Each row sets its own starting state, because the environment outlasts the row. Null and ""
    // differ here: setenv with "" leaves the variable present but empty.
    if (c.before == nullptr) {
      ::unsetenv("TAVRENHOME");
    } else {
      ::setenv("TAVRENHOME", c.before, 1);
    }
    // The result must be empty in every row, including those whose settings file does not exist.
    EXPECT_TRUE(tzn::settleInstallationHome(c.settings).empty()) << c.name;
    const char* now = std::getenv("TAVRENHOME");
    // In the fourth row the variable starts as "" and must end up removed, not merely empty.
    if (c.after == nullptr) {
      EXPECT_EQ(nullptr, now) << c.name;
    } else {
      EXPECT_STREQ(c.after, now) << c.name;
    }
  }
  ::unsetenv("TAVRENHOME");
}

}  // namespace
