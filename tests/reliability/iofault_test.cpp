// Writes that fail: every way the environment file's replacement can fail
// must leave the original byte-identical, leave no temporary file, and end
// in the write-failure message of the change (019E remove, 014E add, 011E
// update) with status 8.
//
// Faults the file system will not produce on demand are injected through
// the file services' system-call table, with the command run in this
// process through its entry function. A full and a read-only file system
// are real tmpfs mounts where this process may mount (as root), and the
// built tool runs on them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "configfile/configfile.h"
#include "configure/configure.h"
#include "tzn/cry.h"
#include "tzn/fileops.h"
#include "tests/support/envfile.h"
#include "tests/support/testsupport.h"
#include "tzn/msg.h"

namespace {

const char* const kCatalog = "rvbconfigureportalserverErr.xml";
// The run's status for an environment file it cannot read.
constexpr int kReadFailed = 8;

// One change of each kind, and the message that reports its failed write.
struct Change {
  const char* name;
  std::vector<std::string> words;
  const char* failure;
  int updateMode;
};

const std::vector<Change>& changes() {
  static const std::vector<Change> list = {
      {"remove", {"-s", "sales", "-r", "-f"}, "019E", 0},
      {"add", {"-s", "newds", "-p", "UID=x", "-f"}, "014E", 1},
      {"update", {"-s", "sales", "-p", "UID=bob", "-f"}, "011E", 2},
  };
  return list;
}

struct Outcome {
  int status = -1;
  std::string out;  // message numbers on standard output
  std::string err;  // message numbers on standard error
};

// Runs the command through its entry function as the host does, showing a
// key left in the buffer the way the host shows it.
Outcome runEntry(const std::string& home, const std::vector<std::string>& words) {
  std::vector<std::string> args = {"tavren", "configureportalserver", "-d", home};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::unique_ptr<char[]> buffer(new char[TZN_REQUEST_CAPACITY]);
  buffer[0] = '\0';
  char* request = buffer.get();
  int currentRequest = 0;
  char processed = 'N';
  char sendSoapReq = 'N';
  Outcome o;
  tzntest::StreamCapture out(1);
  tzntest::StreamCapture err(2);
  o.status = configureportalserver(static_cast<int>(args.size()), argv.data(), &request, nullptr, 0, &currentRequest,
                                   &processed, &sendSoapReq);
  if (request[0] != '\0') tznShowMessageKey(request, kCatalog);
  o.out = tzntest::messageNumbers(out.finish());
  o.err = tzntest::messageNumbers(err.finish());
  return o;
}

Outcome runTool(const std::string& home, const std::vector<std::string>& words) {
  std::vector<std::string> argv = {tzntest::tavrenPath(), "configureportalserver", "-d", home};
  argv.insert(argv.end(), words.begin(), words.end());
  const tzntest::ProcessResult r = tzntest::runProcess(argv, "", {}, 30);
  Outcome o;
  o.status = r.status;
  o.out = tzntest::messageNumbers(r.out);
  o.err = tzntest::messageNumbers(r.err);
  return o;
}

std::string startingFile() {
  return "# portal server\nZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\n" + tzntest::entry(1, "DSN=sales;UID=amy;PWD=pw") +
         "\nKFW_A=1\n" + tzntest::entry(2, "DSN=hr;UID=bob") + "\n";
}

// --- injected faults: plain functions, so their state is file-level ---

std::string g_otherWriter;  // what the "other program" writes into the file
std::string g_iniPath;
int g_writeCalls = 0;

ssize_t writeHalfThenNoSpace(int fd, const void* buf, std::size_t count) {
  if (g_writeCalls++ == 0 && count > 1) return ::write(fd, buf, count / 2);
  errno = ENOSPC;
  return -1;
}
ssize_t writeNothing(int, const void*, std::size_t) { return 0; }
int fsyncFails(int) {
  errno = EIO;
  return -1;
}
int closeReportsIo(int fd) {
  ::close(fd);
  errno = EIO;
  return -1;
}
int renameFails(const char*, const char*) {
  errno = EIO;
  return -1;
}
int openReadOnlyFs(const char* path, int flags, mode_t mode) {
  if ((flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0) {
    errno = EROFS;
    return -1;
  }
  return ::open(path, flags, mode);
}
int flockFails(int, int) {
  errno = ENOLCK;
  return -1;
}
int fchmodFails(int, mode_t) {
  errno = EPERM;
  return -1;
}
// Another program, one that takes no lock, replaces the file as soon as
// this writer has read it to its end (a forced run already holds the lock
// then, so the change can only come from outside the lock).
bool g_otherWriterDone = false;
ssize_t readThenOtherWriter(int fd, void* buf, std::size_t count) {
  const ssize_t n = ::read(fd, buf, count);
  if (n == 0 && !g_otherWriterDone) {
    g_otherWriterDone = true;
    tzntest::writeWholeFile(g_iniPath, g_otherWriter, 0600);
  }
  return n;
}

struct Fault {
  const char* name;
  void (*inject)(TZN::FileOps& ops);
  bool otherWriterWins;  // the file ends with the other program's contents
};

const Fault kFaults[] = {
    {"no space left in mid-write", [](TZN::FileOps& ops) { ops.write = writeHalfThenNoSpace; }, false},
    {"a write that stops short", [](TZN::FileOps& ops) { ops.write = writeNothing; }, false},
    {"a failing fsync", [](TZN::FileOps& ops) { ops.fsync = fsyncFails; }, false},
    {"a write error reported at close", [](TZN::FileOps& ops) { ops.close = closeReportsIo; }, false},
    {"a failing rename", [](TZN::FileOps& ops) { ops.rename = renameFails; }, false},
    {"a read-only folder", [](TZN::FileOps& ops) { ops.open = openReadOnlyFs; }, false},
    {"a lock that cannot be taken", [](TZN::FileOps& ops) { ops.flock = flockFails; }, false},
    {"a mode that cannot be set", [](TZN::FileOps& ops) { ops.fchmod = fchmodFails; }, false},
    {"a change by another program after the read", [](TZN::FileOps& ops) { ops.read = readThenOtherWriter; },
     true},
};

class IoFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { tzntest::makeDirs(configDir()); }
  std::string configDir() const { return home_.path() + "/config"; }
  std::string ini() const { return configDir() + "/vx.ini"; }

  // The checks every failed write must pass.
  void expectFailedWrite(const std::string& label, const Outcome& o, const char* failure, const std::string& before) {
    EXPECT_EQ(STATUS_FAILED, o.status) << label;
    EXPECT_EQ(failure, o.err) << label;
    EXPECT_EQ("", o.out) << label;
    EXPECT_EQ(before, tzntest::readWholeFile(ini())) << label << ": the file must be byte-identical";
    EXPECT_EQ("", tzntest::joined(tzntest::leftovers(configDir()))) << label << ": left behind";
  }

  tzntest::TempDir home_;
};

TEST_F(IoFaultTest, InjectedFaultsLeaveTheFileAndReportTheWriteFailure) {
  g_iniPath = ini();
  for (const Fault& f : kFaults) {
    for (const Change& c : changes()) {
      const std::string label = std::string(f.name) + ", " + c.name;
      const std::string original = startingFile();
      tzntest::writeWholeFile(ini(), original, 0600);
      g_otherWriter = "# another program's file\nZEL_ODBC_DSN_LIST=DSUSER9\n";
      g_writeCalls = 0;
      g_otherWriterDone = false;
      Outcome o;
      {
        TZN::ScopedFileOps guard;
        f.inject(TZN::fileOps());
        o = runEntry(home_.path(), c.words);
      }
      expectFailedWrite(label, o, c.failure, f.otherWriterWins ? g_otherWriter : original);

      // The same change goes through once the fault is gone.
      tzntest::writeWholeFile(ini(), original, 0600);
      const Outcome ok = runEntry(home_.path(), c.words);
      EXPECT_EQ(0, ok.status) << label << ": without the fault";
      EXPECT_NE(original, tzntest::readWholeFile(ini())) << label << ": without the fault";
    }
  }
}

TEST_F(IoFaultTest, LockHeldByAnotherWriterFailsTheWriteAfterABoundedWait) {
  const std::string original = startingFile();
  for (const Change& c : changes()) {
    tzntest::writeWholeFile(ini(), original, 0600);
    const int lock = ::open((configDir() + "/.vx.ini.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(0, ::flock(lock, LOCK_EX));
    Outcome o;
    {
      TZN::ScopedFileOps guard;
      TZN::fileOps().lockWaitMillis = 100;
      o = runEntry(home_.path(), c.words);
    }
    ::close(lock);
    expectFailedWrite(std::string("lock held, ") + c.name, o, c.failure, original);
  }
}

TEST_F(IoFaultTest, FoldersWhereFilesShouldBe) {
  const std::string original = startingFile();
  // The lock file's name taken by a folder: the built tool cannot lock, so
  // it cannot write.
  for (const Change& c : changes()) {
    tzntest::writeWholeFile(ini(), original, 0600);
    tzntest::makeDirs(configDir() + "/.vx.ini.lock");
    const Outcome o = runTool(home_.path(), c.words);
    tzntest::removeTree(configDir() + "/.vx.ini.lock");
    expectFailedWrite(std::string("lock path is a folder, ") + c.name, o, c.failure, original);
  }

  // The environment file's own name taken by a folder: the run stops at the
  // read (020E) and the folder stays as it was.
  tzntest::removeTree(ini());
  tzntest::makeDirs(ini());
  const Outcome read = runTool(home_.path(), changes()[2].words);
  EXPECT_EQ(kReadFailed, read.status);
  EXPECT_EQ("020E", read.err);
  EXPECT_TRUE(tzntest::listDir(ini()).empty());

  // A commit whose path names a folder reports the change's write failure.
  TZN::Array<TZN::String> lines;
  parseFileContentsIntoArray(TZN::String(original), lines);
  for (const Change& c : changes()) {
    std::unique_ptr<char[]> buffer(new char[TZN_REQUEST_CAPACITY]);
    buffer[0] = '\0';
    char* request = buffer.get();
    EXPECT_EQ(STATUS_FAILED, updateConfigFile(c.updateMode, TZN::String(ini()), lines, TZN::String("sales"), true, &request))
        << c.name;
    EXPECT_EQ(0, std::strncmp(request, c.failure, 4)) << c.name << ": " << request;
    EXPECT_TRUE(tzntest::listDir(ini()).empty()) << c.name;
    EXPECT_EQ("", tzntest::joined(tzntest::leftovers(configDir()))) << c.name;
  }
}

// The first entry of an installation makes its key: faults while the key
// file is written stop the add with the file and the key store as they
// were (no key, no temporary key), and the next run makes the key.
int openatReadOnlyFs(int dirFd, const char* path, int flags, mode_t mode) {
  if ((flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0) {
    errno = EROFS;
    return -1;
  }
  return ::openat(dirFd, path, flags, mode);
}
int linkatFails(int, const char*, int, const char*, int) {
  errno = EIO;
  return -1;
}

TEST_F(IoFaultTest, FaultsWhileTheKeyIsMadeLeaveNoKeyAndNoFileChange) {
  const struct {
    const char* name;
    void (*inject)(TZN::FileOps& ops);
  } keyFaults[] = {
      {"no space left in mid-write", [](TZN::FileOps& ops) { ops.write = writeHalfThenNoSpace; }},
      {"a write that stops short", [](TZN::FileOps& ops) { ops.write = writeNothing; }},
      {"a failing fsync", [](TZN::FileOps& ops) { ops.fsync = fsyncFails; }},
      {"a write error reported at close", [](TZN::FileOps& ops) { ops.close = closeReportsIo; }},
      {"a mode that cannot be set", [](TZN::FileOps& ops) { ops.fchmod = fchmodFails; }},
      {"a read-only key folder", [](TZN::FileOps& ops) { ops.openat = openatReadOnlyFs; }},
      {"a key that cannot be linked into place", [](TZN::FileOps& ops) { ops.linkat = linkatFails; }},
  };
  const std::string suiteKeystore = std::getenv("TAVREN_KEYSTORE") != nullptr ? std::getenv("TAVREN_KEYSTORE") : "";
  const std::string keys = home_.path() + "/keys";
  tzntest::makeDirs(keys, 0700);
  setenv("TAVREN_KEYSTORE", keys.c_str(), 1);
  const std::string original = "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\n";
  const std::vector<std::string> add = {"-s", "newds", "-p", "UID=x", "PWD=pw", "-f"};
  for (const auto& f : keyFaults) {
    tzntest::writeWholeFile(ini(), original, 0600);
    CRY_ResetKeyCache();
    g_writeCalls = 0;
    Outcome o;
    {
      TZN::ScopedFileOps guard;
      f.inject(TZN::fileOps());
      o = runEntry(home_.path(), add);
    }
    EXPECT_EQ(STATUS_FAILED, o.status) << f.name;
    EXPECT_EQ("", o.out) << f.name;
    EXPECT_NE("", o.err) << f.name;
    EXPECT_EQ(original, tzntest::readWholeFile(ini())) << f.name << ": the file must be byte-identical";
    EXPECT_EQ("", tzntest::joined(tzntest::listDir(keys))) << f.name << ": the key store must stay empty";
    EXPECT_EQ("", tzntest::joined(tzntest::leftovers(configDir()))) << f.name << ": left behind";

    CRY_ResetKeyCache();
    const Outcome ok = runEntry(home_.path(), add);
    EXPECT_EQ(0, ok.status) << f.name << ": without the fault";
    EXPECT_EQ("TVPORTL.key", tzntest::joined(tzntest::listDir(keys))) << f.name << ": without the fault";
    tzntest::removeTree(keys + "/TVPORTL.key");
  }
  setenv("TAVREN_KEYSTORE", suiteKeystore.c_str(), 1);
  CRY_ResetKeyCache();
}

// A tmpfs mounted for one test and detached when it ends.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& dir, const char* options) : dir_(dir) {
    tzntest::makeDirs(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  bool remountReadOnly() const {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// Real file systems that refuse the write: a tmpfs filled to its last
// block, and one remounted read-only. The built tool runs on each.
TEST_F(IoFaultTest, FullAndReadOnlyFileSystemsLeaveTheFileAndReportTheWriteFailure) {
  struct Case {
    const char* name;
    const char* options;
    bool (*refuse)(const std::string& mnt, const TmpfsMount& fs);  // false: could not set it up
  } cases[] = {
      {"full file system", "size=64k",
       [](const std::string& mnt, const TmpfsMount&) {
         const int filler = ::open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         if (filler < 0) return false;
         const std::string block(4096, 'x');
         while (::write(filler, block.data(), block.size()) > 0) {
         }
         while (::write(filler, block.data(), 1) > 0) {
         }
         ::close(filler);
         return true;
       }},
      {"read-only file system", "size=1m",
       [](const std::string&, const TmpfsMount& fs) { return fs.remountReadOnly(); }},
  };
  for (const Case& k : cases) {
    const std::string mnt = home_.path() + "/" + std::to_string(&k - cases);
    TmpfsMount fs(mnt, k.options);
    if (!fs.mounted()) {
      GTEST_SKIP() << "cannot mount a tmpfs here (" << fs.error() << "); the injected ENOSPC and EROFS cover it";
    }
    tzntest::makeDirs(mnt + "/config");
    const std::string path = mnt + "/config/vx.ini";
    const std::string original = startingFile();
    tzntest::writeWholeFile(path, original, 0600);
    ASSERT_TRUE(k.refuse(mnt, fs)) << k.name << ": " << std::strerror(errno);

    for (const Change& c : changes()) {
      const std::string label = std::string(k.name) + ", " + c.name;
      const Outcome o = runTool(mnt, c.words);
      EXPECT_EQ(STATUS_FAILED, o.status) << label;
      EXPECT_EQ(c.failure, o.err) << label;
      EXPECT_EQ(original, tzntest::readWholeFile(path)) << label << ": the file must be byte-identical";
      EXPECT_EQ("", tzntest::joined(tzntest::leftovers(mnt + "/config"))) << label << ": left behind";
    }
  }
}

}  // namespace
