/*
 * Checks the card formatter against exact 80-byte images and against what a freshly parsed Header
 * reads back. The helpers at the top turn a formatter result into trimmed lines, and they build
 * expected lines by column, so each case states its image as plain text. Value, comment,
 * commentary, keyword, string and CONTINUE tests each compare literal images, then sweep lengths
 * or random inputs through Header or parse_card. A change on either side of the formatter and the
 * reader shows up here. The tests share no state, and each one builds its own images.
 */
#include "header/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>

#include "header/header.hpp"
#include "header_fixture.hpp"

namespace vexlo {
namespace {

using testing::kv;

// Short spelling for an absent comment, so the case tables line up as columns.
constexpr auto kNone = std::nullopt;

// The images of a formatter result, each without its trailing blanks.
std::vector<std::string> lines(const Bytes& images) {
    std::vector<std::string> out;
    // Steps over whole cards only: a trailing partial card shorter than kCardLen is ignored, and
    // an empty input gives an empty vector.
    for (std::size_t pos = 0; pos + kCardLen <= images.size(); pos += kCardLen) {
        std::string line(as_chars(ByteSpan(images).subspan(pos, kCardLen)));
        // For an all-blank image find_last_not_of returns npos, and npos + 1 wraps to 0, so a
        // blank card becomes the empty string.
        line.erase(line.find_last_not_of(' ') + 1);
        out.push_back(line);
    }
    return out;
}

// Builds the runs of one byte that the length-boundary cases below are made of.
std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// Text placed so that its first byte lands in the given 1-based column of a line.
std::string at_column(std::string line, std::size_t column, std::string_view text) {
    // Pads only a shorter line; a line already past column - 1 gets the text appended right after
    // it. Example: "C       = (1, -2)" is 17 bytes, so it is padded to 31 and the '/' of "/ c"
    // lands in column 32.
    if (line.size() < column - 1) line.resize(column - 1, ' ');
    line.append(text);
    return line;
}

// Words of four letters separated by single blanks.
std::string words(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ' ';
        // Letters cycle a..z by index, so words(n) is 5n - 1 bytes long (words(30) is 149,
        // words(14) is 69), and word i starts at byte 5i with a blank at 5i - 1. The comment cuts
        // below are counted from this.
        out += std::string(4, static_cast<char>('a' + i % 26));
    }
    return out;
}

Bytes format_ok(std::string_view keyword, const Value& value,
                std::optional<std::string_view> comment) {
    // Failures go through EXPECT rather than ASSERT, so a loop over cases goes on to the next
    // case.
    Result<Bytes> r = format_value_card(keyword, value, comment);
    EXPECT_TRUE(r.has_value()) << keyword << ": " << (r ? "" : r.error().message());
    // The error message is read only after has_value is checked. An empty Bytes then yields no
    // lines, so the caller's comparison fails visibly.
    if (!r) return {};
    // Every result must be a whole number of cards, even when the comment spills onto extra
    // COMMENT or CONTINUE cards.
    EXPECT_EQ(r->size() % kCardLen, 0u);
    return *r;
}

// The value and comment a fresh header reads back for the keyword.
std::optional<ValueAndComment> read_back(const Bytes& images, std::string_view keyword) {
    // Parses the images with a new Header, so the round trip goes through the reader and not
    // through any formatter state. Gives nullopt when the keyword is not found.
    Header h(images);
    auto view = h.get(keyword);
    if (!view) return std::nullopt;
    return view->value_and_comment();
}

// Used where a single word longer than one image is hard cut, and the reader rejoins the pieces
// with a blank the original never had.
std::string without_blanks(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c != ' ') out += c;
    }
    return out;
}

// ---------------------------------------------------------------- values

TEST(FormatValueCard, EachKindLandsInItsColumns) {
    struct Case {
        std::string keyword;
        Value value;
        std::optional<std::string> comment;
        std::vector<std::string> images;
    };
    // Its 20 characters exactly fill columns 11 to 30, the field that right-justified fixed-format
    // numbers end in.
    const std::int64_t min64 = std::numeric_limits<std::int64_t>::min();
    // Integers, logicals and reals in plain form end in column 30, and a comment's '/' sits in
    // column 32. Reals keep a ".0" and use the shortest digits that read back. Up to 1e17 they are
    // written plainly; from 1e18 they use a 17-digit mantissa with an E exponent. Complex parts
    // stay in plain digits even at 1e23. Unparsed text is copied as given.
    const std::vector<Case> cases = {
        {"NAXIS",
         Value::make_integer(2),
         "number of axes",
         {"NAXIS   =                    2 / number of axes"}},
        {"X", Value::make_real(1e20), kNone, {"X       = 1.0000000000000000E20"}},
        {"K",
         Value::make_undefined(),
         "only a comment",
         {"K       =                      / only a comment"}},
        {"HIERARCH INS DET CHIP",
         Value::make_integer(5),
         kNone,
         {"HIERARCH INS DET CHIP =                    5"}},
        {"SIMPLE", Value::make_logical(true), kNone, {"SIMPLE  =                    T"}},
        {"FLAG", Value::make_logical(false), "", {"FLAG    =                    F"}},
        {"BIG", Value::make_integer(min64), kNone, {"BIG     = -9223372036854775808"}},
        {"R", Value::make_real(1500.0), kNone, {"R       =               1500.0"}},
        {"R", Value::make_real(5.0), kNone, {"R       =                  5.0"}},
        {"R", Value::make_real(0.1 + 0.2), kNone, {"R       =  0.30000000000000004"}},
        {"R", Value::make_real(-0.0), kNone, {"R       =                 -0.0"}},
        {"R", Value::make_real(1e17), kNone, {"R       = 100000000000000000.0"}},
        {"R", Value::make_real(1e18), kNone, {"R       = 1.0000000000000000E18"}},
        // Shortest digits, not the binary value's 447132773968762496.
        {"R", Value::make_real(447132773968762496.0), kNone, {"R       = 447132773968762500.0"}},
        {"R", Value::make_real(-1e18), "neg", {"R       = -1.0000000000000000E18 / neg"}},
        {"R", Value::make_real(1.2345678901234567e-5), kNone, {"R       = 1.2345678901234568E-5"}},
        {"C", Value::make_complex_real(1.0, 2.5), kNone, {"C       = (1.0, 2.5)"}},
        {"C",
         Value::make_complex_real(1e20, -0.0),
         kNone,
         {"C       = (100000000000000000000.0, -0.0)"}},
        {"C",
         Value::make_complex_real(1e23, 0x1p60 + 256),
         kNone,
         {"C       = (100000000000000000000000.0, 1152921504606847200.0)"}},
        {"C", Value::make_complex_integer(1, -2), "c", {at_column("C       = (1, -2)", 32, "/ c")}},
        {"U", Value::make_unparsed("abc def"), kNone, {"U       = abc def"}},
        {"E", Value::make_undefined(), kNone, {"E       ="}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lines(format_ok(c.keyword, c.value, c.comment)), c.images) << c.keyword;
    }
}

