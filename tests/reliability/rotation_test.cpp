// Key rotation against the built tool: a large file rotated and checked with
// a second implementation of the cipher, entries that stop a rotation,
// rotations killed with SIGKILL at random moments, and a rotation racing
// writers.
//
// TAVREN_ROTATION_KILLS (default 200) sets the number of kills;
// TAVREN_ROTATION_SEED repeats a sequence of kill moments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/envfile.h"
#include "tests/support/testsupport.h"
#include "tzn/cry.h"

namespace {

using tzntest::ProcessResult;

long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

struct Line {
  std::string key;
  std::string value;
  std::string text;  // the whole line
};

std::vector<Line> linesOf(const std::string& text) {
  std::vector<Line> out;
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    Line l;
    l.text = text.substr(start, end - start);
    const std::string::size_type eq = l.text.find('=');
    if (!l.text.empty() && l.text[0] != '#' && eq != std::string::npos) {
      l.key = l.text.substr(0, eq);
      l.value = l.text.substr(eq + 1);
    }
    out.push_back(l);
    start = end + 1;
  }
  return out;
}

bool encrypted(const std::string& value) { return value.compare(0, 4, "{AES") == 0; }

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tzntest::makeDirs(home_.path() + "/config", 0755);
    // The tool and this process both use the installation's own key store.
    const char* old = std::getenv("TAVREN_KEYSTORE");
    saved_ = old != nullptr ? old : "";
    setenv("TAVREN_KEYSTORE", keys().c_str(), 1);
    CRY_ResetKeyCache();
  }
  void TearDown() override {
    setenv("TAVREN_KEYSTORE", saved_.c_str(), 1);
    CRY_ResetKeyCache();
  }

  std::string ini() const { return home_.path() + "/config/vx.ini"; }
  std::string keys() const { return home_.path() + "/keyfiles"; }

  ProcessResult tavren(const std::string& command, std::vector<std::string> words, const std::string& input = "") {
    std::vector<std::string> argv = {tzntest::tavrenPath(), command, "-d", home_.path()};
    argv.insert(argv.end(), words.begin(), words.end());
    return tzntest::runProcess(argv, input, {}, 120);
  }

  // Every encrypted value of the file decrypted independently, keyed by the
  // line's key; with currentOnly, by TVPORTL.key alone, else by any key file
  // of the store. Values that do not decrypt come back as "!".
  std::map<std::string, std::string> definitions(bool currentOnly) {
    std::vector<std::string> names;
    std::vector<std::string> texts;
    for (const Line& l : linesOf(tzntest::readWholeFile(ini()))) {
      if (l.key.compare(0, 6, "DSUSER") == 0 && encrypted(l.value)) {
        names.push_back(l.key);
        texts.push_back(l.value);
      }
    }
    std::vector<std::string> plains;
    tzntest::decryptIndependently(keys(), texts, &plains, !currentOnly);
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < names.size(); ++i) {
      out[names[i]] = i < plains.size() && !plains[i].empty() ? plains[i] : "!";
    }
    return out;
  }

  std::vector<std::string> keyFiles() {
    std::vector<std::string> out;
    for (const std::string& n : tzntest::listDir(keys())) {
      if (n[0] != '.') out.push_back(n);
    }
    return out;
  }

  tzntest::TempDir home_;
  std::string saved_;
};

