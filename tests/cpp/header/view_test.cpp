/*
 * Tests CardView, which reads a card image or a span of images. Its quick value() path is checked
 * against the full value_and_comment() parse on plain and near-miss integer and string cards.
 * Later tests cover CONTINUE strings with their comments joined, cards with no value, commentary
 * text, keyword normalisation, the commentary class, and views that a Header hands out. Each case
 * builds card bytes with the fixture's kv and card_bytes and wraps them in an OwnedView, so the
 * bytes stay in the test while views are taken and read.
 */
#include "header/view.hpp"

#include <gtest/gtest.h>

#include "header/header.hpp"
#include "header_fixture.hpp"

namespace vexlo {
namespace {

using testing::card_bytes;
using testing::kv;

// A view over exactly these images, as a lookup would hand it out.
struct OwnedView {
    // view() wraps these bytes in a fresh CardView on each call, and the tests keep the OwnedView
    // alive across every read made through such a view.
    Bytes bytes;
    CardView view() const { return CardView{bytes}; }
};

// Several texts give one view over all of them, which the long-string cases rely on to join
// CONTINUE pieces.
OwnedView view_of(std::initializer_list<std::string> texts) {
    return OwnedView{card_bytes(texts)};
}

// Each card's value() reads exactly as the full parse of value_and_comment() reads it.
void expect_value_agrees_with_full_parse(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        // Each text gets its own view, so one card is never read as the continuation of the card
        // before it.
        const OwnedView images = view_of({text});
        const std::optional<Value> fast = images.view().value();
        const std::optional<ValueAndComment> full = images.view().value_and_comment();
        // ASSERT returns from the helper on a mismatch, so neither optional is dereferenced when
        // only one of them holds a value.
        ASSERT_EQ(fast.has_value(), full.has_value()) << text;
        if (fast) {
            EXPECT_EQ(fast->debug(), full->value.debug()) << text;
        }
    }
}

// value() reads plain integer cards straight from their bytes; every card, plain or a near
// miss, must read exactly as the full parse of value_and_comment() reads it.
TEST(CardView, ValueAgreesWithTheFullParseOnIntegersAndNearMisses) {
    // Near misses sit beside each plain form: a plus sign, two tokens, a trailing dot, a lone or
    // spaced sign, and numbers of 18, 19 and 20 digits around the signed 64-bit limit. Also
    // included are commentary and HIERARCH keywords with an indicator, a tab or a missing blank
    // after '=', and a trailing NUL byte.
    const std::vector<std::string> texts = {
        kv("NAXIS", "                   2"),
        kv("NAXIS1", "-5 / a comment"),
        kv("BITPIX", "-32/tight comment"),
        kv("NAXIS2", "007"),
        kv("BIG", "123456789012345678"),
        kv("BIGGER", "1234567890123456789"),
        kv("HUGE", "12345678901234567890"),
        kv("PLUS", "+5"),
        kv("TWO", "5 6"),
        kv("REAL", "5."),
        kv("SIGN", "-"),
        kv("GAP", "- 5"),
        kv("EMPTY", ""),
        kv("EMPTYC", "/ only a comment"),
        kv("STR", "'5'"),
        kv("LOGIC", "T"),
        kv("NEGZERO", "-0"),
        "COMMENT = 5",
        "HISTORY = 5",
        "CONTINUE= 5",
        "HIERARCH= 5",
        "        = 5",
        "NOEQ      5",
        "TABS    =\t5",
        "NEG     =-12",
        "POS     =12",
        std::string("NUL     = 5") + '\0',
    };
    expect_value_agrees_with_full_parse(texts);
    // The text after the '/' does not reach the number, which reads as -5.
    EXPECT_EQ(view_of({kv("NAXIS1", "-5 / a comment")}).view().value()->integer, -5);
    // Without a blank in column 10 there is no value indicator: commentary, not NEG = 12.
    EXPECT_FALSE(view_of({"NEG     =-12"}).view().value());
}

// value() reads plain quoted strings straight from their bytes too; every string card, plain
// or a near miss, must read exactly as the full parse reads it.
TEST(CardView, ValueAgreesWithTheFullParseOnStringsAndNearMisses) {
    // String near misses: doubled quotes inside and at the end, an unterminated string, a trailing
    // '&', text or a '/' after the closing quote, control and non-ASCII bytes, lower-case,
    // reserved and invalid keywords, and a quote with no blank after '='.
    const std::vector<std::string> texts = {
        kv("XTENSION", "'IMAGE   '           / Image extension"),
        kv("EXTNAME", "'CCD1'"),
        kv("EMPTY", "''"),
        kv("BLANKS", "'    '"),
        kv("LEAD", "'  lead'"),
        kv("QUOTE", "'it''s'"),
        kv("ENDQ", "'end'''"),
        kv("OPEN", "'unterminated"),
        kv("AMP", "'long &'"),
        kv("AFTER", "'a' junk / comment"),
        kv("TIGHT", "'a'/c"),
        kv("SLASH", "'a/b' / c"),
        std::string("CTRL    = 'a\x01-b'"),
        std::string("AFTERC  = 'ab'\x01"),
        std::string("BEFORE  = \x01'ab'"),
        "TABS    =\t'ab'",
        "lower   = 'ab'",
        "comment = 'ab'",
        "end     = 'ab'",
        "KEY$    = 'ab'",
        "COMMENT = 'ab'",
        "CONTINUE= 'ab'",
        "HIERARCH A = 'ab'",
        "        = 'ab'",
        "NOEQ      'ab'",
        "NOBLANK ='ab'",
        std::string("HIGH    = '\xE9t\xE9'"),
    };
    expect_value_agrees_with_full_parse(texts);
    // Trailing blanks inside the quotes are dropped, so 'IMAGE   ' reads as IMAGE.
    EXPECT_EQ(view_of({kv("XTENSION", "'IMAGE   ' / x")}).view().value()->text, "IMAGE");
    // A doubled quote inside the string reads as one quote.
    EXPECT_EQ(view_of({kv("QUOTE", "'it''s'")}).view().value()->text, "it's");
}

TEST(CardView, LongStringsJoinAndCommentsConcatenate) {
    struct Case {
        const char* name;
        OwnedView images;
        Value value;
        std::optional<std::string> comment;
    };
    // Comment joining, worked: ' / one', ' / two' and ' /three' give one, two and three, joined
    // into 'one two three'. An empty first comment still takes its separator, so '' and 'x' give '
    // x'. After a closed first string the continuation's value is ignored, yet its comment still
    // joins. An image that is not a CONTINUE card is skipped.
    const std::vector<Case> cases = {
        {"three pieces", view_of({kv("LONG", "'abc&'"), "CONTINUE  'def&'", "CONTINUE  'ghi'"}),
         Value::make_string("abcdefghi"), std::nullopt},
        {"last piece keeps its '&'",
         view_of({kv("LONG", "'abc&'"), "CONTINUE  'def&'", "CONTINUE  'ghi&'"}),
         Value::make_string("abcdefghi&"), std::nullopt},
        {"comments joined with single blanks",
         view_of({kv("LONG", "'abc&' / one"), "CONTINUE  'def&' / two", "CONTINUE  'ghi' /three"}),
         Value::make_string("abcdefghi"), "one two three"},
        {"first comment from a continuation",
         view_of({kv("LONG", "'abc&'"), "CONTINUE  'def' / only"}), Value::make_string("abcdef"),
         "only"},
        {"empty comments still join", view_of({kv("LONG", "'a&' /"), "CONTINUE  'b' / x"}),
         Value::make_string("ab"), " x"},
        {"non-string piece adds only its comment",
         view_of({kv("LONG", "'abc&'"), "CONTINUE  123 / note", "CONTINUE  'def'"}),
         Value::make_string("abcdef"), "note"},
        {"piece after a closed string is ignored",
         view_of({kv("LONG", "'abc'"), "CONTINUE  'def' / c"}), Value::make_string("abc"), "c"},
        {"unparsable continuation image is skipped",
         view_of({kv("LONG", "'abc&'"), "HIERARCH=bad", "CONTINUE  'def'"}),
         Value::make_string("abcdef"), std::nullopt},
        {"a lone ampersand is dropped", view_of({kv("LONG", "'&'"), "CONTINUE  'x'"}),
         Value::make_string("x"), std::nullopt},
        {"unparsed value", view_of({kv("BAD", "abc / note")}), Value::make_unparsed("abc"), "note"},
        {"undefined value", view_of({kv("U", "")}), Value::make_undefined(), std::nullopt},
        {"hierarch", view_of({"HIERARCH ESO  TEL = 1.5 / c"}), Value::make_real(1.5), "c"},
    };
    // Every case is read four ways, value_and_comment(), value(), comment() and entry(), and all
    // of them must agree.
    for (const auto& c : cases) {
        CardView v = c.images.view();
        auto vc = v.value_and_comment();
        ASSERT_TRUE(vc) << c.name;
        EXPECT_EQ(vc->value, c.value) << c.name << ": " << vc->value.debug();
        EXPECT_EQ(vc->comment, c.comment) << c.name;
        // value() must give the joined string, not only the first card's piece.
        EXPECT_EQ(v.value(), c.value) << c.name;
        EXPECT_EQ(v.comment(), c.comment) << c.name;
        // entry() bundles keyword, value and comment, and its keyword must equal the view's own
        // keyword().
        auto e = v.entry();
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->keyword, v.keyword()) << c.name;
        EXPECT_EQ(e->value, c.value) << c.name;
        EXPECT_EQ(e->comment, c.comment) << c.name;
    }
}

