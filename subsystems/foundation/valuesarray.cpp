// The release of values arrays.
#include "foundation/valuesarray.h"

#include <cstdlib>

#include "foundation/trace.h"

// Frees a heap array of heap texts, entries first because they are reached through the array, then
// the array itself; a null array returns 0 at once.
TZN_TRACE_UNIT();

int deleteValuesArray(char** values, int count) {
  TZN_TRACE_FUNCTION();
  TZN_TRACE_DETAIL("arraySize [%d] elements", count);
  if (values == nullptr) TZN_RETURN(0);
  for (int i = 0; i < count; ++i) {
    if (values[i] != nullptr) {
      std::free(values[i]);
      values[i] = nullptr;
    }
  }
  TZN_TRACE_DETAIL("freed [%d] elements", count);
  std::free(values);
  TZN_TRACE_DETAIL("array ptr freed");
  TZN_RETURN(0);
}