// 1,000 entries, most encrypted, some listed in the clear: afterwards the
// same definitions, all under a new key, the old key kept as a retired one,
// and every other line byte for byte as it was.
TEST_F(RotationTest, ThousandEntriesGetANewKeyAndEverythingElseStays) {
  std::string list = "ZEL_ODBC_DSN_LIST=";
  for (int i = 1; i <= 1000; ++i) list += (i > 1 ? " DSUSER" : "DSUSER") + std::to_string(i);
  std::string text = "# portal server environment\nKFW_A=1\n\n" + list + "\n";
  std::map<std::string, std::string> expected;
  for (int i = 1; i <= 1000; ++i) {
    const std::string key = "DSUSER" + std::to_string(i);
    const std::string definition = "\"DSN=ds" + std::to_string(i) + ";UID=u" + std::to_string(i) + ";PWD=p=" +
                                   std::to_string(i) + "\"";
    expected[key] = definition;
    text += key + "=" + (i % 10 == 0 ? definition : tzntest::encrypt(definition)) + "\n";
    if (i % 100 == 0) text += "# note " + std::to_string(i) + "\nKFW_X" + std::to_string(i) + "=v\n";
  }
  const std::string unlisted = "DSUSER2000=\"DSN=unlisted;UID=x\"";
  text += unlisted + "\nKFW_Z=last\n";
  tzntest::writeWholeFile(ini(), text, 0600);
  const std::string oldKey = tzntest::readWholeFile(keys() + "/TVPORTL.key");

  const ProcessResult r = tavren("rotateportalkey", {"-f", "--json"});
  ASSERT_EQ(0, r.status) << r.err << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"reencrypted\":1000")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"302I\"")) << r.out;

  const std::vector<Line> before = linesOf(text);
  const std::vector<Line> after = linesOf(tzntest::readWholeFile(ini()));
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (expected.count(before[i].key) != 0) {
      EXPECT_EQ(before[i].key, after[i].key) << "line " << i + 1;
      EXPECT_TRUE(encrypted(after[i].value)) << "line " << i + 1 << ": " << after[i].text;
    } else {
      EXPECT_EQ(before[i].text, after[i].text) << "line " << i + 1;
    }
  }
  EXPECT_EQ(expected, definitions(true));

  const std::vector<std::string> files = keyFiles();
  ASSERT_EQ(2u, files.size()) << tzntest::joined(files);
  EXPECT_EQ("TVPORTL.key", files[0]);
  EXPECT_EQ(0u, files[1].rfind("TVPORTL.key.retired-", 0)) << files[1];
  EXPECT_EQ(oldKey, tzntest::readWholeFile(keys() + "/" + files[1]));
  EXPECT_NE(oldKey, tzntest::readWholeFile(keys() + "/TVPORTL.key"));
  struct stat info {};
  ASSERT_EQ(0, ::stat((keys() + "/" + files[1]).c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 07777);

  const ProcessResult v = tavren("configureportalserver", {"-s", "ds7", "-v"});
  EXPECT_EQ(0, v.status) << v.err;
  EXPECT_NE(std::string::npos, v.out.find("UID=u7")) << v.out;
}

// --backup keeps the file as it was before the rotation, beside it and
// named in the outcome; it decrypts with the retired key, not with the new
// one.
TEST_F(RotationTest, BackupDecryptsWithTheRetiredKey) {
  const std::string definition = "\"DSN=sales;UID=amy;PWD=s3cret\"";
  const std::string text = "ZEL_ODBC_DSN_LIST=DSUSER1\nDSUSER1=" + tzntest::encrypt(definition) + "\n";
  tzntest::writeWholeFile(ini(), text, 0640);
  const ProcessResult r = tavren("rotateportalkey", {"-f", "--backup", "--json"});
  ASSERT_EQ(0, r.status) << r.err;
  const std::string field = "\"backup\":\"";
  const std::string::size_type at = r.out.find(field);
  ASSERT_NE(std::string::npos, at) << r.out;
  const std::string::size_type from = at + field.size();
  const std::string backup = r.out.substr(from, r.out.find('"', from) - from);
  EXPECT_EQ(0u, backup.rfind(ini() + ".", 0)) << backup;
  EXPECT_NE(std::string::npos, r.out.find("\"063I\"")) << r.out;
  EXPECT_EQ(text, tzntest::readWholeFile(backup));
  struct stat info {};
  ASSERT_EQ(0, ::stat(backup.c_str(), &info));
  EXPECT_EQ(0640u, info.st_mode & 07777);

  std::string retired;
  for (const std::string& f : keyFiles()) {
    if (f.rfind("TVPORTL.key.retired-", 0) == 0) retired = f;
  }
  ASSERT_FALSE(retired.empty());
  const std::string old = home_.path() + "/retired-only";
  tzntest::makeDirs(old, 0700);
  tzntest::writeWholeFile(old + "/TVPORTL.key", tzntest::readWholeFile(keys() + "/" + retired), 0600);
  const std::string value = linesOf(tzntest::readWholeFile(backup))[1].value;
  std::vector<std::string> plains;
  EXPECT_TRUE(tzntest::decryptIndependently(old, {value}, &plains));
  EXPECT_EQ(std::vector<std::string>{definition}, plains);
  EXPECT_FALSE(tzntest::decryptIndependently(keys(), {value}, &plains));
}

