// The AVX2 build of the digest, present on x86-64 with GCC only.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VEXLO_DIGEST_AVX2 1
#else
#define VEXLO_DIGEST_AVX2 0
#endif

namespace vexlo::detail {

#if VEXLO_DIGEST_AVX2
// XXH3_64bits of [data, data + len); callable only where the processor has AVX2.
std::uint64_t xxh3_avx2(const void* data, std::size_t len);
#endif

}  // namespace vexlo::detail
