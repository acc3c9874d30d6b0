// Masking of PWD and UID values in trace texts and messages.
#include "foundation/secrets.h"

#include <strings.h>

#include <string>
#include <string_view>

namespace tzn {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool sameIgnoringCase(std::string_view a, const char* b) {
  const std::size_t n = std::char_traits<char>::length(b);
  return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

bool passwordKey(std::string_view key) { return sameIgnoringCase(trimmed(key), "PWD"); }
bool secretKey(std::string_view key) { return passwordKey(key) || sameIgnoringCase(trimmed(key), "UID"); }

// The position just past the "}" that closes the braced value opening at
// open, or npos when it is never closed.
std::size_t braceEnd(std::string_view text, std::size_t open) {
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

// Walks the ';'-separated items in place so separators, empty items and
// malformed items survive exactly; only the values of secret keys change.
TZN::String maskWith(const TZN::String& text, bool (*secret)(std::string_view)) {
  const std::string_view in = text.view();
  std::string out;
  out.reserve(in.size());
  std::size_t start = 0;
  for (;;) {
    std::size_t p = start;
    while (p < in.size() && in[p] != ';' && in[p] != '=') ++p;
    std::size_t end = p;
    if (p < in.size() && in[p] == '=') {
      const std::string_view key = in.substr(start, p - start);
      const bool hidden = secret(key);
      const std::size_t valueStart = p + 1;
      std::size_t scanFrom = valueStart;
      if (valueStart < in.size() && in[valueStart] == '{') {
        const std::size_t closed = braceEnd(in, valueStart);
        // An unclosed brace hides the rest of a password; for any other
        // key it is an ordinary character, so that a password pair after
        // it is still found.
        if (closed != std::string_view::npos) {
          scanFrom = closed;
        } else if (hidden) {
          scanFrom = in.size();
        }
      }
      end = in.find(';', scanFrom);
      if (end == std::string_view::npos) end = in.size();
      if (hidden && end > valueStart) {
        out.append(in.substr(start, valueStart - start));
        out.push_back('*');
      } else {
        out.append(in.substr(start, end - start));
      }
    } else {
      out.append(in.substr(start, end - start));
    }
    if (end >= in.size()) break;
    out.push_back(';');
    start = end + 1;
  }
  return TZN::String(out);
}

}  // namespace

bool isPasswordKey(const TZN::String& key) { return passwordKey(key.view()); }

bool isSecretKey(const TZN::String& key) { return secretKey(key.view()); }

TZN::String maskSecrets(const TZN::String& text) { return maskWith(text, secretKey); }

TZN::String maskPasswords(const TZN::String& text) { return maskWith(text, passwordKey); }

}  // namespace tzn
