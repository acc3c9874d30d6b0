// Keeping clear passwords out of core files (nodump.h).
#include "foundation/nodump.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace tzn {

bool refuseCoreDumps() {
  const struct rlimit none = {0, 0};
  const bool limited = ::setrlimit(RLIMIT_CORE, &none) == 0;
  const bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  return limited && undumpable;
}

}  // namespace tzn
