// End-to-end tests of where the tool keeps its key and whom it trusts with
// it: the built tavren run on temporary installations, as root and as two
// other user ids (switched with setpriv), with the whole installation
// compared byte for byte, owner and mode, after every refused run.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/envfile.h"
#include "tests/support/testsupport.h"

namespace {

using tzntest::canSwitchUsers;
using tzntest::own;
using tzntest::ProcessResult;
using tzntest::snapshot;

// Two user ids that no account uses: the installation owner and a hostile
// local user.
constexpr uid_t kOwner = 64101;
constexpr uid_t kOther = 64102;
constexpr uid_t kRoot = 0;

class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other users must reach the scratch folder.
    ASSERT_EQ(0, ::chmod(scratch_.path().c_str(), 0755));
  }

  // The tool as user uid (0: this process's own user), with the key store
  // chosen by the tool itself unless env says otherwise.
  ProcessResult tavrenAs(uid_t uid, const std::vector<std::string>& words,
                         std::vector<std::pair<std::string, std::string>> env = {},
                         const std::string& input = "", const char* command = "configureportalserver") {
    std::vector<std::string> argv = tzntest::asUser(uid);
    argv.push_back(tzntest::tavrenPath());
    argv.push_back(command);
    argv.insert(argv.end(), words.begin(), words.end());
    // Later settings win: the defaults go first.
    env.insert(env.begin(), {{"TAVREN_KEYSTORE", tzntest::kUnset},
                             {"TAVRENHOME", tzntest::kUnset},
                             {"HOME", scratch_.file("home")}});
    return tzntest::runProcess(argv, input, env, 60);
  }

  // An installation owned by owner: DIR/config/vx.ini listing three
  // entries, one of them (the data source "old") added by the owner, so the
  // key store holds the owner's own key.
  std::string makeInstallation(const std::string& name, uid_t owner) {
    const std::string dir = scratch_.file(name);
    tzntest::makeDirs(dir + "/config", 0755);
    tzntest::writeWholeFile(dir + "/config/vx.ini", "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\nX=1\n", 0600);
    own(dir, owner, 0755);
    own(dir + "/config", owner, 0755);
    own(dir + "/config/vx.ini", owner, 0600);
    const ProcessResult r = tavrenAs(owner, {"-d", dir, "-s", "old", "-p", "UID=amy", "PWD=pw1", "-f"});
    EXPECT_EQ(0, r.status) << r.err;
    return dir;
  }

  // The definitions of the file, decrypted independently with the key files
  // of keys; "!" for an entry that does not decrypt.
  std::vector<std::string> definitions(const std::string& dir, const std::string& keys) {
    const std::string text = tzntest::readWholeFile(dir + "/config/vx.ini");
    std::vector<std::string> values;
    std::string::size_type start = 0;
    while (start < text.size()) {
      std::string::size_type end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      if (line.compare(0, 6, "DSUSER") == 0) values.push_back(line.substr(line.find('=') + 1));
      start = end + 1;
    }
    std::vector<std::string> plains;
    tzntest::decryptIndependently(keys, values, &plains);
    for (std::size_t i = 0; i < plains.size(); ++i) {
      if (plains[i].empty()) plains[i] = "!";
    }
    return plains;
  }

  tzntest::TempDir scratch_;
};

