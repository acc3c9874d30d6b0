// End-to-end tests of whom the tool trusts with the environment file and
// its lock: the built tavren run on temporary installations as root and as
// other user ids (switched with setpriv), with the whole scratch folder
// compared byte for byte, owner and mode, after every refused run; root
// runs that leave the installation to its owner; a prompted run whose file
// changes while it waits; and a write beyond the file size limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/envfile.h"
#include "tests/support/testsupport.h"

namespace {

using tzntest::canSwitchUsers;
using tzntest::own;
using tzntest::ProcessResult;
using tzntest::snapshot;

// User ids that no account uses: the installation owner, a hostile local
// user and the owner of another installation.
constexpr uid_t kOwner = 64301;
constexpr uid_t kOther = 64302;
constexpr uid_t kVictim = 64303;
constexpr uid_t kRoot = 0;

std::string ownerAndMode(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "missing";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned int>(info.st_mode & 07777));
  return std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) + " " + mode;
}

class FileTrustTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, ::chmod(scratch_.path().c_str(), 0755)); }

  // The tool as user uid, with the installation's own key store.
  ProcessResult tavrenAs(uid_t uid, const std::vector<std::string>& words) {
    std::vector<std::string> argv = tzntest::asUser(uid);
    argv.push_back(tzntest::tavrenPath());
    argv.push_back("configureportalserver");
    argv.insert(argv.end(), words.begin(), words.end());
    return tzntest::runProcess(
        argv, "", {{"TAVREN_KEYSTORE", tzntest::kUnset}, {"TAVRENHOME", tzntest::kUnset}, {"HOME", scratch_.file("home")}},
        60);
  }

  // An installation owned by owner whose file lists three entries, one of
  // them ("old") added by the owner, so the key store and the lock exist.
  std::string makeInstallation(const std::string& name, uid_t owner) {
    const std::string dir = scratch_.file(name);
    tzntest::makeDirs(dir + "/config", 0755);
    tzntest::writeWholeFile(dir + "/config/vx.ini", "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\nX=1\n", 0600);
    own(dir, owner, 0755);
    own(dir + "/config", owner, 0755);
    own(dir + "/config/vx.ini", owner, 0600);
    const ProcessResult r = tavrenAs(owner, {"-d", dir, "-s", "old", "-p", "UID=amy", "PWD=pw1", "-f"});
    EXPECT_EQ(0, r.status) << r.err;
    return dir;
  }

  tzntest::TempDir scratch_;
};

