// The sequential HDU writer: header checks, size checks, padding, checksum stamping, raw HDU
// copies and the buffered output, read back from real files.
#include "hdu/writer.hpp"
#include "data/size.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "header/header.hpp"
#include "io/file.hpp"
#include "writer_fixture.hpp"

namespace vexlo {
namespace {

using namespace write_testing;

// Copies the bytes into a std::string so card images can be compared and searched with string
// operations.
std::string text(ByteSpan b) {
    return std::string(as_chars(b));
}

// The cards of serialised header blocks up to and including END.
std::vector<std::string> cards_of(ByteSpan header) {
    // Steps through whole 80-byte cards and keeps each one up to and including the first whose
    // keyword field is END. A trailing partial card is never read, and with no END every whole
    // card is returned, so a 2880-byte block gives at most 36 cards.
    std::vector<std::string> out;
    for (std::size_t at = 0; at + 80 <= header.size(); at += 80) {
        out.push_back(text(header.subspan(at, 80)));
        if (out.back().starts_with("END     ")) break;
    }
    return out;
}

// Each case writes a data-less primary HDU and then, if it has extension cards, one extension
// holding data_len patterned bytes. The file must be header blocks plus data rounded up to 2880
// bytes, with the rounding filled by the case's fill byte. For "two blocks and a bit", 5761 bytes
// round up to 3 blocks, so the file is 2 * 2880 + 8640 = 14400 bytes.
TEST(WriteHdu, PaddingAndFillBytes) {
    struct Case {
        const char* name;
        std::vector<std::string> second;  // cards of an extension, or none
        std::size_t data_len;
        std::uint8_t fill;
    };
    // Blank fill is expected only for XTENSION 'TABLE', with or without trailing blanks. BINTABLE,
    // IMAGE and the lower-case "table" all expect zero fill, so the match on the extension name is
    // case-sensitive.
    const std::vector<Case> cases = {
        {"primary without data", {}, 0, 0},
        {"image of 10 bytes", extension_cards("IMAGE", {"10"}), 10, 0x00},
        {"exact block", extension_cards("IMAGE", {"2880"}), 2880, 0x00},
        {"two blocks and a bit", extension_cards("IMAGE", {"5761"}), 5761, 0x00},
        {"ascii table", extension_cards("TABLE", {"7", "3"}), 21, 0x20},
        {"ascii table, trailing blanks", extension_cards("TABLE   ", {"7", "3"}), 21, 0x20},
        {"binary table", extension_cards("BINTABLE", {"7", "3"}), 21, 0x00},
        {"lower-case table", extension_cards("table", {"7", "3"}), 21, 0x00},
    };
    for (const Case& c : cases) {
        // A fresh writer per case keeps hdus_written and the file independent of earlier cases.
        FileWriter fw;
        // The first HDU written must pass as primary, so the primary goes in before any extension.
        ASSERT_TRUE(fw.w.write_hdu(header_of(primary_cards()), {}).has_value()) << c.name;
        Bytes data(c.data_len);
        // The pattern i * 7 + 1 changes from byte to byte, so a shifted or truncated copy of the
        // data fails the comparison below.
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(i * 7 + 1);
        if (!c.second.empty()) {
            const Header h = header_of(c.second);
            // The fill byte is decided from the header alone, before any data is written.
            EXPECT_EQ(data_fill_byte(h), c.fill) << c.name;
            auto r = fw.w.write_hdu(h, data);
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
            // What an appender lays the file out for before writing.
            EXPECT_EQ(written_len(h, c.data_len), 2880 + (c.data_len + 2879) / 2880 * 2880)
                << c.name;
        }
        // The count rises by one for each accepted HDU: 1 with the primary alone, 2 with the
        // extension.
        EXPECT_EQ(fw.w.hdus_written, c.second.empty() ? 1u : 2u);
        const Bytes file = fw.finish();
        // Rounds the data length up to a whole number of 2880-byte blocks: 0 stays 0, 10 and 21
        // become 2880, 2880 stays 2880 and 5761 becomes 8640.
        const std::size_t padded = (c.data_len + 2879) / 2880 * 2880;
        // Every header here fits one 2880-byte block. The primary without data is that single
        // block, and with an extension the file holds two header blocks plus the padded data.
        const std::size_t expected = c.second.empty() ? 2880 : 2880 * 2 + padded;
        ASSERT_EQ(file.size(), expected) << c.name;
        // The primary header must end with END inside its first block.
        EXPECT_EQ(cards_of(ByteSpan(file).first(2880)).back(), image("END"));
        if (c.second.empty()) continue;
        // The extension data starts after the primary header block and the extension header block,
        // since the primary carries no data.
        const ByteSpan d = ByteSpan(file).subspan(5760);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), d.begin())) << c.name;
        // Every byte from the end of the data up to the block boundary must be the fill byte; for
        // 10 bytes of image data that is bytes 10 through 2879.
        for (std::size_t i = c.data_len; i < padded; ++i) {
            ASSERT_EQ(d[i], c.fill) << c.name << " at " << i;
        }
    }
}

