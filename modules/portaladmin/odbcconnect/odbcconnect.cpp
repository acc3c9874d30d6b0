// One connection test through the ODBC driver manager (see odbcconnect.h).
#include "portaladmin/odbcconnect/odbcconnect.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <type_traits>
#include <vector>

namespace padmin {

namespace {

// Owns one ODBC handle and frees it on every way out.
class Handle {
 public:
  Handle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
    if (SQLAllocHandle(type, parent, &handle_) != SQL_SUCCESS) handle_ = SQL_NULL_HANDLE;
  }
  ~Handle() {
    if (handle_ != SQL_NULL_HANDLE) SQLFreeHandle(type_, handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  SQLHANDLE get() const { return handle_; }

 private:
  SQLSMALLINT type_;
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

std::string infoText(SQLHDBC dbc, SQLUSMALLINT what) {
  SQLCHAR buffer[512] = {0};
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(SQLGetInfo(dbc, what, buffer, sizeof buffer, &length))) return std::string();
  return std::string(reinterpret_cast<const char*>(buffer));
}

std::vector<OdbcDiagnostic> diagnosticsOf(SQLSMALLINT type, SQLHANDLE handle) {
  std::vector<OdbcDiagnostic> out;
  if (handle == SQL_NULL_HANDLE) return out;
  for (SQLSMALLINT record = 1; record <= 20; ++record) {
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLCHAR text[2048] = {0};
    SQLSMALLINT length = 0;
    const SQLRETURN rc = SQLGetDiagRec(type, handle, record, state, &native, text, sizeof text, &length);
    if (!SQL_SUCCEEDED(rc)) break;
    // The text goes back exactly as the driver wrote it: it may repeat the
    // password, and the caller scrubs it before anything else is done
    // with it (folding blanks first would hide a password that holds some).
    out.push_back({reinterpret_cast<const char*>(state), static_cast<long>(native),
                   std::string(reinterpret_cast<const char*>(text))});
  }
  return out;
}

void connect(const std::string& connectionString, int timeoutSeconds, OdbcConnection* out) {
  *out = OdbcConnection();
  Handle env(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
  if (env.get() == SQL_NULL_HANDLE) {
    out->diagnostics.push_back({"HY001", 0, "the ODBC driver manager could not allocate an environment"});
    return;
  }
  SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  Handle dbc(SQL_HANDLE_DBC, env.get());
  if (dbc.get() == SQL_NULL_HANDLE) {
    out->diagnostics = diagnosticsOf(SQL_HANDLE_ENV, env.get());
    if (out->diagnostics.empty()) {
      out->diagnostics.push_back({"HY001", 0, "the ODBC driver manager could not allocate a connection"});
    }
    return;
  }
  const auto seconds = static_cast<SQLULEN>(timeoutSeconds);
  SQLSetConnectAttr(dbc.get(), SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
  SQLSetConnectAttr(dbc.get(), SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);

  // The driver gets the definition exactly as stored, braced values as
  // they stand. No output string is asked for: drivers complete it with
  // the password in the clear.
  std::vector<SQLCHAR> in(connectionString.begin(), connectionString.end());
  in.push_back(0);
  const auto start = std::chrono::steady_clock::now();
  const SQLRETURN rc = SQLDriverConnect(dbc.get(), nullptr, in.data(), SQL_NTS, nullptr, 0, nullptr,
                                        SQL_DRIVER_NOPROMPT);
  out->milliseconds = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  std::fill(in.begin(), in.end(), static_cast<SQLCHAR>(0));
  if (!SQL_SUCCEEDED(rc)) {
    out->diagnostics = diagnosticsOf(SQL_HANDLE_DBC, dbc.get());
    return;
  }
  out->connected = true;
  out->dbmsName = infoText(dbc.get(), SQL_DBMS_NAME);
  out->dbmsVersion = infoText(dbc.get(), SQL_DBMS_VER);
  SQLDisconnect(dbc.get());
}

}  // namespace

}  // namespace padmin

// The library's one export (kOdbcConnectSymbol); checked against the type
// the module calls it through.
extern "C" __attribute__((visibility("default"))) void tznOdbcConnect1(const std::string& connectionString,
                                                                        int timeoutSeconds,
                                                                        padmin::OdbcConnection* out) {
  padmin::connect(connectionString, timeoutSeconds, out);
}
static_assert(std::is_same<decltype(&tznOdbcConnect1), padmin::OdbcConnectFunction>::value,
              "tznOdbcConnect1 must have the type the module calls it through");
