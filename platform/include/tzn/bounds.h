// TZN::IndexOutOfBoundsException: what the module's array (TZN::Array)
// throws for an index or a removal range out of bounds. The platform
// declares it because it crosses the module boundary: the host catches it
// out of a command's entry function and reports its message (tzn/cnt1.h).
#ifndef TZN_BOUNDS_H
#define TZN_BOUNDS_H

#include <cstdio>

namespace TZN {

class IndexOutOfBoundsException {
 public:
  IndexOutOfBoundsException(int line, const char* file) {
    std::snprintf(message_, sizeof message_, "line: %d, file: %s", line, file);
  }
  ~IndexOutOfBoundsException() {}
  const char* getMessage() const { return message_; }

 private:
  char message_[512];
};

}  // namespace TZN

#endif  // TZN_BOUNDS_H
