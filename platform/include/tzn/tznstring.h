// The platform string library: the text type TZN::String, its temporary
// NUL-terminated holder TZN::CharStar, the tokenizer StringTokenizer and
// TZN::ByteScanner, which finds the delimiters of a split.
//
// TZN::String is a value type over bytes; copies are independent and no
// encoding is assumed. Texts of up to 15 bytes live in the string itself;
// longer ones in a reference-counted block that copies (and the pieces of a
// split, see forEachPiece) share until one of them changes, so copying a
// long text or splitting a file into lines allocates once, not per copy.
// Positions and lengths are 32-bit unsigned; find() returns
// TZN::String::npos (all ones) when nothing is found. Equality is
// exact and case-sensitive: passwords and user names compare byte for byte.
//
// StringTokenizer never yields empty tokens: leading, trailing and repeated
// delimiters are skipped. Callers rely on that to drop empty lines and
// empty list items.
#ifndef TZN_TZNSTRING_H
#define TZN_TZNSTRING_H

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace TZN {

// Holds a NUL-terminated copy of a string's text. The pointer it gives is
// valid until the holder is destroyed, which for a temporary is the end of
// the full expression: printf("%s", s.c_str().get()) is safe.
class CharStar {
 public:
  explicit CharStar(const std::string& text) : text_(text) {}
  CharStar(const char* text, std::size_t length) : text_(text, length) {}
  operator char*() { return &text_[0]; }
  char* get() { return &text_[0]; }

 private:
  std::string text_;
};

// Gives, in order, the positions of one byte value in a text. A text of
// many short lines holds a delimiter every few dozen bytes, where a memchr
// call per piece costs more in its set-up than in its search; this compares
// 16 bytes at a time (SSE2, every x86-64 processor) and hands out the
// positions found in each. Elsewhere it is memchr per position.
class ByteScanner {
 public:
  ByteScanner(const char* data, std::size_t size, char byte) : data_(data), size_(size), byte_(byte) {}

  // The position of the next such byte after the ones already given, or
  // the text's size when none is left. The bytes already given may be
  // overwritten meanwhile (the scan has read past them).
  std::size_t next() {
#if defined(__SSE2__)
    while (mask_ == 0) {
      if (loaded_ >= size_) return size_;
      base_ = loaded_;
      mask_ = maskAt(base_);
      loaded_ = base_ + 16;
    }
    const std::size_t at = base_ + static_cast<std::size_t>(__builtin_ctz(mask_));
    mask_ &= mask_ - 1;
    return at;
#else
    if (loaded_ >= size_) return size_;
    const void* found = std::memchr(data_ + loaded_, byte_, size_ - loaded_);
    const std::size_t at = found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - data_) : size_;
    loaded_ = at + 1;
    return at;
#endif
  }

 private:
#if defined(__SSE2__)
  // Bit i: the byte at from + i is the wanted one (only bytes of the text).
  unsigned int maskAt(std::size_t from) const {
    if (size_ - from >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data_ + from));
      return static_cast<unsigned int>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(byte_))));
    }
    unsigned int mask = 0;
    for (std::size_t i = 0; from + i < size_; ++i) mask |= static_cast<unsigned int>(data_[from + i] == byte_) << i;
    return mask;
  }
  std::size_t base_ = 0;    // where the bytes of mask_ start
  unsigned int mask_ = 0;   // positions found and not yet given
#endif
  const char* data_;
  std::size_t size_;
  char byte_;
  std::size_t loaded_ = 0;  // the bytes before this were searched
};

class String {
 public:
  static constexpr unsigned int npos = 0xFFFFFFFFu;

  String() noexcept : data_(buf_), size_(0), cap_(kInlineCapacity) { buf_[0] = '\0'; }
  String(const char* text) : String() {  // NOLINT: implicit by design
    assignBytes(text != nullptr ? text : "", lengthOf(text));
  }
  String(const char* text, unsigned int length) : String() { assignBytes(text, length); }
  explicit String(const std::string& text) : String() { assignBytes(text.data(), sizeOf(text.size())); }
  String(const String& other) : String() { copyFrom(other); }
  String(String&& other) noexcept : String() { moveFrom(other); }
  ~String() { release(); }

  String& operator=(const String& other) {
    if (this != &other) {
      String copy(other);
      swap(copy);
    }
    return *this;
  }
  String& operator=(String&& other) noexcept {
    if (this != &other) {
      release();
      setEmpty();
      moveFrom(other);
    }
    return *this;
  }
  String& operator=(const char* text) {
    assign(text);
    return *this;
  }
  void swap(String& other) noexcept;

  // Replaces the contents with a NUL-terminated text (null counts as empty).
  void assign(const char* text) { assignBytes(text != nullptr ? text : "", lengthOf(text)); }
  void assign(const char* text, unsigned int length) { assignBytes(text, length); }

