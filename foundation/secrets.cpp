// Masking of PWD and UID values in trace texts.
#include "foundation/secrets.h"

#include <strings.h>

namespace tzn {

bool isPasswordKey(const TZN::String& key) { return strcasecmp(key.data(), "PWD") == 0; }

bool isSecretKey(const TZN::String& key) {
  return isPasswordKey(key) || strcasecmp(key.data(), "UID") == 0;
}

TZN::String maskSecrets(const TZN::String& text) {
  // Walk the ';'-separated items in place so separators, empty items and
  // malformed items survive exactly; only secret values change.
  const std::string& in = text.str();
  std::string out;
  out.reserve(in.size());
  std::string::size_type start = 0;
  while (start <= in.size()) {
    std::string::size_type end = in.find(';', start);
    if (end == std::string::npos) end = in.size();
    const std::string item = in.substr(start, end - start);
    const std::string::size_type eq = item.find('=');
    if (eq != std::string::npos && eq > 0 && eq + 1 < item.size() &&
        isSecretKey(TZN::String(item.substr(0, eq)))) {
      out.append(item, 0, eq + 1);
      out.push_back('*');
    } else {
      out.append(item);
    }
    if (end == in.size()) break;
    out.push_back(';');
    start = end + 1;
  }
  return TZN::String(out);
}

}  // namespace tzn
