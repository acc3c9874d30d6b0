// TZN::String's storage, and StringTokenizer: the string library's
// splitter that yields no empty tokens.
#include "tzn/tznstring.h"

#include <atomic>
#include <new>
#include <stdexcept>

namespace TZN {

// A heap buffer of text and a NUL, shared by the strings that hold or view
// it; the last one to let go frees it. Its capacity is kept by the owning
// strings (cap_).
struct String::Block {
  std::atomic<unsigned int> refs;
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

String::Block* String::newBlock(unsigned int capacity) {
  void* memory = ::operator new(sizeof(Block) + static_cast<std::size_t>(capacity) + 1u);
  return new (memory) Block{{1u}};
}

unsigned int String::sizeOf(std::size_t n) {
  if (n >= kView) throw std::length_error("TZN::String: text too long");
  return static_cast<unsigned int>(n);
}

void String::releaseBlock() noexcept {
  if (block_->refs.fetch_sub(1u, std::memory_order_acq_rel) == 1u) {
    block_->~Block();
    ::operator delete(block_);
  }
}

void String::releaseAll(String* first, String* last) noexcept {
  while (first != last) {
    if (first->isInline()) {
      first->setEmpty();
      ++first;
      continue;
    }
    Block* const block = first->block_;
    unsigned int run = 0;
    // block_ shares its bytes with buf_, so it is read before setEmpty.
    for (; first != last && !first->isInline() && first->block_ == block; ++first) {
      first->setEmpty();
      ++run;
    }
    if (block->refs.fetch_sub(run, std::memory_order_acq_rel) == run) {
      block->~Block();
      ::operator delete(block);
    }
  }
}

void String::grantRefs(unsigned int count) const { block_->refs.fetch_add(count, std::memory_order_relaxed); }

// The string itself still holds a reference, so this never frees the block.
void String::dropRefs(unsigned int count) const { block_->refs.fetch_sub(count, std::memory_order_relaxed); }

void String::copyFrom(const String& other) {
  if (other.isInline()) {
    std::memcpy(buf_, other.buf_, other.size_ + 1u);
    size_ = other.size_;
    return;
  }
  other.block_->refs.fetch_add(1u, std::memory_order_relaxed);
  data_ = other.data_;
  size_ = other.size_;
  cap_ = other.cap_;
  block_ = other.block_;
}

void String::swap(String& other) noexcept {
  if (this == &other) return;
  String held(std::move(other));
  other.moveFrom(*this);
  moveFrom(held);
}

// A string that may be written in place: inline, or the only holder of a
// block it owns (not a view).
bool String::writable() const {
  return isInline() || (cap_ != kView && block_->refs.load(std::memory_order_acquire) == 1u);
}

// A view owns no room of its own: it can hold just its text.
unsigned int String::room() const {
  if (isInline()) return kInlineCapacity;
  return cap_ == kView ? size_ : cap_;
}

void String::replaceWith(unsigned int capacity, const char* keep, unsigned int keepLength) {
  String fresh;
  if (capacity > kInlineCapacity) {
    Block* block = newBlock(capacity);
    fresh.data_ = block->bytes();
    fresh.cap_ = capacity;
    fresh.block_ = block;
  }
  if (keepLength > 0) std::memcpy(fresh.data_, keep, keepLength);
  fresh.size_ = keepLength;
  fresh.data_[keepLength] = '\0';
  swap(fresh);
}

void String::assignBytes(const char* text, unsigned int length) {
  if (writable() && length <= room()) {
    if (length > 0) std::memmove(data_, text, length);
    size_ = length;
    data_[length] = '\0';
    return;
  }
  // text may lie in the old buffer, which lives until the swap is done.
  replaceWith(length, text, length);
}

void String::appendBytes(const char* text, unsigned int length) {
  if (length == 0) return;
  const unsigned int need = sizeOf(static_cast<std::size_t>(size_) + length);
  if (writable() && need <= room()) {
    std::memmove(data_ + size_, text, length);
    size_ = need;
    data_[need] = '\0';
    return;
  }
  // Grows geometrically, so appending piece by piece stays linear. A string
  // that shares its block grows from its text, not from the block's room.
  std::size_t capacity = static_cast<std::size_t>(writable() ? room() : size_) * 2u;
  if (capacity < need) capacity = need;
  if (capacity >= kView) capacity = kView - 1u;
  String grown;
  grown.replaceWith(static_cast<unsigned int>(capacity), data_, size_);
  std::memcpy(grown.data_ + size_, text, length);
  grown.size_ = need;
  grown.data_[need] = '\0';
  swap(grown);
}

void String::clear() {
  if (writable()) {
    size_ = 0;
    data_[0] = '\0';
    return;
  }
  release();
  setEmpty();
}

void String::reserve(unsigned int capacity) {
  sizeOf(capacity);
  if (writable() && capacity <= room()) return;
  replaceWith(capacity < size_ ? size_ : capacity, data_, size_);
}

void String::erase(unsigned int pos) {
  if (pos < size_) shrinkTo(pos);
}

void String::shrinkTo(unsigned int length) {
  if (length >= size_) return;
  if (writable()) {
    size_ = length;
    data_[length] = '\0';
    return;
  }
  replaceWith(length, data_, length);
}

void String::toUpper() {
  if (size_ == 0) return;
  if (!writable()) replaceWith(size_, data_, size_);
  for (unsigned int i = 0; i < size_; ++i) {
    data_[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(data_[i])));
  }
}

char* String::overwrite(unsigned int length) {
  sizeOf(length);  // refuses the one length a string cannot hold
  if (!writable() || length > room()) replaceWith(length, nullptr, 0);
  size_ = length;
  data_[length] = '\0';
  return data_;
}

unsigned int String::find(char c, unsigned int start) const {
  if (start >= size_) return npos;
  const void* found = std::memchr(data_ + start, c, size_ - start);
  return found != nullptr ? static_cast<unsigned int>(static_cast<const char*>(found) - data_) : npos;
}

unsigned int String::findBytes(const char* s, unsigned int length, unsigned int start) const {
  const std::string_view::size_type at = view().find(std::string_view(s, length), start);
  return at == std::string_view::npos ? npos : static_cast<unsigned int>(at);
}

String String::blockCopyOf(const String& text) {
  String copy;
  Block* block = newBlock(text.size_);
  std::memcpy(block->bytes(), text.data_, text.size_);
  block->bytes()[text.size_] = '\0';
  copy.data_ = block->bytes();
  copy.size_ = text.size_;
  copy.cap_ = text.size_;
  copy.block_ = block;
  return copy;
}

String String::blockFrom(String&& text) {
  if (!text.isInline() && text.writable()) return String(std::move(text));
  String copy = blockCopyOf(text);
  text.clear();
  return copy;
}

namespace {

bool isControlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

void appendEscaped(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  out.append("\\x");
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xf]);
}

}  // namespace

