// Tests of readFile and writeFile: whole reads, atomic replacement that keeps
// mode, owner and symlinks, the change check that refuses a file changed
// since it was read, and injected I/O faults that must leave the original
// byte-identical with no temporary file behind.
#include "tzn/tznfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "filetesting.h"
#include "tests/support/testsupport.h"
#include "tzn/fileops.h"

namespace {

using filetesting::err;
using filetesting::isRoot;
using filetesting::kNew;
using filetesting::kOriginal;
using filetesting::modeOf;
using tzntest::listDir;
using tzntest::readWholeFile;
using tzntest::TempDir;
using tzntest::writeWholeFile;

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

}  // namespace
