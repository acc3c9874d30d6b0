// Test doubles of platform services for the configfile and console tests.
// Include from exactly one source file of a test executable: the functions
// defined here take the place of the shared libraries' own for that
// executable.
//
// - CRY_Encrypt / CRY_Decrypt / CRY_Free: a transparent cipher. Encrypting
//   gives kFakeCipherHeader followed by the plain text, decrypting strips the
//   header; g_cryFailOnCall makes the Nth call from now (1 = the next one)
//   fail. Every buffer handed out is counted until freed.
// - displayMsg: records each message (number, parameters, flag) in
//   g_shownMessages instead of showing it.
#ifndef TZN_CONFIGFILE_TEST_DOUBLES_H
#define TZN_CONFIGFILE_TEST_DOUBLES_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tzn/cry.h"
#include "tzn/msg.h"

namespace tzntest {

constexpr const char* kFakeCipherHeader = "{AES256:FAKEKEY}";

inline int g_cryFailOnCall = 0;
inline int g_cryOutstanding = 0;

struct ShownMessage {
  std::string number;
  std::vector<std::string> params;
  std::string catalog;
  bool flag = false;
};
inline std::vector<ShownMessage> g_shownMessages;

inline bool cryShouldFail() {
  if (g_cryFailOnCall <= 0) return false;
  return --g_cryFailOnCall == 0;
}

inline int cryHandOut(const std::string& text, char** out, std::uint32_t* outLength) {
  char* buffer = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *out = buffer;
  *outLength = static_cast<std::uint32_t>(text.size());
  ++g_cryOutstanding;
  return CRY_OK;
}

}  // namespace tzntest

int CRY_Encrypt(const char* input, std::uint32_t inputLength, char** out, std::uint32_t* outLength,
                const char* /*keyName*/, const char* /*keyName2*/) {
  if (tzntest::cryShouldFail()) return CRY_E_INTERNAL;
  return tzntest::cryHandOut(std::string(tzntest::kFakeCipherHeader) + std::string(input, inputLength), out,
                             outLength);
}

int CRY_Decrypt(const char* input, std::uint32_t inputLength, char** out, std::uint32_t* outLength) {
  if (tzntest::cryShouldFail()) return CRY_E_AUTH;
  std::string text(input, inputLength);
  const std::string header(tzntest::kFakeCipherHeader);
  if (text.compare(0, 4, "{AES") == 0) {
    if (text.compare(0, header.size(), header) != 0) return CRY_E_FORMAT;
    text.erase(0, header.size());
  }
  return tzntest::cryHandOut(text, out, outLength);
}

void CRY_Free(char* buffer) {
  if (buffer != nullptr) --tzntest::g_cryOutstanding;
  std::free(buffer);
}

void displayMsg(const char* msgNumber, char** params, const char* catalogFile, int /*one*/, int count,
                bool flag) {
  tzntest::ShownMessage shown;
  shown.number = msgNumber != nullptr ? msgNumber : "";
  for (int i = 0; i < count && params != nullptr; ++i) shown.params.emplace_back(params[i]);
  shown.catalog = catalogFile != nullptr ? catalogFile : "";
  shown.flag = flag;
  tzntest::g_shownMessages.push_back(shown);
}

#endif  // TZN_CONFIGFILE_TEST_DOUBLES_H
