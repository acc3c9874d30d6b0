// libxxhash's header in its inline mode, compiled with -mavx2 (see
// CMakeLists.txt), so XXH3 takes its AVX2 path; every function of the
// header is static to this file, so nothing clashes with the names of the
// static library. Only the C headers that <xxhash.h> itself includes come
// in besides xxh3avx2.h: an inline function of a C++ header compiled here
// with AVX2 instructions could become the copy the linker keeps for every
// other file, and run on a processor without them.
#include "xxh3avx2.h"

#if defined(__x86_64__) && defined(__AVX2__)
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace TZN {
namespace xxh3avx2 {

bool built() { return true; }

void hash128(const void* data, std::size_t length, std::uint64_t* low, std::uint64_t* high) {
  const XXH128_hash_t hash = XXH3_128bits(data, length);
  *low = hash.low64;
  *high = hash.high64;
}

bool update128(void* state, const void* data, std::size_t length) {
  return XXH3_128bits_update(static_cast<XXH3_state_t*>(state), data, length) == XXH_OK;
}

}  // namespace xxh3avx2
}  // namespace TZN

#else

namespace TZN {
namespace xxh3avx2 {
bool built() { return false; }
void hash128(const void*, std::size_t, std::uint64_t*, std::uint64_t*) {}
bool update128(void*, const void*, std::size_t) { return false; }
}  // namespace xxh3avx2
}  // namespace TZN

#endif