// BITPIX 16 with axes 3 and 2 declares 3 * 2 * 2 = 12 data bytes, so the file is one header block
// plus one padded data block, 5760 bytes. The file must open with exactly the header's own
// serialisation. Parsing it back must give the same card bytes and a header length of one block.
TEST(WriteHdu, HeaderBlocksAreTheSerialisedHeader) {
    FileWriter fw;
    const Header h = header_of(primary_cards({"3", "2"}, 16));
    const Bytes data(12, 0xAB);
    ASSERT_TRUE(fw.w.write_hdu(h, data).has_value());
    const Bytes file = fw.finish();
    ASSERT_EQ(file.size(), 5760u);
    const Bytes hb = h.to_bytes();
    EXPECT_TRUE(std::equal(hb.begin(), hb.end(), file.begin()));
    auto parsed = Header::parse(file, 0, false);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->first.bytes(), h.bytes());
    EXPECT_EQ(parsed->second, 2880u);
}

// Each case names the header, whether it is checked as primary or extension, and the exact message
// expected. The cases fix the check order: a BINTABLE header checked as primary fails on SIMPLE
// first, and a SIMPLE that is not logical reads as missing. PCOUNT = 0.0 is accepted as integral
// while BITPIX = 8.0 and NAXIS = 2.0 are refused, so the integer rule differs between keywords.
TEST(CheckHeaderForWrite, Messages) {
    struct Case {
        const char* name;
        std::vector<std::string> cards;
        bool primary;
        std::string message;  // empty: accepted
    };
    // Drops every card whose first eight columns match those of the keyword's card image, so all
    // occurrences go.
    auto without = [](std::vector<std::string> cards, std::string_view key) {
        std::erase_if(cards,
                      [&](const std::string& c) { return c.starts_with(image(key).substr(0, 8)); });
        return cards;
    };
    // Replaces each card of the keyword in place with a card of the given value, keeping its
    // position among the others.
    auto with = [](std::vector<std::string> cards, std::string_view key, std::string_view value) {
        for (std::string& c : cards) {
            if (c.starts_with(image(key).substr(0, 8))) c = kv(key, value);
        }
        return cards;
    };
    const auto prim = primary_cards({"3", "2"});
    const auto ext = extension_cards("IMAGE", {"3", "2"});
    // NAXIS declares 1000 axes but only NAXIS1 to NAXIS999 are given, each of length 1, so the
    // check runs out at the thousandth axis.
    std::vector<std::string> many_axes = {kv("SIMPLE", "T"), kv("BITPIX", "8"),
                                          kv("NAXIS", "1000")};
    for (int i = 1; i <= 999; ++i)
        many_axes.push_back(kv("NAXIS" + std::to_string(i), "1"));
    const std::vector<Case> cases = {
        {"primary ok", prim, true, ""},
        {"extension ok", ext, false, ""},
        {"primary without SIMPLE", without(prim, "SIMPLE"), true,
         "header: primary HDU header is missing SIMPLE = T"},
        {"binary table first", extension_cards("BINTABLE", {"0", "0"}), true,
         "header: primary HDU header is missing SIMPLE = T"},
        {"SIMPLE not logical", with(prim, "SIMPLE", "1"), true,
         "header: primary HDU header is missing SIMPLE = T"},
        {"SIMPLE = F", with(prim, "SIMPLE", "F"), true,
         "header: primary HDU has SIMPLE = F (non-conforming files cannot be written)"},
        {"primary as extension", prim, false, "header: extension HDU header is missing XTENSION"},
        {"XTENSION not a string", with(ext, "XTENSION", "1"), false,
         "header: extension HDU header is missing XTENSION"},
        {"no PCOUNT", without(ext, "PCOUNT"), false,
         "header: extension HDU header is missing or has non-integer PCOUNT"},
        {"PCOUNT fractional", with(ext, "PCOUNT", "0.5"), false,
         "header: extension HDU header is missing or has non-integer PCOUNT"},
        {"PCOUNT integral real", with(ext, "PCOUNT", "0.0"), false, ""},
        {"no GCOUNT", without(ext, "GCOUNT"), false,
         "header: extension HDU header is missing or has non-integer GCOUNT"},
        {"GCOUNT string", with(ext, "GCOUNT", "'1'"), false,
         "header: extension HDU header is missing or has non-integer GCOUNT"},
        {"no BITPIX", without(prim, "BITPIX"), true,
         "header: HDU header is missing or has non-integer BITPIX"},
        {"BITPIX real", with(prim, "BITPIX", "8.0"), true,
         "header: HDU header is missing or has non-integer BITPIX"},
        {"BITPIX 12", with(ext, "BITPIX", "12"), false,
         "header: BITPIX = 12 is not one of 8, 16, 32, 64, -32, -64"},
        {"BITPIX -16", with(prim, "BITPIX", "-16"), true,
         "header: BITPIX = -16 is not one of 8, 16, 32, 64, -32, -64"},
        {"no NAXIS", without(prim, "NAXIS"), true,
         "header: HDU header is missing or has non-integer NAXIS"},
        {"NAXIS real", with(prim, "NAXIS", "2.0"), true,
         "header: HDU header is missing or has non-integer NAXIS"},
        {"NAXIS negative", with(prim, "NAXIS", "-1"), true, "header: NAXIS = -1 is negative"},
        {"NAXIS2 missing", without(prim, "NAXIS2"), true,
         "header: HDU header is missing or has non-integer NAXIS2"},
        {"NAXIS1 unparseable", with(prim, "NAXIS1", "3 3"), true,
         "header: HDU header is missing or has non-integer NAXIS1"},
        {"NAXIS2 negative", with(ext, "NAXIS2", "-4"), false, "header: NAXIS2 = -4 is negative"},
        // NAXIS1000 cannot be an eight-character keyword, so NAXIS over 999 stops here.
        {"NAXIS over 999", many_axes, true,
         "header: HDU header is missing or has non-integer NAXIS1000"},
    };
    // gtest evaluates a streamed message only when its assertion fails, so r.error() in the
    // accepted branch is reached only for a header wrongly refused.
    for (const Case& c : cases) {
        const auto r = check_header_for_write(header_of(c.cards), c.primary);
        if (c.message.empty()) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().kind, Error::Kind::Header) << c.name;
            EXPECT_EQ(r.error().message(), c.message) << c.name;
        }
    }
}

