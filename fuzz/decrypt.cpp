// Fuzzes encrypted texts: each input goes to decryptString and, with its
// exact length, to the service's CRY_Decrypt. A text that decrypts must
// survive a round trip through encryptString, and a text without the
// encryption marker must come back as it went in.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "cipher/cipher.h"
#include "fuzz/fuzz_support.h"
#include "tzn/cry.h"
#include "tzn/msg.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tznfuzz::setUpProcess(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const bool marked = size >= 4 && std::memcmp(bytes, "{AES", 4) == 0;

  char* out = nullptr;
  std::uint32_t outLength = 0;
  if (CRY_Decrypt(bytes, static_cast<std::uint32_t>(size), &out, &outLength) == CRY_OK) {
    const std::string plain(out, outLength);
    CRY_Free(out);
    if (!marked && plain != std::string(bytes, size)) tznfuzz::fail("an unmarked text did not come back unchanged");
  }

  std::unique_ptr<char[]> buffer(new char[TZN_REQUEST_CAPACITY]);
  buffer[0] = '\0';
  char* request = buffer.get();
  const TZN::String text(std::string(bytes, size));
  TZN::String plain("untouched");
  const int status = decryptString(text, plain, &request);
  if (status != STATUS_OK) {
    if (plain != "untouched") tznfuzz::fail("a failed decryption changed its output");
    if (std::strcmp(request, "099E@S") != 0) tznfuzz::fail("a failed decryption left no 099E key");
    return 0;
  }
  if (request[0] != '\0') tznfuzz::fail("a successful decryption wrote a key");
  if (std::strlen(plain.data()) != plain.length()) tznfuzz::fail("the decrypted text holds a zero byte");
  const std::string upToZero(bytes, ::strnlen(bytes, size));
  if (upToZero.compare(0, 4, "{AES") != 0 && plain.str() != upToZero) {
    tznfuzz::fail("an unmarked text did not come back unchanged from decryptString");
  }
  TZN::String again;
  TZN::String back;
  if (encryptString(plain, again, &request) != STATUS_OK) tznfuzz::fail("cannot encrypt a decrypted text");
  if (decryptString(again, back, &request) != STATUS_OK || back != plain) tznfuzz::fail("round trip lost the text");
  return 0;
}
