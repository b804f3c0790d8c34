// The image, binary-table and ASCII-table builders: headers in order, encoded data, every
// refusal text, and round trips through the writer and back through the file reader.
#include "hdu/builders.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "compression/reader.hpp"
#include "hdu/checksum.hpp"
#include "hdu/hdu.hpp"
#include "hdu/load.hpp"
#include "hdu/writer.hpp"
#include "io/file.hpp"
#include "util/parallel.hpp"
#include "writer_fixture.hpp"

namespace vexlo {
namespace {

using namespace write_testing;

// KEY=value for every value card, in order.
std::vector<std::string> cards(const Header& h) {
    // Only the keyword and the value's text are kept, so comparing the result checks which cards
    // exist, their values and their order, while comments are checked separately through
    // get()->comment().
    std::vector<std::string> out;
    for (const CardEntry& e : h.entries())
        out.push_back(e.keyword + "=" + e.value.to_text());
    return out;
}

// Writes an empty primary (unless the HDU is primary itself) and the HDU with checksums,
// opens the file and checks that it verifies; returns the opened file.
FitsFile write_and_open(const TempDir& dir, const OwnedHdu& hdu, bool primary) {
    // Every call in the same directory writes the same file name, so a second call would overwrite
    // the first file.
    const std::string path = dir.file("b.fits");
    auto out = BufWriter::create(path, true);
    EXPECT_TRUE(out.has_value());
    // The writer takes ownership of the buffered output, and finish() later hands that output
    // back.
    FitsWriter w = FitsWriter::owning(std::move(*out), 0, true);
    if (!primary) {
        // Writing an empty primary first puts the built extension at index 1, which is the index
        // the table tests pass to load_hdu.
        EXPECT_TRUE(w.write_hdu(Header::new_primary(), {}).has_value());
    }
    auto r = w.write_hdu(hdu.header, hdu.data);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    auto done = std::move(w).finish();
    EXPECT_TRUE(done.has_value());
    // Assigning a default BufWriter destroys the finished writer that finish() returned, before
    // the same path is opened for reading.
    if (done) *done = BufWriter();
    auto f = FitsFile::open(path, false);
    EXPECT_TRUE(f.has_value()) << f.error().message();
    // One status comes back per HDU. Comparing against optional(true) also fails when a status
    // holds nullopt, so every HDU must carry both CHECKSUM and DATASUM, and both must verify.
    auto rows = verify_checksums(*f);
    EXPECT_TRUE(rows.has_value());
    for (const ChecksumStatus& s : *rows) {
        EXPECT_EQ(s.checksum_ok, std::optional<bool>(true));
        EXPECT_EQ(s.datasum_ok, std::optional<bool>(true));
    }
    return std::move(*f);
}

// ================================== images ==================================

template <class T>
Bytes built_image_data(std::vector<T> pixels) {
    // A single axis as long as the pixel list makes the axes product equal the pixel count, so
    // create can only fail for an unsupported type.
    const std::uint64_t n = pixels.size();
    auto b = ImageBuilder<T>::create({n}, std::move(pixels));
    EXPECT_TRUE(b.has_value());
    auto hdu = std::move(*b).build();
    EXPECT_TRUE(hdu.has_value()) << hdu.error().message();
    // Only the encoded bytes are kept; the header is dropped.
    return std::move(*hdu).into_data();
}

// A host array walked through outer axes with gaps and a strided run, with a flip, encodes to
// the same bytes element by element in C order however the pass is split.
TEST(EncodeHostPixels, EverySplitGivesTheElementOrderBytes) {
    // A 5 x 7 x 3 block of 16-bit words, every other plane and every other row of a larger
    // array, its last axis strided by two words.
    std::vector<std::uint16_t> memory(10 * 14 * 6);
    // The values vary from one word to the next, so a pixel read from the wrong place changes the
    // bytes.
    for (std::size_t i = 0; i < memory.size(); ++i)
        memory[i] = static_cast<std::uint16_t>(i * 2654435761u >> 7);
    HostPixels host;
    host.base = reinterpret_cast<const std::uint8_t*>(memory.data());
    host.outer_shape = {5, 7};
    // Strides are in bytes. A plane step is 2 planes x 14 rows x 6 words x 2 bytes = 336, and a
    // row step is 2 rows x 6 words x 2 bytes = 24. The run reads 3 words spaced 4 bytes apart,
    // which is every other word.
    host.outer_stride = {2 * 14 * 6 * 2, 2 * 6 * 2};
    host.run = 3;
    host.run_stride = 2 * 2;
    // 5 x 7 outer positions times a run of 3 gives 105 pixels.
    ASSERT_EQ(host.size(), 105u);
    Bytes want;
    for (std::size_t a = 0; a < 5; ++a) {
        for (std::size_t b = 0; b < 7; ++b) {
            for (std::size_t c = 0; c < 3; ++c) {
                // Element (a, b, c) sits at word (2a, 2b, 2c) of the 10 x 14 x 6 array. XOR with
                // 0x8000 mirrors the flip value passed to encode_host_pixels below, and the two
                // bytes are pushed high byte first.
                const std::uint16_t v = memory[(2 * a) * 14 * 6 + (2 * b) * 6 + 2 * c] ^ 0x8000;
                want.push_back(static_cast<std::uint8_t>(v >> 8));
                want.push_back(static_cast<std::uint8_t>(v & 0xFF));
            }
        }
    }
    // 50 parts is more than the 35 outer positions, so the split also has to cope with parts that
    // have nothing to do.
    for (const std::size_t parts :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{50}}) {
        force_parts_for_tests(parts);
        // The helper budget is the part count capped at 8, minus one. With one part it is zero, so
        // the pass runs on the calling thread alone.
        force_helper_budget_for_tests(std::min<std::size_t>(parts, 8) - 1);
        // The 0xEE filler shows up in the comparison if any destination byte is left unwritten.
        Bytes got(want.size(), 0xEE);
        const Result<void> r = encode_host_pixels(host, 2, 0x8000, got);
        // The forced settings are reset before the ASSERT. An early return on failure would
        // otherwise leave them in force for later tests.
        force_parts_for_tests(0);
        force_helper_budget_for_tests(std::nullopt);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(got, want) << parts;
    }
    // 105 pixels x 2 bytes need 210 bytes. One byte short is refused with both sizes in the
    // message, and here the flip is 0.
    Bytes short_by_one(want.size() - 1);
    EXPECT_EQ(encode_host_pixels(host, 2, 0, short_by_one).error().message(),
              "data: encoded pixels: destination is 209 bytes, pixels need 210");
}

TEST(ImageBuilder, EncodesEachTypeBigEndian) {
    // Every width is stored most significant byte first. Negative integers are two's complement
    // (-2 as int16 is FF FE), and floats use the IEEE 754 bit patterns: 1.0f is 3F800000, -2.0f is
    // C0000000, and 1.0 is 3FF0000000000000.
    EXPECT_EQ(built_image_data<std::uint8_t>({0, 1, 255}), (Bytes{0x00, 0x01, 0xFF}));
    EXPECT_EQ(built_image_data<std::int16_t>({1, -2}), (Bytes{0x00, 0x01, 0xFF, 0xFE}));
    EXPECT_EQ(built_image_data<std::int32_t>({0x01020304, -1}),
              (Bytes{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(built_image_data<std::int64_t>({0x0102030405060708}),
              (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(built_image_data<float>({1.0f, -2.0f}),
              (Bytes{0x3F, 0x80, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00}));
    EXPECT_EQ(built_image_data<double>({1.0}), (Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
}

template <class T>
void check_geometry(std::int64_t bitpix, std::size_t bytes) {
    // A 3 x 2 image of six zero pixels; only the header and the data length are checked.
    auto b = ImageBuilder<T>::create({3, 2}, std::vector<T>(6));
    ASSERT_TRUE(b.has_value());
    auto hdu = std::move(*b).build();
    ASSERT_TRUE(hdu.has_value()) << hdu.error().message();
    // NAXIS1 is the first axis given to create (3), and the extension cards PCOUNT=0 and GCOUNT=1
    // follow the axes.
    EXPECT_EQ(cards(hdu->header), (std::vector<std::string>{
                                      "XTENSION=IMAGE", "BITPIX=" + std::to_string(bitpix),
                                      "NAXIS=2", "NAXIS1=3", "NAXIS2=2", "PCOUNT=0", "GCOUNT=1"}));
    EXPECT_EQ(hdu->data.size(), 6 * bytes);
    EXPECT_EQ(hdu->axes, (std::vector<std::uint64_t>{3, 2}));
}

TEST(ImageBuilder, GeometryForEveryType) {
    check_geometry<std::uint8_t>(8, 1);
    check_geometry<std::int16_t>(16, 2);
    check_geometry<std::int32_t>(32, 4);
    check_geometry<std::int64_t>(64, 8);
    // Floating-point pixel types get negative BITPIX values, while integer types get their bit
    // width.
    check_geometry<float>(-32, 4);
    check_geometry<double>(-64, 8);
}

TEST(ImageBuilder, PrimaryHeader) {
    auto b = ImageBuilder<float>::create({2, 2}, {1, 2, 3, 4});
    ASSERT_TRUE(b.has_value());
    // Setting primary after create and before build swaps XTENSION for SIMPLE at the front, drops
    // PCOUNT and GCOUNT, and adds EXTEND at the end.
    b->primary = true;
    auto hdu = std::move(*b).build();
    ASSERT_TRUE(hdu.has_value());
    EXPECT_EQ(cards(hdu->header), (std::vector<std::string>{"SIMPLE=T", "BITPIX=-32", "NAXIS=2",
                                                            "NAXIS1=2", "NAXIS2=2", "EXTEND=T"}));
    EXPECT_EQ(hdu->header.get("SIMPLE")->comment(), "conforming FITS file");
    EXPECT_EQ(hdu->header.get("EXTEND")->comment(), "FITS dataset may contain extensions");
    // Only SIMPLE and EXTEND carry a built-in comment; the geometry cards have none.
    EXPECT_EQ(hdu->header.get("BITPIX")->comment(), std::nullopt);
}

TEST(ImageBuilder, Refusals) {
    // Five pixels against axes 3 x 2 (product 6) is refused at create, not at build.
    const auto five = ImageBuilder<std::int16_t>::create({3, 2}, std::vector<std::int16_t>(5));
    ASSERT_FALSE(five.has_value());
    EXPECT_EQ(five.error().kind, Error::Kind::Data);
    EXPECT_EQ(five.error().message(),
              "data: ImageBuilder: pixel count 5 does not match axes product 6");

    // 2^32 x 2^32 = 2^64 does not fit a 64-bit product. It must be refused rather than wrap to 0,
    // which would then match the empty pixel list.
    const auto overflow = ImageBuilder<std::uint8_t>::create({1ull << 32, 1ull << 32}, {});
    EXPECT_FALSE(overflow.has_value());

    // No axes: no pixels, and a single value is told that an image needs an axis.
    auto none = ImageBuilder<double>::create({}, {});
    ASSERT_TRUE(none.has_value());
    auto empty = std::move(*none).build();
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(cards(empty->header), (std::vector<std::string>{"XTENSION=IMAGE", "BITPIX=-64",
                                                              "NAXIS=0", "PCOUNT=0", "GCOUNT=1"}));
    EXPECT_TRUE(empty->data.empty());
    // With no axes the expected pixel count is zero, so a single value is refused with that count
    // in the message.
    const auto some = ImageBuilder<double>::create({}, {1.0});
    ASSERT_FALSE(some.has_value());
    EXPECT_EQ(some.error().message(),
              "data: an image needs at least one axis: NAXIS = 0 holds no pixels, 1 given");
}

TEST(ImageBuilder, RoundTripThroughFile) {
    TempDir dir;
    // The int16 extremes check that sign and byte order survive the whole file round trip.
    std::vector<std::int16_t> px = {-32768, -1, 0, 1, 2, 32767};
    auto b = ImageBuilder<std::int16_t>::create({2, 3}, px);
    ASSERT_TRUE(b.has_value());
    b->primary = true;
    auto hdu = std::move(*b).build();
    ASSERT_TRUE(hdu.has_value());
    // The HDU is primary itself, so no empty primary is written and the file holds exactly one
    // HDU.
    const FitsFile f = write_and_open(dir, std::move(*hdu).into_parts(), true);
    ASSERT_EQ(f.len(), 1u);
    auto img = load_image(f, 0);
    ASSERT_TRUE(img.has_value()) << img.error().message();
    // The array comes back with its pixels in file order and its axes in NAXISn order, matching
    // what create was given.
    auto arr = img->to_array_i16();
    ASSERT_TRUE(arr.has_value());
    EXPECT_EQ(arr->data, px);
    EXPECT_EQ(arr->axes, (std::vector<std::uint64_t>{2, 3}));
}

// ================================ binary tables ================================

TEST(BinTableBuilder, TformTexts) {
    BinTableBuilder b;
    ASSERT_TRUE(b.add_column("a", BinKind::I32, 1, std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(b.add_column("b", BinKind::Char, 20, std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(b.add_column("c", BinKind::Bit, 3, std::nullopt, std::nullopt).has_value());
    // For a VLA column the fourth argument is the unit and the fifth the maximum length. A maximum
    // appears in parentheses after the element letter, as in 1QJ(50), and its absence leaves plain
    // 1PE.
    ASSERT_TRUE(
        b.add_vla_column("d", BinKind::P, BinKind::F32, std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(b.add_vla_column("e", BinKind::Q, BinKind::I32, std::nullopt, 50).has_value());
    ASSERT_TRUE(b.add_column("f", BinKind::C128, 12, std::nullopt, std::nullopt).has_value());
    std::vector<std::string> got;
    for (const BinBuilderColumn& c : b.columns)
        got.push_back(bin_column_tform(c));
    EXPECT_EQ(got, (std::vector<std::string>{"1J", "20A", "3X", "1PE", "1QJ(50)", "12M"}));
    const std::string letters = [] {
        std::string s;
        // Walking the enum by integer from 0 to Q only works while its values are contiguous, and
        // the expected string pins all 13 letters in enum order.
        for (int k = 0; k <= static_cast<int>(BinKind::Q); ++k)
            s += bin_kind_letter(static_cast<BinKind>(k));
        return s;
    }();
    EXPECT_EQ(letters, "LXBIJKAEDCMPQ");
}

TEST(BinTableBuilder, RowWidths) {
    struct Case {
        BinKind kind;
        std::uint64_t repeat;
        std::uint64_t width;
    };
    // Bit columns round up to whole bytes (9 bits take 2). Each element takes 1, 2, 4 or 8 bytes
    // by type, and the complex kinds take two floats or two doubles per element.
    const std::vector<Case> cases = {
        {BinKind::Logical, 3, 3}, {BinKind::Bit, 1, 1},  {BinKind::Bit, 8, 1},
        {BinKind::Bit, 9, 2},     {BinKind::Byte, 5, 5}, {BinKind::I16, 3, 6},
        {BinKind::I32, 3, 12},    {BinKind::I64, 2, 16}, {BinKind::Char, 7, 7},
        {BinKind::F32, 2, 8},     {BinKind::F64, 2, 16}, {BinKind::C64, 2, 16},
        {BinKind::C128, 2, 32},
    };
    for (const Case& c : cases) {
        BinTableBuilder b;
        ASSERT_TRUE(b.add_column("x", c.kind, c.repeat, std::nullopt, std::nullopt).has_value());
        EXPECT_EQ(b.row_width(), c.width) << bin_column_tform(b.columns[0]);
    }
    BinTableBuilder b;
    ASSERT_TRUE(b.add_column("a", BinKind::I32, 1, std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(b.add_column("b", BinKind::Bit, 3, std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(b.add_column("c", BinKind::Char, 20, std::nullopt, std::nullopt).has_value());
    // 4 bytes for J, 1 byte for 3 bits and 20 for the text give 25.
    EXPECT_EQ(b.row_width(), 25u);
    ASSERT_TRUE(
        b.add_vla_column("p", BinKind::P, BinKind::F64, std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(
        b.add_vla_column("q", BinKind::Q, BinKind::Byte, std::nullopt, std::nullopt).has_value());
    // A P descriptor adds 8 bytes (two 32-bit words) and a Q descriptor adds 16 (two 64-bit
    // words), whatever the element type.
    EXPECT_EQ(b.row_width(), 25u + 8 + 16);
}

TEST(BinTableBuilder, AddRefusalsLeaveBuilderUnchanged) {
    struct Case {
        bool vla;
        BinKind kind;
        BinKind element;
        std::uint64_t repeat;
        std::string message;
        std::string name = "x";
    };
    // The refused column is number 2 because every case first adds "keep" as column 1. A name of
    // only blanks counts as no name.
    const std::string unnamed =
        "data: BinTableBuilder: column 2 needs a name (TTYPE2 would be blank, and readers cannot "
        "open such a table)";
    const auto same_name = [](const std::string& name) {
        return "data: BinTableBuilder: columns 1 (`keep`) and 2 (`" + name +
               "`) have names readers cannot tell apart (they differ only in blanks around "
               "them)";
    };
    // P and Q are refused through add_column, and add_vla_column refuses a descriptor other than P
    // or Q as well as a descriptor used as the element type. A repeat of 0 is refused too.
    const std::vector<Case> cases = {
        {false, BinKind::I16, BinKind::Byte, 1, unnamed, ""},
        {true, BinKind::P, BinKind::F64, 1, unnamed, "   "},
        {false, BinKind::P, BinKind::Byte, 1,
         "data: BinTableBuilder: use add_vla_column for P/Q descriptors"},
        {false, BinKind::Q, BinKind::Byte, 1,
         "data: BinTableBuilder: use add_vla_column for P/Q descriptors"},
        {false, BinKind::I16, BinKind::Byte, 0,
         "data: BinTableBuilder: column repeat must be >= 1"},
        {true, BinKind::I32, BinKind::Byte, 1,
         "data: BinTableBuilder::add_vla_column: descriptor must be P or Q"},
        {true, BinKind::P, BinKind::Q, 1,
         "data: BinTableBuilder::add_vla_column: VLA element type cannot itself be P/Q"},
        {true, BinKind::Q, BinKind::P, 1,
         "data: BinTableBuilder::add_vla_column: VLA element type cannot itself be P/Q"},
        // A name is read back without the blanks around it.
        {false, BinKind::I16, BinKind::Byte, 1, same_name("keep "), "keep "},
        {true, BinKind::P, BinKind::F64, 1, same_name("  keep"), "  keep"},
    };
    for (const Case& c : cases) {
        // A fresh builder per case keeps one refusal from affecting the next case.
        BinTableBuilder b;
        ASSERT_TRUE(b.add_column("keep", BinKind::Byte, 1, std::nullopt, std::nullopt).has_value());
        // The VLA path ignores the case's repeat, because add_vla_column takes no repeat.
        const auto r = c.vla ? b.add_vla_column(c.name, c.kind, c.element, std::nullopt,
                                                std::nullopt)
                             : b.add_column(c.name, c.kind, c.repeat, std::nullopt, std::nullopt);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
        // Each refusal must leave the earlier column as the only one, unchanged.
        ASSERT_EQ(b.columns.size(), 1u);
        EXPECT_EQ(b.columns[0].name, "keep");
    }
}

TEST(BinTableBuilder, EmptyTable) {
    BinTableBuilder b;
    // Zero rows, no row bytes and no heap: every size card is zero and no data bytes are produced.
    auto t = std::move(b).build(0, {}, {});
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(cards(t->header),
              (std::vector<std::string>{"XTENSION=BINTABLE", "BITPIX=8", "NAXIS=2", "NAXIS1=0",
                                        "NAXIS2=0", "PCOUNT=0", "GCOUNT=1", "TFIELDS=0"}));
    EXPECT_TRUE(t->data.empty());
}

TEST(BinTableBuilder, HeaderWithOptionalCardsAndHeap) {
    BinTableBuilder b;
    b.extname = "EVENTS";
    ASSERT_TRUE(b.add_column("TIME", BinKind::F64, 1, "s", std::nullopt).has_value());
    ASSERT_TRUE(b.add_vla_column("SPEC", BinKind::P, BinKind::I16, std::nullopt, 100).has_value());
    ASSERT_TRUE(b.add_column("IMG", BinKind::Byte, 6, std::nullopt, "(3,2)").has_value());
    // The width is 8 (1D) + 8 (P descriptor) + 6 (6B) = 22.
    ASSERT_EQ(b.row_width(), 22u);
    // Two rows; row 0's array holds 3 values at offset 0, row 1's 1 value at offset 6.
    Bytes rows(44, 0);
    // Row 0 holds TIME in bytes 0-7, the SPEC descriptor in bytes 8-15 and IMG in bytes 16-21. Row
    // 1 starts at byte 22, so its descriptor sits at byte 30.
    store_be_f64(rows.data(), 1.5);
    // The column index is zero-based (1 is SPEC). Row 0's array is 3 elements at heap offset 0.
    ASSERT_TRUE(b.encode_descriptor(1, 3, 0, std::span(rows).subspan(8, 8)).has_value());
    for (int i = 0; i < 6; ++i)
        rows[16 + i] = static_cast<std::uint8_t>(i);
    store_be_f64(rows.data() + 22, -2.0);
    // Offset 6 is a byte offset. With 2-byte I16 elements it lands on heap bytes 6-7, {0, 9}, so
    // row 1 reads [9].
    ASSERT_TRUE(b.encode_descriptor(1, 1, 6, std::span(rows).subspan(30, 8)).has_value());
    // As big-endian int16 the heap reads 1, 2, -3 (FF FD) and 9; row 0 takes the first three.
    const Bytes heap = {0, 1, 0, 2, 0xFF, 0xFD, 0, 9};
    auto t = std::move(b).build(2, rows, heap);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    // PCOUNT is the heap size (8) and THEAP is where the heap starts, right after 2 x 22 row bytes
    // (44). TUNIT and TDIM follow their column's TFORM, and EXTNAME comes last.
    EXPECT_EQ(cards(t->header),
              (std::vector<std::string>{"XTENSION=BINTABLE", "BITPIX=8", "NAXIS=2", "NAXIS1=22",
                                        "NAXIS2=2", "PCOUNT=8", "GCOUNT=1", "TFIELDS=3",
                                        "TTYPE1=TIME", "TFORM1=1D", "TUNIT1=s", "TTYPE2=SPEC",
                                        "TFORM2=1PI(100)", "TTYPE3=IMG", "TFORM3=6B", "TDIM3=(3,2)",
                                        "THEAP=44", "EXTNAME=EVENTS"}));
    // 44 row bytes plus the 8-byte heap.
    EXPECT_EQ(t->data.size(), 52u);

    TempDir dir;
    const FitsFile f = write_and_open(dir, std::move(*t).into_parts(), false);
    auto hdu = load_hdu(f, 1);
    ASSERT_TRUE(hdu.has_value()) << hdu.error().message();
    // load_hdu returns a variant, and a null pointer here means the table was not read back as a
    // binary table.
    const auto* table = std::get_if<BinTableHdu>(&hdu->value);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->columns.size(), 3u);
    auto spec1 = table->read_cell(1, table->columns[1]);
    ASSERT_TRUE(spec1.has_value()) << spec1.error().message();
    EXPECT_EQ(spec1->debug(), "Vla(Int([Some(9)]))");
    auto spec0 = table->read_cell(0, table->columns[1]);
    ASSERT_TRUE(spec0.has_value());
    EXPECT_EQ(spec0->debug(), "Vla(Int([Some(1), Some(2), Some(-3)]))");
    auto time1 = table->read_cell(1, table->columns[0]);
    ASSERT_TRUE(time1.has_value());
    EXPECT_EQ(time1->debug(), "F64([-2.0])");
}

// Ten 4-byte arrays at offsets 0, 4, ... 36 fill a 40-byte heap exactly. The heap starts after 10
// x 8 descriptor bytes (THEAP=80), and the data holds 80 + 40 = 120 bytes.
TEST(BinTableBuilder, HeapAndTheapSizes) {
    BinTableBuilder b;
    ASSERT_TRUE(
        b.add_vla_column("v", BinKind::P, BinKind::Byte, std::nullopt, std::nullopt).has_value());
    Bytes rows(80, 0);
    for (std::uint64_t r = 0; r < 10; ++r) {
        ASSERT_TRUE(
            b.encode_descriptor(0, 4, 4 * r, std::span(rows).subspan(8 * r, 8)).has_value());
    }
    auto t = std::move(b).build(10, rows, Bytes(40, 7));
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->header.get_i64("PCOUNT"), 40);
    EXPECT_EQ(t->header.get_i64("THEAP"), 80);
    EXPECT_EQ(t->data.size(), 120u);
}

TEST(BinTableBuilder, BuildRefusals) {
    struct Case {
        const char* name;
        std::uint64_t n_rows;
        std::size_t row_bytes;
        std::string message;
    };
    // A single F64 column makes each row 8 bytes. Too few and too many row bytes are both refused
    // with the expected product. 2^62 rows x 8 bytes = 2^65 overflows before any size is compared.
    const std::vector<Case> cases = {
        {"9 rows of bytes for 10", 10, 72,
         "data: BinTableBuilder: row data is 72 bytes; expected 10 rows x 8 bytes = 80"},
        {"too many bytes", 1, 9,
         "data: BinTableBuilder: row data is 9 bytes; expected 1 rows x 8 bytes = 8"},
        {"size overflow", 1ull << 62, 0, "data: row x column count overflowed usize"},
    };
    for (const Case& c : cases) {
        BinTableBuilder b;
        ASSERT_TRUE(b.add_column("x", BinKind::F64, 1, std::nullopt, std::nullopt).has_value());
        const auto r = std::move(b).build(c.n_rows, Bytes(c.row_bytes), {});
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    // The card formatter's refusal is returned unchanged.
    BinTableBuilder bad;
    ASSERT_TRUE(
        bad.add_column("caf\xC3\xA9", BinKind::Byte, 1, std::nullopt, std::nullopt).has_value());
    const auto r = std::move(bad).build(0, {}, {});
    EXPECT_FALSE(r.has_value());
}

// Descriptors are never wrapped: what a P descriptor cannot hold is refused, naming the
// column, both when encoding one and when a table is built from rows that hold one.
TEST(BinTableBuilder, DescriptorRange) {
    BinTableBuilder b;
    // The column indices used below are zero-based (0 is n, 1 is flux, 2 is big), while the
    // messages count columns from 1.
    ASSERT_TRUE(b.add_column("n", BinKind::I32, 1, std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(
        b.add_vla_column("flux", BinKind::P, BinKind::F32, std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(
        b.add_vla_column("big", BinKind::Q, BinKind::F64, std::nullopt, std::nullopt).has_value());
    // Sixteen bytes hold the largest descriptor, a Q.
    std::uint8_t cell[16] = {};

    struct Case {
        std::size_t column;
        std::uint64_t count;
        std::uint64_t offset;
        std::string message;  // empty: accepted
    };
    // A P descriptor takes count and offset up to 2^31-1 each, so 0x7FFFFFFF for both passes,
    // while a count of 2^31 or an offset of 2^32 is refused. Q takes values beyond 32 bits but
    // refuses a count of 2^63. Both the fixed column 0 and index 3, past the last column, are
    // named as not variable-length.
    const std::vector<Case> cases = {
        {1, 0x7FFFFFFF, 0x7FFFFFFF, ""},
        {1, 0x80000000, 0,
         "data: BinTableBuilder: column `flux` (col 2): array of 2147483648 elements at heap "
         "offset 0 is beyond the reach of P descriptors (at most 2147483647); use a Q column"},
        {1, 1, 0x100000000,
         "data: BinTableBuilder: column `flux` (col 2): array of 1 elements at heap offset "
         "4294967296 is beyond the reach of P descriptors (at most 2147483647); use a Q column"},
        {2, 0x80000000, 0x100000000, ""},
        {2, 1ull << 63, 0,
         "data: BinTableBuilder: column `big` (col 3): array of 9223372036854775808 elements at "
         "heap offset 0 is beyond the reach of Q descriptors"},
        {0, 1, 0, "data: BinTableBuilder: column 1 is not a variable-length column"},
        {3, 1, 0, "data: BinTableBuilder: column 4 is not a variable-length column"},
    };
    for (const Case& c : cases) {
        const auto r = b.encode_descriptor(c.column, c.count, c.offset, cell);
        if (c.message.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value()) << c.message;
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
    // A P descriptor is the count, then the offset, each as a big-endian 32-bit word.
    ASSERT_TRUE(b.encode_descriptor(1, 0x01020304, 0x05060708, cell).has_value());
    EXPECT_EQ(Bytes(cell, cell + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // A Q descriptor is the count, then the offset, each as a big-endian 64-bit word.
    ASSERT_TRUE(b.encode_descriptor(2, 2, 0x0102, cell).has_value());
    EXPECT_EQ(Bytes(cell, cell + 16), (Bytes{0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1, 2}));
    std::uint8_t small[7] = {};
    // A 7-byte cell cannot hold an 8-byte P descriptor, so it is refused before anything is
    // written.
    EXPECT_FALSE(b.encode_descriptor(1, 1, 0, small).has_value());
}

TEST(BinTableBuilder, BuildChecksDescriptorsInRows) {
    struct Case {
        const char* name;
        std::uint32_t p_count, p_offset;
        std::uint64_t q_count, q_offset;
        std::string message;
    };
    // Heap of 16 bytes; P holds F32 elements (4 bytes), Q holds I16 elements (2 bytes).
    const std::vector<Case> cases = {
        {"in range", 4, 0, 8, 0, ""},
        {"empty arrays anywhere", 0, 99, 0, 1000, ""},
        {"P count wrapped negative", 0x80000001u, 0, 0, 0,
         "data: BinTableBuilder: column `p` (col 1) row 1: P descriptor (n=2147483649, off=0) "
         "exceeds the signed 32-bit range"},
        {"P offset wrapped negative", 1, 0xFFFFFFF0u, 0, 0,
         "data: BinTableBuilder: column `p` (col 1) row 1: P descriptor (n=1, off=4294967280) "
         "exceeds the signed 32-bit range"},
        {"P past the heap", 2, 12, 0, 0,
         "data: BinTableBuilder: column `p` (col 1) row 1: P descriptor (n=2, off=12) points "
         "outside the 16-byte heap"},
        {"Q negative", 0, 0, 1ull << 63, 0,
         "data: BinTableBuilder: column `q` (col 2) row 1: Q descriptor "
         "(n=9223372036854775808, off=0) exceeds the signed 64-bit range"},
        {"Q past the heap", 0, 0, 1, 15,
         "data: BinTableBuilder: column `q` (col 2) row 1: Q descriptor (n=1, off=15) points "
         "outside the 16-byte heap"},
    };
    for (const Case& c : cases) {
        BinTableBuilder b;
        ASSERT_TRUE(b.add_vla_column("p", BinKind::P, BinKind::F32, std::nullopt, std::nullopt)
                        .has_value());
        ASSERT_TRUE(b.add_vla_column("q", BinKind::Q, BinKind::I16, std::nullopt, std::nullopt)
                        .has_value());
        // Two rows of 8 (P) + 16 (Q) bytes. Row 1 starts at byte 24: P count at 24, P offset at
        // 28, Q count at 32 and Q offset at 40.
        Bytes rows(48, 0);  // row 0 all zero; row 1 under test
        // Raw stores plant descriptor values that encode_descriptor would refuse, so build has to
        // find them in the row bytes itself.
        store_be_u32(rows.data() + 24, c.p_count);
        store_be_u32(rows.data() + 28, c.p_offset);
        store_be_u64(rows.data() + 32, c.q_count);
        store_be_u64(rows.data() + 40, c.q_offset);
        const auto r = std::move(b).build(2, rows, Bytes(16, 0));
        if (c.message.empty()) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().message(), c.message) << c.name;
        }
    }
}

// A heap larger than P descriptors can reach is refused for a table with a P column (a
// caller's 32-bit offsets would have wrapped), and accepted for Q columns only. The heap is
// a reserved, never-touched mapping, so no memory is used.
TEST(BinTableBuilder, HeapBeyondPReach) {
    // 2^31 bytes is one more than a P descriptor's largest offset.
    const std::size_t len = std::size_t{1} << 31;
    void* map = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    const ByteSpan heap(static_cast<const std::uint8_t*>(map), len);
    BinTableBuilder b;
    ASSERT_TRUE(b.add_column("id", BinKind::I16, 1, std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(
        b.add_vla_column("arr", BinKind::P, BinKind::Byte, std::nullopt, std::nullopt).has_value());
    // There are no rows, so only the heap's size can trigger the refusal.
    const auto r = std::move(b).build(0, {}, heap);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "data: BinTableBuilder: column `arr` (col 2): heap of 2147483648 bytes is beyond "
              "the reach of P descriptors (at most 2147483647 bytes); use a Q column");
    ::munmap(map, len);
}

// ================================ ASCII tables ================================

using Ints = std::vector<std::optional<std::int64_t>>;
using Reals = std::vector<double>;
using Texts = std::vector<std::string>;

AsciiFormat fmt(AsciiFormat::Kind k, std::uint64_t w, std::uint64_t d = 0) {
    return {k, w, d};
}
// Single-letter names for the format kinds keep the case tables short.
constexpr auto A = AsciiFormat::Kind::A;
constexpr auto I = AsciiFormat::Kind::I;
constexpr auto F = AsciiFormat::Kind::F;
constexpr auto E = AsciiFormat::Kind::E;
constexpr auto D = AsciiFormat::Kind::D;

TEST(AsciiTableBuilder, TformTexts) {
    EXPECT_EQ(ascii_tform_text(fmt(A, 12)), "A12");
    EXPECT_EQ(ascii_tform_text(fmt(I, 6)), "I6");
    // Only F, E and D formats print a decimal count after the width.
    EXPECT_EQ(ascii_tform_text(fmt(F, 10, 3)), "F10.3");
    EXPECT_EQ(ascii_tform_text(fmt(E, 15, 7)), "E15.7");
    EXPECT_EQ(ascii_tform_text(fmt(D, 25, 17)), "D25.17");
}

// Fields of 5, 3 and 8 characters sit back to back: NAXIS1 is 16, and TBCOL gives 1-based start
// columns 1, 6 and 9.
TEST(AsciiTableBuilder, LayoutHeaderAndFields) {
    AsciiTableBuilder b;
    b.extname = "CAT";
    ASSERT_TRUE(b.add_column("NAME", fmt(A, 5), Texts{"ab", "hello"}).has_value());
    ASSERT_TRUE(b.add_column("N", fmt(I, 3), Ints{42, std::nullopt}).has_value());
    // tnull and unit apply to the column added last: TNULL goes to N and the unit to X.
    ASSERT_TRUE(b.tnull("-9").has_value());
    ASSERT_TRUE(b.add_column("X", fmt(F, 8, 2), Reals{3.14159, -0.005}).has_value());
    ASSERT_TRUE(b.unit("m").has_value());
    ASSERT_TRUE(b.unit("km").has_value());  // the second unit wins
    auto t = std::move(b).build();
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(cards(t->header),
              (std::vector<std::string>{
                  "XTENSION=TABLE", "BITPIX=8",    "NAXIS=2",   "NAXIS1=16",   "NAXIS2=2",
                  "PCOUNT=0",       "GCOUNT=1",    "TFIELDS=3", "TTYPE1=NAME", "TFORM1=A5",
                  "TBCOL1=1",       "TTYPE2=N",    "TFORM2=I3", "TBCOL2=6",    "TNULL2=-9",
                  "TTYPE3=X",       "TFORM3=F8.2", "TBCOL3=9",  "TUNIT3=km",   "EXTNAME=CAT"}));
    // Row 0 is "ab" padded to 5, 42 right-justified in 3, and 3.14159 rounded to "    3.14". Row 1
    // is "hello", the null as the TNULL text "-9 ", and -0.005 rounded to "   -0.01".
    EXPECT_EQ(std::string(as_chars(t->data.span())), "ab    42    3.14hello-9    -0.01");

    TempDir dir;
    const FitsFile f = write_and_open(dir, std::move(*t).into_parts(), false);
    auto hdu = load_hdu(f, 1);
    ASSERT_TRUE(hdu.has_value()) << hdu.error().message();
    const auto* table = std::get_if<AsciiTableHdu>(&hdu->value);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->columns.size(), 3u);
    // Reading back turns a field equal to TNULL into nullopt and trims padding from text. A
    // numeric field is parsed at its written precision, so 3.14 comes back, not 3.14159.
    EXPECT_EQ(table->read_cell(1, table->columns[0]).value(), AsciiValue{std::string("hello")});
    EXPECT_EQ(table->read_cell(0, table->columns[1]).value(), AsciiValue{std::int64_t{42}});
    EXPECT_EQ(table->read_cell(1, table->columns[1]).value(), std::nullopt);
    EXPECT_EQ(table->read_cell(0, table->columns[2]).value(), AsciiValue{3.14});
}

// Builds a one-column table and returns its data, which for a single row is just that row's field.
// An add or tnull failure returns a marker that no case expects, so it shows up as a mismatch.
// error is written only when build fails.
std::string render_one(AsciiFormat f, AsciiColumnValues v, std::optional<std::string> tnull,
                       std::string* error) {
    AsciiTableBuilder b;
    if (!b.add_column("c", f, std::move(v)).has_value()) return "<add failed>";
    if (tnull && !b.tnull(*tnull).has_value()) return "<tnull failed>";
    auto t = std::move(b).build();
    if (!t) {
        *error = t.error().message();
        return "";
    }
    return std::string(as_chars(t->data.span()));
}

TEST(AsciiTableBuilder, CellRendering) {
    struct Case {
        AsciiFormat format;
        AsciiColumnValues values;
        std::optional<std::string> tnull;
        std::string field;    // the rendered row, or
        std::string message;  // the build error
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // E and D place one digit before the point and write the exponent without padding or a plus
    // sign (123.5 gives 1.235E2). A non-finite value is refused unless a TNULL exists for a NaN to
    // become. Padding for text is counted in characters while width is counted in bytes, so "é"
    // padded to three characters is 4 bytes and is refused.
    const std::vector<Case> cases = {
        {fmt(A, 5), Texts{"ab"}, {}, "ab   ", ""},
        {fmt(A, 3), Texts{"abc"}, {}, "abc", ""},
        {fmt(A, 0), Texts{""}, {}, "", ""},
        {fmt(I, 5), Ints{42}, {}, "   42", ""},
        {fmt(I, 5), Ints{-1234}, {}, "-1234", ""},
        // A null field is the TNULL text left-justified, as readers compare it.
        {fmt(I, 5), Ints{std::nullopt}, "-99", "-99  ", ""},
        {fmt(F, 8, 2), Reals{3.14159}, {}, "    3.14", ""},
        {fmt(F, 6, 0), Reals{2.5}, {}, "    2.", ""},  // correctly rounded: ties to even
        {fmt(F, 6, 1), Reals{-0.0}, {}, "  -0.0", ""},
        {fmt(F, 6, 2),
         Reals{inf},
         {},
         "",
         "data: AsciiTableBuilder: column `c` row 0: inf has no ASCII table form (fields hold "
         "finite numbers only)"},
        {fmt(E, 12, 3), Reals{123.5}, {}, "     1.235E2", ""},
        {fmt(E, 8, 2), Reals{0.00125}, {}, " 1.25E-3", ""},
        {fmt(E, 5, 0), Reals{123.5}, {}, " 1.E2", ""},
        {fmt(D, 6, 0), Reals{-0.5}, {}, "-5.D-1", ""},
        {fmt(E, 8, 2), Reals{0.0}, {}, "  0.00E0", ""},
        {fmt(E, 8, 3),
         Reals{-1e-300},
         {},
         "",
         "data: AsciiTableBuilder: column `c` row 0: rendered `-1.000E-300` is 11 bytes, field "
         "width is 8"},
        {fmt(E, 6, 2),
         Reals{-inf},
         {},
         "",
         "data: AsciiTableBuilder: column `c` row 0: -inf has no ASCII table form (fields hold "
         "finite numbers only)"},
        {fmt(D, 12, 3), Reals{123.5}, {}, "     1.235D2", ""},
        {fmt(E, 6, 1), Reals{nan}, "NULL", "NULL  ", ""},
        {fmt(D, 6, 1), Reals{nan}, "*", "*     ", ""},
        {fmt(I, 5),
         Ints{123456},
         {},
         "",
         "data: AsciiTableBuilder: column `c` row 0: rendered `123456` is 6 bytes, field width is "
         "5"},
        {fmt(A, 3),
         Texts{"abcd"},
         {},
         "",
         "data: AsciiTableBuilder: column `c` row 0: string `abcd` exceeds A3"},
        {fmt(A, 3),
         Texts{"\xC3\xA9\xC3\xA9"},
         {},
         "",
         "data: AsciiTableBuilder: column `c` row 0: string `\xC3\xA9\xC3\xA9` exceeds A3"},
        {fmt(A, 3),
         Texts{"\xC3\xA9"},
         {},
         "",
         "data: AsciiTableBuilder: column `c` row 0: rendered `\xC3\xA9  ` is 4 bytes, field width "
         "is 3"},
        {fmt(I, 5),
         Ints{std::nullopt},
         {},
         "",
         "data: AsciiTableBuilder: column `c` row 0 is undefined but no TNULL is set; Sec.7.2.5 "
         "reads a blank numeric field as zero, so an undefined value needs a TNULLn sentinel"},
        {fmt(I, 5), Ints{std::nullopt}, "-99999", "",
         "data: AsciiTableBuilder: column `c`: TNULL `-99999` exceeds the 5-character field"},
        {fmt(F, 4, 1), Reals{nan}, "\xC3\xA9\xC3\xA9", "",
         "data: AsciiTableBuilder: column `c` row 0: rendered `\xC3\xA9\xC3\xA9  ` is 6 bytes, "
         "field width is 4"},
    };
    for (const Case& c : cases) {
        // Successful cases expect an empty error and failing ones an empty field, so both outputs
        // are compared in every case.
        std::string error;
        const std::string got = render_one(c.format, c.values, c.tnull, &error);
        EXPECT_EQ(got, c.field) << ascii_tform_text(c.format);
        EXPECT_EQ(error, c.message) << ascii_tform_text(c.format);
    }
}

TEST(AsciiTableBuilder, RowNumbersInMessagesCountFromZero) {
    AsciiTableBuilder b;
    // The third value is undefined, so the message names row 2 because rows count from zero.
    ASSERT_TRUE(b.add_column("v", fmt(I, 4), Ints{1, 2, std::nullopt}).has_value());
    const auto r = std::move(b).build();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "data: AsciiTableBuilder: column `v` row 2 is undefined but no TNULL is set; "
              "Sec.7.2.5 reads a blank numeric field as zero, so an undefined value needs a "
              "TNULLn sentinel");
}

TEST(AsciiTableBuilder, AddUnitAndTnullRefusals) {
    AsciiTableBuilder b;
    struct Case {
        // Each result is captured when its call is made on the same builder b. Every call is
        // refused, so b still has no columns afterwards.
        Result<AsciiTableBuilder*> result;
        std::string message;
    };
    std::vector<Case> cases;
    // unit and tnull need a column to apply to, so they are refused first.
    cases.push_back({b.unit("m"), "data: unit: no column added yet"});
    cases.push_back({b.tnull("0"), "data: tnull: no column added yet"});
    // Integers are refused for E, reals for A and I, and text for F and D. The format is printed
    // as its kind with width and decimals in parentheses.
    cases.push_back({b.add_column(" ", fmt(I, 6), Ints{1}),
                     "data: AsciiTableBuilder: column 1 needs a name (TTYPE1 would be blank, and "
                     "readers cannot open such a table)"});
    cases.push_back({b.add_column("s", fmt(I, 6), Texts{"a"}),
                     "data: AsciiTableBuilder: column `s`: data kind does not match format I(6)"});
    cases.push_back(
        {b.add_column("i", fmt(E, 15, 7), Ints{1}),
         "data: AsciiTableBuilder: column `i`: data kind does not match format E(15, 7)"});
    cases.push_back({b.add_column("r", fmt(A, 12), Reals{1}),
                     "data: AsciiTableBuilder: column `r`: data kind does not match format A(12)"});
    cases.push_back({b.add_column("r", fmt(I, 3), Reals{1}),
                     "data: AsciiTableBuilder: column `r`: data kind does not match format I(3)"});
    cases.push_back(
        {b.add_column("t", fmt(F, 10, 3), Texts{"x"}),
         "data: AsciiTableBuilder: column `t`: data kind does not match format F(10, 3)"});
    cases.push_back(
        {b.add_column("t", fmt(D, 25, 17), Texts{"x"}),
         "data: AsciiTableBuilder: column `t`: data kind does not match format D(25, 17)"});
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result.has_value()) << c.message;
        EXPECT_EQ(c.result.error().message(), c.message);
    }
    EXPECT_TRUE(b.columns.empty());
    ASSERT_TRUE(b.add_column("name", fmt(A, 4), Texts{"x"}).has_value());
    // A refused TNULL leaves the A column's tnull unset.
    const auto on_a = b.tnull("-");
    ASSERT_FALSE(on_a.has_value());
    EXPECT_EQ(on_a.error().message(),
              "data: AsciiTableBuilder: column `name`: TNULL is not meaningful for `A` columns "
              "(`-` given; a text field is never undefined)");
    EXPECT_EQ(b.columns.back().tnull, std::nullopt);
    // " name " matches "name" once the blanks around it are trimmed, so it is refused and the
    // column count stays at 1.
    const auto same_name = b.add_column(" name ", fmt(I, 2), Ints{5});
    ASSERT_FALSE(same_name.has_value());
    EXPECT_EQ(same_name.error().message(),
              "data: AsciiTableBuilder: columns 1 (`name`) and 2 (` name `) have names readers "
              "cannot tell apart (they differ only in blanks around them)");
    ASSERT_EQ(b.columns.size(), 1u);
    // Case tells names apart.
    ASSERT_TRUE(b.add_column("NAME", fmt(I, 2), Ints{5}).has_value());
    // A TNULL wider than the field is only refused when an undefined cell needs it.
    ASSERT_TRUE(b.add_column("n", fmt(I, 2), Ints{5}).has_value());
    // This column has no undefined cell, so the TNULL that is too wide for I2 is never rendered
    // and build succeeds.
    ASSERT_TRUE(b.tnull("-99999").has_value());
    EXPECT_TRUE(std::move(b).build().has_value());
}

TEST(AsciiTableBuilder, BuildRefusals) {
    // A builder with no columns is refused at build; adding columns alone has no such check.
    const auto none = AsciiTableBuilder{}.build();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "data: AsciiTableBuilder: at least one column is required");

    AsciiTableBuilder b;
    ASSERT_TRUE(b.add_column("a", fmt(I, 3), Ints{1, 2, 3}).has_value());
    ASSERT_TRUE(b.add_column("b", fmt(F, 5, 1), Reals{1, 2}).has_value());
    // The first column's row count (3) is the expected count, and the message names the first
    // column that differs.
    const auto rows = std::move(b).build();
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().message(), "data: AsciiTableBuilder: column `b` has 2 rows; expected 3");

    AsciiTableBuilder wide;
    // add_column accepts 70000 decimals in a width of 10. build refuses it as a Data error, with
    // the wording left unpinned.
    ASSERT_TRUE(wide.add_column("w", fmt(F, 10, 70000), Reals{1}).has_value());
    const auto too_wide = std::move(wide).build();
    ASSERT_FALSE(too_wide.has_value());
    EXPECT_EQ(too_wide.error().kind, Error::Kind::Data);
}

TEST(AsciiTableBuilder, EmptyColumnsBuildNoRows) {
    // Zero rows still give a width of 4 + 10 = 14; only NAXIS2 and the data become empty.
    AsciiTableBuilder b;
    ASSERT_TRUE(b.add_column("a", fmt(A, 4), Texts{}).has_value());
    ASSERT_TRUE(b.add_column("b", fmt(E, 10, 2), Reals{}).has_value());
    auto t = std::move(b).build();
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->header.get_i64("NAXIS2"), 0);
    EXPECT_EQ(t->header.get_i64("NAXIS1"), 14);
    EXPECT_TRUE(t->data.empty());
}

// A user BITPIX lends only its comment, and the built value stays. NAXIS1 is dropped because the
// built header has no such axis, and CHECKSUM is dropped as well. OBJECT is appended after the
// built cards.
TEST(UserCards, ReservedCardsLendOnlyTheirComments) {
    Header built = Header::new_primary();
    ASSERT_TRUE(built.set("BITPIX", Value::make_integer(16), std::nullopt));
    ASSERT_TRUE(built.set("NAXIS", Value::make_integer(0), std::nullopt));
    Header user;
    ASSERT_TRUE(user.set("BITPIX", Value::make_integer(-64), std::string("my bits")));
    ASSERT_TRUE(user.set("NAXIS1", Value::make_integer(9), std::string("no such card")));
    ASSERT_TRUE(user.set("CHECKSUM", Value::make_string("0000"), std::string("stale")));
    ASSERT_TRUE(user.set("OBJECT", Value::make_string("m31"), std::nullopt));
    merge_user_header(built, user);
    EXPECT_EQ(cards(built), (std::vector<std::string>{"SIMPLE=T", "BITPIX=16", "NAXIS=0",
                                                      "EXTEND=T", "OBJECT=m31"}));
    EXPECT_EQ(built.get("BITPIX")->comment(), "my bits");
}

// Cards that describe a table or random groups make an image invalid: a user header holding
// one is refused, naming the first.
TEST(UserCards, CardsOfAnotherKindOfHduAreRefusedForAnImage) {
    // Only table or group keywords that end in a number count, plus bare TFIELDS, THEAP and
    // GROUPS. Bare TFORM or PTYPE, TTYPEX and TUNIT1 are not flagged.
    for (const char* key : {"TFIELDS", "THEAP", "GROUPS", "TTYPE1", "TFORM12", "TBCOL3", "TDIM2",
                            "TNULL1", "TSCAL9", "TZERO1", "TDISP1", "PTYPE1", "PSCAL2", "PZERO3"}) {
        EXPECT_TRUE(is_other_kind_keyword(key)) << key;
    }
    for (const char* key : {"TFORM", "TTYPEX", "TUNIT1", "OBJECT", "NAXIS1", "BZERO", "PCOUNT",
                            "TELESCOP", "PTYPE"}) {
        EXPECT_FALSE(is_other_kind_keyword(key)) << key;
    }
    Header user;
    ASSERT_TRUE(user.set("OBJECT", Value::make_string("m31"), std::nullopt));
    EXPECT_EQ(image_user_header_refusal(user), std::nullopt);
    // Text inside a COMMENT card is not a keyword, even when it spells one.
    ASSERT_TRUE(user.add_commentary(CommentaryKind::Comment, "TFORM1 = 'J'"));
    EXPECT_EQ(image_user_header_refusal(user), std::nullopt);
    ASSERT_TRUE(user.set("TTYPE1", Value::make_string("TIME"), std::nullopt));
    ASSERT_TRUE(user.set("TFORM1", Value::make_string("D"), std::nullopt));
    // TTYPE1 is named because it was set before TFORM1.
    EXPECT_EQ(image_user_header_refusal(user),
              "header card TTYPE1 belongs to a table or random-groups HDU and cannot go on an "
              "image");
}

// An existing BSCALE becomes 1 in place and keeps its comment. The first BZERO takes the offset
// and the duplicate is removed, leaving one BZERO where the first stood.
TEST(UserCards, OffsetCardsReplaceTheUsersInPlace) {
    Header user;
    ASSERT_TRUE(user.set("BSCALE", Value::make_real(2.0), std::string("kept")));
    ASSERT_TRUE(user.set("OBJECT", Value::make_string("m31"), std::nullopt));
    ASSERT_TRUE(user.push_card("BZERO", Value::make_real(5.0), std::nullopt));
    ASSERT_TRUE(user.push_card("BZERO", Value::make_real(6.0), std::nullopt));
    ASSERT_TRUE(add_unsigned_offset_cards(user, 32768.0));
    EXPECT_EQ(cards(user), (std::vector<std::string>{"BSCALE=1", "OBJECT=m31", "BZERO=32768"}));
    EXPECT_EQ(user.get("BSCALE")->comment(), "kept");

    Header bytes;
    // With no cards present, BZERO and then BSCALE are appended, and BZERO gets a fixed comment.
    ASSERT_TRUE(add_unsigned_offset_cards(bytes, -128.0));
    EXPECT_EQ(cards(bytes), (std::vector<std::string>{"BZERO=-128", "BSCALE=1"}));
    EXPECT_EQ(bytes.get("BZERO")->comment(), "offset for unsigned/signed convention");
}

// How an image stores its pixels decides what becomes of the user's scaling cards: the
// offset convention replaces them, floating-point pixels drop them, other integers keep them.
TEST(UserCards, ScalingCardsFollowHowThePixelsAreStored) {
    const auto user = [] {
        Header h;
        EXPECT_TRUE(h.set("BZERO", Value::make_real(3.0), std::nullopt));
        EXPECT_TRUE(h.set("OBJECT", Value::make_string("m31"), std::nullopt));
        EXPECT_TRUE(h.set("BSCALE", Value::make_real(2.0), std::nullopt));
        EXPECT_TRUE(h.set("BLANK", Value::make_integer(-1), std::nullopt));
        return h;
    };
    struct Case {
        Bitpix stored;
        std::optional<double> offset;
        std::vector<std::string> kept;
    };
    const std::vector<std::string> all = {"BZERO=3", "OBJECT=m31", "BSCALE=2", "BLANK=-1"};
    // The offset cases rewrite BZERO and set BSCALE to 1 but keep BLANK and the card order. Float
    // pixels drop BZERO, BSCALE and BLANK alike.
    const Case cases[] = {
        {Bitpix::U8, std::nullopt, all},
        {Bitpix::I16, std::nullopt, all},
        {Bitpix::I64, std::nullopt, all},
        {Bitpix::F32, std::nullopt, {"OBJECT=m31"}},
        {Bitpix::F64, std::nullopt, {"OBJECT=m31"}},
        {Bitpix::I16, 32768.0, {"BZERO=32768", "OBJECT=m31", "BSCALE=1", "BLANK=-1"}},
        {Bitpix::U8, -128.0, {"BZERO=-128", "OBJECT=m31", "BSCALE=1", "BLANK=-1"}},
    };
    for (const Case& c : cases) {
        Header h = user();
        ASSERT_TRUE(fit_user_scaling_cards(h, c.stored, c.offset));
        EXPECT_EQ(cards(h), c.kept) << type_name(c.stored);
    }
}

// Character cells hold printable ASCII only; the first cell with another byte is named.
TEST(CharacterCells, OnlyPrintableAsciiIsAccepted) {
    // Wraps the refusal so an accepted list compares as "<fine>" rather than nullopt.
    const auto refusal = [](std::vector<std::string> cells) {
        return non_ascii_cell_refusal(cells).value_or("<fine>");
    };
    const std::string prefix =
        "character columns are restricted to ASCII 32-126 (Standard Sec.7.2.5); found byte 0x";
    // An empty list passes, as do space (32) and tilde (126) at the edges of the range.
    EXPECT_EQ(refusal({}), "<fine>");
    EXPECT_EQ(refusal({"", " ~", "abc XYZ 0123 !?"}), "<fine>");
    // The first offending cell is named, even though a later cell also holds a bad byte.
    EXPECT_EQ(refusal({"ok", "caf\xC3\xA9", "\x7F"}), prefix + "C3 in \"caf\xC3\xA9\"");
    EXPECT_EQ(refusal({"a", "tab\there"}), prefix + "09 in \"tab\\there\"");
    EXPECT_EQ(refusal({"del\x7F"}), prefix + "7F in \"del\\u{7f}\"");
    EXPECT_EQ(refusal({std::string("nul\0", 4)}), prefix + "00 in \"nul\\0\"");
}

}  // namespace
}  // namespace vexlo
