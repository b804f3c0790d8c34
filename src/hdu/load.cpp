/*
 * Turns HDU `index` of a scanned file into a typed record chosen from its header: the index and
 * XTENSION pick an image, random groups, an ASCII or binary table, a tile-compressed image or a
 * conforming extension. load_hdu borrows the data section from the file, load_hdu_owned copies it,
 * and both go through hdu_over, which check_loads also runs on caller-given data to get the same
 * errors. A binary table whose header declares ZIMAGE is first built as a table and then offered
 * to CompressedImageHdu::from_bintable. The unread loaders build records from the header and the
 * stored data length alone, and the remaining functions compare stored bytes or look HDUs up by
 * EXTNAME and EXTVER.
 */
#include "hdu/load.hpp"

#include <algorithm>
#include <string>

#include "data/size.hpp"
#include "hdu/data_source.hpp"
#include "hdu/tile_params.hpp"
#include "header/block.hpp"

namespace vexlo {

namespace {

// The XTENSION text, or none when the card is missing, has no value or a non-string one.
std::optional<std::string> xtension_of(const Header& h) {
    // A missing card, a card without a value and a non-string value all give none, so callers
    // treat each one as an absent XTENSION.
    const std::optional<CardView> card = h.get("XTENSION");
    if (!card) return std::nullopt;
    std::optional<Value> value = card->value();
    if (!value || !value->is(Value::Kind::String)) return std::nullopt;
    return std::move(value->text);
}

template <class T>
Result<Hdu> wrap(Result<T> r) {
    // Any error from the typed constructor passes through as it is; only a success is wrapped as
    // an Hdu.
    if (!r) return fail(std::move(r).error());
    return Hdu{std::move(*r)};
}

// A table record over its data section, owned or borrowed.
template <class Table>
Result<Table> table_over(Header h, DataBuf data) {
    // Owned bytes move into the table; a borrowed buffer is passed as a span, so the table then
    // depends on the file's bytes staying alive.
    if (data.is_owned()) return Table::create(std::move(h), std::move(data).into_bytes());
    return Table::create_borrowed(std::move(h), data.span());
}

Result<Hdu> load_bintable(Header h, DataBuf data) {
    // Asked before `h` is moved into the table, after which it can no longer be read here.
    const bool candidate = declares_zimage(h);
    VEXLO_ASSIGN_OR_RETURN(BinTableHdu table,
                           table_over<BinTableHdu>(std::move(h), std::move(data)));
    if (candidate) {
        // A refusal leaves the table with us: it is then a plain binary table.
        Result<CompressedImageHdu> ci = CompressedImageHdu::from_bintable(std::move(table));
        if (ci) return Hdu{std::move(*ci)};
    }
    return Hdu{std::move(table)};
}

}  // namespace

bool is_image_hdu(const Header& h, std::size_t index) {
    // Index 0 is the primary HDU, which carries no XTENSION; it is an image unless it holds random
    // groups.
    if (index == 0) return !h.is_random_groups();
    const std::optional<std::string> xtension = xtension_of(h);
    return xtension && *xtension == "IMAGE";
}

bool may_be_tile_compressed(const Header& h, std::size_t index) {
    // The primary HDU never qualifies, even when its header declares ZIMAGE.
    if (index == 0 || !declares_zimage(h)) return false;
    const std::optional<std::string> xtension = xtension_of(h);
    return xtension && *xtension == "BINTABLE";
}

TableKind table_kind(const Header& h, std::size_t index) {
    if (index == 0) return TableKind::None;
    const std::optional<std::string> xtension = xtension_of(h);
    if (!xtension) return TableKind::None;
    if (*xtension == "TABLE") return TableKind::Ascii;
    // A BINTABLE that declares ZIMAGE gives None rather than Binary, so load_unread_bintable
    // leaves it to load_unread_tiles.
    if (*xtension == "BINTABLE" && !declares_zimage(h)) return TableKind::Binary;
    return TableKind::None;
}

namespace {

// The typed record of HDU `index` with this header over its data section.
Result<Hdu> hdu_over(Header h, std::size_t index, DataBuf data) {
    // The image test comes first, so at index 0 everything else is random groups and the XTENSION
    // lookup below runs only for extensions.
    if (is_image_hdu(h, index)) return wrap(ImageHdu::create(std::move(h), std::move(data)));
    if (index == 0) return wrap(RandomGroupsHdu::create(std::move(h), std::move(data)));
    std::optional<std::string> xtension = xtension_of(h);
    if (!xtension) return fail(Error::missing_mandatory("XTENSION"));
    if (*xtension == "TABLE") return wrap(table_over<AsciiTableHdu>(std::move(h), std::move(data)));
    if (*xtension == "BINTABLE") return load_bintable(std::move(h), std::move(data));
    // Any other XTENSION string becomes a conforming HDU that keeps its data and the XTENSION
    // text.
    return Hdu{ConformingHdu{std::move(h), std::move(data), std::move(*xtension)}};
}

}  // namespace

Result<Hdu> load_hdu(const FitsFile& file, std::size_t index) {
    VEXLO_ASSIGN_OR_RETURN(Header h, file.header(index));
    VEXLO_ASSIGN_OR_RETURN(const DataSource source, DataSource::of_file(file, index));
    // The whole data section as one view, which the record borrows.
    VEXLO_ASSIGN_OR_RETURN(const ByteSpan data, source.whole());
    return hdu_over(std::move(h), index, DataBuf::borrowed(data));
}

Result<std::optional<BinTableHdu>> load_unread_bintable(const FitsFile& file, std::size_t index,
                                                        Header h) {
    // The bound is checked before file.spans[index] is indexed.
    if (index >= file.len()) return fail(hdu_index_error(index, file.len()));
    if (table_kind(h, index) != TableKind::Binary) return std::optional<BinTableHdu>();
    VEXLO_ASSIGN_OR_RETURN(BinTableHdu table,
                           BinTableHdu::create_unread(std::move(h), file.spans[index].data_len));
    return std::optional<BinTableHdu>(std::move(table));
}

Result<std::optional<CompressedImageHdu>> load_unread_tiles(const FitsFile& file,
                                                            std::size_t index, Header h) {
    if (index >= file.len()) return fail(hdu_index_error(index, file.len()));
    if (!may_be_tile_compressed(h, index)) return std::optional<CompressedImageHdu>();
    VEXLO_ASSIGN_OR_RETURN(BinTableHdu table,
                           BinTableHdu::create_unread(std::move(h), file.spans[index].data_len));
    Result<CompressedImageHdu> ci = CompressedImageHdu::from_bintable(std::move(table));
    // A refusal is not an error here: none tells the caller to load the HDU through load_hdu,
    // which keeps it as a table.
    if (!ci) return std::optional<CompressedImageHdu>();
    return std::optional<CompressedImageHdu>(std::move(*ci));
}

Result<void> check_loads(const Header& h, std::size_t index, ByteSpan data) {
    // The record is built only for its checks and then dropped; the header is copied, since the
    // caller keeps `h`.
    VEXLO_TRY(hdu_over(h, index, DataBuf::borrowed(data)));
    return {};
}

Result<Hdu> load_hdu_owned(const FitsFile& file, std::size_t index) {
    VEXLO_ASSIGN_OR_RETURN(Header h, file.header(index));
    VEXLO_ASSIGN_OR_RETURN(const DataSource source, DataSource::of_file(file, index));
    // The data is copied out of the source, so the record owns it and does not depend on the
    // file's bytes.
    VEXLO_ASSIGN_OR_RETURN(Bytes data, source.copy());
    return hdu_over(std::move(h), index, DataBuf::owned(std::move(data)));
}

Result<Hdu> load_image_hdu(const FitsFile& file, std::size_t index) {
    VEXLO_ASSIGN_OR_RETURN(Hdu hdu, load_hdu(file, index));
    if (hdu.kind() == Hdu::Kind::Image || hdu.kind() == Hdu::Kind::CompressedImage) return hdu;
    if (auto* table = std::get_if<BinTableHdu>(&hdu.value)) {
        const std::optional<std::string> xt = xtension_of(table->header);
        // A ZIMAGE table that reaches here was refused in load_bintable; asking from_bintable
        // again returns its own error instead of the generic mismatch below.
        if (index > 0 && xt && *xt == "BINTABLE" && declares_zimage(table->header)) {
            // The Z keywords did not describe an image when loaded: say why.
            VEXLO_ASSIGN_OR_RETURN(CompressedImageHdu ci,
                                   CompressedImageHdu::from_bintable(std::move(*table)));
            return Hdu{std::move(ci)};
        }
    }
    return fail(Error::hdu_mismatch("IMAGE or compressed-IMAGE", hdu.debug_prefix(64)));
}

std::optional<std::string> lookup_extname(const Header& h) {
    const std::optional<Value> v = h.get_value("EXTNAME");
    // Text kept unparsed counts as a name, like a string.
    if (!v || !(v->is(Value::Kind::String) || v->is(Value::Kind::Unparsed))) return std::nullopt;
    return v->text;
}

std::int64_t lookup_extver(const Header& h) {
    const std::optional<Value> v = h.get_value("EXTVER");
    // A missing card and any value that is neither integer nor logical both give version 1.
    if (!v) return 1;
    if (v->is(Value::Kind::Integer)) return v->integer;
    if (v->is(Value::Kind::Logical)) return v->logical ? 1 : 0;
    return 1;
}

bool stored_header_is(const FitsFile& file, std::size_t index, const Header& h) {
    // Both vectors are checked, since the header and its span are read from separate records.
    if (index >= file.headers.size() || index >= file.spans.size()) return false;
    // The header blocks as the file holds them now, as a copy of the HDU takes them: a patch
    // restamps its sums there, and another writer may have put a card there since the scan.
    Bytes stored(file.headers[index].size());
    // The header blocks end exactly where the data begins, so reading stored.size() bytes back
    // from data_offset gets them; a failed read counts as a mismatch.
    if (!file.source->read_at(file.spans[index].data_offset - stored.size(), stored)) return false;
    // The stored blocks are the cards, END and blanks to the block's end; anything else after
    // END is not what writing these cards gives.
    const Bytes& cards = h.bytes();
    // The stored length must be the card bytes plus one card for END, padded to whole blocks;
    // extra cards or missing blocks fail here.
    if (stored.size() != padded_len(cards.size() + kCardLen)) return false;
    if (!std::equal(cards.begin(), cards.end(), stored.begin())) return false;
    static constexpr std::string_view kEnd = "END";
    const auto tail = stored.begin() + static_cast<std::ptrdiff_t>(cards.size());
    if (!std::equal(kEnd.begin(), kEnd.end(), tail)) return false;
    // tail + 3 skips the letters END; the rest of the END card and all block fill after it must be
    // spaces.
    return std::all_of(tail + 3, stored.end(), [](std::uint8_t b) { return b == ' '; });
}

bool header_declares_stored(const FitsFile& file, std::size_t index, const Header& h) {
    // Compares only lengths: the size `h` declares against the unpadded data length recorded at
    // scan time.
    return index < file.spans.size() && data_section_size(h) == file.spans[index].data_len;
}

bool stored_data_is(const FitsFile& file, std::size_t index, ByteSpan data) {
    if (index >= file.spans.size() || file.spans[index].data_len != data.size()) return false;
    const Result<DataSource> source = DataSource::of_file(file, index);
    if (!source) return false;
    // Compared piece by piece, at most 1 MiB each, with one scratch buffer reused, so no copy of
    // the whole section is made.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    Bytes scratch;
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
        const std::size_t n = std::min(kPiece, data.size() - at);
        const Result<ByteSpan> piece = source->block(at, n, scratch);
        // The first piece that fails to read or differs ends the walk with false.
        if (!piece || !std::equal(piece->begin(), piece->end(),
                                  data.begin() + static_cast<std::ptrdiff_t>(at))) {
            return false;
        }
    }
    return true;
}

