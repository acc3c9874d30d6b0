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

}  // namespace

std::string folderFromEnvOrExe(const char* variable, const std::string& installed, const std::string& built) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] != '\0') return value;
  if (!installed.empty() && installed[0] == '/') return installed;
  const std::string base = executableDir() + "/..";
  const std::string primary = base + "/" + installed;
  if (built != installed && !isFolder(primary)) {
    const std::string other = base + "/" + built;
    if (isFolder(other)) return other;
  }
  return primary;
}

}  // namespace tznhost