  String& append(const String& other) {
    appendBytes(other.data_, other.size_);
    return *this;
  }
  String& append(const char* text) {
    if (text != nullptr) appendBytes(text, lengthOf(text));
    return *this;
  }
  String& append(const char* text, unsigned int length) {
    appendBytes(text, length);
    return *this;
  }
  String& append(char c) {
    appendBytes(&c, 1);
    return *this;
  }

  unsigned int length() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();
  void reserve(unsigned int capacity);

  // Drops the text from pos on; a pos at or past the end changes nothing.
  void erase(unsigned int pos);
  // The text from pos on (count characters at most); empty past the end.
  String substr(unsigned int pos) const { return pos < size_ ? String(data_ + pos, size_ - pos) : String(); }
  String substr(unsigned int pos, unsigned int count) const {
    return pos < size_ ? String(data_ + pos, count < size_ - pos ? count : size_ - pos) : String();
  }
  // Upper-cases ASCII letters in place; other bytes are kept.
  void toUpper();

  unsigned int find(char c, unsigned int start = 0) const;
  unsigned int find(const String& s, unsigned int start = 0) const {
    return findBytes(s.data_, s.size_, start);
  }
  unsigned int find(const char* s, unsigned int start = 0) const {
    return findBytes(s != nullptr ? s : "", lengthOf(s), start);
  }

  // A NUL-terminated copy of the text.
  CharStar c_str() const { return CharStar(data_, size_); }
  // The text without a copy, NUL-terminated; valid until the string next
  // changes.
  const char* data() const { return data_; }
  // A copy of the text.
  std::string str() const { return std::string(data_, size_); }
  // The text without a copy; valid until the string next changes.
  std::string_view view() const { return std::string_view(data_, size_); }
  // The byte at i; i must be below length().
  char at(unsigned int i) const { return data_[i]; }

  // Makes the string length bytes long and returns where to write them: the
  // bytes are unspecified until written (for filling from a file without
  // first clearing the memory). The pointer is valid until the string next
  // changes; data() stays NUL-terminated. Fill the bytes before copying the
  // string: a copy shares them, so writing through the pointer afterwards
  // would change the copy too.
  char* overwrite(unsigned int length);
  // Shortens the string to length bytes (at most its length).
  void shrinkTo(unsigned int length);

  // Empties every string of [first, last), giving up the blocks they hold
  // with one reference count update per run of neighbours that share a
  // block, where destroying them one by one updates it once per string: the
  // pieces of a split file are such a run. Used by containers of strings
  // before they destroy their elements.
  static void releaseAll(String* first, String* last) noexcept;

  // Calls add(String&&) for every non-empty piece of text between delimiter
  // bytes, in order. The pieces do not hold a copy each: they share one
  // block holding the text, with every delimiter replaced by NUL so each
  // piece is NUL-terminated in place. From an rvalue text that holds its
  // bytes alone, the block is the text's own buffer; otherwise it is one
  // copy of the text. An rvalue text is left empty either way. The pieces
  // behave as any other string (a change to one gives it a buffer of its
  // own).
  template <typename F>
  static void forEachPiece(const String& text, char delimiter, F add) {
    String block = blockCopyOf(text);
    block.splitInPlace(delimiter, add);
  }
  template <typename F>
  static void forEachPiece(String&& text, char delimiter, F add) {
    String block = blockFrom(std::move(text));
    block.splitInPlace(delimiter, add);
  }
  // The number of pieces forEachPiece gives for text and delimiter.
  static unsigned int countPieces(const String& text, char delimiter) {
    ByteScanner scan(text.data_, text.size_, delimiter);
    unsigned int count = 0;
    std::size_t start = 0;
    for (;;) {
      const std::size_t stop = scan.next();
      if (stop > start) ++count;
      if (stop >= text.size_) return count;
      start = stop + 1;
    }
  }

  int operator==(const String& other) const { return equalBytes(other.data_, other.size_) ? 1 : 0; }
  int operator==(const char* other) const {
    return equalBytes(other != nullptr ? other : "", lengthOf(other)) ? 1 : 0;
  }
  int operator!=(const String& other) const { return (*this == other) ? 0 : 1; }
  int operator!=(const char* other) const { return (*this == other) ? 0 : 1; }

 private:
  struct Block;  // a reference-counted buffer; see tznstring.cpp
  static Block* newBlock(unsigned int capacity);

  // Texts of up to 15 bytes live in buf_; longer ones in a Block, which
  // copies of the string share until one of them changes. cap_ is what
  // the string may fill without a new buffer (kInlineCapacity in buf_), or
  // kView when data_ points into a block the string only looks at.
  static constexpr unsigned int kInlineCapacity = 15;
  static constexpr unsigned int kView = 0xFFFFFFFFu;

