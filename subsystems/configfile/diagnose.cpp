// Telling what is wrong with an environment file: the line that was meant
// to be a key's. Only failure paths call this, so it favours plainness
// over speed.
#include <cctype>
#include <string_view>

#include "configfile/configfile.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

int findLookAlikeKeyLine(const TZN::Array<TZN::String>& lines, const TZN::String& keyName) {
  const std::string_view wanted = keyName.view();
  for (unsigned int i = 0; i < lines.getSize(); ++i) {
    const EnvLine line = readStoreLine(lines, i);
    if (line.text.empty() || line.comment() || line.eq == std::string_view::npos) continue;
    std::string_view key = line.text.substr(0, line.eq);
    while (!key.empty() && isBlank(key.front())) key.remove_prefix(1);
    while (!key.empty() && isBlank(key.back())) key.remove_suffix(1);
    if (key.size() != wanted.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < wanted.size() && same; ++k) {
      same = std::toupper(static_cast<unsigned char>(key[k])) == std::toupper(static_cast<unsigned char>(wanted[k]));
    }
    if (same) return static_cast<int>(i);
  }
  return -1;
}

MissingList whyNoList(const TZN::Array<TZN::String>& lines, const FileLineNumbers& numbers) {
  MissingList missing;
  const TZN::String list(kDsnListKey);
  const int at = findLookAlikeKeyLine(lines, list);
  if (at < 0) return missing;
  const unsigned int index = static_cast<unsigned int>(at);
  missing.fileLine = numbers.of(index);
  // The key as written, read as the store reads it: without a byte order
  // mark an editor put before it.
  TZN::String value;
  splitStoreLine(lines, index, missing.key, value);
  missing.number = missing.key == list ? "053E" : "052E";
  return missing;
}
