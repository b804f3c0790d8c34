#include "util/digest.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace vexlo {

std::uint64_t digest64(ByteSpan bytes) {
    return XXH3_64bits(bytes.data(), bytes.size());
}

}  // namespace vexlo