  static unsigned int lengthOf(const char* text) { return text != nullptr ? sizeOf(std::strlen(text)) : 0u; }
  static unsigned int sizeOf(std::size_t n);
  bool isInline() const { return data_ == buf_; }
  void setEmpty() noexcept {
    data_ = buf_;
    size_ = 0;
    cap_ = kInlineCapacity;
    buf_[0] = '\0';
  }
  bool equalBytes(const char* text, unsigned int length) const {
    return size_ == length && (length == 0 || std::memcmp(data_, text, length) == 0);
  }
  unsigned int findBytes(const char* s, unsigned int length, unsigned int start) const;
  void copyFrom(const String& other);
  // Takes other's text; this string must be empty and inline.
  void moveFrom(String& other) noexcept {
    if (other.isInline()) {
      // The whole buffer: a fixed-size copy is cheaper than one of the
      // text's length.
      std::memcpy(buf_, other.buf_, sizeof buf_);
      size_ = other.size_;
    } else {
      data_ = other.data_;
      size_ = other.size_;
      cap_ = other.cap_;
      block_ = other.block_;
    }
    other.setEmpty();
  }
  void release() noexcept {
    if (!isInline()) releaseBlock();
  }
  void releaseBlock() noexcept;
  // References to this string's block handed out (grantRefs) ahead of the
  // views that hold them (viewHolding), and given back when not used.
  void grantRefs(unsigned int count) const;
  void dropRefs(unsigned int count) const;
  String viewHolding(unsigned int offset, unsigned int length) const {
    String view;
    view.data_ = data_ + offset;
    view.size_ = length;
    view.cap_ = kView;
    view.block_ = block_;
    return view;
  }
  void assignBytes(const char* text, unsigned int length);
  void appendBytes(const char* text, unsigned int length);
  bool writable() const;
  // What the string can hold in place: kInlineCapacity or its block's.
  unsigned int room() const;
  // Gives the string fresh storage of its own for capacity bytes (inline
  // when that is small enough) holding keepLength bytes copied from keep,
  // which may lie in the old storage.
  void replaceWith(unsigned int capacity, const char* keep, unsigned int keepLength);
  // A copy of text in a block of its own, whatever its length.
  static String blockCopyOf(const String& text);
  // text itself when it holds its bytes alone in a block, else a copy (text
  // is left empty).
  static String blockFrom(String&& text);

  // For a string that holds its block alone: replaces each delimiter with
  // NUL and hands every non-empty piece (a view, or an inline copy when
  // short) to add. The views' references are taken from the block in
  // batches rather than one atomic step per piece.
  template <typename F>
  void splitInPlace(char delimiter, F& add) {
    constexpr unsigned int kBatch = 1024;
    struct Grant {
      const String& block;
      unsigned int left;
      ~Grant() {
        if (left > 0) block.dropRefs(left);
      }
    } grant{*this, 0};
    ByteScanner scan(data_, size_, delimiter);
    unsigned int pos = 0;
    while (pos < size_) {
      const unsigned int stop = static_cast<unsigned int>(scan.next());
      if (stop < size_) data_[stop] = '\0';
      const unsigned int length = stop - pos;
      if (length > kInlineCapacity) {
        if (grant.left == 0) {
          grantRefs(kBatch);
          grant.left = kBatch;
        }
        --grant.left;
        add(viewHolding(pos, length));
      } else if (length > 0) {
        add(String(data_ + pos, length));
      }
      pos = stop + 1;
    }
  }

  char* data_;
  unsigned int size_;
  unsigned int cap_;
  union {
    char buf_[kInlineCapacity + 1];
    Block* block_;
  };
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

// text made safe to print on a terminal: every control character (bytes
// 0x00 to 0x1f and 0x7f, and the C1 controls U+0080 to U+009F in UTF-8) is
// written as "\x" and two lower-case hex digits, so a value holding
// ESC[31m shows as \x1b[31m instead of recolouring the screen. Every other
// byte, a backslash included, is kept, so applying it twice changes
// nothing more. For everything printed as plain text; machine output (JSON)
// keeps the exact bytes instead.
std::string terminalSafe(std::string_view text);

}  // namespace TZN

// Splits a text into tokens at any of the delimiter characters. Both texts
// are copied. countTokens() counts the tokens not yet taken; nextToken()
// returns an empty string when none is left (callers test first).
class StringTokenizer {
 public:
  StringTokenizer(const TZN::String& text, const TZN::String& delimiters);

  int countTokens() const;
  bool hasMoreTokens() const;
  TZN::String nextToken();

 private:
  bool isDelimiter(char c) const {
    const unsigned int b = static_cast<unsigned char>(c);
    return ((delimiters_[b >> 6] >> (b & 63u)) & 1u) != 0;
  }
  // The first position at or after p that is not a delimiter / that is one
  // (the text's size when there is none).
  std::size_t skipDelimiters(std::size_t p) const;
  std::size_t skipToken(std::size_t p) const;

  std::string text_;
  unsigned long long delimiters_[4] = {0, 0, 0, 0};  // one bit per byte value
  std::size_t pos_ = 0;
};

#endif  // TZN_TZNSTRING_H
