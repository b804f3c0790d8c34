// Binary tables built from column values in memory: every kind of cells against rows and heap
// written out by hand, the heap planned against the reach of P descriptors (with arrays that
// borrow one element many times, so nothing near the limit is allocated), and the refusal of
// cells that do not fit their column.
#include "hdu/bintable_builder.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo {
namespace {

// Joins the parts in the order given; with no parts it gives an empty buffer.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The `size` low bytes of `bits`, most significant first.
Bytes be(std::uint64_t bits, int size) {
    // Walks from the highest of the low `size` bytes down: be(0x0102, 2) gives {0x01, 0x02}, and
    // any bits above `size` bytes are dropped.
    Bytes out;
    for (int i = size - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    return out;
}
Bytes be64(std::uint64_t bits) {
    return be(bits, 8);
}
// A P descriptor: element count, then heap offset.
Bytes desc(std::uint32_t count, std::uint32_t offset) {
    // Each field is four big-endian bytes, so desc(2, 16) is 00 00 00 02 00 00 00 10.
    return cat({be(count, 4), be(offset, 4)});
}
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
// A copy of the data section (rows, then the heap), so it can be compared with EXPECT_EQ.
Bytes data_of(const BinTableHdu& t) {
    return Bytes(t.data.span().begin(), t.data.span().end());
}
// KEY=value for every value card, in order.
std::vector<std::string> cards(const Header& h) {
    // The expected lists show that XTENSION comes out as BINTABLE, without its quotes.
    std::vector<std::string> out;
    for (const CardEntry& e : h.entries())
        out.push_back(e.keyword + "=" + e.value.to_text());
    return out;
}

template <class T>
const std::uint8_t* bytes_of(const T* p) {
    return reinterpret_cast<const std::uint8_t*>(p);
}

// One column of `kind` and `repeat` (a 1PD column for P) holding `cells`.
Result<BinTableHdu> one_column(BinKind kind, std::uint64_t repeat, const BinColumnCells& cells) {
    // For P the repeat is ignored and the column is always 1PD. A failure to add the column comes
    // back through the same Result as a failure to build.
    BinTableBuilder b;
    const auto added =
        kind == BinKind::P
            ? b.add_vla_column("c", BinKind::P, BinKind::F64, std::nullopt, std::nullopt)
            : b.add_column("c", kind, repeat, std::nullopt, std::nullopt);
    if (!added) return std::unexpected(added.error());
    return build_bintable(std::move(b), std::span(&cells, 1));
}

TEST(BuildBintable, FixedWidthCellsByteForByte) {
    // The BinNumericCells fields below are the data, the byte step between rows, the byte step
    // between a row's elements, the row count, the elements per row, the element size and whether
    // the values are logical.
    static const std::int16_t i16[] = {1, -2, 0x0102};
    static const std::int16_t i16_gaps[] = {1, 9, 2, 9, 3, 9};
    // With a row step of 4 and an element step of 12, row 0 takes 1 and 4, and row 1 takes 2 and
    // 5, which is the order the expected bytes show.
    static const std::int32_t by_columns[] = {1, 2, 3, 4, 5, 6};  // three rows of two, stored
                                                                  // column after column
    static const std::int32_t i32[] = {1, 2, 3, 4};
    static const float f32[] = {1.0f, -2.0f, 0.5f};
    static const double f64[] = {1.5, -0.0};
    static const std::int64_t i64[] = {-1, 0x0102030405060708};
    static const std::uint8_t u8[] = {0, 255, 7, 128};
    // The 2 is written as T, like the 1, in the 1L case below.
    static const std::uint8_t flags[] = {1, 0, 2};
    static const std::uint8_t flag_grid[] = {0, 1, 1, 0};
    static const std::vector<std::string> names = {"a", "bcd", ""};
    static const std::vector<std::string> tags = {"x", "yz", "", "q"};
    static const std::vector<double> parts = {1.0, -2.0, 0.0, 0.5};

    // rows is the NAXIS2 the built header must declare, and data is the whole data section
    // expected byte for byte.
    struct Case {
        const char* name;
        BinKind kind;
        std::uint64_t repeat;
        BinColumnCells cells;
        std::uint64_t rows;
        Bytes data;
    };
    const std::vector<Case> cases = {
        {"1I contiguous",
         BinKind::I16,
         1,
         BinNumericCells{bytes_of(i16), 2, 0, 3, 1, 2, false},
         3,
         {0x00, 0x01, 0xFF, 0xFE, 0x01, 0x02}},
        {"1I every other element",
         BinKind::I16,
         1,
         BinNumericCells{bytes_of(i16_gaps), 4, 0, 3, 1, 2, false},
         3,
         {0x00, 0x01, 0x00, 0x02, 0x00, 0x03}},
        {"2J stored column after column", BinKind::I32, 2,
         BinNumericCells{bytes_of(by_columns), 4, 12, 3, 2, 4, false}, 3,
         cat({be(1, 4), be(4, 4), be(2, 4), be(5, 4), be(3, 4), be(6, 4)})},
        {"2J rows in reverse", BinKind::I32, 2,
         BinNumericCells{bytes_of(i32 + 2), -8, 4, 2, 2, 4, false}, 2,
         cat({be(3, 4), be(4, 4), be(1, 4), be(2, 4)})},
        {"3E", BinKind::F32, 3, BinNumericCells{bytes_of(f32), 12, 4, 1, 3, 4, false}, 1,
         cat({be(0x3F800000, 4), be(0xC0000000, 4), be(0x3F000000, 4)})},
        {"1D", BinKind::F64, 1, BinNumericCells{bytes_of(f64), 8, 0, 2, 1, 8, false}, 2,
         cat({be64(0x3FF8000000000000), be64(0x8000000000000000)})},
        {"1K", BinKind::I64, 1, BinNumericCells{bytes_of(i64), 8, 0, 2, 1, 8, false}, 2,
         cat({be64(0xFFFFFFFFFFFFFFFF), be64(0x0102030405060708)})},
        {"2B",
         BinKind::Byte,
         2,
         BinNumericCells{u8, 2, 1, 2, 2, 1, false},
         2,
         {0x00, 0xFF, 0x07, 0x80}},
        {"1L", BinKind::Logical, 1, BinNumericCells{flags, 1, 0, 3, 1, 1, true}, 3, text("TFT")},
        {"2L across the grid", BinKind::Logical, 2, BinNumericCells{flag_grid, 1, 2, 2, 2, 1, true},
         2, text("FTTF")},
        {"3A blank-filled", BinKind::Char, 3, BinTextCells{names, 1, 3}, 3, text("a  bcd   ")},
        {"4A two strings a row", BinKind::Char, 4, BinTextCells{tags, 2, 2}, 2, text("x yz  q ")},
        {"1M", BinKind::C128, 1, BinComplexCells{parts}, 2,
         cat({be64(0x3FF0000000000000), be64(0xC000000000000000), be64(0),
              be64(0x3FE0000000000000)})},
    };
    for (const Case& c : cases) {
        const Result<BinTableHdu> t = one_column(c.kind, c.repeat, c.cells);
        ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().message();
        EXPECT_EQ(data_of(*t), c.data) << c.name;
        EXPECT_EQ(t->header.get_i64("NAXIS2"), static_cast<std::int64_t>(c.rows)) << c.name;
        // No column here has variable-length arrays, so there is no heap and PCOUNT stays 0.
        EXPECT_EQ(t->header.get_i64("PCOUNT"), 0) << c.name;
    }
}

// Each element type of a row, read two elements apart so that the ones between must not
// appear, becomes big-endian doubles in the heap; an empty row points at the heap's end.
TEST(BuildBintable, VariableLengthRowsOfEveryElementType) {
    // The 99s sit at odd positions; each row step is twice the element size, so a 99 in the heap
    // would show that the stride was ignored.
    static const float f32[] = {0.5f, 99, -1.25f, 99};
    static const double f64[] = {1.5, 99, -2.0, 99};
    static const std::int8_t i8[] = {-128, 99, 5, 99};
    static const std::int16_t i16[] = {-32768, 99, 7, 99};
    static const std::int32_t i32[] = {-2147483647 - 1, 99, 1, 99};
    static const std::int64_t i64[] = {-(std::int64_t{1} << 62), 99, 3, 99};
    static const std::uint8_t u8[] = {255, 99, 1, 99};
    static const std::uint16_t u16[] = {65535, 99, 2, 99};
    static const std::uint32_t u32[] = {4294967295u, 99, 0, 99};
    static const std::uint64_t u64[] = {std::uint64_t{1} << 63, 99, 10, 99};

    struct Case {
        VlaElement element;
        const std::uint8_t* data;
        std::ptrdiff_t stride;
        // For example, -128 as I8 becomes -128.0, whose bits are 0xC060000000000000.
        std::uint64_t first, second;  // the doubles' bits
    };
    const std::vector<Case> cases = {
        {VlaElement::F32, bytes_of(f32), 8, 0x3FE0000000000000, 0xBFF4000000000000},
        {VlaElement::F64, bytes_of(f64), 16, 0x3FF8000000000000, 0xC000000000000000},
        {VlaElement::I8, bytes_of(i8), 2, 0xC060000000000000, 0x4014000000000000},
        {VlaElement::I16, bytes_of(i16), 4, 0xC0E0000000000000, 0x401C000000000000},
        {VlaElement::I32, bytes_of(i32), 8, 0xC1E0000000000000, 0x3FF0000000000000},
        {VlaElement::I64, bytes_of(i64), 16, 0xC3D0000000000000, 0x4008000000000000},
        {VlaElement::U8, u8, 2, 0x406FE00000000000, 0x3FF0000000000000},
        {VlaElement::U16, bytes_of(u16), 4, 0x40EFFFE000000000, 0x4000000000000000},
        {VlaElement::U32, bytes_of(u32), 8, 0x41EFFFFFFFE00000, 0},
        {VlaElement::U64, bytes_of(u64), 16, 0x43E0000000000000, 0x4024000000000000},
    };
    for (const Case& c : cases) {
        const std::vector<BinVlaRow> rows = {
            {c.data, c.stride, 2, c.element},
            {c.data, c.stride, 0, c.element},
        };
        const Result<BinTableHdu> t = one_column(BinKind::P, 1, BinVlaCells{rows});
        const int kind = static_cast<int>(c.element);
        ASSERT_TRUE(t.has_value()) << kind << ": " << t.error().message();
        EXPECT_EQ(data_of(*t), cat({desc(2, 0), desc(0, 16), be64(c.first), be64(c.second)}))
            << kind;
        // PCOUNT counts the heap's two doubles. THEAP is the two rows of 8-byte descriptors, so
        // the heap starts right after the rows.
        EXPECT_EQ(t->header.get_i64("PCOUNT"), 16) << kind;
        EXPECT_EQ(t->header.get_i64("THEAP"), 16) << kind;
    }

    // Doubles converted one by one are a contiguous run; NaN payloads are kept bit for bit.
    const std::vector<double> first = {1.0, 2.0};
    const std::vector<double> third = {std::bit_cast<double>(std::uint64_t{0x7FF0000000000001})};
    // The empty middle row and the third row both point at offset 16, because an empty row takes
    // no heap space.
    const std::vector<BinVlaRow> rows = {BinVlaRow::of_doubles(first), BinVlaRow::of_doubles({}),
                                         BinVlaRow::of_doubles(third)};
    const Result<BinTableHdu> t = one_column(BinKind::P, 1, BinVlaCells{rows});
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(data_of(*t), cat({desc(2, 0), desc(0, 16), desc(1, 16), be64(0x3FF0000000000000),
                                be64(0x4000000000000000), be64(0x7FF0000000000001)}));
}

// Which element kind a variable-length column takes: D holds floating-point values and every
// integer a double holds; typed 64-bit integers ask for K, taken when it holds every value;
// integers converted one by one go to K only when D would round them.
TEST(BuildBintable, VariableLengthElementKind) {
    // vla_element_kind picks F64 or I64 for all rows together, or refuses. 2^53 + 1 is the first
    // integer a double cannot hold; int64 min (-2^63) is a power of two a double holds, but int64
    // max is not.
    static const double halves[] = {0.5, 1.5};
    static const std::int16_t i16[] = {-7, 300};
    static const std::uint32_t u32[] = {4294967295u};
    static const std::int64_t small[] = {1, -2};
    static const std::int64_t odd53[] = {(std::int64_t{1} << 53) + 1};
    static const std::int64_t extremes[] = {std::numeric_limits<std::int64_t>::min(),
                                            std::numeric_limits<std::int64_t>::max()};
    static const std::uint64_t max_signed[] = {
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), 0};
    static const std::uint64_t two63[] = {std::uint64_t{1} << 63};
    static const std::uint64_t max_u64[] = {std::numeric_limits<std::uint64_t>::max()};
    const BinVlaRow doubles{bytes_of(halves), 8, 2, VlaElement::F64};
    const BinVlaRow no_doubles{bytes_of(halves), 8, 0, VlaElement::F64};
    const BinVlaRow shorts{bytes_of(i16), 2, 2, VlaElement::I16};
    const BinVlaRow words{bytes_of(u32), 4, 1, VlaElement::U32};
    const BinVlaRow longs{bytes_of(small), 8, 2, VlaElement::I64};
    const BinVlaRow no_longs{bytes_of(small), 8, 0, VlaElement::I64};
    const BinVlaRow long53{bytes_of(odd53), 8, 1, VlaElement::I64};
    const BinVlaRow long_ends{bytes_of(extremes), 8, 2, VlaElement::I64};
    const BinVlaRow unsigned_max_signed{bytes_of(max_signed), 8, 2, VlaElement::U64};
    const BinVlaRow unsigned_two63{bytes_of(two63), 8, 1, VlaElement::U64};
    const BinVlaRow unsigned_max{bytes_of(max_u64), 8, 1, VlaElement::U64};
    const BinVlaRow converted_small = BinVlaRow::of_converted_integers(small);
    const BinVlaRow converted53 = BinVlaRow::of_converted_integers(odd53);

    struct Case {
        const char* name;
        std::vector<BinVlaRow> rows;
        BinKind kind;         // when accepted
        std::string message;  // empty: accepted
    };
    const std::string both =
        "data: variable-length row 0 holds the integer 9007199254740993, which a 1PD column "
        "(doubles) cannot hold exactly, and variable-length row 1 holds the floating-point "
        "value 0.5, which a 1PK column (signed 64-bit integers) cannot hold";
    const std::vector<Case> cases = {
        {"no rows", {}, BinKind::F64, ""},
        {"doubles", {doubles, no_doubles}, BinKind::F64, ""},
        {"narrow integers", {shorts, words}, BinKind::F64, ""},
        {"64-bit integers", {longs}, BinKind::I64, ""},
        {"64-bit integers, all rows empty", {no_longs, no_longs}, BinKind::I64, ""},
        {"64-bit integers at the extremes", {long_ends}, BinKind::I64, ""},
        {"64-bit integers beside narrow ones", {shorts, longs, words}, BinKind::I64, ""},
        {"64-bit integers beside an empty row of doubles", {longs, no_doubles}, BinKind::I64, ""},
        {"64-bit integers a double holds, beside doubles", {longs, doubles}, BinKind::F64, ""},
        {"unsigned up to 2^63 - 1", {unsigned_max_signed}, BinKind::I64, ""},
        {"unsigned 2^63, a double", {unsigned_two63}, BinKind::F64, ""},
        {"converted integers a double holds", {converted_small}, BinKind::F64, ""},
        {"converted integers beyond 2^53", {converted_small, converted53}, BinKind::I64, ""},
        {"2^53 + 1 beside doubles", {long53, doubles}, BinKind::F64, both},
        {"converted 2^53 + 1 beside doubles", {converted53, doubles}, BinKind::F64, both},
        {"unsigned beyond both",
         {longs, unsigned_max},
         BinKind::F64,
         "data: variable-length row 1 holds the integer 18446744073709551615, which neither a "
         "1PD column (doubles) holds exactly nor a 1PK column (signed 64-bit integers) holds; "
         "readers apply no unsigned offset to variable-length arrays"},
        {"unsigned 2^63 beside 2^53 + 1",
         {unsigned_two63, long53},
         BinKind::F64,
         "data: variable-length row 1 holds the integer 9007199254740993, which a 1PD column "
         "(doubles) cannot hold exactly, and variable-length row 0 holds the integer "
         "9223372036854775808, which a 1PK column (signed 64-bit integers) cannot hold; readers "
         "apply no unsigned offset to variable-length arrays"},
    };
    for (const Case& c : cases) {
        // Each case checks either the chosen kind or the exact refusal text.
        const Result<BinKind> kind = vla_element_kind(c.rows);
        if (c.message.empty()) {
            ASSERT_TRUE(kind.has_value()) << c.name << ": " << kind.error().message();
            EXPECT_EQ(*kind, c.kind) << c.name;
        } else {
            ASSERT_FALSE(kind.has_value()) << c.name;
            EXPECT_EQ(kind.error().message(), c.message) << c.name;
        }
    }
}

// A 1PK column: every integer element type widened to big-endian 64-bit integers in the heap
// (an empty row of floating-point values holds none, so it fits too); values the column does
// not hold are refused, as are those a 1PD column would round.
TEST(BuildBintable, VariableLengthIntegerColumns) {
    // Each row step again skips the 99s: i8 gives -128 and 5, and i64 gives int64 min and 2^53 +
    // 1.
    static const std::int8_t i8[] = {-128, 99, 5};
    static const std::uint16_t u16[] = {65535};
    static const std::int64_t i64[] = {std::numeric_limits<std::int64_t>::min(), 99,
                                       (std::int64_t{1} << 53) + 1};
    static const std::uint64_t u64[] = {std::uint64_t{1} << 62};
    static const double half = 0.5;
    static const float quarter = 0.25f;
    const std::vector<BinVlaRow> rows = {
        {bytes_of(i8), 2, 2, VlaElement::I8},        {bytes_of(u16), 2, 1, VlaElement::U16},
        {bytes_of(i64), 16, 2, VlaElement::I64},     {bytes_of(u64), 8, 1, VlaElement::U64},
        BinVlaRow::of_converted_integers({}),        {bytes_of(&half), 8, 0, VlaElement::F64},
        {bytes_of(&quarter), 4, 0, VlaElement::F32},
    };
    BinTableBuilder b;
    ASSERT_TRUE(
        b.add_vla_column("k", BinKind::P, BinKind::I64, std::nullopt, std::nullopt).has_value());
    const BinColumnCells cells = BinVlaCells{rows};
    // b is passed without std::move here and reused for the refused builds below.
    const Result<BinTableHdu> t = build_bintable(b, std::span(&cells, 1));
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->header.get_str("TFORM1"), "1PK");
    // The offsets follow each row's size: two elements (16 bytes) from 0, one from 16, two from
    // 24, one from 40, then three empty rows at the heap's end, 48. -128 widens to
    // 0xFFFFFFFFFFFFFF80.
    EXPECT_EQ(data_of(*t),
              cat({desc(2, 0), desc(1, 16), desc(2, 24), desc(1, 40), desc(0, 48), desc(0, 48),
                   desc(0, 48), be64(0xFFFFFFFFFFFFFF80), be64(5), be64(65535),
                   be64(0x8000000000000000), be64(0x0020000000000001), be64(0x4000000000000000)}));

