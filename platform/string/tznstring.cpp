// StringTokenizer: the string library's splitter that yields no empty tokens.
#include "tzn/tznstring.h"

int StringTokenizer::countTokens() const {
  int count = 0;
  std::string::size_type p = text_.find_first_not_of(delimiters_, pos_);
  while (p != std::string::npos) {
    ++count;
    p = text_.find_first_of(delimiters_, p);
    if (p == std::string::npos) break;
    p = text_.find_first_not_of(delimiters_, p);
  }
  return count;
}

bool StringTokenizer::hasMoreTokens() const {
  return pos_ < text_.size() && text_.find_first_not_of(delimiters_, pos_) != std::string::npos;
}

TZN::String StringTokenizer::nextToken() {
  const std::string::size_type start = pos_ < text_.size() ? text_.find_first_not_of(delimiters_, pos_)
                                                           : std::string::npos;
  if (start == std::string::npos) {
    pos_ = text_.size();
    return TZN::String();
  }
  std::string::size_type end = text_.find_first_of(delimiters_, start);
  if (end == std::string::npos) end = text_.size();
  pos_ = end;
  return TZN::String(text_.substr(start, end - start));
}
