// GZIP_2's byte planes put back into values.
#pragma once

#include <cstddef>
#include <span>

#include "error.hpp"
#include "util/bytes.hpp"

namespace vexlo {

// Byte i*w+k of `out` is byte k*n+i of `planes` (n = L / w values of w bytes: the k-th bytes
// of every value, then the next plane); the two are the same size and do not overlap. A large
// tile asks whether to stop between stretches of values, as the decode before it does;
// interrupted when told to, `out` then partly written.
Result<void> unshuffle_bytes(ByteSpan planes, std::size_t w, std::span<std::uint8_t> out);

}  // namespace vexlo
