// Tests of the backup writeFile keeps of the file it replaces: its bytes,
// mode, owner and group under a timestamped name beside it.
#include "tzn/tznfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "filetesting.h"
#include "tests/support/testsupport.h"

namespace {

using filetesting::err;
using filetesting::isRoot;
using filetesting::kNew;
using filetesting::kOriginal;
using tzntest::listDir;
using tzntest::readWholeFile;
using tzntest::TempDir;
using tzntest::writeWholeFile;

// A backup keeps the replaced file's bytes, mode, owner and group under a
// timestamped name beside it; a second one in the same second gets its own
// name; a new file has nothing to keep; a failed write keeps no backup.
TEST(WriteFileTest, BackupKeepsThePreviousFile) {
  FileWriteOptions keep;
  keep.keepBackup = true;
  TempDir dir;
  const std::string path = dir.file("vx.ini");
  TZN::String backup;

  ASSERT_NE(0, writeFile(TZN::String(path), FileText{kOriginal, nullptr, 0, ""}, keep, &backup)) << err();
  EXPECT_TRUE(backup.empty()) << "a new file has no previous one: " << backup.str();

  ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
  if (isRoot()) {
    ASSERT_EQ(0, ::chown(path.c_str(), 4321, 4322));
  }
  std::vector<std::string> kept;
  for (const std::string& next : {kNew, std::string("third\n")}) {
    const std::string before = readWholeFile(path);
    ASSERT_NE(0, writeFile(TZN::String(path), FileText{next, nullptr, 0, ""}, keep, &backup)) << err();
    const std::string name = backup.str();
    ASSERT_EQ(0u, name.find(path + ".")) << name;
    const std::string stamp = name.substr(path.size() + 1);
    // YYYYMMDDTHHMMSS.ffffffZ (UTC), maybe -N, then .bak
    EXPECT_EQ('T', stamp[8]) << stamp;
    EXPECT_EQ(".", stamp.substr(15, 1)) << stamp;
    EXPECT_EQ("Z", stamp.substr(22, 1)) << stamp;
    EXPECT_EQ(".bak", stamp.substr(stamp.size() - 4)) << stamp;
    EXPECT_EQ(before, readWholeFile(name));
    EXPECT_EQ(next, readWholeFile(path));
    struct stat st;
    ASSERT_EQ(0, ::stat(name.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    if (isRoot()) {
      EXPECT_EQ(4321u, st.st_uid);
      EXPECT_EQ(4322u, st.st_gid);
    }
    kept.push_back(name);
  }
  EXPECT_NE(kept[0], kept[1]);

  // Changed by somebody else since the read: nothing replaced, nothing kept.
  readFile(TZN::String(path));
  writeWholeFile(path, "another program\n", 0640);
  const std::vector<std::string> namesBefore = listDir(dir.path());
  EXPECT_EQ(0, writeFile(TZN::String(path), FileText{kNew, nullptr, 0, ""}, keep, &backup));
  EXPECT_TRUE(backup.empty());
  EXPECT_EQ(namesBefore, listDir(dir.path()));
}

}  // namespace
