// Reading the system settings file and settling TAVRENHOME from it.
#include "tzn/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef TZN_SYSTEM_CONFIG
// Used only when the build does not define a path of its own.
#define TZN_SYSTEM_CONFIG "/etc/tavren/tavren.conf"
#endif

namespace tzn {
namespace {

// 65536 bytes. A file of exactly this size is still accepted; one byte more and none of it is
// used.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

// Carriage returns count as blanks, so files with CRLF line ends read the same: " home \r" gives
// "home". Text of blanks alone gives an empty string.
std::string trimmed(const std::string& text) {
  const std::string::size_type first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  const std::string::size_type last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Why the opened file may not be trusted, or "" when it may.
std::string distrust(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  // The effective user counts here, not the user who started the process.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return "it is owned by uid " + std::to_string(st.st_uid) + ", neither root nor the running user";
  }
  // Mode 0644 passes; 0664 fails on the group's write bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "group or others may write it";
  return std::string();
}

}  // namespace

SystemSettings readSystemSettings(const std::string& path) {
  SystemSettings settings;
  // O_NOFOLLOW makes the open fail with ELOOP when the path's last part is a symbolic link.
  // O_NONBLOCK keeps it from waiting on a FIFO that has no writer, before the file type can be
  // checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Having no settings file is normal and gives no warning.
    if (errno != ENOENT && errno != ENOTDIR) {
      const bool link = errno == ELOOP;
      settings.warnings.push_back("the settings file " + path + " is not read: " +
                                  (link ? std::string("it is a symbolic link") : std::strerror(errno)) +
                                  "; make it a regular file of root's, mode 0644");
    }
    return settings;
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the file read.
  std::string why = ::fstat(fd, &st) != 0 ? std::strerror(errno) : distrust(st);
  std::string text;
  if (why.empty()) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = std::strerror(errno);
        break;
      }
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      // Checked after each block, so text never grows past the limit by more than one buffer.
      if (text.size() > kMaxSettingsBytes) {
        why = "it is larger than 64 KiB";
        break;
      }
    }
  }
  ::close(fd);
  // Any failure discards what was already read; a partial file sets nothing.
  if (!why.empty()) {
    settings.warnings.push_back("the settings file " + path + " is not used: " + why +
                                "; make it a regular file of root's that only root may write "
                                "(chown root: " + path + " && chmod 0644 " + path + ")");
    return settings;
  }

  std::string::size_type start = 0;
  // Blank lines and comments are counted too, so warnings give the line number an editor shows.
  for (int number = 1; start < text.size(); ++number) {
    std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = trimmed(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const std::string where = path + " line " + std::to_string(number);
    // The first "=" divides the line, so "home = /a=b" gives the value "/a=b".
    const std::string::size_type equals = line.find('=');
    if (equals == std::string::npos) {
      settings.warnings.push_back(where + " is passed over: it is not of the form KEY = VALUE");
      continue;
    }
    const std::string key = trimmed(line.substr(0, equals));
    const std::string value = trimmed(line.substr(equals + 1));
    if (key != "home") {
      settings.warnings.push_back(where + " is passed over: '" + key + "' is not a setting (the one setting is 'home')");
    } else if (value.empty() || value[0] != '/') {
      settings.warnings.push_back(where + " is passed over: home must be an absolute folder path");
    } else {
      // The last valid home wins, and a faulty line after it does not clear it.
      settings.home = value;
    }
  }
  return settings;
}

std::string systemSettingsPath() { return TZN_SYSTEM_CONFIG; }

// A TAVRENHOME that is not empty wins, and the file is then not even read. This changes the
// process environment, so call it while no other thread uses that.
std::vector<std::string> settleInstallationHome(const std::string& settingsPath) {
  const char* home = std::getenv("TAVRENHOME");
  if (home != nullptr && home[0] != '\0') return {};
  // An empty value counts as unset and is removed, even if the file then supplies no home.
  if (home != nullptr) ::unsetenv("TAVRENHOME");
  SystemSettings settings = readSystemSettings(settingsPath);
  if (!settings.home.empty()) ::setenv("TAVRENHOME", settings.home.c_str(), 1);
  return settings.warnings;
}

}  // namespace tzn
