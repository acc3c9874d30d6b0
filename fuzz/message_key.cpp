// Fuzzes message keys: each input is put into a request buffer of the
// host's capacity and shown by the command's display, then by the host's
// own reader of keys.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "console/console.h"
#include "fuzz/fuzz_support.h"
#include "tzn/msg.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tznfuzz::setUpProcess(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t length = size < TZN_REQUEST_CAPACITY ? size : TZN_REQUEST_CAPACITY - 1;
  std::unique_ptr<char[]> buffer(new char[TZN_REQUEST_CAPACITY]);
  std::memcpy(buffer.get(), data, length);
  buffer[length] = '\0';
  const std::string key(buffer.get());
  char* request = buffer.get();
  displayMessage(&request);
  if (request != buffer.get() || request[0] != '\0') tznfuzz::fail("displayMessage did not empty the buffer");
  tznShowMessageKey(key.c_str(), kCommandCatalog);
  return 0;
}
