// TZN::Array, the module's growable array with bounds-checked access, used
// with TZN::String and int elements.
//
// Growth is exact: append() past the capacity grows it to exactly the count
// needed (callers that know the final count call reserveCapacity once).
// A new array and a cleared one have capacity 8. Indexing at or past the
// size, and removing past the end, print "IndexOutOfBoundsException
// ../tznarryi:<line>" to standard output and throw
// TZN::IndexOutOfBoundsException (line 240 for indexing, 316 for removal);
// the array is unchanged. Every slot of the block is a live element; slots
// past the size are not part of the contents. Copies never share a block and
// keep the source's capacity. A failed allocation leaves the array as it was.
// Growing moves the elements into the new block when the element type moves
// without throwing (TZN::String) and copies them otherwise (int as raw memory).
#ifndef TZN_FOUNDATION_TZNARRYI_H
#define TZN_FOUNDATION_TZNARRYI_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>

#include "tzn/bounds.h"

namespace TZN {

// Assigns source[i] to destination[i] for i in [0, n), in ascending order.
template <typename T>
void CopyMem(T* destination, const T* source, unsigned int n) {
  for (unsigned int i = 0; i < n; ++i) destination[i] = source[i];
}

// int elements are copied as raw memory.
inline void CopyMem(int* destination, const int* source, unsigned int n) {
  if (n > 0) std::memcpy(destination, source, static_cast<std::size_t>(n) * sizeof(int));
}

// Element types that can give up what their elements hold in one go
// (TZN::String::releaseAll) do so before a block of them is destroyed;
// for any other type this does nothing and the destructors do it all.
template <typename T>
auto releaseElements(T* first, T* last, int) noexcept -> decltype(T::releaseAll(first, last), void()) {
  T::releaseAll(first, last);
}
template <typename T>
void releaseElements(T*, T*, long) noexcept {}

template <typename T>
class Array {
 public:
  static constexpr unsigned int kInitialCapacity = 8;
  static constexpr const char* kPath = "../tznarryi";

  Array() : elements_(new T[kInitialCapacity]), size_(0), capacity_(kInitialCapacity) {}
  Array(const Array& other) : elements_(nullptr), size_(0), capacity_(0) { init(other); }
  ~Array() {
    if (elements_ != nullptr) releaseElements(elements_, elements_ + capacity_, 0);
    delete[] elements_;
    elements_ = nullptr;
  }

  // Appends a copy of value, growing the capacity to exactly size + 1 when
  // the block is full. value may be an element of this array.
  void append(const T& value) {
    if (size_ < capacity_) {
      elements_[size_] = value;
    } else {
      T copy(value);  // value may live in the block about to be released
      reserveCapacity(size_ + 1);
      elements_[size_] = std::move(copy);
    }
    ++size_;
  }

  // Appends value by moving it in, with the same growth as append(const T&).
  // value may be an element of this array. A failed allocation leaves both
  // the array and value as they were.
  void append(T&& value) {
    if (size_ == capacity_) {
      const std::less<const T*> before;
      if (!before(&value, elements_) && before(&value, elements_ + capacity_)) {
        // value lives in the block about to be released: take it from its
        // place in the new one.
        const unsigned int at = static_cast<unsigned int>(&value - elements_);
        reserveCapacity(size_ + 1);
        elements_[size_] = std::move(elements_[at]);
        ++size_;
        return;
      }
      reserveCapacity(size_ + 1);
    }
    elements_[size_] = std::move(value);
    ++size_;
  }

  unsigned int getSize() const { return size_; }
  unsigned int getCapacity() const { return capacity_; }

  T& operator[](unsigned int index) {
    if (index >= size_) outOfBounds(240);
    return elements_[index];
  }
  const T& operator[](unsigned int index) const {
    if (index >= size_) outOfBounds(240);
    return elements_[index];
  }

  // Empties the array and returns it to capacity 8.
  void clear() {
    T* fresh = new T[kInitialCapacity];
    releaseElements(elements_, elements_ + capacity_, 0);
    delete[] elements_;
    elements_ = fresh;
    size_ = 0;
    capacity_ = kInitialCapacity;
  }

  void remove(unsigned int index) { remove(index, 1); }

  // Removes count elements from index on, moving the later ones down (the
  // slots left past the new size hold what was moved out of them).
  // REQUIRES: index + count <= size (else the bounds exception, line 316).
  void remove(unsigned int index, unsigned int count) {
    if (static_cast<std::uint64_t>(index) + count > size_) outOfBounds(316);
    if (count == 0) return;  // nothing moves (and nothing is moved onto itself)
    for (unsigned int i = index + count; i < size_; ++i) elements_[i - count] = std::move(elements_[i]);
    size_ -= count;
  }

  Array& operator=(const Array& other) {
    if (elements_ == other.elements_) return *this;
    init(other);
    return *this;
  }

  // Makes this array a copy of other: other's capacity, size and elements.
  void init(const Array& other) {
    T* block = new T[other.capacity_];
    try {
      CopyMem(block, other.elements_, other.size_);
    } catch (...) {
      delete[] block;
      throw;
    }
    delete[] elements_;
    elements_ = block;
    capacity_ = other.capacity_;
    size_ = other.size_;
  }

  // Grows the block to count slots when count is above the capacity; the
  // elements are kept. Does nothing otherwise.
  void reserveCapacity(unsigned int count) {
    if (count <= capacity_) return;
    T* block = new T[count];
    if constexpr (std::is_nothrow_move_assignable<T>::value && !std::is_trivially_copyable<T>::value) {
      // The old block is released right after, so its elements can be moved;
      // nothing can fail once the new block is built.
      for (unsigned int i = 0; i < size_; ++i) block[i] = std::move(elements_[i]);
    } else {
      try {
        CopyMem(block, elements_, size_);
      } catch (...) {
        delete[] block;
        throw;
      }
    }
    delete[] elements_;
    elements_ = block;
    capacity_ = count;
  }

 private:
  [[noreturn]] static void outOfBounds(int line) {
    std::fprintf(stdout, "IndexOutOfBoundsException %s:%d\n", kPath, line);
    std::fflush(stdout);
    throw IndexOutOfBoundsException(line, kPath);
  }

  T* elements_;
  unsigned int size_;
  unsigned int capacity_;
};

// Appends value to array, doubling its block first when it is full: for a
// caller that collects an unknown number of elements, where append's exact
// growth would move every element again for each new one.
template <typename T, typename V>
void appendDoubling(Array<T>& array, V&& value) {
  if (array.getSize() == array.getCapacity()) array.reserveCapacity(array.getCapacity() * 2);
  array.append(std::forward<V>(value));
}

}  // namespace TZN

#endif  // TZN_FOUNDATION_TZNARRYI_H