TEST(FormatValueCard, RealsReadBackExactly) {
    // A fixed seed keeps the 2000 sampled bit patterns the same on every run.
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::uint64_t> bits;
    int checked = 0;
    while (checked < 2000) {
        // Random 64-bit patterns reinterpreted as doubles reach subnormals, negative zero and
        // extreme exponents that a decimal range would rarely hit. memcpy does the
        // reinterpretation without aliasing.
        std::uint64_t b = bits(rng);
        double v;
        std::memcpy(&v, &b, sizeof v);
        // NaN and infinities are refused by the formatter (see Failures), so they are skipped and
        // not counted; the loop runs until 2000 finite values are checked.
        if (!std::isfinite(v)) continue;
        ++checked;
        Bytes images = format_ok("R", Value::make_real(v), kNone);
        // Any finite real fits on one card, so no overflow card may appear.
        ASSERT_EQ(images.size(), kCardLen);
        auto back = read_back(images, "R");
        ASSERT_TRUE(back.has_value());
        ASSERT_TRUE(back->value.is(Value::Kind::Real)) << lines(images)[0];
        // Compares bits rather than using ==, so -0.0 must come back with its sign and every last
        // bit must survive the text form.
        EXPECT_EQ(std::memcmp(&back->value.real, &v, sizeof v), 0) << lines(images)[0];
    }
}

// An integer wider than 64 bits is written with its digits; one whose digits its card cannot
// hold is refused, never written as the nearest real.
TEST(FormatValueCard, WideIntegersKeepTheirDigitsOrAreRefused) {
    // A digit string that the Value cannot take records a failure and falls back to a default
    // Value, so the format call after it still runs.
    const auto wide = [](const std::string& digits) {
        const std::optional<Value> v = Value::make_integer_of_any_width(digits);
        EXPECT_TRUE(v.has_value()) << digits;
        return v.value_or(Value());
    };
    const auto card_text = [&](std::string_view keyword, const std::string& digits) {
        Result<Bytes> images = format_value_card(keyword, wide(digits), kNone);
        EXPECT_TRUE(images.has_value()) << digits;
        return images ? lines(*images).at(0) : std::string();
    };
    EXPECT_EQ(card_text("BIGI", "123456789012345678901"), "BIGI    = 123456789012345678901");
    EXPECT_EQ(card_text("BIGI", "-9223372036854775809"), "BIGI    = -9223372036854775809");
    // 70 digits: after the 10 bytes of "KEYWORD = " a plain card has exactly 70 bytes left.
    const std::string seventy = "1" + repeat('0', 69);
    EXPECT_EQ(card_text("BIGI", seventy), "BIGI    = " + seventy);
    // With the sign the value is again 70 bytes, so 69 nines is the longest negative value that
    // fits.
    EXPECT_EQ(card_text("BIGI", "-" + repeat('9', 69)), "BIGI    = -" + repeat('9', 69));
    // A keyword of eight characters, the longest plain one, keeps the plain card's room.
    EXPECT_EQ(card_text("LONGINTS", seventy), "LONGINTS= " + seventy);
    // A HIERARCH card has less room: 80 - 9 - 3 = 68 bytes after a 9-byte keyword. A comment
    // that no longer fits goes on over COMMENT cards, as for any value.
    const std::string key = "HIERARCH " + repeat('K', 40);
    // The keyword is 49 bytes, and with " = " that makes 52; 80 - 52 leaves 28 digits, which reach
    // column 80. So the comment below has no room on the card at all.
    const std::string fits = "1" + repeat('0', 27);
    EXPECT_EQ(card_text(key, fits), key + " = " + fits);
    Result<Bytes> commented = format_value_card(key, wide(fits), std::string("note"));
    ASSERT_TRUE(commented.has_value());
    EXPECT_EQ(lines(*commented), (std::vector<std::string>{key + " = " + fits, "COMMENT note"}));

    struct Case {
        std::string keyword;
        std::string digits;
        std::string msg;
    };
    const std::string six = "HIERARCH A B C D E F";
    // The counts in the messages leave out the sign, but the sign takes room. "-" plus 70 digits
    // is refused with "at most 69". six is 20 bytes, so 80 - 20 - 3 = 57 digits fit.
    const std::vector<Case> cases = {
        {"KINT", seventy + "0",
         "integer value for `KINT` is too long for one card (71 digits); at most 70 digits fit"},
        {"KINT", "-" + seventy,
         "integer value for `KINT` is too long for one card (70 digits); at most 69 digits fit"},
        {"LONGINTS", "1" + repeat('0', 74),
         "integer value for `LONGINTS` is too long for one card (75 digits); at most 70 digits "
         "fit"},
        {key, fits + "0",
         "integer value for HIERARCH keyword `" + key +
             "` is too long for one card (29 digits); at most 28 digits fit"},
        {six, "1" + repeat('0', 60),
         "integer value for HIERARCH keyword `" + six +
             "` is too long for one card (61 digits); at most 57 digits fit"},
    };
    // Each refusal is tried with and without a comment: a comment never changes whether a too-long
    // integer is refused, nor the message.
    const std::optional<std::string> comments[] = {kNone, "c"};
    for (const Case& c : cases) {
        for (const std::optional<std::string>& comment : comments) {
            Result<Bytes> r = format_value_card(c.keyword, wide(c.digits), comment);
            ASSERT_FALSE(r.has_value()) << c.digits;
            EXPECT_EQ(r.error().kind, Error::Kind::Header);
            EXPECT_EQ(r.error().msg, c.msg);
        }
    }
    // A real as large is still written as a real.
    Result<Bytes> real = format_value_card("BIGI", Value::make_real(1e70), kNone);
    ASSERT_TRUE(real.has_value());
    // The same magnitude as a real switches to exponent form, so it is not refused like the wide
    // integer.
    EXPECT_EQ(lines(*real).at(0), "BIGI    = 1.0000000000000001E70");
}

