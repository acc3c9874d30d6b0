// Concurrent writers: several processes at once each add and then update a
// data source of their own, forced, on the same environment file, for
// several rounds. Forced runs hold the file from their read to their write,
// so they queue: every command must succeed and be in the file; no entry
// may appear twice, and every entry decrypts. The key store starts empty, so the
// workers also race to create the key: all of them must end up using one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "configfile/configfile.h"
#include "tests/support/envfile.h"
#include "tests/support/testsupport.h"

namespace {

constexpr int kWorkers = 8;
constexpr int kRounds = 4;
constexpr int kListedEntries = kWorkers * kRounds + 8;  // room for every data source

struct Outcome {
  std::string datasource;
  std::string op;  // "add" or "update"
  int status = -1;
  std::string out;  // message numbers on standard output
  std::string err;  // message numbers on standard error
};

std::string datasourceName(int worker, int round) {
  return "w" + std::to_string(worker) + "r" + std::to_string(round);
}

// The tool's environment in this test. Under AddressSanitizer the leak
// checker's exit-time tracer itself sometimes crashes ("Tracer caught signal
// 11") when many sanitized processes end at once, which aborts a run that
// did its work; leaks are checked by every other test that runs the tool,
// so here the checker is off and the other sanitizer checks stay on.
std::vector<std::pair<std::string, std::string>> toolEnvironment(const std::string& keystore) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan != nullptr ? asan : "";
  options += (options.empty() ? "" : ":") + std::string("detect_leaks=0");
  return {{"TAVREN_KEYSTORE", keystore}, {"ASAN_OPTIONS", options}};
}

// The worker's commands, one after the other; each outcome is one line of
// the results file: datasource op status out-numbers|err-numbers.
void runWorker(int worker, const std::string& home, const std::string& keystore, const std::string& results,
               int startFd) {
  char go = 0;
  (void)!read(startFd, &go, 1);  // returns at end of file: the start signal
  std::ofstream log(results);
  for (int round = 0; round < kRounds; ++round) {
    const std::string ds = datasourceName(worker, round);
    const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"add", {"-s", ds, "-p", "UID=a" + ds, "PWD=p" + ds, "-f"}},
        {"update", {"-s", ds, "-p", "UID=u" + ds, "-f"}},
    };
    for (const auto& c : commands) {
      std::vector<std::string> argv = {tzntest::tavrenPath(), "configureportalserver", "-d", home};
      argv.insert(argv.end(), c.second.begin(), c.second.end());
      const tzntest::ProcessResult r = tzntest::runProcess(argv, "", toolEnvironment(keystore), 60);
      log << ds << ' ' << c.first << ' ' << r.status << ' ' << tzntest::messageNumbers(r.out) << '|'
          << tzntest::messageNumbers(r.err) << '\n';
    }
  }
  log.flush();
}

std::vector<Outcome> readOutcomes(const std::string& path) {
  std::vector<Outcome> list;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Outcome o;
    fields >> o.datasource >> o.op >> o.status;
    std::string rest;
    std::getline(fields, rest);
    const std::string::size_type bar = rest.find('|');
    o.out = rest.substr(0, bar);
    if (!o.out.empty() && o.out[0] == ' ') o.out.erase(0, 1);
    o.err = bar == std::string::npos ? "" : rest.substr(bar + 1);
    list.push_back(o);
  }
  return list;
}