bool matches_extname(const Header& h, std::string_view name, std::optional<std::int64_t> ver) {
    const std::optional<std::string> found = lookup_extname(h);
    if (!found || *found != name) return false;
    return !ver || lookup_extver(h) == *ver;
}

Result<Hdu> hdu_by_extname(const FitsFile& file, std::string_view name,
                           std::optional<std::int64_t> extver) {
    const auto it = file.extnames.find(name);
    const auto not_found = [&] {
        std::string msg = "no HDU with EXTNAME = `" + std::string(name) + "`";
        if (extver) msg += " and EXTVER = " + std::to_string(*extver);
        return fail(Error::header(std::move(msg)));
    };
    // A name listed with no indices is treated as unknown.
    if (it == file.extnames.end() || it->second.empty()) return not_found();
    // Without a version, the first index listed for the name wins and EXTVER is not read.
    if (!extver) return load_hdu(file, it->second.front());
    for (const std::size_t index : it->second) {
        VEXLO_ASSIGN_OR_RETURN(const Header h, file.header(index));
        std::int64_t v = 1;
        // Only an integer EXTVER is used here; any other value or no card counts as 1.
        if (const std::optional<Value> ev = h.get_value("EXTVER");
            ev && ev->is(Value::Kind::Integer)) {
            v = ev->integer;
        }
        if (v == *extver) return load_hdu(file, index);
    }
    // No listed HDU had the requested version.
    return not_found();
}

}  // namespace vexlo