TEST(FormatValueCard, Failures) {
    struct Case {
        std::string keyword;
        Value value;
        std::optional<std::string> comment;
        std::string msg;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A 69-byte HIERARCH keyword, which the test expects to be refused even for a one-digit value.
    const std::string long_hierarch = "HIERARCH " + repeat('A', 60);
    // Complex parts are written in plain digits, so 1e300 gives 301 digits + ".0" + ", 0.0" +
    // parentheses = 310 characters, which is refused rather than put in exponent form. An unparsed
    // value has 80 - 10 = 70 bytes of room, so 71 fails. A bad byte in a comment that fits the
    // first card is reported as a header card byte. Here words(12) plus two bytes is 61, past the
    // 47 bytes of room, so 0x7F falls in the overflow and is reported as commentary text.
    const std::vector<Case> cases = {
        {"R", Value::make_real(nan), kNone, "non-finite real `NaN` cannot appear in a FITS header"},
        {"R", Value::make_real(inf), kNone, "non-finite real `inf` cannot appear in a FITS header"},
        {"R", Value::make_real(-inf), kNone,
         "non-finite real `-inf` cannot appear in a FITS header"},
        {"C", Value::make_complex_real(nan, 1.0), kNone,
         "non-finite complex value `(NaN, 1)` cannot appear in a FITS header"},
        {"C", Value::make_complex_real(0.5, -inf), kNone,
         "non-finite complex value `(0.5, -inf)` cannot appear in a FITS header"},
        {"C", Value::make_complex_real(1e300, 0.0), kNone,
         "value card for `C` does not fit in 80 bytes (value is 310 chars)"},
        {"U", Value::make_unparsed(repeat('x', 71)), kNone,
         "value card for `U` does not fit in 80 bytes (value is 71 chars)"},
        {"U", Value::make_unparsed("a\tb"), kNone, "header card contains non-printable byte 0x09"},
        {long_hierarch, Value::make_integer(1), kNone,
         "HIERARCH card for `" + long_hierarch + "` would not fit in 80 bytes"},
        {"VERYLONGKEY", Value::make_integer(1), kNone,
         "keyword `VERYLONGKEY` exceeds 8 chars (HIERARCH form required)"},
        {"N", Value::make_integer(1), "bell\a", "header card contains non-printable byte 0x07"},
        {"N", Value::make_integer(1), words(12) + " \x7F",
         "commentary text contains non-printable byte 0x7F"},
    };
    for (const Case& c : cases) {
        Result<Bytes> r = format_value_card(c.keyword, c.value, c.comment);
        ASSERT_FALSE(r.has_value()) << c.msg;
        EXPECT_EQ(r.error().kind, Error::Kind::Header) << c.msg;
        EXPECT_EQ(r.error().msg, c.msg);
    }
}

// ---------------------------------------------------------------- comments

TEST(FormatValueCard, CommentPlacementAndOverflow) {
    struct Case {
        const char* name;
        Value value;
        std::string comment;
        std::vector<std::string> images;
    };
    // The room for a comment after an undefined value: from the standard slash in column 32, bytes
    // 34..80 hold 47. One byte more moves the slash to column 12, right after the value indicator,
    // and leaves 67. One more byte spills onto a COMMENT card.
    const std::string c47 = repeat('a', 47);
    const std::string c48 = repeat('b', 48);
    const std::string c67 = repeat('c', 67);
    const std::string c68 = repeat('d', 68);
    // After the integer the first card holds 47 bytes. The last blank within them is at byte 44
    // (nine words), and that blank is dropped. From byte 45 the COMMENT cards take 72 bytes each
    // by position, cutting mid-word and dropping nothing; 45 + 72 = 117 starts the third card.
    const std::string thirty = words(30);  // 149 bytes
    // There is no blank among the first 47 bytes, so the cut is hard at 47 and the remaining 13
    // 'h' bytes and " tail" go on the COMMENT card.
    const std::string hard = repeat('h', 60) + " tail";
    // Cutting at the only blank would leave nothing on the first card, so the whole comment moves,
    // keeping its leading blank.
    const std::string lead = " " + repeat('l', 70);
    // 68 bytes against 67 of room: the cut falls on the trailing blank, which is dropped, so
    // nothing is left to overflow.
    const std::string trailing_cut = repeat('t', 67) + " ";  // cut exactly at its only blank
    const std::vector<Case> cases = {
        {"47 bytes at the standard position",
         Value::make_undefined(),
         c47,
         {"K       =                      / " + c47}},
        {"48 bytes right after the indicator",
         Value::make_undefined(),
         c48,
         {"K       =  / " + c48}},
        {"67 bytes fill the card", Value::make_undefined(), c67, {"K       =  / " + c67}},
        {"68 letters spill one byte",
         Value::make_undefined(),
         c68,
         {"K       =  / " + repeat('d', 67), "COMMENT d"}},
        {"nine whole words, the rest every 72 bytes",
         Value::make_integer(1),
         thirty,
         {"K       =                    1 / " + thirty.substr(0, 44),
          "COMMENT " + thirty.substr(45, 72), "COMMENT " + thirty.substr(117)}},
        {"no blank before the cut: hard cut",
         Value::make_integer(1),
         hard,
         {"K       =                    1 / " + repeat('h', 47),
          "COMMENT " + repeat('h', 13) + " tail"}},
        {"only blank is the first byte: all of it moves",
         Value::make_integer(1),
         lead,
         {"K       =                    1", "COMMENT " + lead}},
        {"cut at the last byte, a blank: no overflow",
         Value::make_undefined(),
         trailing_cut,
         {"K       =  / " + repeat('t', 67)}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lines(format_ok("K", c.value, c.comment)), c.images) << c.name;
    }
}

TEST(AppendCardComment, CutsAndReportsOverflow) {
    struct Case {
        std::size_t used;
        std::string comment;
        std::string line;
        std::optional<std::string> overflow;
    };
    // used is the number of bytes already filled. The slash goes at column max(32, used + 2), with
    // a blank after it, and text fills up to column 80. At used 70 the slash is in 72 and 7 bytes
    // fit: "ab cdef" is cut back to "ab" and its blank is dropped. "abcdefg hi" fills exactly 7,
    // and the blank that follows is dropped. At used 77 or more no text byte fits, so the image is
    // untouched and the whole comment overflows.
    const std::vector<Case> cases = {
        {10, "note", at_column("", 32, "/ note"), kNone},
        {40, "note", at_column("", 42, "/ note"), kNone},
        {77, "ab", "", "ab"},                                      // no room at all
        {78, "ab", "", "ab"},                                      // s beyond 77
        {76, "ab", at_column("", 78, "/ a"), "b"},                 // one byte fits, hard cut
        {70, "ab cdefg", at_column("", 72, "/ ab"), "cdefg"},      // cut at the last blank
        {70, "abc defgh", at_column("", 72, "/ abc"), "defgh"},    // cut at the last blank
        {70, "abcdefg hi", at_column("", 72, "/ abcdefg"), "hi"},  // the cut byte is a blank
        {70, "abcdefgh", at_column("", 72, "/ abcdefg"), "h"},     // no blank: hard cut
    };
    for (const Case& c : cases) {
        CardImage image;
        image.fill(' ');
        // The default cut mode: hard cut when no blank falls before the limit.
        Result<std::optional<std::string>> r = append_card_comment(image, c.used, c.comment);
        ASSERT_TRUE(r.has_value());
        std::string line(image.begin(), image.end());
        line.erase(line.find_last_not_of(' ') + 1);
        EXPECT_EQ(line, c.line) << c.used << " " << c.comment;
        EXPECT_EQ(*r, c.overflow) << c.used << " " << c.comment;
    }
    // Cut only at blanks: a comment with no blank where it would be cut moves whole to the
    // overflow; every other cut is the same.
    for (const Case& c : cases) {
        CardImage image;
        image.fill(' ');
        Result<std::optional<std::string>> r =
            append_card_comment(image, c.used, c.comment, CommentCut::AtBlank);
        ASSERT_TRUE(r.has_value());
        std::string line(image.begin(), image.end());
        line.erase(line.find_last_not_of(' ') + 1);
        // In the AtBlank mode a case that overflows with no blank anywhere in its comment leaves
        // the image blank and overflows whole. Every case with a blank in its comment expects the
        // same image and overflow as the default mode.
        const bool hard_cut = c.overflow && c.comment.find(' ') == std::string::npos;
        EXPECT_EQ(line, hard_cut ? "" : c.line) << c.used << " " << c.comment;
        EXPECT_EQ(*r, hard_cut ? std::optional<std::string>(c.comment) : c.overflow)
            << c.used << " " << c.comment;
    }
    CardImage image;
    image.fill(' ');
    // Both an absent and an empty comment write nothing and overflow nothing; the image stays 80
    // blanks.
    EXPECT_EQ(*append_card_comment(image, 10, std::nullopt), kNone);
    EXPECT_EQ(*append_card_comment(image, 10, ""), kNone);
    EXPECT_EQ(std::string(image.begin(), image.end()), repeat(' ', 80));
}

TEST(EnsureDecimalPoint, InsertsBeforeTheExponent) {
    // Only a number without a point changes: ".0" goes at the end or before the exponent letter,
    // and the letter's case is kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"5", "5.0"},     {"-0", "-0.0"},     {"1.5", "1.5"},
        {"1E5", "1.0E5"}, {"2e-3", "2.0e-3"}, {".5", ".5"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ensure_decimal_point(in), out) << in;
}

// ---------------------------------------------------------------- commentary

TEST(FormatCommentaryCards, CutsEvery72Bytes) {
    // 150 bytes with no blanks: they are expected as COMMENT cards of 72, 72 and 6 bytes, cut by
    // position.
    const std::string text150 = repeat('x', 72) + repeat('y', 72) + repeat('z', 6);
    EXPECT_EQ(
        lines(*format_commentary_cards("COMMENT", text150)),
        (std::vector<std::string>{"COMMENT " + repeat('x', 72), "HISTORY"}[0].empty()
             ? std::vector<std::string>{}
             : std::vector<std::string>{"COMMENT " + repeat('x', 72), "COMMENT " + repeat('y', 72),
                                        "COMMENT " + repeat('z', 6)}));
    // An empty text still yields one card holding only the keyword.
    EXPECT_EQ(lines(*format_commentary_cards("HISTORY", "")), std::vector<std::string>{"HISTORY"});
    // A blank keyword gives eight blank keyword bytes, and the text starts in column 9 with its
    // own two leading blanks kept, hence ten blanks.
    Bytes blank = *format_commentary_cards("", "  indented");
    EXPECT_EQ(lines(blank), std::vector<std::string>{"          indented"});
    EXPECT_EQ(lines(*format_commentary_cards("", "")), std::vector<std::string>{""});

    Result<Bytes> long_kw = format_commentary_cards("COMMENTS1", "x");
    ASSERT_FALSE(long_kw);
    EXPECT_EQ(long_kw.error().msg, "commentary keyword `COMMENTS1` exceeds 8 chars");
    // The bad byte sits after 100 bytes, on the second card, and is still refused with its hex
    // value.
    Result<Bytes> bad = format_commentary_cards("COMMENT", repeat('a', 100) + "\xE9");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Error::Kind::Header);
    EXPECT_EQ(bad.error().msg, "commentary text contains non-printable byte 0xE9");
}

