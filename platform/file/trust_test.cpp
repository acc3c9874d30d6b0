// Tests of the trust unit at the edges of its rules, on real folders, files
// and links: which folders and links on a path are trusted, the modes and
// owners of key folders and key files, the hand-over of a file to another
// owner, the sweep of dead writers' temporary files, writeAll, the mode and
// owner texts, and the ODBC configuration files a root run relies on. Rows
// that need a file of another owner run as root (chown to an unprivileged
// user); elsewhere they are left out and the test reports itself skipped.
// The refusals as the tool reports them are tested end to end in
// tests/e2e (filetrust, handover, keystore, datasources).
#include "tzn/trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/testsupport.h"
#include "tzn/fileops.h"

namespace {

using tzntest::listDir;
using tzntest::makeDirs;
using tzntest::readWholeFile;
using tzntest::TempDir;
using tzntest::writeWholeFile;

// An unprivileged user, and one more that no account uses.
constexpr uid_t kStranger = 65534;
constexpr uid_t kOtherUser = 64811;

bool isRoot() { return ::geteuid() == 0; }

// Gives path (a link itself, not what it points to) to uid:uid.
void giveAway(const std::string& path, uid_t uid) { ASSERT_EQ(0, ::lchown(path.c_str(), uid, uid)) << path; }

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st;
}

std::string ownerAndMode(const std::string& path) {
  const struct stat st = lstatOf(path);
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + TZN::modeText(st.st_mode);
}

// Changes into folder for the life of the object.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const std::string& folder) : saved_(::getcwd(nullptr, 0)) {
    if (!folder.empty()) {
      EXPECT_EQ(0, ::chdir(folder.c_str())) << folder;
    }
  }
  ~ScopedWorkingFolder() {
    if (saved_ != nullptr) {
      EXPECT_EQ(0, ::chdir(saved_));
    }
    std::free(saved_);
  }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  char* saved_;
};

// Sets (or, with nullptr, removes) an environment variable for the life of
// the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// ------------------------------------------------------------- pathTrusted

// A folder of folders and links whose trust each row of the table checks:
//   closed/  0755, with f          open/   0777, with f and sub/f
//   sticky/  01777, with f         group/  0770, with f
//   theirs/  0755 of kStranger (as root), with f and a link hop to closed/f
// and, in closed/, the links the rows name.
class PathTrustedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
    const struct {
      const char* name;
      mode_t mode;
    } folders[] = {{"closed", 0755}, {"open", 0777}, {"open/sub", 0755}, {"sticky", 01777},
                   {"group", 0770},  {"theirs", 0755}};
    for (const auto& f : folders) {
      makeDirs(at(f.name));
      ASSERT_EQ(0, ::chmod(at(f.name).c_str(), f.mode)) << f.name;
      writeWholeFile(at(f.name) + "/f", "x\n", 0644);
    }
    link("../closed/f", "closed/self");
    link("../theirs/f", "closed/totheirs");
    link("../open/f", "closed/intoopen");
    link("../open/sub", "closed/folderinopen");
    link("../nowhere", "closed/dangling");
    link("../closed", "closed/up");
    // A link the running user made to root's file: refused unless the
    // running user is root, so as root the link goes to kStranger.
    link("/etc/passwd", "closed/torootsfile");
    // Reached through a link of the running user's: a link in another
    // user's folder that points at the running user's file.
    link("../closed/f", "theirs/hop");
    link("../theirs/hop", "closed/chain");
    if (isRoot()) {
      giveAway(at("theirs/f"), kStranger);
      giveAway(at("theirs"), kStranger);
      giveAway(at("theirs/hop"), kStranger);
      giveAway(at("closed/torootsfile"), kStranger);
      link("../theirs/f", "closed/madebytheirowner");
      giveAway(at("closed/madebytheirowner"), kStranger);
    }
  }

  std::string at(const std::string& name) const { return dir_.file(name); }
  void link(const char* target, const std::string& name) {
    ASSERT_EQ(0, ::symlink(target, at(name).c_str())) << name;
  }

  TempDir dir_;
};

