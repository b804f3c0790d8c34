// Fixed keyword classes: cards writers compute themselves, and cards the binary table of a
// tile-compressed image defines itself (their list is header/tile_keywords.hpp).
#include <algorithm>
#include <array>

#include "header/header.hpp"
#include "header/tile_keywords.hpp"
#include "util/text.hpp"

namespace vexlo {

namespace {

// One or more ASCII digits and nothing else.
bool all_digits(std::string_view s) {
    // An empty remainder fails, so a bare root such as "NAXIS" never counts as an indexed keyword;
    // kStructural lists it separately.
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Exact byte comparison: letter case and surrounding blanks must already match.
template <std::size_t N>
bool one_of(std::string_view keyword, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), keyword) != names.end();
}

// The cards that give the data's kind and shape.
constexpr std::array<std::string_view, 9> kStructural = {
    "END", "SIMPLE", "BITPIX", "EXTEND", "PCOUNT", "GCOUNT", "GROUPS", "XTENSION", "NAXIS",
};

// Further cards writers compute themselves.
constexpr std::array<std::string_view, 3> kComputed = {"TFIELDS", "CHECKSUM", "DATASUM"};

}  // namespace

// Neither trims nor caps the digit count, so "NAXIS1000" is reserved though not structural;
// TFIELDS, CHECKSUM and DATASUM are reserved only.
bool is_reserved_keyword(std::string_view keyword) {
    return one_of(keyword, kStructural) || one_of(keyword, kComputed) ||
           is_indexed_keyword(keyword, "NAXIS");
}

bool is_structural_keyword(std::string_view keyword) {
    const std::string_view k = trim_ws(keyword);
    if (one_of(k, kStructural)) return true;
    // The root takes five of the eight bytes, leaving one to three digits: "NAXIS999" passes,
    // "NAXIS1000" fails.
    return is_indexed_keyword(k, "NAXIS") && k.size() <= 8;  // NAXIS1 .. NAXIS999
}

bool is_tile_table_keyword(std::string_view keyword) {
    return std::any_of(kTileTableKeywords.begin(), kTileTableKeywords.end(),
                       [&](const TileTableKeyword& row) {
                           // A Whole row matches only the exact name, an Indexed row only root
                           // plus digits; any other form matches both ways.
                           const bool whole = row.form != TileKeywordForm::Indexed;
                           const bool indexed = row.form != TileKeywordForm::Whole;
                           return (whole && keyword == row.keyword) ||
                                  (indexed && is_indexed_keyword(keyword, row.keyword));
                       });
}

std::vector<std::string> Header::tile_table_keywords() const {
    const Layout& l = layout();
    std::vector<std::string> out;
    for (std::size_t n = 0; n < l.spans.size(); ++n) {
        ByteSpan span = view_at(n).bytes;
        if (span.size() < kCardLen) continue;
        ByteSpan first = span.first(kCardLen);
        // Only a span's first image is classified, so the continuation images of a long card never
        // add keywords.
        CardKind kind = card_kind(first, true);
        if (kind != CardKind::End && kind != CardKind::Value) continue;
        std::string key = card_keyword(first, true);
        if (is_tile_table_keyword(key)) out.push_back(std::move(key));
    }
    return out;
}

bool is_indexed_keyword(std::string_view keyword, std::string_view root) {
    // With root "TFORM": "TFORM10" gives true, while "TFORM" and "TFORMX1" give false.
    return keyword.starts_with(root) && all_digits(keyword.substr(root.size()));
}

std::string indexed_keyword(std::string_view root, std::uint64_t n) {
    std::string keyword(root);
    // std::to_string writes no leading zeros: ("NAXIS", 2) gives "NAXIS2".
    keyword += std::to_string(n);
    return keyword;
}

}  // namespace vexlo