// Headers that pass the structural checks but that the reader could not size are refused
// with the sizing error, and nothing is written.
TEST(WriteHdu, RefusesHeadersTheReaderCannotSize) {
    std::vector<std::string> many_axes = {kv("SIMPLE", "T"), kv("BITPIX", "8"),
                                          kv("NAXIS", "1000")};
    for (int i = 1; i <= 1000; ++i)
        many_axes.push_back(kv("NAXIS" + std::to_string(i), "1"));

    // For two axes the extension cards run XTENSION, BITPIX, NAXIS, NAXIS1, NAXIS2, PCOUNT, so
    // index 5 is PCOUNT. With one axis the same index falls on GCOUNT, which the next replacement
    // relies on.
    std::vector<std::string> neg_pcount = extension_cards("BINTABLE", {"4", "2"});
    neg_pcount[5] = kv("PCOUNT", "-8");
    std::vector<std::string> neg_gcount = extension_cards("IMAGE", {"4"});
    neg_gcount[5] = kv("GCOUNT", "-1");
    // Three axes of 2^32 give a product of 2^96, past u64. In the next header two axes of 2^31
    // multiply to 2^62, which fits, but at BITPIX 64 each element is 8 bytes and the size 2^65
    // does not. The second case therefore fails on the size rather than the axis product.
    const std::vector<std::string> overflow =
        primary_cards({"4294967296", "4294967296", "4294967296"}, 8);
    const std::vector<std::string> size_overflow = primary_cards({"2147483648", "2147483648"}, 64);

    struct Case {
        const char* name;
        std::vector<std::string> cards;
        bool primary;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"negative PCOUNT", neg_pcount, false,
         "value for keyword `PCOUNT`: PCOUNT must be non-negative, got -8"},
        {"negative GCOUNT", neg_gcount, false,
         "value for keyword `GCOUNT`: GCOUNT must be non-negative, got -1"},
        {"axis product overflow", overflow, true, "data: axis product overflows u64"},
        {"size overflow", size_overflow, true, "data: data size overflows u64"},
    };
    for (const Case& c : cases) {
        FileWriter fw;
        // Extension cases first need an accepted primary, so the header under test is checked in
        // extension position.
        if (!c.primary) {
            ASSERT_TRUE(fw.w.write_hdu(header_of(primary_cards()), {}).has_value());
        }
        const std::uint64_t before = fw.w.hdus_written;
        const Header h = header_of(c.cards);
        // The header passes the structural check, so the refusal below can only come from sizing,
        // and its message must be the one data_section_size itself gives.
        ASSERT_TRUE(check_header_for_write(h, c.primary).has_value()) << c.name;
        const auto expected = data_section_size(h);
        ASSERT_FALSE(expected.has_value()) << c.name;
        const auto r = fw.w.write_hdu(h, {});
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        EXPECT_EQ(r.error().message(), expected.error().message()) << c.name;
        // Nothing of the refused HDU reaches the file. It holds only the data-less primary written
        // before it, one 2880-byte block, or nothing at all for primary cases.
        EXPECT_EQ(fw.w.hdus_written, before) << c.name;
        EXPECT_EQ(fw.finish().size(), before * 2880) << c.name;
    }
}

