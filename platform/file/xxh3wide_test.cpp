#include "xxh3wide.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

namespace {

bool sameHash(XXH128_hash_t a, XXH128_hash_t b) { return XXH128_isEqual(a, b) != 0; }

// Lengths around the algorithm's own boundaries (16, 128, 240 bytes, its
// 1 KiB stripes and 64 KiB of streaming) and a large text.
const std::size_t kLengths[] = {0, 1, 16, 17, 128, 129, 240, 241, 1023, 1024, 1025, 65536 + 7, 3 * 1024 * 1024 + 5};

std::string bytes(std::size_t length) {
  std::string text(length, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : text) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return text;
}

// Whatever vector unit it takes, the hash is libxxhash's own, whole or fed
// in pieces of any size into a state libxxhash made.
TEST(Xxh3WideTest, SameHashAsLibxxhashWholeAndInPieces) {
  for (std::size_t length : kLengths) {
    const std::string text = bytes(length);
    const XXH128_hash_t expected = XXH3_128bits(text.data(), text.size());
    EXPECT_TRUE(sameHash(expected, TZN::xxh3wide::hash128(text.data(), text.size()))) << length;
    for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{4096}, std::size_t{65536}}) {
      if (length > 200000 && piece < 4096) continue;
      std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state(XXH3_createState(), XXH3_freeState);
      ASSERT_NE(nullptr, state);
      ASSERT_EQ(XXH_OK, XXH3_128bits_reset(state.get()));
      for (std::size_t at = 0; at < length; at += piece) {
        const std::size_t n = std::min(piece, length - at);
        ASSERT_EQ(XXH_OK, TZN::xxh3wide::update128(state.get(), text.data() + at, n));
      }
      EXPECT_TRUE(sameHash(expected, XXH3_128bits_digest(state.get()))) << length << " in pieces of " << piece;
    }
  }
}

}  // namespace