// Set-ups a hostile local user (or an earlier run) can leave: each run is
// refused with its outcome and a line naming the path, what is wrong and
// the fix, and nothing in the scratch folder changes.
TEST_F(FileTrustTest, HostileSetUpsAreRefusedAndNothingChanges) {
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root and setpriv to run as other user ids";
  // Another user's file that a planted link points at: it holds the list
  // line, so a tool that followed the link would rewrite it.
  struct Case {
    const char* what;
    uid_t runAs;
    const char* outcome;  // message numbers on standard error
    const char* says;     // part of the reason line
    std::function<void(const std::string& dir, const std::string& victim)> setUp;
  } cases[] = {
      {"world-writable config/ with a planted link to another user's file", kRoot, "020E", "chmod o-w",
       [](const std::string& dir, const std::string& victim) {
         ::chmod((dir + "/config").c_str(), 0777);
         ::unlink((dir + "/config/vx.ini").c_str());
         ::symlink(victim.c_str(), (dir + "/config/vx.ini").c_str());
         own(dir + "/config/vx.ini", kOther, 0);
       }},
      {"sticky world-writable config/ with a planted link to another user's file", kRoot, "020E",
       "is a symbolic link made by",
       [](const std::string& dir, const std::string& victim) {
         ::chmod((dir + "/config").c_str(), 01777);
         ::unlink((dir + "/config/vx.ini").c_str());
         ::symlink(victim.c_str(), (dir + "/config/vx.ini").c_str());
         own(dir + "/config/vx.ini", kOther, 0);
       }},
      {"installation folder open to everyone", kOwner, "020E", "may be written by anyone",
       [](const std::string& dir, const std::string&) { ::chmod(dir.c_str(), 0777); }},
      {"lock file a link to another user's file", kOwner, "014E", "is a symbolic link",
       [](const std::string& dir, const std::string& victim) {
         ::unlink((dir + "/config/.vx.ini.lock").c_str());
         ::symlink(victim.c_str(), (dir + "/config/.vx.ini.lock").c_str());
         own(dir + "/config/.vx.ini.lock", kOther, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tzntest::removeTree(scratch_.file("inst"));
    tzntest::removeTree(scratch_.file("victim"));
    const std::string dir = makeInstallation("inst", kOwner);
    tzntest::makeDirs(scratch_.file("victim"), 0700);
    const std::string victim = scratch_.file("victim/vx.ini");
    tzntest::writeWholeFile(victim, "ZEL_ODBC_DSN_LIST=DSUSER1\n# the victim's own file\n", 0644);
    own(scratch_.file("victim"), kVictim, 0755);
    own(victim, kVictim, 0644);
    c.setUp(dir, victim);
    const auto before = snapshot(scratch_.path());

    const ProcessResult r = tavrenAs(c.runAs, {"-d", dir, "-s", "new", "-p", "UID=bob", "PWD=pw2", "-f"});
    EXPECT_EQ(8, r.status) << r.err;
    EXPECT_EQ(c.outcome, tzntest::messageNumbers(r.err)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("tavren: could not")) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ(before, snapshot(scratch_.path()));
  }
}

// A lock held by another process: the forced run waits its bounded time,
// then fails with its outcome and a reason that names the holder; nothing
// changes. A lock file an earlier run left to root, mode 0600, stops nobody
// once nobody holds it: the owner's run replaces it and gets it.
TEST_F(FileTrustTest, HeldAndForeignLocks) {
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root and setpriv to run as other user ids";
  const std::string dir = makeInstallation("inst", kOwner);
  const std::string lock = dir + "/config/.vx.ini.lock";
  const int held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, ::flock(held, LOCK_EX));
  const auto before = snapshot(scratch_.path());
  ProcessResult r = tavrenAs(kOwner, {"-d", dir, "-s", "new", "-p", "UID=bob", "-f"});
  ::close(held);
  EXPECT_EQ(8, r.status) << r.err;
  EXPECT_EQ("014E", tzntest::messageNumbers(r.err)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("is held by process " + std::to_string(::getpid()))) << r.err;
  EXPECT_EQ(before, snapshot(scratch_.path()));

  // Root's 0600 lock that a root process holds: never replaced (that would
  // let two writers in at once); the run says why it cannot lock.
  ::unlink(lock.c_str());
  tzntest::writeWholeFile(lock, "", 0600);
  const int rootHeld = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(rootHeld, 0);
  ASSERT_EQ(0, ::flock(rootHeld, LOCK_EX));
  const auto beforeRoot = snapshot(scratch_.path());
  r = tavrenAs(kOwner, {"-d", dir, "-s", "new", "-p", "UID=bob", "-f"});
  ::close(rootHeld);
  EXPECT_EQ(8, r.status) << r.err;
  EXPECT_EQ("014E", tzntest::messageNumbers(r.err)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("permission denied (it belongs to root:root, mode 0600)")) << r.err;
  EXPECT_EQ(beforeRoot, snapshot(scratch_.path()));

  // Nobody holds it any more: the owner's run replaces it and gets it.
  r = tavrenAs(kOwner, {"-d", dir, "-s", "new", "-p", "UID=bob", "-f"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::to_string(kOwner) + ":" + std::to_string(kOwner) + " 0600", ownerAndMode(lock));
  EXPECT_EQ("", tzntest::joined(tzntest::leftovers(dir + "/config")));
}

// The lock opens only for those who may write the file: a user who may
// read vx.ini but not write it cannot open the lock, so cannot hold it to
// stall the writers; a group that may write shares it.
TEST_F(FileTrustTest, LockOpensOnlyForThoseWhoMayWriteTheFile) {
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root and setpriv to run as other user ids";
  struct Case {
    mode_t fileMode;
    const char* lockMode;
  };
  const Case cases[] = {{0644, "0600"}, {0664, "0660"}, {0600, "0600"}, {0666, "0666"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fileMode));
    const std::string dir = makeInstallation("inst" + std::to_string(c.fileMode), kOwner);
    own(dir + "/config/vx.ini", kOwner, c.fileMode);
    const ProcessResult r = tavrenAs(kOwner, {"-d", dir, "-s", "new", "-p", "UID=bob", "-f"});
    ASSERT_EQ(0, r.status) << r.err;
    const std::string lock = dir + "/config/.vx.ini.lock";
    EXPECT_EQ(std::to_string(kOwner) + ":" + std::to_string(kOwner) + " " + c.lockMode, ownerAndMode(lock));
    // A reader of the file who is in neither class that may write it.
    std::vector<std::string> flock = tzntest::asUser(kOther);
    flock.insert(flock.end(), {"/usr/bin/flock", "-n", "-s", lock, "/bin/true"});
    const ProcessResult reader = tzntest::runProcess(flock, "", {}, 30);
    if ((c.fileMode & S_IWOTH) != 0) {
      EXPECT_EQ(0, reader.status) << reader.err;
    } else {
      EXPECT_NE(0, reader.status) << "a reader could open and hold the lock";
    }
  }
}

// Root changes an installation owned by a service user: the file and the
// lock stay the owner's, so the owner then adds, updates, lists and
// removes without error; a symlinked installation that its owner set up
// works the same.
TEST_F(FileTrustTest, RootRunLeavesTheFileToItsOwner) {
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root and setpriv to run as other user ids";
  const std::string dir = makeInstallation("inst", kOwner);
  ::unlink((dir + "/config/.vx.ini.lock").c_str());  // root makes it afresh
  ASSERT_EQ(0, ::symlink(dir.c_str(), scratch_.file("current").c_str()));
  own(scratch_.file("current"), kOwner, 0);
  const std::string owned = std::to_string(kOwner) + ":" + std::to_string(kOwner) + " 0600";

  for (const std::string& path : {dir, scratch_.file("current")}) {
    SCOPED_TRACE(path);
    ProcessResult r = tavrenAs(kRoot, {"-d", path, "-s", "byroot", "-p", "UID=root", "PWD=r", "-f"});
    ASSERT_EQ(0, r.status) << r.err;
    r = tavrenAs(kRoot, {"-d", path, "-s", "old", "-p", "UID=root", "-f"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(owned, ownerAndMode(dir + "/config/vx.ini"));
    EXPECT_EQ(owned, ownerAndMode(dir + "/config/.vx.ini.lock"));

    const std::vector<std::vector<std::string>> runs = {
        {"-s", "mine", "-p", "UID=svc", "PWD=s", "-f"},
        {"-s", "byroot", "-p", "UID=svc", "-f"},
        {"-s", "byroot", "-v"},
        {"-s", "mine", "-r", "-f"},
        {"-s", "byroot", "-r", "-f"},
    };
    for (const auto& words : runs) {
      std::vector<std::string> all = {"-d", path};
      all.insert(all.end(), words.begin(), words.end());
      r = tavrenAs(kOwner, all);
      EXPECT_EQ(0, r.status) << words[1] << " " << words[2] << ": " << r.err;
    }
    EXPECT_EQ(owned, ownerAndMode(dir + "/config/vx.ini"));
    EXPECT_EQ("", tzntest::joined(tzntest::leftovers(dir + "/config")));
  }
}

// A prompted run does not hold the file while a person answers: another
// (forced) run changes it meanwhile, and the answer yes is then refused
// with 014E, the other run's change kept.
TEST_F(FileTrustTest, PromptedRunWhoseFileChangesWhileItWaitsIsRefused) {
  const std::string dir = scratch_.file("inst");
  tzntest::makeDirs(dir + "/config", 0755);
  const std::string ini = dir + "/config/vx.ini";
  tzntest::writeWholeFile(ini, "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\n", 0600);
  const std::string answers = scratch_.file("answers");
  const std::string shown = scratch_.file("shown");
  ASSERT_EQ(0, ::mkfifo(answers.c_str(), 0600));
  const std::vector<std::pair<std::string, std::string>> env = {{"TAVREN_KEYSTORE", tzntest::kUnset},
                                                                {"TAVRENHOME", tzntest::kUnset}};
  ProcessResult prompted;
  std::thread run([&] {
    prompted = tzntest::runProcess({"/bin/sh", "-c", "exec \"$0\" configureportalserver \"$@\" <\"$ANSWERS\" >\"$SHOWN\"",
                                    tzntest::tavrenPath(), "-d", dir, "-s", "asked", "-p", "UID=a"},
                                   "", {{"ANSWERS", answers}, {"SHOWN", shown}, env[0], env[1]}, 60);
  });
  const int feed = ::open(answers.c_str(), O_WRONLY | O_CLOEXEC);  // returns once the run opened it
  ASSERT_GE(feed, 0);
  // Wait (bounded) for the question: by then the run has read the file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (tzntest::readWholeFile(shown).find("015I") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const ProcessResult other = tzntest::runProcess(
      {tzntest::tavrenPath(), "configureportalserver", "-d", dir, "-s", "forced", "-p", "UID=f", "-f"}, "", env, 60);
  EXPECT_EQ(0, other.status) << other.err;
  const std::string afterOther = tzntest::readWholeFile(ini);
  EXPECT_EQ(2, ::write(feed, "y\n", 2));
  ::close(feed);
  run.join();
  EXPECT_EQ(8, prompted.status) << prompted.err;
  EXPECT_EQ("014E", tzntest::messageNumbers(prompted.err)) << prompted.err;
  EXPECT_NE(std::string::npos, prompted.err.find("changed by another program")) << prompted.err;
  EXPECT_EQ(afterOther, tzntest::readWholeFile(ini));
}

// A rewrite beyond the file size limit (ulimit -f) is an ordinary write
// failure: its outcome and reason, status 8, the file intact and no
// temporary file; one that a killed run left is gone after the next run.
TEST_F(FileTrustTest, WriteBeyondTheFileSizeLimitFails) {
  const std::string dir = scratch_.file("inst");
  tzntest::makeDirs(dir + "/config", 0755);
  const std::string ini = dir + "/config/vx.ini";
  std::string text = "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\n";
  for (int i = 0; i < 100; ++i) text += "KFW_SETTING_" + std::to_string(i) + "=some value for the size\n";
  tzntest::writeWholeFile(ini, text, 0600);
  const std::vector<std::pair<std::string, std::string>> env = {{"TAVREN_KEYSTORE", tzntest::kUnset},
                                                                {"TAVRENHOME", tzntest::kUnset}};
  // The key first, without a limit, so that only the file's write meets it.
  ProcessResult r = tzntest::runProcess(
      {tzntest::tavrenPath(), "configureportalserver", "-d", dir, "-s", "first", "-p", "UID=a", "-f"}, "", env);
  ASSERT_EQ(0, r.status) << r.err;
  const std::string before = tzntest::readWholeFile(ini);
  ASSERT_GT(before.size(), 2048u);

  r = tzntest::runProcess({"/bin/sh", "-c", "ulimit -f 2; exec \"$0\" configureportalserver \"$@\"",
                           tzntest::tavrenPath(), "-d", dir, "-s", "second", "-p", "UID=b", "-f"},
                          "", env);
  EXPECT_EQ(8, r.status) << r.err;
  EXPECT_EQ("014E", tzntest::messageNumbers(r.err)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("File too large")) << r.err;
  EXPECT_EQ(before, tzntest::readWholeFile(ini));
  EXPECT_EQ("", tzntest::joined(tzntest::leftovers(dir + "/config")));

  // What a run killed in mid-write leaves: a temporary file of a process
  // that is gone.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string left = dir + "/config/.vx.ini.tmp-" + std::to_string(gone) + "-0";
  // The next run of any kind removes it: a listing, or a change.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"-s", "first", "-v"},
                                                std::vector<std::string>{"-s", "second", "-p", "UID=b", "-f"}}) {
    tzntest::writeWholeFile(left, "half a file", 0600);
    std::vector<std::string> argv = {tzntest::tavrenPath(), "configureportalserver", "-d", dir};
    argv.insert(argv.end(), words.begin(), words.end());
    r = tzntest::runProcess(argv, "", env);
    EXPECT_EQ(0, r.status) << words[2] << ": " << r.err;
    EXPECT_FALSE(tzntest::fileExists(left)) << words[2];
    EXPECT_EQ("", tzntest::joined(tzntest::leftovers(dir + "/config"))) << words[2];
  }
}

}  // namespace
