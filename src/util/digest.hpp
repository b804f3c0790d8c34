// A 64-bit digest of a byte sequence (xxHash's XXH3), to tell whether bytes held in memory
// changed since they were last looked at without keeping a copy of them. Two different
// sequences share a digest with a chance of about 2^-64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "util/bytes.hpp"

namespace vexlo {

// Taken with the fastest build of XXH3 the processor runs (AVX2 where it has it).
std::uint64_t digest64(ByteSpan bytes);
// The same digest by each build, for tests that they agree: the portable one, and the AVX2 one
// (nothing where this build or the processor lacks it).
std::uint64_t digest64_portable(ByteSpan bytes);
std::optional<std::uint64_t> digest64_avx2(ByteSpan bytes);

// A long byte sequence is digested by chunks, so that its chunks can be digested apart (over
// the cores, or each as soon as it is written): up to kDigestChunks chunks, XXH3 of the bytes
// themselves; above that, XXH3 of the XXH3 digests of its kDigestChunk-byte chunks (the last
// one shorter) followed by its byte count, so sequences of different lengths never share it.
inline constexpr std::size_t kDigestChunk = std::size_t{1} << 20;
inline constexpr std::size_t kDigestChunks = 4;
inline bool digested_by_chunks(std::size_t size) { return size > kDigestChunks * kDigestChunk; }
inline std::size_t digest_chunk_count(std::size_t size) {
    return (size + kDigestChunk - 1) / kDigestChunk;
}
// The digest of a sequence of `size` bytes from the digests of its chunks (`chunks` holds
// digest_chunk_count(size) of them, and one more slot, which this overwrites with the count).
std::uint64_t digest_of_chunks(std::span<std::uint64_t> chunks, std::size_t size);

}  // namespace vexlo
