// rotateportalkey run in this process on scratch installations with the
// real cipher, each with a key store of its own or one it shares with a
// second installation: what the command decides before and around the
// rotation unit (configfile/rotation.h, tested beside it): a declined or
// missing answer, nothing to write again, a rotation of the other
// installation left pending, a shared store, the pruning of retired keys,
// each with its messages, status, JSON fields and what is left on disk.
// The kills and races are tests/reliability's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "portaladmin/portaladmin.h"
#include "tests/support/envfile.h"
#include "tests/support/testsupport.h"
#include "tzn/cry.h"

namespace {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// An installation A and a second one B, and the key store each uses: A's
// own (A/keyfiles) or one outside both that they share.
class RotateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("TAVREN_KEYSTORE");
    saved_ = saved != nullptr ? saved : "";
    for (const tzntest::TempDir* home : {&a_, &b_}) tzntest::makeDirs(home->file("config"));
  }
  void TearDown() override { ::setenv("TAVREN_KEYSTORE", saved_.c_str(), 1); }

  void useStore(bool shared) {
    store_ = shared ? scratch_.file("shared") : a_.file("keyfiles");
    ::setenv("TAVREN_KEYSTORE", store_.c_str(), 1);
  }
  std::string ini(const tzntest::TempDir& home) const { return home.file("config/vx.ini"); }
  std::vector<std::string> keyFiles() const {
    return tzntest::fileExists(store_) ? tzntest::listDir(store_) : std::vector<std::string>{};
  }
  // The config folders and the key store, every file with its bytes; lock
  // files, which hold nothing, left out.
  std::map<std::string, std::string> state() const {
    std::map<std::string, std::string> all;
    for (const std::string& root : {a_.file("config"), b_.file("config"), store_}) {
      for (const auto& [path, what] : tzntest::snapshot(root)) {
        if (path.size() < 5 || path.compare(path.size() - 5, 5, ".lock") != 0) all[path] = what;
      }
    }
    return all;
  }

  RunResult rotate(std::vector<std::string> words, const std::string& answer) const {
    words.insert(words.end(), {"-d", a_.path(), "--json"});
    tzntest::RequestBuffer request;
    RunResult r;
    tzntest::StdinFeed feed(answer);
    tzntest::StreamCapture out(1);
    tzntest::StreamCapture err(2);
    r.status = padmin::rotateKey(words, request.req());
    r.err = err.finish();
    r.out = out.finish();
    return r;
  }

  tzntest::TempDir scratch_;
  tzntest::TempDir a_;
  tzntest::TempDir b_;
  std::string store_;
  std::string saved_;
};

// The state a rotation of file killed after it made its new key leaves: the
// pending key for that file, and no lock held.
void leavePendingRotation(const std::string& file) {
  int lock = -1;
  ASSERT_EQ(CRY_OK, CRY_LockKeyRotation("TVPORTL", 1, &lock));
  ASSERT_EQ(CRY_OK, CRY_BeginKeyRotation("TVPORTL", file.c_str()));
  CRY_UnlockKeyRotation(lock);
}

std::string numbersOf(const nlohmann::json& j) {
  std::string out;
  for (const nlohmann::json& m : j["messages"]) out += (out.empty() ? "" : " ") + m["number"].get<std::string>();
  return out;
}

