/*
 * Tests the binary and ASCII table column decoders. Tables are built in memory from per-column
 * specs, where each spec supplies the big-endian bytes of its cell for any row. Whole-column,
 * row-range, byte-source, block-wise and streaming decodes are then checked against the per-cell
 * decoder `read_cell`, which serves as the reference. Validation through `check_bin_columns` and
 * `decode_ascii_columns` is checked as well. `make_table` is the shared fixture, and
 * `single_value`/`exact_value` reduce a one-element cell to a double and a null flag, so every
 * decoded form can be compared with the cell. Several tests use row counts just past multiples of
 * 4096 or 16 * 4096, so that blocks and threaded row ranges are exercised; they expect the same
 * values and the same first error as one pass in order.
 */
#include "hdu/table_columns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "../be_bytes.hpp"
#include "data/pixel.hpp"
#include "hdu/column_kernels.hpp"
#include "table_fixture.hpp"

namespace vexlo {

// gtest finds `PrintTo` by argument-dependent lookup in `BinValue`'s namespace. Because of this, a
// failing `EXPECT_EQ` on two `BinValue`s prints their `debug()` text instead of raw object bytes.
static void PrintTo(const BinValue& v, std::ostream* os) {
    *os << v.debug();
}

namespace {

using namespace table_testing;

// One column of a test table: its TFORM, extra keywords (TNULL, TSCAL, TDIM...) as
// (prefix, value) pairs, and the bytes of its cell in a row.
struct Spec {
    // Written into TFORMn by `make_table`, which adds the surrounding quotes itself.
    std::string tform;
    // Each prefix gets the column's 1-based number appended, and its value is written exactly as
    // given. A string value must therefore carry its own quotes, as with TDIM `'(2,3)'`.
    std::vector<std::pair<std::string, std::string>> keywords;
    // `make_table` calls this at row 0 to size the row, so it must return the same number of bytes
    // for every row, or later columns' bytes would shift.
    std::function<Bytes(std::uint64_t)> cell;
};

// Reinterprets the row number as signed; the row values used here are small, so the result equals
// the row.
std::int64_t i64(std::uint64_t r) {
    return static_cast<std::int64_t>(r);
}

// Keeps the low 32 bits, which for the small row counts used here is the row itself.
std::int32_t i32(std::uint64_t r) {
    return static_cast<std::int32_t>(r);
}

// Two's complement bytes, most significant first; for example, -1 gives FF FF FF FF and 10 gives
// 00 00 00 0A.
Bytes be32(std::int32_t v) {
    Bytes b;
    push_be_u32(static_cast<std::uint32_t>(v), b);
    return b;
}

// The 16-bit form of `be32`; for example, -9 gives FF F7.
Bytes be16(std::int16_t v) {
    Bytes b;
    push_be_u16(static_cast<std::uint16_t>(v), b);
    return b;
}

// The 64-bit form of `be32`, used for K cells and for the 64-bit count and offset of Q
// descriptors.
Bytes be64(std::int64_t v) {
    Bytes b;
    push_be_u64(static_cast<std::uint64_t>(v), b);
    return b;
}

// Copies the float's bits through `memcpy` rather than converting the value, so that -0.0 and NaN
// payloads reach the table bit for bit.
Bytes f32(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    Bytes b;
    push_be_u32(u, b);
    return b;
}

// The double form of `f32`, with the same bit-exact copy.
Bytes f64(double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, 8);
    Bytes b;
    push_be_u64(u, b);
    return b;
}

// Bytes of the view as given, so NULs inside a `string_view` with explicit length are kept rather
// than ending the text.
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Concatenates the parts in order; this builds multi-element cells, P/Q descriptors and heaps.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds a BINTABLE whose rows are the specs' cells in column order, followed by the heap.
BinTableHdu make_table(const std::vector<Spec>& specs, std::uint64_t n_rows,
                       const Bytes& heap = {}) {
    // Receives every row's bytes, and then the heap is appended to it.
    Bytes rows;
    // Row width for NAXIS1, taken from row 0's cells; column offsets follow from it as running
    // sums in spec order.
    std::uint64_t width = 0;
    // Summing row 0's cell sizes gives the width only if every row's cell has the same size as row
    // 0's.
    for (const Spec& s : specs)
        width += s.cell(0).size();
    // Row-major: each row is written as all its cells in spec order, then the next row follows.
    for (std::uint64_t r = 0; r < n_rows; ++r) {
        for (const Spec& s : specs) {
            const Bytes cell = s.cell(r);
            rows.insert(rows.end(), cell.begin(), cell.end());
        }
    }
    // Mandatory cards. PCOUNT equals the heap length, so the data section is exactly NAXIS1 *
    // NAXIS2 + PCOUNT bytes.
    Cards cards = {{"XTENSION", "'BINTABLE'"},
                   {"BITPIX", "8"},
                   {"NAXIS", "2"},
                   {"NAXIS1", std::to_string(width)},
                   {"NAXIS2", std::to_string(n_rows)},
                   {"PCOUNT", std::to_string(heap.size())},
                   {"GCOUNT", "1"},
                   {"TFIELDS", std::to_string(specs.size())}};
    // Column cards are numbered from 1; for example, spec 0's keywords become TFORM1, TNULL1 and
    // so on.
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        // TFORM values are quoted here because they are strings; the extra keywords are left as
        // the spec wrote them.
        cards.emplace_back("TFORM" + n, "'" + specs[i].tform + "'");
        for (const auto& [key, value] : specs[i].keywords)
            cards.emplace_back(key + n, value);
    }
    // The heap follows the last row directly, with no gap between them.
    rows.insert(rows.end(), heap.begin(), heap.end());
    // Parses the cards and takes ownership of the row and heap bytes.
    Result<BinTableHdu> t = BinTableHdu::create(make_header(cards), std::move(rows));
    // A malformed fixture is a fault of the test itself: stop at once.
    if (!t) {
        // Records the parse error message in the test report before stopping.
        ADD_FAILURE() << t.error().message();
        // A value must be returned, but there is none to return, so the process stops instead of
        // going on with a broken table.
        std::abort();
    }
    // Moved out of the `Result`, since the table owns its data bytes.
    return std::move(*t);
}

// The one element of a single-element cell as a double, and whether it is null.
std::pair<double, bool> single_value(const BinValue& v) {
    // Dispatches on the cell's kind. Only single-element scalar kinds are handled; for example, a
    // 2J or 6A cell falls to the default branch.
    switch (v.kind()) {
        case BinValue::Kind::Int: {
            // Int cells hold optionals, and an empty optional marks a null element.
            const auto& x = std::get<BinValue::Int>(v.value).values.at(0);
            // A null Int cell yields 0.0 with the flag set. This matches the zero that column
            // decoders store under a null flag, as the null-flag test expects.
            return {x ? static_cast<double>(*x) : 0.0, !x};
        }
        // Float cells already hold doubles, such as scaled integer columns.
        case BinValue::Kind::Float:
            return {std::get<BinValue::Float>(v.value).values.at(0), false};
        // Widening from float to double is exact, so no bits are lost here.
        case BinValue::Kind::F32:
            return {std::get<BinValue::F32>(v.value).values.at(0), false};
        case BinValue::Kind::F64:
            return {std::get<BinValue::F64>(v.value).values.at(0), false};
        // Logical cells are optional bools: an empty optional means a null byte.
        case BinValue::Kind::Logical: {
            const auto& x = std::get<BinValue::Logical>(v.value).values.at(0);
            // Uses the same 0/1/2 encoding that decoded `Logicals` columns use (2 for null), so
            // the two can be compared as doubles.
            return {x ? (*x ? 1.0 : 0.0) : 2.0, !x};
        }
        // Arrays, strings and VLAs have no single value; the test is marked failed, but it
        // continues with 0.
        default:
            ADD_FAILURE() << "not a single-element cell: " << v.debug();
            return {0.0, false};
    }
}

