// Telling what is wrong with an environment file: the line that was meant
// to be a key's. Only failure paths call this, so it favours plainness
// over speed.
#include <cctype>
#include <cstring>

#include "configfile/configfile.h"
#include "tzn/tznfile.h"

namespace {

constexpr const char kByteOrderMark[] = "\xEF\xBB\xBF";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

int findLookAlikeKeyLine(const TZN::Array<TZN::String>& lines, const TZN::String& keyName) {
  const std::size_t keyLength = keyName.length();
  for (unsigned int i = 0; i < lines.getSize(); ++i) {
    const TZN::String& line = lines[i];
    const char* text = line.data();
    std::size_t length = line.length();
    if (length >= 3 && std::memcmp(text, kByteOrderMark, 3) == 0) {
      text += 3;
      length -= 3;
    }
    if (length == 0 || text[0] == '#') continue;
    const char* eq = static_cast<const char*>(std::memchr(text, '=', length));
    if (eq == nullptr) continue;
    const char* begin = text;
    const char* end = eq;
    while (begin < end && isBlank(*begin)) ++begin;
    while (end > begin && isBlank(end[-1])) --end;
    if (static_cast<std::size_t>(end - begin) != keyLength) continue;
    bool same = true;
    for (std::size_t k = 0; k < keyLength && same; ++k) {
      same = std::toupper(static_cast<unsigned char>(begin[k])) ==
             std::toupper(static_cast<unsigned char>(keyName.data()[k]));
    }
    if (same) return static_cast<int>(i);
  }
  return -1;
}

