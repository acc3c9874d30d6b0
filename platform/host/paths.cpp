// Locating the host's folders beside its executable.
#include "paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tznhost {
namespace {

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The executable's folder; "." when /proc cannot tell (the folders derived
// from it then simply do not exist, and the caller reports that).
std::string executableDir() {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return ".";
    if (static_cast<std::size_t>(n) < buf.size()) {
      std::string exe(buf.data(), static_cast<std::size_t>(n));
      const std::string::size_type slash = exe.rfind('/');
      if (slash == std::string::npos) return ".";
      return slash == 0 ? std::string("/") : exe.substr(0, slash);
    }
    buf.resize(buf.size() * 2);  // the link was cut: try again with room
  }
}

// base + "/" + relative with "." and "name/.." taken out. Only for a base
// that holds no symbolic link (the executable's folder as /proc resolves
// it), where taking out "name/.." cannot change the folder meant.
std::string joinedNormal(const std::string& base, const std::string& relative) {
  std::vector<std::string> parts;
  const std::string whole = base + "/" + relative;
  std::string::size_type start = 0;
  while (start <= whole.size()) {
    std::string::size_type slash = whole.find('/', start);
    if (slash == std::string::npos) slash = whole.size();
    const std::string part = whole.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (part != ".." || base[0] != '/') {
      parts.push_back(part);  // ".." above "/" is "/" itself
    }
  }
  std::string out = base[0] == '/' ? "" : ".";
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

}  // namespace

std::string folderFromEnvOrExe(const char* variable, const std::string& installed, const std::string& built) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] != '\0') return value;
  if (!installed.empty() && installed[0] == '/') return installed;
  const std::string base = executableDir();
  const std::string primary = joinedNormal(base, installed);
  if (built != installed && !isFolder(primary)) {
    const std::string other = joinedNormal(base, built);
    if (isFolder(other)) return other;
  }
  return primary;
}

}  // namespace tznhost
