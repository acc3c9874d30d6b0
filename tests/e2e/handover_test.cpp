// End-to-end tests of what a root run gives away: every file the tool hands
// to the installation owner (the environment file's lock, the key rotation
// lock, the pending key) may have been planted by that owner as a hard link
// or a symbolic link to another user's file. The
// built tavren runs as root on each such installation; the other user's
// file must keep its owner, mode and bytes whatever the run does.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

using tzntest::canSwitchUsers;
using tzntest::own;
using tzntest::ProcessResult;

// User ids that no account uses: the installation owner, who plants the
// links, and the user whose file they point to.
constexpr uid_t kOwner = 64501;
constexpr uid_t kVictim = 64502;

std::string ownerModeAndBytes(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned int>(info.st_mode & 07777));
  return std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) + " " + mode + " " +
         tzntest::readWholeFile(path);
}

class HandoverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, ::chmod(scratch_.path().c_str(), 0755)); }

  ProcessResult tavren(const char* command, const std::vector<std::string>& words) {
    std::vector<std::string> argv = {tzntest::tavrenPath(), command};
    argv.insert(argv.end(), words.begin(), words.end());
    return tzntest::runProcess(
        argv, "", {{"TAVREN_KEYSTORE", tzntest::kUnset}, {"TAVRENHOME", tzntest::kUnset}, {"HOME", scratch_.file("home")}},
        60);
  }

  tzntest::TempDir scratch_;
};

TEST_F(HandoverTest, PlantedLinksWhereRootHandsFilesOverKeepTheirTargetsAsTheyWere) {
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root to own files as other user ids";
  // Where the owner plants: a path below the installation, relative to it.
  // (Backups and retired keys are made by link() under names stamped to the
  // microsecond: nothing of theirs is opened or handed over.)
  struct Place {
    const char* what;
    std::vector<std::string> paths;
  };
  const std::vector<Place> places = {
      {"environment file's lock", {"config/.vx.ini.lock"}},
      {"key rotation lock", {"keyfiles/.TVPORTL.rotation.lock"}},
      {"pending key", {"keyfiles/TVPORTL.key.next"}},
  };
  const struct Run {
    const char* command;
    std::vector<std::string> words;
  } runs[] = {
      {"configureportalserver", {"-s", "new", "-p", "UID=bob", "PWD=pw2", "-f"}},
      {"listportaldatasources", {}},
      {"rotateportalkey", {"-f", "--backup"}},
  };
  // Whose file a link leads to: another user's, and root's own, which only
  // the second-name check keeps from being given to the owner.
  const std::pair<bool, uid_t> links[] = {{true, kVictim}, {true, 0}, {false, kVictim}};
  for (const Place& place : places) {
    for (const auto& [hard, victimOwner] : links) {
      for (const Run& run : runs) {
        const std::string label =
            std::string(hard ? "hard link to " : "symbolic link to ") + (victimOwner == 0 ? "root's file" : "another user's file") +
            " as " + place.what + ", " + run.command;
        SCOPED_TRACE(label);
        tzntest::removeTree(scratch_.file("inst"));
        tzntest::removeTree(scratch_.file("victim"));
        // The installation, with its key made by the owner's first entry.
        const std::string dir = scratch_.file("inst");
        tzntest::makeDirs(dir + "/config", 0755);
        tzntest::writeWholeFile(dir + "/config/vx.ini", "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\n", 0600);
        own(dir, kOwner, 0755);
        own(dir + "/config", kOwner, 0755);
        own(dir + "/config/vx.ini", kOwner, 0600);
        ASSERT_EQ(0, tavren("configureportalserver", {"-d", dir, "-s", "old", "-p", "UID=amy", "PWD=pw1", "-f"}).status);
        tzntest::runProcess({"/bin/chown", "-R", std::to_string(kOwner) + ":" + std::to_string(kOwner), dir}, "", {},
                            30);
        // The other user's files, one per planted name, writable by anyone
        // (so the kernel lets the owner link them).
        const std::string victims = scratch_.file("victim");
        tzntest::makeDirs(victims, 0755);
        std::vector<std::string> targets;
        for (std::size_t i = 0; i < place.paths.size(); ++i) {
          const std::string target = victims + "/file" + std::to_string(i);
          tzntest::writeWholeFile(target, "the other user's bytes\n", 0666);
          own(target, victimOwner, 0666);
          targets.push_back(target);
          const std::string planted = dir + "/" + place.paths[i];
          ::unlink(planted.c_str());
          ASSERT_EQ(0, hard ? ::link(target.c_str(), planted.c_str()) : ::symlink(target.c_str(), planted.c_str()))
              << planted << ": " << std::strerror(errno);
          if (!hard) {
            ASSERT_EQ(0, ::lchown(planted.c_str(), kOwner, kOwner));
          }
        }
        std::vector<std::string> before;
        for (const std::string& t : targets) before.push_back(ownerModeAndBytes(t));

        std::vector<std::string> words = {"-d", dir};
        words.insert(words.end(), run.words.begin(), run.words.end());
        const ProcessResult r = tavren(run.command, words);
        for (std::size_t i = 0; i < targets.size(); ++i) {
          EXPECT_EQ(before[i], ownerModeAndBytes(targets[i])) << targets[i] << "\n" << r.out << r.err;
        }
      }
    }
  }
}

// A mistyped -d makes nothing: every command, run as root (who may create
// folders anywhere), fails and leaves the named folder missing.
TEST_F(HandoverTest, NoCommandMakesAnInstallationFolderThatDoesNotExist) {
  const std::string missing = scratch_.file("missing");
  const struct {
    const char* command;
    std::vector<std::string> words;
  } runs[] = {
      {"rotateportalkey", {"-f"}},
      {"rotateportalkey", {"-f", "--backup"}},
      {"listportaldatasources", {}},
      {"testportaldatasource", {"-s", "x"}},
      {"configureportalserver", {"-s", "x", "-p", "UID=a", "-f"}},
      {"configureportalserver", {"-s", "x", "-p", "UID=a", "--dry-run"}},
      {"configureportalserver", {"-s", "x", "-v"}},
  };
  for (const auto& run : runs) {
    std::vector<std::string> words = {"-d", missing};
    words.insert(words.end(), run.words.begin(), run.words.end());
    const ProcessResult r = tavren(run.command, words);
    EXPECT_NE(0, r.status) << run.command << ": " << r.out << r.err;
    EXPECT_FALSE(tzntest::fileExists(missing)) << run.command << " made " << missing;
  }
}

}  // namespace
