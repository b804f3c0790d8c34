// The keywords the binary table of a tile-compressed image defines itself: the one list of
// them. The header's keyword class (is_tile_table_keyword), the Z names image cards take in
// such a table (tile_table_name_of) and the keyword constants the tile description reads and
// writes (hdu/tile_params) all follow from it.
//
// Adding a keyword: one row below. A keyword the tile description reads or writes is then
// named through its constant (tile_keyword::ZIMAGE, ...), so a keyword missing from the list
// does not compile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vexlo {

// How a keyword of the list is written: alone, as a root followed by an index of decimal
// digits, or either way (ZNAXIS and ZNAXISn).
enum class TileKeywordForm : std::uint8_t { Whole, Indexed, WholeAndIndexed };

// One row per keyword: the keyword (an indexed one as its root), its form, and for an image
// card the table keeps under a Z name (its own name would clash with the table's structure, or
// BLANK, the null of the image's stored integers rather than of the table's), that card's
// keyword. The tile description neither reads nor writes ZMASKCMP, ZHECKSUM and ZDATASUM, yet a
// tile table defines them itself, so a user's card of such a name is not carried into one.
#define VEXLO_TILE_TABLE_KEYWORDS(X) \
    X(ZIMAGE, Whole, "")             \
    X(ZCMPTYPE, Whole, "")           \
    X(ZBITPIX, Whole, "")            \
    X(ZNAXIS, WholeAndIndexed, "")   \
    X(ZTILE, Indexed, "")            \
    X(ZNAME, Indexed, "")            \
    X(ZVAL, Indexed, "")             \
    X(ZQUANTIZ, Whole, "")           \
    X(ZDITHER0, Whole, "")           \
    X(ZSCALE, Whole, "")             \
    X(ZZERO, Whole, "")              \
    X(ZBLANK, Whole, "BLANK")        \
    X(ZMASKCMP, Whole, "")           \
    X(ZSIMPLE, Whole, "SIMPLE")      \
    X(ZTENSION, Whole, "XTENSION")   \
    X(ZEXTEND, Whole, "EXTEND")      \
    X(ZBLOCKED, Whole, "BLOCKED")    \
    X(ZPCOUNT, Whole, "PCOUNT")      \
    X(ZGCOUNT, Whole, "GCOUNT")      \
    X(ZHECKSUM, Whole, "")           \
    X(ZDATASUM, Whole, "")           \
    X(TFIELDS, Whole, "")            \
    X(THEAP, Whole, "")              \
    X(TTYPE, Indexed, "")            \
    X(TFORM, Indexed, "")            \
    X(TUNIT, Indexed, "")            \
    X(TDIM, Indexed, "")             \
    X(TSCAL, Indexed, "")            \
    X(TZERO, Indexed, "")            \
    X(TNULL, Indexed, "")            \
    X(TDISP, Indexed, "")            \
    X(TBCOL, Indexed, "")            \
    X(TCTYP, Indexed, "")            \
    X(TCUNI, Indexed, "")            \
    X(TCRPX, Indexed, "")            \
    X(TCRVL, Indexed, "")            \
    X(TCDLT, Indexed, "")            \
    X(TRPOS, Indexed, "")

// The keywords by name, for the code that reads and writes them: tile_keyword::ZCMPTYPE is
// "ZCMPTYPE", tile_keyword::ZTILE the root "ZTILE".
namespace tile_keyword {
#define VEXLO_TILE_KEYWORD_NAME(KEY, ...) inline constexpr std::string_view KEY = #KEY;
VEXLO_TILE_TABLE_KEYWORDS(VEXLO_TILE_KEYWORD_NAME)
#undef VEXLO_TILE_KEYWORD_NAME
}  // namespace tile_keyword

struct TileTableKeyword {
    std::string_view keyword;
    TileKeywordForm form;
    std::string_view image_keyword;  // empty unless the row keeps an image card
};

inline constexpr std::array kTileTableKeywords{
#define VEXLO_TILE_KEYWORD_ROW(KEY, FORM, IMAGE) \
    TileTableKeyword{tile_keyword::KEY, TileKeywordForm::FORM, IMAGE},
    VEXLO_TILE_TABLE_KEYWORDS(VEXLO_TILE_KEYWORD_ROW)
#undef VEXLO_TILE_KEYWORD_ROW
};

namespace detail {
// No keyword twice, and no image card kept under two names or under an indexed one.
constexpr bool tile_keywords_distinct() {
    for (std::size_t i = 0; i < kTileTableKeywords.size(); ++i) {
        const TileTableKeyword& a = kTileTableKeywords[i];
        if (!a.image_keyword.empty() && a.form != TileKeywordForm::Whole) return false;
        for (std::size_t j = i + 1; j < kTileTableKeywords.size(); ++j) {
            const TileTableKeyword& b = kTileTableKeywords[j];
            if (a.keyword == b.keyword) return false;
            if (!a.image_keyword.empty() && a.image_keyword == b.image_keyword) return false;
        }
    }
    return true;
}
}  // namespace detail
static_assert(detail::tile_keywords_distinct());

// The keyword an image card goes under in a tile table: the Z name of a card the list keeps
// (SIMPLE, XTENSION, EXTEND, PCOUNT, GCOUNT, BLOCKED, BLANK); any other keyword as it is.
constexpr std::string_view tile_table_name_of(std::string_view image_keyword) {
    for (const TileTableKeyword& row : kTileTableKeywords) {
        if (!row.image_keyword.empty() && row.image_keyword == image_keyword) return row.keyword;
    }
    return image_keyword;
}

}  // namespace vexlo