// ---------------------------------------------------------------- keywords

TEST(ValidateKeyword, AcceptsWhatReadsBack) {
    // Plain keywords may use digits, '-' and '_'. HIERARCH names may also hold lowercase letters,
    // '.', '/' and quotes, which are all refused in plain keywords. CONTINUE is accepted here by
    // name but refused for a value card.
    const std::vector<std::string> good = {
        "DATE-OBS",   "TIME_SYS",       "A",    "NAXIS1",         "COMMENT",
        "HISTORY",    "CONTINU",        "ENDX", "HIERARCH a.b c", "HIERARCH ESO DET CHIP1 GAIN",
        "HIERARCH x", "HIERARCH a/b's",
    };
    for (const std::string& k : good) {
        EXPECT_TRUE(validate_keyword(k).has_value()) << k;
    }
    // Every accepted value-card keyword comes back from the card parser unchanged.
    for (const std::string& k : good) {
        // Commentary keywords carry no value, so they have no value card to parse back.
        if (is_commentary_keyword(k)) continue;
        Bytes images = format_ok(k, Value::make_integer(1), kNone);
        // Only the first image is parsed; a one-digit integer never needs a second card.
        Result<ParsedCard> parsed = parse_card(ByteSpan(images).first(kCardLen), 0, false);
        ASSERT_TRUE(parsed.has_value()) << k;
        EXPECT_EQ(parsed->kind, CardKind::Value) << k;
        EXPECT_EQ(parsed->keyword, k);
    }
}

