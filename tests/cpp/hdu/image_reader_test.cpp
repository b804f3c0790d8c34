/*
 * Tests the image reader: raw and scaled pixel reads from a file's data section, section planning
 * and section reads, agreement between file and in-memory sources, digests taken while reading,
 * stopping when told to, and truncated files. Each test builds FITS bytes with the fits_test
 * helpers, usually writes them to a TempFile and opens it. It then compares the reader's output
 * with a whole-buffer conversion of the same stored bytes (swap_be_in_place,
 * decode_offset_be_into, physical_values_into). Splitting across threads is forced with
 * force_parts_for_tests and force_helper_budget_for_tests and reset after each read.
 */
#include "hdu/image_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../io/fits_fixture.hpp"
#include "../stop_check.hpp"
#include "hdu/update_session.hpp"
#include "util/parallel.hpp"

namespace vexlo {
namespace {

using namespace fits_test;

// A primary image of 100 bytes (8-bit, 10 x 10) followed by an IMAGE extension of 12 bytes.
Bytes two_hdu_file() {
    // BITPIX 8 at 10 x 10 gives 100 data bytes; the extension's BITPIX 16 at 3 x 2 gives 6 pixels
    // of 2 bytes, 12 bytes.
    Bytes out = hdu(primary_cards(8, {10, 10}), ramp(100));
    append(out, hdu(image_ext_cards(16, {3, 2}), ramp(12)));
    return out;
}

TEST(ImageReaderTest, PixelsReadInChunksMatchAWholeSwapAcrossEveryChunkEdge) {
    // Larger than several read chunks and not a multiple of one, so that values straddle no
    // edge unconverted and the tail is converted too; the 20 MB image is also read in runs
    // of chunks on several threads, and its cached data section too.
    struct Case {
        Bitpix bitpix;
        std::uint64_t pixels;
    };
    // The extra 7 pixels leave a partial tail after the whole chunks. The last case is 5 * 1024 *
    // 1024 + 3 pixels of 4 bytes, 20,971,532 bytes.
    const Case cases[] = {{Bitpix::I16, 3 * 65536 + 7},
                          {Bitpix::I32, 3 * 65536 + 7},
                          {Bitpix::I64, 3 * 65536 + 7},
                          {Bitpix::F64, 3 * 65536 + 7},
                          {Bitpix::I32, 5 * 1024 * 1024 + 3}};
    for (const auto& [b, pixels] : cases) {
        const std::size_t width = bytes_per_pixel(b);
        Bytes stored(pixels * width);
        for (std::size_t i = 0; i < stored.size(); ++i)
            stored[i] = static_cast<std::uint8_t>(i * 131 + i / 4096);
        TempFile f(hdu(primary_cards(static_cast<int>(bitpix_value(b)), {pixels}), stored));
        const FitsFile file = FitsFile::open(f.path(), true).value();
        for (const bool offset : {false, true}) {
            if (offset && is_float(b)) continue;  // floating-point types have no offset form
            Bytes want(stored.size());
            if (offset) {
                // The offset form is compared with decode_offset_be_into over the whole buffer;
                // the plain form with an in-place byte swap of a copy.
                ASSERT_TRUE(decode_offset_be_into(b, stored, want));
            } else {
                want = stored;
                ASSERT_TRUE(swap_be_in_place(b, want));
            }
            // The 0xAA fill makes any byte the read skips show up as a mismatch.
            Bytes got(stored.size(), 0xAA);
            ASSERT_TRUE(read_pixels_into(*DataSource::of_file(file, 0), b, offset, got));
            EXPECT_TRUE(got == want) << type_name(b) << offset;
        }
        // The cached data section holds the stored big-endian bytes, so it is compared with
        // `stored`, not with the converted `want`.
        const Result<ByteSpan> cached = file.data_bytes(0);
        ASSERT_TRUE(cached);
        EXPECT_TRUE(std::equal(cached->begin(), cached->end(), stored.begin(), stored.end()))
            << type_name(b);
    }
    TempFile small(two_hdu_file());
    const FitsFile file = FitsFile::open(small.path(), true).value();
    // One byte short of the extension's 12-byte data section, so the read is refused before
    // anything is read.
    Bytes wrong(11);
    EXPECT_EQ(read_pixels_into(*DataSource::of_file(file, 1), Bitpix::I16, false, wrong)
                  .error()
                  .message(),
              "data: read_data_into: destination is 11 bytes, data section is 12");
    // The file has only HDUs 0 and 1, so index 2 fails when the source is made.
    EXPECT_EQ(DataSource::of_file(file, 2).error().message(),
              "header: HDU index 2 out of range (len = 2)");
}

// Scaled images are read chunk by chunk into their physical values, a large one in runs of
// chunks on several threads; every value equals the whole-buffer conversion.
TEST(ImageReaderTest, PhysicalValuesReadInChunksMatchAWholeConversion) {
    // 9 << 20 is 9,437,184 pixels (18 MB of 16-bit data), the case large enough to be read in runs
    // on several threads.
    for (const std::uint64_t pixels : {std::uint64_t{3 * 65536 + 7}, std::uint64_t{9 << 20}}) {
        Bytes stored(pixels * 2);
        for (std::size_t i = 0; i < stored.size(); ++i)
            stored[i] = static_cast<std::uint8_t>(i * 131 + i / 4096);
        TempFile f(hdu(primary_cards(16, {pixels}), stored));
        const FitsFile file = FitsFile::open(f.path(), true).value();
        const Scaling scaling{1.5, 0.25, 7};
        std::vector<float> want(pixels);
        ASSERT_TRUE(physical_values_into(Bitpix::I16, stored, scaling, std::span<float>(want)));
        // Filled with -1 so any value the read leaves unwritten fails the comparison.
        std::vector<float> got(pixels, -1.0f);
        ASSERT_TRUE(read_physical_into(*DataSource::of_file(file, 0), Bitpix::I16, scaling,
                                       std::span<float>(got)));
        // memcmp compares bits, so any NaN values compare equal here, where float == would fail.
        EXPECT_TRUE(std::memcmp(got.data(), want.data(), pixels * sizeof(float)) == 0) << pixels;
        // One value short of the pixel count, and a double destination; the size check refuses it
        // with both counts in the message.
        std::vector<double> wrong(pixels - 1);
        EXPECT_EQ(read_physical_into(*DataSource::of_file(file, 0), Bitpix::I16, scaling,
                                     std::span<double>(wrong))
                      .error()
                      .message(),
                  "data: read_physical_into: destination holds " + std::to_string(pixels - 1) +
                      " values, data section has " + std::to_string(pixels));
    }
}

TEST(ImageReaderTest, Sections) {
    // Owns the temporary files behind each FitsFile from open_both, so they outlive the loop.
    std::vector<std::unique_ptr<TempFile>> keep;
    // A 10 x 5 image of 16-bit pixels whose value is the element number.
    Bytes pixels;
    // Each 16-bit pixel is big-endian: high byte 0, low byte the element number.
    for (int i = 0; i < 50; ++i) {
        pixels.push_back(0);
        pixels.push_back(static_cast<std::uint8_t>(i));
    }
    Bytes cube;  // 4 x 3 x 2, 8-bit, value = element number
    for (int i = 0; i < 24; ++i)
        cube.push_back(static_cast<std::uint8_t>(i));
    Bytes content = hdu(primary_cards(16, {10, 5}), pixels);
    append(content, hdu(image_ext_cards(8, {4, 3, 2}), cube));
    // A third HDU with no axes and no data, used for the NAXIS = 0 refusal below.
    append(content, hdu(image_ext_cards(8, {}), {}));

    using V = std::vector<std::uint64_t>;
    for (const FitsFile& f : open_both(content, keep)) {
        auto section = [&](std::size_t idx, V axes, V start, V shape, Bitpix b) {
            const Result<DataSource> src = DataSource::of_file(f, idx);
            if (!src) return Result<Bytes>(std::unexpected(src.error()));
            return read_section_bytes(*src, axes, start, shape, b);
        };
        // Start (1, 2) with shape (3, 2) takes columns 1..3 of rows 2 and 3: elements 2*10+1 = 21,
        // 22, 23 and 31, 32, 33.
        const Result<Bytes> s = section(0, {10, 5}, {1, 2}, {3, 2}, Bitpix::I16);
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(*s, bytes_of({0, 21, 0, 22, 0, 23, 0, 31, 0, 32, 0, 33}));

        const Result<Bytes> whole = section(0, {10, 5}, {0, 0}, {10, 5}, Bitpix::I16);
        ASSERT_TRUE(whole);
        EXPECT_EQ(*whole, pixels);

        // A width of 2 starting at x = 1 takes elements 1 and 2 from each of the six 4-element
        // rows: 1,2 5,6 ... 21,22.
        const Result<Bytes> runs = section(1, {4, 3, 2}, {1, 0, 0}, {2, 3, 2}, Bitpix::U8);
        ASSERT_TRUE(runs);
        EXPECT_EQ(*runs, bytes_of({1, 2, 5, 6, 9, 10, 13, 14, 17, 18, 21, 22}));

        const DataSource cube_src = *DataSource::of_file(f, 1);
        // Start (0, 2, 1) is element 0 + 4*2 + 12*1 = 20, and a full 4-wide row gives 20..23.
        const SectionPlan plan =
            plan_section(V{4, 3, 2}, V{0, 2, 1}, V{4, 1, 1}, Bitpix::U8, cube_src.size()).value();
        Bytes into(4);
        ASSERT_TRUE(read_section_into(cube_src, plan, into));
        EXPECT_EQ(into, bytes_of({20, 21, 22, 23}));
        Bytes wrong(3);
        // A plan fixes the byte length, here 4, and a destination of any other size is refused.
        EXPECT_EQ(read_section_into(cube_src, plan, wrong).error().message(),
                  "data: read_section_into: destination is 3 bytes, section is 4");

        // A zero-width section starting at x = 4, one past the last column, is accepted and yields
        // no bytes.
        const Result<Bytes> empty = section(1, {4, 3, 2}, {4, 0, 0}, {0, 3, 2}, Bitpix::U8);
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->empty());

        struct Bad {
            std::size_t index;
            V axes, start, shape;
            std::string want;
        };
        // Ranges are shown as start..start+shape: start 8 with shape 3 reaches 11, past length 10.
        // In the overflow row the end stays at u64 max rather than wrapping back inside the axis.
        // The {10, 6} row needs 120 bytes of a 100-byte section.
        const std::vector<Bad> bad = {
            {0,
             {10, 5},
             {8, 0},
             {3, 1},
             "data: axis 0 (NAXIS1) range 8..11 out of bounds (length 10)"},
            {0,
             {10, 5},
             {0, 3},
             {1, 3},
             "data: axis 1 (NAXIS2) range 3..6 out of bounds (length 5)"},
            {0, {10, 5}, {0}, {1, 1}, "data: start/shape have length 1/2, expected NAXIS = 2"},
            {0,
             {10, 5},
             {1, std::numeric_limits<std::uint64_t>::max()},
             {1, 2},
             "data: axis 1 (NAXIS2) range 18446744073709551615..18446744073709551615 out of "
             "bounds (length 5)"},
            {0,
             {10, 6},
             {0, 0},
             {1, 1},
             "data: image axes describe more than the 100-byte data section"},
            {2, {}, {}, {}, "data: section of an image with no axes (NAXIS = 0) is undefined"},
            {3, {1}, {0}, {1}, "header: HDU index 3 out of range (len = 3)"},
        };
        for (const Bad& c : bad) {
            // Every bad case reads with I16, whatever the HDU's own type.
            const Result<Bytes> r = section(c.index, c.axes, c.start, c.shape, Bitpix::I16);
            ASSERT_FALSE(r) << c.want;
            EXPECT_EQ(r.error().message(), c.want);
        }
        // With 2^32 x 2^32 axes, the third axis's stride is 2^64 and overflows. A 2^32 x 2^32
        // shape overflows as an element count. A 2^32 x 2^31 shape holds 2^63 elements, which fit,
        // but at 8 bytes each the byte count overflows.
        const std::uint64_t big = std::uint64_t{1} << 32;
        EXPECT_EQ(section(0, {big, big, 2}, {0, 0, 0}, {1, 1, 1}, Bitpix::U8).error().message(),
                  "data: axis stride overflows u64");
        EXPECT_EQ(section(0, {big, big}, {0, 0}, {big, big}, Bitpix::U8).error().message(),
                  "data: shape product overflows u64");
        EXPECT_EQ(section(0, {big, big / 2}, {0, 0}, {big, big / 2}, Bitpix::F64).error().message(),
                  "data: total bytes overflows usize");
    }
}

// Every form of an image read from its file equals the same read of its bytes in memory and
// the whole-buffer conversion, whether the pass runs as the machine splits it or is forced
// into several parts on whatever cores there are.
TEST(ImageReaderTest, FileAndMemoryReadsAgreeInEveryFormAndSplit) {
    struct Case {
        Bitpix bitpix;
        Scaling scaling;
        PhysicalForm form;
    };
    // Each scaling is paired with the form physical_form must choose for it, which the first
    // assertion of each case checks.
    const Case cases[] = {
        {Bitpix::I16, {}, PhysicalForm::Stored},
        {Bitpix::I16, {32768.0, 1.0, std::nullopt}, PhysicalForm::Offset},
        {Bitpix::I16, {1.5, 0.25, 7}, PhysicalForm::F32},
        {Bitpix::I32, {-3.0, 2.0, 5}, PhysicalForm::F64},
        {Bitpix::F32, {1.0, 3.0, std::nullopt}, PhysicalForm::F32},
        {Bitpix::I64, {9.0, 1.0, std::nullopt}, PhysicalForm::F64},
        {Bitpix::U8, {0.5, 2.0, 3}, PhysicalForm::F32},
    };
    const std::uint64_t pixels = 3 * 65536 + 5;
    for (const Case& c : cases) {
        ASSERT_EQ(physical_form(c.bitpix, c.scaling), c.form);
        const std::uint64_t width = bytes_per_pixel(c.bitpix);
        Bytes stored(pixels * width);
        for (std::size_t i = 0; i < stored.size(); ++i)
            stored[i] = static_cast<std::uint8_t>(i * 37 + i / 977);
        TempFile f(hdu(primary_cards(static_cast<int>(bitpix_value(c.bitpix)), {pixels}), stored));
        const FitsFile file = FitsFile::open(f.path(), true).value();
        // Bytes per output value in the chosen form; it sizes `want` and both destinations.
        const std::uint64_t out_width = physical_width(c.bitpix, c.form);
        Bytes want(pixels * out_width);
        if (c.form == PhysicalForm::F32) {
            std::vector<float> v(pixels);
            ASSERT_TRUE(physical_values_into(c.bitpix, stored, c.scaling, std::span<float>(v)));
            std::memcpy(want.data(), v.data(), want.size());
        } else if (c.form == PhysicalForm::F64) {
            std::vector<double> v(pixels);
            ASSERT_TRUE(physical_values_into(c.bitpix, stored, c.scaling, std::span<double>(v)));
            std::memcpy(want.data(), v.data(), want.size());
        } else if (c.form == PhysicalForm::Offset) {
            ASSERT_TRUE(decode_offset_be_into(c.bitpix, stored, want));
        } else {
            want = stored;
            ASSERT_TRUE(swap_be_in_place(c.bitpix, want));
        }
        // 0 leaves the split to the machine; 3 and 7 force that many parts, with a helper budget
        // one below the part count.
        for (const std::size_t parts : {std::size_t{0}, std::size_t{3}, std::size_t{7}}) {
            force_parts_for_tests(parts);
            force_helper_budget_for_tests(parts == 0 ? std::nullopt
                                                     : std::optional<std::size_t>(parts - 1));
            // Different fills for the two destinations, so a region neither read writes cannot
            // match by accident.
            Bytes from_file(want.size(), 0xAA);
            Bytes from_memory(want.size(), 0x55);
            const Result<void> a = read_image_into(*DataSource::of_file(file, 0), c.bitpix,
                                                   c.scaling, c.form, from_file);
            const Result<void> b = read_image_into(DataSource::of_memory(stored), c.bitpix,
                                                   c.scaling, c.form, from_memory);
            // Reset before the assertions, because a failing ASSERT returns early and would
            // otherwise leave the forced split on for later tests.
            force_parts_for_tests(0);
            force_helper_budget_for_tests(std::nullopt);
            ASSERT_TRUE(a) << a.error().message();
            ASSERT_TRUE(b) << b.error().message();
            EXPECT_TRUE(from_file == want) << type_name(c.bitpix) << " parts " << parts;
            EXPECT_TRUE(from_memory == want) << type_name(c.bitpix) << " parts " << parts;
        }
    }
}

// A read that digests what it writes gives the same values as the plain read, and the digest
// the whole destination has when hashed afterwards, however the pass is split: chunks that
// straddle two parts included, in every output width, above and below the chunked size.
TEST(ImageReaderTest, DigestTakenOnTheWayEqualsTheDigestOfTheArray) {
    struct Case {
        Bitpix bitpix;
        Scaling scaling;
        PhysicalForm form;
        std::uint64_t pixels;
    };
    // The pixel counts are odd, so chunks straddle part boundaries. The 3,000-pixel F32 case stays
    // below the chunked size.
    const Case cases[] = {
        {Bitpix::I16, {}, PhysicalForm::Stored, 2'600'003},
        {Bitpix::U8, {0.5, 2.0, 3}, PhysicalForm::F32, 1'500'001},
        {Bitpix::I32, {-3.0, 2.0, 5}, PhysicalForm::F64, 1'000'003},
        {Bitpix::F32, {1.0, 3.0, std::nullopt}, PhysicalForm::F32, 3'000},
    };
    for (const Case& c : cases) {
        const std::uint64_t width = bytes_per_pixel(c.bitpix);
        Bytes stored(c.pixels * width);
        for (std::size_t i = 0; i < stored.size(); ++i)
            stored[i] = static_cast<std::uint8_t>(i * 37 + i / 977);
        TempFile f(hdu(primary_cards(static_cast<int>(bitpix_value(c.bitpix)), {c.pixels}), stored));
        const FitsFile file = FitsFile::open(f.path(), true).value();
        const std::size_t out = c.pixels * physical_width(c.bitpix, c.form);
        Bytes want(out);
        ASSERT_TRUE(read_image_into(DataSource::of_memory(stored), c.bitpix, c.scaling, c.form,
                                    want));
        // The reference digest is taken over the destination of an unsplit in-memory read, after
        // it is complete.
        const std::uint64_t want_digest = array_bytes_digest(want).value();
        for (const std::size_t parts : {std::size_t{0}, std::size_t{3}, std::size_t{7}}) {
            force_parts_for_tests(parts);
            force_helper_budget_for_tests(parts == 0 ? std::nullopt
                                                     : std::optional<std::size_t>(parts - 1));
            Bytes got(out, 0xAA);
            const Result<std::uint64_t> d =
                read_image_digested(*DataSource::of_file(file, 0), c.bitpix, c.scaling, c.form, got);
            force_parts_for_tests(0);
            force_helper_budget_for_tests(std::nullopt);
            ASSERT_TRUE(d) << d.error().message();
            EXPECT_TRUE(got == want) << type_name(c.bitpix) << " parts " << parts;
            EXPECT_EQ(*d, want_digest) << type_name(c.bitpix) << " parts " << parts;
        }
    }
}

// A section's values in any form are the whole image's values at the section's pixels.
TEST(ImageReaderTest, SectionValuesEqualTheWholeImagesValues) {
    const std::vector<std::uint64_t> axes = {7, 5, 3};
    const std::uint64_t pixels = 7 * 5 * 3;
    Bytes stored(pixels * 2);
    for (std::size_t i = 0; i < stored.size(); ++i)
        stored[i] = static_cast<std::uint8_t>(i * 53 + 11);
    const std::vector<std::uint64_t> start = {2, 1, 1};
    const std::vector<std::uint64_t> shape = {4, 3, 2};
    // No scaling, an offset and a blanked scale-and-zero, giving three different forms for I16
    // pixels.
    const Scaling scalings[] = {{}, {32768.0, 1.0, std::nullopt}, {1.5, 0.25, 7}};
    std::vector<std::unique_ptr<TempFile>> keep;
    for (const FitsFile& f : open_both(hdu(primary_cards(16, axes), stored), keep)) {
        const DataSource src = *DataSource::of_file(f, 0);
        for (const Scaling& scaling : scalings) {
            const PhysicalForm form = physical_form(Bitpix::I16, scaling);
            const std::uint64_t w = physical_width(Bitpix::I16, form);
            Bytes whole(pixels * w);
            ASSERT_TRUE(read_image_into(src, Bitpix::I16, scaling, form, whole));
            Bytes got(4 * 3 * 2 * w);
            const SectionPlan plan =
                plan_section(axes, start, shape, Bitpix::I16, src.size()).value();
            ASSERT_TRUE(read_section_values_into(src, plan, scaling, form, got));
            std::size_t at = 0;
            for (std::uint64_t z = 0; z < shape[2]; ++z) {
                for (std::uint64_t y = 0; y < shape[1]; ++y) {
                    for (std::uint64_t x = 0; x < shape[0]; ++x, at += w) {
                        // Linear index of the section pixel in the whole image, with strides 1, 7
                        // and 7 * 5 = 35.
                        const std::uint64_t k =
                            (start[0] + x) + 7 * (start[1] + y) + 35 * (start[2] + z);
                        // Each output value is w bytes wide, so the comparison is bytewise at the
                        // value's offset in each buffer.
                        EXPECT_EQ(std::memcmp(got.data() + at, whole.data() + k * w, w), 0)
                            << static_cast<int>(form) << " " << k;
                    }
                }
            }
        }
    }
}

// Sections are read from the file each time, never from the data cache: a file cut short
// after its data was cached fails the read.
// Whole images and sections stop once their call is told to, with the interrupted error.
TEST(ImageReaderTest, ReadsStopWhenTheirCallIsToldTo) {
    using V = std::vector<std::uint64_t>;
    // 65,536 16-bit pixels, all bytes 7.
    const Bytes stored(std::size_t{256} * 256 * 2, 7);
    const DataSource src = DataSource::of_memory(stored);
    // F32 output is 4 bytes per 2-byte pixel, twice the stored size.
    Bytes out(stored.size() * 2);
    const Result<void> image = inside_stopped_pass([&] {
        return read_image_into(src, Bitpix::I16, Scaling{}, PhysicalForm::F32, out);
    });
    ASSERT_FALSE(image);
    EXPECT_TRUE(image.error().is_interrupted());
    // Starting at x = 1 with width 200 of 256 leaves each of the 256 rows as a separate run.
    const SectionPlan plan =
        plan_section(V{256, 256}, V{1, 0}, V{200, 256}, Bitpix::I16, src.size()).value();
    Bytes section(plan.byte_len());
    // The same section read outside a stopped pass succeeds, so the failure below comes from the
    // stop and not from the plan.
    ASSERT_TRUE(read_section_into(src, plan, section));
    const Result<void> cut = inside_stopped_pass([&] { return read_section_into(src, plan, section); });
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().is_interrupted());
}

TEST(ImageReaderTest, SectionsOfATruncatedFileFail) {
    TempFile tmp(two_hdu_file());
    const FitsFile f = FitsFile::open(tmp.path(), true).value();
    // The extension's data is cached before the cut, so a successful section read would mean the
    // cache was used instead of the file.
    ASSERT_TRUE(f.data_bytes(1));
    // The cut leaves 5 bytes past three 2880-byte blocks. If each header fits in one block, the
    // section's row 1 (extension data bytes 6..11) lies past the end of the file.
    tmp.truncate(2880 * 3 + 5);
    const std::uint64_t axes[] = {3, 2};
    const std::uint64_t start[] = {0, 1};
    const std::uint64_t shape[] = {3, 1};
    EXPECT_EQ(read_section_bytes(*DataSource::of_file(f, 1), axes, start, shape, Bitpix::I16)
                  .error()
                  .message(),
              "i/o error: pread reached EOF before filling buffer (file truncated?)");
}

}  // namespace
}  // namespace vexlo