// The primary with axes 3 and 2 at BITPIX 16 declares 12 bytes, so both 11 and 13 are refused, and
// the bare primary declares 0. Axes 0 and 5 multiply to 0, so even 8 bytes, one BITPIX -64
// element, are too many. Each refusal leaves the count at zero and the file empty.
TEST(WriteHdu, DataLengthMustMatchHeader) {
    struct Case {
        std::vector<std::string> cards;
        std::size_t len;
        std::string message;
    };
    const std::vector<Case> cases = {
        {primary_cards({"3", "2"}, 16), 11,
         "header: data section is 11 bytes but header declares 12 bytes"},
        {primary_cards({"3", "2"}, 16), 13,
         "header: data section is 13 bytes but header declares 12 bytes"},
        {primary_cards(), 1, "header: data section is 1 bytes but header declares 0 bytes"},
        {primary_cards({"0", "5"}, -64), 8,
         "header: data section is 8 bytes but header declares 0 bytes"},
    };
    for (const Case& c : cases) {
        FileWriter fw;
        const auto r = fw.w.write_hdu(header_of(c.cards), Bytes(c.len));
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(fw.w.hdus_written, 0u);
        EXPECT_TRUE(fw.finish().empty());
    }
}

// A refused HDU changes neither the output nor the count: the next HDU is still primary.
TEST(WriteHdu, RefusalLeavesWriterUnchanged) {
    // At count 0 an extension is refused because the first HDU must be primary; after the primary,
    // at count 1, a primary header is refused for lacking XTENSION. Each accepted HDU is a header
    // block plus 2 data bytes padded to one block, so two HDUs make 4 * 2880 bytes.
    FileWriter fw;
    ASSERT_FALSE(fw.w.write_hdu(header_of(extension_cards("IMAGE", {"2"})), Bytes(2)).has_value());
    EXPECT_EQ(fw.w.hdus_written, 0u);
    ASSERT_TRUE(fw.w.write_hdu(header_of(primary_cards({"2"})), Bytes(2)).has_value());
    const auto second = fw.w.write_hdu(header_of(primary_cards()), {});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "header: extension HDU header is missing XTENSION");
    ASSERT_TRUE(fw.w.write_hdu(header_of(extension_cards("IMAGE", {"2"})), Bytes(2)).has_value());
    EXPECT_EQ(fw.w.hdus_written, 2u);
    EXPECT_EQ(fw.finish().size(), 4u * 2880);
}

