// check_table_rows: a table's column cards must describe its rows exactly.
#include "hdu/table_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "table_fixture.hpp"

namespace vexlo {
namespace {

using table_testing::Cards;
using table_testing::make_header;
using table_testing::replace;

// 3 rows of a 1K column and a 2E column: 16 bytes each, no heap.
Cards bintable() {
    // Three rows of 16 bytes each: the 1K column takes 8 bytes and the 2E column takes 2 × 4 = 8.
    // So the cases below pass a data length of 3 × 16 = 48 when there is no heap.
    return {{"XTENSION", "'BINTABLE'"},
            {"BITPIX", "8"},
            {"NAXIS", "2"},
            {"NAXIS1", "16"},
            {"NAXIS2", "3"},
            {"PCOUNT", "0"},
            {"GCOUNT", "1"},
            {"TFIELDS", "2"},
            {"TFORM1", "'1K'"},
            {"TTYPE1", "'ID'"},
            {"TFORM2", "'2E'"},
            {"TTYPE2", "'XY'"}};
}

// 2 rows of an I3 field at byte 1 and an A4 field at byte 4: 7 characters each.
Cards ascii_table() {
    // TBCOL values count from 1. The I3 field fills bytes 1 to 3 and the A4 field fills bytes 4 to
    // 7, so NAXIS1 = 7 and two rows give a data length of 14.
    return {{"XTENSION", "'TABLE   '"},
            {"BITPIX", "8"},
            {"NAXIS", "2"},
            {"NAXIS1", "7"},
            {"NAXIS2", "2"},
            {"PCOUNT", "0"},
            {"GCOUNT", "1"},
            {"TFIELDS", "2"},
            {"TFORM1", "'I3'"},
            {"TBCOL1", "1"},
            {"TFORM2", "'A4'"},
            {"TBCOL2", "4"}};
}

// One header, the data length handed to check_table_rows, and the exact outcome expected.
struct Case {
    const char* name;
    Cards cards;
    // The data length the checker is given, which may exceed NAXIS1 × NAXIS2 by the heap. For
    // example, 48 rows bytes + PCOUNT 10 = 58.
    std::uint64_t data_len;
    // Empty: the header passes; otherwise the error's message.
    std::string refused;
};

TEST(TableRowsTest, ColumnCardsMustDescribeTheRows) {
    const Cards bin = bintable();
    // PCOUNT 10 puts a 10-byte heap after the 48 row bytes, 58 bytes in all. THEAP 50 leaves a
    // 2-byte gap before it, and the cases expect THEAP anywhere in [48, 58] to pass.
    const Cards with_heap = replace(replace(bin, "PCOUNT", "10"), "THEAP", "50");
    // The heap-array column keeps NAXIS1 = 16 and passes, so its descriptor fills the 8 bytes 2E
    // took. PCOUNT 16 makes the data 48 + 16 = 64 bytes, and TDIM2 (2,2) holds 4 elements.
    const Cards vla =
        replace(replace(replace(bin, "TFORM2", "'1PE(4)'"), "TDIM2", "'(2,2)'"), "PCOUNT", "16");
    const Cards asc = ascii_table();
    // A single-column table whose only form, 1E, takes 4 bytes of an 8-byte row. Three rows give a
    // data length of 24.
    Cards one_narrower = replace(replace(bin, "TFIELDS", "1"), "NAXIS1", "8");
    one_narrower =
        replace(table_testing::erase(table_testing::erase(one_narrower, "TFORM2"), "TTYPE2"),
                "TFORM1", "'1E'");
    // TFIELDS 0 with no TFORMn cards left, while NAXIS1 still claims 16 bytes per row.
    const Cards no_columns = replace(
        table_testing::erase(table_testing::erase(bin, "TFORM1"), "TFORM2"), "TFIELDS", "0");
    // Messages are compared in full. For example, 1E + 2E gives 4 + 8 = 12 ≠ 16, and 1K + 3E gives
    // 8 + 12 = 20 > 16. A sum too wide and a sum too narrow are reported under different keywords.
    const std::vector<Case> cases = {
        {"binary table as built", bin, 48, ""},
        {"a column renamed", replace(bin, "TTYPE1", "'NUMBER'"), 48, ""},
        {"a column of another kind of the same width", replace(bin, "TFORM1", "'1D'"), 48, ""},
        {"TDIM filling its column", replace(bin, "TDIM2", "'(2,1)'"), 48, ""},
        {"TDIM within its column", replace(bin, "TDIM2", "'(1)'"), 48, ""},
        {"TDIM of a heap array", vla, 64, ""},
        {"a heap behind a gap", with_heap, 58, ""},
        {"THEAP at the end of the data", replace(with_heap, "THEAP", "58"), 58, ""},
        {"no columns in empty rows", replace(replace(bin, "TFIELDS", "0"), "NAXIS1", "0"), 0, ""},
        {"a narrower column", replace(bin, "TFORM1", "'1E'"), 48,
         "header: TFORM1 to TFORM2 take 12 bytes of each row, not NAXIS1 = 16"},
        {"the only column narrower", one_narrower, 24,
         "header: TFORM1 takes 4 bytes of each row, not NAXIS1 = 8"},
        {"fewer columns than TFORMn cards", replace(bin, "TFIELDS", "1"), 48,
         "value for keyword `TFIELDS`: TFIELDS = 1 leaves TFORM2 out: the columns take 8 bytes "
         "of each row, not NAXIS1 = 16"},
        {"no columns in rows of 16 bytes", replace(bin, "TFIELDS", "0"), 48,
         "value for keyword `TFIELDS`: TFIELDS = 0 leaves TFORM1 out: the columns take 0 bytes "
         "of each row, not NAXIS1 = 16"},
        {"no columns and no TFORMn cards", no_columns, 48,
         "value for keyword `TFIELDS`: TFIELDS = 0: the columns take 0 bytes of each row, not "
         "NAXIS1 = 16"},
        {"a wider column, as the reader says", replace(bin, "TFORM2", "'3E'"), 48,
         "value for keyword `NAXIS1`: sum of TFORM widths (20) exceeds NAXIS1 (16)"},
        {"a TFORMn missing", table_testing::erase(bin, "TFORM2"), 48,
         "missing mandatory keyword `TFORM2`"},
        {"TDIM beyond its column", replace(bin, "TDIM2", "'(3,1)'"), 48,
         "value for keyword `TDIM2`: TDIM2 = (3,1) holds 3 elements, more than the repeat 2 of "
         "TFORM2"},
        {"TDIM beyond 64 bits", replace(bin, "TDIM1", "'(4294967296,4294967296)'"), 48,
         "value for keyword `TDIM1`: TDIM1 = (4294967296,4294967296) holds more elements than "
         "the repeat 1 of TFORM1"},
        {"THEAP beyond the data", replace(with_heap, "THEAP", "59"), 58,
         "value for keyword `THEAP`: THEAP=59 must lie within [NAXIS1*NAXIS2=48, total=58]"},
        {"THEAP inside the rows", replace(with_heap, "THEAP", "40"), 58,
         "value for keyword `THEAP`: THEAP=40 must lie within [NAXIS1*NAXIS2=48, total=58]"},
        {"ASCII table as built", asc, 14, ""},
        {"ASCII field widened beyond the row", replace(asc, "TFORM2", "'A5'"), 14,
         "value for keyword `TBCOL2`: field 2 (TBCOL=4, width=5) extends past row end "
         "(NAXIS1=7)"},
        {"ASCII field narrowed, leaving a gap", replace(asc, "TFORM2", "'A3'"), 14, ""},
        {"ASCII field beyond the row", replace(asc, "TBCOL2", "6"), 14,
         "value for keyword `TBCOL2`: field 2 (TBCOL=6, width=4) extends past row end "
         "(NAXIS1=7)"},
        {"ASCII TBCOLn missing", table_testing::erase(asc, "TBCOL2"), 14,
         "missing mandatory keyword `TBCOL2`"},
        {"ASCII TFORMn missing", replace(asc, "TFIELDS", "3"), 14,
         "missing mandatory keyword `TFORM3`"},
    };
    for (const Case& c : cases) {
        // Index 1 puts every case in an extension's place, where tables are judged.
        const Result<void> got = check_table_rows(make_header(c.cards), 1, c.data_len);
        // A pass maps to the empty string, so one comparison covers passes and refusals alike.
        EXPECT_EQ(got ? std::string() : got.error().message(), c.refused) << c.name;
    }
}

// Only tables are judged, and only in an extension's place.
TEST(TableRowsTest, OtherHdusPass) {
    // Rows of 16 bytes described by columns of only 12, refused in an extension's place, as the
    // last check shows.
    const Cards narrower = replace(bintable(), "TFORM1", "'1E'");
    // An image carrying column cards whose 9K form could never fit NAXIS1 = 4. It passes, so those
    // cards are not judged for an image.
    const Cards image = {{"XTENSION", "'IMAGE   '"},
                         {"BITPIX", "8"},
                         {"NAXIS", "1"},
                         {"NAXIS1", "4"},
                         {"PCOUNT", "0"},
                         {"GCOUNT", "1"},
                         {"TFIELDS", "1"},
                         {"TFORM1", "'9K'"}};
    // The same narrower cards under an extension name that is neither of the table kinds above.
    const Cards other = replace(narrower, "XTENSION", "'A3DTABLE'");
    // Index 0 is the primary place, where the narrower table passes.
    EXPECT_TRUE(check_table_rows(make_header(narrower), 0, 48));
    EXPECT_TRUE(check_table_rows(make_header(image), 1, 4));
    EXPECT_TRUE(check_table_rows(make_header(other), 1, 48));
    // The control: the same cards at index 1 are refused, so the passes above come from the place
    // or the kind alone.
    EXPECT_FALSE(check_table_rows(make_header(narrower), 1, 48));
}

}  // namespace
}  // namespace vexlo
