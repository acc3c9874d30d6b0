// End-to-end tests that a dry run tells the truth: on set-ups where the
// real run fails, the built tool's --dry-run gives the real run's status
// and messages, and writes or creates nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/envfile.h"
#include "tests/support/testsupport.h"

namespace {

using tzntest::own;
using tzntest::ProcessResult;
using tzntest::snapshot;

// User ids that no account uses: the installation owner, and a member of
// the installation's group.
constexpr uid_t kOwner = 64701;
constexpr uid_t kMember = 64702;
// Equal to kOwner, so a run as the owner, whose primary group is numbered like its user id, has
// this group as primary; the member's primary group is 64702.
constexpr gid_t kGroup = 64701;

// Rebuilds one installation under a scratch folder and runs the tool on it as root or as another
// user id. HOME lies in the same folder, so a snapshot of it also shows anything written there.
class DryRunTest : public ::testing::Test {
 protected:
  // Other user ids must be able to pass through this folder to reach the installation.
  void SetUp() override { ASSERT_EQ(0, ::chmod(scratch_.path().c_str(), 0755)); }

  // User id 0 runs the tool directly with the test's own identity. Any other id goes through
  // setpriv, which swaps user, primary group and supplementary groups first, so kMember belongs to
  // kGroup only as a supplementary group.
  ProcessResult tavrenAs(uid_t uid, const std::vector<std::string>& words) {
    std::vector<std::string> argv;
    if (uid != 0) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
              "--groups=" + std::to_string(kGroup)};
    }
    argv.push_back(tzntest::tavrenPath());
    argv.push_back("configureportalserver");
    argv.insert(argv.end(), words.begin(), words.end());
    return tzntest::runProcess(
        argv, "", {{"TAVREN_KEYSTORE", tzntest::kUnset}, {"TAVRENHOME", tzntest::kUnset}, {"HOME", scratch_.file("home")}},
        60);
  }

  // An installation of kOwner and kGroup whose file defines "old"; with
  // key false, it defines nothing yet and has no key.
  std::string makeInstallation(bool key) {
    const std::string dir = scratch_.file("inst");
    // Every call reuses the same path, so what an earlier run left must go first.
    tzntest::removeTree(dir);
    tzntest::makeDirs(dir + "/config", 0755);
    tzntest::writeWholeFile(dir + "/config/vx.ini", "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\n", 0600);
    if (key) {
      EXPECT_EQ(0, tavrenAs(0, {"-d", dir, "-s", "old", "-p", "UID=amy", "PWD=pw1", "-f"}).status);
    }
    // This comes last because the files written above, the tool's included, belong to the user
    // running the test.
    tzntest::runProcess({"/bin/chown", "-R", std::to_string(kOwner) + ":" + std::to_string(kGroup), dir}, "", {}, 30);
    return dir;
  }

  tzntest::TempDir scratch_;
};

TEST_F(DryRunTest, ADryRunGivesTheStatusAndMessagesOfTheRealRun) {
  if (!tzntest::canSwitchUsers()) GTEST_SKIP() << "needs root and setpriv to run as other user ids";
  const std::vector<std::string> update = {"-s", "old", "-p", "UID=bob", "-f"};
  const std::vector<std::string> remove = {"-s", "old", "-r", "-f"};
  const std::vector<std::string> add = {"-s", "new", "-p", "UID=x", "PWD=pw2", "-f"};
  struct Case {
    const char* what;
    bool key;  // the installation has its key
    // Called after the installation has been handed to kOwner, since the recursive chown would
    // undo an owner set here. As a plain function pointer it takes only lambdas without captures.
    void (*setUp)(const std::string& dir);
    uid_t user;
    std::vector<std::vector<std::string>> runs;
  } cases[] = {
      {"a config folder its owner may not write", true,
       [](const std::string& dir) { ::chmod((dir + "/config").c_str(), 0555); }, kOwner, {update, remove, add}},
      {"the lock's name taken by a folder", true,
       [](const std::string& dir) {
         ::unlink((dir + "/config/.vx.ini.lock").c_str());
         tzntest::makeDirs(dir + "/config/.vx.ini.lock", 0755);
         // The test creates the folder as its own user, so ownership is passed on explicitly.
         own(dir + "/config/.vx.ini.lock", kOwner, 0755);
       },
       kOwner, {update, remove, add}},
      {"the lock of another user, held open to nobody", true,
       [](const std::string& dir) {
         tzntest::writeWholeFile(dir + "/config/.vx.ini.lock", "", 0600);
         // Mode 0600 under user 0 shuts kOwner out, and the read-only folder below keeps kOwner
         // from removing or replacing the file.
         own(dir + "/config/.vx.ini.lock", 0, 0600);
         ::chmod((dir + "/config").c_str(), 0555);
       },
       kOwner, {update}},
      {"a group member with no key yet", false,
       [](const std::string& dir) {
         ::chmod((dir + "/config").c_str(), 0775);
         ::chmod((dir + "/config/vx.ini").c_str(), 0660);
       },
       kMember, {add}},
      {"a key folder its owner may not write, no key yet", false,
       [](const std::string& dir) {
         // Mode 0500 lets the owner list and enter the folder but not create a file in it.
         tzntest::makeDirs(dir + "/keyfiles", 0500);
         own(dir + "/keyfiles", kOwner, 0500);
       },
       kOwner, {add}},
      {"an installation folder that does not exist", true,
       [](const std::string& dir) { tzntest::removeTree(dir); }, 0, {add}},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& run : c.runs) {
      // Takes the first three words of a run, as in "-s old -r", which tells the runs of one case
      // apart; each run needs at least three.
      const std::string label = std::string(c.what) + ", " + run[0] + " " + run[1] + " " + run[2];
      SCOPED_TRACE(label);
      const std::string dir = makeInstallation(c.key);
      c.setUp(dir);
      std::vector<std::string> words = {"-d", dir};
      words.insert(words.end(), run.begin(), run.end());
      std::vector<std::string> dryWords = words;
      dryWords.push_back("--dry-run");

      // Taken after the set-up, so only the dry run can account for a difference. The dry run goes
      // first because the real one may alter the installation.
      const auto before = snapshot(scratch_.path());
      const ProcessResult dry = tavrenAs(c.user, dryWords);
      EXPECT_EQ(before, snapshot(scratch_.path())) << "the dry run changed something";
      const ProcessResult real = tavrenAs(c.user, words);
      // Without this, two successful runs would agree and the case would prove nothing about
      // failures.
      EXPECT_NE(0, real.status) << "the set-up must make the real run fail: " << real.out << real.err;
      EXPECT_EQ(real.status, dry.status) << "real: " << real.err << "\ndry: " << dry.err;
      EXPECT_EQ(tzntest::messageNumbers(real.err), tzntest::messageNumbers(dry.err))
          << "real: " << real.err << "\ndry: " << dry.err;
    }
  }
}

}  // namespace
