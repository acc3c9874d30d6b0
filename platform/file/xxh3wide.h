// XXH3-128 with the processor's widest vector unit, for the file services'
// change check: AVX2 where the processor and the kernel support it,
// libxxhash's own SSE2 code otherwise. libxxhash's shared library chooses
// the same way in its dispatching entry points; its static library, which
// the platform library links (one shared object fewer to load in every
// run), has only the SSE2 ones. The hash is the same on either path.
#ifndef TZN_PLATFORM_STRING_XXH3WIDE_H
#define TZN_PLATFORM_STRING_XXH3WIDE_H

#include <xxhash.h>

#include <cstddef>

namespace TZN {
namespace xxh3wide {

// XXH3_128bits(data, length).
XXH128_hash_t hash128(const void* data, std::size_t length);

// XXH3_128bits_update(state, data, length), for a state that libxxhash's
// XXH3_createState and XXH3_128bits_reset made.
XXH_errorcode update128(XXH3_state_t* state, const void* data, std::size_t length);

}  // namespace xxh3wide
}  // namespace TZN

#endif
