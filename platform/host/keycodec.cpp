// Encoding of message-key parameters that hold the "@" field separator.
#include "tzn/msg.h"

// A parameter that starts with the escape character is encoded even without '@'; otherwise
// tznDecodeKeyParam would take its own first character for the marker and strip it.
std::string tznEncodeKeyParam(const std::string& param) {
  if (param.find('@') == std::string::npos &&
      (param.empty() || param[0] != TZN_KEY_PARAM_ESCAPE)) {
    return param;
  }
  std::string out(1, TZN_KEY_PARAM_ESCAPE);
  for (char c : param) {
    if (c == '%') {
      // Escaping '%' as well keeps a literal "%40" distinct: it travels as "%2540" and decodes to
      // "%40" again.
      out += "%25";
    } else if (c == '@') {
      out += "%40";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string tznDecodeKeyParam(const std::string& field) {
  if (field.empty() || field[0] != TZN_KEY_PARAM_ESCAPE) return field;
  std::string out;
  for (std::string::size_type i = 1; i < field.size(); ++i) {
    if (field.compare(i, 3, "%25") == 0) {
      out.push_back('%');
      // Skips the two digits; the loop's increment skips the '%'.
      i += 2;
    } else if (field.compare(i, 3, "%40") == 0) {
      out.push_back('@');
      i += 2;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}
