// Sections of tile-compressed images read from the tiles they touch: every pixel as the whole
// decode gives it, for every fixture of the standard compressor (each algorithm, quantisation
// and dither method, edge tiles, a cube).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compression/reader.hpp"
#include "compression/section.hpp"
#include "hdu/load.hpp"
#include "hdu/tile_params.hpp"
#include "io/file.hpp"
#include "util/parallel.hpp"

namespace vexlo {
namespace {

std::string tiled(const std::string& name) {
    return std::string(VEXLO_TEST_DATA) + "/tiled/" + name + ".fz";
}

// The section's pixels picked one by one out of the whole decoded image.
Bytes pick(const ImageHdu& whole, std::uint64_t b, const StridedSection& s) {
    Bytes out;
    const std::size_t n = whole.axes.size();
    std::vector<std::uint64_t> j(n, 0);
    if (s.pixels().value_or(0) == 0) return out;
    while (true) {
        std::uint64_t at = 0, stride = 1;
        for (std::size_t k = 0; k < n; ++k) {
            at += (s.start[k] + s.step[k] * j[k]) * stride;
            stride *= whole.axes[k];
        }
        const ByteSpan pixel = whole.data.span().subspan(at * b, b);
        out.insert(out.end(), pixel.begin(), pixel.end());
        std::size_t k = 0;
        while (k < n && ++j[k] == s.count[k])
            j[k++] = 0;
        if (k == n) return out;
    }
}

// Sections of an image with these axes: one pixel (the last), all of it, a middle block,
// steps small and large, and whole rows of the middle (whose tiles of whole rows are decoded
// straight into the section).
std::vector<StridedSection> sections_of(const std::vector<std::uint64_t>& axes) {
    const std::size_t n = axes.size();
    std::vector<StridedSection> out(6);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t len = axes[k];
        out[0].start.push_back(len - 1), out[0].count.push_back(1), out[0].step.push_back(1);
        out[1].start.push_back(0), out[1].count.push_back(len), out[1].step.push_back(1);
        out[2].start.push_back(len / 3), out[2].count.push_back(len - 2 * (len / 3));
        out[2].step.push_back(1);
        out[3].start.push_back(len > 1 ? 1 : 0), out[3].step.push_back(3);
        out[3].count.push_back((len - out[3].start.back() + 2) / 3);
        out[4].start.push_back(0), out[4].step.push_back(len / 2 + 1), out[4].count.push_back(2);
        if (len < 2) out[4].count.back() = 1;
        out[5].start.push_back(k == 0 ? 0 : len / 3), out[5].step.push_back(1);
        out[5].count.push_back(k == 0 ? len : len - 2 * (len / 3));
    }
    return out;
}

TEST(TileSection, EverySectionIsPickedFromTheWholeDecode) {
    const char* names[] = {
        "i16_rice",        "i16_gzip2",        "i16_hcomp",          "i16_hcomp_smooth",
        "i16_rice_tiles",  "i16_nocomp",       "i16_plio",           "u8_plio",
        "u16_rice",        "i32_gzip2",        "f32_rice_dither1",   "f32_rice_nodither",
        "f32_rice_dither2", "f32_gzip2_lossless", "f32_hcomp_q",     "f64_rice_q",
        "i16_cube_rice",
    };
    // Split as the machine splits and into 3 parts, with helpers granted on a one-core machine.
    force_helper_budget_for_tests(2);
    for (const std::size_t parts : {0, 3}) {
        force_parts_for_tests(parts);
        for (const char* name : names) {
            SCOPED_TRACE(name);
            const FitsFile f = FitsFile::open(tiled(name), true).value();
            const ImageHdu whole = load_image(f, 1).value();
            const std::optional<CompressedImageHdu> table =
                load_unread_tiles(f, 1, f.header(1).value()).value();
            ASSERT_TRUE(table.has_value());
            EXPECT_FALSE(table->inner.holds_data());  // nothing of the data was read
            const std::uint64_t b = bytes_per_pixel(whole.bitpix);
            const DataSource data = DataSource::of_file(f, 1).value();
            for (const StridedSection& s : sections_of(whole.axes)) {
                // Not zeroed, as a new array is not: a tile decoded straight into it must
                // write each of its bytes.
                Bytes got(s.pixels().value() * b, 0xA5);
                ASSERT_TRUE(read_tile_section(data, *table, s, got)) << s.start[0];
                EXPECT_EQ(got, pick(whole, b, s)) << s.start[0] << " step " << s.step[0];
            }
        }
    }
    force_parts_for_tests(0);
    force_helper_budget_for_tests(std::nullopt);
}

TEST(TileSection, TouchesOnlyTheTilesHoldingItsPixels) {
    // 10 x 7 pixels in tiles of 4 x 3: 3 x 3 tiles, the last ones smaller.
    const std::vector<std::uint64_t> axes{10, 7}, tile{4, 3};
    const TileGrid g = make_tile_grid(axes, tile, 2);
    struct Case {
        StridedSection s;
        std::vector<std::uint64_t> tiles;
    };
    const Case cases[] = {
        {{{0, 0}, {1, 1}, {1, 1}}, {0}},
        {{{9, 6}, {1, 1}, {1, 1}}, {8}},
        {{{3, 2}, {2, 2}, {1, 1}}, {0, 1, 3, 4}},  // across both borders
        {{{0, 0}, {10, 1}, {1, 1}}, {0, 1, 2}},    // a row
        {{{1, 0}, {2, 3}, {8, 3}}, {0, 2, 3, 5, 6, 8}},  // a step skips the middle tiles along NAXIS1
        {{{0, 0}, {0, 3}, {1, 1}}, {}},                   // empty
    };
    for (const Case& c : cases) {
        EXPECT_EQ(touched_tiles(g, c.s), c.tiles) << c.s.start[0] << "," << c.s.start[1];
    }
}

}  // namespace
}  // namespace vexlo
