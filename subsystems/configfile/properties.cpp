// Splitting a definition into its KEY=VALUE parts, braced values kept whole,
// and telling whether a text can stand in one.
#include <cstring>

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
    if (p > start) {
      // A definition of many parts is not moved once per part.
      TZN::appendDoubling(parts, TZN::String(text + start, p - start));
    }
    start = p + 1;
  }
}

int definitionTextForm(const TZN::String& text, unsigned int valueStart) {
  const char* p = text.data();
  const unsigned int size = text.length();
  if (valueStart > size) valueStart = size;
  unsigned int rest = valueStart;
  if (valueStart < size && p[valueStart] == '{') {
    bool closed = false;
    for (unsigned int i = valueStart + 1; i < size && !closed; ++i) {
      if (p[i] != '}') continue;
      if (i + 1 < size && p[i + 1] == '}') {
        ++i;
        continue;
      }
      rest = i + 1;
      closed = true;
    }
    if (!closed) return TEXT_FORM_UNCLOSED_BRACE;
  }
  // Before the value (the key) and after a braced one: no separator.
  if (std::memchr(p, ';', valueStart) != nullptr) return TEXT_FORM_BARE_SEPARATOR;
  if (std::memchr(p + rest, ';', size - rest) != nullptr) return TEXT_FORM_BARE_SEPARATOR;
  return TEXT_FORM_OK;
}