TEST(ValidateKeyword, RefusesWithMessages) {
    // "HIERARCHX" has no blank after the prefix, so it is a nine-byte plain keyword, not HIERARCH
    // form. In a HIERARCH name, blanks may appear only singly between words, and '=' is refused
    // even with blanks around it. Each message names the keyword in backticks or the offending
    // byte in hex.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "keyword is empty"},
        {"naxis", "keyword `naxis` contains invalid byte 0x6E"},
        {"A B", "keyword `A B` contains invalid byte 0x20"},
        {"VERYLONGKEY", "keyword `VERYLONGKEY` exceeds 8 chars"},
        {"HIERARCHX", "keyword `HIERARCHX` exceeds 8 chars"},
        {"HIERARCH a\tb", "HIERARCH keyword contains non-printable byte 0x09"},
        {"END", "keyword `END` cannot be used for a value card"},
        // A CONTINUE image is part of the long string before it, never a card of its own.
        {"CONTINUE", "keyword `CONTINUE` cannot be used for a value card"},
        {"HIERARCH", "HIERARCH keyword `HIERARCH` has an empty name"},
        {"HIERARCH ", "HIERARCH keyword `HIERARCH ` has an empty name"},
        {"HIERARCH    ", "HIERARCH keyword `HIERARCH    ` has an empty name"},
        {"HIERARCH A=B", "HIERARCH keyword `HIERARCH A=B` contains '='"},
        {"HIERARCH A = B", "HIERARCH keyword `HIERARCH A = B` contains '='"},
        {"HIERARCH  A",
         "HIERARCH keyword `HIERARCH  A` has leading, trailing or doubled "
         "blanks in its name"},
        {"HIERARCH A ",
         "HIERARCH keyword `HIERARCH A ` has leading, trailing or doubled "
         "blanks in its name"},
        {"HIERARCH A  B",
         "HIERARCH keyword `HIERARCH A  B` has leading, trailing or doubled "
         "blanks in its name"},
    };
    for (const auto& [keyword, msg] : cases) {
        Result<void> r = validate_keyword(keyword);
        ASSERT_FALSE(r.has_value()) << keyword;
        EXPECT_EQ(r.error().kind, Error::Kind::Header);
        EXPECT_EQ(r.error().msg, msg);
    }
}

// ---------------------------------------------------------------- strings

TEST(FormatString, Images) {
    struct Case {
        const char* name;
        std::string keyword;
        std::string value;
        std::optional<std::string> comment;
        std::vector<std::string> images;
    };
    const std::string x100 = repeat('x', 100);
    // The first card's string field holds 68 bytes between the quotes, since 11 + 68 + 1 = 80. A
    // continued piece holds 67 bytes and then an '&'.
    const std::string s68 = repeat('s', 68);
    const std::string s69 = repeat('t', 69);
    // 66 bytes plus one quote escape to 68 bytes and still fit. In q2 the two quotes escape to
    // four, making 70 bytes; an escaped pair is never split, so the first piece stops at 66 and
    // the CONTINUE image holds "''''" between its quotes.
    const std::string q1 = repeat('q', 66) + "'";
    const std::string q2 = repeat('r', 66) + "''";
    // A 150-byte string goes into pieces of 67, 67 and 16. On the last piece the comment starts in
    // column 33 with 48 bytes of room, so the 51-byte c51 is cut at its blank. The last value
    // piece is written open, and a closing "''" image carries the rest at column 32.
    const std::string l150 = repeat('a', 67) + repeat('b', 67) + repeat('c', 16);
    const std::string c51 = repeat('m', 20) + " " + repeat('n', 30);
    // An empty comment that is present still needs room, so 68 bytes with "" split where 68 bytes
    // with no comment fill one card. A HIERARCH string with a 20-byte keyword leaves 12 bytes of
    // comment room, and the rest goes to a COMMENT card.
    const std::vector<Case> cases = {
        {"short, with comment",
         "OBJECT",
         "abc",
         "target",
         {"OBJECT  = 'abc     '           / target"}},
        {"empty", "OBJECT", "", kNone, {"OBJECT  = '        '"}},
        // The blank fill counts escaped bytes: O''HARA is seven of them.
        {"escaped quote", "NAME", "O'HARA", kNone, {"NAME    = 'O''HARA '"}},
        {"nine letters are not filled", "S", "abcdefghi", kNone, {"S       = 'abcdefghi'"}},
        {"100 letters",
         "LONGSTR",
         x100,
         kNone,
         {"LONGSTR = '" + repeat('x', 67) + "&'", "CONTINUE  '" + repeat('x', 33) + "'"}},
        {"68 bytes fill one card", "S", s68, kNone, {"S       = '" + s68 + "'"}},
        {"68 bytes and an empty comment",
         "S",
         s68,
         "",
         {"S       = '" + repeat('s', 67) + "&'", "CONTINUE  's'"}},
        {"69 bytes", "S", s69, kNone, {"S       = '" + repeat('t', 67) + "&'", "CONTINUE  'tt'"}},
        {"66 letters and a quote fit", "S", q1, kNone, {"S       = '" + repeat('q', 66) + "'''"}},
        {"escaped quotes stay together",
         "S",
         q2,
         kNone,
         {"S       = '" + repeat('r', 66) + "&'", "CONTINUE  " + repeat('\'', 6)}},
        {"comment rides on the last pieces",
         "S",
         l150,
         c51,
         {"S       = '" + repeat('a', 67) + "&'", "CONTINUE  '" + repeat('b', 67) + "&'",
          "CONTINUE  '" + repeat('c', 16) + "&' / " + repeat('m', 20),
          at_column("CONTINUE  ''", 32, "/ " + repeat('n', 30))}},
        {"HIERARCH string",
         "HIERARCH A B",
         "it's",
         "c",
         {at_column("HIERARCH A B = 'it''s'", 32, "/ c")}},
        {"HIERARCH overflow on COMMENT cards",
         "HIERARCH " + repeat('K', 11),
         repeat('v', 40),
         repeat('w', 40),
         {"HIERARCH " + repeat('K', 11) + " = '" + repeat('v', 40) + "' / " + repeat('w', 12),
          "COMMENT " + repeat('w', 28)}},
    };
    for (const Case& c : cases) {
        Bytes images = format_ok(c.keyword, Value::make_string(c.value), c.comment);
        EXPECT_EQ(lines(images), c.images) << c.name;
        // Every image set must also read back as the same string value.
        auto back = read_back(images, c.keyword);
        ASSERT_TRUE(back.has_value()) << c.name;
        EXPECT_EQ(back->value, Value::make_string(c.value)) << c.name;
    }
}