// Checks what a reader of the written file sees: DATASUM holds the padded data's sum and the
// whole HDU sums to all ones, with sums computed here independently.
void expect_checksums_hold(ByteSpan hdu, std::size_t header_len) {
    auto parsed = Header::parse(hdu, 0, false);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    ASSERT_EQ(parsed->second, header_len);
    // The data runs to the end of the given span, so callers pass exactly one HDU's bytes, header
    // and padded data.
    const ByteSpan data = hdu.subspan(header_len);
    EXPECT_EQ(parsed->first.get_str("DATASUM"), std::to_string(reference_sum(data)));
    EXPECT_TRUE(parsed->first.get_str("CHECKSUM").has_value());
    EXPECT_EQ(reference_sum(hdu), 0xFFFFFFFFu);
}

// The fixture is built with true here, and the headers written carry DATASUM and CHECKSUM stamps.
// The ASCII table has 5 columns and 3 rows, 15 bytes, padded with blanks to one block. The file is
// therefore three blocks: primary header, extension header and extension data.
TEST(WriteHdu, ChecksumsAppendedAtTheEnd) {
    FileWriter fw(true);
    const Header prim = header_of(primary_cards());
    const Header ext = header_of(extension_cards("TABLE", {"5", "3"}));
    const Bytes table = {'1', '2', '3', '4', '5', 'a', 'b', 'c', 'd', 'e', ' ', ' ', 'x', ' ', '9'};
    ASSERT_TRUE(fw.w.write_hdu(prim, {}).has_value());
    ASSERT_TRUE(fw.w.write_hdu(ext, table).has_value());
    // The caller's headers keep no trace of the stamp.
    EXPECT_FALSE(prim.contains("DATASUM"));
    EXPECT_FALSE(ext.contains("CHECKSUM"));
    EXPECT_EQ(prim.bytes(), header_of(primary_cards()).bytes());

    const Bytes file = fw.finish();
    ASSERT_EQ(file.size(), 3u * 2880);
    const std::vector<std::string> pc = cards_of(ByteSpan(file).first(2880));
    // The primary gets DATASUM and CHECKSUM appended after its three cards, before END; with no
    // data its DATASUM is '0'.
    ASSERT_EQ(pc.size(), 6u);
    EXPECT_EQ(pc[3], image("DATASUM = '0       '"));
    EXPECT_TRUE(pc[4].starts_with("CHECKSUM= '"));
    EXPECT_EQ(pc[5], image("END"));
    const std::vector<std::string> ec = cards_of(ByteSpan(file).subspan(2880, 2880));
    // The extension's seven cards come first, so DATASUM and CHECKSUM land at indices 7 and 8,
    // with END last.
    ASSERT_EQ(ec.size(), 10u);
    EXPECT_TRUE(ec[7].starts_with("DATASUM = '"));
    EXPECT_TRUE(ec[8].starts_with("CHECKSUM= '"));
    expect_checksums_hold(ByteSpan(file).first(2880), 2880);
    expect_checksums_hold(ByteSpan(file).subspan(2880), 2880);
    // Byte 15 of the data block is the first padding byte after the 15 table bytes.
    EXPECT_EQ(file[5760 + 15], ' ');  // blank fill is summed as blanks
}

