// Helpers shared by the builders and processors of the query utilities;
// not part of the module's interface.
#ifndef TZN_QUERYUTIL_INTERNAL_H
#define TZN_QUERYUTIL_INTERNAL_H

#include <cstddef>
#include <cstring>
#include <string>

namespace tzn {
namespace query {

// The text of a record field, read no further than the field's width, so a
// field that lost its terminator cannot run into the next one.
template <std::size_t N>
std::string fieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// Copies value (null counts as empty) into a field of width bytes. A value
// of width or more characters is cut at width - 1 and an error is traced
// naming fieldName. Always terminates the field.
void copyField(char* field, std::size_t width, const char* value, const char* fieldName);

template <std::size_t N>
void copyField(char (&field)[N], const char* value, const char* fieldName) {
  copyField(field, N, value, fieldName);
}

}  // namespace query
}  // namespace tzn

#endif  // TZN_QUERYUTIL_INTERNAL_H