// Every hostile set-up is refused before the key is used: one message that
// names the path, what is wrong and the fix; the message 099E; status 8;
// and nothing in the installation or the other user's folder changed.
TEST_F(KeystoreTest, PlantedKeysFoldersAndLinksAreRefusedAndNothingChanges) {
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root and setpriv to run as other user ids";
  struct Case {
    const char* what;
    const char* file;  // the path the message names, below the installation
    const char* says;  // the fix, or what is wrong
    void (*setUp)(const std::string& keys, const std::string& theirs);
  } cases[] = {
      {"planted key in a 0777 folder", "keyfiles", "chmod 700",
       [](const std::string& keys, const std::string& theirs) {
         ::chmod(keys.c_str(), 0777);
         ::rename((theirs + "/TVPORTL.key").c_str(), (keys + "/TVPORTL.key").c_str());
       }},
      {"key folder is a link to another user's folder", "keyfiles", "symbolic link",
       [](const std::string& keys, const std::string& theirs) {
         tzntest::removeTree(keys);
         ::symlink(theirs.c_str(), keys.c_str());
       }},
      // Group members may swap the keys of a folder their group may write.
      {"key folder mode 0770", "keyfiles", "chmod 700",
       [](const std::string& keys, const std::string&) { ::chmod(keys.c_str(), 0770); }},
      {"key folder mode 0720", "keyfiles", "chmod 700",
       [](const std::string& keys, const std::string&) { ::chmod(keys.c_str(), 0720); }},
      {"key folder owned by another user", "keyfiles", "chown",
       [](const std::string& keys, const std::string&) { own(keys, kOther, 0755); }},
      {"key mode 0602", "keyfiles/TVPORTL.key", "chmod 600",
       [](const std::string& keys, const std::string&) { ::chmod((keys + "/TVPORTL.key").c_str(), 0602); }},
      {"key mode 0620", "keyfiles/TVPORTL.key", "chmod 600",
       [](const std::string& keys, const std::string&) { ::chmod((keys + "/TVPORTL.key").c_str(), 0620); }},
      {"key mode 0644", "keyfiles/TVPORTL.key", "chmod 600",
       [](const std::string& keys, const std::string&) { ::chmod((keys + "/TVPORTL.key").c_str(), 0644); }},
      {"key owned by another user", "keyfiles/TVPORTL.key", "may have been planted",
       [](const std::string& keys, const std::string&) { own(keys + "/TVPORTL.key", kOther, 0600); }},
      {"key is a link to another user's key", "keyfiles/TVPORTL.key", "symbolic link",
       [](const std::string& keys, const std::string& theirs) {
         ::unlink((keys + "/TVPORTL.key").c_str());
         ::symlink((theirs + "/TVPORTL.key").c_str(), (keys + "/TVPORTL.key").c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tzntest::removeTree(scratch_.file("inst"));
    tzntest::removeTree(scratch_.file("theirs"));
    const std::string dir = makeInstallation("inst", kOwner);
    // The other user's folder and key, readable by anyone, as a planted
    // key would be.
    const std::string theirs = scratch_.file("theirs");
    tzntest::makeDirs(theirs, 0755);
    tzntest::writeWholeFile(theirs + "/TVPORTL.key", std::string(64, 'a') + "\n", 0644);
    own(theirs, kOther, 0755);
    own(theirs + "/TVPORTL.key", kOther, 0644);
    c.setUp(dir + "/keyfiles", theirs);
    const auto before = snapshot(scratch_.path());

    const std::vector<std::vector<std::string>> runs = {
        {"-d", dir, "-s", "new", "-p", "UID=bob", "PWD=pw2", "-f"},
        {"-d", dir, "-s", "old", "-v"},
        {"-d", dir, "-s", "old", "-p", "PWD=pw3", "-f"},
    };
    for (const auto& words : runs) {
      const ProcessResult r = tavrenAs(kOwner, words);
      EXPECT_EQ(8, r.status) << words[3] << ": " << r.err;
      // Every run reads the stored entry first, and names it.
      EXPECT_EQ("056E 099E", tzntest::messageNumbers(r.err)) << words[3] << ": " << r.err;
      EXPECT_NE(std::string::npos, r.err.find("'" + dir + "/" + c.file + "'")) << words[3] << ": " << r.err;
      EXPECT_NE(std::string::npos, r.err.find(c.says)) << words[3] << ": " << r.err;
      EXPECT_EQ("", r.out) << words[3];
      EXPECT_EQ(before, snapshot(scratch_.path())) << words[3];
    }
  }
}

// The key store is the installation's own: -d DIR and TAVRENHOME=DIR find
// the same key, whichever comes first, and nothing goes under $HOME.
TEST_F(KeystoreTest, DirectoryOptionAndInstallationVariableShareTheKey) {
  for (const bool optionFirst : {true, false}) {
    SCOPED_TRACE(optionFirst ? "-d first" : "TAVRENHOME first");
    const std::string dir = scratch_.file(optionFirst ? "first" : "second");
    tzntest::makeDirs(dir + "/config", 0755);
    tzntest::writeWholeFile(dir + "/config/vx.ini", "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\n", 0600);
    const std::vector<std::string> add = {"-s", "sales", "-p", "UID=amy", "PWD=s3cret", "-f"};
    const std::vector<std::string> view = {"-s", "sales", "-v"};
    auto byOption = [&](std::vector<std::string> words) {
      words.insert(words.begin(), {"-d", dir});
      return tavrenAs(kRoot, words);
    };
    auto byVariable = [&](const std::vector<std::string>& words) {
      return tavrenAs(kRoot, words, {{"TAVRENHOME", dir}});
    };
    const ProcessResult a = optionFirst ? byOption(add) : byVariable(add);
    ASSERT_EQ(0, a.status) << a.err;
    const ProcessResult v = optionFirst ? byVariable(view) : byOption(view);
    EXPECT_EQ(0, v.status) << v.err;
    EXPECT_NE(std::string::npos, v.out.find("UID=amy")) << v.out;
    EXPECT_EQ(std::vector<std::string>{"TVPORTL.key"}, tzntest::listDir(dir + "/keyfiles"));
    EXPECT_EQ((std::vector<std::string>{"\"DSN=sales;UID=amy;PWD=s3cret\""}), definitions(dir, dir + "/keyfiles"));
  }
  EXPECT_FALSE(tzntest::fileExists(scratch_.file("home")));
}

// A root run on an installation owned by a service user leaves it usable
// by that user: the key folder and key it creates are the owner's, and the
// owner then adds, updates, lists and removes without error.
TEST_F(KeystoreTest, RootRunLeavesTheKeysToTheInstallationOwner) {
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root and setpriv to run as other user ids";
  const std::string dir = scratch_.file("inst");
  tzntest::makeDirs(dir + "/config", 0755);
  tzntest::writeWholeFile(dir + "/config/vx.ini", "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\n", 0600);
  own(dir, kOwner, 0755);
  own(dir + "/config", kOwner, 0755);
  own(dir + "/config/vx.ini", kOwner, 0600);

  ProcessResult r = tavrenAs(kRoot, {"-d", dir, "-s", "byroot", "-p", "UID=root", "PWD=r", "-f"});
  ASSERT_EQ(0, r.status) << r.err;
  struct stat info {};
  ASSERT_EQ(0, ::stat((dir + "/keyfiles").c_str(), &info));
  EXPECT_EQ(kOwner, info.st_uid);
  EXPECT_EQ(kOwner, info.st_gid);
  EXPECT_EQ(0700u, info.st_mode & 07777);
  ASSERT_EQ(0, ::stat((dir + "/keyfiles/TVPORTL.key").c_str(), &info));
  EXPECT_EQ(kOwner, info.st_uid);
  EXPECT_EQ(kOwner, info.st_gid);
  EXPECT_EQ(0600u, info.st_mode & 07777);

  // A rotation by root leaves the new key, the retired one and the
  // rotation's lock to the owner as well.
  r = tavrenAs(kRoot, {"-d", dir, "-f"}, {}, "", "rotateportalkey");
  ASSERT_EQ(0, r.status) << r.err;
  for (const std::string& name : tzntest::listDir(dir + "/keyfiles")) {
    ASSERT_EQ(0, ::lstat((dir + "/keyfiles/" + name).c_str(), &info));
    EXPECT_EQ(kOwner, info.st_uid) << name;
    EXPECT_EQ(kOwner, info.st_gid) << name;
    EXPECT_EQ(0600u, info.st_mode & 07777) << name;
  }

  const std::vector<std::vector<std::string>> runs = {
      {"-s", "mine", "-p", "UID=svc", "PWD=s", "-f"},
      {"-s", "byroot", "-p", "PWD=changed", "-f"},
      {"-s", "byroot", "-v"},
      {"-s", "mine", "-r", "-f"},
  };
  for (const auto& words : runs) {
    std::vector<std::string> all = {"-d", dir};
    all.insert(all.end(), words.begin(), words.end());
    r = tavrenAs(kOwner, all);
    EXPECT_EQ(0, r.status) << words[1] << " " << words[2] << ": " << r.err;
  }
  r = tavrenAs(kOwner, {"-d", dir, "-f"}, {}, "", "rotateportalkey");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ((std::vector<std::string>{"\"DSN=byroot;UID=root;PWD=changed\""}),
            definitions(dir, dir + "/keyfiles"));
}

// In an installation its group shares, a member who is not the owner may
// not make the key: it would be the member's alone (0600), and the owner and
// the portal server could decrypt nothing. The member is told who must run
// the command, nothing is created, and the owner's run then makes the key.
TEST_F(KeystoreTest, GroupMemberDoesNotMakeTheKeyOfASharedInstallation) {
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root and setpriv to run as other user ids";
  const std::string dir = scratch_.file("shared");
  tzntest::makeDirs(dir + "/config", 0755);
  tzntest::writeWholeFile(dir + "/config/vx.ini", "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\n", 0660);
  own(dir, kOwner, 02770);
  own(dir + "/config", kOwner, 02770);
  own(dir + "/config/vx.ini", kOwner, 0660);
  const auto before = snapshot(dir);

  // kOther in the owner's group (gid kOwner).
  const ProcessResult member = tzntest::runProcess(
      {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther),
       "--groups=" + std::to_string(kOwner), tzntest::tavrenPath(), "configureportalserver", "-d", dir, "-s",
       "sales", "-p", "UID=amy", "PWD=pw1", "-f"},
      "", {{"TAVREN_KEYSTORE", tzntest::kUnset}, {"TAVRENHOME", tzntest::kUnset}, {"HOME", scratch_.file("home")}},
      60);
  EXPECT_EQ(8, member.status) << member.err;
  EXPECT_NE(std::string::npos, member.err.find("run the command once as")) << member.err;
  EXPECT_EQ(before, snapshot(dir));

  const ProcessResult r = tavrenAs(kOwner, {"-d", dir, "-s", "sales", "-p", "UID=amy", "PWD=pw1", "-f"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ((std::vector<std::string>{"\"DSN=sales;UID=amy;PWD=pw1\""}), definitions(dir, dir + "/keyfiles"));
}

// A key write beyond the file size limit is an ordinary failure: message,
// status 8, no key and no temporary file, the file unchanged; a temporary
// key file that a killed run left is left alone by a read and gone after
// the next run that writes a key.
TEST_F(KeystoreTest, KeyWriteFailuresAndLeftTemporaryFilesDoNotLast) {
  const std::string dir = scratch_.file("inst");
  tzntest::makeDirs(dir + "/config", 0755);
  const std::string ini = "ZEL_ODBC_DSN_LIST=DSUSER1\n";
  tzntest::writeWholeFile(dir + "/config/vx.ini", ini, 0600);

  std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -f 0; exec \"$0\" configureportalserver \"$@\"",
                                   tzntest::tavrenPath(), "-d", dir, "-s", "sales", "-p", "UID=a", "-f"};
  ProcessResult r =
      tzntest::runProcess(argv, "", {{"TAVREN_KEYSTORE", tzntest::kUnset}, {"TAVRENHOME", tzntest::kUnset}});
  EXPECT_EQ(8, r.status) << r.err;
  EXPECT_EQ("099E", tzntest::messageNumbers(r.err)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("could not write key file '" + dir + "/keyfiles/TVPORTL.key'")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("File too large")) << r.err;
  EXPECT_EQ(std::vector<std::string>{}, tzntest::listDir(dir + "/keyfiles"));
  EXPECT_EQ(ini, tzntest::readWholeFile(dir + "/config/vx.ini"));

  // What a run killed while writing its key leaves: a temporary file named
  // after a process that is gone.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string left = dir + "/keyfiles/TVPORTL.key.tmp." + std::to_string(gone) + ".0123456789ab";
  tzntest::writeWholeFile(left, std::string(64, '1') + "\n", 0600);
  r = tavrenAs(kRoot, {"-d", dir, "-s", "sales", "-v"});
  EXPECT_EQ("035E", tzntest::messageNumbers(r.err)) << r.err;  // not defined yet; the run needs no key
  EXPECT_TRUE(tzntest::fileExists(left));
  r = tavrenAs(kRoot, {"-d", dir, "-s", "sales", "-p", "UID=a", "-f"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::vector<std::string>{"TVPORTL.key"}, tzntest::listDir(dir + "/keyfiles"));
}

}  // namespace