TEST(ConcurrencyTest, ConcurrentForcedWritersLoseNothingInSilence) {
  tzntest::TempDir home;
  tzntest::makeDirs(home.path() + "/config");
  std::string list;
  for (int n = 1; n <= kListedEntries; ++n) list += (n > 1 ? " " : "") + ("DSUSER" + std::to_string(n));
  const std::string ini = home.path() + "/config/vx.ini";
  tzntest::writeWholeFile(ini, "# shared by every worker\nKFW_A=1\nZEL_ODBC_DSN_LIST=" + list + "\n", 0600);
  const std::string keystore = home.path() + "/keys";

  int start[2];
  ASSERT_EQ(0, pipe(start));
  std::vector<pid_t> workers;
  for (int w = 0; w < kWorkers; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      runWorker(w, home.path(), keystore, home.file("results" + std::to_string(w)), start[0]);
      _exit(0);
    }
    workers.push_back(pid);
  }
  close(start[0]);
  close(start[1]);  // every worker starts now

  // Guard against a hang only: the workers normally finish in seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  for (pid_t pid : workers) {
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "worker " << pid << " hung";
        break;
      }
      usleep(10000);
    }
  }

  // What each data source must hold: set by the last command that reported
  // success. An update after a failed add adds the data source afresh.
  std::map<std::string, std::string> expected;
  int operations = 0, successes = 0, conflicts = 0;
  std::vector<std::string> unexplained;
  for (int w = 0; w < kWorkers; ++w) {
    const std::vector<Outcome> outcomes = readOutcomes(home.file("results" + std::to_string(w)));
    EXPECT_EQ(static_cast<std::size_t>(2 * kRounds), outcomes.size()) << "worker " << w << " did not finish";
    for (const Outcome& o : outcomes) {
      ++operations;
      const std::string what = o.op + " " + o.datasource + ": status " + std::to_string(o.status) + ", out [" +
                               o.out + "], err [" + o.err + "]";
      const bool added = o.status == 0 && o.out == "013I" && o.err.empty();
      const bool updated = o.status == 0 && o.out == "010I" && o.err.empty() && o.op == "update";
      const bool writeFailed = o.status == STATUS_FAILED && o.out.empty() && (o.err == "014E" || o.err == "011E");
      if (added || updated) {
        ++successes;
        const std::string ds = o.datasource;
        if (o.op == "add") {
          expected[ds] = "DSN=" + ds + ";UID=a" + ds + ";PWD=p" + ds;
        } else if (expected.count(ds) != 0) {
          expected[ds] = "DSN=" + ds + ";UID=u" + ds + ";PWD=p" + ds;
        } else {
          expected[ds] = "DSN=" + ds + ";UID=u" + ds;
        }
      } else if (writeFailed) {
        ++conflicts;
      } else {
        unexplained.push_back(what);
      }
    }
  }
  EXPECT_EQ("", tzntest::joined(unexplained)) << "outcomes that are neither a success nor a reported write failure";
  EXPECT_EQ(0, conflicts) << "forced runs queue for the file instead of failing";
  EXPECT_EQ(operations, successes);

  // Decrypt with the workers' key store, then go back to the suite's.
  const std::string suiteKeystore = std::getenv("TAVREN_KEYSTORE") != nullptr ? std::getenv("TAVREN_KEYSTORE") : "";
  setenv("TAVREN_KEYSTORE", keystore.c_str(), 1);
  CRY_ResetKeyCache();
  const tzntest::DecryptedFile file = tzntest::decryptFile(tzntest::readWholeFile(ini));
  setenv("TAVREN_KEYSTORE", suiteKeystore.c_str(), 1);
  CRY_ResetKeyCache();
  EXPECT_EQ("", tzntest::joined(file.failures)) << "entries that do not decrypt";
  std::set<std::string> keys;
  std::map<std::string, std::string> found;
  std::vector<std::string> duplicates;
  for (const std::string& e : file.entries) {
    const std::string key = e.substr(0, e.find('='));
    std::string value = e.substr(e.find('=') + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    const std::string first = value.substr(0, value.find(';'));
    const std::string name = first.compare(0, 4, "DSN=") == 0 ? first.substr(4) : first;
    if (!keys.insert(key).second) duplicates.push_back(key);
    if (found.count(name) != 0) duplicates.push_back(name);
    found[name] = value;
  }
  EXPECT_EQ("", tzntest::joined(duplicates)) << "keys or data sources that appear twice";

  int lost = 0;
  for (const auto& kv : expected) {
    const auto it = found.find(kv.first);
    if (it == found.end() || it->second != kv.second) {
      ++lost;
      ADD_FAILURE() << kv.first << ": expected [" << kv.second << "], file has ["
                    << (it == found.end() ? "nothing" : it->second) << "]";
    }
  }
  for (const auto& kv : found) {
    if (expected.count(kv.first) == 0) ADD_FAILURE() << kv.first << " is in the file but no command reported it";
  }
  EXPECT_EQ("", tzntest::joined(tzntest::leftovers(home.path() + "/config")));
  std::printf("concurrent writers: %d processes, %d operations, %d succeeded, %d reported a write conflict, "
              "%zu unexplained, %d lost\n",
              kWorkers, operations, successes, conflicts, unexplained.size(), lost);
}

