// The host's system settings file: what an administrator sets once for
// every run on the machine, so that runs whose environment is reset (sudo)
// still find the installation.
//
// The file (TZN_SYSTEM_CONFIG, /etc/tavren/tavren.conf in an installation
// under /usr) holds lines of the form
//     # a comment
//     home = /opt/portal
// Blank lines and lines starting with "#" are passed over; blanks around
// the key and the value are ignored. "home" names the default installation
// folder, an absolute path; it is used only when neither -d nor TAVRENHOME
// names one.
//
// The file is trusted only when it is a regular file owned by root or by
// the running user that neither group nor others may write: otherwise
// anyone who may write it could point a root run at a folder of their
// choice. A file that is not trusted, or a line that cannot be read, is
// reported as a warning naming the file (and line) and what to do; the
// file's other lines still count unless the file is not trusted at all.
#ifndef TZN_SETTINGS_H
#define TZN_SETTINGS_H

#include <string>
#include <vector>

namespace tzn {

struct SystemSettings {
  std::string home;                   // "" when the file names none
  std::vector<std::string> warnings;  // one line each, without "tavren: "
};

// Reads the settings file at path. A file that does not exist gives empty
// settings and no warning.
SystemSettings readSystemSettings(const std::string& path);

// The settings file this build reads (TZN_SYSTEM_CONFIG).
std::string systemSettingsPath();

// Settles TAVRENHOME for the commands the host runs, in the process's
// environment: a variable that is set but empty counts as unset and is
// removed; when it is unset and the settings name a home, it is set to
// that home. -d on a command's line still comes first, as the commands
// read TAVRENHOME only without -d. Returns the warnings to show.
std::vector<std::string> settleInstallationHome(const std::string& settingsPath);

}  // namespace tzn

#endif  // TZN_SETTINGS_H
