// The connection library odbcconnect.so: the only code of the tool that
// calls the ODBC driver manager (libodbc, libodbcinst). portaladmin.so opens
// it by its absolute path (lib/tavren/portaladmin/odbcconnect.so, found from
// the module's own file) the first time a command connects, so the driver
// manager is never loaded by runs that do not connect (tavren help, the
// listing, configureportalserver).
//
// Calling sequence: dlopen the library, look up kOdbcConnectSymbol, cast it
// to OdbcConnectFunction and call it once per connection test, from any
// thread. The library is never closed (it is opened RTLD_NODELETE and
// linked -z nodelete): the driver manager keeps caches of the ini files it
// read for the life of the process.
//
// Error convention: nothing is thrown and nothing is printed; a failed
// connection is OdbcConnection::connected false with the driver manager's
// and the driver's diagnostics. The texts are the drivers' own and may
// repeat the password: the caller scrubs them before keeping any.
#ifndef TZN_PORTALADMIN_ODBCCONNECT_ODBCCONNECT_H
#define TZN_PORTALADMIN_ODBCCONNECT_ODBCCONNECT_H

#include <string>
#include <vector>

namespace padmin {

struct OdbcDiagnostic {
  std::string sqlstate;
  long nativeError = 0;
  std::string text;  // as the driver wrote it: not scrubbed, not folded
};

struct OdbcConnection {
  bool connected = false;
  std::string dbmsName;     // SQL_DBMS_NAME, when connected
  std::string dbmsVersion;  // SQL_DBMS_VER, when connected
  long milliseconds = 0;    // the time SQLDriverConnect took
  std::vector<OdbcDiagnostic> diagnostics;  // of a failed connection, in the driver's order
};

// Called in a child process of the command, one per connection test (the
// driver is untrusted code: it may hang, crash or dump core).
// Connects with connectionString through SQLDriverConnect (no prompt, login
// and connection timeouts set to timeoutSeconds), reads SQL_DBMS_NAME and
// SQL_DBMS_VER and disconnects; *out is replaced whole. The library's copy of
// the string is wiped before the call returns. Safe to call from several
// threads at once.
using OdbcConnectFunction = void (*)(const std::string& connectionString, int timeoutSeconds,
                                     OdbcConnection* out);

// The name under which the library exports its OdbcConnectFunction. The
// number changes with the layout of the types above, so a library left from
// another build is refused instead of being called with the wrong layout.
constexpr const char* kOdbcConnectSymbol = "tznOdbcConnect1";

}  // namespace padmin

#endif  // TZN_PORTALADMIN_ODBCCONNECT_ODBCCONNECT_H