// Equality that also treats two NaNs as equal, since NaN never compares equal to itself and D
// columns hold NaN rows.
bool same(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

// Every row of `decoded` (rows [first, first + n)) equals the cell decoder's value.
void expect_agrees_with_cells(const BinTableHdu& t, const BinColumn& c,
                              const DecodedColumn& decoded, std::uint64_t first, std::uint64_t n) {
    // Labels failures with the column's index, so that a mismatch can be traced to its spec.
    const std::string ctx = "col " + std::to_string(c.index);
    // Element k of `decoded` belongs to table row `first + k`; a range decode is indexed from 0,
    // not from `first`.
    for (std::uint64_t k = 0; k < n; ++k) {
        // The per-cell decoder is the reference that every form is checked against.
        const Result<BinValue> cell = t.read_cell(first + k, c);
        ASSERT_TRUE(cell.has_value()) << ctx;
        // Converts to `size_t` for the vectors' `at`, which also throws if the decoded column is
        // shorter than `n`.
        const auto i = static_cast<std::size_t>(k);
        // Float columns: values are compared with NaN equal to NaN.
        if (const auto* floats = std::get_if<Float64Values>(&decoded)) {
            // Checks the float value against the cell's single value.
            EXPECT_TRUE(same(floats->values.at(i), single_value(*cell).first))
                << ctx << " row " << k;
        } else if (const auto* ints = std::get_if<IntValues>(&decoded)) {
            // Int columns: both the value and whether the row is null.
            const auto [value, null] = single_value(*cell);
            // Checks the value; a null row must read 0 here as well.
            EXPECT_EQ(static_cast<double>(ints->values.at(i)), value) << ctx << " row " << k;
            // An empty `nulls` vector means the column has no nulls at all. A non-empty one has
            // one flag per row.
            EXPECT_EQ(!ints->nulls.empty() && ints->nulls.at(i) != 0, null) << ctx << " row " << k;
        } else if (const auto* logicals = std::get_if<Logicals>(&decoded)) {
            // Logicals compare as 0/1/2 against `single_value`'s encoding.
            EXPECT_EQ(static_cast<double>(logicals->values.at(i)), single_value(*cell).first)
                << ctx << " row " << k;
        } else if (const auto* strings = std::get_if<Strings>(&decoded)) {
            // Strings are compared by wrapping row k's text as the Str cell the cell decoder
            // gives.
            EXPECT_EQ(BinValue{BinValue::Str{strings->at(k)}}, *cell) << ctx << " row " << k;
        } else {
            // PerRow keeps a full `BinValue` for each row; `cell(k)` gives row k's.
            EXPECT_EQ(std::get<PerRow>(decoded).cell(k), *cell) << ctx << " row " << k;
        }
    }
}

// Six bytes: two letters, two spaces and two NULs. The explicit length keeps the NULs, which a
// plain literal would end at.
constexpr std::string_view kPadded("ab  \0\0", 6);

// A column of every TFORM kind, with scaling, nulls, unsigned storage, TDIM-split text,
// bits, complex numbers and variable-length arrays; values vary with the row.
std::pair<std::vector<Spec>, Bytes> every_tform() {
    // Four J elements, so P/Q descriptors below address it by byte offset: element i starts at
    // byte 4 * i.
    const Bytes heap = join({be32(10), be32(-20), be32(30), be32(-40)});
    // One column per TFORM kind. For every spec, the cell lambda returns the same size for each
    // row, as `make_table` needs.
    std::vector<Spec> specs = {
        {"L", {}, [](auto r) { return r % 3 == 2 ? Bytes{0} : text(r % 3 ? "F" : "T"); }},
        {"3L", {}, [](auto r) { return text(r % 2 ? "TFt" : std::string_view("f\0F", 3)); }},
        {"X", {}, [](auto r) { return Bytes{static_cast<std::uint8_t>(r * 37)}; }},
        {"11X",
         {},
         [](auto r) {
             // 11 bits take two bytes. The first byte varies with the row and the second is fixed.
             return Bytes{static_cast<std::uint8_t>(r), 0xA0};
         }},
        {"B", {{"TNULL", "7"}}, [](auto r) { return Bytes{static_cast<std::uint8_t>(r % 9)}; }},
        {"B", {{"TZERO", "-128"}}, [](auto r) { return Bytes{static_cast<std::uint8_t>(r * 50)}; }},
        {"I",
         {{"TSCAL", "0.5"}, {"TZERO", "3"}, {"TNULL", "-1"}},
         [](auto r) { return be16(static_cast<std::int16_t>(r % 4 == 0 ? -1 : r * 100)); }},
        {"I", {{"TZERO", "32768"}}, [](auto r) { return be16(static_cast<std::int16_t>(r * 99)); }},
        {"J", {{"TNULL", "-5"}}, [](auto r) { return be32(r % 5 == 2 ? -5 : i32(r) * -7); }},
        {"2J",
         {},
         [](auto r) {
             // Two J elements: the row number, then -1.
             return join({be32(static_cast<std::int32_t>(r)), be32(-1)});
         }},
        {"K", {}, [](auto r) { return be64(static_cast<std::int64_t>(r) << 40); }},
        {"K", {{"TZERO", "9223372036854775808"}}, [](auto r) { return be64(i32(r)); }},
        {"E", {}, [](auto r) { return f32(static_cast<float>(r) / 3.0f); }},
        {"E", {{"TSCAL", "2.0"}}, [](auto r) { return f32(static_cast<float>(r) + 0.25f); }},
        {"2E",
         {},
         [](auto r) {
             // Two E elements: 1.5, then the row number.
             return join({f32(1.5f), f32(static_cast<float>(r))});
         }},
        {"D", {}, [](auto r) { return f64(r % 4 == 3 ? std::nan("") : i32(r) * 1e-3); }},
        {"C",
         {},
         [](auto r) {
             // A single-precision complex: the real part varies with the row, and the imaginary
             // part is -1.
             return join({f32(static_cast<float>(r)), f32(-1.0f)});
         }},
        {"M",
         {},
         [](auto r) {
             // A double-precision complex: 0.5, then the row number.
             return join({f64(0.5), f64(static_cast<double>(r))});
         }},
        {"6A", {}, [](auto r) { return text(r % 2 ? kPadded : "h\xc3\xa9llo"); }},
        {"6A", {{"TDIM", "'(2,3)'"}}, [](auto) { return text("abcdef"); }},
        {"0A", {}, [](auto) { return Bytes{}; }},
        {"0J", {}, [](auto) { return Bytes{}; }},
        {"1PJ(4)",
         {},
         [](auto r) {
             // A P descriptor: count r % 4 (0 to 3) at heap byte 0. At most 12 of the heap's 16
             // bytes are used, so every row stays in the heap.
             return join({be32(i32(r % 4)), be32(0)});
         }},
        {"1QE(2)",
         {},
         [](auto) {
             // A Q descriptor with a count of 0 at offset 0: an empty array in every row.
             return join({be64(0), be64(0)});
         }},
    };
    // Specs and heap are returned together, since the descriptors only make sense against this
    // heap.
    return {std::move(specs), heap};
}

// Each column's predicted form must match the alternative its decode produces. The test casts the
// variant index to `ColumnForm`, so the enum's order must follow `DecodedColumn`'s alternatives.
TEST(TableColumns, FormsOfEveryTform) {
    // Copies of the specs and heap, because `every_tform` returns by value.
    const auto [specs, heap] = every_tform();
    // Nine rows, enough for the row-dependent lambdas to give their null, NaN and odd/even cases.
    const BinTableHdu t = make_table(specs, 9, heap);
    using F = ColumnForm;
    const std::vector<F> want = {F::Logicals, F::PerRow,  F::PerRow,  F::PerRow,  F::Int,
                                 F::Int,      F::Float64, F::PerRow,  F::Int,     F::PerRow,
                                 F::Int,      F::PerRow,  F::Float64, F::Float64, F::PerRow,
                                 F::Float64,  F::PerRow,  F::PerRow,  F::Strings, F::PerRow,
                                 F::Strings,  F::PerRow,  F::PerRow,  F::PerRow};
    // Guards the indexing below: the table must have one column per expected form.
    ASSERT_EQ(t.columns.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        // The form is predicted from the column alone, without decoding.
        EXPECT_EQ(bin_column_form(t, t.columns[i]), want[i]) << specs[i].tform;
        // Decodes the whole column; its variant index is then checked against the same expected
        // form.
        const Result<DecodedColumn> whole = decode_bin_column(t, t.columns[i]);
        ASSERT_TRUE(whole.has_value()) << specs[i].tform;
        // Compares the variant's alternative index, read as a `ColumnForm`, with the expected
        // form.
        EXPECT_EQ(static_cast<F>(whole->index()), want[i]) << specs[i].tform;
    }
    // A table without rows keeps one (absent) value per row in every column.
    const BinTableHdu empty = make_table(specs, 0, heap);
    // Every column must fall back to per-row form when there are no rows.
    for (const BinColumn& c : empty.columns) {
        // Even columns that read as Int, Float64, Logicals or Strings with rows report per-row
        // form here.
        EXPECT_EQ(bin_column_form(empty, c), ColumnForm::PerRow);
        // The per-row decode holds zero cells.
        EXPECT_EQ(std::get<PerRow>(*decode_bin_column(empty, c)).size(), 0u);
    }
}

// Checks that decoding a whole column and decoding rows 4 to 6 both agree row by row with the cell
// decoder, for every TFORM kind.
TEST(TableColumns, WholeColumnsAndRangesAgreeWithCells) {
    // The same every-kind specs and heap as the form test.
    const auto [specs, heap] = every_tform();
    // Nine rows, so the range of rows 4 to 6 below lies inside the table.
    const BinTableHdu t = make_table(specs, 9, heap);
    // Validating the columns first ensures that a decode failure below is a decoder fault, not bad
    // fixture bytes.
    ASSERT_TRUE(check_bin_columns(t, every_column(t)).has_value());
    // Each column is checked twice, once whole and once by a range.
    for (const BinColumn& c : t.columns) {
        // The whole column, rows 0 to 8.
        const Result<DecodedColumn> whole = decode_bin_column(t, c);
        ASSERT_TRUE(whole.has_value());
        // The whole column against each of its nine cells.
        expect_agrees_with_cells(t, c, *whole, 0, t.n_rows);
        // Rows 4, 5 and 6 only; the result is indexed from 0.
        const Result<DecodedColumn> part = decode_bin_rows(t, c, 4, 3);
        ASSERT_TRUE(part.has_value());
        // The offset of 4 maps the range's element k back to table row 4 + k.
        expect_agrees_with_cells(t, c, *part, 4, 3);
    }
}

// A range past the table is refused before the output is sized by its count, however large.
TEST(TableColumns, RowRangesPastTheTableAreRefused) {
    // The same nine-row every-kind table; every column is tried against each bad range.
    const auto [specs, heap] = every_tform();
    // Nine rows, so any row from 9 on is out of range.
    const BinTableHdu t = make_table(specs, 9, heap);
    // A local array of the bad ranges and the message each must give.
    const struct {
        // The range's first row and its row count.
        std::uint64_t first, n;
        // The exact message expected for the range.
        const char* want;
    } cases[] = {
        {8, 2, "row 9 out of range (n_rows = 9)"},
        {10, 0, "row 10 out of range (n_rows = 9)"},
        {0, std::numeric_limits<std::uint64_t>::max(), "row 9 out of range (n_rows = 9)"},
        {5, std::numeric_limits<std::uint64_t>::max() - 3, "row 9 out of range (n_rows = 9)"},
    };
    // Every column form must refuse the same ranges with the same text.
    for (const BinColumn& c : t.columns) {
        // Each bad range is tried against the column.
        for (const auto& k : cases) {
            // A huge count would exhaust memory if the output were sized before the range check.
            const Result<DecodedColumn> got = decode_bin_rows(t, c, k.first, k.n);
            // The range must be refused.
            ASSERT_FALSE(got.has_value()) << c.index << " " << k.first << "+" << k.n;
            // The message names the first row past the end, 9, rather than the range's end. For
            // example, 5 + (2^64 - 4) wraps to 1 in 64 bits, yet 9 is still reported.
            EXPECT_EQ(got.error().msg, k.want) << c.index;
        }
        // An empty range that starts exactly at `n_rows` is accepted, although a start of 10 is
        // refused.
        EXPECT_TRUE(decode_bin_rows(t, c, 9, 0).has_value()) << c.index;
    }
}

// Zero-width columns: one stored value stands for every row.
TEST(TableColumns, FieldsOfWidthZeroAreKeptOnce) {
    // Two columns whose cells have no bytes, so NAXIS1 is 0.
    const BinTableHdu t = make_table(
        {{"0A", {}, [](auto) { return Bytes{}; }}, {"0J", {}, [](auto) { return Bytes{}; }}}, 5);
    // 0A decodes as Strings.
    const Strings text = std::get<Strings>(*decode_bin_column(t, t.columns[0]));
    // Holds a single stored text value rather than one per row.
    EXPECT_EQ(text.values.size(), 1u);
    // It still reports one row per table row, five in all.
    EXPECT_EQ(text.size(), 5u);
    // 0J decodes per row.
    const PerRow cells = std::get<PerRow>(*decode_bin_column(t, t.columns[1]));
    // It likewise keeps a single cell.
    EXPECT_EQ(cells.cells.size(), 1u);
    // It still reports five rows.
    EXPECT_EQ(cells.size(), 5u);
}

// Nulls in some 4096-row blocks and not in others, and a block of nulls only: every null is
// flagged wherever it lies, and a column keeps its flags when only an early block has nulls.
TEST(TableColumns, NullFlagsInEveryBlock) {
    // 12305 rows: three full 4096-row blocks and a partial fourth one of 17 rows.
    constexpr std::uint64_t kRows = 3 * 4096 + 17;
    // Nulls on both sides of block edges (4095/4096 and 8191), in the partial last block (12300)
    // and at the very last row.
    const std::vector<std::uint64_t> null_rows = {0, 4095, 4096, 8191, 12300, kRows - 1};
    // Linear search over six rows; this is enough for a test.
    auto is_null = [&](std::uint64_t r) {
        return std::find(null_rows.begin(), null_rows.end(), r) != null_rows.end();
    };
    const BinTableHdu t = make_table(
        {
            {"J", {{"TNULL", "-9"}}, [&](auto r) { return be32(is_null(r) ? -9 : i32(r)); }},
            {"L", {}, [&](auto r) { return is_null(r) ? Bytes{0} : text("T"); }},
            {"I", {{"TNULL", "-9"}}, [](auto r) { return be16(r == 5 ? -9 : 1); }},
            {"K", {{"TNULL", "-9"}}, [](auto) { return be64(3); }},
        },
        kRows);
    // The J column's values and per-row null flags.
    const IntValues ints = std::get<IntValues>(*decode_bin_column(t, t.columns[0]));
    // The L column as 0/1/2 values.
    const Logicals logicals = std::get<Logicals>(*decode_bin_column(t, t.columns[1]));
    // A column with any null has one flag per row, not only per block.
    ASSERT_EQ(ints.nulls.size(), kRows);
    // Every row is checked, across all four blocks.
    for (std::uint64_t r = 0; r < kRows; ++r) {
        // Each flag must match whether the row is in the null list.
        EXPECT_EQ(ints.nulls[r] != 0, is_null(r)) << r;
        // A null row reads 0; other rows read their row number.
        EXPECT_EQ(ints.values[r], is_null(r) ? 0 : static_cast<std::int64_t>(r)) << r;
        // A null logical reads 2 and a 'T' reads 1.
        EXPECT_EQ(logicals.values[r], is_null(r) ? 2 : 1) << r;
    }
    // Only the first block has a null.
    const IntValues early = std::get<IntValues>(*decode_bin_column(t, t.columns[2]));
    // The flags must still cover all rows; later blocks without nulls do not drop them.
    ASSERT_EQ(early.nulls.size(), kRows);
    // Exactly one flag is set.
    EXPECT_EQ(std::count(early.nulls.begin(), early.nulls.end(), 1), 1);
    // The flag is on row 5.
    EXPECT_EQ(early.nulls[5], 1);
    // No null at all: no flags.
    EXPECT_TRUE(std::get<IntValues>(*decode_bin_column(t, t.columns[3])).nulls.empty());
    // The output buffer is sized to every row, so the decode starts at row 0.
    std::vector<std::int64_t> out(kRows);
    // Even with an empty null span the return value is the null count: six, one per listed row.
    EXPECT_EQ(*decode_int_rows(t, t.columns[0], 0, out, {}), null_rows.size());
}

// The block-wise pass counts every null of a column over all its blocks (nulls in the first
// block only, in every block, in none) and decodes each column as it does alone. The table is
// large enough to be split into row ranges over several threads, with a short last range.
TEST(TableColumns, BlockwisePassCountsNullsOverEveryBlock) {
    // 196708 rows: 48 full blocks and a short one of 100, enough for several threaded ranges with
    // a shorter last range.
    constexpr std::uint64_t kRows = 3 * 16 * 4096 + 100;
    const BinTableHdu t = make_table(
        {
            {"J", {{"TNULL", "-9"}}, [](auto r) { return be32(r == 3 ? -9 : i32(r)); }},
            {"E", {}, [](auto r) { return f32(static_cast<float>(r) * 0.5f); }},
            {"I", {{"TNULL", "7"}}, [](auto r) { return be16(r % 4096 == 10 ? 7 : 1); }},
            {"D", {{"TSCAL", "2"}}, [](auto r) { return f64(static_cast<double>(r)); }},
            {"K", {{"TNULL", "-9"}}, [](auto r) { return be64(i32(r)); }},
        },
        kRows);
    // Buffers for the three int targets; targets alternate int and float, so target k writes into
    // buffer k / 2.
    std::vector<std::vector<std::int64_t>> ints(3, std::vector<std::int64_t>(kRows));
    // Buffers for the two float targets.
    std::vector<std::vector<double>> floats(2, std::vector<double>(kRows));
    // Each target gets only the buffer of its kind. The count field is preset to 99 so that a pass
    // which never sets it fails the check.
    std::vector<ColumnTarget> targets = {
        {&t.columns[0], {}, ints[0], 99, {}}, {&t.columns[1], floats[0], {}, 99, {}},
        {&t.columns[2], {}, ints[1], 99, {}}, {&t.columns[3], floats[1], {}, 99, {}},
        {&t.columns[4], {}, ints[2], 99, {}},
    };
    // One pass decodes all five columns together.
    ASSERT_TRUE(decode_columns_blockwise(t, targets).has_value());
    // Only row 3 holds the J's null.
    EXPECT_EQ(targets[0].n_nulls, 1u);
    // Rows 10, 4106, ..., 196618 are null: (196708 - 10 + 4095) / 4096 = 49 blocks, each with one
    // null.
    EXPECT_EQ(targets[2].n_nulls, (kRows - 10 + 4095) / 4096);
    // The K's TNULL is never matched, so the count is 0.
    EXPECT_EQ(targets[4].n_nulls, 0u);
    // Each target's buffer is compared with the column decoded alone.
    for (std::size_t k = 0; k < targets.size(); ++k) {
        // The column decoded by itself, as the reference.
        const DecodedColumn alone = *decode_bin_column(t, *targets[k].column);
        // An empty float span marks an int target.
        if (targets[k].floats.empty()) {
            // Int targets 0, 2 and 4 map to buffers 0, 1 and 2.
            EXPECT_EQ(std::get<IntValues>(alone).values, ints[k / 2]) << k;
        } else {
            // Float targets 1 and 3 map to buffers 0 and 1.
            EXPECT_EQ(std::get<Float64Values>(alone).values, floats[k / 2]) << k;
        }
    }
}

// Only columns whose values are their stored integers read into int64 buffers, alone or in
// the block-wise pass: a scaled integer column would otherwise give its stored values.
TEST(TableColumns, ScaledIntegersDoNotReadIntoInt64) {
    // Columns 1 to 5 have values other than their stored integers (TSCAL, a fractional TZERO, or
    // floats). Column 6 is a plain J with a TNULL.
    const BinTableHdu t = make_table(
        {
            {"J", {{"TSCAL", "2"}}, [](auto r) { return be32(i32(r)); }},
            {"I", {{"TZERO", "1.5"}}, [](auto r) { return be16(static_cast<std::int16_t>(r)); }},
            {"K", {{"TSCAL", "2"}, {"TZERO", "1"}}, [](auto r) { return be64(i64(r)); }},
            {"B", {{"TSCAL", "0.5"}}, [](auto r) { return Bytes{static_cast<std::uint8_t>(r)}; }},
            {"D", {}, [](auto r) { return f64(static_cast<double>(r)); }},
            {"J", {{"TNULL", "-9"}}, [](auto r) { return be32(i32(r)); }},
        },
        5);
    // Five slots, one per row.
    std::vector<std::int64_t> ints(5);
    // One null flag per row.
    std::vector<std::uint8_t> nulls(5);
    // The same refusal is expected from three entry points for each of columns 1 to 5.
    for (std::size_t k = 0; k < 5; ++k) {
        const std::string ctx = "col " + std::to_string(k + 1);
        // The exact text, with the 1-based column number.
        const std::string want = "BINTABLE col " + std::to_string(k + 1) +
                                 ": column reads into float64 elements, not int64";
        // Whole-table read with no null buffer.
        expect_error(decode_int_rows(t, t.columns[k], 0, ints, {}), Error::Kind::Data, "", want,
                     ctx);
        // Rows 1 to 3 into spans of three: a range and a null buffer do not change the refusal.
        expect_error(decode_int_rows(t, t.columns[k], 1, std::span(ints).first(3),
                                     std::span(nulls).first(3)),
                     Error::Kind::Data, "", want, ctx);
        // A single int-only target.
        ColumnTarget target{&t.columns[k], {}, ints, 0, {}};
        // The block-wise pass refuses it with the same text.
        expect_error(decode_columns_blockwise(t, std::span(&target, 1)), Error::Kind::Data, "",
                     want, ctx);
    }
    // A column of stored integers still reads, through both paths.
    EXPECT_EQ(*decode_int_rows(t, t.columns[5], 0, ints, nulls), 0u);
    // The stored integers come back unchanged.
    EXPECT_EQ(ints, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    // A separate buffer, so the pass's output can be compared with the direct read.
    std::vector<std::int64_t> pass(5);
    // One int target for the plain J.
    ColumnTarget target{&t.columns[5], {}, pass, 0, {}};
    // The block-wise pass accepts the plain J.
    ASSERT_TRUE(decode_columns_blockwise(t, std::span(&target, 1)).has_value());
    // It gives the same values as the direct read.
    EXPECT_EQ(pass, ints);
}

// The bits of a decoded double, so that -0.0, NaN payloads and infinities are told apart.
std::uint64_t bits_of(double v) {
    // Compares bits so that -0.0 and 0.0, and NaNs with different payloads, count as different.
    return std::bit_cast<std::uint64_t>(v);
}

// The one element of a single-element cell as a double exactly as the cell decoder widens it
// (E as its float), and whether it is null.
std::pair<double, bool> exact_value(const BinValue& v) {
    // E cells keep their float value; widening it to double is exact, so it matches kernels that
    // widen before any scaling.
    if (const auto* f = std::get_if<BinValue::F32>(&v.value)) {
        return {static_cast<double>(f->values.at(0)), false};
    }
    // Every other kind uses the general conversion.
    return single_value(v);
}

// Scalar numeric columns decoded whole, by rows, from row bytes alone and in the block-wise
// pass give the cell decoder's values bit for bit: signed zeros, NaN payloads (quiet and
// signalling), infinities, scales that overflow single precision, offsets of bytes, 64-bit
// integers under an exact offset, and nulls of every integer type, plain and scaled.
TEST(TableColumns, ScalarColumnsDecodeAsCellsBitForBit) {
    // Eleven doubles: signed zeros, ordinary values, near-maximum and subnormal magnitudes, both
    // infinities, and two NaNs given by their exact bits.
    const std::vector<double> doubles = {0.0,
                                         -0.0,
                                         1.5,
                                         -3.25,
                                         1e308,
                                         -1e-310,
                                         HUGE_VAL,
                                         -HUGE_VAL,
                                         std::bit_cast<double>(0x7ff8000000001234ULL),
                                         std::bit_cast<double>(0x7ff0000000000001ULL),
                                         5e-324};
    // Eleven floats: 3e38f times TSCAL 1e39 exceeds single precision, -1e-40f and 1e-45f are
    // subnormal, and two NaNs are given by bits.
    const std::vector<float> floats = {0.0f,
                                       -0.0f,
                                       1.5f,
                                       -3.25f,
                                       3e38f,
                                       -1e-40f,
                                       HUGE_VALF,
                                       std::bit_cast<float>(0x7fc01234U),
                                       std::bit_cast<float>(0x7f800001U),
                                       1e-45f,
                                       7.0f};
    // Eleven rows, one per entry of each value list.
    constexpr std::uint64_t kRows = 11;
    // Row r takes the double at position r, wrapping round the list.
    const auto pick_d = [&](auto r) { return f64(doubles[r % doubles.size()]); };
    // Row r takes the float at position r, wrapping round the list.
    const auto pick_f = [&](auto r) { return f32(floats[r % floats.size()]); };
    // Values at the 64-bit limits and at 2^53 ± 1, which a double cannot hold exactly. They are
    // indexed by row with no wrap, so the row count must stay at or below 11.
    const std::vector<std::int64_t> longs = {
        0,  -1,  1, INT64_MAX, INT64_MIN, INT64_MAX - 5, -(1LL << 53) - 1, (1LL << 53) + 1,
        77, -77, 12};
    // The same value lists under no scaling, identity scaling, offsets and negative scales, plus
    // integer columns with nulls.
    const BinTableHdu t = make_table(
        {
            {"D", {}, pick_d},
            {"D", {{"TSCAL", "1.0"}, {"TZERO", "0.0"}}, pick_d},
            {"D", {{"TSCAL", "0.1"}, {"TZERO", "-7.5"}}, pick_d},
            {"D", {{"TZERO", "10"}}, pick_d},
            {"D", {{"TSCAL", "-2.5"}}, pick_d},
            {"E", {}, pick_f},
            {"E", {{"TSCAL", "1e39"}}, pick_f},
            {"E", {{"TSCAL", "0.1"}, {"TZERO", "3.3"}}, pick_f},
            {"E", {{"TZERO", "10"}}, pick_f},
            {"E", {{"TSCAL", "-2.5"}}, pick_f},
            {"B", {}, [](auto r) { return Bytes{static_cast<std::uint8_t>(r * 29)}; }},
            {"B",
             {{"TZERO", "-128"}, {"TNULL", "0"}},
             [](auto r) { return Bytes{static_cast<std::uint8_t>(r % 3 == 0 ? 0 : r * 23)}; }},
            {"B",
             {{"TSCAL", "0.5"}, {"TNULL", "255"}},
             [](auto r) { return Bytes{static_cast<std::uint8_t>(r % 4 == 1 ? 255 : r)}; }},
            {"I",
             {{"TNULL", "-32768"}},
             [](auto r) { return be16(static_cast<std::int16_t>(r == 5 ? -32768 : -r * 999)); }},
            {"I",
             {{"TSCAL", "3"}, {"TZERO", "0.25"}},
             [](auto r) { return be16(static_cast<std::int16_t>(r * 3001)); }},
            {"J",
             {{"TNULL", "2147483647"}},
             [](auto r) { return be32(r == 2 ? 2147483647 : i32(r) * -123456); }},
            {"J",
             {{"TZERO", "1.5"}, {"TNULL", "-1"}},
             [](auto r) { return be32(r % 2 ? -1 : i32(r) * 100000); }},
            {"K", {}, [&](auto r) { return be64(longs[r]); }},
            {"K", {{"TNULL", "-1"}}, [&](auto r) { return be64(longs[r]); }},
            {"K", {{"TZERO", "1000"}}, [&](auto r) { return be64(longs[r]); }},
            {"K", {{"TZERO", "-4611686018427387904"}}, [&](auto r) { return be64(longs[r]); }},
            {"K",
             {{"TSCAL", "2"}, {"TZERO", "1"}, {"TNULL", "77"}},
             [&](auto r) { return be64(longs[r]); }},
        },
        kRows);
    // Row bytes only, without the heap, so that the from-bytes decode reads from a separate buffer
    // and not from the table.
    Bytes all(t.data.data(), t.data.data() + t.n_rows * t.row_size);
    // Every column goes through all five paths.
    for (const BinColumn& c : t.columns) {
        // Labels failures with the column's index.
        const std::string ctx = "col " + std::to_string(c.index);
        // Decode path one: the whole column.
        const DecodedColumn whole = *decode_bin_column(t, c);
        // Decode path two: the same rows from the copied bytes, with the heap as an in-memory
        // source.
        const DecodedColumn from_bytes =
            *decode_bin_rows_from(t, c, all, t.n_rows, DataSource::of_memory(*t.heap()));
        // Buffer for a block-wise float target.
        std::vector<double> wide(kRows);
        // Buffer for a block-wise int target.
        std::vector<std::int64_t> ints(kRows);
        // Only the buffer matching the column's form is set below; the count starts at 0.
        ColumnTarget target{&c, {}, {}, 0, {}};
        // The whole-column decode's form decides which buffer the pass writes.
        if (std::holds_alternative<Float64Values>(whole)) {
            // A Float64 column writes into the float buffer.
            target.floats = wide;
        } else {
            // Otherwise the pass writes integers.
            target.ints = ints;
        }
        // Decode path three: the block-wise pass.
        ASSERT_TRUE(decode_columns_blockwise(t, std::span(&target, 1)).has_value()) << ctx;
        // Nulls counted from the cells, to check the pass's count.
        std::uint64_t nulls = 0;
        for (std::uint64_t r = 0; r < kRows; ++r) {
            // The reference value and null flag, from the cell decoder.
            const auto [want, null] = exact_value(*t.read_cell(r, c));
            // Adds 1 for each null row.
            nulls += null;
            // Decode path four: a one-row range at row r.
            const DecodedColumn one = *decode_bin_rows(t, c, r, 1);
            // Float columns: the four decode paths must match the cell exactly.
            if (const auto* f = std::get_if<Float64Values>(&whole)) {
                // The whole-column decode.
                EXPECT_EQ(bits_of(f->values.at(r)), bits_of(want)) << ctx << " row " << r;
                // The block-wise pass.
                EXPECT_EQ(bits_of(wide[r]), bits_of(want)) << ctx << " row " << r;
                // The from-bytes decode.
                EXPECT_EQ(bits_of(std::get<Float64Values>(from_bytes).values.at(r)), bits_of(want))
                    << ctx << " row " << r;
                // The one-row range.
                EXPECT_EQ(bits_of(std::get<Float64Values>(one).values.at(0)), bits_of(want))
                    << ctx << " row " << r;
            } else {
                // Int columns: whole and from-bytes decodes give values and flags.
                for (const DecodedColumn* d : {&whole, &from_bytes}) {
                    // Both are IntValues, since both decode the same column.
                    const IntValues& v = std::get<IntValues>(*d);
                    // The value, as a double.
                    EXPECT_EQ(static_cast<double>(v.values.at(r)), want) << ctx << " row " << r;
                    // The null flag matches the cell's.
                    EXPECT_EQ(!v.nulls.empty() && v.nulls.at(r) != 0, null) << ctx << " row " << r;
                }
                // The block-wise pass writes only values, not flags.
                EXPECT_EQ(static_cast<double>(ints[r]), want) << ctx << " row " << r;
            }
        }
        // Float columns report no nulls from the pass, even with NaN rows. Int columns must count
        // exactly the cell nulls.
        EXPECT_EQ(target.n_nulls, std::holds_alternative<IntValues>(whole) ? nulls : 0) << ctx;
        // Streaming stores, which large passes use, give the same bits, nulls and counts.
        const std::uint8_t* fields = t.data.data() + c.offset;
        // Flags from the cached and the streaming store, compared at the end.
        std::vector<std::uint8_t> flags(kRows), streamed_flags(kRows);
        // An empty float span marks an int column.
        if (target.floats.empty()) {
            // The same rows decoded into two buffers, one per store mode.
            std::vector<std::int64_t> cached(kRows), streamed(kRows);
            // The returned null counts must agree between store modes.
            EXPECT_EQ(*decode_scalar_rows(c, fields, t.row_size, std::span(cached), flags),
                      *decode_scalar_rows(c, fields, t.row_size, std::span(streamed),
                                          streamed_flags, OutputStores::Streaming))
                << ctx;
            // The values must agree too.
            EXPECT_EQ(streamed, cached) << ctx;
        } else {
            // Float columns, into two buffers.
            std::vector<double> cached(kRows), streamed(kRows);
            // The default, cached store.
            ASSERT_TRUE(decode_scalar_rows(c, fields, t.row_size, std::span(cached), flags));
            // The streaming store.
            ASSERT_TRUE(decode_scalar_rows(c, fields, t.row_size, std::span(streamed),
                                           streamed_flags, OutputStores::Streaming));
            // Compared by bits, so NaN payloads and -0.0 are checked too.
            for (std::uint64_t r = 0; r < kRows; ++r)
                EXPECT_EQ(bits_of(streamed[r]), bits_of(cached[r])) << ctx << " row " << r;
        }
        // Flags are written the same way in both store modes.
        EXPECT_EQ(streamed_flags, flags) << ctx;
    }
}

// E and D columns under TZERO alone, TSCAL alone and both read stored * TSCAL + TZERO, through
// the whole-column kernels as through the cell decoder: an offset is applied under a scale of
// 1 and a scale under an offset of 0.
TEST(TableColumns, ScaledFloatColumnsReadTheirPhysicalValues) {
    // One keyword set and the values it gives.
    struct Case {
        // Keywords shared by the D and the E column.
        std::vector<std::pair<std::string, std::string>> keywords;
        // Physical values, stored * TSCAL + TZERO.
        std::vector<double> want;  // of stored 1, 2, 3
    };
    // For example, TSCAL 0.5 and TZERO -10 turn a stored 1 into 1 * 0.5 - 10 = -9.5.
    const Case cases[] = {
        {{{"TZERO", "10"}}, {11, 12, 13}},
        {{{"TSCAL", "2.5"}}, {2.5, 5, 7.5}},
        {{{"TSCAL", "0.5"}, {"TZERO", "-10"}}, {-9.5, -9, -8.5}},
        {{{"TSCAL", "1"}, {"TZERO", "0.25"}}, {1.25, 2.25, 3.25}},
    };
    // Each keyword set builds its own table.
    for (const Case& c : cases) {
        // Stored values 1, 2 and 3, exact in both float widths.
        const BinTableHdu t = make_table(
            {
                {"D", c.keywords, [](auto r) { return f64(static_cast<double>(r + 1)); }},
                {"E", c.keywords, [](auto r) { return f32(static_cast<float>(r + 1)); }},
            },
            3);
        // The D column, then the E column.
        for (const BinColumn& col : t.columns) {
            // A failure label: the kind letter and the keywords.
            std::string what(1, bin_kind_letter(col.format.kind));
            // Appends each keyword and its value to the label.
            for (const auto& [key, value] : c.keywords)
                what += " " + key + "=" + value;
            // Scaled E and D columns must still have a scalar kernel, since the kernel is called
            // directly below.
            ASSERT_TRUE(has_scalar_kernel(col)) << what;
            // The column decoder must give the physical values.
            EXPECT_EQ(std::get<Float64Values>(*decode_bin_column(t, col)).values, c.want) << what;
            // Output for the direct kernel call.
            std::vector<double> kernel(3);
            // Null flags for the direct kernel call.
            std::vector<std::uint8_t> nulls(3);
            // Calls the kernel on the column's first field with a stride of one row.
            ASSERT_TRUE(decode_scalar_rows(col, t.data.data() + col.offset, t.row_size,
                                           std::span(kernel), nulls));
            // The kernel must give the physical values too.
            EXPECT_EQ(kernel, c.want) << what;
            // The cell decoder, row by row.
            for (std::uint64_t r = 0; r < 3; ++r) {
                // `exact_value` keeps E cells in their widened form, so equality is exact.
                EXPECT_EQ(exact_value(*t.read_cell(r, col)).first, c.want[r])
                    << what << " row " << r;
            }
        }
    }
}

// Without scaling (no TSCAL/TZERO, or 1 and 0) the stored value is the value, so a stored
// -0.0 reads -0.0 through the kernels, the column decoder and the cell decoder alike; under
// an offset it is scaled as any other value.
TEST(TableColumns, UnscaledFloatColumnsKeepNegativeZero) {
    // One keyword set and what a stored -0.0 becomes.
    struct Case {
        // Keywords shared by the D and the E column.
        std::vector<std::pair<std::string, std::string>> keywords;
        // The value read from row 0's stored -0.0.
        double want;  // of a stored -0.0
    };
    // -0.0 + 0.5 = 0.5 under the offset, with a positive sign.
    const Case cases[] = {
        {{}, -0.0},
        {{{"TSCAL", "1"}, {"TZERO", "0"}}, -0.0},
        {{{"TZERO", "0.5"}}, 0.5},
    };
    // Each keyword set builds its own table.
    for (const Case& c : cases) {
        // Row 0 stores -0.0 and row 1 stores 1.0.
        const BinTableHdu t = make_table(
            {
                {"D", c.keywords, [](auto r) { return f64(r == 0 ? -0.0 : 1.0); }},
                {"E", c.keywords, [](auto r) { return f32(r == 0 ? -0.0f : 1.0f); }},
            },
            2);
        // The D column, then the E column.
        for (const BinColumn& col : t.columns) {
            // A failure label: the kind letter and the keywords.
            std::string what(1, bin_kind_letter(col.format.kind));
            // Appends each keyword and its value to the label.
            for (const auto& [key, value] : c.keywords)
                what += " " + key + "=" + value;
            // Row 0 of the column decoder.
            const std::vector<double> whole =
                std::get<Float64Values>(*decode_bin_column(t, col)).values;
            // Output for the direct kernel call.
            std::vector<double> kernel(2);
            // The kernel is called with an empty null span.
            ASSERT_TRUE(decode_scalar_rows(col, t.data.data() + col.offset, t.row_size,
                                           std::span(kernel), {}));
            // Row 0 through the cell decoder.
            const double cell = exact_value(*t.read_cell(0, col)).first;
            // All three paths are checked the same way.
            for (const double got : {whole[0], kernel[0], cell}) {
                // Equality alone cannot catch a lost sign, because -0.0 == 0.0.
                EXPECT_EQ(got, c.want) << what;
                // The sign bit separates -0.0 from 0.0.
                EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << what;
            }
        }
    }
}

// `check_bin_columns` must report the lowest failing column, and in it the lowest failing row.
// Decoding that column must give the same message.
TEST(TableColumns, CheckFindsTheFirstFailingColumnAndRow) {
    // Specs, heap and expected message for one table.
    struct Case {
        // Columns of the table.
        std::vector<Spec> specs;
        // Heap that the P/Q descriptors point into.
        Bytes heap;
        // The exact text of the first failure.
        std::string message;
    };
    // A column with no bad bytes, placed before or after the failing one.
    const Spec good{"J", {}, [](auto r) { return be32(static_cast<std::int32_t>(r)); }};
    // Each case is built as a five-row table.
    const std::vector<Case> cases = {
        {{good, {"L", {}, [](auto r) { return text(r == 2   ? "x"
                                                   : r == 3 ? "y"
                                                            : "T"); }}},
         {},
         "BINTABLE col 2: invalid L byte 0x78"},
        {{{"2L", {}, [](auto r) { return text(r == 3 ? "T?" : "TF"); }},
          {"L", {}, [](auto) { return text("!"); }}},
         {},
         "BINTABLE col 1: invalid L byte 0x3f"},
        {{good,
          {"3A",
           {},
           [](auto r) {
               // A lead byte followed by a byte that cannot continue it.
               return r == 1 ? Bytes{'a', 0xC3, 0x28} : text("abc");
           }}},
         {},
         "BINTABLE col 2: A field is not valid UTF-8"},
        {{{"1PJ",
           {},
           [](auto r) {
               // Two J elements at offset 0, except row 3 at offset 8: 8 + 2 * 4 = 16 bytes, past
               // the 12-byte heap.
               return join({be32(2), be32(r == 3 ? 8 : 0)});
           }},
          good},
         join({be32(1), be32(2), be32(3)}),
         "BINTABLE col 1: P/Q descriptor (n=2, off=8) escapes heap (len=12)"},
        {{good,
          {"1PL",
           {},
           [](auto r) {
               // One logical at offset r % 3 of the heap "TF?". Row 2 reads offset 2, the '?'.
               return join({be32(1), be32(i32(r % 3))});
           }}},
         text("TF?"),
         "BINTABLE col 2: invalid L byte 0x3f"},
        {{good,
          {"1QA",
           {},
           [](auto) {
               // Two bytes at offset 1, which are not valid UTF-8.
               return join({be64(2), be64(1)});
           }}},
         Bytes{'a', 0xFF, 'b'},
         "BINTABLE col 2: A field is not valid UTF-8"},
        {{{"1PJ",
           {},
           [](auto r) {
               // A count of -1 at row 1. This message has no column prefix.
               return join({be32(r == 1 ? -1 : 0), be32(0)});
           }}},
         {},
         "VLA descriptor has negative field (n=-1, off=0)"},
        {{{"1QJ",
           {},
           [](auto r) {
               // A count of 2^62 J elements is 2^64 bytes, which does not fit in 64 bits.
               return join({be64(r == 4 ? i64(1) << 62 : 1), be64(0)});
           }}},
         be32(5),
         "BINTABLE col 1: VLA byte length overflows usize (n=4611686018427387904)"},
        {{{"1QJ",
           {},
           [](auto r) {
               // An offset of 2^62 at row 2, far beyond the 4-byte heap.
               return join({be64(1), be64(r == 2 ? i64(1) << 62 : 0)});
           }}},
         be32(5),
         "BINTABLE col 1: P/Q descriptor (n=1, off=4611686018427387904) escapes heap (len=4)"},
        {{{"1PE",
           {},
           [](auto r) {
               // Two E elements at offset 4 of an 8-byte heap end at byte 12.
               return join({be32(r == 3 ? 2 : 1), be32(4)});
           }}},
         join({be32(1), be32(2)}),
         "BINTABLE col 1: P/Q descriptor (n=2, off=4) escapes heap (len=8)"},
    };
    // Each case is checked the same way.
    for (const Case& c : cases) {
        // Five rows, so bad rows 1 to 4 are all inside the table.
        const BinTableHdu t = make_table(c.specs, 5, c.heap);
        // The check over all columns.
        const Result<void> checked = check_bin_columns(t, every_column(t));
        // The check must fail.
        ASSERT_FALSE(checked.has_value()) << c.message;
        // It must give exactly the expected text.
        EXPECT_EQ(checked.error().msg, c.message);
        // The error is the one decoding the failing column gives.
        for (const BinColumn& col : t.columns) {
            // Decodes this column.
            const Result<DecodedColumn> decoded = decode_bin_column(t, col);
            // Stops at the first column whose decode fails.
            if (!decoded) {
                // Its message must equal the check's.
                EXPECT_EQ(decoded.error().msg, c.message);
                // Later columns are not checked.
                break;
            }
        }
    }
}

// Text is passed without a closer look when no byte has its high bit set, tested eight bytes
// at a time: a byte that is not UTF-8 fails the check wherever it lies in the cell, each place
// of a word and the tail after the last whole word.
TEST(TableColumns, CheckFindsABadTextByteAtEveryPlaceOfTheCell) {
    // 19 bytes is two whole 8-byte words plus a 3-byte tail, so the bad byte is tried at every
    // offset of both words and of the tail.
    for (std::size_t at = 0; at < 19; ++at) {
        const BinTableHdu t = make_table({{"19A",
                                           {},
                                           [at](auto r) {
                                               // All-ASCII text, 19 bytes, the same length in every
                                               // row.
                                               Bytes cell = text("abcdefghijklmnopqrs");
                                               // Only row 3's cell gets the bad byte, at position
                                               // `at`.
                                               if (r == 3) cell[at] = 0xFF;
                                               // The cell as built.
                                               return cell;
                                           }}},
                                         5, {});
        // The check over the one column.
        const Result<void> checked = check_bin_columns(t, every_column(t));
        // Must fail wherever the bad byte sits.
        ASSERT_FALSE(checked.has_value()) << at;
        // The message does not depend on where the bad byte sits.
        EXPECT_EQ(checked.error().msg, "BINTABLE col 1: A field is not valid UTF-8") << at;
    }
}

// A large table is checked in row ranges on several threads; the error is still the first
// failing column's, at its first failing row, whichever range finishes first.
TEST(TableColumns, CheckOfALargeTableReportsAsOnePassInOrder) {
    // 262147 rows: 64 full blocks and 3 more rows, enough to be split across several threads.
    constexpr std::uint64_t kRows = 4 * 16 * 4096 + 3;
    // Specs and expected message for one table.
    struct Case {
        // Columns of the table.
        std::vector<Spec> specs;
        // The expected text; empty means the table passes.
        std::string message;
    };
    // The three cases.
    const std::vector<Case> cases = {
        // Two bad bytes in different ranges of one column: the earlier row's.
        {{{"J", {}, [](auto r) { return be32(i32(r)); }},
          {"L", {}, [](auto r) { return text(r == 200000   ? "x"
                                             : r == 150000 ? "y"
                                                           : "T"); }}},
         "BINTABLE col 2: invalid L byte 0x79"},
        // A late bad row of the first column beats an early one of the second.
        {{{"2A",
           {},
           [](auto r) {
               // Only the last row ends in a lone lead byte.
               return r == kRows - 1 ? Bytes{'a', 0xC3} : text("ab");
           }},
          {"L", {}, [](auto r) { return text(r == 1 ? "?" : "F"); }}},
         "BINTABLE col 1: A field is not valid UTF-8"},
        // Nothing bad: the table passes.
        {{{"L", {}, [](auto r) { return text(r % 2 == 0 ? "T" : "f"); }}}, ""},
    };
    // Each case is checked the same way.
    for (const Case& c : cases) {
        // Built with no heap.
        const BinTableHdu t = make_table(c.specs, kRows);
        // The check over all columns.
        const Result<void> checked = check_bin_columns(t, every_column(t));
        // An empty message means the table must pass.
        if (c.message.empty()) {
            // The error text is printed only if the check fails.
            EXPECT_TRUE(checked.has_value()) << checked.error().msg;
            // Nothing more to check in a passing case.
            continue;
        }
        // The check must fail.
        ASSERT_FALSE(checked.has_value()) << c.message;
        // It must give exactly the expected text.
        EXPECT_EQ(checked.error().msg, c.message);
    }
}

// Every row's descriptor points at the same four bytes. The check must reuse that one span rather
// than building 1000 arrays.
TEST(TableColumns, AliasingDescriptorsAreCheckedWithoutBuildingArrays) {
    // Every row points at the one 4-element array; the check reads only the descriptors.
    const BinTableHdu t = make_table({{"1PB",
                                       {},
                                       [](auto) {
                                           // Count 4 at heap offset 0, in every row.
                                           return join({be32(4), be32(0)});
                                       }}},
                                     1000, text("abcd"));
    // Every descriptor stays inside the heap "abcd", so the check passes.
    EXPECT_TRUE(check_bin_columns(t, every_column(t)).has_value());
    // The last two rows, as per-row cells.
    const PerRow rows = std::get<PerRow>(*decode_bin_rows(t, t.columns[0], 998, 2));
    // One cell per row in the range.
    ASSERT_EQ(rows.cells.size(), 2u);
    // The four heap bytes read as B elements, with no nulls.
    EXPECT_EQ(rows.cells[1].debug(), "Vla(Int([Some(97), Some(98), Some(99), Some(100)]))");
}

// Text read in place from the row bytes, without building a string.
TEST(TableColumns, CellTextIsAViewTrimmedOfNulsAndSpaces) {
    // One 8-byte text column, two rows.
    const BinTableHdu t = make_table({{"8A",
                                       {},
                                       [](auto r) {
                                           using namespace std::string_view_literals;
                                           // Row 0 is 'x', a space, then six NULs. Row 1 is "ab c
                                           // ", two NULs, then a space.
                                           return text(r ? "ab c \0\0 "sv : "x \0\0\0\0\0\0"sv);
                                       }}},
                                     2);
    // Row 0's NULs are trimmed first, then the space before them, leaving "x".
    EXPECT_EQ(*bin_cell_text(t, t.columns[0], 0), "x");
    // NULs go first, then spaces: NULs before a final space stay.
    EXPECT_EQ(*bin_cell_text(t, t.columns[0], 1), std::string_view("ab c \0\0", 7));
}

// An ASCII table with an I4 column at byte 1 (TBCOL 1) and an A4 column at byte 5, giving 8-byte
// rows.
TEST(TableColumns, AsciiColumnsReadAsNumbersOrText) {
    // The number column's TNULL is the exact field text of a null.
    Cards cards = {{"XTENSION", "'TABLE   '"},
                   {"BITPIX", "8"},
                   {"NAXIS", "2"},
                   {"NAXIS1", "8"},
                   {"NAXIS2", "3"},
                   {"PCOUNT", "0"},
                   {"GCOUNT", "1"},
                   {"TFIELDS", "2"},
                   {"TBCOL1", "1"},
                   {"TFORM1", "'I4'"},
                   {"TNULL1", "'  --'"},
                   {"TBCOL2", "5"},
                   {"TFORM2", "'A4'"}};
    // Three rows: 12 and "ab", a null and "cd", -3 and "ef".
    const Result<AsciiTableHdu> t =
        AsciiTableHdu::create(make_header(cards), text("  12ab    --cd    -3  ef"));
    // The error text is printed if the table fails to parse.
    ASSERT_TRUE(t.has_value()) << t.error().message();
    // An integer field of an ASCII table decodes as Float64Values.
    const Float64Values numbers = std::get<Float64Values>(*decode_ascii_column(*t, t->columns[0]));
    // One value per row.
    ASSERT_EQ(numbers.values.size(), 3u);
    // Leading spaces are skipped.
    EXPECT_EQ(numbers.values[0], 12.0);
    // The field equal to TNULL reads as NaN.
    EXPECT_TRUE(std::isnan(numbers.values[1]));
    // A signed field.
    EXPECT_EQ(numbers.values[2], -3.0);
    // The text column.
    const Strings texts = std::get<Strings>(*decode_ascii_column(*t, t->columns[1]));
    // ASCII text fields keep their spaces.
    EXPECT_EQ(texts.values, (std::vector<std::string>{"ab  ", "cd  ", "  ef"}));

    // Without rows the columns keep their kinds, whole or read together.
    cards[4] = {"NAXIS2", "0"};
    // The empty table must still parse.
    const Result<AsciiTableHdu> empty = AsciiTableHdu::create(make_header(cards), text(""));
    // The error text is printed if it fails.
    ASSERT_TRUE(empty.has_value()) << empty.error().message();
    // The number column is checked through both decoders.
    for (const DecodedColumn& c :
         {*decode_ascii_column(*empty, empty->columns[0]), decode_ascii_columns(*empty)->at(0)}) {
        // It keeps Float64Values form with no rows.
        ASSERT_TRUE(std::holds_alternative<Float64Values>(c));
        // With no values.
        EXPECT_TRUE(std::get<Float64Values>(c).values.empty());
    }
    // The text column is checked through both decoders.
    for (const DecodedColumn& c :
         {*decode_ascii_column(*empty, empty->columns[1]), decode_ascii_columns(*empty)->at(1)}) {
        // It keeps Strings form.
        ASSERT_TRUE(std::holds_alternative<Strings>(c));
        // With no rows.
        EXPECT_EQ(std::get<Strings>(c).size(), 0u);
    }
}

}  // namespace
}  // namespace vexlo