std::string terminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (isControlByte(c)) {
      appendEscaped(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // A C1 control in UTF-8 (CSI is U+009B): both of its bytes.
      appendEscaped(out, c);
      appendEscaped(out, static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace TZN

StringTokenizer::StringTokenizer(const TZN::String& text, const TZN::String& delimiters)
    : text_(text.view()) {
  for (unsigned int i = 0; i < delimiters.length(); ++i) {
    const unsigned int b = static_cast<unsigned char>(delimiters.at(i));
    delimiters_[b >> 6] |= 1ull << (b & 63u);
  }
}

std::size_t StringTokenizer::skipDelimiters(std::size_t p) const {
  while (p < text_.size() && isDelimiter(text_[p])) ++p;
  return p;
}

std::size_t StringTokenizer::skipToken(std::size_t p) const {
  while (p < text_.size() && !isDelimiter(text_[p])) ++p;
  return p;
}

int StringTokenizer::countTokens() const {
  int count = 0;
  for (std::size_t p = skipDelimiters(pos_); p < text_.size(); p = skipDelimiters(skipToken(p))) ++count;
  return count;
}

bool StringTokenizer::hasMoreTokens() const { return skipDelimiters(pos_) < text_.size(); }

TZN::String StringTokenizer::nextToken() {
  const std::size_t start = skipDelimiters(pos_);
  if (start >= text_.size()) {
    pos_ = text_.size();
    return TZN::String();
  }
  const std::size_t end = skipToken(start);
  pos_ = end;
  return TZN::String(text_.data() + start, static_cast<unsigned int>(end - start));
}