// Each row: the path (below the test folder unless relative, which is then
// taken from the working folder), whether it is trusted, the folder or link
// the refusal names and a part of its fix, and what "plain" gets.
TEST_F(PathTrustedTest, FoldersAndLinksOnTheWay) {
  struct Case {
    const char* name;
    std::string path;
    const char* workingFolder;  // below the test folder, or ""
    bool trusted;
    const char* names;  // the path the refusal names, below the test folder
    const char* fix;
    bool plain;  // the path comes back as plain
    bool rootOnly;
  };
  const std::string d = dir_.path();
  const Case cases[] = {
      {"a file in a closed folder", d + "/closed/f", "", true, "", "", true, false},
      {"a file still to be made", d + "/closed/new", "", true, "", "", true, false},
      {"a folder on the way still to be made", d + "/closed/no/f", "", true, "", "", false, false},
      {"a dot on the way", d + "/closed/./f", "", true, "", "", false, false},
      {"through a folder others may write", d + "/open/f", "", false, "open", "chmod o-w", false, false},
      {"through it below, by way of a parent part", d + "/open/sub/../f", "", false, "open", "chmod +t", false,
       false},
      {"through a folder others may write, with the sticky bit", d + "/sticky/f", "", true, "", "", true, false},
      {"through a folder only its group may write", d + "/group/f", "", true, "", "", true, false},
      {"the open folder itself, passed through by nothing", d + "/open", "", true, "", "", true, false},
      {"through a folder of another user's", d + "/theirs/f", "", true, "", "", true, true},
      {"a link of the running user's to its own file", d + "/closed/self", "", true, "", "", false, false},
      {"a link to a file in an open folder", d + "/closed/intoopen", "", false, "open", "chmod o-w", false, false},
      {"a link to a folder inside an open folder", d + "/closed/folderinopen/f", "", false, "open", "chmod o-w",
       false, false},
      {"a link back up, then the file", d + "/closed/up/f", "", true, "", "", false, false},
      {"a dangling link", d + "/closed/dangling", "", true, "", "", false, false},
      {"a link another user made to root's file", d + "/closed/torootsfile", "", false, "closed/torootsfile",
       "rm '", false, false},
      {"root's link to another user's file", d + "/closed/totheirs", "", true, "", "", false, true},
      {"a link made by the owner of its target", d + "/closed/madebytheirowner", "", true, "", "", false, true},
      {"root's link to another user's link to root's file", d + "/closed/chain", "", false, "theirs/hop",
       "chown -h", false, true},
      {"a zero byte in the path, past a link", d + "/closed/self" + std::string(1, '\0') + "/../../self", "", false,
       "closed/self", "remove the zero byte", false, false},
      {"relative, from a folder others may write", "f", "open", false, "open", "chmod o-w", false, false},
      {"relative, from a sticky folder", "f", "sticky", true, "", "", false, false},
  };
  int skipped = 0;
  for (const Case& c : cases) {
    if (c.rootOnly && !isRoot()) {
      ++skipped;
      continue;
    }
    ScopedWorkingFolder cwd(*c.workingFolder != '\0' ? at(c.workingFolder) : std::string());
    std::string reason;
    std::string plain = "unset";
    const bool trusted = TZN::pathTrusted(c.path, &reason, &plain);
    EXPECT_EQ(c.trusted, trusted) << c.name << ": " << reason;
    if (!c.trusted) {
      EXPECT_NE(std::string::npos, reason.find("/" + std::string(c.names) + "'")) << c.name << ": " << reason;
      EXPECT_NE(std::string::npos, reason.find(c.fix)) << c.name << ": " << reason;
      EXPECT_NE(std::string::npos, reason.find("nothing was used")) << c.name << ": " << reason;
    } else {
      EXPECT_EQ("", reason) << c.name;
      if (c.plain) {
        EXPECT_EQ(c.path, plain) << c.name;
      } else {
        EXPECT_TRUE(plain.empty() || plain == "unset") << c.name << ": " << plain;
      }
    }
  }
  if (skipped > 0) GTEST_SKIP() << skipped << " rows need root to own files as another user";
}

