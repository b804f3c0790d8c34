/*
 * Unit tests for the shared helpers: real-number formatting and parsing, integer parsing, UTF-8
 * checking and repair, ASCII case folding and character classes, quoted debug text, saturating
 * float-to-integer casts, and the messages, kinds and out-of-memory flag of Error. Many tests are
 * tables of cases walked by one loop, so a new case is one more row. Each loop labels failures
 * with its input, through a streamed label or SCOPED_TRACE. The number tests feed formatter output
 * back through parse_decimal, so a change on either side shows up here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "util/cast.hpp"
#include "util/debug.hpp"
#include "util/number.hpp"
#include "util/text.hpp"

namespace vexlo {
namespace {

// Checks three formatters side by side: plain prints every digit with no exponent, debug keeps a
// trailing ".0" on whole values and switches to exponent form for some magnitudes, and e17 prints
// 17 significant digits of the binary value. The rows fix where debug switches: 1e16 already
// prints as "1e16", -0.00123 stays positional and 1e-7 does not.
TEST(NumberText, PlainDebugAndExponentForms) {
    // A null plain means the plain form of that value is not checked.
    struct Case {
        double v;
        const char* plain;
        const char* debug;
        const char* e17;
    };
    // Plain and debug give the shortest digits that read back to the same double, while e17
    // exposes the stored value. For example, 0.1 prints as "0.1" but as 1.0000000000000001E-1 in
    // e17, and 1e23 prints as a 1 with 23 zeros but its nearest double is 9.9999999999999992E22.
    const Case cases[] = {
        {1.0, "1", "1.0", "1.0000000000000000E0"},
        {0.1, "0.1", "0.1", "1.0000000000000001E-1"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "3.0000000000000004E-1"},
        {1e21, "1000000000000000000000", "1e21", "1.0000000000000000E21"},
        {1e-7, "0.0000001", "1e-7", "9.9999999999999995E-8"},
        {1e16, "10000000000000000", "1e16", "1.0000000000000000E16"},
        {1.5e300, nullptr, "1.5e300", "1.5000000000000001E300"},
        {-0.0, "-0", "-0.0", "-0.0000000000000000E0"},
        {2.0, "2", "2.0", "2.0000000000000000E0"},
        {1e20, "100000000000000000000", "1e20", "1.0000000000000000E20"},
        // Beyond 2**53 the shortest digits, not the binary value's own.
        {447132773968762496.0, "447132773968762500", "4.471327739687625e17",
         "4.4713277396876250E17"},
        {1e23, "100000000000000000000000", "1e23", "9.9999999999999992E22"},
        {-123456.789e30, "-123456789000000000000000000000000000", "-1.23456789e35",
         "-1.2345678899999999E35"},
        {1.25, "1.25", "1.25", "1.2500000000000000E0"},
        {-0.00123, "-0.00123", "-0.00123", "-1.2300000000000000E-3"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN", "NaN"},
        {-std::numeric_limits<double>::infinity(), "-inf", "-inf", "-inf"},
    };
    // Only the 1.5e300 row has a null plain, so it skips the plain check.
    for (const Case& c : cases) {
        if (c.plain) {
            EXPECT_EQ(format_real_plain(c.v), c.plain) << c.debug;
        }
        EXPECT_EQ(format_real_debug(c.v), c.debug);
        EXPECT_EQ(format_real_e17(c.v), c.e17) << c.debug;
    }
    // Plain text always reads back to the same double.
    for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                     std::numeric_limits<double>::denorm_min(), 9007199254740993.0, 0x1p60 + 0x1p8,
                     -3.0e-300, 6.02214076e23}) {
        // The inputs cover the largest double, the smallest normal and the smallest subnormal.
        // 9007199254740993.0 already rounds to 2^53 as a literal. 0x1p60 + 0x1p8 is the next
        // double above 2^60, because the spacing there is 2^8. Failures print the exponent form,
        // since the plain text of the largest double runs past 300 digits.
        EXPECT_EQ(parse_decimal(format_real_plain(v)), v) << format_real_exp(v);
    }
    // The exp form drops trailing zeros, uses a lowercase e and puts no plus sign in the exponent,
    // so 123.5 becomes "1.235e2".
    EXPECT_EQ(format_real_exp(1e-7), "1e-7");
    EXPECT_EQ(format_real_exp(123.5), "1.235e2");
}

// The accepted grammar: an optional sign, then digits with an optional point on either side of
// them but at least one digit in all, then an optional exponent that must carry digits. Infinity
// names are accepted in either case. Overflow yields a signed infinity and underflow yields zero,
// not a failure.
TEST(NumberText, ParseDecimalGrammar) {
    struct Case {
        const char* text;
        std::optional<double> want;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // A nullopt row means the text must be rejected. Whitespace, hex, digit separators and a
    // payload after nan are all refused. "123456789012345678901234567890e-400" is about 1e-371,
    // below the smallest subnormal, so it becomes 0. A zero mantissa gives 0 even with an exponent
    // far beyond any double's range.
    const Case cases[] = {
        {"1.", 1.0},
        {".5", 0.5},
        {"-1E-3", -1e-3},
        {"+5", 5.0},
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0.0},
        {"Infinity", inf},
        {"-INF", -inf},
        {"0.1", 0.1},
        {"4.9e-324", 4.9e-324},
        {"1E", std::nullopt},
        {"E5", std::nullopt},
        {".", std::nullopt},
        {"+", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1_0", std::nullopt},
        {"nan(1)", std::nullopt},
        {"1.2.3", std::nullopt},
        {"", std::nullopt},
        {"123456789012345678901234567890e-400", 0.0},
        {"0.000e999999999999999", 0.0},
    };
    for (const Case& c : cases) {
        auto got = parse_decimal(c.text);
        // ASSERT ends the case on a mismatch, so *c.want below is never read from an empty
        // optional.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(*got, *c.want) << c.text;
        }
    }
    // NaN is tested apart from the table because NaN never compares equal, so EXPECT_EQ would
    // always fail on it.
    auto nan = parse_decimal("nan");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
    // Correct rounding: the halfway case between 2^53 and 2^53+2 rounds to even.
    EXPECT_EQ(*parse_decimal("9007199254740993"), 9007199254740992.0);
}

// A leading plus sign and leading zeros are allowed. The most negative value parses, but its
// positive counterpart is one past the int64 maximum and is rejected. Bare signs, a doubled sign,
// a decimal point, a leading space and an exponent all fail.
TEST(NumberText, ParseInt64Range) {
    EXPECT_EQ(parse_int64("+5"), 5);
    EXPECT_EQ(parse_int64("0005"), 5);
    EXPECT_EQ(parse_int64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(parse_int64("9223372036854775808"));
    for (const char* bad : {"", "+", "-", "--1", "1.0", " 1", "1e3"}) {
        EXPECT_FALSE(parse_int64(bad)) << bad;
    }
}

// Trimming covers non-ASCII white space as well as ASCII. The debug_str test below shows that the
// first two multibyte sequences are U+00A0 and U+3000.
TEST(Text, TrimUnicodeWhiteSpace) {
    EXPECT_EQ(trim_ws(" \t\nabc \r"), "abc");
    EXPECT_EQ(trim_ws("\xC2\xA0x\xE3\x80\x80"), "x");
    EXPECT_EQ(trim_ws("\xE2\x80\x8Ax y\xE2\x80\xA9"), "x y");
    EXPECT_EQ(trim_ws_end("  a  "), "  a");
    EXPECT_EQ(trim_ws_start("  a  "), "a  ");
    // Blanks around other white space: the run of blanks is skipped first, the rest read as
    // white space all the same.
    EXPECT_EQ(trim_ws_end("a \xC2\xA0  \t   "), "a");
    EXPECT_EQ(trim_ws_start("   \xE3\x80\x80 \tb"), "b");
    // Text made only of blanks trims to empty.
    EXPECT_EQ(trim_ws("        "), "");
    // A lone lead byte at the end is not white space, so it is kept. It is not taken as a cut-off
    // no-break space.
    EXPECT_EQ(trim_ws_end("  \xC2"), "  \xC2");
    // U+200B ZERO WIDTH SPACE is not White_Space.
    EXPECT_EQ(trim_ws("\xE2\x80\x8B"), "\xE2\x80\x8B");
}

// Each invalid maximal subpart becomes one U+FFFD, encoded as EF BF BD. Valid sequences pass
// through unchanged, so a lone 0xE9 becomes one replacement between 'a' and 'z'.
TEST(Text, LossyUtf8ReplacesMaximalSubparts) {
    EXPECT_EQ(utf8_lossy("abc"), "abc");
    EXPECT_EQ(utf8_lossy("a\xE9z"), "a\xEF\xBF\xBDz");
    // A truncated three-byte sequence is one replacement, then the next byte is read anew.
    EXPECT_EQ(utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
    // After 0xED only 0x80..0x9F may follow, so 0xED is a one-byte subpart. 0xA0 and 0x80 are then
    // stray continuations, which gives three replacements.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // Overlong forms of '/' never decode to '/'.
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // After 0xE0 the next byte must be 0xA0..0xBF, so 0x80 ends the sequence at once. Each of the
    // three bytes is replaced.
    EXPECT_EQ(utf8_lossy("\xE0\x80\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// find_utf8_fault reports the first invalid maximal subpart as an index and a byte length. Length
// 0 means the text ends inside a sequence that was valid so far. is_valid_utf8 must agree with
// whether a fault was found.
TEST(Text, FirstUtf8FaultAndItsMaximalSubpart) {
    struct Case {
        std::string_view text;
        std::optional<std::pair<std::size_t, std::size_t>> fault;  // index, length
    };
    // Worked indices for the ASCII-run rows: "sixteen ascii by" is 16 bytes. "seventeen ascii b"
    // is 17 bytes, the two-byte e-acute brings it to 19, and " more ascii text" adds 16, so the
    // fault is at 35. "twelve bytes" is 12.
    const Case cases[] = {
        {"plain ascii", std::nullopt},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
        {"ab\xC0\xAF", std::pair{2, 1}},        // overlong two-byte '/'
        {"\xE0\x80\xAF", std::pair{0, 1}},      // overlong three-byte '/'
        {"\xF0\x80\x80\xAF", std::pair{0, 1}},  // overlong four-byte '/'
        {"\xED\xA0\x80", std::pair{0, 1}},      // surrogate
        {"\xF4\x90\x80\x80", std::pair{0, 1}},  // past U+10FFFF
        {"\xF5", std::pair{0, 1}},
        {"x\x80", std::pair{1, 1}},      // lone continuation
        {"\xE2\x82x", std::pair{0, 2}},  // broken after two bytes
        {"\xF0\x9F\x98x", std::pair{0, 3}},
        {"ok\xE2\x82", std::pair{2, 0}},  // text ends inside a sequence
        {"\xC3", std::pair{0, 0}},
        // Long ASCII runs before, between and after: the fault keeps its exact index.
        {"sixteen ascii by\x80", std::pair{16, 1}},
        {"seventeen ascii b\xC3\xA9 more ascii text\xFF", std::pair{35, 1}},
        {"exactly eight...", std::nullopt},
        {"twelve bytes\xE2\x82", std::pair{12, 0}},
    };
    for (const Case& c : cases) {
        // The input is copied into a std::string so that gtest prints it with escapes, which
        // labels every failure in this iteration.
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        const std::optional<Utf8Fault> fault = find_utf8_fault(c.text);
        EXPECT_EQ(fault.has_value(), c.fault.has_value());
        EXPECT_EQ(is_valid_utf8(c.text), !c.fault.has_value());
        // Index and length are compared only when both sides found a fault, because a presence
        // mismatch was already reported above.
        if (fault && c.fault) {
            EXPECT_EQ(fault->index, c.fault->first);
            EXPECT_EQ(fault->length, c.fault->second);
        }
    }
}

// Empty text starts with an empty prefix but not with "a", and a prefix longer than the text never
// matches ("En" against "END").
TEST(Text, CaseBlindEqualityAndPrefix) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
        bool a_starts_with_b;
    };
    const Case cases[] = {
        {"", "", true, true},
        {"abc", "", false, true},
        {"", "a", false, false},
        {"Inf", "inF", true, true},
        {"END", "end", true, true},
        {"ENDX", "End", false, true},
        {"En", "END", false, false},
        {"RA---TAN", "ra--", false, true},
        {"abc", "abd", false, false},
        // Only letters fold: '@' and '`' sit next to 'A' and 'a' but are not letters.
        {"@[`{", "`{@[", false, false},
        {"a1_-", "A1_-", true, true},
        // Bytes past 0x7F never fold, not even the Latin-1 pairs of e-acute.
        {"\xC3\xA9", "\xC3\x89", false, false},
        {"\xE9", "\xC9", false, false},
        {"x\xC3\xA9", "X\xC3\xA9", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::pair{std::string(c.a), std::string(c.b)}));
        // Equality is checked in both orders because it must be symmetric. The prefix test is not
        // symmetric, so it runs in one order only.
        EXPECT_EQ(ascii_iequal(c.a, c.b), c.equal);
        EXPECT_EQ(ascii_iequal(c.b, c.a), c.equal);
        EXPECT_EQ(ascii_istarts_with(c.a, c.b), c.a_starts_with_b);
    }
}

// Continuation bytes are exactly 0x80..0xBF. The rows probe both edges, including 0xC0 just above,
// and the common lead bytes.
TEST(Text, Utf8ContinuationBytes) {
    for (unsigned char b : {0x80, 0x9F, 0xA9, 0xBF}) {
        EXPECT_TRUE(is_utf8_continuation(static_cast<char>(b))) << int{b};
    }
    for (unsigned char b : {0x00, 0x41, 0x7F, 0xC0, 0xC3, 0xE2, 0xF0, 0xFF}) {
        EXPECT_FALSE(is_utf8_continuation(static_cast<char>(b))) << int{b};
    }
}

// Every row agrees with counting one code point per byte outside 0x80..0xBF. A cut-short sequence
// therefore counts once, stray continuations count zero, and 0xFF and 0xC0 each count alone.
TEST(Text, CodePointCount) {
    struct Case {
        std::string_view text;
        std::size_t count;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xC3\xA9t\xC3\xA9", 3},                 // two-byte characters
        {"1\xE2\x82\xAC", 2},                     // a three-byte character
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2},  // four-byte characters
        {"\xE2\x82", 1},                          // a sequence cut short counts once
        {"ab\xF0\x9F\x98", 3},
        {"\x80\xBF", 0},   // stray continuations start nothing
        {"\xFF\xC0z", 3},  // bytes never valid in UTF-8 count alone
    };
    for (const Case& c : cases) {
        EXPECT_EQ(code_point_count(c.text), c.count) << testing::PrintToString(std::string(c.text));
    }
}

// Letters are only A-Z and a-z, so '@', '[', '`' and '{' are tested as the neighbours of the
// letter ranges. Printable means 0x20..0x7E. The char-taking helpers receive bytes above 0x7F as
// negative values where char is signed, and those rows check that such bytes fall into no class.
TEST(Text, AsciiCharacterClasses) {
    struct Case {
        unsigned char byte;
        bool digit;
        bool letter;
        bool printable;
    };
    const Case cases[] = {
        {0x00, false, false, false}, {0x1F, false, false, false}, {' ', false, false, true},
        {'/', false, false, true},   {'0', true, false, true},    {'9', true, false, true},
        {':', false, false, true},   {'@', false, false, true},   {'A', false, true, true},
        {'Z', false, true, true},    {'[', false, false, true},   {'`', false, false, true},
        {'a', false, true, true},    {'z', false, true, true},    {'{', false, false, true},
        {'~', false, false, true},   {0x7F, false, false, false}, {0xB2, false, false, false},
        {0xC9, false, false, false}, {0xE9, false, false, false}, {0xFF, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.byte});
        EXPECT_EQ(is_ascii_digit(static_cast<char>(c.byte)), c.digit);
        EXPECT_EQ(is_ascii_letter(static_cast<char>(c.byte)), c.letter);
        EXPECT_EQ(is_ascii_printable(c.byte), c.printable);
    }
}

TEST(Debug, QuotedForms) {
    EXPECT_EQ(debug_str("abc"), "\"abc\"");
    EXPECT_EQ(debug_str("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(debug_str("t\tr\rn\n0"), "\"t\\tr\\rn\\n0\"");
    EXPECT_EQ(debug_str(std::string("\x01", 1)), "\"\\u{1}\"");
    // The explicit length of 1 is needed, because the literal "\0" read as a C string would be
    // empty.
    EXPECT_EQ(debug_str(std::string("\0", 1)), "\"\\0\"");
    EXPECT_EQ(debug_str("it's"), "\"it's\"");
    EXPECT_EQ(debug_str("e\xCC\x81"), "\"e\\u{301}\"");
    EXPECT_EQ(debug_str("\xC3\xA9"), "\"\xC3\xA9\"");
    EXPECT_EQ(debug_str("\xC2\xA0|\xE3\x80\x80"), "\"\\u{a0}|\\u{3000}\"");
    EXPECT_EQ(debug_char('a'), "'a'");
    EXPECT_EQ(debug_char('\''), "'\\''");
}

// NaN maps to 0, and fractions truncate toward zero, so -3.9 gives -3. Out-of-range values clamp
// to the target's limits, so -3.5 gives 0 for uint8 and 1e9 gives 65535 for uint16.
TEST(Cast, SaturatingCast) {
    EXPECT_EQ(saturating_cast<std::int64_t>(std::nan("")), 0);
    // This literal rounds to 2^63 as a double, one past the int64 maximum, so the result depends
    // on clamping.
    EXPECT_EQ(saturating_cast<std::int64_t>(9.223372036854775807e18),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_cast<std::int64_t>(-9.3e18), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(saturating_cast<std::uint8_t>(-3.5), 0);
    EXPECT_EQ(saturating_cast<std::int16_t>(-3.9), -3);
    EXPECT_EQ(saturating_cast<std::uint16_t>(1e9), 65535);
}

// Each kind prefixes its own context. Keyword and HDU type names are wrapped in backticks, and
// in_hdu adds one prefix per level of nesting. debug() gives a field-named form with msg quoted.
TEST(Error, DisplayTexts) {
    EXPECT_EQ(Error::block(0, "header start beyond end of buffer").message(),
              "block at byte 0: header start beyond end of buffer");
    EXPECT_EQ(Error::value("BITPIX", "illegal BITPIX value 24").message(),
              "value for keyword `BITPIX`: illegal BITPIX value 24");
    EXPECT_EQ(Error::hdu_mismatch("IMAGE", "BINTABLE").message(),
              "expected HDU type `IMAGE`, found `BINTABLE`");
    EXPECT_EQ(Error::in_hdu(1, Error::in_hdu(2, Error::card(80, "x"))).message(),
              "in HDU 1: in HDU 2: card at byte 80: x");
    EXPECT_EQ(Error::io_errno(2).message(), "i/o error: No such file or directory (os error 2)");
    EXPECT_EQ(Error::missing_mandatory("NAXIS").message(), "missing mandatory keyword `NAXIS`");
    EXPECT_EQ(Error::end_card_misplaced(2880).message(), "END card misplaced (block at byte 2880)");
    EXPECT_EQ(Error::block(5, "m").debug(), "Block { offset: 5, msg: \"m\" }");
    EXPECT_EQ(Error::io("x").debug(), "Io(\"x\")");
    // Copies share the nested source.
    Error outer = Error::in_hdu(3, Error::data("d"));
    Error copy = outer;
    EXPECT_EQ(copy.message(), "in HDU 3: data: d");
}

// The out-of-memory flag is separate from kind and text. out_of_memory() with no argument matches
// io_errno(ENOMEM), while with an argument it marks the given error and keeps its kind and
// message. in_hdu passes the flag up through every level. restated takes its kind and message from
// the second error and its flag from the first.
TEST(Error, OutOfMemoryIsAKindSeenThroughNesting) {
    const Error oom = Error::out_of_memory();
    const Error tiles =
        Error::out_of_memory(Error::data("decompressed image does not fit in memory"));
    struct Case {
        const char* label;
        Error error;
        bool out_of_memory;
        Error::Kind kind;
        std::string message;
    };
    // The expected message is built from io_errno itself, so the test does not fix the system's
    // wording for ENOMEM.
    const std::string enomem = Error::io_errno(ENOMEM).message();
    const Case cases[] = {
        {"plain", oom, true, Error::Kind::Io, enomem},
        {"system ENOMEM", Error::io_errno(ENOMEM), true, Error::Kind::Io, enomem},
        // The same words without the kind are an ordinary error.
        {"same text", Error::io(oom.msg), false, Error::Kind::Io, enomem},
        {"data words", tiles, true, Error::Kind::Data,
         "data: decompressed image does not fit in memory"},
        {"data text only", Error::data("decompressed image does not fit in memory"), false,
         Error::Kind::Data, "data: decompressed image does not fit in memory"},
        {"wcs words", Error::out_of_memory(Error::wcs("cannot allocate 9 coordinates")), true,
         Error::Kind::Wcs, "wcs: cannot allocate 9 coordinates"},
        {"in hdu", Error::in_hdu(2, oom), true, Error::Kind::InHdu, "in HDU 2: " + enomem},
        {"in hdu twice", Error::in_hdu(1, Error::in_hdu(4, tiles)), true, Error::Kind::InHdu,
         "in HDU 1: in HDU 4: data: decompressed image does not fit in memory"},
        {"in hdu, other", Error::in_hdu(1, Error::in_hdu(4, Error::data("d"))), false,
         Error::Kind::InHdu, "in HDU 1: in HDU 4: data: d"},
        {"restated", Error::restated(oom, Error::data("tile: x")), true, Error::Kind::Data,
         "data: tile: x"},
        {"restated, other", Error::restated(Error::io("x"), Error::data("tile: x")), false,
         Error::Kind::Data, "data: tile: x"},
    };
    for (const Case& c : cases) {
        // Each check runs on a copy, so a copy that lost the flag or the kind would fail here.
        const Error copy = c.error;  // a copy keeps the kind
        EXPECT_EQ(copy.is_out_of_memory(), c.out_of_memory) << c.label;
        EXPECT_EQ(copy.kind, c.kind) << c.label;
        EXPECT_EQ(copy.message(), c.message) << c.label;
    }
}

}  // namespace
}  // namespace vexlo
