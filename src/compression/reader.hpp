// Reading tile-compressed images: every tile decoded into a plain image, or only the tiles a
// section touches decoded into the section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "compression/section.hpp"
#include "compression/tile_cache.hpp"
#include "error.hpp"
#include "hdu/data_source.hpp"
#include "hdu/compressed_image.hpp"
#include "hdu/image.hpp"
#include "io/file.hpp"

namespace vexlo {

// Decodes every tile into an image that owns its header and pixels.
Result<ImageHdu> decompress(const CompressedImageHdu& hdu);

// The header of the image a tile-compressed HDU decodes to, the table's layout checked as the
// decode checks it first (its columns, and a row per tile), without reading a tile; `hdu` may
// be a record built over the table's layout alone (hdu/load, load_unread_tiles).
Result<Header> decompressed_header(const CompressedImageHdu& hdu);

// Decoded tiles a section may take instead of decoding them again, and keep for the next: a
// cache (none: every touched tile is decoded) and the table `data` is, which it holds tiles of.
struct KeptTiles {
    TileCache* cache = nullptr;
    TileOwner owner;
};

// The pixels of a section of a tile-compressed image, decoded from only the tiles it touches
// into `out` (big-endian, NAXIS1 fastest, exactly as the whole decode gives them): `data` is
// the HDU's data section, from which the rows and payloads of those tiles are read; `hdu`
// may be a record built over the table's layout alone. Touched tiles found in `kept` are not
// decoded again, and those decoded are kept there when the section is small enough
// (TileCache::worth_keeping). The decode's errors, for the first touched tile that fails; the
// section's refusals (check_section, hdu/section_plan); "section output is D bytes, section is
// L" for an `out` of another size.
Result<void> read_tile_section(const DataSource& data, const CompressedImageHdu& hdu,
                               const StridedSection& section, std::span<std::uint8_t> out,
                               const KeptTiles& kept = {});

// The tiles decoded so far by this process, whole images and sections together: a test's
// count of what a step decodes.
std::uint64_t tiles_decoded_for_tests();

// The image at `index`, a tile-compressed one decompressed.
Result<ImageHdu> load_image(const FitsFile& file, std::size_t index);

}  // namespace vexlo