// A short string whose blank fill would push its comment off the card is written without
// the fill, so no blanks end up inside an open form and the string reads back unchanged.
TEST(FormatString, ShortStringsWithLongCommentsReadBackExactly) {
    {
        // Filled to eight bytes, "abc" would leave only 58 bytes for the comment. Unfilled,
        // "LONGSTR = 'abc' / " is 18 bytes and leaves 62, so the 60-byte comment fits on one card.
        const std::string c60 = repeat('c', 60);
        Bytes images = format_ok("LONGSTR", Value::make_string("abc"), c60);
        EXPECT_EQ(lines(images), std::vector<std::string>{"LONGSTR = 'abc' / " + c60});
    }
    {
        // Only the empty string still needs the open form: its comment fits nowhere.
        const std::string c70 = words(14);  // 69 bytes
        // "E       = ''" with " / " would leave 65 bytes for the 69-byte comment, so the open form
        // is used. "'&' / " leaves 64; byte 64 of words(14) is a blank, so it is dropped and bytes
        // 65 onward go to the closing image.
        Bytes images = format_ok("E", Value::make_string(""), c70);
        std::vector<std::string> got = lines(images);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], "E       = '&' / " + c70.substr(0, 64));
        EXPECT_EQ(got[1], at_column("CONTINUE  ''", 32, "/ " + c70.substr(65)));
        auto back = read_back(images, "E");
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->value, Value::make_string(""));
        EXPECT_EQ(back->comment, c70);
    }
    // Sweeps short strings against comments around every card's limit and checks the value always
    // reads back unchanged.
    for (std::size_t len = 0; len <= 9; ++len) {
        for (std::size_t clen = 50; clen <= 72; ++clen) {
            const std::string value = repeat('v', len);
            const std::string comment = repeat('c', clen);
            Bytes images = format_ok("K", Value::make_string(value), comment);
            auto back = read_back(images, "K");
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(back->value, Value::make_string(value)) << len << " " << clen;
            ASSERT_TRUE(back->comment.has_value());
            // A word that fits one CONTINUE image comes back whole; a longer one is cut.
            if (clen <= 64) {
                EXPECT_EQ(*back->comment, comment) << len << " " << clen;
            } else {
                EXPECT_EQ(without_blanks(*back->comment), comment) << len << " " << clen;
            }
        }
    }
}

// The comment of a string goes on over CONTINUE images whose pieces every reader joins with one
// blank: it is cut only at a blank, which the join puts back, and a piece with no blank where
// it would be cut moves whole to the next image. So it reads back exactly as written.
TEST(FormatString, CommentsOverContinueImagesBreakOnlyAtBlanks) {
    const std::string c12 = "abcdefghijkl";
    {
        // 11 + 60 + 1 puts the closing quote in column 72, and " / " leaves 5 bytes, too few for
        // the 12-byte word. The value is therefore written open, and the whole comment moves to
        // the closing image.
        Bytes images = format_ok("UK01", Value::make_string(repeat('x', 60)), c12);
        EXPECT_EQ(lines(images), (std::vector<std::string>{
                                     "UK01    = '" + repeat('x', 60) + "&'",
                                     at_column("CONTINUE  ''", 32, "/ " + c12)}));
    }
    {
        // The second piece of 63 bytes plus "&'" ends in column 76, leaving no room for the
        // 12-byte word either.
        Bytes images = format_ok("UK01", Value::make_string(repeat('x', 130)), c12);
        EXPECT_EQ(lines(images), (std::vector<std::string>{
                                     "UK01    = '" + repeat('x', 67) + "&'",
                                     "CONTINUE  '" + repeat('x', 63) + "&'",
                                     at_column("CONTINUE  ''", 32, "/ " + c12)}));
    }
    {
        // A blank before the cut is where it breaks, and the blank is dropped.
        Bytes images = format_ok("K", Value::make_string(repeat('x', 60)), "ab cdefghijkl");
        EXPECT_EQ(lines(images), (std::vector<std::string>{
                                     "K       = '" + repeat('x', 60) + "&' / ab",
                                     at_column("CONTINUE  ''", 32, "/ cdefghijkl")}));
    }
    // Word lengths chosen to hit a cut at, before and after each image's end, for value lengths
    // 0..210.
    const std::vector<std::string> comments = {
        c12,
        "ab cdefghijkl",
        "a " + repeat('b', 30) + " " + repeat('c', 40),
        repeat('w', 64),               // the longest word a CONTINUE image carries whole
        words(30),                     // many pieces
        repeat('p', 20) + " " + "q",  // a short last word
        "/ a = 'b' & c",               // bytes that mean something elsewhere on a card
    };
    for (std::size_t len = 0; len <= 210; ++len) {
        const std::string value = repeat('v', len);
        for (const std::string& comment : comments) {
            Bytes images = format_ok("KEY", Value::make_string(value), comment);
            auto back = read_back(images, "KEY");
            ASSERT_TRUE(back.has_value()) << len << " " << comment;
            EXPECT_EQ(back->value, Value::make_string(value)) << len << " " << comment;
            EXPECT_EQ(back->comment, comment) << len << " " << comment;
        }
    }
}

// Some readers take the '&' that ends the closed last piece of a continued string for one more
// continuation and drop it: such a piece is written open, and a closing "''" follows, which
// carries the comment (others keep the '&' of the open piece when the "''" has no comment).
TEST(FormatString, ContinuedStringEndingInAmpersandIsClosedByAnEmptyPiece) {
    struct Case {
        std::string value;
        std::optional<std::string> comment;
        std::vector<std::string> images;
    };
    const std::string x67 = repeat('x', 67);
    // A value whose last piece ends in '&' gets that '&' followed by the continuation '&' ("x&&"),
    // and then an empty closing piece. With 60 'x' and '&' the open piece ends in column 74, so 3
    // comment bytes fit. When the second piece fills to column 77, an empty open piece "'&'"
    // carries 64 comment bytes before the closing image.
    const std::vector<Case> cases = {
        {repeat('x', 68) + "&", kNone,
         {"S       = '" + x67 + "&'", "CONTINUE  'x&&'", "CONTINUE  ''"}},
        {repeat('x', 68) + "&", "c",
         {"S       = '" + x67 + "&'", "CONTINUE  'x&&'", at_column("CONTINUE  ''", 32, "/ c")}},
        {repeat('x', 60) + "&", "abc defgh",
         {"S       = '" + repeat('x', 60) + "&&' / abc", at_column("CONTINUE  ''", 32, "/ defgh")}},
        {repeat('x', 130) + "&", words(20),
         {"S       = '" + x67 + "&'", "CONTINUE  '" + repeat('x', 63) + "&&'",
          "CONTINUE  '&' / " + words(20).substr(0, 64),
          at_column("CONTINUE  ''", 32, "/ " + words(20).substr(65))}},
        {repeat('x', 68) + "&&", kNone,
         {"S       = '" + x67 + "&'", "CONTINUE  'x&&&'", "CONTINUE  ''"}},
        // One card: no continuation follows, every reader keeps the '&'.
        {x67 + "&", kNone, {"S       = '" + x67 + "&'"}},
        {"a&", "note", {at_column("S       = 'a&      '", 32, "/ note")}},
    };
    for (const Case& c : cases) {
        Bytes images = format_ok("S", Value::make_string(c.value), c.comment);
        EXPECT_EQ(lines(images), c.images) << c.value;
        auto back = read_back(images, "S");
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->value, Value::make_string(c.value));
        EXPECT_EQ(back->comment, c.comment);
    }
}

