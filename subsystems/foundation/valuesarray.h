// The values array: the heap array of heap texts in which the host's
// response parser hands back the rows of a SOAP response (row by row,
// columns side by side), and the one-entry text arrays the plain-text
// output gives the host, with the one function that releases either.
#ifndef TZN_FOUNDATION_VALUESARRAY_H
#define TZN_FOUNDATION_VALUESARRAY_H

#include "foundation/export.h"

extern "C" {
// Frees the count texts of values (null entries skipped) and the array
// itself; a null array frees nothing. Always returns 0. count must be the
// number of entries (rows * columns for a parser array).
TZN_EXPORT int deleteValuesArray(char** values, int count);
}

#endif  // TZN_FOUNDATION_VALUESARRAY_H
