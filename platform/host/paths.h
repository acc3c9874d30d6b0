// Folders the host finds relative to its own executable.
#ifndef TZN_PLATFORM_HOST_PATHS_H
#define TZN_PLATFORM_HOST_PATHS_H

#include <string>

namespace tznhost {

// The folder named by the environment variable, when it is set and not
// empty; otherwise <dir of the executable>/installed, where installed is
// relative to the executable's folder (the build's install layout, for
// example "../lib/x86_64-linux-gnu/tavren/modules"). When that is not a
// folder and built differs from installed, <dir of the executable>/built
// is used if it is one (the build tree keeps everything under lib/ and
// share/ whatever the install layout says). An absolute installed is used
// as it stands. Folders derived from the executable are normalised
// ("/usr/bin/../lib" is shown as "/usr/lib"); the executable's folder
// holds no symbolic link, so that names the same folder.
std::string folderFromEnvOrExe(const char* variable, const std::string& installed, const std::string& built);

}  // namespace tznhost

#endif  // TZN_PLATFORM_HOST_PATHS_H
