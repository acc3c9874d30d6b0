// Tests of folderFromEnvOrExe: the variable first, else the installed or
// the built folder beside the executable, named without "." and "..".
#include "paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

constexpr const char* kVariable = "TZN_PATHS_TEST_FOLDER";

// The folder of this test's executable, and its parent, as realpath names them.
std::string executableFolder() {
  char* exe = ::realpath("/proc/self/exe", nullptr);
  if (exe == nullptr) return std::string();
  std::string path(exe);
  std::free(exe);
  return path.substr(0, path.rfind('/'));
}

TEST(FolderFromEnvOrExeTest, VariableThenInstalledThenBuiltNamedPlainly) {
  const std::string here = executableFolder();
  ASSERT_FALSE(here.empty());
  const std::string parent = here.substr(0, here.rfind('/'));
  const std::string sibling = here.substr(here.rfind('/') + 1);  // this folder, seen from its parent
  struct Case {
    const char* name;
    const char* variable;  // nullptr: unset
    std::string installed;
    std::string built;
    std::string folder;
  };
  std::string aboveRoot;
  for (int i = 0; i < 40; ++i) aboveRoot += "../";
  aboveRoot += "usr/lib";
  const Case cases[] = {
      {"the variable as it stands", "x/../y", "../lib", "../lib", "x/../y"},
      {"an empty variable counts as unset", "", "..", "..", parent},
      {"an absolute installed folder as it stands", nullptr, "/nowhere/../lib", "..", "/nowhere/../lib"},
      {"the installed folder, without the parent part", nullptr, "../" + sibling, "..", here},
      {"dots and doubled slashes taken out", nullptr, ".//./a/../", "..", here},
      {"the built folder when the installed one is missing", nullptr, "../missing", "../" + sibling + "/.", here},
      {"the installed one named when neither is there", nullptr, "../missing", "../gone", parent + "/missing"},
      {"parents above the root stop at the root", nullptr, aboveRoot, aboveRoot, "/usr/lib"},
  };
  for (const Case& c : cases) {
    if (c.variable == nullptr) {
      ::unsetenv(kVariable);
    } else {
      ::setenv(kVariable, c.variable, 1);
    }
    EXPECT_EQ(c.folder, tznhost::folderFromEnvOrExe(kVariable, c.installed, c.built)) << c.name;
  }
  ::unsetenv(kVariable);
}

}  // namespace
