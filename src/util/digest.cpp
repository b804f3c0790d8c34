/*
 * Digests bytes with XXH3 through one function pointer, chosen at first use: the AVX2 build when
 * compiled in and the processor supports it, otherwise the portable build inlined here. The
 * portable and AVX2 entry points let tests compare the two builds.
 */
#include "util/digest.hpp"

#include "util/digest_avx2.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace vexlo {

namespace {

using Xxh3 = std::uint64_t (*)(const void*, std::size_t);

std::uint64_t xxh3_portable(const void* data, std::size_t len) {
    return XXH3_64bits(data, len);
}

// Every build of XXH3 gives the same digest; the fastest one the processor runs is taken
// once.
Xxh3 fastest_xxh3() {
#if VEXLO_DIGEST_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return detail::xxh3_avx2;
#endif
    return xxh3_portable;
}

Xxh3 chosen_xxh3() {
    // A function-local static is initialised once, even with concurrent first calls, so the
    // processor is probed only once.
    static const Xxh3 chosen = fastest_xxh3();
    return chosen;
}

std::uint64_t xxh3(const void* data, std::size_t len) {
    return chosen_xxh3()(data, len);
}

}  // namespace

std::uint64_t digest64(ByteSpan bytes) {
    return xxh3(bytes.data(), bytes.size());
}

std::uint64_t digest_of_chunks(std::span<std::uint64_t> chunks, std::size_t size) {
    // The span must be non-empty: its last slot takes the byte count before the whole array is
    // hashed.
    chunks.back() = size;
    return xxh3(chunks.data(), chunks.size_bytes());
}

std::uint64_t digest64_portable(ByteSpan bytes) {
    return xxh3_portable(bytes.data(), bytes.size());
}

std::optional<std::uint64_t> digest64_avx2(ByteSpan bytes) {
#if VEXLO_DIGEST_AVX2
    // Gives nullopt where the portable build was chosen.
    if (chosen_xxh3() == detail::xxh3_avx2) return detail::xxh3_avx2(bytes.data(), bytes.size());
#endif
    (void)bytes;
    return std::nullopt;
}

}  // namespace vexlo