// ------------------------------------------------- key folders and key files

struct KeyCase {
  const char* name;
  char type;     // 'd' folder, 'f' regular file, 'l' symbolic link, 'p' FIFO
  mode_t mode;   // of a folder, file or FIFO
  uid_t owner;   // 0: the running user's
  long installationOwner;
  std::string problem;  // part of the refusal; "" when trusted
  bool rootOnly;
};

// Makes the entry a row describes at path and returns lstat's description
// of it (the services describe key folders and files by fstat of a
// descriptor opened without following links, which is the same).
struct stat makeKeyEntry(const KeyCase& c, const std::string& path) {
  if (c.type == 'd') {
    makeDirs(path);
    EXPECT_EQ(0, ::chmod(path.c_str(), c.mode)) << c.name;
  } else if (c.type == 'f') {
    writeWholeFile(path, std::string(64, 'a') + "\n", c.mode);
    EXPECT_EQ(0, ::chmod(path.c_str(), c.mode)) << c.name;
  } else if (c.type == 'p') {
    EXPECT_EQ(0, ::mkfifo(path.c_str(), c.mode)) << c.name;
  } else {
    EXPECT_EQ(0, ::symlink(".", path.c_str())) << c.name;
  }
  if (c.owner != 0) {
    EXPECT_EQ(0, ::lchown(path.c_str(), c.owner, c.owner)) << c.name;
  }
  return lstatOf(path);
}

void checkKeyCases(const std::vector<KeyCase>& cases,
                   const std::function<std::string(const std::string&, const struct stat&, long)>& problem) {
  TempDir dir;
  int skipped = 0;
  int n = 0;
  for (const KeyCase& c : cases) {
    if (c.rootOnly && !isRoot()) {
      ++skipped;
      continue;
    }
    const std::string path = dir.file("entry" + std::to_string(n++));
    const struct stat st = makeKeyEntry(c, path);
    const std::string text = problem(path, st, c.installationOwner);
    if (c.problem.empty()) {
      EXPECT_EQ("", text) << c.name;
      continue;
    }
    EXPECT_NE(std::string::npos, text.find("'" + path + "'")) << c.name << ": " << text;
    EXPECT_NE(std::string::npos, text.find(c.problem)) << c.name << ": " << text;
  }
  if (skipped > 0) GTEST_SKIP() << skipped << " rows need root to own files as another user";
}

TEST(KeyOwnerTrustedTest, TheRunningUserRootOrTheInstallationOwner) {
  const uid_t me = ::geteuid();
  const uid_t other = me == kOtherUser ? kOtherUser + 1 : kOtherUser;
  const struct {
    uid_t uid;
    long installationOwner;
    bool trusted;
  } cases[] = {
      {me, -1, true},         {0, -1, true},
      {other, -1, false},     {other, static_cast<long>(other), true},
      {other, static_cast<long>(other) + 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.trusted, TZN::keyOwnerTrusted(c.uid, c.installationOwner))
        << c.uid << " with installation owner " << c.installationOwner;
  }
}

TEST(KeyFolderProblemTest, ARealFolderOfATrustedOwnerThatOnlyItsOwnerMayWrite) {
  const std::string stranger = TZN::userName(kStranger);
  const std::string me = TZN::userName(::geteuid());
  const std::string otherName = TZN::userName(kOtherUser);
  checkKeyCases(
      {
          {"mode 0700", 'd', 0700, 0, -1, "", false},
          {"others may enter and read", 'd', 0755, 0, -1, "", false},
          {"the group may write", 'd', 0770, 0, -1, "(mode 0770)", false},
          {"only the group may write", 'd', 0720, 0, -1, "chmod 700", false},
          {"others may write", 'd', 0703, 0, -1, "writable by group or others", false},
          {"the sticky bit does not make it safe", 'd', 01777, 0, -1, "(mode 1777)", false},
          {"a file", 'f', 0700, 0, -1, "is not a folder", false},
          {"a link to a folder", 'l', 0, 0, -1, "is not a folder", false},
          {"another user's", 'd', 0700, kStranger, -1, "belongs to " + stranger, true},
          {"another user's: the fix names the running user", 'd', 0700, kStranger, -1,
           "chown " + me + " '", true},
          {"the installation owner's", 'd', 0700, kStranger, kStranger, "", true},
          {"another user's: the fix names the installation owner", 'd', 0700, kStranger, kOtherUser,
           "chown " + otherName + " '", true},
          {"the installation owner's, but others may write", 'd', 0777, kStranger, kStranger, "chmod 700", true},
      },
      TZN::keyFolderProblem);
}

