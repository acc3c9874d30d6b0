// A real PostgreSQL server for tests: a fresh cluster in a scratch folder,
// listening on 127.0.0.1 at a free port, password authentication by
// scram-sha-256 only; stopped and removed when the object goes away,
// however the test ends.
//
// When the test runs as root (as in CI), the cluster belongs to the
// "postgres" system user of Debian's postgresql package, since the server
// refuses to run as root; the programs run through runuser.
#ifndef TZN_TESTS_SUPPORT_PGSERVER_H
#define TZN_TESTS_SUPPORT_PGSERVER_H

#include <string>

#include "tests/support/testsupport.h"

namespace tzntest {

class PgServer {
 public:
  // Creates the cluster (superuser "admin") and starts the server. Throws
  // std::runtime_error with the programs' output when either fails.
  PgServer();
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  int port() const { return port_; }
  // Runs one SQL statement as the superuser over TCP; throws on failure.
  void sql(const std::string& statement);
  // Stops the server now (immediate shutdown); the folder stays until the
  // object goes away. Does nothing when it is stopped already.
  void stop();

 private:
  // Runs a server program as the cluster's user.
  ProcessResult run(const std::vector<std::string>& argv);

  std::string dir_;     // scratch folder: data/, the log, the socket
  std::string bin_;     // the server's program folder
  std::string runAs_;   // "" or the user the programs run as
  std::string adminPassword_;
  int port_ = 0;
  bool running_ = false;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int freeLocalPort();

}  // namespace tzntest

#endif  // TZN_TESTS_SUPPORT_PGSERVER_H
