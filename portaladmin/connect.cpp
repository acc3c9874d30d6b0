// One connection test through the ODBC driver manager, and what its
// diagnostics say.
#include <sql.h>
#include <sqlext.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "configfile/configfile.h"
#include "foundation/secrets.h"
#include "portaladmin/portaladmin.h"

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
  // A copy would free the same handle a second time.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  SQLHANDLE get() const { return handle_; }

 private:
  SQLSMALLINT type_;
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

std::string trimmed(const std::string& text) {
  std::string::size_type begin = 0;
  std::string::size_type end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])) != 0) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])) != 0) --end;
  return text.substr(begin, end - begin);
}

// Every form in which a driver could repeat a password of the string.
std::vector<std::string> passwordForms(const std::string& connectionString) {
  std::vector<std::string> forms;
  TZN::Array<TZN::String> parts;
  splitPropertyList(TZN::String(connectionString), parts);
  for (unsigned int i = 0; i < parts.getSize(); ++i) {
    const std::string part = parts[i].str();
    const std::string::size_type eq = part.find('=');
    // The first '=' ends the key, so a password may hold further ones: in "PWD=a=b" the value is
    // "a=b". Blanks around the key are ignored, those in the value are kept.
    if (eq == std::string::npos || !tzn::isPasswordKey(TZN::String(trimmed(part.substr(0, eq))))) continue;
    const std::string value = part.substr(eq + 1);
    // No empty form may enter the list: scrubPasswords would find it at every position, insert a
    // star each time and never finish.
    if (value.empty()) continue;
    forms.push_back(value);
    // A braced value gives up to three forms. For "{a}}b}" they are the value as written, "a}b"
    // with the doubled brace undone, and "a}}b" with only the outer braces removed. The last is
    // added only when it differs from the second.
    if (value.size() >= 2 && value.front() == '{' && value.back() == '}') {
      std::string inner;
      for (std::string::size_type k = 1; k + 1 < value.size(); ++k) {
        inner.push_back(value[k]);
        if (value[k] == '}' && value[k + 1] == '}') ++k;
      }
      if (!inner.empty()) forms.push_back(inner);
      const std::string raw = value.substr(1, value.size() - 2);
      if (!raw.empty() && raw != inner) forms.push_back(raw);
    }
  }
  // The longest first, so a form that contains another is replaced whole.
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return forms;
}

// Returns an empty string when the driver gives no answer; a longer answer is cut to what the
// buffer holds.
std::string infoText(SQLHDBC dbc, SQLUSMALLINT what) {
  SQLCHAR buffer[512] = {0};
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(SQLGetInfo(dbc, what, buffer, sizeof buffer, &length))) return std::string();
  return std::string(reinterpret_cast<const char*>(buffer));
}

std::vector<Diagnostic> diagnosticsOf(SQLSMALLINT type, SQLHANDLE handle, const std::string& connectionString) {
  std::vector<Diagnostic> out;
  if (handle == SQL_NULL_HANDLE) return out;
  // ODBC numbers diagnostic records from 1. The loop ends at the first record that cannot be read,
  // and after 20 at the latest.
  for (SQLSMALLINT record = 1; record <= 20; ++record) {
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLCHAR text[2048] = {0};
    SQLSMALLINT length = 0;
    const SQLRETURN rc = SQLGetDiagRec(type, handle, record, state, &native, text, sizeof text, &length);
    if (!SQL_SUCCEEDED(rc)) break;
    std::string message(reinterpret_cast<const char*>(text));
    // Drivers end their texts with line feeds and indent continuation
    // lines; one line reads better in a message.
    std::string folded;
    bool blank = false;
    for (char c : message) {
      const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
      if (space) {
        // A blank is only remembered here and written before the next visible character. Leading
        // and trailing blanks therefore vanish and a run becomes one space: "\na\r\n  b\n" gives
        // "a b".
        blank = !folded.empty();
      } else {
        if (blank) folded.push_back(' ');
        blank = false;
        folded.push_back(c);
      }
    }
    out.push_back({reinterpret_cast<const char*>(state), static_cast<long>(native),
                   scrubPasswords(folded, connectionString)});
  }
  return out;
}

