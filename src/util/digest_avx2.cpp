// XXH3 compiled for AVX2, which digests about twice as fast as the SSE2 build of the rest of the
// code; digest.cpp calls it only on a processor that has AVX2. xxHash's functions are static
// here (XXH_INLINE_ALL) and this file includes no C++ header after the target switch, so no code
// built for AVX2 can be merged into code the rest of the module runs.
#include "util/digest_avx2.hpp"

#if VEXLO_DIGEST_AVX2
// Everything xxhash.h includes comes first, compiled for the whole build's target; it includes
// the AVX2 intrinsics only when the whole build targets AVX2.
#include <assert.h>
#include <immintrin.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#pragma GCC target("avx2")
#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX2
#include <xxhash.h>

namespace vexlo::detail {

std::uint64_t xxh3_avx2(const void* data, std::size_t len) {
    return XXH3_64bits(data, len);
}

}  // namespace vexlo::detail
#endif
