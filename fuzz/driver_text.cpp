// Fuzzes what testportaldatasource does with bytes a driver controls: the
// scrub of its texts and the result its child process hands back.
//
// The first byte chooses the password's length; the password (its bytes)
// and the text follow. Oracles: the scrub never lengthens a text; a
// password that cannot be an ordinary word (8 bytes or more, or one that
// is not letters only) is replaced whole between blanks, and where the text
// ends 4 bytes or more into it. The rest of the input, read as a child's
// result, either is refused or encodes back to the same bytes.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "portaladmin/portaladmin.h"

namespace {

// The password as a property value: braced, "}" doubled.
std::string braced(const std::string& password) {
  std::string out = "{";
  for (char c : password) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  return out + "}";
}

// A password the oracles can judge: printable, no blank or brace (its only
// forms are itself and its quotes doubled), and no ordinary word.
bool judgeable(const std::string& password) {
  if (password.empty()) return false;
  bool letters = true;
  for (unsigned char c : password) {
    if (c <= ' ' || c >= 0x7f || c == '{' || c == '}') return false;
    if (std::isalpha(c) == 0) letters = false;
  }
  return password.size() >= 8 || !letters;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t length = std::min<std::size_t>(data[0] % 24, size - 1);
  const std::string password(reinterpret_cast<const char*>(data) + 1, length);
  const std::string text(reinterpret_cast<const char*>(data) + 1 + length, size - 1 - length);
  const std::string connection = "DSN=a;UID=u;PWD=" + braced(password);

  const std::string scrubbed = padmin::scrubPasswords(text, connection);
  if (scrubbed.size() > text.size()) std::abort();
  if (judgeable(password)) {
    if (padmin::scrubPasswords("x " + password + " y", connection) != "x * y") std::abort();
    if (password.size() > 4 && padmin::scrubPasswords("x " + password.substr(0, 4), connection) != "x *") {
      std::abort();
    }
  }

  padmin::ConnectResult result;
  if (padmin::decodeConnectResult(text, result) && padmin::encodeConnectResult(result) != text) std::abort();
  return 0;
}
