/*
 * Exercises the scaling layer that maps stored pixel integers and floats to physical values and
 * back. One part checks how BZERO/BSCALE/BLANK and the column TZEROn/TSCALn/TNULLn keys are read,
 * and which physical form and dtype a stored type and scaling choose. Another part stores physical
 * values as big-endian bytes through `stored_from_physical`, reads them back through
 * `physical_values_into`, and compares the two, including rounding, range edges and undefined
 * pixels. The `store`, `stored_at`, `read_as_physical` and `stored_bytes` helpers let each test
 * build bytes and decode them without repeating the per-type visit. Later tests cover offset round
 * trips, `restore_stored_values` after edits, and `check_cast_to_stored` refusals.
 */
#include "data/scaling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "../io/fits_fixture.hpp"
#include "data/dispatch.hpp"

namespace vexlo {
namespace {

using namespace fits_test;

// Shared undefined physical value for the cases. NaN never equals itself, so every comparison
// against it goes through `std::isnan`.
const double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(ScalingTest, ScalingParameters) {
    // With BITPIX alone, the defaults are zero 0, scale 1 and no blank.
    const Scaling none = read_image_scaling(header_of({kv("BITPIX", 16)}));
    EXPECT_EQ(none.zero, 0.0);
    EXPECT_EQ(none.scale, 1.0);
    EXPECT_FALSE(none.blank);
    const Scaling s = read_image_scaling(
        header_of({kv("BITPIX", 16), kv("BZERO", 5), kv("BSCALE", "2.5"), kv("BLANK", -1)}));
    EXPECT_EQ(s.zero, 5.0);
    EXPECT_EQ(s.scale, 2.5);
    EXPECT_EQ(s.blank, -1);
    // BLANK is dropped for the floating-point BITPIX -32. With BITPIX 12, and with no BITPIX card
    // at all, the next two checks expect BLANK to be kept.
    EXPECT_FALSE(read_image_scaling(header_of({kv("BITPIX", -32), kv("BLANK", 1)})).blank);
    EXPECT_EQ(read_image_scaling(header_of({kv("BITPIX", 12), kv("BLANK", 1)})).blank, 1);
    EXPECT_EQ(read_image_scaling(header_of({kv("BLANK", 2)})).blank, 2);
}

TEST(ScalingTest, PhysicalFormFollowsTypeAndScaling) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each row pairs a stored type and scaling with the form `physical_form` must pick and the
    // answer `integers_read_scaled` must give.
    struct Case {
        Bitpix bitpix;
        Scaling scaling;
        PhysicalForm form;
        // Integers read as floating point through the scaling (a scaled float image is not).
        bool integers_scaled = false;
    };
    // Offset only for the exact unsigned-convention zeros with scale 1 and no BLANK: -128 for U8,
    // and 2^15, 2^31 and 2^63 for the signed types. A fractional zero, scale 2 or a BLANK sends U8
    // and I16 to F32 and sends I32 and I64 to F64. Float types keep their own form whatever the
    // scaling, even a NaN zero, and `integers_scaled` stays false for them.
    const Case cases[] = {
        {Bitpix::I16, {}, PhysicalForm::Stored},
        {Bitpix::F64, {}, PhysicalForm::Stored},
        {Bitpix::U8, {-128.0, 1.0, std::nullopt}, PhysicalForm::Offset},
        {Bitpix::I16, {32768.0, 1.0, std::nullopt}, PhysicalForm::Offset},
        {Bitpix::I32, {2147483648.0, 1.0, std::nullopt}, PhysicalForm::Offset},
        {Bitpix::I64, {9223372036854775808.0, 1.0, std::nullopt}, PhysicalForm::Offset},
        // Near the offset, scaled, or with BLANK: floating point keeps every value.
        {Bitpix::I32, {2147483648.5, 1.0, std::nullopt}, PhysicalForm::F64, true},
        {Bitpix::I16, {32768.0, 2.0, std::nullopt}, PhysicalForm::F32, true},
        {Bitpix::I16, {32768.0, 1.0, -1}, PhysicalForm::F32, true},
        {Bitpix::I16, {0.0, 1.0, -1}, PhysicalForm::F32, true},
        {Bitpix::U8, {1.0, 1.0, std::nullopt}, PhysicalForm::F32, true},
        {Bitpix::F32, {0.0, 2.0, std::nullopt}, PhysicalForm::F32},
        {Bitpix::I32, {0.0, 2.0, std::nullopt}, PhysicalForm::F64, true},
        {Bitpix::I64, {1.0, 1.0, std::nullopt}, PhysicalForm::F64, true},
        {Bitpix::F64, {nan, 1.0, std::nullopt}, PhysicalForm::F64},
        {Bitpix::F32, {32768.0, 1.0, std::nullopt}, PhysicalForm::F32},
        {Bitpix::I16, {0.0, nan, std::nullopt}, PhysicalForm::F32, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The rows have no names, so the index tells which one failed.
        EXPECT_EQ(physical_form(cases[i].bitpix, cases[i].scaling), cases[i].form) << "case " << i;
        EXPECT_EQ(integers_read_scaled(cases[i].bitpix, cases[i].scaling), cases[i].integers_scaled)
            << "case " << i;
    }
}

TEST(ScalingTest, ColumnScalingReadsItsOwnColumn) {
    // TNULL3 holds a quoted text value rather than an integer.
    const Header h = header_of({kv("TZERO2", 32768), kv("TSCAL2", "0.5"), kv("TNULL2", 7),
                                kv("TZERO1", 3), kv("TNULL3", "'x'")});
    // Only the keys ending in 2 feed column 2. TZERO1 must not leak into it.
    const Scaling two = read_column_scaling(h, 2);
    EXPECT_EQ(two, (Scaling{32768.0, 0.5, 7}));
    // Column 1 has only TZERO1, so scale falls back to 1 and there is no null.
    EXPECT_EQ(read_column_scaling(h, 1), (Scaling{3.0, 1.0, std::nullopt}));
    // A text TNULL (an ASCII table's) is no integer null.
    EXPECT_EQ(read_column_scaling(h, 3), Scaling{});
}

TEST(ScalingTest, PhysicalDtypeOfEachForm) {
    struct Case {
        Bitpix bitpix;
        PhysicalForm form;
        std::string_view dtype;
    };
    // In Offset form, U8 offset by -128 reads as int8, and the signed types read as the unsigned
    // type of the same width. The F32 and F64 forms name float32 and float64 whatever the stored
    // type.
    const Case cases[] = {
        {Bitpix::U8, PhysicalForm::Stored, "uint8"},
        {Bitpix::I64, PhysicalForm::Stored, "int64"},
        {Bitpix::F32, PhysicalForm::Stored, "float32"},
        {Bitpix::U8, PhysicalForm::Offset, "int8"},
        {Bitpix::I16, PhysicalForm::Offset, "uint16"},
        {Bitpix::I32, PhysicalForm::Offset, "uint32"},
        {Bitpix::I64, PhysicalForm::Offset, "uint64"},
        {Bitpix::I16, PhysicalForm::F32, "float32"},
        {Bitpix::I32, PhysicalForm::F64, "float64"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(physical_dtype_name(c.bitpix, c.form), c.dtype) << type_name(c.bitpix);
    }
}

// Big-endian bytes of `values` stored as `b`, or the error message.
struct Stored {
    Bytes bytes;
    std::string error;
};
Stored store(Bitpix b, const Scaling& s, std::vector<double> values) {
    Stored out;
    // Prefilling with 0xEE makes any pixel the conversion leaves unwritten show a pattern rather
    // than a zero, which could pass for a stored 0.
    out.bytes.assign(values.size() * bytes_per_pixel(b), 0xEE);
    const Result<void> r = stored_from_physical(b, s, values, out.bytes);
    // On failure only the message is kept. Tests then ignore `bytes`.
    if (!r) out.error = r.error().message();
    return out;
}

// Reads pixel `i` as its stored type T and widens it to int64 so every type compares against the
// same expectation. For U8, 255 stays 255.
std::int64_t stored_at(Bitpix b, const Bytes& bytes, std::size_t i) {
    return visit_bitpix(
               b,
               [&](auto tag) -> std::int64_t {
                   using T = typename decltype(tag)::type;
                   // Pixel `i` starts at byte `i * sizeof(T)` and is decoded from big-endian.
                   return static_cast<std::int64_t>(load_be<T>(bytes.data() + i * sizeof(T)));
               })
        .value();
}

TEST(ScalingTest, InverseStoresEdgesOfEveryIntegerTypeAndRefusesBeyond) {
    // Zero 0 and scale 2, so stored = physical / 2. For U8, 510 stores 255, while 512 would store
    // 256 and is refused.
    const Scaling twice{0.0, 2.0, std::nullopt};
    struct Case {
        Bitpix bitpix;
        Scaling scaling;
        double physical;
        std::int64_t stored;  // when `error` is empty
        std::string error;
    };
    // Rounding rows: scale 0.5 turns 1.25 into 2.5, which rounds away from zero to 3 (and -1.25 to
    // -3). Zero 0.5 turns 2 into 1.5, which rounds to 2, and zero 0.25 turns 2 into 1.75, also 2.
    // With zero 32768 on I16, 65535 stores 32767 and 0 stores -32768. NaN stores BLANK -99, but a
    // BLANK of 300 is itself out of range for u8.
    const Case cases[] = {
        // The ranges of every integer type under BSCALE 2.
        {Bitpix::U8, twice, 0.0, 0, ""},
        {Bitpix::U8, twice, 510.0, 255, ""},
        {Bitpix::U8, twice, 512.0, 0, "physical value 512 scales to 256, outside the range of u8"},
        {Bitpix::U8, twice, -2.0, 0, "physical value -2 scales to -1, outside the range of u8"},
        {Bitpix::I16, twice, 65534.0, 32767, ""},
        {Bitpix::I16, twice, -65536.0, -32768, ""},
        {Bitpix::I16, twice, 65536.0, 0, "scales to 32768, outside the range of i16"},
        {Bitpix::I16, twice, -65538.0, 0, "scales to -32769, outside the range of i16"},
        {Bitpix::I32, twice, 4294967294.0, 2147483647, ""},
        {Bitpix::I32, twice, -4294967296.0, -2147483648LL, ""},
        {Bitpix::I32, twice, 4294967296.0, 0, "scales to 2147483648, outside the range of i32"},
        {Bitpix::I64, twice, -0x1p64, std::numeric_limits<std::int64_t>::min(), ""},
        {Bitpix::I64, twice, 0x1p64, 0, "which does not fit i64"},
        // Rounding to nearest, halves away from zero, and BZERO fractions.
        {Bitpix::I16, {0.0, 0.5, std::nullopt}, 1.25, 3, ""},
        {Bitpix::I16, {0.0, 0.5, std::nullopt}, -1.25, -3, ""},
        {Bitpix::I32, {0.5, 1.0, std::nullopt}, 2.0, 2, ""},
        {Bitpix::I32, {0.25, 1.0, std::nullopt}, 2.0, 2, ""},
        // The unsigned conventions.
        {Bitpix::I16, {32768.0, 1.0, std::nullopt}, 65535.0, 32767, ""},
        {Bitpix::I16, {32768.0, 1.0, std::nullopt}, 0.0, -32768, ""},
        {Bitpix::U8, {-128.0, 1.0, std::nullopt}, -128.0, 0, ""},
        {Bitpix::U8, {-128.0, 1.0, std::nullopt}, 127.0, 255, ""},
        // Undefined values.
        {Bitpix::I16, {0.0, 1.0, -99}, kNan, -99, ""},
        {Bitpix::I16, {}, kNan, 0, "cannot store an undefined pixel"},
        {Bitpix::U8, {0.0, 1.0, 300}, kNan, 0, "scales to 300, outside the range of u8"},
        {Bitpix::I16, {0.0, 0.0, std::nullopt}, 1.0, 0, "BSCALE is zero, so it cannot invert"},
        {Bitpix::I16,
         {0.0, 1.0, std::nullopt},
         std::numeric_limits<double>::infinity(),
         0,
         "which does not fit i64"},
    };
    for (const Case& c : cases) {
        // Labels the failure with the type and the physical value.
        const std::string label =
            std::string(type_name(c.bitpix)) + " " + std::to_string(c.physical);
        const Stored out = store(c.bitpix, c.scaling, {c.physical});
        if (c.error.empty()) {
            EXPECT_EQ(out.error, "") << label;
            EXPECT_EQ(stored_at(c.bitpix, out.bytes, 0), c.stored) << label;
        } else {
            // Errors match by substring, so each row gives only the distinctive tail of the
            // message.
            EXPECT_NE(out.error.find(c.error), std::string::npos) << label << ": " << out.error;
        }
    }
}

// Zero 10 and scale 4 give (18 - 10) / 4 = 2 and (9 - 10) / 4 = -0.25. NaN stays NaN in the float
// image without any BLANK.
TEST(ScalingTest, FloatImagesDivideAndKeepNan) {
    const Stored f = store(Bitpix::F32, {10.0, 4.0, std::nullopt}, {18.0, kNan, 9.0});
    ASSERT_EQ(f.error, "");
    EXPECT_EQ(load_be<float>(f.bytes.data()), 2.0f);
    EXPECT_TRUE(std::isnan(load_be<float>(f.bytes.data() + 4)));
    EXPECT_EQ(load_be<float>(f.bytes.data() + 8), -0.25f);
    // A zero BSCALE is refused for float images too.
    EXPECT_NE(store(Bitpix::F64, {0.0, 0.0, std::nullopt}, {1.0}).error.find("BSCALE is zero"),
              std::string::npos);
}

// Each row stores its values and reads them back, expecting the same numbers. For I16 with zero 10
// and scale 2, 12 stores 1 and -65524 stores -32767. NaN stores BLANK and reads back as NaN.
TEST(ScalingTest, ForwardOfInverseGivesTheValuesBack) {
    struct Case {
        Bitpix bitpix;
        Scaling scaling;
        std::vector<double> values;
    };
    const Case cases[] = {
        {Bitpix::U8, {-128.0, 1.0, std::nullopt}, {-128.0, -1.0, 0.0, 127.0}},
        {Bitpix::I16, {32768.0, 1.0, std::nullopt}, {0.0, 1.0, 32768.0, 65535.0}},
        {Bitpix::I16, {10.0, 2.0, -32768}, {12.0, 14.0, kNan, -65524.0}},
        {Bitpix::I32, {0.5, 0.25, std::nullopt}, {0.5, 0.75, -1.0e8, 5.0e8}},
        {Bitpix::I64, {0.0, 1.0, 0}, {kNan, 1.0, -9.0e15}},
        {Bitpix::F64, {1.0, 0.5, std::nullopt}, {1.0, 0.5, kNan, 1e300}},
    };
    for (const Case& c : cases) {
        const Stored out = store(c.bitpix, c.scaling, c.values);
        ASSERT_EQ(out.error, "") << type_name(c.bitpix);
        std::vector<double> back(c.values.size());
        // Decodes into doubles with the same scaling used to store.
        EXPECT_TRUE(physical_values_into(c.bitpix, out.bytes, c.scaling, std::span<double>(back)));
        for (std::size_t i = 0; i < back.size(); ++i) {
            // A NaN input must come back as NaN, since `==` would always fail for it.
            if (std::isnan(c.values[i])) {
                EXPECT_TRUE(std::isnan(back[i])) << type_name(c.bitpix) << " " << i;
            } else {
                EXPECT_EQ(back[i], c.values[i]) << type_name(c.bitpix) << " " << i;
            }
        }
    }
}

TEST(ScalingTest, ForwardRoundsOnceToSinglePrecisionAndNeverReadsPastTheData) {
    // 2^24 + 1 is not a float: converting the stored value to float first would give 2^24,
    // and 2^24 + 1 after adding BZERO 1 rounds to 2^24 again; the double sum 2^24 + 2 is exact.
    Bytes stored(4);
    // 16777217 is 2^24 + 1, the smallest positive integer a float cannot hold.
    store_be<std::int32_t>(stored.data(), 16777217);
    // Three slots for one pixel, each set to -1, so any write past the data shows.
    std::vector<float> out(3, -1.0f);
    EXPECT_TRUE(physical_values_into(Bitpix::I32, stored, Scaling{1.0, 1.0, std::nullopt},
                                     std::span<float>(out)));
    EXPECT_EQ(out[0], 16777218.0f);
    EXPECT_EQ(out[1], -1.0f);  // the destination beyond the data is left alone
}

// Deterministic 64-bit values spread over the whole range, with the range's edges.
std::vector<std::int64_t> spread_i64(std::size_t n) {
    std::vector<std::int64_t> out = {std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max(), -1, 0, 1};
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    while (out.size() < n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The whole 64-bit state is reinterpreted as signed, so both signs occur.
        out.push_back(static_cast<std::int64_t>(x));
    }
    return out;
}

TEST(ScalingTest, SixtyFourBitIntegersUnderAnIntegerZeroRoundOnce) {
    // BZERO 2^63 with a BLANK (so not the unsigned form): the physical value is the stored
    // one as an unsigned number, exact in 64 bits, so its conversion is the correctly rounded
    // answer. The stored value rounded to double before the sum is off for some of them.
    const std::vector<std::int64_t> stored = spread_i64(4096);
    Bytes be(stored.size() * 8);
    for (std::size_t i = 0; i < stored.size(); ++i)
        store_be<std::int64_t>(be.data() + i * 8, stored[i]);
    // The BLANK is one of the generated values, so the pixel holding it, and any duplicate of it,
    // must read as NaN in both precisions.
    const std::int64_t blank = stored[7];
    std::vector<double> out(stored.size());
    std::vector<float> out32(stored.size());
    // The first pass has no BLANK, and the second declares one.
    const std::optional<std::int64_t> blanks[] = {std::nullopt, blank};
    for (const std::optional<std::int64_t> b : blanks) {
        const Scaling s{0x1p63, 1.0, b};
        EXPECT_TRUE(physical_values_into(Bitpix::I64, be, s, std::span<double>(out)));
        EXPECT_TRUE(physical_values_into(Bitpix::I64, be, s, std::span<float>(out32)));
        std::size_t twice_rounded_off = 0;
        for (std::size_t i = 0; i < stored.size(); ++i) {
            if (b && stored[i] == *b) {
                EXPECT_TRUE(std::isnan(out[i]) && std::isnan(out32[i])) << i;
                continue;
            }
            // Adding 2^63 to a signed value equals flipping its top bit as unsigned. For example,
            // -1 flips to 2^63 - 1, which is -1 + 2^63.
            const std::uint64_t exact = static_cast<std::uint64_t>(stored[i]) ^ (1ull << 63);
            EXPECT_EQ(out[i], static_cast<double>(exact)) << stored[i];
            EXPECT_EQ(out32[i], static_cast<float>(exact)) << stored[i];
            // Counts pixels where rounding the stored value to double before adding 2^63 lands on
            // a different double. The check after the loop needs at least one such pixel so the
            // test really tells the two methods apart.
            twice_rounded_off += static_cast<double>(stored[i]) + 0x1p63 != out[i];
        }
        EXPECT_GT(twice_rounded_off, 0u);  // the values do tell the two apart
    }

    // A negative integer zero the same way: stored - 2^63, exact in magnitude as an unsigned
    // number. A zero with a fraction, or a scale other than 1, keeps double arithmetic.
    EXPECT_TRUE(physical_values_into(Bitpix::I64, be, Scaling{-0x1p63, 1.0, std::nullopt},
                                     std::span<double>(out)));
    for (std::size_t i = 0; i < stored.size(); ++i) {
        // Unsigned wraparound gives 2^63 - stored. The int64 maximum gives 1, so physical -1. The
        // minimum gives 0 after wrapping, which stands for 2^64.
        const std::uint64_t magnitude = (1ull << 63) - static_cast<std::uint64_t>(stored[i]);
        // -2^63 - 2^63 is the one magnitude beyond 64 bits.
        const double want = magnitude == 0 ? -0x1p64 : -static_cast<double>(magnitude);
        EXPECT_EQ(out[i], want) << stored[i];
    }
    // A fractional zero or a scale of 2 must match plain double arithmetic, stored * scale + zero.
    for (const Scaling s : {Scaling{0.5, 1.0, std::nullopt}, Scaling{0x1p63, 2.0, std::nullopt}}) {
        EXPECT_TRUE(physical_values_into(Bitpix::I64, be, s, std::span<double>(out)));
        for (std::size_t i = 0; i < stored.size(); ++i)
            EXPECT_EQ(out[i], static_cast<double>(stored[i]) * s.scale + s.zero) << stored[i];
    }
}

TEST(ScalingTest, OffsetToStoredUndoesTheOffsetDecode) {
    // Decoding the big-endian bytes to native offset values, removing the offset, and swapping
    // back to big-endian must reproduce the original bytes for each integer type.
    for (const Bitpix b : {Bitpix::U8, Bitpix::I16, Bitpix::I32, Bitpix::I64}) {
        const std::size_t width = bytes_per_pixel(b);
        Bytes be(3 * width);
        for (std::size_t i = 0; i < be.size(); ++i)
            be[i] = static_cast<std::uint8_t>(i * 37 + 5);
        Bytes native(be.size());
        EXPECT_TRUE(decode_offset_be_into(b, be, native));
        EXPECT_TRUE(offset_to_stored_in_place(b, native));
        EXPECT_TRUE(swap_be_in_place(b, native));
        EXPECT_EQ(native, be) << type_name(b);
    }
    Bytes floats = {1, 2, 3, 4};
    // For a float type the call succeeds and leaves the bytes as they were.
    EXPECT_TRUE(offset_to_stored_in_place(Bitpix::F32, floats));
    EXPECT_EQ(floats, (Bytes{1, 2, 3, 4}));
}

// What the reader makes of stored integers: values in the physical form's precision.
std::vector<double> read_as_physical(Bitpix b, const Scaling& s, const Bytes& bytes) {
    // Integer division drops any trailing partial pixel.
    const std::size_t n = bytes.size() / bytes_per_pixel(b);
    std::vector<double> out(n);
    // In F32 form the reader gives floats, so they are widened afterward and carry
    // single-precision rounding into the comparison.
    if (physical_form(b, s) == PhysicalForm::F32) {
        std::vector<float> single(n);
        EXPECT_TRUE(physical_values_into(b, bytes, s, std::span<float>(single)));
        std::copy(single.begin(), single.end(), out.begin());
    } else {
        EXPECT_TRUE(physical_values_into(b, bytes, s, std::span<double>(out)));
    }
    return out;
}

Bytes stored_bytes(Bitpix b, const std::vector<std::int64_t>& values) {
    Bytes out(values.size() * bytes_per_pixel(b));
    // The visit's success is checked, since an unknown type would leave `out` zeroed.
    EXPECT_TRUE(visit_bitpix(b, [&](auto tag) {
        using T = typename decltype(tag)::type;
        for (std::size_t i = 0; i < values.size(); ++i)
            store_be(out.data() + i * sizeof(T), static_cast<T>(values[i]));
    }));
    return out;
}

TEST(ScalingTest, RestoreKeepsUnchangedIntegersAndStoresChangesThatReadBackExactly) {
    // Doubles are spaced 256 apart near 2^60, so values such as kBig + 10 survive only as stored
    // integers.
    constexpr std::int64_t kBig = std::int64_t{1} << 60;
    struct Case {
        const char* label;
        Bitpix bitpix;
        Scaling scaling;
        std::vector<std::int64_t> stored;
        std::size_t at;
        double value;  // added to what the reader gave for `at` when `relative`
        bool relative;
        bool kept;  // whether the stored type can keep every value
    };
    // The kept rows: "i32 bscale bzero" sets (10.5 - 0.5) / 2 = 5, which is exact, and "i16 nan to
    // blank" stores BLANK -1. The refused rows: "i16 between two steps" needs 3 / 2 = 1.5, and
    // "i16 beyond the range" needs 40000 > 32767. "i32 nan without blank" is refused because it
    // has no BLANK to store NaN as.
    const Case cases[] = {
        // Doubles cannot hold 2^60 + n: only the stored integers keep the untouched digits.
        {"i64 near 2^60",
         Bitpix::I64,
         {1000.0, 1.0, std::nullopt},
         {kBig + 10, kBig + 978, kBig + 5},
         0,
         2048.0,
         true,
         true},
        {"i32 bscale bzero",
         Bitpix::I32,
         {0.5, 2.0, std::nullopt},
         {1, 2, 3},
         1,
         10.5,
         false,
         true},
        {"u8 single precision",
         Bitpix::U8,
         {0.0, 0.1, std::nullopt},
         {1, 2, 3},
         2,
         static_cast<double>(0.7f),
         false,
         true},
        {"i16 nan to blank", Bitpix::I16, {0.0, 2.0, -1}, {-1, 2, 3}, 2, kNan, false, true},
        {"i16 between two steps",
         Bitpix::I16,
         {0.0, 2.0, std::nullopt},
         {1, 2, 3},
         1,
         3.0,
         false,
         false},
        {"i16 beyond the range",
         Bitpix::I16,
         {0.5, 1.0, std::nullopt},
         {1, 2, 3},
         0,
         40000.5,
         false,
         false},
        {"i32 nan without blank",
         Bitpix::I32,
         {0.0, 3.0, std::nullopt},
         {1, 2, 3},
         0,
         kNan,
         false,
         false},
    };
    for (const Case& c : cases) {
        const Bytes before = stored_bytes(c.bitpix, c.stored);
        std::vector<double> values = read_as_physical(c.bitpix, c.scaling, before);
        // Relative rows add to the value the reader produced, so a change on top of its rounding
        // is tested. The other rows overwrite it.
        values[c.at] = c.relative ? values[c.at] + c.value : c.value;
        Bytes restored = before;
        // A true result means `restored` now holds the stored integers for `values`.
        const Result<bool> kept = restore_stored_values(c.bitpix, c.scaling, values, restored);
        ASSERT_TRUE(kept.has_value()) << c.label;
        EXPECT_EQ(*kept, c.kept) << c.label;
        if (!c.kept) {
            // When the change cannot be kept, the bytes must come back untouched.
            EXPECT_EQ(restored, before) << c.label;
            continue;
        }
        // The changed pixel must equal what `store` computes for the same physical value. Every
        // other pixel must keep its original integer, not one recomputed from a rounded double.
        const Stored patched = store(c.bitpix, c.scaling, {values[c.at]});
        ASSERT_EQ(patched.error, "") << c.label;
        for (std::size_t i = 0; i < c.stored.size(); ++i) {
            const std::int64_t want =
                i == c.at ? stored_at(c.bitpix, patched.bytes, 0) : c.stored[i];
            EXPECT_EQ(stored_at(c.bitpix, restored, i), want) << c.label << " " << i;
        }
        // Reading the patched bytes back must give exactly the edited values, with NaN matching
        // NaN.
        const std::vector<double> back = read_as_physical(c.bitpix, c.scaling, restored);
        for (std::size_t i = 0; i < back.size(); ++i) {
            EXPECT_TRUE(back[i] == values[i] || (std::isnan(back[i]) && std::isnan(values[i])))
                << c.label << " " << i;
        }
    }
    // A floating-point image has no stored integers to keep.
    Bytes floats(8);
    // Float stored types have no integers to preserve, so the result is false but not an error.
    const Result<bool> kept = restore_stored_values(Bitpix::F64, {1.0, 2.0, std::nullopt},
                                                    std::vector<double>{1.0}, floats);
    ASSERT_TRUE(kept.has_value());
    EXPECT_FALSE(*kept);
}

}  // namespace
}  // namespace vexlo

namespace vexlo {
namespace {

// The message of a refused integer cast, or "" when the values fit.
template <class V>
std::string cast_refusal(Bitpix b, double zero, std::vector<V> values) {
    // Only BZERO is set; every other field keeps the default of `Scaling`.
    Scaling s;
    s.zero = zero;
    const Result<void> r = check_cast_to_stored(b, s, std::span<const V>(values));
    // An empty string means the cast was accepted.
    return r ? std::string() : r.error().message();
}

// An integer cast truncates, so the check takes the truncated value less BZERO; the 64-bit
// edges are exact for integers of either sign, the offset 2^63 included. Beyond i64 the stored
// value is told in the plain form of doubles, as for scaled images.
TEST(ScalingTest, IntegerCastChecksTheTruncatedStoredValue) {
    const double two63 = 9223372036854775808.0;
    const std::uint64_t u_max = std::numeric_limits<std::uint64_t>::max();
    const std::int64_t i_max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t i_min = std::numeric_limits<std::int64_t>::min();
    const std::string range = "data: physical value ";
    // Truncation toward zero turns 32767.9 into 32767 and -32768.9 into -32768, both in range,
    // while 32768 is one past the range.
    EXPECT_EQ(cast_refusal<double>(Bitpix::I16, 0.0, {32767.9, -32768.9}), "");
    EXPECT_EQ(cast_refusal<double>(Bitpix::I16, 0.0, {32768.0}),
              range + "32768 scales to 32768, outside the range of i16");
    // With zero 32768, 65535.5 truncates to 65535, less 32768 gives 32767, and -0.5 truncates to
    // 0, giving -32768. Both fit, whereas -1 gives -32769.
    EXPECT_EQ(cast_refusal<double>(Bitpix::I16, 32768.0, {65535.5, -0.5}), "");
    EXPECT_EQ(cast_refusal<double>(Bitpix::I16, 32768.0, {-1.0}),
              range + "-1 scales to -32769, outside the range of i16");
    // With zero -128, 128 - (-128) = 256, one past the u8 range.
    EXPECT_EQ(cast_refusal<double>(Bitpix::U8, -128.0, {128.0}),
              range + "128 scales to 256, outside the range of u8");
    EXPECT_EQ(cast_refusal<double>(Bitpix::I32, 0.0, {kNan}),
              "data: cannot store an undefined pixel in an integer image that declares no "
              "BLANK (Sec.4.4.2.4)");
    // The double 2^63 prints in its shortest decimal form, 9223372036854776000.
    EXPECT_EQ(cast_refusal<double>(Bitpix::I64, 0.0, {two63}),
              range + "9223372036854776000 scales to 9223372036854776000, which does not fit i64");
    // Float stored types accept any value, including NaN and 1e300.
    EXPECT_EQ(cast_refusal<double>(Bitpix::F32, 0.0, {1e300, kNan}), "");
    // Unsigned inputs with zero 2^63 map the full uint64 range onto int64 exactly: the maximum
    // gives 2^63 - 1, and 0 gives -2^63.
    EXPECT_EQ(cast_refusal<std::uint64_t>(Bitpix::I64, two63, {u_max, 0}), "");
    EXPECT_EQ(cast_refusal<std::int64_t>(Bitpix::I64, 0.0, {i_max, i_min}), "");
    EXPECT_EQ(cast_refusal<std::uint64_t>(Bitpix::I64, 0.0, {std::uint64_t{1} << 63}),
              range + "9223372036854775808 scales to 9223372036854776000, which does not fit i64");
    // -1 less 2^63 is one below the int64 minimum, so it is refused.
    EXPECT_EQ(cast_refusal<std::int64_t>(Bitpix::I64, two63, {-1}),
              range + "-1 scales to -9223372036854776000, which does not fit i64");
    // With zero 2^31, 2^32 stores 2^31, one past the i32 maximum.
    EXPECT_EQ(cast_refusal<std::int64_t>(Bitpix::I32, 2147483648.0, {4294967296}),
              range + "4294967296 scales to 2147483648, outside the range of i32");
}

}  // namespace
}  // namespace vexlo
