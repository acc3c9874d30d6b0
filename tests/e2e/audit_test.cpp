// The record of every change, received by a real syslog receiver: a
// datagram socket of the test, which each run of the tool finds at /dev/log
// in a private mount namespace (unshare -m, a tmpfs over /dev), so the
// machine's own log sees nothing. Needs root, as the tests have in CI.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/envfile.h"
#include "tests/support/testsupport.h"

namespace {

using tzntest::ProcessResult;

// What the tool runs under: /dev replaced by a tmpfs holding the devices a
// run may open and the test's socket as /dev/log; with RO set, that folder
// is mounted read-only, so writing into it fails even for root.
const char* const kNamespace =
    "set -e\n"
    "d=$1; shift\n"
    "mount --make-rprivate /\n"
    "mount --rbind /dev \"$d/olddev\"\n"
    "mount -t tmpfs -o mode=0755 tavren-test-dev /dev\n"
    "for n in null zero urandom random; do touch /dev/$n; mount --bind \"$d/olddev/$n\" /dev/$n; done\n"
    "touch /dev/log\n"
    "mount --bind \"$d/log\" /dev/log\n"
    "if [ -n \"$RO\" ]; then mount --bind \"$RO\" \"$RO\"; mount -o remount,bind,ro \"$RO\"; fi\n"
    "exec \"$@\"\n";

// One datagram as received() splits it. The priority stays -1 when there is no closed "<N>" at the
// front, and ident stays empty when no "]: " is found. The whole datagram is then kept in text, so
// an unexpected format shows up in the failure message.
struct Record {
  int priority = -1;
  std::string ident;  // "tavren[PID]"
  std::string text;   // the message after "]: "
};

// The socket is bound once per test and outlives each run, so records queue in it while the tool
// works and received() collects them afterwards. All runs of a test share home_, so changes to the
// configuration carry over from one run to the next.
class AuditTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tzntest::SuiteKeystore::open(); }
  static void TearDownTestSuite() { tzntest::SuiteKeystore::close(); }

  void SetUp() override {
    // Being root is not enough, because a container may still forbid mounts. The probe therefore
    // tries one in a namespace that vanishes with its shell.
    if (geteuid() != 0 ||
        tzntest::runProcess({"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs none /mnt"}).status != 0) {
      // The skip leaves SetUp here, so socket_ is still -1, which is why TearDown checks it before
      // closing.
      GTEST_SKIP() << "needs root and a private mount namespace";
    }
    // The namespace script binds the real /dev here before covering it, and does not create the
    // folder itself.
    tzntest::makeDirs(ns_.file("olddev"));
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_LE(0, socket_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = ns_.file("log");
    // The strict comparison leaves room for a terminator. path.copy writes none, so it comes from
    // the zeroed address.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    // This creates the socket file that the script mounts over /dev/log, so it must come before
    // the first run.
    ASSERT_EQ(0, ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address));
    tzntest::makeDirs(home_.file("config"));
    tzntest::writeWholeFile(home_.file("config/vx.ini"), "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\n", 0600);
    tzntest::writeWholeFile(odbc_.file("odbc.ini"), "");
    tzntest::writeWholeFile(odbc_.file("odbcinst.ini"), "");
  }
  void TearDown() override {
    if (socket_ >= 0) ::close(socket_);
  }

  // With sh -c, the word after the script becomes $0, here "sh". ns_.path() is then $1, which the
  // script shifts away, leaving the tool and its words for the final exec. env is a copy, so the
  // additions below do not alter the caller's list.
  ProcessResult run(const std::vector<std::string>& words, const std::string& input,
                    std::vector<std::pair<std::string, std::string>> env) {
    std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", kNamespace, "sh", ns_.path(),
                                     tzntest::tavrenPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    env.emplace_back("TAVRENHOME", home_.path());
    env.emplace_back("ODBCINI", odbc_.file("odbc.ini"));
    env.emplace_back("ODBCSYSINI", odbc_.path());
    return tzntest::runProcess(argv, input, env, 60);
  }

  // Every record received since the last call.
  std::vector<Record> received() {
    std::vector<Record> records;
    char buffer[8192];
    for (;;) {
      // MSG_DONTWAIT makes an empty queue end the loop instead of blocking. Since n is above 0
      // past the break, datagram[0] exists.
      const ssize_t n = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      const std::string datagram(buffer, static_cast<std::size_t>(n));
      Record r;
      const std::string::size_type close = datagram.find('>');
      if (datagram[0] == '<' && close != std::string::npos) r.priority = std::atoi(datagram.c_str() + 1);
      // "<PRI>Mmm dd hh:mm:ss IDENT: text"
      const std::string::size_type colon = datagram.find("]: ");
      // For "<85>Jan 12 03:04:05 tavren[71]: command=x", colon is at the "]" and start at the
      // blank before "tavren", giving ident "tavren[71]" and text "command=x".
      const std::string::size_type start = datagram.rfind(' ', colon);
      if (colon != std::string::npos && start != std::string::npos) {
        r.ident = datagram.substr(start + 1, colon + 1 - start - 1);
        r.text = datagram.substr(colon + 3);
      } else {
        r.text = datagram;
      }
      records.push_back(r);
    }
    return records;
  }

  tzntest::TempDir ns_;
  tzntest::TempDir home_;
  tzntest::TempDir odbc_;
  int socket_ = -1;
};