// An empty string before a comment that holds a quote is one blank between its quotes: some
// readers take "''" and such a comment for one string holding an escaped quote. The same for
// the empty piece that closes a string's comment over CONTINUE images.
TEST(FormatString, EmptyStringBeforeACommentWithAQuoteIsOneBlank) {
    {
        // The first card leaves 4 comment bytes; "0 0 " is cut at its blank. The rest, "0'", holds
        // a quote, so the closing piece is one blank between quotes.
        Bytes images = format_ok("OBJECT", Value::make_string(repeat('0', 60)), "0 0 0'");
        EXPECT_EQ(lines(images), (std::vector<std::string>{
                                     "OBJECT  = '" + repeat('0', 60) + "&' / 0 0",
                                     at_column("CONTINUE  ' '", 32, "/ 0'")}));
        auto back = read_back(images, "OBJECT");
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->value, Value::make_string(repeat('0', 60)));
        EXPECT_EQ(back->comment, "0 0 0'");
        // Without a quote the closing piece stays empty.
        EXPECT_EQ(lines(format_ok("OBJECT", Value::make_string(repeat('0', 60)), "0 0 0x")),
                  (std::vector<std::string>{"OBJECT  = '" + repeat('0', 60) + "&' / 0 0",
                                            at_column("CONTINUE  ''", 32, "/ 0x")}));
    }
    // OBJECT leaves room for both the blank and this comment, which ends in a quote.
    const std::string c59 = "0 0 0 0 0 0 0 0 00000000 00000000000000 0000000000000000 '";
    // 75 bytes plus " = ''" reach column 80, so there is no room for the blank form; only the
    // first image is checked.
    const std::string hk = "HIERARCH " + repeat('K', 66);  // 75 bytes: no room for a blank
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
        {"OBJECT", c59, "OBJECT  = ' ' / " + c59},
        {"HIERARCH A B", "it's '", at_column("HIERARCH A B = ' '", 32, "/ it's '")},
        {"HIERARCH A B", kNone, "HIERARCH A B = ''"},
        {"HIERARCH A B", "", "HIERARCH A B = ''"},
        {"HIERARCH A B", "no quote", at_column("HIERARCH A B = ''", 32, "/ no quote")},
        {hk, "c", hk + " = ''"},
    };
    for (const auto& [keyword, comment, first] : cases) {
        Bytes images = format_ok(keyword, Value::make_string(""), comment);
        EXPECT_EQ(lines(images).front(), first) << keyword;
        auto back = read_back(images, keyword);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->value, Value::make_string("")) << keyword;
    }
}

// Some readers take a last piece of blanks only as empty and then keep the '&' of the piece
// before it; a continued string is cut so that its last piece ends in a non-blank byte.
TEST(FormatString, LastPieceOfAContinuedStringIsNeverBlank) {
    struct Case {
        std::string value;
        std::optional<std::string> comment;
        std::vector<std::string> images;
    };
    // Trailing blanks are dropped before cutting, so 133 'x' split 67 + 66 and the blanks never
    // form a last piece. A value that is all blanks is written as the filled empty string.
    const std::vector<Case> cases = {
        {repeat('x', 133) + "  ",
         kNone,
         {"S       = '" + repeat('x', 67) + "&'", "CONTINUE  '" + repeat('x', 66) + "'"}},
        {repeat('x', 134) + " ",
         kNone,
         {"S       = '" + repeat('x', 67) + "&'", "CONTINUE  '" + repeat('x', 67) + "'"}},
        {repeat('y', 60) + repeat(' ', 9), kNone, {"S       = '" + repeat('y', 60) + "'"}},
        {repeat(' ', 200), kNone, {"S       = '        '"}},
        {"ab" + repeat(' ', 70), "note", {at_column("S       = 'ab      '", 32, "/ note")}},
    };
    for (const Case& c : cases) {
        Bytes images = format_ok("S", Value::make_string(c.value), c.comment);
        EXPECT_EQ(lines(images), c.images) << c.value.size();
        auto back = read_back(images, "S");
        ASSERT_TRUE(back.has_value());
        // The expected text is the input stripped of trailing blanks. For all blanks npos + 1
        // wraps to 0, which gives the empty string.
        EXPECT_EQ(back->value.text, c.value.substr(0, c.value.find_last_not_of(' ') + 1));
    }
}

TEST(FormatString, RandomStringsReadBack) {
    std::mt19937 rng(11);
    // Blank, quote, '&', '/', '=' and '.' all mean something on a card, so random mixes test the
    // escaping and cutting rules against the reader.
    const std::string alphabet = "abcXYZ09 '&/=.";
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<std::size_t> length(0, 260);
    std::uniform_int_distribution<int> comment_kind(0, 3);
    for (int i = 0; i < 3000; ++i) {
        std::string value;
        const std::size_t n = length(rng);
        for (std::size_t j = 0; j < n; ++j)
            value += alphabet[pick(rng)];
        // Trailing blanks never survive a FITS string.
        while (!value.empty() && value.back() == ' ')
            value.pop_back();
        std::optional<std::string> comment;
        switch (comment_kind(rng)) {
            case 0:
                break;
            case 1:
                comment = "";
                break;
            case 2:
                // Reuses the length draw to pick 1..6 or 1..40 words, so some comments fit on the
                // card and some run over several images.
                comment = words(1 + length(rng) % 6);
                break;
            default:
                comment = words(1 + length(rng) % 40);
                break;
        }
        Bytes images = format_ok("KEY", Value::make_string(value), comment);
        auto back = read_back(images, "KEY");
        ASSERT_TRUE(back.has_value());
        ASSERT_EQ(back->value, Value::make_string(value)) << value;
        // An absent or empty comment is not compared, since the reader's result for it is not
        // pinned down here.
        if (comment && !comment->empty()) {
            ASSERT_TRUE(back->comment.has_value()) << value;
            EXPECT_EQ(*back->comment, *comment) << value;
        }
        // The whole card is one logical card: nothing left over for a second lookup.
        EXPECT_EQ(Header(images).len(), 1u) << value;
    }
}