namespace vexlo {
namespace {

// Reals of every length parse alike, whether their digits fit the parser's stack buffer or
// not: leading zeros, an implied decimal point and exponents of either sign.
// Reals read to the correctly rounded double of their decimal value, to the last bit, whether
// they take the short path (few digits, small exponent) or the full conversion: every form of
// field (sign, point or implied decimals, exponent) against std::from_chars of the same value.
TEST(TableColumns, AsciiRealsAreCorrectlyRounded) {
    // 26 bytes holds the longest field made: sign, 18 digits, point and "E-30" are 24 characters.
    constexpr std::size_t kWidth = 26;
    // The `.3` of F26.3: a field without a point has three implied decimals.
    constexpr int kDecimals = 3;
    // A fixed seed for a shift-xor generator, so every run builds the same fields.
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    // Returns the next state reduced to [0, n).
    const auto next = [&x](std::uint64_t n) {
        // First of the three xor-shift steps.
        x ^= x << 13;
        // Second step.
        x ^= x >> 7;
        // Third step.
        x ^= x << 17;
        // Reduced to [0, n).
        return x % n;
    };
    // One right-justified field per row.
    std::vector<std::string> fields;
    // The expected double for each field.
    std::vector<double> want;
    // Builds 20000 fields.
    for (int row = 0; row < 20000; ++row) {
        // The digit string before any sign, point or exponent.
        std::string digits;
        // Between 1 and 18 digits.
        const std::uint64_t n_digits = 1 + next(18);
        for (std::uint64_t d = 0; d < n_digits; ++d)
            digits += static_cast<char>('0' + next(10));
        // Half of the fields are negative.
        const bool negative = next(2) == 0;
        // Two thirds of the fields carry an explicit point.
        const bool point = next(3) != 0;
        // The point may sit anywhere from before the first digit to after the last.
        const std::uint64_t at = point ? next(n_digits + 1) : 0;
        // Half of the fields carry an exponent.
        const bool has_exponent = next(2) == 0;
        // An exponent from -30 to 30.
        const auto exponent = static_cast<std::int64_t>(next(61)) - 30;
        // The sign comes first.
        std::string field = negative ? "-" : "";
        // The digits, split by the point if there is one.
        field += point ? digits.substr(0, at) + "." + digits.substr(at) : digits;
        // The exponent is written with an E.
        if (has_exponent) field += "E" + std::to_string(exponent);
        // Pads with leading spaces to the full width, as ASCII table fields are right-justified.
        field.insert(0, kWidth - field.size(), ' ');
        // Keeps the field for the table.
        fields.push_back(field);
        // Digits after the point; without a point, the implied 3. For example, "12.345" and
        // "12345" both give scale 3, so both read 12.345.
        const std::int64_t scale = point ? static_cast<std::int64_t>(n_digits - at) : kDecimals;
        // The same value as plain digits times a power of ten. For example, "12.345E5" becomes
        // "12345e2".
        const std::string reference = (negative ? "-" : "") + digits + "e" +
                                      std::to_string((has_exponent ? exponent : 0) - scale);
        // Stays 0.0 if the parse writes nothing.
        double v = 0.0;
        // `from_chars` gives the correctly rounded double. Negative all-zero digits give -0.0,
        // which the table must match.
        std::from_chars(reference.data(), reference.data() + reference.size(), v);
        want.push_back(v);  // unscaled: the value read, -0.0 included
    }
    // One F26.3 column.
    const Cards cards = {{"XTENSION", "'TABLE   '"},
                         {"BITPIX", "8"},
                         {"NAXIS", "2"},
                         {"NAXIS1", std::to_string(kWidth)},
                         {"NAXIS2", std::to_string(fields.size())},
                         {"PCOUNT", "0"},
                         {"GCOUNT", "1"},
                         {"TFIELDS", "1"},
                         {"TBCOL1", "1"},
                         {"TFORM1", "'F26.3'"}};
    // The fields concatenated as rows, with no separators.
    Bytes data;
    // Each field becomes one 26-byte row.
    for (const std::string& f : fields)
        data.insert(data.end(), f.begin(), f.end());
    // The table must parse.
    const Result<AsciiTableHdu> t = AsciiTableHdu::create(make_header(cards), data);
    // The error text is printed if it fails.
    ASSERT_TRUE(t.has_value()) << t.error().message();
    // Decodes the real column.
    const Result<DecodedColumn> column = decode_ascii_column(*t, t->columns[0]);
    // The decode must succeed.
    ASSERT_TRUE(column.has_value());
    // The decoded reals, in row order.
    const std::vector<double>& got = std::get<Float64Values>(*column).values;
    // Every row is checked against its expected double.
    for (std::size_t r = 0; r < fields.size(); ++r) {
        // Compared by bits: a one-ulp difference or a lost sign on zero fails.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got[r]), std::bit_cast<std::uint64_t>(want[r]))
            << fields[r] << " read " << got[r] << ", want " << want[r];
    }
}

// Long and short real fields: implied points, D exponents and more digits than the parser keeps on
// its stack.
TEST(TableColumns, AsciiRealsOfAnyLength) {
    // Each field with its expected value.
    const std::vector<std::pair<std::string, double>> cases = {
        {"12345", 123.45},  // implied point: the last two digits are the fraction
        {"-1.5E+03", -1500.0},
        {"2.5D-2", 0.025},
        {std::string(60, '0') + "1234.5", 1234.5},           // more digits than the stack buffer
        {"-" + std::string(80, '0') + "7" + "E-1", -0.007},  // implied point, then exponent
        {"1" + std::string(70, '0') + ".E-70", 1.0},
    };
    // Each field builds its own table.
    for (const auto& [field, want] : cases) {
        // The row width is the field's length, so the whole field is one row.
        const std::string width = std::to_string(field.size());
        // One F column of that width with two implied decimals.
        const Cards cards = {{"XTENSION", "'TABLE   '"},
                             {"BITPIX", "8"},
                             {"NAXIS", "2"},
                             {"NAXIS1", width},
                             {"NAXIS2", "1"},
                             {"PCOUNT", "0"},
                             {"GCOUNT", "1"},
                             {"TFIELDS", "1"},
                             {"TBCOL1", "1"},
                             {"TFORM1", "'F" + width + ".2'"}};
        // One row holding exactly the field.
        const Result<AsciiTableHdu> t =
            AsciiTableHdu::create(make_header(cards), Bytes(field.begin(), field.end()));
        // The table must parse.
        ASSERT_TRUE(t.has_value()) << t.error().message();
        // Decodes the one field.
        const Result<DecodedColumn> column = decode_ascii_column(*t, t->columns[0]);
        // The decode must succeed.
        ASSERT_TRUE(column.has_value()) << field;
        // Within four ulps; exact bits are tested by the correctly-rounded test.
        EXPECT_DOUBLE_EQ(std::get<Float64Values>(*column).values.at(0), want) << field;
    }
}

}  // namespace
}  // namespace vexlo