TEST(KeyFileProblemTest, ARegularFileOfATrustedOwnerWithNoGroupOrOtherBits) {
  const std::string me = TZN::userName(::geteuid());
  checkKeyCases(
      {
          {"mode 0600", 'f', 0600, 0, -1, "", false},
          {"mode 0400", 'f', 0400, 0, -1, "", false},
          {"the owner may run it", 'f', 0700, 0, -1, "", false},
          {"the group may read", 'f', 0640, 0, -1, "open to group or others (mode 0640)", false},
          {"the group may only run it", 'f', 0610, 0, -1, "chmod 600", false},
          {"others may read", 'f', 0604, 0, -1, "(mode 0604)", false},
          {"a folder", 'd', 0700, 0, -1, "is not a regular file", false},
          {"a link", 'l', 0, 0, -1, "is not a regular file", false},
          {"a FIFO", 'p', 0600, 0, -1, "is not a regular file", false},
          {"another user's", 'f', 0600, kStranger, -1, "may have been planted; if it is the installation's own key, fix with: chown " + me + " '", true},
          // The owner is what makes a key planted, whatever its mode.
          {"another user's, open to all", 'f', 0644, kStranger, -1, "may have been planted", true},
          {"the installation owner's", 'f', 0600, kStranger, kStranger, "", true},
          {"the installation owner's, the group may read", 'f', 0640, kStranger, kStranger, "chmod 600", true},
      },
      TZN::keyFileProblem);
}

TEST(UnreadableKeyProblemTest, PlantedOrNotOurs) {
  const std::string stranger = TZN::userName(kStranger);
  std::vector<KeyCase> cases = {
      {"the running user's own", 'f', 0000, 0, -1, "", false},
      {"another user's", 'f', 0600, kStranger, -1, "may have been planted", true},
      {"the installation owner's, which the running user may not read", 'f', 0600, kStranger, kStranger,
       "belongs to " + stranger + " and you may not read it; fix with: chown " + stranger + " '", true},
  };
  checkKeyCases(cases, TZN::unreadableKeyProblem);
}

// ----------------------------------------------------------------- handover

TEST(HandoverTest, OnlyARegularFileWithOneNameOwnedByUsOrTheNewOwner) {
  const struct {
    const char* name;
    char type;        // 'f' file, 'd' folder, 'h' a file with a second name
    uid_t owner;      // 0: the running user's
    uid_t expected;   // who it is handed to
    const char* problem;  // "" when it may be handed over
    bool rootOnly;
  } cases[] = {
      {"our own file", 'f', 0, kStranger, "", false},
      {"a folder", 'd', 0, kStranger, "is not a regular file, so it was not given to", false},
      {"a file with a second name", 'h', 0, kStranger, "has 2 names", false},
      {"already the new owner's", 'f', kStranger, kStranger, "", true},
      {"a third user's", 'f', kStranger, kOtherUser, "not to you or", true},
  };
  TempDir dir;
  int skipped = 0;
  int n = 0;
  for (const auto& c : cases) {
    if (c.rootOnly && !isRoot()) {
      ++skipped;
      continue;
    }
    const std::string path = dir.file("entry" + std::to_string(n++));
    if (c.type == 'd') {
      makeDirs(path, 0700);
    } else {
      writeWholeFile(path, "held\n", 0644);
    }
    if (c.type == 'h') {
      ASSERT_EQ(0, ::link(path.c_str(), (path + ".planted").c_str())) << c.name;
    }
    if (c.owner != 0) giveAway(path, c.owner);
    const std::string before = ownerAndMode(path);
    TZN::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << c.name << ": " << std::strerror(errno);
    const TZN::FileOwner owner{c.expected, c.expected};
    const std::string problem = TZN::handoverProblem(fd.get(), path, owner);
    if (*c.problem == '\0') {
      EXPECT_EQ("", problem) << c.name;
      continue;
    }
    EXPECT_NE(std::string::npos, problem.find("'" + path + "'")) << c.name << ": " << problem;
    EXPECT_NE(std::string::npos, problem.find(c.problem)) << c.name << ": " << problem;
    EXPECT_NE(std::string::npos, problem.find("nothing was changed")) << c.name << ": " << problem;
    // handOver refuses the same file and leaves it as it was.
    EXPECT_EQ(problem, TZN::handOver(fd.get(), path, owner, 0600)) << c.name;
    EXPECT_EQ(before, ownerAndMode(path)) << c.name;
  }
  if (skipped > 0) GTEST_SKIP() << skipped << " rows need root to own files as another user";
}

