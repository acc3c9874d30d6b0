// Splitting a definition into its KEY=VALUE parts, braced values kept whole.
#include "configfile/configfile.h"

void splitPropertyList(const TZN::String& definition, TZN::Array<TZN::String>& parts) {
  const char* text = definition.data();
  const unsigned int size = definition.length();
  unsigned int start = 0;
  while (start < size) {
    unsigned int p = start;
    while (p < size && text[p] != ';' && text[p] != '=') ++p;
    if (p < size && text[p] == '=' && p + 1 < size && text[p + 1] == '{') {
      // A braced value ends at the first "}" that is not doubled; what
      // follows it up to the next ";" still belongs to the part, as the
      // driver manager would read it.
      p += 2;
      while (p < size) {
        if (text[p] == '}') {
          if (p + 1 < size && text[p + 1] == '}') {
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        ++p;
      }
    }
    while (p < size && text[p] != ';') ++p;
    if (p > start) parts.append(TZN::String(text + start, p - start));
    start = p + 1;
  }
}
