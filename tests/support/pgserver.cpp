// A scratch PostgreSQL server for the connection tests.
#include "tests/support/pgserver.h"

#include <arpa/inet.h>
#include <glob.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace tzntest {

namespace {

// The newest installed server's program folder (Debian keeps one per major
// version under /usr/lib/postgresql).
std::string serverBinDir() {
  glob_t found;
  std::vector<std::string> dirs;
  if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) dirs.emplace_back(found.gl_pathv[i]);
  }
  globfree(&found);
  if (dirs.empty()) {
    throw std::runtime_error("no PostgreSQL server under /usr/lib/postgresql: run scripts/install-deps.sh");
  }
  // Offset 20 is the length of "/usr/lib/postgresql/", so atoi reads the version and stops at the
  // next slash: "/usr/lib/postgresql/15/bin/initdb" gives 15. Comparing numbers puts 9 before 15,
  // which a plain string sort would reverse.
  std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    return std::atoi(a.c_str() + 20) < std::atoi(b.c_str() + 20);
  });
  const std::string initdb = dirs.back();
  // Cuts the program name off, leaving for example "/usr/lib/postgresql/15/bin", to which the
  // callers append "/initdb", "/pg_ctl" or "/psql".
  return initdb.substr(0, initdb.size() - std::string("/initdb").size());
}

}  // namespace

int freeLocalPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick an unused port at bind; getsockname then reads back which one it
  // chose.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  close(fd);
  return ntohs(address.sin_port);
}

// A constructor that throws gets no destructor call, so each failure after mkdtemp has to remove
// the folder itself before the exception leaves.
PgServer::PgServer() : bin_(serverBinDir()), adminPassword_("Admin-pw-1") {
  // Not under $TMPDIR: the server's user must be able to reach the folder.
  std::string pattern = "/tmp/tavren-pg-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // initdb and the server refuse to run as root, so in that case run() switches to the postgres
  // user. mkdtemp makes the folder accessible to its owner alone, hence the chown.
  if (geteuid() == 0) {
    const passwd* user = getpwnam("postgres");
    if (user == nullptr) {
      removeTree(dir_);
      throw std::runtime_error("running as root, and there is no postgres user to run the server as");
    }
    runAs_ = "postgres";
    if (chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0) {
      removeTree(dir_);
      throw std::runtime_error("cannot give " + dir_ + " to the postgres user");
    }
  }
  try {
    // Written by the test process, not through run(), so under root the postgres user can read it
    // only because of mode 0644.
    writeWholeFile(dir_ + "/pwfile", adminPassword_ + "\n", 0644);
    ProcessResult r = run({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "admin", "--pwfile=" + dir_ + "/pwfile",
                           "--auth=scram-sha-256", "--no-sync"});
    if (r.status != 0) throw std::runtime_error("initdb failed: " + r.out + r.err);
    port_ = freeLocalPort();
    // With -w, pg_ctl returns once the server accepts connections, or fails after 60 seconds. The
    // socket goes into the scratch folder, and fsync is off because the data is thrown away.
    r = run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/log", "-w", "-t", "60", "-o",
             "-p " + std::to_string(port_) + " -c listen_addresses=127.0.0.1 -k " + dir_ + " -c fsync=off",
             "start"});
    if (r.status != 0) {
      throw std::runtime_error("pg_ctl start failed: " + r.out + r.err + readWholeFile(dir_ + "/log"));
    }
    running_ = true;
  } catch (...) {
    stop();
    removeTree(dir_);
    throw;
  }
}

PgServer::~PgServer() {
  stop();
  removeTree(dir_);
}

void PgServer::stop() {
  if (!running_) return;
  // Immediate mode skips the shutdown checkpoint, as the data is about to be deleted; -w holds
  // back the folder's removal until the server has exited.
  run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"});
  running_ = false;
}

ProcessResult PgServer::run(const std::vector<std::string>& argv) {
  std::vector<std::string> command;
  // The "--" ends runuser's own options, so that "-D" and the like reach the server program.
  if (!runAs_.empty()) command = {"/usr/sbin/runuser", "-u", runAs_, "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  return runProcess(command, "", {}, 120);
}

// Logs in over TCP with the admin password, so it needs no switch of user and bypasses run().
// ON_ERROR_STOP turns a failing statement into a nonzero status, and -X keeps a personal psqlrc
// from changing the outcome.
void PgServer::sql(const std::string& statement) {
  const ProcessResult r = runProcess({bin_ + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                                      std::to_string(port_), "-U", "admin", "-d", "postgres", "-c", statement},
                                     "", {{"PGPASSWORD", adminPassword_}, {"PGCONNECT_TIMEOUT", "10"}}, 60);
  if (r.status != 0) throw std::runtime_error("psql failed on [" + statement + "]: " + r.out + r.err);
}

}  // namespace tzntest