TEST(HandoverTest, HandOverGivesOwnerAndModeOrKeepsTheMode) {
  if (!isRoot()) GTEST_SKIP() << "only root gives a file to another owner";
  TempDir dir;
  const std::string owner = std::to_string(kStranger) + ":" + std::to_string(kStranger);
  const struct {
    mode_t mode;  // asked for; (mode_t)-1 keeps it
    std::string after;
  } cases[] = {
      {0600, owner + " 0600"},
      {static_cast<mode_t>(-1), owner + " 0644"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file("lock");
    ::unlink(path.c_str());
    writeWholeFile(path, "", 0644);
    TZN::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ("", TZN::handOver(fd.get(), path, TZN::FileOwner{kStranger, kStranger}, c.mode));
    EXPECT_EQ(c.after, ownerAndMode(path));
  }
}

// giveTo through the table: nothing when the file has its owner already;
// where the owner cannot be given (not root), the group alone when it
// differs.
std::vector<std::pair<long, long>> g_fchowns;
int g_fchownResult = 0;
int recordingFchown(int, uid_t uid, gid_t gid) {
  g_fchowns.emplace_back(uid == static_cast<uid_t>(-1) ? -1L : static_cast<long>(uid),
                         gid == static_cast<gid_t>(-1) ? -1L : static_cast<long>(gid));
  if (g_fchownResult != 0) errno = EPERM;
  return g_fchownResult;
}

TEST(GiveToTest, AsksOnlyForWhatDiffers) {
  const struct {
    const char* name;
    uid_t uid;
    gid_t gid;  // the file's
    int result;  // of each fchown
    std::vector<std::pair<long, long>> calls;
  } cases[] = {
      {"already the owner's and group's", 500, 600, 0, {}},
      {"another owner", 400, 600, 0, {{500, 600}}},
      {"refused, another group: the group alone", 400, 601, -1, {{500, 600}, {-1, 600}}},
      {"refused, the same group: nothing more", 400, 600, -1, {{500, 600}}},
  };
  for (const auto& c : cases) {
    TZN::ScopedFileOps restore;
    TZN::fileOps().fchown = recordingFchown;
    g_fchowns.clear();
    g_fchownResult = c.result;
    struct stat st {};
    st.st_uid = c.uid;
    st.st_gid = c.gid;
    TZN::giveTo(7, st, TZN::FileOwner{500, 600});
    EXPECT_EQ(c.calls, g_fchowns) << c.name;
  }
}

// -------------------------------------------------------- sweepTemporaries

// A dead writer's temporary file goes; a live writer's stays unless it is
// older than the age limit; this process's own always stays; names the
// caller does not claim and process numbers below 1 stay. A link is
// removed itself, never what it points to; a folder stays.
TEST(SweepTemporariesTest, RemovesWhatDeadOrLongGoneWritersLeft) {
  // A process number no process can have: above any pid_max (at most 2^22).
  const long impossible = 1L << 30;
  const long self = static_cast<long>(::getpid());
  const long parent = static_cast<long>(::getppid());  // alive for as long as this test runs
  const time_t longAgo = ::time(nullptr) - 3 * 3600;
  struct Entry {
    std::string name;
    char type;  // 'f' file, 'd' folder, 'l' link to "kept/target"
    bool old;   // modified three hours ago
  };
  const auto tmp = [](long pid, const char* tail = "") { return ".vx.ini.tmp-" + std::to_string(pid) + "-0" + tail; };
  const std::vector<Entry> entries = {
      {tmp(impossible), 'f', false},
      {tmp(impossible, ".old"), 'f', true},
      {tmp(self), 'f', false},
      {tmp(self, ".old"), 'f', true},
      {tmp(parent), 'f', false},
      {tmp(parent, ".old"), 'f', true},
      {tmp(0), 'f', true},
      {tmp(-5), 'f', true},
      {tmp(impossible, ".link"), 'l', false},
      {tmp(impossible, ".folder"), 'd', false},
      {"vx.ini", 'f', true},
      {"target", 'f', false},
  };
  const struct {
    const char* name;
    long maxAgeSeconds;
    std::vector<std::string> left;
  } cases[] = {
      {"no age limit", -1,
       {tmp(-5), tmp(0), tmp(impossible, ".folder"), tmp(parent), tmp(parent, ".old"), tmp(self), tmp(self, ".old"),
        "target", "vx.ini"}},
      {"an hour at most", 3600,
       {tmp(-5), tmp(0), tmp(impossible, ".folder"), tmp(parent), tmp(self), tmp(self, ".old"), "target", "vx.ini"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const Entry& e : entries) {
      const std::string path = dir.file(e.name);
      if (e.type == 'd') {
        makeDirs(path, 0700);
      } else if (e.type == 'l') {
        ASSERT_EQ(0, ::symlink("target", path.c_str()));
      } else {
        writeWholeFile(path, "left\n", 0600);
      }
      if (e.old) {
        const struct timespec times[2] = {{longAgo, 0}, {longAgo, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << e.name;
      }
    }
    TZN::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    // The names the file services give their temporary files of vx.ini.
    const auto pidOf = [](const char* name, long* pid) {
      const std::string prefix = ".vx.ini.tmp-";
      if (std::string(name).compare(0, prefix.size(), prefix) != 0) return false;
      char* end = nullptr;
      *pid = std::strtol(name + prefix.size(), &end, 10);
      return end != name + prefix.size() && *end == '-';
    };
    TZN::sweepTemporaries(folder.get(), pidOf, c.maxAgeSeconds);
    std::vector<std::string> left = c.left;
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, listDir(dir.path())) << c.name;
    EXPECT_EQ("left\n", readWholeFile(dir.file("target"))) << c.name;
  }
}

// ----------------------------------------------------------------- writeAll

ssize_t g_writeCalls = 0;
ssize_t interruptedThenOneByte(int fd, const void* data, std::size_t) {
  if (g_writeCalls++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, data, 1);
}
ssize_t writesNothing(int, const void*, std::size_t) { return 0; }

TEST(WriteAllTest, EveryByteOrTheReason) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(0, ::sigaction(SIGPIPE, &ignore, &saved));
  const std::string text = "0123456789abcdef";
  const struct {
    const char* name;
    ssize_t (*write)(int, const void*, std::size_t);  // nullptr: the real one
    const char* target;  // "pipe", "closed pipe", or a file to open
    int result;
    std::string failureText;
  } cases[] = {
      {"a pipe", nullptr, "pipe", 0, ""},
      {"interrupted, then a byte at a time", interruptedThenOneByte, "pipe", 0, ""},
      {"a pipe nobody reads", nullptr, "closed pipe", EPIPE, std::strerror(EPIPE)},
      {"a full device", nullptr, "/dev/full", ENOSPC, std::strerror(ENOSPC)},
      {"no progress", writesNothing, "pipe", TZN::kWriteStoppedShort, "the write stopped short"},
  };
  for (const auto& c : cases) {
    int ends[2] = {-1, -1};
    TZN::UniqueFd in;
    TZN::UniqueFd out;
    if (std::string(c.target).find("pipe") != std::string::npos) {
      ASSERT_EQ(0, ::pipe(ends));
      out.reset(ends[0]);
      in.reset(ends[1]);
      if (std::string(c.target) == "closed pipe") out.reset();
    } else {
      in.reset(::open(c.target, O_WRONLY | O_CLOEXEC));
      if (!in.valid()) {
        ADD_FAILURE() << c.name << ": cannot open " << c.target;
        continue;
      }
    }
    int result = 0;
    {
      TZN::ScopedFileOps restore;
      if (c.write != nullptr) TZN::fileOps().write = c.write;
      g_writeCalls = 0;
      result = TZN::writeAll(in.get(), text.data(), text.size());
    }
    EXPECT_EQ(c.result, result) << c.name;
    if (c.result != 0) {
      EXPECT_EQ(c.failureText, TZN::writeFailureText(result)) << c.name;
    } else {
      std::string got(text.size() + 1, '\0');
      EXPECT_EQ(static_cast<ssize_t>(text.size()), ::read(out.get(), &got[0], got.size())) << c.name;
      got.resize(text.size());
      EXPECT_EQ(text, got) << c.name;
    }
  }
  ::sigaction(SIGPIPE, &saved, nullptr);
}

// ------------------------------------------------------ mode and owner texts

TEST(TrustTextsTest, ModesAsFourOctalDigitsAndOwnersByName) {
  const struct {
    mode_t mode;
    const char* text;
  } modes[] = {
      {0, "0000"},        {0600, "0600"},          {0640, "0640"},         {04755, "4755"},
      {01777, "1777"},    {07777, "7777"},         {S_IFREG | 0644, "0644"}, {S_IFDIR | 02770, "2770"},
  };
  for (const auto& m : modes) EXPECT_EQ(m.text, TZN::modeText(m.mode)) << std::oct << m.mode;
  EXPECT_EQ("root", TZN::userName(0));
  EXPECT_EQ("root", TZN::groupName(0));
  // An id without an account is shown as its number.
  EXPECT_EQ("3999999", TZN::userName(3999999));
  EXPECT_EQ("3999999", TZN::groupName(3999999));
}

// ------------------------------------------------------ ODBC configuration

// The files that decide which driver serves a data source: the user's
// odbc.ini before the system's, the driver found by name in odbcinst.ini as
// the driver manager reads it (sections and keys in any letter case, blanks
// around them, comments, the first of a repeated key), a library named
// without a folder left to the loader, missing files left out and none
// listed twice.
class OdbcConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeDirs(dir_.file("sys"), 0755);
    for (const char* library : {"user.so", "system.so", "setup.so", "first.so"}) {
      writeWholeFile(dir_.file(library), "", 0755);
    }
  }
  std::string lib(const char* name) const { return dir_.file(name); }

  TempDir dir_;
};

