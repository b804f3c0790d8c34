// The HCOMPRESS_1 decoder: H-transform coefficients coded by bit plane and quadtree, with the
// optional smoothing of the inverse transform. Decode only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "util/bytes.hpp"

namespace vexlo {

// The work arrays of decoding, kept from tile to tile by whoever decodes many (a pass readies
// one per part on its calling thread before the split, so that decoding allocates nothing).
struct HcompressScratch {
    std::vector<std::int32_t> narrow, narrow_line;  // coefficients of 1- and 2-byte pixels
    std::vector<std::int64_t> wide, wide_line;      // of 4- and 8-byte pixels
    std::vector<std::uint8_t> codes;                // one bit plane's quadtree codes

    // Room for tiles of up to `npix` pixels of `width` bytes whose longer side is at most
    // `side`; throws std::bad_alloc when memory runs out. A stream of another shape than its
    // tile's takes more room as it decodes.
    void reserve(std::uint32_t width, std::uint64_t npix, std::uint64_t side);
};

// Decodes one tile of `npix` pixels of `width` (1, 2, 4 or 8) bytes into `out`, which must
// hold exactly npix * width bytes, with `scratch`'s work arrays. `scale` is the tile header's
// SCALE (0: take the stream's). `out` is written only after the whole tile decoded.
Result<void> hcompress_decode(ByteSpan input, std::uint32_t width, std::uint64_t npix,
                              std::int32_t scale, bool smooth, std::span<std::uint8_t> out,
                              HcompressScratch& scratch);

}  // namespace vexlo