TEST(WriteHdu, ChecksumsRewriteExistingCardsInPlace) {
    // The cards run SIMPLE, BITPIX, NAXIS, CHECKSUM, NAXIS1, DATASUM '1', OBJECT, DATASUM '2'. The
    // stamp must overwrite the cards at indices 3 and 5 where they stand and leave the second
    // DATASUM alone.
    std::vector<std::string> cards = primary_cards({"7"}, 8);
    cards.insert(cards.begin() + 3, kv("CHECKSUM", "'stale' / keep place"));
    cards.push_back(kv("DATASUM", "'1'"));
    cards.push_back(kv("OBJECT", "'M31'"));
    // A duplicate DATASUM after the first: the first is the one readers see and is stamped.
    cards.push_back(kv("DATASUM", "'2'"));
    const Header h = header_of(cards);
    FileWriter fw(true);
    const Bytes data = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_TRUE(fw.w.write_hdu(h, data).has_value());
    const Bytes file = fw.finish();
    ASSERT_EQ(file.size(), 5760u);
    const std::vector<std::string> got = cards_of(ByteSpan(file).first(2880));
    // The stamped header holds the same cards plus END.
    ASSERT_EQ(got.size(), cards.size() + 1);  // no card added
    EXPECT_TRUE(got[3].starts_with("CHECKSUM= '"));
    // The stale card's comment is not kept: everything after column 28, the closing quote of the
    // new value, is blank.
    EXPECT_EQ(got[3].substr(28), std::string(52, ' '));
    // DATASUM holds the sum of the 7 data bytes together with their zero padding, that is, of the
    // whole data block.
    EXPECT_EQ(got[5], image("DATASUM = '" +
                            std::to_string(reference_sum(ByteSpan(file).subspan(2880))) + "'"));
    EXPECT_EQ(got[7], image(kv("DATASUM", "'2'")));
    expect_checksums_hold(file, 2880);
}

TEST(WriteHdu, StampFailureIsAHeaderError) {
    // A lower-case keyword counts as DATASUM for lookups but not for the stamp, which wants
    // the keyword exactly in columns 1-8.
    std::vector<std::string> cards = primary_cards();
    cards.push_back("datasum = '0'");
    const Header h = header_of(cards);
    ASSERT_TRUE(h.contains("DATASUM"));
    FileWriter fw(true);
    const auto r = fw.w.write_hdu(h, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "header: checksum stamp failed: DATASUM placeholder not found in header");
    // The refused stamp leaves no HDU counted and nothing written.
    EXPECT_EQ(fw.w.hdus_written, 0u);
    EXPECT_TRUE(fw.finish().empty());
}

TEST(WriteHdu, ChecksumsOverLargeAndUnalignedData) {
    // Lengths 1 and 3 end inside a 32-bit word of the sum, and 8191 and 8192 sit at the 8192-byte
    // buffer size seen in the BufWriter test. 100003 spans many blocks. Each is an ASCII table of
    // one row, len bytes wide.
    for (std::size_t len : {std::size_t{1}, std::size_t{3}, std::size_t{8191}, std::size_t{8192},
                            std::size_t{100003}}) {
        std::vector<std::string> cards = extension_cards("TABLE", {std::to_string(len), "1"});
        FileWriter fw(true);
        ASSERT_TRUE(fw.w.write_hdu(header_of(primary_cards()), {}).has_value());
        Bytes data(len);
        for (std::size_t i = 0; i < len; ++i)
            data[i] = static_cast<std::uint8_t>((i * 131) >> 3);
        ASSERT_TRUE(fw.w.write_hdu(header_of(cards), data).has_value()) << len;
        const Bytes file = fw.finish();
        // For example, 100003 bytes round up to 35 blocks, 100800 bytes, so the file is 5760 +
        // 100800 = 106560 bytes.
        ASSERT_EQ(file.size(), 2880u * 2 + (len + 2879) / 2880 * 2880);
        expect_checksums_hold(ByteSpan(file).subspan(2880), 2880);
    }
}