namespace vexlo {
namespace {

// A row's heap array read straight into a buffer holds what its decoded cell holds; a buffer
// of another size or element type is refused.
TEST(TableColumns, VlaRowsReadStraightIntoBuffers) {
    // Four J elements at heap bytes 0, 4, 8 and 12: 4, -1, 6 and 7.
    const Bytes heap = join({be32(4), be32(-1), be32(6), be32(7)});
    // Three VLA columns of six rows over the same heap.
    const BinTableHdu t = make_table(
        {
            {"1PJ",
             {{"TNULL", "-1"}},
             [](auto r) {
                 // 0 to 2 J elements from byte 4, so -1 comes first and is flagged by the TNULL.
                 return join({be32(i32(r % 3)), be32(4)});
             }},
            // Past the TNULL -1, whose bits as a float are a NaN, which never compares equal.
            {"1PE",
             {},
             [](auto r) {
                 // 0 to 2 E elements from byte 8, which are the bits of the J values 6 and 7.
                 return join({be32(i32(r % 3)), be32(8)});
             }},
            {"1PI",
             {{"TSCAL", "2"}},
             [](auto r) {
                 return join({be32(i32(r % 2) * 3), be32(2)});
             }},
        },
        6, heap);
    // Each row and each column.
    for (std::uint64_t r = 0; r < t.n_rows; ++r) {
        // Each of the three columns.
        for (const BinColumn& c : t.columns) {
            // The row's count and element type, without decoding the array.
            const VlaExtent extent = *t.vla_extent(r, c);
            // The decoded cell as the reference.
            const BinValue cell = *t.read_cell(r, c);
            // The array that the Vla cell wraps.
            const BinValue& inner = *std::get<BinValue::Vla>(cell.value).inner;
            // Empty rows too: an empty array has the column's element type.
            const auto n = static_cast<std::size_t>(extent.count);
            // J elements read as int64 with flags.
            if (extent.element == ColumnElement::I64) {
                // One slot per element.
                std::vector<std::int64_t> out(n);
                // One flag per element.
                std::vector<std::uint8_t> nulls(n);
                // Fills values and flags and returns how many are null.
                const std::uint64_t n_nulls = *t.read_vla(r, c, out, nulls);
                // The Int cell rebuilt from the buffers.
                BinValue::Int want;
                // Each element becomes an optional.
                for (std::size_t i = 0; i < n; ++i) {
                    // A flagged element becomes empty, as in the cell.
                    want.values.push_back(nulls[i] ? std::nullopt : std::optional(out[i]));
                }
                // The rebuilt cell must equal the decoded one.
                EXPECT_EQ(BinValue{want}, inner) << r;
                // The returned count equals the number of set flags.
                EXPECT_EQ(n_nulls, std::uint64_t(std::count(nulls.begin(), nulls.end(), 1)));
            } else if (extent.element == ColumnElement::F32) {
                // One float per element.
                std::vector<float> out(n);
                // Floats need no null buffer.
                ASSERT_TRUE(t.read_vla(r, c, out, {}).has_value());
                // Wrapped as an F32 cell to compare.
                EXPECT_EQ(BinValue{BinValue::F32{out}}, inner) << r;
            } else {
                // No other element type is expected here.
                ASSERT_EQ(extent.element, ColumnElement::F64);
                // One double per element.
                std::vector<double> out(n);
                // Doubles need no null buffer.
                ASSERT_TRUE(t.read_vla(r, c, out, {}).has_value());
                // Wrapped as a Float cell to compare.
                EXPECT_EQ(BinValue{BinValue::Float{out}}, inner) << r;
            }
        }
    }
    // Row 2 of the J column holds two int64 elements; a double buffer of the right length is still
    // refused.
    std::vector<double> wrong_type(2);
    // Refused for its element type.
    EXPECT_FALSE(t.read_vla(2, t.columns[0], std::span<double>(wrong_type), {}));
    // The right type but one slot for two elements.
    std::vector<std::int64_t> wrong_size(1);
    // Refused for its length.
    EXPECT_FALSE(t.read_vla(2, t.columns[0], std::span<std::int64_t>(wrong_size), {}));
}

}  // namespace
}  // namespace vexlo