// The cases form one sequence on the same vx.ini, so their order matters. For example, the sudo
// case empties DATABASE, and the final removal therefore expects only DSN,UID,PWD.
TEST_F(AuditTest, OneRecordPerChangeNoneForReadsAndNoValueInAny) {
  // A syslog priority is facility times 8 plus severity, so these are 85 and 84.
  constexpr int kNotice = 10 * 8 + 5;   // LOG_AUTHPRIV, LOG_NOTICE
  constexpr int kWarning = 10 * 8 + 4;  // LOG_AUTHPRIV, LOG_WARNING
  const std::string file = home_.file("config/vx.ini");
  const std::string who = "user=root uid=0";
  struct Case {
    const char* name;
    std::vector<std::string> words;  // tavren's words
    const char* input;
    std::vector<std::pair<std::string, std::string>> env;  // RO names a folder made read-only
    int status;
    int priority;      // -1: no record
    std::string text;  // the whole record
  };
  // The script remounts this folder read-only only inside that run's namespace, so the removal
  // after the refused write can change the file again.
  const std::string config = home_.file("config");
  const Case cases[] = {
      {"add",
       {"configureportalserver", "-s", "sales", "--password-stdin", "-f", "-p", "UID=appuser", "DATABASE=salesdb"},
       "Audit-pw-1\n", {}, 0, kNotice,
       "command=configureportalserver action=add file=" + file +
           " entry=DSUSER1 datasource=sales keys=DSN,UID,DATABASE,PWD " + who + " outcome=013I status=0"},
      {"the same again changes nothing", {"configureportalserver", "-s", "sales", "-f", "-p", "UID=appuser"}, "",
       {}, 0, -1, ""},
      {"a new password", {"configureportalserver", "-s", "sales", "--password-stdin", "-f"}, "Audit-pw-2\n", {}, 0,
       kNotice,
       "command=configureportalserver action=update file=" + file + " entry=DSUSER1 datasource=sales keys=PWD " +
           who + " outcome=010I status=0"},
      {"declined", {"configureportalserver", "-s", "sales", "-p", "UID=otheruser"}, "n\n", {}, 0, -1, ""},
      {"unanswered", {"configureportalserver", "-s", "sales", "-p", "UID=otheruser"}, "", {}, 5, -1, ""},
      {"dry run", {"configureportalserver", "-s", "sales", "--dry-run", "-p", "UID=otheruser"}, "", {}, 0, -1, ""},
      {"view", {"configureportalserver", "-s", "sales", "-v"}, "", {}, 0, -1, ""},
      {"listing", {"listportaldatasources"}, "", {}, 0, -1, ""},
      {"connection test", {"testportaldatasource", "-s", "sales"}, "", {}, 9, -1, ""},
      {"key rotation", {"rotateportalkey", "-f"}, "", {}, 0, kNotice,
       "command=rotateportalkey action=rotate file=" + file + " entry=all datasource=\"\" keys=\"\" " + who +
           " outcome=302I status=0"},
      {"under sudo", {"configureportalserver", "-s", "sales", "-f", "-p", "UID=otheruser", "DATABASE="}, "",
       {{"SUDO_USER", "carol"}}, 0, kNotice,
       "command=configureportalserver action=update file=" + file +
           " entry=DSUSER1 datasource=sales keys=UID,DATABASE " + who + " sudo_user=carol outcome=010I status=0"},
      {"a refused write", {"configureportalserver", "-s", "sales", "-f", "-p", "UID=thirduser"}, "",
       {{"RO", config}}, 8, kWarning,
       "command=configureportalserver action=update file=" + file + " entry=DSUSER1 datasource=sales keys=UID " +
           who + " outcome=011E status=8"},
      {"remove", {"configureportalserver", "-s", "sales", "-r", "-f"}, "", {}, 0, kNotice,
       "command=configureportalserver action=remove file=" + file + " entry=DSUSER1 datasource=sales keys=DSN,UID,PWD " +
           who + " outcome=007I status=0"},
  };
  // Drains the socket so that the first case counts only its own records.
  received();
  for (const Case& c : cases) {
    const ProcessResult r = run(c.words, c.input, c.env);
    EXPECT_EQ(c.status, r.status) << c.name << ": " << r.out << r.err;
    const std::vector<Record> records = received();
    if (c.priority < 0) {
      EXPECT_EQ(0u, records.size()) << c.name << ": " << (records.empty() ? "" : records[0].text);
      continue;
    }
    // This must be an ASSERT, because records[0] is read below.
    ASSERT_EQ(1u, records.size()) << c.name << ": " << r.out << r.err;
    EXPECT_EQ(c.priority, records[0].priority) << c.name;
    // Only the prefix is compared, since the PID differs from run to run.
    EXPECT_EQ(0u, records[0].ident.rfind("tavren[", 0)) << c.name << ": " << records[0].ident;
    EXPECT_EQ(c.text, records[0].text) << c.name;
    // "Audit-pw" covers both passwords. The data source name "sales" may appear in a record, but
    // the database value "salesdb" may not.
    for (const char* value : {"Audit-pw", "appuser", "salesdb", "otheruser", "thirduser"}) {
      EXPECT_EQ(std::string::npos, records[0].text.find(value)) << c.name << " holds " << value;
    }
  }
}

}  // namespace
