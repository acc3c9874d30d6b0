// The key lifecycle against the built tool, with two installations A and B
// sharing one key store outside both: rotations killed at chosen and at
// every system call, reads during a rotation left pending, backups
// restored after later rotations, long runs of rotations, listings racing
// rotations, and the pruning of retired keys. Every check of what the
// files hold decrypts them independently (tests/support/gcm_decrypt.py)
// with whatever key files the store holds.
//
// Kills at chosen system calls use strace's fault injection: the k-th call
// of a system call (strace -e inject=NAME:signal=KILL:when=k), found in the
// trace of an undisturbed rotation, is the call at that point of the run.
// TAVREN_SYSCALL_KILL_STEP (default 1; 5 in a sanitizer build) kills at
// every N-th call only.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/envfile.h"
#include "tests/support/testsupport.h"
#include "tzn/cry.h"

namespace {

// Whether the run showed the message number: a message starts its line,
// and the same four characters may occur inside a listed ciphertext.
bool says(const tzntest::ProcessResult& r, const std::string& number) {
  return ("\n" + r.out + "\n" + r.err).find("\n" + number) != std::string::npos;
}

using tzntest::ProcessResult;

constexpr int kEntries = 6;

long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// The value of every DSUSERn line of text, by key.
std::map<std::string, std::string> entryValues(const std::string& text) {
  std::map<std::string, std::string> out;
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const std::string::size_type eq = line.find('=');
    if (line.compare(0, 6, "DSUSER") == 0 && eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

class KeyLifecycleTest : public ::testing::Test {
 protected:
  struct Installation {
    tzntest::TempDir home;
    std::map<std::string, std::string> expected;  // entry -> definition in quotes
    std::string ini() const { return home.path() + "/config/vx.ini"; }
  };

  void SetUp() override {
    const char* old = std::getenv("TAVREN_KEYSTORE");
    saved_ = old != nullptr ? old : "";
    store_ = scratch_.path() + "/keys";
    tzntest::makeDirs(store_, 0700);
    setenv("TAVREN_KEYSTORE", store_.c_str(), 1);
    CRY_ResetKeyCache();
    fill(a_, "a");
    fill(b_, "b");
  }
  void TearDown() override {
    setenv("TAVREN_KEYSTORE", saved_.c_str(), 1);
    CRY_ResetKeyCache();
  }

  // kEntries encrypted entries, under the store's key of the moment.
  void fill(Installation& inst, const std::string& tag) {
    tzntest::makeDirs(inst.home.path() + "/config", 0755);
    std::string list = "ZEL_ODBC_DSN_LIST=";
    std::string lines;
    for (int i = 1; i <= kEntries; ++i) {
      const std::string key = "DSUSER" + std::to_string(i);
      const std::string definition =
          "\"DSN=" + tag + std::to_string(i) + ";UID=u" + std::to_string(i) + ";PWD=p" + std::to_string(i) + "\"";
      list += (i > 1 ? " " : "") + key;
      lines += key + "=" + tzntest::encrypt(definition) + "\n";
      inst.expected[key] = definition;
    }
    // and one free name for an addition
    tzntest::writeWholeFile(inst.ini(), "KFW_A=1\n" + list + " DSUSER" + std::to_string(kEntries + 1) + "\n" + lines,
                            0600);
  }

  ProcessResult tavren(const Installation& inst, const std::string& command, std::vector<std::string> words,
                       const std::string& input = "") {
    std::vector<std::string> argv = {tzntest::tavrenPath(), command, "-d", inst.home.path()};
    argv.insert(argv.end(), words.begin(), words.end());
    return tzntest::runProcess(argv, input, {}, 120);
  }

  // One system call of a traced run: its name, which call of that name it
  // is (from 1), and whether it names a file of the installations or the
  // key store.
  struct Call {
    std::string name;
    long nth = 0;
    bool touchesFiles = false;
  };

  // The environment of a run under strace: the leak checker of a sanitizer
  // build traces the process itself at exit, which a traced process cannot
  // be, so it is off there.
  static std::vector<std::pair<std::string, std::string>> tracedEnvironment() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"}};
  }

  // The system calls of an undisturbed rotation of inst, in order.
  std::vector<Call> rotationCalls(const Installation& inst) {
    const std::string trace = scratch_.file("trace");
    EXPECT_EQ(0, tzntest::runProcess({"/usr/bin/strace", "-o", trace, tzntest::tavrenPath(), "rotateportalkey", "-d",
                                      inst.home.path(), "-f"},
                                     "", tracedEnvironment())
                     .status);
    std::vector<Call> calls;
    std::map<std::string, long> seen;
    const std::string text = tzntest::readWholeFile(trace);
    std::string::size_type start = 0;
    while (start < text.size()) {
      std::string::size_type end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      const std::string::size_type paren = line.find('(');
      if (paren != std::string::npos && paren > 0 && line[0] >= 'a' && line[0] <= 'z') {
        Call c;
        c.name = line.substr(0, paren);
        c.nth = ++seen[c.name];
        c.touchesFiles = line.find(store_) != std::string::npos || line.find(a_.home.path()) != std::string::npos ||
                         line.find(b_.home.path()) != std::string::npos;
        calls.push_back(c);
      }
      start = end + 1;
    }
    return calls;
  }

  // A rotation of inst under strace, killed as it enters the call.
  ProcessResult killedAt(const Installation& inst, const Call& call) {
    return tzntest::runProcess({"/usr/bin/strace", "-o", "/dev/null", "-e",
                                "inject=" + call.name + ":signal=KILL:when=" + std::to_string(call.nth),
                                tzntest::tavrenPath(), "rotateportalkey", "-d", inst.home.path(), "-f"},
                               "", tracedEnvironment(), 120);
  }

  // Every entry of the installation decrypted independently with any key
  // file of the store; one that does not decrypt comes back as "!".
  std::map<std::string, std::string> definitions(const Installation& inst) { return definitionsOf(std::vector<std::string>{inst.ini()})[0]; }
  std::map<std::string, std::string> definitionsOf(const std::string& file) { return definitionsOf(std::vector<std::string>{file})[0]; }
  // The same for several files, in one run of the second implementation.
  std::vector<std::map<std::string, std::string>> definitionsOf(const std::vector<std::string>& files) {
    std::vector<std::pair<std::size_t, std::string>> keys;  // file, entry
    std::vector<std::string> texts;
    for (std::size_t f = 0; f < files.size(); ++f) {
      for (const auto& [key, value] : entryValues(tzntest::readWholeFile(files[f]))) {
        keys.emplace_back(f, key);
        texts.push_back(value);
      }
    }
    std::vector<std::string> plains;
    tzntest::decryptIndependently(store_, texts, &plains, true);
    std::vector<std::map<std::string, std::string>> out(files.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      out[keys[i].first][keys[i].second] = i < plains.size() && !plains[i].empty() ? plains[i] : "!";
    }
    return out;
  }
  // Both installations' files hold what they should, decrypted independently.
  void expectBothDecrypt() {
    const auto both = definitionsOf(std::vector<std::string>{a_.ini(), b_.ini()});
    EXPECT_EQ(a_.expected, both[0]);
    EXPECT_EQ(b_.expected, both[1]);
  }

  // What a read may not change: the installation's config folder and the
  // key store, every entry with its bytes.
  std::map<std::string, std::string> state(const Installation& inst) {
    std::map<std::string, std::string> all = tzntest::snapshot(store_);
    for (const auto& [name, what] : tzntest::snapshot(inst.home.path() + "/config")) all["config/" + name] = what;
    return all;
  }

  bool pending() const { return tzntest::fileExists(store_ + "/TVPORTL.key.next"); }

  // The state a rotation of inst killed after it made its new key leaves:
  // the pending key for inst's file, no lock held, and the entries of inst
  // still under the old key.
  void leavePendingRotation(const Installation& inst) {
    int lock = -1;
    ASSERT_EQ(CRY_OK, CRY_LockKeyRotation("TVPORTL", 1, &lock));
    ASSERT_EQ(CRY_OK, CRY_BeginKeyRotation("TVPORTL", inst.ini().c_str()));
    CRY_UnlockKeyRotation(lock);
  }

  tzntest::TempDir scratch_;
  std::string store_;
  std::string saved_;
  Installation a_;
  Installation b_;
};

// A's rotation killed as it enters its first, second or third rename (the
// pending key's record; the environment file's commit; the new key made
// current): a listing of B reads every entry and changes nothing, A's
// entries all decrypt, a change of B does not finish A's rotation, and a
// change of A does.
TEST_F(KeyLifecycleTest, AKilledRotationOfOneInstallationStrandsNoEntryOfEither) {
  std::vector<Call> renames;
  for (const Call& c : rotationCalls(a_)) {
    if (c.name.compare(0, 6, "rename") == 0) renames.push_back(c);
  }
  ASSERT_EQ(3u, renames.size());
  for (int rename = 1; rename <= 3; ++rename) {
    SCOPED_TRACE("killed at rename " + std::to_string(rename));
    const ProcessResult killed = killedAt(a_, renames[static_cast<std::size_t>(rename - 1)]);
    ASSERT_NE(0, killed.status) << killed.err;
    const bool left = pending();

    const auto before = state(b_);
    const ProcessResult listing = tavren(b_, "listportaldatasources", {});
    EXPECT_EQ(0, listing.status) << listing.out << listing.err;
    EXPECT_EQ("", tzntest::messageNumbers(listing.err)) << listing.err;
    EXPECT_EQ(before, state(b_)) << "the listing of B wrote";
    if (left) {
      EXPECT_NE(std::string::npos, listing.err.find("another installation that shares the key store")) << listing.err;
    }
    expectBothDecrypt();
    const ProcessResult listA = tavren(a_, "listportaldatasources", {"--json"});
    EXPECT_EQ(0, listA.status) << listA.out << listA.err;
    EXPECT_EQ(std::string::npos, listA.out.find("\"damaged\"")) << listA.out;

    // A change of B leaves A's rotation pending; a change of A finishes it.
    b_.expected["DSUSER1"] = "\"DSN=b1;UID=r" + std::to_string(rename) + ";PWD=p1\"";
    ASSERT_EQ(0, tavren(b_, "configureportalserver", {"-s", "b1", "-p", "UID=r" + std::to_string(rename), "-f"}).status);
    EXPECT_EQ(left, pending());
    a_.expected["DSUSER1"] = "\"DSN=a1;UID=r" + std::to_string(rename) + ";PWD=p1\"";
    const ProcessResult changeA =
        tavren(a_, "configureportalserver", {"-s", "a1", "-p", "UID=r" + std::to_string(rename), "-f"});
    ASSERT_EQ(0, changeA.status) << changeA.err;
    EXPECT_FALSE(pending());
    if (left) {
      EXPECT_NE(std::string::npos, changeA.err.find("finished the key rotation")) << changeA.err;
    }
    expectBothDecrypt();
  }
}

// Rotations of A killed at every system call (from the first one that
// touches a file of either installation or the key store): after each,
// both files decrypt independently, a listing of B writes nothing and sees
// no damaged entry, and a change of A then leaves no rotation pending.
TEST_F(KeyLifecycleTest, RotationKilledAtEverySystemCallWithASecondInstallation) {
  const std::vector<Call> calls = rotationCalls(a_);
  std::size_t first = 0;
  while (first < calls.size() && !calls[first].touchesFiles) ++first;
  ASSERT_LT(first, calls.size());
  // A sanitizer build (the asan preset sets ASAN_OPTIONS) runs each kill
  // ten times slower: every fifth call there, every call elsewhere.
  const long step = std::max(1L, envNumber("TAVREN_SYSCALL_KILL_STEP", std::getenv("ASAN_OPTIONS") != nullptr ? 5 : 1));
  long pendingLeft = 0;
  for (std::size_t at = first; at < calls.size(); at += static_cast<std::size_t>(step)) {
    SCOPED_TRACE("killed at system call " + std::to_string(at + 1) + " of " + std::to_string(calls.size()) + ", " +
                 calls[at].name + " #" + std::to_string(calls[at].nth));
    killedAt(a_, calls[at]);
    if (pending()) ++pendingLeft;
    expectBothDecrypt();
    const auto before = state(b_);
    const ProcessResult listing = tavren(b_, "listportaldatasources", {});
    EXPECT_EQ(0, listing.status) << listing.out << listing.err;
    EXPECT_FALSE(says(listing, "101E")) << listing.out << listing.err;
    EXPECT_EQ(before, state(b_));
    const ProcessResult change = tavren(a_, "configureportalserver", {"-s", "a2", "-p", "UID=u2", "-f"});
    EXPECT_EQ(0, change.status) << change.err;
    EXPECT_FALSE(pending());
    if (HasFailure()) break;
  }
  std::printf("%zu system calls, kills from call %zu on, %ld left a rotation pending\n", calls.size(), first + 1,
              pendingLeft);
  EXPECT_GT(pendingLeft, 0) << "no kill fell between the new key and its becoming current";
  expectBothDecrypt();
}

// While a rotation of A is pending, every read of A and of B (a view, a
// listing, a JSON listing, a connection test, a dry run) leaves the
// environment file and the key store byte for byte as they were, and sees
// every entry; a read of B says that A's rotation is pending.
TEST_F(KeyLifecycleTest, ReadsDuringAPendingRotationWriteNothing) {
  leavePendingRotation(a_);
  // One entry of A already under the pending key, as the rotation had begun
  // rewriting it.
  {
    std::string text = tzntest::readWholeFile(a_.ini());
    const std::string old = entryValues(text)["DSUSER2"];
    text.replace(text.find(old), old.size(), tzntest::encrypt(a_.expected["DSUSER2"]));
    tzntest::writeWholeFile(a_.ini(), text, 0600);
  }
  const struct Read {
    const char* name;
    std::string command;
    std::vector<std::string> words;
    int status;
  } reads[] = {
      {"view", "configureportalserver", {"-s", "1", "-v"}, 0},
      {"listing", "listportaldatasources", {}, 0},
      {"JSON listing", "listportaldatasources", {"--json"}, 0},
      {"connection test", "testportaldatasource", {"--all", "--timeout", "1"}, 9},
      {"dry run", "configureportalserver", {"-s", "1", "-p", "UID=z", "--dry-run"}, 0},
      {"dry run, JSON", "configureportalserver", {"-s", "new", "-p", "UID=z", "--dry-run", "--json"}, 0},
  };
  for (Installation* inst : {&a_, &b_}) {
    const std::string tag = inst == &a_ ? "a" : "b";
    for (const Read& r : reads) {
      SCOPED_TRACE(tag + ": " + r.name);
      std::vector<std::string> words = r.words;
      if (words.size() > 1 && words[0] == "-s" && words[1] != "new") words[1] = tag + words[1];
      const auto before = state(*inst);
      const ProcessResult run = tavren(*inst, r.command, words);
      EXPECT_EQ(r.status, run.status) << run.out << run.err;
      EXPECT_EQ(before, state(*inst));
      EXPECT_FALSE(says(run, "101E")) << run.out << run.err;
      EXPECT_EQ(std::string::npos, run.err.find("finished the key rotation")) << run.err;
      const char* said = inst == &a_ ? "that a stopped run left is pending" : "another installation that shares";
      EXPECT_NE(std::string::npos, run.err.find(said)) << run.err;
    }
  }
  EXPECT_TRUE(pending());
  EXPECT_EQ(a_.expected, definitions(a_));
}

// A pending key of A while another process holds the rotation lock, as a
// rotation that is still running does: a forced change of A writes its
// change and leaves that rotation to its own run (no new key made current,
// no key retired, the pending key still there), and a view of A then
// changes nothing at all.
TEST_F(KeyLifecycleTest, ARunningRotationIsNotTakenOverByAChangeOrAView) {
  leavePendingRotation(a_);
  int lock = -1;
  ASSERT_EQ(CRY_OK, CRY_LockKeyRotation("TVPORTL", 1, &lock));
  const auto keys = tzntest::snapshot(store_);
  a_.expected["DSUSER1"] = "\"DSN=a1;UID=held;PWD=p1\"";
  const ProcessResult change = tavren(a_, "configureportalserver", {"-s", "a1", "-p", "UID=held", "-f"});
  EXPECT_EQ(0, change.status) << change.out << change.err;
  EXPECT_EQ(std::string::npos, change.err.find("key rotation")) << change.err;
  EXPECT_TRUE(pending());
  EXPECT_EQ(keys, tzntest::snapshot(store_)) << "the change took over the running rotation";
  EXPECT_EQ(a_.expected, definitions(a_));

  const auto before = state(a_);
  const ProcessResult view = tavren(a_, "configureportalserver", {"-s", "a1", "-v"});
  EXPECT_EQ(0, view.status) << view.out << view.err;
  EXPECT_EQ(std::string::npos, view.err.find("finished the key rotation")) << view.err;
  EXPECT_EQ(before, state(a_));
  EXPECT_TRUE(pending());
  CRY_UnlockKeyRotation(lock);
}

// A backup kept by the first of three rotations, copied back over the
// file: every entry decrypts (with the key the backup's name points to,
// now retired), the listing shows them under a retired key, and the next
// change writes them under the current key.
TEST_F(KeyLifecycleTest, BackupRestoredAfterThreeRotationsDecrypts) {
  const ProcessResult first = tavren(a_, "rotateportalkey", {"-f", "--backup", "--json"});
  ASSERT_EQ(0, first.status) << first.err;
  const std::string::size_type at = first.out.find("\"backup\":\"");
  ASSERT_NE(std::string::npos, at) << first.out;
  const std::string backup = first.out.substr(at + 10, first.out.find('"', at + 10) - at - 10);
  ASSERT_EQ(0, tavren(a_, "rotateportalkey", {"-f"}).status);
  ASSERT_EQ(0, tavren(a_, "rotateportalkey", {"-f"}).status);
  // vx.ini.STAMP.bak goes with TVPORTL.key.retired-STAMP.
  const std::string stamp = backup.substr(a_.ini().size() + 1, backup.size() - a_.ini().size() - 5);
  ASSERT_TRUE(tzntest::fileExists(store_ + "/TVPORTL.key.retired-" + stamp)) << stamp;
  EXPECT_NE(std::string::npos, first.out.find("313I")) << first.out;

  tzntest::writeWholeFile(a_.ini(), tzntest::readWholeFile(backup), 0600);
  EXPECT_EQ(a_.expected, definitions(a_));
  const ProcessResult listing = tavren(a_, "listportaldatasources", {});
  EXPECT_EQ(0, listing.status) << listing.out << listing.err;
  EXPECT_NE(std::string::npos, listing.out.find("under a retired key")) << listing.out;
  const ProcessResult view = tavren(a_, "configureportalserver", {"-s", "a3", "-v"});
  EXPECT_EQ(0, view.status) << view.err;
  EXPECT_NE(std::string::npos, view.out.find("UID=u3")) << view.out;

  a_.expected["DSUSER1"] = "\"DSN=a1;UID=back;PWD=p1\"";
  ASSERT_EQ(0, tavren(a_, "configureportalserver", {"-s", "a1", "-p", "UID=back", "-f"}).status);
  EXPECT_EQ(a_.expected, definitions(a_));
  // Every listed entry is under the current key now, the unchanged ones too.
  std::vector<std::string> texts;
  for (const auto& [key, value] : entryValues(tzntest::readWholeFile(a_.ini()))) texts.push_back(value);
  std::vector<std::string> plains;
  EXPECT_TRUE(tzntest::decryptIndependently(store_, texts, &plains, false));
  const ProcessResult after = tavren(a_, "listportaldatasources", {});
  EXPECT_EQ(std::string::npos, after.out.find("under a retired key")) << after.out;
}

// 300 rotations in a row, some keeping a backup, all succeed and retire
// 300 keys under 300 names; --prune-retired then removes every retired key
// but those the backups need, naming each kept one and what needs it, and
// the file and every backup still decrypt.
TEST_F(KeyLifecycleTest, ThreeHundredRotationsThenPruning) {
  std::vector<std::string> backups;
  for (int i = 1; i <= 300; ++i) {
    const bool keep = i % 100 == 0;
    const ProcessResult r = tavren(a_, "rotateportalkey", keep ? std::vector<std::string>{"-f", "--backup", "--json"}
                                                               : std::vector<std::string>{"-f"});
    ASSERT_EQ(0, r.status) << "rotation " << i << ": " << r.err;
    if (keep) {
      const std::string::size_type at = r.out.find("\"backup\":\"");
      ASSERT_NE(std::string::npos, at) << r.out;
      backups.push_back(r.out.substr(at + 10, r.out.find('"', at + 10) - at - 10));
    }
  }
  int retired = 0;
  for (const std::string& f : tzntest::listDir(store_)) retired += f.rfind("TVPORTL.key.retired-", 0) == 0 ? 1 : 0;
  EXPECT_EQ(300, retired);

  const ProcessResult prune = tavren(a_, "rotateportalkey", {"--prune-retired"});
  // The store is outside the installation: other installations may need
  // its keys, so nothing goes.
  EXPECT_EQ(8, prune.status) << prune.out << prune.err;
  EXPECT_EQ("316E", tzntest::messageNumbers(prune.err)) << prune.err;

  // Moved into the installation, the store is its own.
  const std::string own = a_.home.path() + "/keyfiles";
  ASSERT_EQ(0, ::rename(store_.c_str(), own.c_str()));
  store_ = own;
  setenv("TAVREN_KEYSTORE", store_.c_str(), 1);
  const ProcessResult pruned = tzntest::runProcess(
      {tzntest::tavrenPath(), "rotateportalkey", "-d", a_.home.path(), "--prune-retired"}, "",
      {{"TAVREN_KEYSTORE", tzntest::kUnset}}, 120);
  ASSERT_EQ(0, pruned.status) << pruned.out << pruned.err;
  EXPECT_EQ("314I 315I 315I 315I", tzntest::messageNumbers(pruned.out)) << pruned.out;
  for (const std::string& b : backups) {
    EXPECT_NE(std::string::npos, pruned.out.find(b.substr(b.rfind('/') + 1))) << pruned.out;
    EXPECT_EQ(a_.expected, definitionsOf(b)) << b;
  }
  std::vector<std::string> left;
  for (const std::string& f : tzntest::listDir(store_)) {
    if (f.rfind("TVPORTL.key.retired-", 0) == 0) left.push_back(f);
  }
  EXPECT_EQ(3u, left.size()) << tzntest::joined(left);
  EXPECT_EQ(a_.expected, definitions(a_));
}

// Listings of A and of B taken while A's key is rotated 200 times: none
// calls an entry damaged, and none writes.
TEST_F(KeyLifecycleTest, ListingsDuringRotationsNeverCallAnEntryDamaged) {
  std::atomic<bool> done{false};
  std::atomic<int> failed{0};
  std::thread rotations([&] {
    for (int i = 0; i < 200; ++i) {
      if (tavren(a_, "rotateportalkey", {"-f"}).status != 0) ++failed;
    }
    done = true;
  });
  int listings = 0;
  std::vector<std::string> problems;
  while (!done) {
    for (const Installation* inst : {&a_, &b_}) {
      const ProcessResult r = tavren(*inst, "listportaldatasources", {});
      ++listings;
      if (r.status != 0 || says(r, "101E")) problems.push_back(r.out + r.err);
    }
  }
  rotations.join();
  EXPECT_EQ(0, failed.load());
  EXPECT_TRUE(problems.empty()) << problems.size() << " of " << listings << " listings:\n" << problems.front();
  std::printf("%d listings during 200 rotations\n", listings);
  expectBothDecrypt();
}

}  // namespace
