// A section of a tile-compressed image against its grid of tiles: which tiles it touches, and
// where each touched tile's pixels go in the section's output. The tile reader
// (compression/reader.cpp, read_tile_section) reads and decodes only those tiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.hpp"
#include "hdu/tile_grid.hpp"
#include "util/bytes.hpp"

namespace vexlo {

// Pixels start[k] + step[k] * j for j < count[k] along each axis, NAXIS1 first; the output
// holds them in that order, NAXIS1 fastest. A step is at least 1.
struct StridedSection {
    std::vector<std::uint64_t> start, count, step;

    // The number of pixels (0 for an empty section); none when it overflows.
    std::optional<std::uint64_t> pixels() const;
};

// Refuses a section that does not fit an image with these axes, in the words of plain images'
// sections (hdu/section_plan): Error::Data "start/shape have length a/b, expected NAXIS = n",
// or "axis k (NAXISk+1) range a..b out of bounds (length n)" where b is one past the last
// index taken (shown saturated when it overflows); "axis k (NAXISk+1) step 0".
Result<void> check_strided_section(std::span<const std::uint64_t> axes, const StridedSection& s);

// The tiles (rows of the tile table) holding at least one pixel of the section, ascending;
// none for an empty section. The section must fit the grid (check_strided_section).
std::vector<std::uint64_t> touched_tiles(const TileGrid& g, const StridedSection& s);

// Scratch for copy_tile_into_section, one entry per axis in each; made before a pass is split,
// one per part.
struct SectionCursor {
    std::vector<std::uint64_t> origin, first, last, at;
    explicit SectionCursor(std::size_t axes) : origin(axes), first(axes), last(axes), at(axes) {}
};

// Copies the section's pixels out of decoded tile `t` (its pixels in tile order, `bytepix`
// bytes each; `extent` as place_tile gives it) into their places in `out`, the section's
// output. The tile must be one touched_tiles names.
void copy_tile_into_section(const TileGrid& g, std::uint64_t bytepix, std::uint64_t t,
                            std::span<const std::uint64_t> extent, ByteSpan tile,
                            const StridedSection& s, SectionCursor& cursor,
                            std::span<std::uint8_t> out);

}  // namespace vexlo