// Commentary keywords, END, an unattached CONTINUE, an empty image, END followed by text and a
// broken HIERARCH each yield nothing from every value accessor.
TEST(CardView, NonValueCardsHaveNoValue) {
    for (const auto& images :
         {view_of({"COMMENT   text / x"}), view_of({"END"}), view_of({"CONTINUE  'abc'"}),
          view_of({""}), view_of({"END       junk"}), view_of({"HIERARCH=x = 1"})}) {
        CardView v = images.view();
        EXPECT_FALSE(v.value_and_comment()) << testing::text_of(v.bytes);
        EXPECT_FALSE(v.value());
        EXPECT_FALSE(v.comment());
        EXPECT_FALSE(v.entry());
    }
    // A value card without " / " has no comment.
    EXPECT_FALSE(view_of({kv("A", "1")}).view().comment());
}

// Commentary text starts after the 8-byte keyword field. For 'COMMENT   two blanks   ' that leaves
// '  two blanks   ', which keeps its leading blanks and loses the trailing ones.
TEST(CardView, CommentaryText) {
    OwnedView tab = view_of({"COMMENT  x\ty"});
    OwnedView ff = view_of({"HISTORY  a_b"});
    // Byte 10 is the '_' between 'a' and 'b', so the text read from column 8 becomes ' a', the
    // replaced byte as a blank, then 'b'.
    ff.bytes[10] = 0xFF;
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::string> text;
    };
    // Value and END cards give no commentary text, while a card that does not parse and an empty
    // view give an empty string rather than none.
    const std::vector<Case> cases = {
        {"leading blanks kept, trailing dropped", view_of({"COMMENT   two blanks   "}).bytes,
         "  two blanks"},
        {"tab becomes a blank", tab.bytes, " x y"},
        {"0xFF becomes a blank", ff.bytes, " a b"},
        {"blank keyword", view_of({"        free text"}).bytes, "free text"},
        {"no value indicator", view_of({"NOTE     = x"}).bytes, " = x"},
        {"unattached continuation", view_of({"CONTINUE  'abc' / c"}).bytes, "  'abc' / c"},
        {"empty text", view_of({"COMMENT"}).bytes, ""},
        {"value card", view_of({kv("A", "1")}).bytes, std::nullopt},
        {"END card", view_of({"END"}).bytes, std::nullopt},
        {"card that does not parse", view_of({"END       x"}).bytes, ""},
        {"empty view", Bytes{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CardView{c.bytes}.commentary_text(), c.text) << c.name;
    }
}