// Sixteen forced adds of different data sources started at once: each
// queues for the file, so all sixteen report success and all sixteen are in
// the file.
TEST(ConcurrencyTest, SixteenForcedAddsAtOnceAllSucceed) {
  constexpr int kAdds = 16;
  tzntest::TempDir home;
  tzntest::makeDirs(home.path() + "/config");
  std::string list;
  for (int n = 1; n <= kAdds; ++n) list += (n > 1 ? " " : "") + ("DSUSER" + std::to_string(n));
  const std::string ini = home.path() + "/config/vx.ini";
  tzntest::writeWholeFile(ini, "ZEL_ODBC_DSN_LIST=" + list + "\n", 0600);
  const std::string keystore = home.path() + "/keys";

  int start[2];
  ASSERT_EQ(0, pipe(start));
  std::vector<pid_t> adders;
  const auto begun = std::chrono::steady_clock::now();
  for (int a = 0; a < kAdds; ++a) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      char go = 0;
      (void)!read(start[0], &go, 1);
      const std::string ds = "p" + std::to_string(a);
      const tzntest::ProcessResult r = tzntest::runProcess(
          {tzntest::tavrenPath(), "configureportalserver", "-d", home.path(), "-s", ds, "-p", "UID=u" + ds, "-f"}, "",
          toolEnvironment(keystore), 120);
      std::ofstream(home.file("result" + std::to_string(a)))
          << r.status << ' ' << tzntest::messageNumbers(r.out) << '|' << tzntest::messageNumbers(r.err) << '\n';
      _exit(0);
    }
    adders.push_back(pid);
  }
  close(start[0]);
  close(start[1]);
  for (pid_t pid : adders) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  const long long millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();

  int succeeded = 0;
  for (int a = 0; a < kAdds; ++a) {
    const std::string outcome = tzntest::readWholeFile(home.file("result" + std::to_string(a)));
    EXPECT_EQ("0 013I|\n", outcome) << "add p" << a;
    if (outcome == "0 013I|\n") ++succeeded;
  }
  const std::string suiteKeystore = std::getenv("TAVREN_KEYSTORE") != nullptr ? std::getenv("TAVREN_KEYSTORE") : "";
  setenv("TAVREN_KEYSTORE", keystore.c_str(), 1);
  CRY_ResetKeyCache();
  const tzntest::DecryptedFile file = tzntest::decryptFile(tzntest::readWholeFile(ini));
  setenv("TAVREN_KEYSTORE", suiteKeystore.c_str(), 1);
  CRY_ResetKeyCache();
  EXPECT_EQ("", tzntest::joined(file.failures));
  std::set<std::string> names;
  for (const std::string& e : file.entries) {
    const std::string::size_type dsn = e.find("DSN=");
    if (dsn != std::string::npos) names.insert(e.substr(dsn + 4, e.find(';', dsn) - dsn - 4));
  }
  for (int a = 0; a < kAdds; ++a) EXPECT_EQ(1u, names.count("p" + std::to_string(a))) << "p" << a << " is missing";
  EXPECT_EQ("", tzntest::joined(tzntest::leftovers(home.path() + "/config")));
  std::printf("%d forced adds at once: %d succeeded, %zu in the file, %lld ms in all\n", kAdds, succeeded,
              names.size(), millis);
}

}  // namespace
