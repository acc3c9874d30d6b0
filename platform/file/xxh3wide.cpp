#include "xxh3wide.h"

#include "xxh3avx2.h"

namespace TZN {
namespace xxh3wide {
namespace {

// Asked once: __builtin_cpu_supports also checks that the kernel saves the
// AVX registers.
bool useAvx2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool yes = xxh3avx2::built() && __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

}  // namespace

XXH128_hash_t hash128(const void* data, std::size_t length) {
  if (!useAvx2()) return XXH3_128bits(data, length);
  XXH128_hash_t hash;
  xxh3avx2::hash128(data, length, &hash.low64, &hash.high64);
  return hash;
}

XXH_errorcode update128(XXH3_state_t* state, const void* data, std::size_t length) {
  if (!useAvx2()) return XXH3_128bits_update(state, data, length);
  return xxh3avx2::update128(state, data, length) ? XXH_OK : XXH_ERROR;
}

}  // namespace xxh3wide
}  // namespace TZN
