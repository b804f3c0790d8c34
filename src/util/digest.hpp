// A 64-bit digest of a byte sequence (xxHash's XXH3), to tell whether bytes held in memory
// changed since they were last looked at without keeping a copy of them. Two different
// sequences share a digest with a chance of about 2^-64.
#pragma once

#include <cstdint>

#include "util/bytes.hpp"

namespace vexlo {

std::uint64_t digest64(ByteSpan bytes);

}  // namespace vexlo
