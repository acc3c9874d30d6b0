// Tests of the write lock: locks of killed processes, a lock held across a
// read and a write whatever the path's spelling, lost-update detection
// across processes, and a file shared by a group whose every writer gets
// the lock.
#include "tzn/tznfile.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "filetesting.h"
#include "tests/support/testsupport.h"
#include "tzn/fileops.h"

namespace {

using filetesting::err;
using filetesting::isRoot;
using filetesting::kNew;
using filetesting::kOriginal;
using tzntest::listDir;
using tzntest::readWholeFile;
using tzntest::TempDir;
using tzntest::writeWholeFile;

// Waits for one byte on fd; false when the writer went away.
bool awaitSignal(int fd) {
  char b = 0;
  return ::read(fd, &b, 1) == 1;
}
void sendSignal(int fd) {
  const char b = 'x';
  (void)!::write(fd, &b, 1);
}

TEST(WriteFileLockTest, LockOfAKilledProcessDoesNotBlock) {
  TempDir dir;
  const std::string path = dir.file("vx.ini");
  const std::string lockPath = dir.file(".vx.ini.lock");
  writeWholeFile(path, kOriginal, 0600);
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    sendSignal(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  ASSERT_TRUE(awaitSignal(ready[0]));
  ::close(ready[0]);
  {
    // While the holder lives, a writer gives up after its wait.
    TZN::ScopedFileOps restore;
    TZN::fileOps().lockWaitMillis = 100;
    EXPECT_EQ(0, writeFile(TZN::String(path), TZN::String(kNew)));
    EXPECT_NE(std::string::npos, err().find("another program is writing it")) << err();
    EXPECT_EQ(kOriginal, readWholeFile(path));
  }
  ASSERT_EQ(0, ::kill(child, SIGKILL));
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_NE(0, writeFile(TZN::String(path), TZN::String(kNew))) << err();
  EXPECT_EQ(kNew, readWholeFile(path));
  EXPECT_EQ((std::vector<std::string>{".vx.ini.lock", "vx.ini"}), listDir(dir.path()));
}

// A pid that no process has: a child that has exited and been reaped.
pid_t deadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A held read-and-write, with the file named in each way a run may name it:
// the write lands in the real file, a dead writer's temporary is gone, the
// lock is free again afterwards, and the real folder holds only the file and
// its lock.
TEST(WriteFileLockTest, HeldWriteIsReleasedWhateverThePathsSpelling) {
  struct Case {
    const char* name;
    std::string path;  // relative to the test folder unless it starts with "/"
    const char* file;  // the file in the test folder's "real" folder
  };
  TempDir dir;
  const std::vector<Case> cases = {
      {"absolute", "real/vx.ini", "vx.ini"},
      {"doubled slashes", "/real//vx.ini", "vx.ini"},
      {"a dot part", "real/./vx.ini", "vx.ini"},
      {"a parent part", "real/../real/vx.ini", "vx.ini"},
      {"through a linked folder", "link/vx.ini", "vx.ini"},
      {"a file still to be made", "real/new.ini", "new.ini"},
      {"relative to the working folder", "./real/vx.ini", "vx.ini"},
  };
  ASSERT_EQ(0, ::mkdir(dir.file("real").c_str(), 0755));
  ASSERT_EQ(0, ::symlink("real", dir.file("link").c_str()));
  char* saved = ::getcwd(nullptr, 0);
  ASSERT_NE(nullptr, saved);
  ASSERT_EQ(0, ::chdir(dir.path().c_str()));
  for (const Case& c : cases) {
    const std::string real = dir.file(std::string("real/") + c.file);
    const std::string lockPath = dir.file(std::string("real/.") + c.file + ".lock");
    for (const std::string& name : listDir(dir.file("real"))) ::unlink(dir.file("real/" + name).c_str());
    if (std::string(c.file) == "vx.ini") writeWholeFile(real, kOriginal, 0600);
    const std::string temp = dir.file(std::string("real/.") + c.file + ".tmp-" + std::to_string(deadPid()) + "-0");
    writeWholeFile(temp, "left by a killed writer", 0600);
    const std::string path =
        c.path.compare(0, 2, "./") == 0 ? c.path : dir.path() + (c.path[0] == '/' ? "" : "/") + c.path;

    ASSERT_NE(0, holdFileLock(TZN::String(path))) << c.name << ": " << err();
    readFile(TZN::String(path));
    EXPECT_NE(0, writeFile(TZN::String(path), TZN::String(kNew))) << c.name << ": " << err();
    releaseFileLock(TZN::String(path));

    EXPECT_EQ(kNew, readWholeFile(real)) << c.name;
    EXPECT_EQ((std::vector<std::string>{std::string(".") + c.file + ".lock", c.file}), listDir(dir.file("real")))
        << c.name;
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << c.name;
    EXPECT_EQ(0, ::flock(fd, LOCK_EX | LOCK_NB)) << c.name << ": the lock is still held";
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(0, ::chdir(saved));
  std::free(saved);
}

TEST(WriteFileLockTest, SecondWriterWithAStaleReadFails) {
  TempDir dir;
  const std::string path = dir.file("vx.ini");
  writeWholeFile(path, kOriginal, 0600);
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(0, ::pipe(toParent));
  ASSERT_EQ(0, ::pipe(toChild));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Reads, lets the parent read and write, then tries to write its own edit.
    if (readFile(TZN::String(path)).str() != kOriginal) ::_exit(2);
    sendSignal(toParent[1]);
    if (!awaitSignal(toChild[0])) ::_exit(3);
    if (writeFile(TZN::String(path), TZN::String("child\n")) != 0) ::_exit(4);
    if (lastFileError().find("changed by another program") == TZN::String::npos) ::_exit(5);
    ::_exit(0);
  }
  ASSERT_TRUE(awaitSignal(toParent[0]));
  EXPECT_EQ(kOriginal, readFile(TZN::String(path)).str());
  EXPECT_NE(0, writeFile(TZN::String(path), TZN::String(kNew))) << err();
  sendSignal(toChild[1]);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(kNew, readWholeFile(path)) << "the first writer's contents must stay";
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

TEST(WriteFileLockTest, ConcurrentEditorsLoseNoUpdate) {
  // Several processes each add one to a counter, retrying when their read
  // went stale. Every successful write must be counted in the final value.
  TempDir dir;
  const std::string path = dir.file("counter");
  writeWholeFile(path, "0", 0600);
  constexpr int kProcesses = 4;
  constexpr int kIncrements = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int done = 0;
      for (int attempt = 0; done < kIncrements && attempt < 100000; ++attempt) {
        const TZN::String text = readFile(TZN::String(path));
        if (text.empty()) ::_exit(2);
        const std::string next = std::to_string(std::atoi(text.data()) + 1);
        if (writeFile(TZN::String(path), TZN::String(next)) != 0) ++done;
      }
      ::_exit(done == kIncrements ? 0 : 3);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  EXPECT_EQ(std::to_string(kProcesses * kIncrements), readWholeFile(path));
  EXPECT_EQ((std::vector<std::string>{".counter.lock", "counter"}), listDir(dir.path()));
}

}  // namespace

namespace {

// Runs work in a child process as uid with the one supplementary group
// gid; the child's exit status is work's result (0 for success).
int runAsUser(uid_t uid, gid_t gid, const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const gid_t groups[] = {gid};
    if (::setgroups(1, groups) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(90);
    }
    ::_exit(work());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A file shared by a group: whoever of its writers comes first makes the
// lock, and the others still get in, also past a lock that an earlier run
// left to root with mode 0600; root's write leaves file and lock to their
// owner and group.
TEST(WriteFileLockTest, EveryWriterOfASharedFileGetsTheLock) {
  if (!isRoot()) GTEST_SKIP() << "needs root to act as several users";
  constexpr uid_t kAmy = 64201;
  constexpr uid_t kBob = 64202;
  constexpr gid_t kTeam = 64210;
  TempDir dir;
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  const std::string folder = dir.file("config");
  tzntest::makeDirs(folder, 0770);
  ASSERT_EQ(0, ::chown(folder.c_str(), kAmy, kTeam));
  ASSERT_EQ(0, ::chmod(folder.c_str(), 0770));
  const std::string path = folder + "/vx.ini";
  writeWholeFile(path, kOriginal, 0660);
  ASSERT_EQ(0, ::chown(path.c_str(), kAmy, kTeam));
  const std::string lock = folder + "/.vx.ini.lock";

  const auto edit = [&](const std::string& text) {
    return [&path, text] {
      if (readFile(TZN::String(path)).empty()) return 2;
      if (writeFile(TZN::String(path), TZN::String(text)) != 0) return 0;
      std::fprintf(stderr, "%s\n", lastFileError().data());  // the reason, for the log of a failure
      return 3;
    };
  };
  struct Step {
    const char* who;
    uid_t uid;
    bool rootLockFirst;  // an unopenable lock of root's is there before the step
  } steps[] = {
      {"amy first", kAmy, false},
      {"then bob", kBob, false},
      {"bob past root's 0600 lock", kBob, true},
      {"amy after bob", kAmy, false},
  };
  for (const Step& step : steps) {
    if (step.rootLockFirst) {
      ::unlink(lock.c_str());
      writeWholeFile(lock, "", 0600);
    }
    const std::string text = std::string("by ") + step.who + "\n";
    EXPECT_EQ(0, runAsUser(step.uid, kTeam, edit(text))) << step.who;
    EXPECT_EQ(text, readWholeFile(path)) << step.who;
    struct stat st;
    ASSERT_EQ(0, ::stat(lock.c_str(), &st)) << step.who;
    EXPECT_EQ(kTeam, st.st_gid) << step.who;
    EXPECT_EQ(0660u, st.st_mode & 07777) << step.who;
  }

  // Root's write: the file and the lock stay the group's.
  readFile(TZN::String(path));
  ASSERT_NE(0, writeFile(TZN::String(path), TZN::String(kNew))) << err();
  for (const std::string& name : {path, lock}) {
    struct stat st;
    ASSERT_EQ(0, ::stat(name.c_str(), &st)) << name;
    EXPECT_NE(0u, st.st_uid) << name;
    EXPECT_EQ(kTeam, st.st_gid) << name;
    EXPECT_EQ(0660u, st.st_mode & 07777) << name;
  }
  EXPECT_EQ((std::vector<std::string>{".vx.ini.lock", "vx.ini"}), listDir(folder));

  // A lock name that is a second link to some other file: root's write
  // locks it but leaves that file's owner and mode alone.
  const std::string other = dir.file("other");
  writeWholeFile(other, "another file\n", 0644);
  ASSERT_EQ(0, ::chown(other.c_str(), 4321, 4322));
  ::unlink(lock.c_str());
  ASSERT_EQ(0, ::link(other.c_str(), lock.c_str()));
  readFile(TZN::String(path));
  ASSERT_NE(0, writeFile(TZN::String(path), TZN::String(kOriginal))) << err();
  EXPECT_EQ("4321:4322 0644", [&] {
    struct stat st;
    if (::stat(other.c_str(), &st) != 0) return std::string("missing");
    char text[64];
    std::snprintf(text, sizeof text, "%u:%u %04o", static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                  static_cast<unsigned>(st.st_mode & 07777));
    return std::string(text);
  }());
  EXPECT_EQ("another file\n", readWholeFile(other));
}

}  // namespace
