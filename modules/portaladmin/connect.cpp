// One connection test, and what its diagnostics say. The driver manager is
// reached through the connection library (odbcconnect/odbcconnect.h),
// opened here on first use, so that runs which connect to nothing never
// load it.
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "configfile/configfile.h"
#include "foundation/definition.h"
#include "portaladmin/odbcconnect/odbcconnect.h"
#include "portaladmin/portaladmin.h"

namespace padmin {

namespace {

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
    if (eq == std::string::npos || !tzn::isPasswordKey(TZN::String(trimmed(part.substr(0, eq))))) continue;
    const std::string value = part.substr(eq + 1);
    if (value.empty()) continue;
    forms.push_back(value);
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

bool mentionsAuthentication(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* word : {"authentication", "password", "login failed", "access denied"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// The connection library's place: the folder portaladmin beside the module
// folder (lib/tavren/portaladmin/ for lib/tavren/modules/portaladmin.so).
constexpr const char* kConnectLibrary = "portaladmin/odbcconnect.so";

// Any object of the module: dladdr names the file it was loaded from.
const char kModuleAnchor = 0;

struct ConnectLibrary {
  OdbcConnectFunction connect = nullptr;
  Message failure;  // when connect is null: 210E or 211E
};

// The connection library's absolute path, from the module's own file (its
// links resolved), or "" when the module cannot tell where it lies.
std::string connectLibraryPath() {
  Dl_info info{};
  if (dladdr(&kModuleAnchor, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    return std::string();
  }
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(info.dli_fname, nullptr), &std::free);
  if (!real) return std::string();
  std::string path = real.get();
  for (int up = 0; up < 2; ++up) {  // the module file, then its folder
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::string();
    path.erase(slash);
  }
  return path + "/" + kConnectLibrary;
}

ConnectLibrary openConnectLibrary() {
  ConnectLibrary library;
  const std::string path = connectLibraryPath();
  if (path.empty()) {
    library.failure = {"210E", {kConnectLibrary, "the module portaladmin.so cannot find the file it was loaded from"}};
    return library;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    library.failure = {"211E", {path}};
    return library;
  }
  // By its absolute path, so no search path decides which file is run.
  // Never unloaded: the driver manager's ini caches stay reachable to the
  // end of the process.
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = dlerror();
    library.failure = {"210E", {path, why != nullptr ? why : "dlopen failed without saying why"}};
    return library;
  }
  dlerror();
  void* symbol = dlsym(handle, kOdbcConnectSymbol);
  if (symbol == nullptr) {
    library.failure = {"210E", {path, path + " has no " + kOdbcConnectSymbol + " (it comes from another build of tavren)"}};
    return library;
  }
  library.connect = reinterpret_cast<OdbcConnectFunction>(symbol);
  return library;
}

const ConnectLibrary& connectLibrary() {
  static const ConnectLibrary library = openConnectLibrary();
  return library;
}

}  // namespace

std::string scrubPasswords(const std::string& text, const std::string& connectionString) {
  std::string out = text;
  for (const std::string& form : passwordForms(connectionString)) {
    std::string::size_type at = 0;
    while ((at = out.find(form, at)) != std::string::npos) {
      out.replace(at, form.size(), "*");
      at += 1;
    }
  }
  return out;
}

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

bool openDriverManager(Message* failure) {
  const ConnectLibrary& library = connectLibrary();
  if (library.connect == nullptr && failure != nullptr) *failure = library.failure;
  return library.connect != nullptr;
}

ConnectResult testConnection(const std::string& connectionString, int timeoutSeconds) {
  ConnectResult result;
  const ConnectLibrary& library = connectLibrary();
  if (library.connect == nullptr) {
    result.diagnostics.push_back({"IM003", 0, "the ODBC driver manager could not be loaded"});
    return result;
  }
  OdbcConnection connection;
  library.connect(connectionString, timeoutSeconds, &connection);
  result.milliseconds = connection.milliseconds;
  for (const OdbcDiagnostic& d : connection.diagnostics) {
    result.diagnostics.push_back({d.sqlstate, d.nativeError, scrubPasswords(d.text, connectionString)});
  }
  if (!connection.connected) {
    result.outcome = classifyFailure(result.diagnostics);
    return result;
  }
  result.outcome = Outcome::Connected;
  result.dbmsName = scrubPasswords(connection.dbmsName, connectionString);
  result.dbmsVersion = scrubPasswords(connection.dbmsVersion, connectionString);
  return result;
}

}  // namespace padmin
