// Telling what is wrong with an environment file: the line that was meant
// to be a key's, and the line number an editor shows for a line of the
// store. Only failure paths call these, so they favour plainness over
// speed (fileLineNumber reads the file again).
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

int fileLineNumber(const TZN::String& path, const TZN::String& line) {
  const TZN::String contents = readFile(path);
  const char* text = contents.data();
  const std::size_t size = contents.length();
  std::size_t start = 0;
  int number = 1;
  while (start <= size && size > 0) {
    const char* nl = static_cast<const char*>(std::memchr(text + start, '\n', size - start));
    std::size_t end = nl != nullptr ? static_cast<std::size_t>(nl - text) : size;
    const std::size_t next = end + 1;
    // A CR before the line feed belongs to the line end.
    std::size_t length = end - start;
    if (length == line.length() + 1 && text[end - 1] == '\r') --length;
    if (length == line.length() && std::memcmp(text + start, line.data(), length) == 0) return number;
    if (nl == nullptr) break;
    start = next;
    ++number;
  }
  return 0;
}