TEST_F(OdbcConfigurationTest, FilesThatChooseTheDriver) {
  const std::string userIni = dir_.file("user.ini");
  const std::string systemIni = dir_.file("sys/odbc.ini");
  const std::string odbcinst = dir_.file("sys/odbcinst.ini");
  writeWholeFile(userIni,
                 "; the user's own\n"
                 "[Mine]\n"
                 "Driver = " + lib("user.so") + "\n"
                 "[Shared]\n"
                 "Driver=Named\n"
                 "[NoDriver]\n"
                 "Server=x\n");
  writeWholeFile(systemIni,
                 "[mine]\n"
                 "Driver=" + lib("system.so") + "\n"
                 "[NoDriver]\n"
                 "Driver=" + lib("system.so") + "\n"
                 "[Loader]\n"
                 "Driver=libbyname.so\n");
  writeWholeFile(odbcinst,
                 "# drivers\n"
                 "[ named ]\n"
                 "  driver =  " + lib("first.so") + "  \n"
                 "Driver=" + lib("user.so") + "\n"
                 "SETUP=" + lib("setup.so") + "\n"
                 ";Setup=" + lib("system.so") + "\n"
                 "[Gone]\n"
                 "Driver=" + dir_.file("missing.so") + "\n"
                 "[Same]\n"
                 "Driver=" + lib("first.so") + "\n"
                 "Setup=" + lib("first.so") + "\n");
  ScopedEnv ini("ODBCINI", userIni.c_str());
  ScopedEnv sys("ODBCSYSINI", dir_.file("sys").c_str());
  const std::vector<std::string> config = {userIni, systemIni, odbcinst};
  const auto with = [&](std::vector<std::string> libraries) {
    std::vector<std::string> files = config;
    files.insert(files.end(), libraries.begin(), libraries.end());
    return files;
  };
  const struct {
    const char* name;
    const char* dataSource;
    std::string driver;
    std::vector<std::string> files;
  } cases[] = {
      {"the user's data source comes first", "Mine", "", with({lib("user.so")})},
      {"a data source's driver by name", "SHARED", "", with({lib("first.so"), lib("setup.so")})},
      {"a user's data source without a driver: the system's", "NoDriver", "", with({lib("system.so")})},
      {"a library the loader finds", "Loader", "", config},
      {"an unknown data source", "Nobody", "", config},
      {"a driver by name", "", "Named", with({lib("first.so"), lib("setup.so")})},
      {"a driver's library by path", "Mine", lib("setup.so"), with({lib("setup.so")})},
      {"a driver whose library is missing", "", "Gone", config},
      {"one library named twice", "", "same", with({lib("first.so")})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.files, TZN::odbcConfigurationFiles(c.dataSource, c.driver)) << c.name;
  }
  // Without ODBCINI the user's file is $HOME/.odbc.ini; missing files are left out.
  ScopedEnv noIni("ODBCINI", nullptr);
  ScopedEnv home("HOME", dir_.file("nohome").c_str());
  EXPECT_EQ((std::vector<std::string>{systemIni, odbcinst, lib("system.so")}),
            TZN::odbcConfigurationFiles("Mine", ""));
}