// keyword() upper-cases names and collapses runs of blanks inside a HIERARCH name. is_commentary()
// holds for commentary keywords, a blank keyword, an unattached CONTINUE, a broken HIERARCH and a
// keyword cut by a NUL, but not for END or an empty view.
TEST(CardView, KeywordAndCommentaryClass) {
    OwnedView nul = view_of({"AB"});
    // Byte 1 is the 'B', so the keyword field holds 'A' followed by a NUL.
    nul.bytes[1] = 0x00;
    struct Case {
        const char* name;
        Bytes bytes;
        std::string keyword;
        bool commentary;
    };
    const std::vector<Case> cases = {
        {"value card", view_of({kv("NAXIS", "2")}).bytes, "NAXIS", false},
        {"lower case", view_of({"naxis1  = 2"}).bytes, "NAXIS1", false},
        {"hierarch", view_of({"HIERARCH ESO DET   CHIP = 1"}).bytes, "HIERARCH ESO DET CHIP",
         false},
        {"broken hierarch", view_of({"HIERARCH=1"}).bytes, "HIERARCH", true},
        {"comment", view_of({"COMMENT   x"}).bytes, "COMMENT", true},
        {"comment with indicator", view_of({"COMMENT = 1"}).bytes, "COMMENT", true},
        {"blank keyword", view_of({"          x"}).bytes, "", true},
        {"unattached continuation", view_of({"CONTINUE  'x'"}).bytes, "CONTINUE", true},
        {"END", view_of({"END"}).bytes, "END", false},
        {"NUL in keyword", nul.bytes, "A", true},
        {"empty view", Bytes{}, "", false},
    };
    for (const auto& c : cases) {
        CardView v{c.bytes};
        EXPECT_EQ(v.keyword(), c.keyword) << c.name;
        EXPECT_EQ(v.is_commentary(), c.commentary) << c.name;
    }
}

// Header::get returns a view over OBJECT together with its CONTINUE card, so value and comment
// come out joined; get_all returns one view per COMMENT card.
TEST(CardView, ViewsFromAHeaderJoinTheirSpan) {
    Header h = testing::header_of({
        kv("OBJECT", "'first part &' / the target"),
        "CONTINUE  'second part' / continued",
        "COMMENT plain",
    });
    auto v = h.get("OBJECT");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value(), Value::make_string("first part second part"));
    EXPECT_EQ(v->comment(), "the target continued");
    EXPECT_FALSE(v->is_commentary());
    // A value card has no commentary text even when its view spans more than one image.
    EXPECT_FALSE(v->commentary_text());
    auto c = h.get_all("COMMENT");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].commentary_text(), "plain");
    EXPECT_FALSE(c[0].entry());
}

}  // namespace
}  // namespace vexlo
