// The AVX2 build of XXH3-128 behind xxh3wide.h (xxh3avx2.cpp, compiled with
// -mavx2). Plain types only: the inline build of libxxhash's header renames
// its types, so the state and the result cross as bytes of the same layout.
// Call these only where the processor has AVX2.
#ifndef TZN_PLATFORM_STRING_XXH3AVX2_H
#define TZN_PLATFORM_STRING_XXH3AVX2_H

#include <cstddef>
#include <cstdint>

namespace TZN {
namespace xxh3avx2 {

// True where this build has the AVX2 variant (x86-64 with GCC or Clang).
bool built();

// XXH3_128bits of the bytes: *low and *high get the hash's two halves.
void hash128(const void* data, std::size_t length, std::uint64_t* low, std::uint64_t* high);

// XXH3_128bits_update of an XXH3_state_t; true for XXH_OK.
bool update128(void* state, const void* data, std::size_t length);

}  // namespace xxh3avx2
}  // namespace TZN

#endif