// A plain substring search in the lower-cased text, so the words in the list must be lower case.
bool mentionsAuthentication(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* word : {"authentication", "password", "login failed", "access denied"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string scrubPasswords(const std::string& text, const std::string& connectionString) {
  std::string out = text;
  for (const std::string& form : passwordForms(connectionString)) {
    std::string::size_type at = 0;
    while ((at = out.find(form, at)) != std::string::npos) {
      out.replace(at, form.size(), "*");
      // Steps past the star just written; a password that is itself "*" would otherwise be found
      // again for ever.
      at += 1;
    }
  }
  return out;
}

// The first pass looks through all records for a refused login before the second considers an
// unreachable server. With 08001 "timeout" followed by 28000 the result is LoginRefused, although
// the 08 record comes first. An empty list gives NotConnected.
Outcome classifyFailure(const std::vector<Diagnostic>& diagnostics) {
  for (const Diagnostic& d : diagnostics) {
    if (d.sqlstate.compare(0, 2, "28") == 0) return Outcome::LoginRefused;
    if (d.sqlstate.compare(0, 2, "08") == 0 && mentionsAuthentication(d.text)) return Outcome::LoginRefused;
  }
  for (const Diagnostic& d : diagnostics) {
    if (d.sqlstate.compare(0, 2, "08") == 0 || d.sqlstate == "HYT00") return Outcome::Unreachable;
  }
  return Outcome::NotConnected;
}

ConnectResult testConnection(const std::string& connectionString, int timeoutSeconds) {
  ConnectResult result;
  // Declared before dbc and so destroyed after it: ODBC wants the connection handle freed before
  // its environment.
  Handle env(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
  if (env.get() == SQL_NULL_HANDLE) {
    result.diagnostics.push_back({"HY001", 0, "the ODBC driver manager could not allocate an environment"});
    return result;
  }
  // The version has to be set before a connection handle can be allocated from the environment.
  SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  Handle dbc(SQL_HANDLE_DBC, env.get());
  if (dbc.get() == SQL_NULL_HANDLE) {
    // There is no connection handle to ask, so the diagnostics come from its parent, the
    // environment.
    result.diagnostics = diagnosticsOf(SQL_HANDLE_ENV, env.get(), connectionString);
    if (result.diagnostics.empty()) {
      result.diagnostics.push_back({"HY001", 0, "the ODBC driver manager could not allocate a connection"});
    }
    return result;
  }
  const auto seconds = static_cast<SQLULEN>(timeoutSeconds);
  // The number itself travels in the pointer argument. The login timeout must be set before
  // connecting to have an effect on it.
  SQLSetConnectAttr(dbc.get(), SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
  SQLSetConnectAttr(dbc.get(), SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);

  // The driver gets the definition exactly as stored, braced values as
  // they stand. No output string is asked for: drivers complete it with
  // the password in the clear.
  std::vector<SQLCHAR> in(connectionString.begin(), connectionString.end());
  // SQL_NTS makes the driver manager read up to this terminator.
  in.push_back(0);
  const auto start = std::chrono::steady_clock::now();
  // SQL_DRIVER_NOPROMPT keeps the driver from opening a dialog: if the string lacks something it
  // needs, the call fails.
  const SQLRETURN rc = SQLDriverConnect(dbc.get(), nullptr, in.data(), SQL_NTS, nullptr, 0, nullptr,
                                        SQL_DRIVER_NOPROMPT);
  result.milliseconds = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  // The copy holds the password, so it is overwritten before either return below.
  std::fill(in.begin(), in.end(), static_cast<SQLCHAR>(0));
  if (!SQL_SUCCEEDED(rc)) {
    // The records belong to the connection handle and must be read before dbc goes out of scope.
    result.diagnostics = diagnosticsOf(SQL_HANDLE_DBC, dbc.get(), connectionString);
    result.outcome = classifyFailure(result.diagnostics);
    return result;
  }
  result.outcome = Outcome::Connected;
  // Both answers need the open connection, so they are fetched before SQLDisconnect.
  result.dbmsName = scrubPasswords(infoText(dbc.get(), SQL_DBMS_NAME), connectionString);
  result.dbmsVersion = scrubPasswords(infoText(dbc.get(), SQL_DBMS_VER), connectionString);
  // A handle that is still connected cannot be freed, so this must precede the destructor of dbc.
  SQLDisconnect(dbc.get());
  return result;
}

}  // namespace padmin