// As root, the first file others could have chosen is refused, also for a
// folder on its path that others may write; as anyone else nothing is.
TEST_F(OdbcConfigurationTest, RootRefusesTheFirstFileOthersCouldHaveChosen) {
  makeDirs(dir_.file("open"), 0777);
  ASSERT_EQ(0, ::chmod(dir_.file("open").c_str(), 0777));
  const std::string openLibrary = dir_.file("open/driver.so");
  writeWholeFile(openLibrary, "", 0755);
  const std::string systemIni = dir_.file("sys/odbc.ini");
  const std::string odbcinst = dir_.file("sys/odbcinst.ini");
  writeWholeFile(systemIni, "[ds]\nDriver=" + openLibrary + "\n[closed]\nDriver=" + lib("system.so") + "\n", 0644);
  writeWholeFile(odbcinst, "", 0644);
  ScopedEnv ini("ODBCINI", dir_.file("none.ini").c_str());
  ScopedEnv sys("ODBCSYSINI", dir_.file("sys").c_str());
  if (!isRoot()) {
    EXPECT_EQ("", TZN::odbcConfigurationProblem("ds", ""));
    GTEST_SKIP() << "only a root run refuses an ODBC configuration";
  }
  const std::string problem = TZN::odbcConfigurationProblem("ds", "");
  EXPECT_NE(std::string::npos, problem.find("'" + dir_.file("open") + "'")) << problem;
  EXPECT_NE(std::string::npos, problem.find("chmod o-w")) << problem;
  EXPECT_EQ("", TZN::odbcConfigurationProblem("closed", ""));
  // The configuration comes before the libraries it names.
  ASSERT_EQ(0, ::chmod(odbcinst.c_str(), 0646));
  EXPECT_NE(std::string::npos, TZN::odbcConfigurationProblem("ds", "").find("configuration file '" + odbcinst + "'"));
}

}  // namespace
