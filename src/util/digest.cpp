#include "util/digest.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace vexlo {

std::uint64_t digest64(ByteSpan bytes) {
    return XXH3_64bits(bytes.data(), bytes.size());
}

std::uint64_t digest_of_chunks(std::span<std::uint64_t> chunks, std::size_t size) {
    chunks.back() = size;
    return XXH3_64bits(chunks.data(), chunks.size_bytes());
}

}  // namespace vexlo
