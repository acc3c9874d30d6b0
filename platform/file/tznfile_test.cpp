// Tests of readFile and writeFile: whole reads, atomic replacement that keeps
// mode, owner and symlinks, lost-update detection across processes, locks of
// killed processes, and injected I/O faults that must leave the original
// byte-identical with no temporary file behind.
#include "tzn/tznfile.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"
#include "tzn/fileops.h"

namespace {

using tzntest::listDir;
using tzntest::readWholeFile;
using tzntest::TempDir;
using tzntest::writeWholeFile;

const std::string kOriginal = "ZEL_ODBC_DSN_LIST=DSUSER1\nDSUSER1=\"abc\"\n";
const std::string kNew = "ZEL_ODBC_DSN_LIST=DSUSER1\nDSUSER1=\"changed entry\"\n";

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool isRoot() { return ::geteuid() == 0; }

std::string err() { return lastFileError().str(); }

// Sets the umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// ---------------------------------------------------------------- readFile

TEST(ReadFileTest, ReturnsWholeContentsOrEmptyWithAReason) {
  TempDir dir;
  writeWholeFile(dir.file("vx.ini"), kOriginal);
  writeWholeFile(dir.file("empty"), "");
  writeWholeFile(dir.file("binary"), std::string("a\0b\r\n\xff", 6));
  writeWholeFile(dir.file("locked"), "secret", 0000);
  tzntest::makeDirs(dir.file("folder"));
  ASSERT_EQ(0, ::symlink("vx.ini", dir.file("link").c_str()));
  ASSERT_EQ(0, ::symlink("nowhere", dir.file("dangling").c_str()));
  ASSERT_EQ(0, ::mkfifo(dir.file("fifo").c_str(), 0600));

  struct Case {
    const char* name;
    std::string path;
    std::string contents;
    const char* errorPart;  // nullptr: the read succeeds
    bool rootCanRead;
  } cases[] = {
      {"regular file", dir.file("vx.ini"), kOriginal, nullptr, false},
      {"empty file", dir.file("empty"), "", nullptr, false},
      {"bytes kept as they are", dir.file("binary"), std::string("a\0b\r\n\xff", 6), nullptr, false},
      {"through a symlink", dir.file("link"), kOriginal, nullptr, false},
      {"missing file", dir.file("absent"), "", "No such file or directory", false},
      {"dangling symlink", dir.file("dangling"), "", "No such file or directory", false},
      {"a folder", dir.file("folder"), "", "it is a folder", false},
      {"a FIFO does not hang the read", dir.file("fifo"), "", "it is not a regular file", false},
      {"unreadable file", dir.file("locked"), "", "Permission denied", true},
      {"empty path", "", "", "no file name given", false},
  };
  for (const Case& c : cases) {
    if (c.rootCanRead && isRoot()) continue;  // modes do not stop root
    EXPECT_EQ(c.contents, readFile(TZN::String(c.path)).str()) << c.name;
    if (c.errorPart == nullptr) {
      EXPECT_EQ("", err()) << c.name;
    } else {
      EXPECT_EQ(0u, err().find("could not read '" + c.path + "': ")) << c.name << ": " << err();
      EXPECT_NE(std::string::npos, err().find(c.errorPart)) << c.name << ": " << err();
    }
  }
}

int g_readCalls = 0;
ssize_t countingRead(int fd, void* buf, std::size_t count) {
  ++g_readCalls;
  return TZN::defaultFileOps().read(fd, buf, count);
}

TEST(ReadFileTest, LargeFileIsReadInOnePass) {
  TempDir dir;
  std::string big;
  for (int i = 0; i < 100000; ++i) big += "DSUSER" + std::to_string(i) + "=\"0123456789abcdef\"\n";
  writeWholeFile(dir.file("vx.ini"), big);

  TZN::ScopedFileOps restore;
  TZN::fileOps().read = countingRead;
  g_readCalls = 0;
  EXPECT_EQ(big, readFile(TZN::String(dir.file("vx.ini"))).str());
  // The buffer is sized from the file: one read for the data, one for end of file.
  EXPECT_LE(g_readCalls, 3) << "the read cost must not grow with the line count";
}

// ------------------------------------------------------ writeFile succeeds

TEST(WriteFileTest, ReplacesContentsKeepingModeAndSymlink) {
  // A strict umask shows that the mode comes from the original, not from
  // the creation of the temporary file.
  ScopedUmask mask(077);
  struct Case {
    const char* name;
    mode_t mode;       // of the original; 0: no file yet
    bool readFirst;    // readFile before writeFile
    bool throughLink;  // write through a symlink to the file
    mode_t expectMode;
  } cases[] = {
      {"mode 0600", 0600, true, false, 0600},
      {"mode 0640", 0640, true, false, 0640},
      {"mode 0644", 0644, true, false, 0644},
      {"mode 0644, never read", 0644, false, false, 0644},
      {"symlink to a 0640 file", 0640, true, true, 0640},
      {"new file", 0, false, false, 0600},
      {"new file read as missing first", 0, true, false, 0600},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> expectedNames = {".vx.ini.lock", "vx.ini"};
    if (c.mode != 0) {
      writeWholeFile(dir.file("vx.ini"), kOriginal);
      ASSERT_EQ(0, ::chmod(dir.file("vx.ini").c_str(), c.mode)) << c.name;
    }
    std::string path = dir.file("vx.ini");
    if (c.throughLink) {
      tzntest::makeDirs(dir.file("conf"));
      ASSERT_EQ(0, ::symlink("../vx.ini", dir.file("conf/vx.ini").c_str())) << c.name;
      path = dir.file("conf/vx.ini");
      expectedNames = {".vx.ini.lock", "conf", "vx.ini"};
    }
    if (c.readFirst) readFile(TZN::String(path));

    EXPECT_NE(0, writeFile(TZN::String(path), TZN::String(kNew))) << c.name << ": " << err();
    EXPECT_EQ("", err()) << c.name;
    EXPECT_EQ(kNew, readWholeFile(dir.file("vx.ini"))) << c.name;
    EXPECT_EQ(c.expectMode, modeOf(dir.file("vx.ini"))) << c.name;
    EXPECT_EQ(expectedNames, listDir(dir.path())) << c.name << ": leftovers";
    if (c.throughLink) {
      struct stat st;
      ASSERT_EQ(0, ::lstat(path.c_str(), &st)) << c.name;
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name << ": the link must stay a link";
      EXPECT_EQ(std::vector<std::string>{"vx.ini"}, listDir(dir.file("conf"))) << c.name;
    }
    // The new contents count as read: a second write of this run succeeds.
    EXPECT_NE(0, writeFile(TZN::String(path), TZN::String(kOriginal))) << c.name << ": " << err();
    EXPECT_EQ(kOriginal, readWholeFile(dir.file("vx.ini"))) << c.name;
  }
}

TEST(WriteFileTest, KeepsOwnerWherePermitted) {
  if (!isRoot()) GTEST_SKIP() << "only root can give a file to another owner";
  TempDir dir;
  writeWholeFile(dir.file("vx.ini"), kOriginal, 0640);
  ASSERT_EQ(0, ::chown(dir.file("vx.ini").c_str(), 4321, 4322));
  readFile(TZN::String(dir.file("vx.ini")));
  ASSERT_NE(0, writeFile(TZN::String(dir.file("vx.ini")), TZN::String(kNew))) << err();
  struct stat st;
  ASSERT_EQ(0, ::stat(dir.file("vx.ini").c_str(), &st));
  EXPECT_EQ(4321u, st.st_uid);
  EXPECT_EQ(4322u, st.st_gid);
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ(kNew, readWholeFile(dir.file("vx.ini")));
  // The lock root made belongs to the file's owner and group too, so the
  // owner can take it after this run; the group, which may only read the
  // file, gets no bits, so it cannot hold the lock against the writers.
  ASSERT_EQ(0, ::stat(dir.file(".vx.ini.lock").c_str(), &st));
  EXPECT_EQ(4321u, st.st_uid);
  EXPECT_EQ(4322u, st.st_gid);
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

std::vector<std::size_t> g_writeSizes;
ssize_t recordingWrite(int fd, const void* buf, std::size_t count) {
  g_writeSizes.push_back(count);
  return TZN::defaultFileOps().write(fd, buf, count);
}

// The contents in pieces come out byte for byte as the joined text, across
// the writer's buffer boundaries and with a piece larger than the buffer,
// in whole buffers of 64 KiB but the last (the page cache then keeps the
// file in large, aligned pieces, which flush faster); what was written
// counts as read, so the next write passes the change check.
TEST(WriteFileTest, PiecesAreWrittenAsTheJoinedText) {
  const std::string big(200 * 1024 + 7, 'b');
  struct Case {
    const char* name;
    std::string head;
    std::vector<std::string> lines;
    std::string lineEnd;
  } cases[] = {
      {"no lines", "just a head", {}, "\n"},
      {"lines only", "", {"A=1", "B=2", "C=3"}, "\n"},
      {"head and CR LF", "\xEF\xBB\xBF", {"A=1", "B=2"}, "\r\n"},
      {"a line larger than the buffer", "", {"x", big, "y"}, "\n"},
      {"many lines across the buffer", "", std::vector<std::string>(30000, "DSUSER1=\"0123456789\""), "\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("vx.ini");
    writeWholeFile(path, kOriginal, 0600);
    readFile(TZN::String(path));
    std::vector<TZN::String> lines;
    std::string joined = c.head;
    for (const std::string& line : c.lines) {
      lines.emplace_back(line);
      joined += line + c.lineEnd;
    }
    FileText text;
    text.head = c.head;
    text.lines = lines.data();
    text.count = lines.size();
    text.lineEnd = c.lineEnd;
    TZN::String backup("stale");
    {
      TZN::ScopedFileOps restore;
      TZN::fileOps().write = recordingWrite;
      g_writeSizes.clear();
      ASSERT_NE(0, writeFile(TZN::String(path), text, FileWriteOptions(), &backup)) << c.name << ": " << err();
    }
    EXPECT_TRUE(backup.empty()) << c.name;
    EXPECT_EQ(joined, readWholeFile(path)) << c.name;
    ASSERT_FALSE(g_writeSizes.empty()) << c.name;
    std::size_t written = 0;
    for (std::size_t i = 0; i < g_writeSizes.size(); ++i) {
      if (i + 1 < g_writeSizes.size()) {
        EXPECT_EQ(0u, g_writeSizes[i] % (64 * 1024)) << c.name << ": write " << i << " of " << g_writeSizes[i];
      }
      written += g_writeSizes[i];
    }
    EXPECT_EQ(joined.size(), written) << c.name;
    EXPECT_NE(0, writeFile(TZN::String(path), TZN::String(kNew))) << c.name << ": " << err();
    EXPECT_EQ(kNew, readWholeFile(path)) << c.name;
  }
}

// A backup keeps the replaced file's bytes, mode, owner and group under a
// timestamped name beside it; a second one in the same second gets its own
// name; a new file has nothing to keep; a failed write keeps no backup.
TEST(WriteFileTest, BackupKeepsThePreviousFile) {
  FileWriteOptions keep;
  keep.keepBackup = true;
  TempDir dir;
  const std::string path = dir.file("vx.ini");
  TZN::String backup;

  ASSERT_NE(0, writeFile(TZN::String(path), FileText{kOriginal, nullptr, 0, ""}, keep, &backup)) << err();
  EXPECT_TRUE(backup.empty()) << "a new file has no previous one: " << backup.str();

  ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
  if (isRoot()) {
    ASSERT_EQ(0, ::chown(path.c_str(), 4321, 4322));
  }
  std::vector<std::string> kept;
  for (const std::string& next : {kNew, std::string("third\n")}) {
    const std::string before = readWholeFile(path);
    ASSERT_NE(0, writeFile(TZN::String(path), FileText{next, nullptr, 0, ""}, keep, &backup)) << err();
    const std::string name = backup.str();
    ASSERT_EQ(0u, name.find(path + ".")) << name;
    const std::string stamp = name.substr(path.size() + 1);
    // YYYYMMDDTHHMMSS.ffffffZ (UTC), maybe -N, then .bak
    EXPECT_EQ('T', stamp[8]) << stamp;
    EXPECT_EQ(".", stamp.substr(15, 1)) << stamp;
    EXPECT_EQ("Z", stamp.substr(22, 1)) << stamp;
    EXPECT_EQ(".bak", stamp.substr(stamp.size() - 4)) << stamp;
    EXPECT_EQ(before, readWholeFile(name));
    EXPECT_EQ(next, readWholeFile(path));
    struct stat st;
    ASSERT_EQ(0, ::stat(name.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    if (isRoot()) {
      EXPECT_EQ(4321u, st.st_uid);
      EXPECT_EQ(4322u, st.st_gid);
    }
    kept.push_back(name);
  }
  EXPECT_NE(kept[0], kept[1]);

  // Changed by somebody else since the read: nothing replaced, nothing kept.
  readFile(TZN::String(path));
  writeWholeFile(path, "another program\n", 0640);
  const std::vector<std::string> namesBefore = listDir(dir.path());
  EXPECT_EQ(0, writeFile(TZN::String(path), FileText{kNew, nullptr, 0, ""}, keep, &backup));
  EXPECT_TRUE(backup.empty());
  EXPECT_EQ(namesBefore, listDir(dir.path()));
}

// The caller's last check runs with the lock held (a second open of the
// lock file cannot take it) and only once the file is found as it was read;
// a check that refuses fails the write with its reason, and nothing is
// written or kept.
TEST(WriteFileTest, LastCheckRunsUnderTheLockAndCanRefuse) {
  const struct {
    const char* name;
    bool accept;
    bool changedMeanwhile;
    bool called;
    const char* errorPart;  // nullptr: the write succeeds
  } cases[] = {
      {"check accepts", true, false, true, nullptr},
      {"check refuses", false, false, true, "the key was replaced"},
      {"file changed: the change is the reason", false, true, false, "it was changed by another program"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("vx.ini");
    writeWholeFile(path, kOriginal, 0640);
    readFile(TZN::String(path));
    if (c.changedMeanwhile) writeWholeFile(path, "another program\n", 0640);
    const std::string before = readWholeFile(path);
    bool called = false;
    bool lockHeld = false;
    FileWriteOptions options;
    options.keepBackup = true;
    options.beforeReplace = [&](std::string* reason) {
      called = true;
      const int probe = ::open(dir.file(".vx.ini.lock").c_str(), O_RDWR | O_CLOEXEC);
      lockHeld = probe >= 0 && ::flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      if (probe >= 0) ::close(probe);
      if (!c.accept) *reason = "the key was replaced";
      return c.accept;
    };
    TZN::String backup;
    const int written = writeFile(TZN::String(path), FileText{kNew, nullptr, 0, ""}, options, &backup);
    EXPECT_EQ(c.called, called) << c.name;
    if (c.called) {
      EXPECT_TRUE(lockHeld) << c.name;
    }
    if (c.errorPart == nullptr) {
      EXPECT_NE(0, written) << c.name << ": " << err();
      EXPECT_EQ(kNew, readWholeFile(path)) << c.name;
      continue;
    }
    EXPECT_EQ(0, written) << c.name;
    EXPECT_EQ(0u, err().find("could not write '" + path + "': " + c.errorPart)) << c.name << ": " << err();
    EXPECT_EQ(before, readWholeFile(path)) << c.name;
    EXPECT_TRUE(backup.empty()) << c.name;
    EXPECT_EQ((std::vector<std::string>{".vx.ini.lock", "vx.ini"}), listDir(dir.path())) << c.name;
  }
}

// --------------------------------------------------------- writeFile fails

TEST(WriteFileTest, FailuresLeaveTheOriginalAndNoTemporaryFile) {
  struct Case {
    const char* name;
    // Prepares the folder; returns the path to write.
    std::function<std::string(const TempDir&)> setup;
    const char* errorPart;
    bool rootIgnores;  // the situation does not stop root
  } cases[] = {
      {"missing folder", [](const TempDir& d) { return d.file("missing/vx.ini"); },
       "No such file or directory", false},
      {"a file where the folder should be",
       [](const TempDir& d) {
         writeWholeFile(d.file("plain"), "x");
         return d.file("plain/vx.ini");
       },
       "Not a directory", false},
      {"read-only folder",
       [](const TempDir& d) {
         writeWholeFile(d.file(".vx.ini.lock"), "", 0600);
         ::chmod(d.path().c_str(), 0555);
         return d.file("vx.ini");
       },
       "cannot create a temporary file", true},
      {"every temporary name taken",
       [](const TempDir& d) {
         for (int i = 0; i < 16; ++i) {
           writeWholeFile(d.file(".vx.ini.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(i)), "");
         }
         return d.file("vx.ini");
       },
       "File exists", false},
      {"path names a folder",
       [](const TempDir& d) {
         tzntest::makeDirs(d.file("sub"));
         return d.file("sub");
       },
       "it is a folder", false},
      {"symlink to a missing file",
       [](const TempDir& d) {
         ::symlink("gone.ini", d.file("link.ini").c_str());
         return d.file("link.ini");
       },
       "symbolic link to a file that does not exist", false},
      {"changed by another writer after the read",
       [](const TempDir& d) {
         readFile(TZN::String(d.file("vx.ini")));
         // Same length, so only a comparison of the bytes notices.
         std::string other = kOriginal;
         other[other.size() - 3] = 'X';
         writeWholeFile(d.file("vx.ini"), other, 0640);
         return d.file("vx.ini");
       },
       "changed by another program", false},
      {"created by another writer after a read found it missing",
       [](const TempDir& d) {
         readFile(TZN::String(d.file("new.ini")));
         writeWholeFile(d.file("new.ini"), "theirs\n", 0640);
         return d.file("new.ini");
       },
       "changed by another program", false},
  };
  for (const Case& c : cases) {
    if (c.rootIgnores && isRoot()) continue;  // covered for root by the injected faults below
    TempDir dir;
    writeWholeFile(dir.file("vx.ini"), kOriginal, 0640);
    const std::string path = c.setup(dir);
    std::vector<std::string> namesBefore = listDir(dir.path());
    const std::string target = tzntest::fileExists(path) ? path : dir.file("vx.ini");
    const std::string before = readWholeFile(target);
    const mode_t modeBefore = modeOf(target);

    EXPECT_EQ(0, writeFile(TZN::String(path), TZN::String(kNew))) << c.name;
    EXPECT_EQ(0u, err().find("could not write '" + path + "': ")) << c.name << ": " << err();
    EXPECT_NE(std::string::npos, err().find(c.errorPart)) << c.name << ": " << err();
    EXPECT_EQ(before, readWholeFile(target)) << c.name << ": the file must stay byte-identical";
    EXPECT_EQ(modeBefore, modeOf(target)) << c.name;
    std::vector<std::string> namesAfter = listDir(dir.path());
    // The lock file may appear; nothing else may.
    if (namesAfter.size() == namesBefore.size() + 1) {
      namesBefore.push_back("." + path.substr(path.rfind('/') + 1) + ".lock");
      std::sort(namesBefore.begin(), namesBefore.end());
    }
    EXPECT_EQ(namesBefore, namesAfter) << c.name << ": leftovers";
    ::chmod(dir.path().c_str(), 0700);
  }
}

// The change check reads the target in pieces through a hash: a one-byte
// change of a file several pieces long is caught wherever it is, also
// against the remembered hash of this process's own last write, while a
// file rewritten with the very bytes that were read still counts as unchanged.
TEST(WriteFileTest, ChangeCheckSeesEveryByteOfALargeFile) {
  std::string big;
  // Large enough that writeFile hashes beside its writing.
  for (int i = 0; big.size() < 600000; ++i) big += "DSUSER" + std::to_string(i) + "=\"0123456789abcdef\"\n";
  const auto flipAt = [](std::string text, std::size_t at) {
    text[at] = text[at] == 'X' ? 'Y' : 'X';
    return text;
  };
  struct Case {
    const char* name;
    bool afterOwnWrite;     // the snapshot is the one of a successful writeFile, not of readFile
    std::string theirs;     // what another program leaves in the file
    bool expectRefused;
  } cases[] = {
      {"first byte", false, flipAt(big, 0), true},
      {"first byte of the second piece", false, flipAt(big, 65536), true},
      {"last byte", false, flipAt(big, big.size() - 1), true},
      {"one byte longer", false, big + "\n", true},
      {"one byte shorter", false, big.substr(0, big.size() - 1), true},
      {"same bytes written again", false, big, false},
      {"after our own write: a byte in the middle", true, flipAt(big, big.size() / 2), true},
      {"after our own write: same bytes written again", true, big, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("vx.ini");
    writeWholeFile(path, big, 0600);
    if (c.afterOwnWrite) {
      ASSERT_NE(0, writeFile(TZN::String(path), TZN::String(big))) << c.name << ": " << err();
    } else {
      ASSERT_EQ(big, readFile(TZN::String(path)).str()) << c.name;
    }
    writeWholeFile(path, c.theirs, 0600);

    const int ok = writeFile(TZN::String(path), TZN::String(kNew));
    EXPECT_EQ(c.expectRefused, ok == 0) << c.name << ": " << err();
    if (c.expectRefused) {
      EXPECT_NE(std::string::npos, err().find("changed by another program")) << c.name << ": " << err();
      EXPECT_EQ(c.theirs, readWholeFile(path)) << c.name << ": their contents must be kept";
    } else {
      EXPECT_EQ(kNew, readWholeFile(path)) << c.name;
    }
  }
}

// Fault doubles for the system-call table. Each case resets the state.
int g_calls = 0;
int g_tempFd = -1;
const TZN::FileOps kReal = TZN::defaultFileOps();

int openTracksTemp(const char* path, int flags, mode_t mode) {
  const int fd = kReal.open(path, flags, mode);
  if ((flags & O_EXCL) != 0) g_tempFd = fd;
  return fd;
}
int openFailsTemp(const char* path, int flags, mode_t mode) {
  if ((flags & O_EXCL) != 0) {
    errno = EACCES;
    return -1;
  }
  return kReal.open(path, flags, mode);
}
int flockFails(int, int) {
  errno = ENOLCK;
  return -1;
}
int fchmodFails(int, mode_t) {
  errno = EPERM;
  return -1;
}
ssize_t writeHalfThenNoSpace(int fd, const void* buf, std::size_t count) {
  if (g_calls++ == 0) return kReal.write(fd, buf, count / 2);
  errno = ENOSPC;
  return -1;
}
ssize_t writeNothing(int, const void*, std::size_t) { return 0; }
ssize_t writeByteAfterInterrupt(int fd, const void* buf, std::size_t count) {
  if (g_calls++ == 0) {
    errno = EINTR;
    return -1;
  }
  return kReal.write(fd, buf, count > 0 ? 1 : 0);
}
int fsyncFailsFirst(int fd) {
  if (g_calls++ == 0) {
    errno = EIO;
    return -1;
  }
  return kReal.fsync(fd);
}
int fsyncFailsForFolder(int fd) {
  if (g_calls++ == 1) {
    errno = EIO;
    return -1;
  }
  return kReal.fsync(fd);
}
int closeFailsForTemp(int fd) {
  const int rc = kReal.close(fd);
  if (fd == g_tempFd) {
    errno = EIO;
    return -1;
  }
  return rc;
}
int renameFails(const char*, const char*) {
  errno = EXDEV;
  return -1;
}
XXH3_state_s* noHashState() { return nullptr; }

TEST(WriteFileTest, InjectedFaults) {
  struct Case {
    const char* name;
    std::function<void(TZN::FileOps&)> inject;
    const char* errorPart;  // nullptr: the fault is absorbed and the write succeeds
  } cases[] = {
      {"lock refused", [](TZN::FileOps& o) { o.flock = flockFails; }, "cannot lock"},
      {"temporary file cannot be created", [](TZN::FileOps& o) { o.open = openFailsTemp; },
       "cannot create a temporary file"},
      {"mode cannot be set", [](TZN::FileOps& o) { o.fchmod = fchmodFails; }, "cannot set the mode"},
      {"disk full after half the bytes", [](TZN::FileOps& o) { o.write = writeHalfThenNoSpace; },
       "No space left on device"},
      {"write makes no progress", [](TZN::FileOps& o) { o.write = writeNothing; }, "stopped short"},
      {"fsync of the temporary file fails", [](TZN::FileOps& o) { o.fsync = fsyncFailsFirst; },
       "cannot flush"},
      {"close of the temporary file fails",
       [](TZN::FileOps& o) {
         o.open = openTracksTemp;
         o.close = closeFailsForTemp;
       },
       "cannot close"},
      {"rename fails", [](TZN::FileOps& o) { o.rename = renameFails; }, "Invalid cross-device link"},
      // Without a hash of the target nothing vouches that it still holds what was read.
      {"no hashing state for the change check", [](TZN::FileOps& o) { o.createHashState = noHashState; },
       "cannot read it to check for changes: no hash of it could be made"},
      {"interrupted and one-byte writes are continued",
       [](TZN::FileOps& o) { o.write = writeByteAfterInterrupt; }, nullptr},
      // The rename has already happened; the new contents are in place.
      {"fsync of the folder fails", [](TZN::FileOps& o) { o.fsync = fsyncFailsForFolder; }, nullptr},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("vx.ini");
    writeWholeFile(path, kOriginal, 0640);
    readFile(TZN::String(path));
    {
      TZN::ScopedFileOps restore;
      g_calls = 0;
      g_tempFd = -1;
      c.inject(TZN::fileOps());
      const int ok = writeFile(TZN::String(path), TZN::String(kNew));
      EXPECT_EQ(c.errorPart == nullptr, ok != 0) << c.name << ": " << err();
    }
    if (c.errorPart != nullptr) {
      EXPECT_EQ(0u, err().find("could not write '" + path + "': ")) << c.name << ": " << err();
      EXPECT_NE(std::string::npos, err().find(c.errorPart)) << c.name << ": " << err();
    }
    EXPECT_EQ(c.errorPart == nullptr ? kNew : kOriginal, readWholeFile(path)) << c.name;
    EXPECT_EQ(0640u, modeOf(path)) << c.name;
    EXPECT_EQ((std::vector<std::string>{".vx.ini.lock", "vx.ini"}), listDir(dir.path()))
        << c.name << ": leftovers";
  }
}

// The order of the steps that make a replacement durable, as seen through
// the file-operations table: the new contents are flushed before the rename
// puts them in place, and the rename itself is flushed by an fsync of a
// folder after it (without that, a power loss may bring the old file back
// after the change was reported as done).
std::vector<std::string> g_steps;
int fsyncRecorded(int fd) {
  struct stat st {};
  g_steps.push_back(::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "fsync folder" : "fsync file");
  return ::fsync(fd);
}
int renameRecorded(const char* from, const char* to) {
  g_steps.push_back("rename");
  return ::rename(from, to);
}

TEST(WriteFileTest, RenameIsFlushedByAnFsyncOfTheFolder) {
  for (const bool known : {false, true}) {
    TempDir dir;
    const std::string path = dir.file("vx.ini");
    writeWholeFile(path, kOriginal, 0600);
    if (known) readFile(TZN::String(path));
    g_steps.clear();
    {
      TZN::ScopedFileOps restore;
      TZN::fileOps().fsync = fsyncRecorded;
      TZN::fileOps().rename = renameRecorded;
      ASSERT_NE(0, writeFile(TZN::String(path), TZN::String(kNew))) << err();
    }
    EXPECT_EQ((std::vector<std::string>{"fsync file", "rename", "fsync folder"}), g_steps)
        << (known ? "a file read first" : "a file never read");
  }
}

// ------------------------------------------------- locks and other processes

// Waits for one byte on fd; false when the writer went away.
bool awaitSignal(int fd) {
  char b = 0;
  return ::read(fd, &b, 1) == 1;
}
void sendSignal(int fd) {
  const char b = 'x';
  (void)!::write(fd, &b, 1);
}

TEST(WriteFileLockTest, LockOfAKilledProcessDoesNotBlock) {
  TempDir dir;
  const std::string path = dir.file("vx.ini");
  const std::string lockPath = dir.file(".vx.ini.lock");
  writeWholeFile(path, kOriginal, 0600);
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    sendSignal(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  ASSERT_TRUE(awaitSignal(ready[0]));
  ::close(ready[0]);
  {
    // While the holder lives, a writer gives up after its wait.
    TZN::ScopedFileOps restore;
    TZN::fileOps().lockWaitMillis = 100;
    EXPECT_EQ(0, writeFile(TZN::String(path), TZN::String(kNew)));
    EXPECT_NE(std::string::npos, err().find("another program is writing it")) << err();
    EXPECT_EQ(kOriginal, readWholeFile(path));
  }
  ASSERT_EQ(0, ::kill(child, SIGKILL));
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_NE(0, writeFile(TZN::String(path), TZN::String(kNew))) << err();
  EXPECT_EQ(kNew, readWholeFile(path));
  EXPECT_EQ((std::vector<std::string>{".vx.ini.lock", "vx.ini"}), listDir(dir.path()));
}

// A pid that no process has: a child that has exited and been reaped.
pid_t deadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A held read-and-write, with the file named in each way a run may name it:
// the write lands in the real file, a dead writer's temporary is gone, the
// lock is free again afterwards, and the real folder holds only the file and
// its lock.
TEST(WriteFileLockTest, HeldWriteIsReleasedWhateverThePathsSpelling) {
  struct Case {
    const char* name;
    std::string path;  // relative to the test folder unless it starts with "/"
    const char* file;  // the file in the test folder's "real" folder
  };
  TempDir dir;
  const std::vector<Case> cases = {
      {"absolute", "real/vx.ini", "vx.ini"},
      {"doubled slashes", "/real//vx.ini", "vx.ini"},
      {"a dot part", "real/./vx.ini", "vx.ini"},
      {"a parent part", "real/../real/vx.ini", "vx.ini"},
      {"through a linked folder", "link/vx.ini", "vx.ini"},
      {"a file still to be made", "real/new.ini", "new.ini"},
      {"relative to the working folder", "./real/vx.ini", "vx.ini"},
  };
  ASSERT_EQ(0, ::mkdir(dir.file("real").c_str(), 0755));
  ASSERT_EQ(0, ::symlink("real", dir.file("link").c_str()));
  char* saved = ::getcwd(nullptr, 0);
  ASSERT_NE(nullptr, saved);
  ASSERT_EQ(0, ::chdir(dir.path().c_str()));
  for (const Case& c : cases) {
    const std::string real = dir.file(std::string("real/") + c.file);
    const std::string lockPath = dir.file(std::string("real/.") + c.file + ".lock");
    for (const std::string& name : listDir(dir.file("real"))) ::unlink(dir.file("real/" + name).c_str());
    if (std::string(c.file) == "vx.ini") writeWholeFile(real, kOriginal, 0600);
    const std::string temp = dir.file(std::string("real/.") + c.file + ".tmp-" + std::to_string(deadPid()) + "-0");
    writeWholeFile(temp, "left by a killed writer", 0600);
    const std::string path =
        c.path.compare(0, 2, "./") == 0 ? c.path : dir.path() + (c.path[0] == '/' ? "" : "/") + c.path;

    ASSERT_NE(0, holdFileLock(TZN::String(path))) << c.name << ": " << err();
    readFile(TZN::String(path));
    EXPECT_NE(0, writeFile(TZN::String(path), TZN::String(kNew))) << c.name << ": " << err();
    releaseFileLock(TZN::String(path));

    EXPECT_EQ(kNew, readWholeFile(real)) << c.name;
    EXPECT_EQ((std::vector<std::string>{std::string(".") + c.file + ".lock", c.file}), listDir(dir.file("real")))
        << c.name;
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << c.name;
    EXPECT_EQ(0, ::flock(fd, LOCK_EX | LOCK_NB)) << c.name << ": the lock is still held";
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(0, ::chdir(saved));
  std::free(saved);
}

TEST(WriteFileLockTest, SecondWriterWithAStaleReadFails) {
  TempDir dir;
  const std::string path = dir.file("vx.ini");
  writeWholeFile(path, kOriginal, 0600);
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(0, ::pipe(toParent));
  ASSERT_EQ(0, ::pipe(toChild));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Reads, lets the parent read and write, then tries to write its own edit.
    if (readFile(TZN::String(path)).str() != kOriginal) ::_exit(2);
    sendSignal(toParent[1]);
    if (!awaitSignal(toChild[0])) ::_exit(3);
    if (writeFile(TZN::String(path), TZN::String("child\n")) != 0) ::_exit(4);
    if (lastFileError().find("changed by another program") == TZN::String::npos) ::_exit(5);
    ::_exit(0);
  }
  ASSERT_TRUE(awaitSignal(toParent[0]));
  EXPECT_EQ(kOriginal, readFile(TZN::String(path)).str());
  EXPECT_NE(0, writeFile(TZN::String(path), TZN::String(kNew))) << err();
  sendSignal(toChild[1]);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(kNew, readWholeFile(path)) << "the first writer's contents must stay";
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

TEST(WriteFileLockTest, ConcurrentEditorsLoseNoUpdate) {
  // Several processes each add one to a counter, retrying when their read
  // went stale. Every successful write must be counted in the final value.
  TempDir dir;
  const std::string path = dir.file("counter");
  writeWholeFile(path, "0", 0600);
  constexpr int kProcesses = 4;
  constexpr int kIncrements = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int done = 0;
      for (int attempt = 0; done < kIncrements && attempt < 100000; ++attempt) {
        const TZN::String text = readFile(TZN::String(path));
        if (text.empty()) ::_exit(2);
        const std::string next = std::to_string(std::atoi(text.data()) + 1);
        if (writeFile(TZN::String(path), TZN::String(next)) != 0) ++done;
      }
      ::_exit(done == kIncrements ? 0 : 3);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  EXPECT_EQ(std::to_string(kProcesses * kIncrements), readWholeFile(path));
  EXPECT_EQ((std::vector<std::string>{".counter.lock", "counter"}), listDir(dir.path()));
}

}  // namespace

namespace {

// Runs work in a child process as uid with the one supplementary group
// gid; the child's exit status is work's result (0 for success).
int runAsUser(uid_t uid, gid_t gid, const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const gid_t groups[] = {gid};
    if (::setgroups(1, groups) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(90);
    }
    ::_exit(work());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A file shared by a group: whoever of its writers comes first makes the
// lock, and the others still get in, also past a lock that an earlier run
// left to root with mode 0600; root's write leaves file and lock to their
// owner and group.
TEST(WriteFileLockTest, EveryWriterOfASharedFileGetsTheLock) {
  if (!isRoot()) GTEST_SKIP() << "needs root to act as several users";
  constexpr uid_t kAmy = 64201;
  constexpr uid_t kBob = 64202;
  constexpr gid_t kTeam = 64210;
  TempDir dir;
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  const std::string folder = dir.file("config");
  tzntest::makeDirs(folder, 0770);
  ASSERT_EQ(0, ::chown(folder.c_str(), kAmy, kTeam));
  ASSERT_EQ(0, ::chmod(folder.c_str(), 0770));
  const std::string path = folder + "/vx.ini";
  writeWholeFile(path, kOriginal, 0660);
  ASSERT_EQ(0, ::chown(path.c_str(), kAmy, kTeam));
  const std::string lock = folder + "/.vx.ini.lock";

  const auto edit = [&](const std::string& text) {
    return [&path, text] {
      if (readFile(TZN::String(path)).empty()) return 2;
      if (writeFile(TZN::String(path), TZN::String(text)) != 0) return 0;
      std::fprintf(stderr, "%s\n", lastFileError().data());  // the reason, for the log of a failure
      return 3;
    };
  };
  struct Step {
    const char* who;
    uid_t uid;
    bool rootLockFirst;  // an unopenable lock of root's is there before the step
  } steps[] = {
      {"amy first", kAmy, false},
      {"then bob", kBob, false},
      {"bob past root's 0600 lock", kBob, true},
      {"amy after bob", kAmy, false},
  };
  for (const Step& step : steps) {
    if (step.rootLockFirst) {
      ::unlink(lock.c_str());
      writeWholeFile(lock, "", 0600);
    }
    const std::string text = std::string("by ") + step.who + "\n";
    EXPECT_EQ(0, runAsUser(step.uid, kTeam, edit(text))) << step.who;
    EXPECT_EQ(text, readWholeFile(path)) << step.who;
    struct stat st;
    ASSERT_EQ(0, ::stat(lock.c_str(), &st)) << step.who;
    EXPECT_EQ(kTeam, st.st_gid) << step.who;
    EXPECT_EQ(0660u, st.st_mode & 07777) << step.who;
  }

  // Root's write: the file and the lock stay the group's.
  readFile(TZN::String(path));
  ASSERT_NE(0, writeFile(TZN::String(path), TZN::String(kNew))) << err();
  for (const std::string& name : {path, lock}) {
    struct stat st;
    ASSERT_EQ(0, ::stat(name.c_str(), &st)) << name;
    EXPECT_NE(0u, st.st_uid) << name;
    EXPECT_EQ(kTeam, st.st_gid) << name;
    EXPECT_EQ(0660u, st.st_mode & 07777) << name;
  }
  EXPECT_EQ((std::vector<std::string>{".vx.ini.lock", "vx.ini"}), listDir(folder));

  // A lock name that is a second link to some other file: root's write
  // locks it but leaves that file's owner and mode alone.
  const std::string other = dir.file("other");
  writeWholeFile(other, "another file\n", 0644);
  ASSERT_EQ(0, ::chown(other.c_str(), 4321, 4322));
  ::unlink(lock.c_str());
  ASSERT_EQ(0, ::link(other.c_str(), lock.c_str()));
  readFile(TZN::String(path));
  ASSERT_NE(0, writeFile(TZN::String(path), TZN::String(kOriginal))) << err();
  EXPECT_EQ("4321:4322 0644", [&] {
    struct stat st;
    if (::stat(other.c_str(), &st) != 0) return std::string("missing");
    char text[64];
    std::snprintf(text, sizeof text, "%u:%u %04o", static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                  static_cast<unsigned>(st.st_mode & 07777));
    return std::string(text);
  }());
  EXPECT_EQ("another file\n", readWholeFile(other));
}

}  // namespace