TEST(FormatString, Failures) {
    struct Case {
        std::string keyword;
        std::string value;
        std::optional<std::string> comment;
        std::string msg;
    };
    // A 20-byte keyword plus " = '" and the closing quote leaves 80 - 25 = 55 bytes for the
    // escaped value. 56 letters, or 54 letters and a quote (which escapes to two), are refused.
    const std::string k20 = "HIERARCH " + repeat('K', 11);
    // 76 bytes plus " = ''" needs 81 bytes, so even an empty string cannot fit.
    const std::string k76 = "HIERARCH " + repeat('K', 67);
    // Both comment cases put the bad byte past the room on the first card. The messages differ by
    // which writer meets the byte: a COMMENT card after a HIERARCH card, or the CONTINUE images of
    // a long plain string.
    const std::vector<Case> cases = {
        {"S", "a\tb", kNone, "string value for `S` contains non-printable byte 0x09"},
        {"S", repeat('a', 200) + "\t", kNone,
         "string value for `S` contains non-printable byte 0x09"},
        {k20, repeat('v', 56), kNone,
         "string value for HIERARCH keyword `" + k20 +
             "` is too long for one card (56 chars); CONTINUE chaining is not emitted for "
             "HIERARCH"},
        {k20, repeat('v', 54) + "'", kNone,
         "string value for HIERARCH keyword `" + k20 +
             "` is too long for one card (56 chars); CONTINUE chaining is not emitted for "
             "HIERARCH"},
        {k76, "", kNone, "HIERARCH card for `" + k76 + "` would not fit in 80 bytes"},
        {k20, "v", repeat('w', 60) + "\x01", "commentary text contains non-printable byte 0x01"},
        {"S", repeat('s', 100), "ok \x02", "header card contains non-printable byte 0x02"},
    };
    for (const Case& c : cases) {
        Result<Bytes> r = format_value_card(c.keyword, Value::make_string(c.value), c.comment);
        ASSERT_FALSE(r.has_value()) << c.msg;
        EXPECT_EQ(r.error().kind, Error::Kind::Header);
        EXPECT_EQ(r.error().msg, c.msg);
    }
    // 55 escaped bytes still fit a 20-byte HIERARCH keyword's card, to column 80.
    Bytes fits = format_ok(k20, Value::make_string(repeat('v', 55)), kNone);
    EXPECT_EQ(lines(fits), std::vector<std::string>{k20 + " = '" + repeat('v', 55) + "'"});
    EXPECT_EQ(lines(fits)[0].size(), 80u);
}

TEST(ContinueCards, Images) {
    // Takes the value field text already quoted, and puts the comment at column 32.
    Result<CardImageAndOverflow> one = continue_card_image("'abc'", std::string_view("note"));
    ASSERT_TRUE(one);
    EXPECT_EQ(std::string(one->image.begin(), one->image.end()),
              testing::card(at_column("CONTINUE  'abc'", 32, "/ note")));
    EXPECT_FALSE(one->overflow.has_value());

    // 80 minus the ten bytes of "CONTINUE  " leaves 70 for the value field.
    Result<CardImageAndOverflow> too_long = continue_card_image(repeat('x', 71), kNone);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().msg, "CONTINUE value field exceeds 70 bytes");
    Result<CardImageAndOverflow> bad = continue_card_image("'a\x7F'", kNone);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().msg, "header card contains non-printable byte 0x7F");

    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> images;
    };
    // 64 bytes is all the comment room after "CONTINUE  '&' / ", so each filled piece carries at
    // most that.
    const std::string w64 = repeat('a', 64);
    // A closing image with its comment at the standard position, up to the slash.
    const std::string last = at_column("CONTINUE  ''", 32, "");
    // Each piece but the last is an empty open value with up to 64 comment bytes, cut at the last
    // blank (which is dropped) or hard at 64. The last piece goes on a closing "''" image at the
    // standard column. When the only blank is the first byte, the first image carries just the
    // slash.
    const std::vector<Case> cases = {
        {"short", "tail", {last + "/ tail"}},
        {"blank at 64 is dropped", w64 + " next", {"CONTINUE  '&' / " + w64, last + "/ next"}},
        {"cut at the last blank",
         repeat('b', 50) + " " + repeat('c', 20),
         {"CONTINUE  '&' / " + repeat('b', 50), last + "/ " + repeat('c', 20)}},
        {"no blank: hard cut",
         repeat('d', 70),
         {"CONTINUE  '&' / " + repeat('d', 64), last + "/ dddddd"}},
        {"first byte the only blank",
         " " + repeat('e', 70),
         {at_column("CONTINUE  '&'", 32, "/"), "CONTINUE  '&' / " + repeat('e', 64),
          last + "/ eeeeee"}},
    };
    for (const Case& c : cases) {
        Bytes images;
        ASSERT_TRUE(format_continue_cards(images, c.text)) << c.name;
        EXPECT_EQ(lines(images), c.images) << c.name;
    }
    Bytes none;
    // An absent text appends no images.
    ASSERT_TRUE(format_continue_cards(none, std::nullopt));
    EXPECT_TRUE(none.empty());
}

TEST(PushOverflowCommentCards, AppendsCommentImages) {
    // Starts from one HISTORY card to show that overflow is appended after the existing images,
    // never in place of them.
    Bytes images = *format_commentary_cards("HISTORY", "h");
    // An absent overflow adds nothing, leaving the single card.
    ASSERT_TRUE(push_overflow_comment_cards(images, std::nullopt));
    EXPECT_EQ(images.size(), kCardLen);
    ASSERT_TRUE(push_overflow_comment_cards(images, std::string("more")));
    EXPECT_EQ(lines(images), (std::vector<std::string>{"HISTORY h", "COMMENT more"}));
}

}  // namespace
}  // namespace vexlo
