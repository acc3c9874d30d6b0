// The platform string library: the text type TZN::String, its temporary
// NUL-terminated holder TZN::CharStar and the tokenizer StringTokenizer.
//
// TZN::String is a value type over bytes; copies are independent and no
// encoding is assumed. Positions and lengths are 32-bit unsigned; find()
// returns TZN::String::npos (all ones) when nothing is found. Equality is
// exact and case-sensitive: passwords and user names compare byte for byte.
//
// StringTokenizer never yields empty tokens: leading, trailing and repeated
// delimiters are skipped. Callers rely on that to drop empty lines and
// empty list items.
#ifndef TZN_TZNSTRING_H
#define TZN_TZNSTRING_H

#include <cctype>
#include <cstring>
#include <string>

namespace TZN {

// Holds a NUL-terminated copy of a string's text. The pointer it gives is
// valid until the holder is destroyed, which for a temporary is the end of
// the full expression: printf("%s", s.c_str().get()) is safe.
class CharStar {
 public:
  explicit CharStar(const std::string& text) : text_(text) {}
  operator char*() { return &text_[0]; }
  char* get() { return &text_[0]; }

 private:
  std::string text_;
};

class String {
 public:
  static constexpr unsigned int npos = 0xFFFFFFFFu;

  String() = default;
  String(const char* text) : text_(text != nullptr ? text : "") {}  // NOLINT: implicit by design
  String(const char* text, unsigned int length) : text_(text, length) {}
  explicit String(std::string text) : text_(std::move(text)) {}

  String& operator=(const char* text) {
    assign(text);
    return *this;
  }
  // Replaces the contents with a NUL-terminated text (null counts as empty).
  void assign(const char* text) { text_.assign(text != nullptr ? text : ""); }
  void assign(const char* text, unsigned int length) { text_.assign(text, length); }

  String& append(const String& other) {
    text_.append(other.text_);
    return *this;
  }
  String& append(const char* text) {
    if (text != nullptr) text_.append(text);
    return *this;
  }
  String& append(const char* text, unsigned int length) {
    text_.append(text, length);
    return *this;
  }
  String& append(char c) {
    text_.push_back(c);
    return *this;
  }

  unsigned int length() const { return static_cast<unsigned int>(text_.size()); }
  bool empty() const { return text_.empty(); }
  void clear() { text_.clear(); }
  void reserve(unsigned int capacity) { text_.reserve(capacity); }

  // Drops the text from pos on; a pos at or past the end changes nothing.
  void erase(unsigned int pos) {
    if (pos < text_.size()) text_.erase(pos);
  }
  // The text from pos on (count characters at most); empty past the end.
  String substr(unsigned int pos) const {
    return pos < text_.size() ? String(text_.substr(pos)) : String();
  }
  String substr(unsigned int pos, unsigned int count) const {
    return pos < text_.size() ? String(text_.substr(pos, count)) : String();
  }
  // Upper-cases ASCII letters in place; other bytes are kept.
  void toUpper() {
    for (char& c : text_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }

  unsigned int find(char c, unsigned int start = 0) const { return pos(text_.find(c, start)); }
  unsigned int find(const String& s, unsigned int start = 0) const {
    return pos(text_.find(s.text_, start));
  }
  unsigned int find(const char* s, unsigned int start = 0) const {
    return pos(text_.find(s != nullptr ? s : "", start));
  }

  // A NUL-terminated copy of the text.
  CharStar c_str() const { return CharStar(text_); }
  // The text without a copy; valid until the string next changes.
  const char* data() const { return text_.c_str(); }
  const std::string& str() const { return text_; }
  // The byte at i; i must be below length().
  char at(unsigned int i) const { return text_[i]; }

  int operator==(const String& other) const { return text_ == other.text_ ? 1 : 0; }
  int operator==(const char* other) const {
    return text_ == (other != nullptr ? other : "") ? 1 : 0;
  }
  int operator!=(const String& other) const { return text_ != other.text_ ? 1 : 0; }
  int operator!=(const char* other) const { return (*this == other) ? 0 : 1; }

 private:
  static unsigned int pos(std::string::size_type p) {
    return p == std::string::npos ? npos : static_cast<unsigned int>(p);
  }
  std::string text_;
};

inline String operator+(const String& a, const String& b) {
  String r(a);
  r.append(b);
  return r;
}
inline String operator+(const String& a, const char* b) {
  String r(a);
  r.append(b);
  return r;
}
inline String operator+(const char* a, const String& b) {
  String r(a);
  r.append(b);
  return r;
}

}  // namespace TZN

// Splits a text into tokens at any of the delimiter characters. Both texts
// are copied. countTokens() counts the tokens not yet taken; nextToken()
// returns an empty string when none is left (callers test first).
class StringTokenizer {
 public:
  StringTokenizer(const TZN::String& text, const TZN::String& delimiters)
      : text_(text.str()), delimiters_(delimiters.str()) {}

  int countTokens() const;
  bool hasMoreTokens() const;
  TZN::String nextToken();

 private:
  std::string text_;
  std::string delimiters_;
  std::string::size_type pos_ = 0;
};

#endif  // TZN_TZNSTRING_H
