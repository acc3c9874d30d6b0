// Fuzzes the host's SOAP response parsers. The first byte picks the column
// count, the second the element and child names; the rest is the response.
// The arrays and texts the parsers hand out must match what they report and
// are released the documented way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tzn/soap.h"

namespace {

struct Names {
  const char* element;
  const char* child;
};

const Names kNames[] = {
    {"HOSTADDR", "NM"}, {"NODE", "NM"}, {"ROW", "NODE"}, {"VERSION", "V"}, {"Fault", "faultstring"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int columns = 1 + data[0] % 6;
  const Names& names = kNames[data[1] % (sizeof kNames / sizeof kNames[0])];
  const std::string response(reinterpret_cast<const char*>(data + 2), size - 2);

  int rows = -1;
  char** values = reinterpret_cast<char**>(&rows);  // must be reset by the parser
  const int result = parseSoapResponseIntoArray(response.c_str(), &rows, columns, &values);
  if (result == SOAP_OK || result == SOAP_PARTIAL) {
    if (rows < 0 || (rows > 0) != (values != nullptr)) tznfuzz::fail("rows and values disagree");
    for (long i = 0; i < static_cast<long>(rows) * columns; ++i) std::free(values[i]);
    std::free(values);
  } else if (values != nullptr || rows != 0) {
    tznfuzz::fail("a failed parse handed out values");
  }

  char* value = reinterpret_cast<char*>(&rows);
  const int childResult = parseChildValueFromSoapResponse(names.element, names.child, response.c_str(), &value);
  if (childResult != SOAP_OK && value != nullptr) tznfuzz::fail("a failed child parse handed out a value");
  std::free(value);
  return 0;
}
