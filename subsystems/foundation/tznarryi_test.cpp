// Tests of TZN::Array: exact growth, bounds errors, removal, copies and
// allocation failure.
#include "foundation/tznarryi.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <utility>

#include "tests/support/testsupport.h"
#include "tzn/tznstring.h"

namespace {

using StrArray = TZN::Array<TZN::String>;

StrArray make(unsigned int n) {
  StrArray a;
  for (unsigned int i = 0; i < n; ++i) a.append(TZN::String(std::to_string(i).c_str()));
  return a;
}

std::string join(const StrArray& a) {
  std::string s;
  for (unsigned int i = 0; i < a.getSize(); ++i) s += (i ? "," : "") + a[i].str();
  return s;
}

// Runs f, expecting the bounds exception; returns what was printed.
template <typename F>
std::string expectOutOfBounds(F f, int line) {
  tzntest::StreamCapture out(1);
  try {
    f();
    ADD_FAILURE() << "no exception";
  } catch (const TZN::IndexOutOfBoundsException& e) {
    EXPECT_EQ(std::string("line: ") + std::to_string(line) + ", file: ../tznarryi", e.getMessage());
  }
  return out.finish();
}

TEST(ArrayTest, GrowsExactlyAndClearsBackToEight) {
  struct Case {
    unsigned int appends;
    unsigned int capacity;
  } cases[] = {{0, 8}, {1, 8}, {8, 8}, {9, 9}, {10, 10}, {20, 20}};
  for (const Case& c : cases) {
    StrArray a = make(c.appends);
    EXPECT_EQ(c.appends, a.getSize()) << c.appends;
    EXPECT_EQ(c.capacity, a.getCapacity()) << c.appends;
    a.clear();
    EXPECT_EQ(0u, a.getSize()) << c.appends;
    EXPECT_EQ(8u, a.getCapacity()) << c.appends;
  }
  TZN::Array<int> ints;
  for (int i = 0; i < 9; ++i) ints.append(i * 3);
  EXPECT_EQ(9u, ints.getCapacity());
  EXPECT_EQ(24, ints[8]);
}

TEST(ArrayTest, IndexingAtOrPastSizeThrowsWithLine240) {
  StrArray empty;
  EXPECT_EQ("IndexOutOfBoundsException ../tznarryi:240\n", expectOutOfBounds([&] { (void)empty[0]; }, 240));
  // The bound is the size, not the capacity.
  StrArray three = make(3);
  expectOutOfBounds([&] { (void)three[3]; }, 240);
  const StrArray& ref = three;
  expectOutOfBounds([&] { (void)ref[7]; }, 240);
  EXPECT_EQ("2", three[2].str());
}

TEST(ArrayTest, RemoveRanges) {
  struct Case {
    unsigned int size, index, count;
    const char* expected;  // nullptr: refused with line 316, contents kept
  } cases[] = {
      {5, 4, 1, "0,1,2,3"},     // the last element
      {1, 0, 1, ""},            // the only element
      {5, 1, 2, "0,3,4"},       // middle range
      {5, 3, 2, "0,1,2"},       // range ending exactly at the size
      {0, 0, 0, ""},            // nothing from nothing
      {5, 5, 0, "0,1,2,3,4"},   // empty range at the end
      {5, 3, 3, nullptr},       // one past the end
      {5, 5, 1, nullptr},
      {2, 1, 0xFFFFFFFFu, nullptr},  // a count that would wrap around
  };
  for (const Case& c : cases) {
    StrArray a = make(c.size);
    const std::string before = join(a);
    if (c.expected == nullptr) {
      EXPECT_EQ("IndexOutOfBoundsException ../tznarryi:316\n",
                expectOutOfBounds([&] { a.remove(c.index, c.count); }, 316))
          << c.size << "/" << c.index << "/" << c.count;
      EXPECT_EQ(before, join(a)) << c.index;
    } else {
      a.remove(c.index, c.count);
      EXPECT_EQ(c.expected, join(a)) << c.size << "/" << c.index << "/" << c.count;
    }
  }
  StrArray one = make(1);
  one.remove(0);
  EXPECT_EQ(0u, one.getSize());
}

TEST(ArrayTest, CopiesKeepCapacityAndNeverShare) {
  StrArray source;
  source.reserveCapacity(12);
  for (int i = 0; i < 10; ++i) source.append(TZN::String(std::to_string(i).c_str()));
  StrArray target = make(2);
  target = source;
  EXPECT_EQ(12u, target.getCapacity());
  EXPECT_EQ(10u, target.getSize());
  EXPECT_EQ(join(source), join(target));
  target[0] = "changed";
  source.append("more");
  EXPECT_EQ("0", source[0].str());
  EXPECT_EQ(10u, target.getSize());

  StrArray copy(source);
  EXPECT_EQ(source.getCapacity(), copy.getCapacity());
  copy.remove(0);
  EXPECT_EQ("0", source[0].str());

  StrArray& self = target;
  target = self;
  EXPECT_EQ("changed", target[0].str());
  EXPECT_EQ(10u, target.getSize());

  target.reserveCapacity(5);
  EXPECT_EQ(12u, target.getCapacity());
}

TEST(ArrayTest, AppendingAnOwnElementWhileGrowingCopiesItFirst) {
  StrArray a = make(8);
  a.append(a[3]);  // the block is reallocated by this append
  EXPECT_EQ("3", a[8].str());
  a.append(std::move(a[5]));  // moved in, from the block reallocated again
  EXPECT_EQ("5", a[9].str());
  EXPECT_EQ(10u, a.getCapacity());
}

// An element type whose default construction fails on demand, to show that
// a failed allocation leaves the array as it was.
struct Fragile {
  static int constructionsLeft;
  std::string value;
  Fragile() {
    if (constructionsLeft >= 0 && constructionsLeft-- == 0) throw std::bad_alloc();
  }
};
int Fragile::constructionsLeft = -1;

TEST(ArrayTest, FailedGrowthLeavesTheArrayUnchanged) {
  TZN::Array<Fragile> a;
  for (int i = 0; i < 8; ++i) {
    Fragile f;
    f.value = std::to_string(i);
    a.append(f);
  }
  Fragile::constructionsLeft = 4;  // fails inside the new block of 9
  Fragile extra;
  EXPECT_THROW(a.append(extra), std::bad_alloc);
  Fragile::constructionsLeft = -1;
  EXPECT_EQ(8u, a.getSize());
  EXPECT_EQ(8u, a.getCapacity());
  EXPECT_EQ("7", a[7].value);
  Fragile::constructionsLeft = 2;
  EXPECT_THROW(a.reserveCapacity(20), std::bad_alloc);
  Fragile::constructionsLeft = -1;
  EXPECT_EQ(8u, a.getCapacity());
  EXPECT_EQ("0", a[0].value);
}

}  // namespace