// The question before a rotation: only a yes rotates; no answer at all is
// its own status.
TEST_F(RotationTest, AsksFirstUnlessForced) {
  struct Case {
    const char* input;
    std::vector<std::string> words;
    int status;
    const char* out;
    const char* err;
    bool rotated;
  } cases[] = {
      {"n\n", {}, 0, "300I 307I", "", false},
      {"", {}, 5, "300I", "308E", false},
      {"sorry\nmaybe\nokay\ny\n", {}, 5, "300I", "301E 301E 301E 308E", false},
      {"x\ny\n", {}, 0, "300I 302I", "301E", true},
      {"", {"-f"}, 0, "302I", "", true},
      {"", {"--force", "--json"}, 0, "", "", true},
      {"", {"-x"}, 1, "", "400E", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + std::string(" ") + (c.words.empty() ? "" : c.words[0]));
    // Under the key of the moment: an earlier case may have replaced it.
    CRY_ResetKeyCache();
    const std::string text = "ZEL_ODBC_DSN_LIST=DSUSER1\nDSUSER1=" + tzntest::encrypt("\"DSN=a;UID=x\"") + "\n";
    tzntest::writeWholeFile(ini(), text, 0600);
    const std::string key = tzntest::readWholeFile(keys() + "/TVPORTL.key");
    const ProcessResult r = tavren("rotateportalkey", c.words, c.input);
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_EQ(c.out, tzntest::messageNumbers(r.out)) << r.out;
    EXPECT_EQ(c.err, tzntest::messageNumbers(r.err)) << r.err;
    EXPECT_EQ(c.rotated, tzntest::readWholeFile(ini()) != text);
    EXPECT_EQ(c.rotated, tzntest::readWholeFile(keys() + "/TVPORTL.key") != key);
  }
}

