// Crash safety: forced updates of the built tool killed with SIGKILL at
// random moments. After every kill the environment file holds exactly the
// old or the new contents, every entry decrypts, the only thing a killed
// run may leave in the config folder is its own temporary file, and the
// next run is not blocked by the dead one and removes that file.
//
// TAVREN_CRASH_KILLS (default 300), TAVREN_CRASH_SECONDS (default 60) bound
// the run; TAVREN_CRASH_SEED repeats a sequence of delays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/envfile.h"
#include "tests/support/testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// The environment file, decrypted, with the sales entry's user and password.
std::string plainFile(const std::string& uid, const std::string& pwd) {
  return "# portal server environment\nKFW_A=1\nZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\n"
         "DSUSER1=\"DSN=sales;UID=" + uid + ";PWD=" + pwd + ";SRV=db1\"\nKFW_B=2\nDSUSER2=\"DSN=hr;UID=bob\"\n";
}

std::string storedFile(const std::string& uid, const std::string& pwd) {
  return "# portal server environment\nKFW_A=1\nZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\n" +
         tzntest::entry(1, "DSN=sales;UID=" + uid + ";PWD=" + pwd + ";SRV=db1") + "\nKFW_B=2\n" +
         tzntest::entry(2, "DSN=hr;UID=bob") + "\n";
}

// Starts the tool with its standard streams on /dev/null.
pid_t startTool(const std::vector<std::string>& words) {
  std::vector<std::string> args = {tzntest::tavrenPath(), "configureportalserver"};
  args.insert(args.end(), words.begin(), words.end());
  const pid_t pid = fork();
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(devNull, fd);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override { tzntest::makeDirs(configDir()); }
  std::string configDir() const { return home_.path() + "/config"; }
  std::string ini() const { return configDir() + "/vx.ini"; }
  std::vector<std::string> updateWords(const std::string& uid, const std::string& pwd) const {
    return {"-d", home_.path(), "-s", "sales", "-p", "UID=" + uid, "PWD=" + pwd, "-f"};
  }
  // An undisturbed forced update (the time limit only guards against a hang).
  tzntest::ProcessResult update(const std::string& uid, const std::string& pwd) const {
    std::vector<std::string> argv = {tzntest::tavrenPath(), "configureportalserver"};
    const std::vector<std::string> words = updateWords(uid, pwd);
    argv.insert(argv.end(), words.begin(), words.end());
    return tzntest::runProcess(argv, "", {}, 30);
  }

  tzntest::TempDir home_;
};

TEST_F(CrashTest, KilledUpdatesLeaveTheOldOrTheNewFileAndNeverBlockTheNextRun) {
  const long maxKills = envNumber("TAVREN_CRASH_KILLS", 300);
  const long maxSeconds = envNumber("TAVREN_CRASH_SECONDS", 60);
  const unsigned seed =
      static_cast<unsigned>(envNumber("TAVREN_CRASH_SEED", static_cast<long>(Clock::now().time_since_epoch().count() & 0xffffff)));
  std::mt19937 random(seed);

  tzntest::writeWholeFile(ini(), storedFile("u0", "p0"), 0600);

  // Undisturbed runs give the run's duration and prove the expected result.
  std::vector<long> durations;
  for (int i = 1; i <= 5; ++i) {
    const std::string nu = "w" + std::to_string(i);
    const std::string np = "q" + std::to_string(i);
    const Clock::time_point start = Clock::now();
    const tzntest::ProcessResult r = update(nu, np);
    durations.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_EQ(plainFile(nu, np), tzntest::decryptFile(tzntest::readWholeFile(ini())).text);
  }
  std::sort(durations.begin(), durations.end());
  const long runMicros = durations[durations.size() / 2];
  std::uniform_int_distribution<long> delay(0, runMicros + runMicros / 4);

  // The dangerous windows are the ones between the temporary file's
  // creation and the rename (a temporary is left) and after the rename (the
  // new contents are in place but the run did not end). A run that never
  // killed into one of them proves nothing about it, so the loop goes on
  // past maxKills, within the time bound, until each has kMinPerWindow.
  constexpr long kMinPerWindow = 5;
  long kills = 0, leftOld = 0, leftNew = 0, tempLeft = 0, finishedFirst = 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(maxSeconds);
  const auto windowsShort = [&] { return tempLeft < kMinPerWindow || leftNew < kMinPerWindow; };
  for (long i = 0; (kills < maxKills || windowsShort()) && Clock::now() < deadline; ++i) {
    const std::string before = tzntest::readWholeFile(ini());
    const std::string nu = "k" + std::to_string(i);
    const std::string np = "s" + std::to_string(i);
    const long wait = delay(random);
    const pid_t pid = startTool(updateWords(nu, np));
    ASSERT_GT(pid, 0);
    usleep(static_cast<useconds_t>(wait));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    const std::string where = "seed " + std::to_string(seed) + ", kill " + std::to_string(i) + " after " +
                              std::to_string(wait) + " us";

    const std::string after = tzntest::readWholeFile(ini());
    const tzntest::DecryptedFile plain = tzntest::decryptFile(after);
    ASSERT_TRUE(plain.failures.empty()) << where << ": entries that do not decrypt: " << tzntest::joined(plain.failures);
    const bool unchanged = after == before;
    if (unchanged) {
      ASSERT_TRUE(killed) << where << ": a finished run left the file as it was";
    } else {
      ASSERT_EQ(plainFile(nu, np), plain.text) << where << ": neither the old nor the new contents";
    }
    // A process killed between creating its temporary file and renaming it
    // cannot remove it; the next writer does (checked below). Nothing else
    // may appear, and nothing of a finished run.
    const std::string deadTemp = ".vx.ini.tmp-" + std::to_string(pid) + "-";
    const std::vector<std::string> extra = tzntest::leftovers(configDir());
    for (const std::string& name : extra) {
      ASSERT_TRUE(killed && name.compare(0, deadTemp.size(), deadTemp) == 0) << where << ": left behind: " << name;
    }
    if (!killed) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << where << ": the run failed";
      ++finishedFirst;
      continue;
    }
    ++kills;
    ++(unchanged ? leftOld : leftNew);
    if (!extra.empty()) ++tempLeft;

    // The next run must get the lock the dead one held, and finish.
    const std::string cu = "c" + std::to_string(i);
    const std::string cp = "d" + std::to_string(i);
    const tzntest::ProcessResult next = update(cu, cp);
    ASSERT_EQ(0, next.status) << where << ": the next run failed: " << next.err;
    ASSERT_EQ(plainFile(cu, cp), tzntest::decryptFile(tzntest::readWholeFile(ini())).text) << where;
    ASSERT_EQ("", tzntest::joined(tzntest::leftovers(configDir()))) << where << ": the next run left these";
  }

  std::printf("crash safety: %ld kills survived (%ld left the old file, %ld the new one; %ld left a temporary "
              "file that the next run removed), %ld runs finished before their kill; run time %ld us, seed %u\n",
              kills, leftOld, leftNew, tempLeft, finishedFirst, runMicros, seed);
  EXPECT_GT(kills, 0) << "no kill landed while the tool was running";
  EXPECT_GE(tempLeft, kMinPerWindow) << "too few kills between the temporary file and the rename (seed " << seed << ")";
  EXPECT_GE(leftNew, kMinPerWindow) << "too few kills after the rename (seed " << seed << ")";
}

}  // namespace
