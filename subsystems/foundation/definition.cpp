// The definition grammar, the password keys and the masker.
#include "foundation/definition.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The position just past the "}" that closes the braced value opening at
// open, or npos when nothing closes it.
std::size_t braceEnd(std::string_view text, std::size_t open) {
  // Starts past the opening brace. In "{a}}b}" the pair at 2 and 3 is stepped over and the brace
  // at 5 closes, so the result is 6.
  for (std::size_t p = open + 1; p < text.size(); ++p) {
    if (text[p] != '}') continue;
    if (p + 1 < text.size() && text[p + 1] == '}') {
      ++p;
      continue;
    }
    return p + 1;
  }
  return std::string_view::npos;
}

}  // namespace

namespace tzn {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Trims only the two ends, so "p wd" keeps its inner blank and is no password key. The result is a
// view into the caller's text and must not outlive it.
std::string_view unpadded(std::string_view key) {
  while (!key.empty() && isBlank(key.front())) key.remove_prefix(1);
  while (!key.empty() && isBlank(key.back())) key.remove_suffix(1);
  return key;
}

// Folds ASCII letters only, whatever the locale; other bytes compare as they are.
char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowered(a[i]) != lowered(b[i])) return false;
  }
  return true;
}

// Calls f(part) for each non-empty part of text, in order.
template <typename F>
void forEachPart(std::string_view text, F f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t p = start;
    while (p < text.size() && text[p] != ';' && text[p] != '=') ++p;
    DefinitionPart part;
    if (p < text.size() && text[p] == '=') {
      // Counted from the start of the part, not of text, because key() and value() index
      // part.text.
      part.eq = p - start;
      std::size_t scanFrom = p + 1;
      if (scanFrom < text.size() && text[scanFrom] == '{') {
        const std::size_t closed = braceEnd(text, scanFrom);
        if (closed != std::string_view::npos) {
          scanFrom = closed;
        } else if (p > start && isPasswordKey(text.substr(start, p - start))) {
          // Leaves no ";" to find, so the part takes in the rest: "PWD={open;DSN=a" is one part,
          // while "SRV={;UID=a" still splits into two.
          scanFrom = text.size();
        }
      }
      p = text.find(';', scanFrom);
      if (p == std::string_view::npos) p = text.size();
    }
    if (p > start) {
      part.text = text.substr(start, p - start);
      f(part);
    }
    // Steps over the ";". After a part that reaches the end this is text.size() + 1, which also
    // ends the loop.
    start = p + 1;
  }
}

}  // namespace

DefinitionPart readDefinitionPart(std::string_view part) {
  DefinitionPart read;
  read.text = part;
  read.eq = part.find('=');
  return read;
}

bool unbracedValue(std::string_view value, std::string* text) {
  // Being closed is not enough: "{a}b}" closes after 3 of its 5 bytes and is refused.
  if (value.empty() || value[0] != '{' || braceEnd(value, 0) != value.size()) return false;
  // Built apart from *text, so value may itself be a view into *text.
  std::string inner;
  for (std::size_t k = 1; k + 1 < value.size(); ++k) {
    inner.push_back(value[k]);
    if (value[k] == '}') ++k;  // the first of a doubled "}"
  }
  *text = inner;
  return true;
}

// The parts are views into definition, whose text must outlive them.
std::vector<DefinitionPart> definitionParts(std::string_view definition) {
  std::vector<DefinitionPart> parts;
  forEachPart(definition, [&parts](const DefinitionPart& part) { parts.push_back(part); });
  return parts;
}

bool sameDefinitionKey(std::string_view a, std::string_view b) { return sameIgnoringCase(unpadded(a), unpadded(b)); }

std::string_view bareDefinitionKey(std::string_view key) { return unpadded(key); }

// FNV-1a over the trimmed, lowercased bytes. It must fold keys just as sameDefinitionKey does, or
// equal keys such as " pwd" and "PWD" would hash differently.
std::size_t definitionKeyHash(std::string_view key) {
  std::uint64_t h = 14695981039346656037ull;
  for (char c : unpadded(key)) h = (h ^ static_cast<unsigned char>(lowered(c))) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

bool isPasswordKey(std::string_view key) {
  const std::string_view bare = unpadded(key);
  return sameIgnoringCase(bare, "PWD") || sameIgnoringCase(bare, "PASSWORD");
}

bool isPasswordKey(const TZN::String& key) { return isPasswordKey(key.view()); }

// A null key counts as empty, hence as no password key. The explicit string_view picks the view
// overload; a plain pointer would call this one again.
bool isPasswordKey(const char* key) { return isPasswordKey(std::string_view(key != nullptr ? key : "")); }

bool isSecretKey(std::string_view key) { return isPasswordKey(key) || sameIgnoringCase(unpadded(key), "UID"); }

TZN::String maskCredentials(std::string_view text, MaskMode mode) {
  std::string out = replacePartValues(
      text, [mode](std::string_view key) { return mode == MASK_TRACE ? isSecretKey(key) : isPasswordKey(key); },
      [](std::string_view) { return std::string("*"); });
  // Escaping comes after masking, so the parts are split on the original bytes.
  if (mode == MASK_DISPLAY) out = TZN::terminalSafe(out);
  return TZN::String(out);
}

}  // namespace tzn

void splitPropertyList(const TZN::String& definition, TZN::Array<TZN::String>& parts) {
  for (const tzn::DefinitionPart& part : tzn::definitionParts(definition.view())) {
    // A definition of many parts is not moved once per part.
    TZN::appendDoubling(parts, TZN::String(part.text.data(), static_cast<unsigned int>(part.text.size())));
  }
}

int definitionTextForm(const TZN::String& text, unsigned int valueStart) {
  const std::string_view p = text.view();
  // substr throws for a start beyond the end, so a larger valueStart is cut to the size and the
  // value is empty.
  if (valueStart > p.size()) valueStart = static_cast<unsigned int>(p.size());
  std::size_t rest = valueStart;
  if (valueStart < p.size() && p[valueStart] == '{') {
    rest = braceEnd(p, valueStart);
    // Decided before the separator checks: "PWD={ab;cd" reports the open brace, not its ";".
    if (rest == std::string_view::npos) return TEXT_FORM_UNCLOSED_BRACE;
  }
  // Before the value (the key) and after a braced one: no separator.
  if (p.substr(0, valueStart).find(';') != std::string_view::npos) return TEXT_FORM_BARE_SEPARATOR;
  if (p.substr(rest).find(';') != std::string_view::npos) return TEXT_FORM_BARE_SEPARATOR;
  return TEXT_FORM_OK;
}