namespace vexlo {
namespace {

// Text is checked without building strings, and fails as reading its first bad field does.
TEST(TableColumns, AsciiTextIsCheckedWithoutReading) {
    // One A3 column, four 3-byte rows.
    const Cards cards = {{"XTENSION", "'TABLE   '"},
                         {"BITPIX", "8"},
                         {"NAXIS", "2"},
                         {"NAXIS1", "3"},
                         {"NAXIS2", "4"},
                         {"PCOUNT", "0"},
                         {"GCOUNT", "1"},
                         {"TFIELDS", "1"},
                         {"TBCOL1", "1"},
                         {"TFORM1", "'A3'"}};
    // Row 1 is a two-byte UTF-8 character and a space. Row 2 is all spaces.
    const Bytes good = join({text("ab "), text("\xc3\xa9 "), text("   "), text("xyz")});
    // Builds the table from the good bytes.
    const Result<AsciiTableHdu> t = AsciiTableHdu::create(make_header(cards), good);
    // It must parse.
    ASSERT_TRUE(t.has_value());
    // The column is recognised as text.
    EXPECT_TRUE(is_ascii_text_column(*t, t->columns[0]));
    // The lookup decode passes on valid UTF-8.
    EXPECT_TRUE(decode_ascii_columns(*t).has_value());
    // Row 1's field keeps its trailing space.
    EXPECT_EQ(*t->field_text(1, t->columns[0]), "\xc3\xa9 ");

    // A copy with one byte changed.
    Bytes bad = good;
    // Byte 7 is the middle of row 2 (bytes 6 to 8), so row 2 becomes a space, a lead byte and a
    // space.
    bad[7] = 0xC3;  // row 2: a lead byte with no continuation
    // Building still succeeds; the bytes are checked only when read.
    const Result<AsciiTableHdu> u = AsciiTableHdu::create(make_header(cards), bad);
    // The bad table must parse.
    ASSERT_TRUE(u.has_value());
    // The lookup's decoding checks the text column's rows without building its strings.
    const Result<std::vector<DecodedColumn>> checked = decode_ascii_columns(*u);
    // The decode must fail.
    ASSERT_FALSE(checked.has_value());
    // The message names row 2, column 1.
    EXPECT_EQ(checked.error().msg, "ASCII table row 2 col 1 contains non-UTF8 bytes");
    // Reading that cell must give the same text.
    EXPECT_EQ(checked.error().msg, u->read_cell(2, u->columns[0]).error().msg);
}

// A lookup's decoding of a large ASCII table runs in row ranges on several threads; the error
// is still the first failing column's, in column order, whichever range finishes first.
TEST(TableColumns, AsciiLookupReportsTheFirstFailingColumn) {
    // 196708 rows, the same number the NAXIS2 card below gives literally: 48 full blocks and 100
    // rows.
    constexpr std::uint64_t kRows = 3 * 16 * 4096 + 100;
    // 12-byte rows: I4 at byte 1, F4.1 at byte 5 and A4 at byte 9.
    const Cards cards = {{"XTENSION", "'TABLE   '"},
                         {"BITPIX", "8"},
                         {"NAXIS", "2"},
                         {"NAXIS1", "12"},
                         {"NAXIS2", "196708"},
                         {"PCOUNT", "0"},
                         {"GCOUNT", "1"},
                         {"TFIELDS", "3"},
                         {"TBCOL1", "1"},
                         {"TFORM1", "'I4'"},
                         {"TBCOL2", "5"},
                         {"TFORM2", "'F4.1'"},
                         {"TBCOL3", "9"},
                         {"TFORM3", "'A4'"}};
    // Every row is the same 12 bytes.
    Bytes rows;
    // One copy per row.
    for (std::uint64_t r = 0; r < kRows; ++r)
        for (const std::uint8_t b : text("   7 2.5 abc"))
            rows.push_back(b);
    // Wraps parsing; `EXPECT_TRUE` records a failure without leaving the lambda, which must return
    // a table.
    const auto build = [&](const Bytes& data) {
        // Parses the given bytes.
        Result<AsciiTableHdu> t = AsciiTableHdu::create(make_header(cards), data);
        // Records a parse failure.
        EXPECT_TRUE(t.has_value());
        // Moves the table out.
        return std::move(*t);
    };
    // Every column decoded in row ranges.
    const Result<std::vector<DecodedColumn>> good = decode_ascii_columns(build(rows));
    // The good table must decode.
    ASSERT_TRUE(good.has_value()) << good.error().message();
    // One decoded column per TFIELDS.
    ASSERT_EQ(good->size(), 3u);
    // The F4.1 column.
    const Float64Values& reals = std::get<Float64Values>((*good)[1]);
    // One real per row.
    EXPECT_EQ(reals.values.size(), kRows);
    // " 2.5" has an explicit point, which overrides the one implied decimal, so it reads 2.5 and
    // not 0.25.
    EXPECT_EQ(reals.values[kRows - 1], 2.5);
    // The lookup's text column is checked but no strings are built, so it holds no values.
    EXPECT_TRUE(std::get<Strings>((*good)[2]).values.empty());

    // A copy of the good rows with three bad bytes.
    Bytes bad = rows;
    // Row 5, byte 6: inside the F4.1 field (bytes 4 to 7).
    bad[5 * 12 + 6] = 'x';       // column 2, row 5: quick to reach
    // Row 196700, byte 3: the last byte of the I4 field.
    bad[196700 * 12 + 3] = 'y';  // column 1, row 196700: the one a pass in order meets first
    // Row 3, byte 9: inside the A4 field.
    bad[3 * 12 + 9] = 0xFF;      // column 3, row 3: not UTF-8
    // Decodes all three columns of the bad table.
    const Result<std::vector<DecodedColumn>> failed = decode_ascii_columns(build(bad));
    // The decode must fail.
    ASSERT_FALSE(failed.has_value());
    // Column 1's late row wins over the earlier bad rows of columns 2 and 3, because columns are
    // reported in order.
    EXPECT_EQ(failed.error().msg, "ASCII table row 196700 col 1: not an integer: `   y`");
}

}  // namespace
}  // namespace vexlo
