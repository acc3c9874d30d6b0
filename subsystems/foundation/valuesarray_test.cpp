// The release of values arrays (run under AddressSanitizer, a wrong free
// or a leak fails the run).
#include "foundation/valuesarray.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

char* heapText(const char* s) {
  char* p = static_cast<char*>(std::malloc(std::strlen(s) + 1));
  std::strcpy(p, s);
  return p;
}

TEST(ValuesArrayTest, ReleaseHandlesNullArraysNullEntriesAndEmptyCounts) {
  EXPECT_EQ(0, deleteValuesArray(nullptr, 6));

  // count 0: the array goes, no entry is touched.
  char** empty = static_cast<char**>(std::malloc(sizeof(char*)));
  empty[0] = nullptr;
  EXPECT_EQ(0, deleteValuesArray(empty, 0));

  // Two rows of three columns with null cells: entry 5 is row 2, column 3.
  char** values = static_cast<char**>(std::calloc(6, sizeof(char*)));
  values[0] = heapText("web01:QA");
  values[2] = heapText("06.30");
  values[5] = heapText("row 2, column 3");
  EXPECT_EQ(0, deleteValuesArray(values, 6));

  char** allNull = static_cast<char**>(std::calloc(4, sizeof(char*)));
  EXPECT_EQ(0, deleteValuesArray(allNull, 4));
}

}  // namespace