TEST_F(RotateCommand, EachDecisionHasItsMessagesStatusAndEffect) {
  enum class Setup { KeyAndEntries, KeyNoValues, NoKeyNoValues, PendingForB, RetiredKeyUnneeded, Undecryptable, NoFile, NoConfigFolder };
  enum class Effect { None, Rotated, Pruned };
  struct Case {
    const char* what;
    bool shared;
    Setup setup;
    std::vector<std::string> words;
    std::string answer;
    int status;
    const char* numbers;  // of the JSON's messages
    const char* number;   // its outcome
    Effect effect;
    unsigned reencrypted;
    bool retires;         // a current key is kept as a retired one
    std::vector<std::string> texts;  // each in the messages, A standing for A's folder, B for B's
  };
  const Case cases[] = {
      {"declined", false, Setup::KeyAndEntries, {}, "n\n", 0, "300I 307I", "307I", Effect::None, 0, false, {}},
      {"no answer", false, Setup::KeyAndEntries, {}, "", 5, "300I 308E", "308E", Effect::None, 0, false, {}},
      {"an answer that is none, then yes", false, Setup::KeyAndEntries, {}, "maybe\nyes\n", 0, "300I 301E 302I",
       "302I", Effect::Rotated, 2, true, {}},
      {"forced", false, Setup::KeyAndEntries, {"-f"}, "", 0, "302I", "302I", Effect::Rotated, 2, true, {}},
      // Nothing to write again: only the key changes.
      {"no value under a key", false, Setup::KeyNoValues, {"-f"}, "", 0, "302I", "302I", Effect::Rotated, 0, true,
       {"302I The key of A/config/vx.ini was replaced: 0 "}},
      {"no value and no key yet", false, Setup::NoKeyNoValues, {"-f"}, "", 0, "303I", "303I", Effect::Rotated, 0,
       false, {}},
      // On a shared store the others' entries stay under the key retired.
      {"a shared store", true, Setup::KeyAndEntries, {"-f"}, "", 0, "302I 310I", "302I", Effect::Rotated, 2, true, {}},
      {"B's rotation left pending", true, Setup::PendingForB, {"-f"}, "", 8, "311E", "311E", Effect::None, 0, false,
       {"311E A key rotation of B/config/vx.ini, another installation", "of A/config/vx.ini was not replaced",
        "tavren rotateportalkey -d B,"}},
      // Told before the question, and nothing is made: not even a key folder.
      {"no environment file", false, Setup::NoFile, {}, "y\n", 8, "020E", "020E", Effect::None, 0, false, {}},
      {"no config folder", false, Setup::NoConfigFolder, {"-f"}, "", 8, "020E", "020E", Effect::None, 0, false,
       {"020E The environment file A/config/vx.ini could not be read."}},
      {"no environment file to prune for", false, Setup::NoFile, {"--prune-retired"}, "", 8, "020E", "020E",
       Effect::None, 0, false, {}},
      {"pruning a key nothing needs", false, Setup::RetiredKeyUnneeded, {"--prune-retired"}, "", 0, "314I", "314I",
       Effect::Pruned, 0, false, {"314I 1 "}},
      {"pruning with nothing to prune", false, Setup::KeyAndEntries, {"--prune-retired"}, "", 0, "314I", "314I",
       Effect::None, 0, false, {"none"}},
      {"pruning a shared store", true, Setup::RetiredKeyUnneeded, {"--prune-retired"}, "", 8, "316E", "316E",
       Effect::None, 0, false, {}},
      {"pruning past a value no key decrypts", false, Setup::Undecryptable, {"--prune-retired"}, "", 8, "317E",
       "317E", Effect::None, 0, false, {"DSUSER2 (line 3)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tzntest::removeTree(a_.file("keyfiles"));
    tzntest::removeTree(scratch_.file("shared"));
    tzntest::removeTree(ini(b_));
    tzntest::makeDirs(a_.file("config"));
    useStore(c.shared);
    std::string aText = "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\n";
    if (c.setup == Setup::KeyNoValues) tzntest::encrypt("make the key");
    if (c.setup == Setup::KeyAndEntries || c.setup == Setup::PendingForB || c.setup == Setup::RetiredKeyUnneeded) {
      aText += tzntest::entry(1, "DSN=a;PWD=pw-a1") + "\n" + tzntest::entry(2, "DSN=b;PWD=pw-a2") + "\n";
    }
    if (c.setup == Setup::Undecryptable) {
      aText += tzntest::entry(1, "DSN=a;PWD=pw-a1") + "\nDSUSER2={AES256:TVPORTL}AAAA\n";
    }
    tzntest::writeWholeFile(ini(a_), aText, 0600);
    if (c.setup == Setup::NoFile) tzntest::removeTree(ini(a_));
    if (c.setup == Setup::NoConfigFolder) tzntest::removeTree(a_.file("config"));
    if (c.shared) {
      tzntest::writeWholeFile(ini(b_), "ZEL_ODBC_DSN_LIST=DSUSER1\n" + tzntest::entry(1, "DSN=c;PWD=pw-b1") + "\n",
                              0600);
    }
    if (c.setup == Setup::PendingForB) leavePendingRotation(ini(b_));
    if (c.setup == Setup::RetiredKeyUnneeded) {
      // A forced rotation retires the first key, which no entry needs then.
      const RunResult first = rotate({"-f"}, "");
      ASSERT_EQ(0, first.status) << first.out << first.err;
    }
    const std::vector<std::string> keysBefore = keyFiles();
    const std::string aBefore = tzntest::fileExists(ini(a_)) ? tzntest::readWholeFile(ini(a_)) : "";
    const std::map<std::string, std::string> before = state();

    const RunResult r = rotate(c.words, c.answer);
    EXPECT_EQ(c.status, r.status) << r.out << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out << r.err;
    EXPECT_EQ(c.status, j["status"]);
    EXPECT_EQ(c.numbers, numbersOf(j)) << r.out;
    EXPECT_EQ(c.number, j["number"]) << r.out;
    EXPECT_EQ(c.effect != Effect::None, j["changed"]) << r.out;
    EXPECT_EQ(c.reencrypted, j["reencrypted"]) << r.out;
    EXPECT_EQ(c.retires, j["retired_key"].is_string()) << r.out;
    std::string said;
    for (const nlohmann::json& m : j["messages"]) said += m["text"].get<std::string>() + "\n";
    for (std::string::size_type at; (at = said.find(a_.path())) != std::string::npos;) said.replace(at, a_.path().size(), "A");
    for (std::string::size_type at; (at = said.find(b_.path())) != std::string::npos;) said.replace(at, b_.path().size(), "B");
    for (const std::string& text : c.texts) EXPECT_NE(std::string::npos, said.find(text)) << text << ": " << said;
    // A question is asked on standard error, standard output holds the object.
    EXPECT_EQ(r.out.size() - 1, r.out.find('\n')) << r.out;
    EXPECT_EQ(std::string(c.numbers).rfind("300I", 0) == 0, tzntest::messageNumbers(r.err).rfind("300I", 0) == 0) << r.err;

    if (c.effect == Effect::None) {
      EXPECT_EQ(before, state()) << "nothing may change";
      continue;
    }
    const std::vector<std::string> keysAfter = keyFiles();
    auto retiredIn = [](const std::vector<std::string>& names) {
      int n = 0;
      for (const std::string& name : names) n += name.rfind("TVPORTL.key.retired-", 0) == 0 ? 1 : 0;
      return n;
    };
    if (c.effect == Effect::Pruned) {
      EXPECT_EQ(retiredIn(keysBefore) - 1, retiredIn(keysAfter));
      EXPECT_EQ(aBefore, tzntest::readWholeFile(ini(a_))) << "pruning writes no entry";
      continue;
    }
    EXPECT_EQ(retiredIn(keysBefore) + (c.retires ? 1 : 0), retiredIn(keysAfter));
    EXPECT_EQ(std::count(keysAfter.begin(), keysAfter.end(), "TVPORTL.key"), 1);
    EXPECT_EQ(std::count(keysAfter.begin(), keysAfter.end(), "TVPORTL.key.next"), 0);
    // Every entry of both files still reads as it was.
    for (const tzntest::TempDir* home : {&a_, &b_}) {
      if (!tzntest::fileExists(ini(*home))) continue;
      const tzntest::DecryptedFile file = tzntest::decryptFile(tzntest::readWholeFile(ini(*home)));
      EXPECT_EQ(std::vector<std::string>{}, file.failures) << ini(*home);
    }
  }
}

}  // namespace