    const std::string label = "data: build_bintable: column `k` (col 1): ";
    // The first row is as before; the refusal names row 1, the double 0.5, even though it is
    // exact.
    const std::vector<BinVlaRow> with_double = {rows[0], {bytes_of(&half), 8, 1, VlaElement::F64}};
    const BinColumnCells floats = BinVlaCells{with_double};
    const Result<BinTableHdu> refused = build_bintable(b, std::span(&floats, 1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              label +
                  "variable-length row 1 holds the floating-point value 0.5, which a 1PK "
                  "column (signed 64-bit integers) cannot hold");
    const std::vector<BinVlaRow> with_float = {{bytes_of(&quarter), 4, 1, VlaElement::F32}};
    const BinColumnCells float_cells = BinVlaCells{with_float};
    const Result<BinTableHdu> refused_float = build_bintable(b, std::span(&float_cells, 1));
    ASSERT_FALSE(refused_float.has_value());
    EXPECT_EQ(refused_float.error().message(),
              label +
                  "variable-length row 0 holds the floating-point value 0.25, which a 1PK "
                  "column (signed 64-bit integers) cannot hold");

    // A 1PD column never rounds an integer it is given.
    const std::vector<BinVlaRow> odd = {{bytes_of(i64 + 2), 8, 1, VlaElement::I64}};
    const BinColumnCells odd_cells = BinVlaCells{odd};
    const Result<BinTableHdu> rounded = one_column(BinKind::P, 1, odd_cells);
    ASSERT_FALSE(rounded.has_value());
    EXPECT_EQ(rounded.error().message(),
              "data: build_bintable: column `c` (col 1): variable-length row 0 holds the integer "
              "9007199254740993, which a 1PD column (doubles) cannot hold exactly");
}

// Columns side by side in the row; the heap holds the first variable-length column's arrays,
// then the second's.
TEST(BuildBintable, MixedColumnsShareRowsAndHeap) {
    // The columns take 2 + 8 + 2 + 8 + 16 + 1 = 37 bytes a row (NAXIS1), so the heap starts after
    // two rows at 74 (THEAP), and the four doubles make PCOUNT 32.
    static const std::int16_t ids[] = {7, -1};
    static const std::vector<std::string> names = {"ab", "c"};
    static const std::vector<double> a0 = {1.0}, a1 = {2.0, 3.0}, b1 = {-2.0};
    static const std::vector<double> z = {0.5, 1.0, 0.0, -2.0};
    static const std::uint8_t ok[] = {1, 0};
    const std::vector<BinVlaRow> a = {BinVlaRow::of_doubles(a0), BinVlaRow::of_doubles(a1)};
    const std::vector<BinVlaRow> b = {BinVlaRow::of_doubles({}), BinVlaRow::of_doubles(b1)};

    BinTableBuilder builder;
    builder.extname = "MIX";
    ASSERT_TRUE(builder.add_column("id", BinKind::I16, 1, "s", std::nullopt).has_value());
    ASSERT_TRUE(builder.add_vla_column("a", BinKind::P, BinKind::F64, std::nullopt, std::nullopt)
                    .has_value());
    ASSERT_TRUE(
        builder.add_column("name", BinKind::Char, 2, std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(builder.add_vla_column("b", BinKind::P, BinKind::F64, std::nullopt, std::nullopt)
                    .has_value());
    ASSERT_TRUE(builder.add_column("z", BinKind::C128, 1, std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(
        builder.add_column("ok", BinKind::Logical, 1, std::nullopt, std::nullopt).has_value());
    const std::vector<BinColumnCells> cells = {
        BinNumericCells{bytes_of(ids), 2, 0, 2, 1, 2, false},
        BinVlaCells{a},
        BinTextCells{names, 1, 2},
        BinVlaCells{b},
        BinComplexCells{z},
        BinNumericCells{ok, 1, 0, 2, 1, 1, true},
    };
    const Result<BinTableHdu> t = build_bintable(std::move(builder), cells);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    // TUNIT1 follows its column's TFORM, and THEAP and EXTNAME come after every column card.
    EXPECT_EQ(
        cards(t->header),
        (std::vector<std::string>{
            "XTENSION=BINTABLE", "BITPIX=8",    "NAXIS=2",   "NAXIS1=37", "NAXIS2=2",   "PCOUNT=32",
            "GCOUNT=1",          "TFIELDS=6",   "TTYPE1=id", "TFORM1=1I", "TUNIT1=s",   "TTYPE2=a",
            "TFORM2=1PD",        "TTYPE3=name", "TFORM3=2A", "TTYPE4=b",  "TFORM4=1PD", "TTYPE5=z",
            "TFORM5=1M",         "TTYPE6=ok",   "TFORM6=1L", "THEAP=74",  "EXTNAME=MIX"}));
    const Bytes row0 = cat({be(7, 2), desc(1, 0), text("ab"), desc(0, 24), be64(0x3FE0000000000000),
                            be64(0x3FF0000000000000), text("T")});
    // Column b's empty row 0 and its row 1 both point at 24, the end of column a's arrays (1.0,
    // then 2.0 and 3.0).
    const Bytes row1 = cat({be(0xFFFF, 2), desc(2, 8), text("c "), desc(1, 24), be64(0),
                            be64(0xC000000000000000), text("F")});
    const Bytes heap = cat({be64(0x3FF0000000000000), be64(0x4000000000000000),
                            be64(0x4008000000000000), be64(0xC000000000000000)});
    EXPECT_EQ(data_of(*t), cat({row0, row1, heap}));
}

// A row of `count` copies of one double: a stride of 0 reads the same element throughout, so
// arrays as long as the heap limit cost no memory.
BinVlaRow repeated(std::uint64_t count) {
    // Static, so the pointer in the returned row stays valid after the call.
    static const double one = 1.0;
    return {bytes_of(&one), 0, count, VlaElement::F64};
}

BinTableBuilder vla_table(std::initializer_list<const char*> names) {
    BinTableBuilder b;
    // EXPECT rather than ASSERT, because the helper returns a value.
    for (const char* name : names)
        EXPECT_TRUE(b.add_vla_column(name, BinKind::P, BinKind::F64, std::nullopt, std::nullopt)
                        .has_value());
    return b;
}

// 2^31 - 1, or 2147483647, which the refusal messages quote.
constexpr std::uint64_t kReach = 0x7FFFFFFF;  // the largest P descriptor field

TEST(BuildBintable, HeapPlanStopsAtTheReachOfPDescriptors) {
    struct Case {
        const char* name;
        // heap_end is where the column's arrays start; end is the heap end plan_vla_heap returns.
        std::uint64_t heap_end;
        std::vector<std::uint64_t> counts;
        std::uint64_t end;    // when accepted
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"nothing to place", 5, {}, 5, ""},
        {"rows one after another", 0, {3, 0, 2}, 40, ""},
        {"last element ends at the reach", kReach - 8, {1}, kReach, ""},
        {"empty array at the reach", kReach, {0}, kReach, ""},
        {"one byte past the reach",
         kReach - 7,
         {1},
         0,
         "data: variable-length arrays need a heap of 2147483648 bytes; 32-bit P descriptors "
         "reach at most 2147483647 bytes"},
        {"offset beyond the reach",
         kReach + 1,
         {0},
         0,
         "data: variable-length row 0 holds 0 elements at heap offset 2147483648, beyond the "
         "reach of 32-bit P descriptors (at most 2147483647)"},
        {"too many elements for a count",
         0,
         {1, kReach + 1},
         0,
         "data: variable-length row 1 holds 2147483648 elements at heap offset 8, beyond the "
         "reach of 32-bit P descriptors (at most 2147483647)"},
        {"second gigabyte crosses",
         0,
         {1u << 27, 1u << 27, 1},
         0,
         "data: variable-length arrays need a heap of 2147483648 bytes; 32-bit P descriptors "
         "reach at most 2147483647 bytes"},
    };
    const BinTableBuilder b = vla_table({"v"});
    for (const Case& c : cases) {
        std::vector<BinVlaRow> rows;
        for (const std::uint64_t n : c.counts)
            rows.push_back(repeated(n));
        const Result<std::uint64_t> r = plan_vla_heap(b, 0, rows, c.heap_end);
        if (c.message.empty()) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
            EXPECT_EQ(*r, c.end) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().message(), c.message) << c.name;
        }
    }

    BinTableBuilder fixed;
    ASSERT_TRUE(fixed.add_column("x", BinKind::F64, 1, std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(fixed.add_vla_column("e", BinKind::P, BinKind::F32, std::nullopt, std::nullopt)
                    .has_value());
    // Column 0 is a plain 1D column, column 1 is a 1PE column (F32 elements) and column 2 does not
    // exist; all three get the same refusal, with the column numbered from 1.
    for (std::size_t column : {0, 1, 2}) {
        const Result<std::uint64_t> r = plan_vla_heap(fixed, column, {}, 0);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  "data: plan_vla_heap: column " + std::to_string(column + 1) +
                      " is not a variable-length column of doubles or 64-bit integers");
    }
}

// The table refuses, naming the column that crosses the reach, before any buffer is made:
// a successful plan here would ask for two gigabytes.
TEST(BuildBintable, BuildRefusesTheColumnThatCrossesTheReach) {
    // Columns a and b each take 2^30 bytes, so b is the column that ends the heap at 2^31 and is
    // named.
    const std::vector<BinVlaRow> half = {repeated(1u << 27)};  // 2^30 heap bytes
    const std::vector<BinVlaRow> small = {repeated(1)};
    const std::vector<BinVlaRow> too_long = {repeated(kReach + 1)};
    struct Case {
        std::vector<BinColumnCells> cells;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{BinVlaCells{half}, BinVlaCells{half}, BinVlaCells{small}},
         "data: build_bintable: column `b` (col 2): variable-length arrays need a heap of "
         "2147483648 bytes; 32-bit P descriptors reach at most 2147483647 bytes"},
        {{BinVlaCells{small}, BinVlaCells{small}, BinVlaCells{too_long}},
         "data: build_bintable: column `c` (col 3): variable-length row 0 holds 2147483648 "
         "elements at heap offset 16, beyond the reach of 32-bit P descriptors (at most "
         "2147483647)"},
    };
    for (const Case& c : cases) {
        const Result<BinTableHdu> t = build_bintable(vla_table({"a", "b", "c"}), c.cells);
        ASSERT_FALSE(t.has_value()) << c.message;
        EXPECT_EQ(t.error().message(), c.message);
    }
}

TEST(BuildBintable, CellsThatDoNotFitTheirColumn) {
    static const std::uint8_t bytes[] = {0, 1, 2, 3};
    // The second string, at index 1, is 3 bytes long, which the 2A case below refuses.
    static const std::vector<std::string> strings = {"ab", "abc", "a"};
    static const std::vector<double> odd = {1.0, 2.0, 3.0};
    const std::vector<BinVlaRow> vla = {repeated(1), repeated(1), repeated(1)};
    struct Case {
        BinKind kind;
        std::uint64_t repeat;
        BinColumnCells cells;
        std::string message;
    };
    const std::string label = "data: build_bintable: column `c` (col 1): ";
    const std::vector<Case> cases = {
        {BinKind::I16, 1, BinNumericCells{bytes, 4, 0, 1, 1, 4, false},
         label + "4-byte numeric values for a 1I column"},
        {BinKind::Byte, 1, BinNumericCells{bytes, 1, 0, 4, 1, 1, true},
         label + "1-byte logical values for a 1B column"},
        {BinKind::Logical, 1, BinNumericCells{bytes, 1, 0, 4, 1, 1, false},
         label + "1-byte numeric values for a 1L column"},
        {BinKind::Byte, 2, BinNumericCells{bytes, 1, 0, 4, 1, 1, false},
         label + "1 values per row for a 2B column"},
        {BinKind::Bit, 8, BinNumericCells{bytes, 1, 0, 4, 1, 1, false},
         label + "numeric values for a 8X column"},
        {BinKind::C64, 1, BinNumericCells{bytes, 8, 0, 0, 1, 8, false},
         label + "numeric values for a 1C column"},
        {BinKind::F64, 1, BinTextCells{strings, 1, 3}, label + "strings for a 1D column"},
        {BinKind::Char, 3, BinTextCells{strings, 1, 2},
         label + "1 strings of 2 bytes per row for a 3A column"},
        {BinKind::Char, 4, BinTextCells{strings, 2, 2}, label + "3 strings do not fill rows of 2"},
        {BinKind::Char, 3, BinTextCells{strings, 0, 3},
         label + "0 strings of 3 bytes per row for a 3A column"},
        {BinKind::Char, 2, BinTextCells{strings, 1, 2},
         label + "string 1 is 3 bytes, longer than its 2-byte slot"},
        {BinKind::F64, 1, BinComplexCells{odd}, label + "complex values for a 1D column"},
        {BinKind::C128, 1, BinComplexCells{odd}, label + "an odd count of complex parts"},
        {BinKind::C128, 2, BinComplexCells{{}}, label + "complex values for a 2M column"},
        {BinKind::I32, 1, BinVlaCells{vla}, label + "variable-length rows for a 1J column"},
    };
    for (const Case& c : cases) {
        const Result<BinTableHdu> t = one_column(c.kind, c.repeat, c.cells);
        ASSERT_FALSE(t.has_value()) << c.message;
        EXPECT_EQ(t.error().message(), c.message);
    }

    // Variable-length rows need a P column of doubles.
    for (const auto& [descriptor, element] :
         {std::pair{BinKind::Q, BinKind::F64}, std::pair{BinKind::P, BinKind::F32}}) {
        BinTableBuilder b;
        ASSERT_TRUE(
            b.add_vla_column("c", descriptor, element, std::nullopt, std::nullopt).has_value());
        const BinColumnCells cells = BinVlaCells{vla};
        const Result<BinTableHdu> t = build_bintable(std::move(b), std::span(&cells, 1));
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error().message(), label + "variable-length rows for a " +
                                           (descriptor == BinKind::Q ? "1QD" : "1PE") + " column");
    }
}

TEST(BuildBintable, ColumnsMustAgreeOnRowsAndCount) {
    // The first column sets the row count at 3; the second is tried with 2 strings and then with
    // 4.
    static const std::uint8_t bytes[] = {0, 1, 2};
    BinTableBuilder b;
    ASSERT_TRUE(b.add_column("n", BinKind::Byte, 1, std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(b.add_column("s", BinKind::Char, 1, std::nullopt, std::nullopt).has_value());
    // A later column with fewer rows than the first, or with more.
    for (const std::vector<std::string>& strings :
         {std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "b", "c", "d"}}) {
        const std::vector<BinColumnCells> cells = {BinNumericCells{bytes, 1, 0, 3, 1, 1, false},
                                                   BinTextCells{strings, 1, 1}};
        const Result<BinTableHdu> rows = build_bintable(b, cells);
        ASSERT_FALSE(rows.has_value());
        EXPECT_EQ(rows.error().message(), "data: build_bintable: column `s` (col 2): " +
                                              std::to_string(strings.size()) + " rows, expected 3");
    }
    static const std::vector<std::string> strings = {"a", "b", "c"};
    const std::vector<BinColumnCells> cells = {BinNumericCells{bytes, 1, 0, 3, 1, 1, false},
                                               BinTextCells{strings, 1, 1}};
    ASSERT_TRUE(build_bintable(b, cells).has_value());
    // Only one set of cells for the builder's two columns is refused before any row is checked.
    const Result<BinTableHdu> count = build_bintable(b, std::span(cells).first(1));
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().message(), "data: build_bintable: 1 column values for 2 columns");
}

// Rows no address space holds are refused as an allocation failure, before one is tried; a
// stride of 0 lets the cells claim them without memory behind them.
TEST(BuildBintable, RowsBeyondMemoryAreOutOfMemory) {
    static const std::uint8_t byte = 0;
    struct Case {
        std::uint64_t rows;
        std::uint64_t repeat;
    };
    // The products of rows and repeat are 2^70 (beyond 64 bits), 2^63 bytes and 2^64 - 2 bytes;
    // each comes back as the out_of_memory error.
    for (const Case& c :
         {Case{1ull << 40, 1ull << 30}, Case{1ull << 33, 1ull << 30}, Case{2, (1ull << 63) - 1}}) {
        const Result<BinTableHdu> t = one_column(
            BinKind::Byte, c.repeat, BinNumericCells{&byte, 0, 0, c.rows, c.repeat, 1, false});
        ASSERT_FALSE(t.has_value()) << c.rows << " x " << c.repeat;
        EXPECT_EQ(t.error().message(), Error::out_of_memory().message());
    }
}

// The character-array dimensions: width first.
TEST(BuildBintable, CharArrayTdim) {
    // The width comes first, then the string count: (3,2) means strings of 3 characters, 2 per
    // cell.
    EXPECT_EQ(char_array_tdim(3, 2), "(3,2)");
    EXPECT_EQ(char_array_tdim(12, 1), "(12,1)");
}

}  // namespace
}  // namespace vexlo
