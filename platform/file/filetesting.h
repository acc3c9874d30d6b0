// What the tests of the file services share (atomicwrite_test.cpp,
// backup_test.cpp, lock_test.cpp): the file contents they write and small
// looks at a file and at the last error. Test-only.
#ifndef TZN_PLATFORM_FILE_FILETESTING_H
#define TZN_PLATFORM_FILE_FILETESTING_H

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tzn/tznfile.h"

namespace filetesting {

// An environment file before and after an edit.
inline const std::string kOriginal = "ZEL_ODBC_DSN_LIST=DSUSER1\nDSUSER1=\"abc\"\n";
inline const std::string kNew = "ZEL_ODBC_DSN_LIST=DSUSER1\nDSUSER1=\"changed entry\"\n";

// The permission bits of path, 0 when it cannot be looked at.
inline mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool isRoot() { return ::geteuid() == 0; }

// lastFileError as a std::string.
inline std::string err() { return lastFileError().str(); }

}  // namespace filetesting

#endif  // TZN_PLATFORM_FILE_FILETESTING_H