// An installation whose entries are all in the clear and that has no key
// yet: the rotation makes the first key, retires none, and says nothing
// else.
TEST_F(RotationTest, FirstKeyOfAnInstallationInTheClear) {
  setenv("TAVREN_KEYSTORE", (home_.path() + "/fresh").c_str(), 1);
  tzntest::writeWholeFile(ini(), "ZEL_ODBC_DSN_LIST=DSUSER1\nDSUSER1=\"DSN=a;UID=x\"\n", 0600);
  const ProcessResult r = tavren("rotateportalkey", {"-f"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("303I", tzntest::messageNumbers(r.out));
  EXPECT_EQ("", r.err);
  std::vector<std::string> plains;
  const std::string value = linesOf(tzntest::readWholeFile(ini()))[1].value;
  EXPECT_TRUE(tzntest::decryptIndependently(home_.path() + "/fresh", {value}, &plains)) << value;
  EXPECT_EQ(std::vector<std::string>{"\"DSN=a;UID=x\""}, plains);
}

// Values that do not decrypt stop the rotation before anything is
// written or made, each named with its line.
TEST_F(RotationTest, UndecryptableEntriesStopItAndAreNamed) {
  const std::string good = tzntest::encrypt("\"DSN=a;UID=x\"");
  std::string altered = tzntest::encrypt("\"DSN=b;UID=y\"");
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  const std::string text = "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3 DSUSER4\nDSUSER1=" + good +
                           "\nDSUSER2=" + altered + "\nDSUSER3={AES256:OTHERKY}" + good.substr(16) +
                           "\nDSUSER4=" + good.substr(0, good.size() - 4) + "\n";
  tzntest::writeWholeFile(ini(), text, 0600);
  const std::vector<std::string> keysBefore = keyFiles();
  const std::string keyBefore = tzntest::readWholeFile(keys() + "/TVPORTL.key");

  const ProcessResult r = tavren("rotateportalkey", {"-f"});
  EXPECT_EQ(8, r.status) << r.err;
  EXPECT_EQ("304E", tzntest::messageNumbers(r.err)) << r.err;
  for (const char* named : {"DSUSER2 (line 3)", "DSUSER3 (line 4)", "DSUSER4 (line 5)"}) {
    EXPECT_NE(std::string::npos, r.err.find(named)) << named << ": " << r.err;
  }
  EXPECT_EQ(std::string::npos, r.err.find("DSUSER1 (")) << r.err;
  EXPECT_EQ(text, tzntest::readWholeFile(ini()));
  EXPECT_EQ(keysBefore, keyFiles());
  EXPECT_EQ(keyBefore, tzntest::readWholeFile(keys() + "/TVPORTL.key"));
}

// A value holding a zero byte (a damaged file), clear or encrypted, would
// be cut there by the rotation: it stops before anything is written or
// made, each such value named with its line.
TEST_F(RotationTest, EntriesWithAZeroByteStopItAndAreNamed) {
  using namespace std::string_literals;
  const std::string good = tzntest::encrypt("\"DSN=a;UID=x\"");
  std::string damaged = tzntest::encrypt("\"DSN=b;UID=y\"");
  damaged[20] = '\0';
  const std::string text = "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\nDSUSER1=" + good + "\nDSUSER2=" + damaged +
                           "\nDSUSER3=\"DSN=c;SRV=db\0.example.com\"\n"s;
  tzntest::writeWholeFile(ini(), text, 0600);
  const std::vector<std::string> keysBefore = keyFiles();

  const ProcessResult r = tavren("rotateportalkey", {"-f"});
  EXPECT_EQ(8, r.status) << r.err;
  EXPECT_EQ("309E", tzntest::messageNumbers(r.err)) << r.err;
  for (const char* named : {"DSUSER2 (line 3)", "DSUSER3 (line 4)"}) {
    EXPECT_NE(std::string::npos, r.err.find(named)) << named << ": " << r.err;
  }
  EXPECT_EQ(std::string::npos, r.err.find("DSUSER1 (")) << r.err;
  EXPECT_EQ(text, tzntest::readWholeFile(ini()));
  EXPECT_EQ(keysBefore, keyFiles());
}

// Rotations killed at random moments: after every kill every entry
// decrypts with the key files present; a read (a view or a listing)
// succeeds and leaves the file and the key store as they were; the next
// change succeeds and finishes the stopped rotation on its way. At the end
// a rotation completes and leaves every entry under the current key alone.
TEST_F(RotationTest, KilledRotationsAreFinishedByTheNextRun) {
  std::string list = "ZEL_ODBC_DSN_LIST=";
  std::string text;
  std::map<std::string, std::string> expected;
  for (int i = 1; i <= 100; ++i) {
    list += " DSUSER" + std::to_string(i);
    const std::string definition = "\"DSN=ds" + std::to_string(i) + ";PWD=p" + std::to_string(i) + "\"";
    expected["DSUSER" + std::to_string(i)] = definition;
    text += "DSUSER" + std::to_string(i) + "=" + tzntest::encrypt(definition) + "\n";
  }
  tzntest::writeWholeFile(ini(), "KFW_A=1\n" + list + "\n" + text, 0600);

  // How long an undisturbed rotation takes here: the kills fall within it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, tavren("rotateportalkey", {"-f"}).status);
  const long span = std::max<long>(
      1000, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());

  const long kills = envNumber("TAVREN_ROTATION_KILLS", 200);
  const unsigned seed = static_cast<unsigned>(envNumber("TAVREN_ROTATION_SEED", std::random_device()()));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> delay(0, span);
  const std::vector<std::vector<std::string>> reads = {
      {"configureportalserver", "-s", "ds1", "-v"},
      {"listportaldatasources"},
  };
  int survived = 0;
  int pendingLeft = 0;  // kills that stopped a rotation between its new key and its end
  // The kills go on past the count, up to three times it, until at least
  // five stopped a rotation in that window: under load one timed rotation
  // is a rough guide to where the window lies.
  long k = 0;
  for (; k < kills || (pendingLeft < 5 && k < 3 * kills); ++k) {
    SCOPED_TRACE("kill " + std::to_string(k) + " (seed " + std::to_string(seed) + ")");
    std::vector<std::string> args = {tzntest::tavrenPath(), "rotateportalkey", "-d", home_.path(), "-f"};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int devNull = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(devNull, fd);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    if (tzntest::fileExists(keys() + "/TVPORTL.key.next")) ++pendingLeft;
    const std::map<std::string, std::string> now = definitions(false);
    for (const auto& [key, plain] : now) {
      if (key == "DSUSER2") continue;  // updated by the runs below
      EXPECT_EQ(expected[key], plain) << key;
    }
    EXPECT_EQ(expected.size(), now.size());
    std::vector<std::string> words = reads[static_cast<std::size_t>(k) % reads.size()];
    const std::string command = words[0];
    words.erase(words.begin());
    const std::string fileBefore = tzntest::readWholeFile(ini());
    const auto storeBefore = tzntest::snapshot(keys());
    const ProcessResult read = tavren(command, words);
    EXPECT_EQ(0, read.status) << command << ": " << read.err;
    // A message starts its line; "101E" inside a base64 ciphertext is none.
    EXPECT_EQ(std::string::npos, ("\n" + read.out + "\n" + read.err).find("\n101E")) << read.out << read.err;
    EXPECT_EQ(fileBefore, tzntest::readWholeFile(ini())) << command << " wrote the file";
    EXPECT_EQ(storeBefore, tzntest::snapshot(keys())) << command << " changed the key store";
    const ProcessResult r = tavren("configureportalserver", {"-s", "ds2", "-p", "UID=u", "-f"});
    EXPECT_EQ(0, r.status) << r.err;
    if (r.status == 0 && read.status == 0) ++survived;
    // The change finished any stopped rotation: no pending key, no
    // temporary; a record of a pending key that was never made may stay
    // (the next rotation replaces it).
    const std::vector<std::string> files = keyFiles();
    for (const std::string& f : files) {
      EXPECT_TRUE(f == "TVPORTL.key" || f == "TVPORTL.key.next.for" || f.rfind("TVPORTL.key.retired-", 0) == 0)
          << f;
    }
    if (HasFailure()) break;
  }
  std::printf("%ld rotations killed, %d of them after the new key was made and before it was current; "
              "%d next runs succeeded\n",
              k, pendingLeft, survived);
  // Kills that never stopped a rotation between its new key and its end
  // would leave the finishing of a stopped rotation untested.
  EXPECT_GE(pendingLeft, 5) << "too few kills between the new key and the current key (seed " << seed << ")";
  ASSERT_EQ(0, tavren("rotateportalkey", {"-f"}).status);
  const std::map<std::string, std::string> last = definitions(true);
  for (const auto& [key, plain] : last) EXPECT_NE("!", plain) << key;
  EXPECT_EQ(expected.size(), last.size());
}

// A run of the tool whose standard input and output are pipes of this
// process, so that a test can answer its question at a moment it chooses;
// standard error goes to a file, read once the run has ended.
class PromptedRun {
 public:
  PromptedRun(const std::string& errFile, std::vector<std::string> args) : errFile_(errFile) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err < 0 || ::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    answers_ = in[1];
    shown_ = out[0];
  }
  ~PromptedRun() {
    if (answers_ >= 0) ::close(answers_);
    if (shown_ >= 0) ::close(shown_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  PromptedRun(const PromptedRun&) = delete;
  PromptedRun& operator=(const PromptedRun&) = delete;

  // Reads the run's output until text has appeared in it; false when the
  // output ended first.
  bool waitFor(const std::string& text) {
    char buffer[512];
    while (out_.find(text) == std::string::npos) {
      const ssize_t n = ::read(shown_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  void readToEnd() {
    char buffer[512];
    ssize_t n;
    while ((n = ::read(shown_, buffer, sizeof buffer)) != 0) {
      if (n < 0 && errno != EINTR) break;
      if (n > 0) out_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Gives the answer, ends the input and waits for the run to end.
  ProcessResult answer(const std::string& line) {
    ProcessResult r;
    if (::write(answers_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return r;
    ::close(answers_);
    answers_ = -1;
    readToEnd();
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return r;
    pid_ = -1;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = out_;
    r.err = tzntest::readWholeFile(errFile_);
    return r;
  }

 private:
  std::string errFile_;
  pid_t pid_ = -1;
  int answers_ = -1;
  int shown_ = -1;
  std::string out_;
};

// A prompted add or update encrypts its new value before it asks. When the
// key is replaced while the question waits (a rotation that finds nothing to
// write again and so leaves the file as it was, another run finishing a
// stopped rotation, or a rotation stopped once its new key was made), a yes
// must not put that value in the file under a key that is retired or being
// retired: the run is refused with its write-failure outcome and the line
// that says why, the file stays as it was, and the same command run again
// succeeds. A removal puts no new value in the file and is not refused. In
// the end every entry is readable by the tool.
TEST_F(RotationTest, ChangeWaitingAtItsQuestionWhileTheKeyIsReplaced) {
  enum Meanwhile { kRotation, kStoppedRotationFinished, kStoppedRotation };
  const char* const keyReplaced = "key was replaced by a key rotation while the command waited";
  const char* const fileChanged = "changed by another program";
  const struct Case {
    const char* name;
    std::vector<std::string> words;  // after -d DIR; the data source "kept" is defined first
    const char* question;
    Meanwhile meanwhile;
    const char* outcome;
    const char* cause;  // nullptr: the change is made
  } cases[] = {
      {"add, rotation", {"-s", "newds", "-p", "UID=amy", "PWD=s3cret"}, "015I", kRotation, "014E", keyReplaced},
      {"add, stopped rotation finished by another run", {"-s", "newds", "-p", "UID=amy", "PWD=s3cret"}, "015I",
       kStoppedRotationFinished, "014E", keyReplaced},
      {"add, rotation stopped after its new key", {"-s", "newds", "-p", "UID=amy", "PWD=s3cret"}, "015I",
       kStoppedRotation, "014E", keyReplaced},
      {"update, rotation", {"-s", "kept", "-p", "UID=bob"}, "012I", kRotation, "011E", fileChanged},
      {"update, rotation stopped after its new key", {"-s", "kept", "-p", "UID=bob"}, "012I", kStoppedRotation,
       "011E", keyReplaced},
      {"remove, rotation stopped after its new key", {"-s", "kept", "-r"}, "009I", kStoppedRotation, "007I",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tzntest::removeTree(keys());
    CRY_ResetKeyCache();
    // Only "kept" is in the file: its value is under the key for the update
    // and the removal, and the add's file has no value at all.
    tzntest::writeWholeFile(ini(), "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\nOTHER=1\n", 0600);
    ASSERT_EQ(0, tavren("rotateportalkey", {"-f"}).status);
    const bool add = c.words[1] == "newds";
    if (!add) {
      ASSERT_EQ(0, tavren("configureportalserver", {"-s", "kept", "-p", "UID=old", "PWD=p1", "-f"}).status);
    }

    std::vector<std::string> args = {tzntest::tavrenPath(), "configureportalserver", "-d", home_.path()};
    args.insert(args.end(), c.words.begin(), c.words.end());
    PromptedRun waiting(home_.path() + "/waiting.err", args);
    ASSERT_TRUE(waiting.waitFor(c.question));
    if (c.meanwhile == kRotation) {
      ASSERT_EQ(0, tavren("rotateportalkey", {"-f"}).status);
    } else {
      // What a rotation killed after making its new key leaves: the pending
      // key, and no rotation lock held.
      int lock = -1;
      ASSERT_EQ(CRY_OK, CRY_LockKeyRotation("TVPORTL", 1, &lock));
      ASSERT_EQ(CRY_OK, CRY_BeginKeyRotation("TVPORTL", ini().c_str()));
      CRY_UnlockKeyRotation(lock);
      if (c.meanwhile == kStoppedRotationFinished) {
        // A change finishes it (a read would not): here a removal of a data
        // source the file does not hold, which leaves the file as it is.
        const ProcessResult finisher = tavren("configureportalserver", {"-s", "nosuch", "-r", "-f"});
        ASSERT_EQ(4, finisher.status) << finisher.err;
        ASSERT_NE(std::string::npos, finisher.err.find("finished the key rotation")) << finisher.err;
      }
    }
    const std::string before = tzntest::readWholeFile(ini());
    const ProcessResult r = waiting.answer("y\n");
    if (c.cause == nullptr) {
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_EQ(std::string(c.question) + " " + c.outcome, tzntest::messageNumbers(r.out)) << r.out;
    } else {
      EXPECT_EQ(8, r.status) << r.err;
      EXPECT_EQ(c.outcome, tzntest::messageNumbers(r.err)) << r.err;
      EXPECT_NE(std::string::npos, r.err.find(c.cause)) << r.err;
      EXPECT_EQ(before, tzntest::readWholeFile(ini()));
      // Run again, the change is made under the key of the moment.
      std::vector<std::string> again = c.words;
      again.push_back("-f");
      const ProcessResult second = tavren("configureportalserver", again);
      EXPECT_EQ(0, second.status) << second.err;
    }
    // Nothing the tool wrote is lost: the listing reads every entry, and the
    // changed data source shows its new properties.
    const ProcessResult listing = tavren("listportaldatasources", {});
    EXPECT_EQ(0, listing.status) << listing.out << listing.err;
    if (c.words[2] != "-r") {
      const ProcessResult view = tavren("configureportalserver", {"-s", c.words[1], "-v"});
      EXPECT_EQ(0, view.status) << view.err;
      EXPECT_NE(std::string::npos, view.out.find(add ? "UID=amy" : "UID=bob")) << view.out;
    }
    for (const auto& [key, plain] : definitions(true)) EXPECT_NE("!", plain) << key;
  }
}

// Eight writers adding and updating while rotations run: every change the
// tool reported as made is in the file, and every entry decrypts with the
// current key alone.
TEST_F(RotationTest, RotationsRacingWritersLoseNoReportedChange) {
  constexpr int kWriters = 8;
  constexpr int kSteps = 6;
  std::string list = "ZEL_ODBC_DSN_LIST=";
  std::string text;
  for (int i = 1; i <= 40; ++i) list += " DSUSER" + std::to_string(i);
  for (int i = 1; i <= 10; ++i) {
    text += "DSUSER" + std::to_string(i) + "=" + tzntest::encrypt("\"DSN=base" + std::to_string(i) + "\"") + "\n";
  }
  tzntest::writeWholeFile(ini(), list + "\n" + text, 0600);

  std::vector<std::string> lastMade(kWriters);
  // Forced runs hold the file from their read to their write, so no
  // rotation can replace the key in between: none may be refused for it.
  std::atomic<int> keyRefusals{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w, &lastMade, &keyRefusals] {
      for (int step = 0; step < kSteps; ++step) {
        const std::string uid = "w" + std::to_string(w) + "s" + std::to_string(step);
        std::vector<std::string> argv = {tzntest::tavrenPath(), "configureportalserver", "-d", home_.path(), "-s",
                                         "writer" + std::to_string(w), "-p", "UID=" + uid, "-f"};
        const ProcessResult r = tzntest::runProcess(argv, "", {}, 120);
        const std::string said = tzntest::messageNumbers(r.out);
        // A forced run is never refused, rotation or not: every one reports
        // its change, and the last one of each writer must be in the file.
        EXPECT_EQ(0, r.status) << "writer " << w << " step " << step << ": " << r.out << r.err;
        EXPECT_TRUE(said == "013I" || said == "010I") << "writer " << w << " step " << step << " said " << said;
        if (r.status == 0 && (said == "013I" || said == "010I")) lastMade[static_cast<std::size_t>(w)] = uid;
        if (r.err.find("key was replaced") != std::string::npos) ++keyRefusals;
      }
    });
  }
  int rotations = 0;
  for (int i = 0; i < 6; ++i) {
    const ProcessResult r = tavren("rotateportalkey", {"-f"});
    EXPECT_EQ(0, r.status) << r.err;
    if (r.status == 0) ++rotations;
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(0, keyRefusals.load());

  const std::map<std::string, std::string> now = definitions(true);
  std::string all;
  for (const auto& [key, plain] : now) {
    EXPECT_NE("!", plain) << key << " does not decrypt with the current key";
    all += plain + "\n";
  }
  int reported = 0;
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ("w" + std::to_string(w) + "s" + std::to_string(kSteps - 1), lastMade[static_cast<std::size_t>(w)])
        << "writer " << w << "'s last step reported no change";
    if (lastMade[static_cast<std::size_t>(w)].empty()) continue;
    ++reported;
    EXPECT_NE(std::string::npos,
              all.find("\"DSN=writer" + std::to_string(w) + ";UID=" + lastMade[static_cast<std::size_t>(w)] + "\""))
        << "writer " << w << "'s last reported change is lost:\n" << all;
  }
  std::printf("%d rotations, %d of %d writers with a reported change\n", rotations, reported, kWriters);
  for (const std::string& f : keyFiles()) {
    EXPECT_TRUE(f == "TVPORTL.key" || f.rfind("TVPORTL.key.retired-", 0) == 0) << f;
  }
}

}  // namespace