TEST(BufWriter, BuffersSmallPiecesAndPassesLargeOnes) {
    // The buffer holds 8192 bytes, and 100 + 8092 fills it exactly. The next byte does not fit, so
    // the full buffer is written first and the byte is kept. A 20000-byte piece flushes that byte
    // and goes straight to the file, leaving nothing buffered.
    TempDir dir;
    const std::string path = dir.file("b.bin");
    auto out = BufWriter::create(path, false);
    ASSERT_TRUE(out.has_value());
    Bytes expected;
    auto put = [&](std::size_t n, std::uint8_t v) {
        const Bytes piece(n, v);
        ASSERT_TRUE(out->write(piece).has_value());
        expected.insert(expected.end(), piece.begin(), piece.end());
    };
    put(100, 1);
    EXPECT_EQ(out->buffered(), 100u);
    // Nothing reaches the file while the bytes are only buffered.
    EXPECT_EQ(read_file(path).size(), 0u);
    put(8092, 2);  // exactly fills the buffer
    EXPECT_EQ(out->buffered(), 8192u);
    put(1, 3);  // does not fit: flush first
    EXPECT_EQ(out->buffered(), 1u);
    EXPECT_EQ(read_file(path).size(), 8192u);
    put(20000, 4);  // large: flush, then straight through
    EXPECT_EQ(out->buffered(), 0u);
    EXPECT_EQ(read_file(path), expected);
    put(5, 5);
    out = BufWriter();  // destroying flushes and closes
    // The file then holds all 100 + 8092 + 1 + 20000 + 5 = 28198 bytes.
    EXPECT_EQ(read_file(path), expected);
}

TEST(BufWriter, CreateExclusiveOrTruncate) {
    // With false, create refuses an existing path (EEXIST, error 17) and the first file keeps its
    // 10 bytes. With true it truncates, so the file ends as the 3 new bytes. The inner scopes end
    // each writer before the file is read.
    TempDir dir;
    const std::string path = dir.file("c.bin");
    {
        auto a = BufWriter::create(path, false);
        ASSERT_TRUE(a.has_value());
        ASSERT_TRUE(a->write(Bytes(10, 'a')).has_value());
    }
    EXPECT_EQ(read_file(path).size(), 10u);
    const auto again = BufWriter::create(path, false);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "i/o error: File exists (os error 17)");
    {
        auto b = BufWriter::create(path, true);
        ASSERT_TRUE(b.has_value());
        ASSERT_TRUE(b->write(Bytes(3, 'b')).has_value());
    }
    EXPECT_EQ(read_file(path), Bytes(3, 'b'));
}

TEST(BufWriter, WriteFailuresAreIoErrors) {
    TempDir dir;
    const std::string path = dir.file("ro.bin");
    { ASSERT_TRUE(BufWriter::create(path, false).has_value()); }
    // The descriptor is opened read-only, so writes to it fail with EBADF, error 9.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    BufWriter ro{Sink(Fd(fd))};
    FitsWriter w = FitsWriter::borrowing(ro, 0, false);
    // 16 KiB of data goes straight to the descriptor and fails there.
    const auto r = w.write_hdu(header_of(primary_cards({"16384"})), Bytes(16384));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Error::Kind::Io);
    EXPECT_EQ(r.error().message(), "i/o error: Bad file descriptor (os error 9)");
    // The failed HDU is not counted, so the next one is still taken as primary.
    EXPECT_EQ(w.hdus_written, 0u);
    // A small HDU is buffered and fails at the flush.
    ASSERT_TRUE(w.write_hdu(header_of(primary_cards()), {}).has_value());
    // The 2880-byte primary fits the buffer, so write_hdu succeeds and the error only appears when
    // finish flushes.
    const auto f = std::move(w).finish();
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind, Error::Kind::Io);
}

