#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "compression/reader.hpp"
#include "data/pixel.hpp"
#include "hdu/compressed_image.hpp"
#include "hdu/hdu.hpp"
#include "hdu/load.hpp"
#include "io/file.hpp"

namespace vexlo {
namespace {

std::string tiled(const std::string& name) {
    return std::string(VEXLO_TEST_DATA) + "/tiled/" + name;
}

// The image of one HDU with its pixels copied out of the file's cache.
std::optional<ImageHdu> load(const std::string& path, std::size_t index) {
    Result<FitsFile> f = FitsFile::open(path, true);
    if (!f) {
        ADD_FAILURE() << path << ": " << f.error().message();
        return std::nullopt;
    }
    Result<ImageHdu> img = load_image(*f, index);
    if (!img) {
        ADD_FAILURE() << path << ": " << img.error().message();
        return std::nullopt;
    }
    Bytes pixels = std::move(*img).into_data();
    return ImageHdu::create(img->header, std::move(pixels)).value();
}

// Puts the quiet NaN in place of every NaN with all bits set among big-endian float pixels;
// returns how many it replaced.
std::size_t quiet_nulls(Bitpix bitpix, Bytes& pixels) {
    std::size_t n = 0;
    const bool single = bitpix == Bitpix::F32;
    for (std::size_t i = 0; i < pixels.size(); i += single ? 4 : 8) {
        if (single && load_be_u32(&pixels[i]) == 0xFFFFFFFFu) {
            store_be_u32(&pixels[i], 0x7FC00000u);
            ++n;
        } else if (!single && load_be_u64(&pixels[i]) == ~std::uint64_t{0}) {
            store_be_u64(&pixels[i], 0x7FF8000000000000u);
            ++n;
        }
    }
    return n;
}

// Every file the standard compressor wrote decodes to that tool's own decompression, bit for
// bit: every algorithm, pixel type, quantisation and dither method, edge tiles, a cube, and
// HCOMPRESS with smoothing (written by fitsio, decoded by fitsio). One difference is meant:
// that tool writes the null of a quantised tile as the NaN with every bit set, where we (and
// the other readers) give the quiet NaN 7FC00000; a NaN stored as it is keeps its bits.
TEST(TiledReader, FixturesDecodeToTheirReference) {
    const char* names[] = {
        "i16_rice",
        "i16_gzip1",
        "i16_gzip2",
        "i16_hcomp",
        "i16_hcomp_lossy",
        "i16_hcomp_smooth",
        "i16_rice_tiles",
        "i16_nocomp",
        "i16_plio",
        "u8_rice",
        "u8_plio",
        "u16_rice",
        "i32_rice",
        "i32_gzip2",
        "i32_hcomp",
        "f32_rice_dither1",
        "f32_rice_nodither",
        "f32_rice_dither2",
        "f32_gzip1_lossless",
        "f32_gzip2_lossless",
        "f32_hcomp_q",
        "f64_rice_q",
        "i16_cube_rice",
    };
    const std::set<std::string> quantised = {"f32_rice_dither1", "f32_rice_nodither",
                                             "f32_rice_dither2", "f32_hcomp_q", "f64_rice_q"};
    std::size_t nulls = 0;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::optional<ImageHdu> got_ = load(tiled(std::string(name) + ".fz"), 1);
        const std::optional<ImageHdu> want_ = load(tiled(std::string(name) + ".ref.fits.gz"), 0);
        if (!got_ || !want_) continue;
        const ImageHdu& got = *got_;
        const ImageHdu& want = *want_;
        EXPECT_EQ(got.bitpix, want.bitpix);
        EXPECT_EQ(got.axes, want.axes);
        ASSERT_EQ(got.data.size(), want.data.size());
        const ByteSpan a = got.data.span();
        Bytes b(want.data.span().begin(), want.data.span().end());
        if (quantised.contains(name)) nulls += quiet_nulls(got.bitpix, b);
        std::size_t differing = 0, first = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i] != b[i] && differing++ == 0) first = i;
        }
        EXPECT_EQ(differing, 0u) << "first differing byte " << first;
    }
    EXPECT_EQ(nulls, 40u);  // those of f32_rice_dither1
}

}  // namespace
}  // namespace vexlo
