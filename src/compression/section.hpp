// Where the pixels of the tiles of a tile-compressed image go in an output: a section of the
// image, the whole image being the section of every pixel in steps of 1. Which tiles a section
// touches, and one walker that places a decoded tile's pixels into the output, or finds the
// stretch of the output a tile can be decoded into directly. The tile reader
// (compression/reader.cpp) decodes the touched tiles and hands them to the walker, for `data`
// and for sections alike.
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

    // Every pixel of an image with these axes.
    static StridedSection whole(std::span<const std::uint64_t> axes);

    // The number of pixels (0 for an empty section); none when it overflows.
    std::optional<std::uint64_t> pixels() const;
};

// The tiles (rows of the tile table) holding at least one pixel of the section, ascending;
// none for an empty section. The section must fit the grid (check_section, hdu/section_plan).
std::vector<std::uint64_t> touched_tiles(const TileGrid& g, const StridedSection& s);

// Places the pixels of one tile after another into a section's output. Its buffers (a few
// entries per axis) are made by `ready`, on the calling thread before a pass is split, one
// walker per part; then `start` and `copy` allocate nothing.
class TileWalker {
  public:
    // Its rows are views of its own table: moved, never copied.
    TileWalker() = default;
    TileWalker(const TileWalker&) = delete;
    TileWalker& operator=(const TileWalker&) = delete;
    TileWalker(TileWalker&&) noexcept = default;
    TileWalker& operator=(TileWalker&&) noexcept = default;

    // For sections of `s` (which must fit the grid, and outlive the walker's use) in grid `g`,
    // `bytepix` bytes per pixel. Throws std::bad_alloc when memory runs out.
    void ready(const TileGrid& g, const StridedSection& s, std::uint64_t bytepix);

    // Moves to tile t (one touched_tiles names): its place in the image (place_tile).
    TilePlace start(std::uint64_t t);

    // The bytes of `out` that hold the current tile's pixels in tile order, when the section
    // takes every pixel of the tile and they are one stretch of the output (the tile spans
    // whole lower axes of the section): the tile can be decoded there directly, and needs no
    // copy. Nothing otherwise.
    std::optional<std::span<std::uint8_t>> in_place(std::span<std::uint8_t> out) const;

    // Copies the section's pixels out of the current tile, decoded in tile order into `tile`,
    // into their places in `out`.
    void copy(ByteSpan tile, std::span<std::uint8_t> out);

  private:
    // Row `which` of the per-axis table: an entry per axis.
    std::span<std::uint64_t> row(std::size_t which) {
        return std::span<std::uint64_t>(axes_).subspan(which * n_, n_);
    }

    const TileGrid* g_ = nullptr;
    const StridedSection* s_ = nullptr;
    std::uint64_t bytepix_ = 0;
    std::size_t n_ = 0;  // axes
    TilePlace place_;
    // Per axis, in one allocation: the current tile's extent and origin; the indices j of the
    // section it holds, [first, last]; the odometer over them; the pixel strides of the tile
    // and of the output.
    std::vector<std::uint64_t> axes_;
    std::span<std::uint64_t> extent_, origin_, first_, last_, at_, tile_stride_, out_stride_;
    bool taken_ = false;  // whether the current tile holds a pixel of the section
};

}  // namespace vexlo