// The borrowed form writes into the caller's buffer and leaves it with its owner.
TEST(FitsWriter, BorrowedOutputBehavesAlike) {
    // Both files get the same primary (4 elements at BITPIX 16, 8 bytes) and BINTABLE (3 × 2, 6
    // bytes), each padded to one block, so each file is 4 blocks.
    TempDir dir;
    const std::string owned_path = dir.file("owned.fits");
    const std::string borrowed_path = dir.file("borrowed.fits");
    const Header prim = header_of(primary_cards({"4"}, 16));
    const Header ext = header_of(extension_cards("BINTABLE", {"3", "2"}));
    {
        auto out = BufWriter::create(owned_path, false);
        ASSERT_TRUE(out.has_value());
        FitsWriter w = FitsWriter::owning(std::move(*out), 0, true);
        ASSERT_TRUE(w.write_hdu(prim, Bytes(8, 1)).has_value());
        ASSERT_TRUE(w.write_hdu(ext, Bytes(6, 2)).has_value());
        // Finishing the owning writer hands its output back, with nothing left buffered.
        auto back = std::move(w).finish();
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(back->has_output());
        EXPECT_EQ(back->buffered(), 0u);
    }
    auto mine = BufWriter::create(borrowed_path, false);
    ASSERT_TRUE(mine.has_value());
    {
        FitsWriter w = FitsWriter::borrowing(*mine, 0, true);
        ASSERT_TRUE(w.write_hdu(prim, Bytes(8, 1)).has_value());
        ASSERT_TRUE(w.write_hdu(ext, Bytes(6, 2)).has_value());
        // The borrowing writer hands back no output; the caller's writer, with nothing left
        // buffered, still belongs to the caller.
        auto back = std::move(w).finish();
        ASSERT_TRUE(back.has_value());
        EXPECT_FALSE(back->has_output());
    }
    EXPECT_EQ(mine->buffered(), 0u);
    EXPECT_EQ(read_file(borrowed_path), read_file(owned_path));
    EXPECT_EQ(read_file(owned_path).size(), 4u * 2880);
}

// An appender-style writer starts at the count of HDUs already present: its first HDU must
// be an extension.
TEST(FitsWriter, StartCountDecidesPrimary) {
    // Starting at count 3, the writer treats its first HDU as the fourth. A primary header is
    // refused, an extension is accepted, and the count ends at 4.
    TempDir dir;
    auto out = BufWriter::create(dir.file("a.fits"), false);
    ASSERT_TRUE(out.has_value());
    FitsWriter w = FitsWriter::owning(std::move(*out), 3, false);
    const auto r = w.write_hdu(header_of(primary_cards()), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "header: extension HDU header is missing XTENSION");
    ASSERT_TRUE(w.write_hdu(header_of(extension_cards("IMAGE", {"1"})), Bytes(1)).has_value());
    EXPECT_EQ(w.hdus_written, 4u);
}

TEST(WriteHdu, WrittenFileOpensAndScans) {
    // There are three HDUs: a BITPIX -32 primary of 3 × 2 elements (24 bytes), an ASCII table of 4
    // × 2 bytes (8) and an image extension with no axes (0). The table's data starts after the
    // primary header, the primary data block and its own header: 3 * 2880 = 8640.
    FileWriter fw(true);
    ASSERT_TRUE(
        fw.w.write_hdu(header_of(primary_cards({"3", "2"}, -32)), Bytes(24, 0x3F)).has_value());
    ASSERT_TRUE(
        fw.w.write_hdu(header_of(extension_cards("TABLE", {"4", "2"})), Bytes(8, 'z')).has_value());
    ASSERT_TRUE(fw.w.write_hdu(header_of(extension_cards("IMAGE", {})), {}).has_value());
    fw.finish();
    auto f = FitsFile::open(fw.path, false);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_EQ(f->len(), 3u);
    EXPECT_EQ(f->spans[0].data_len, 24u);
    EXPECT_EQ(f->spans[1].data_len, 8u);
    EXPECT_EQ(f->spans[1].data_offset, 2880u * 3);
    EXPECT_EQ(f->spans[2].data_len, 0u);
    auto d = f->read_data(1);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, Bytes(8, 'z'));
}

}  // namespace
}  // namespace vexlo
