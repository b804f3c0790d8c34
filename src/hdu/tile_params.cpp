/*
 * Turns the tile-compression cards of a compressed-image binary table (ZIMAGE, ZBITPIX, ZNAXISn,
 * ZTILEn, ZCMPTYPE, ZQUANTIZ, the ZNAMEi/ZVALi pairs and the scaling cards or columns) into a
 * checked TileParams, and writes a TileParams back out as those cards through a CardSink.
 * read_tile_params runs in a fixed order: it checks ZIMAGE, then the pixel type and axes, then
 * quantisation, then the parameters of the chosen algorithm. Quantisation decides the effective
 * pixel type, and the Rice and PLIO checks depend on that type. CompressedImageHdu::from_bintable
 * is the entry point that wraps a table once its parameters pass.
 */
#include "hdu/tile_params.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "hdu/compressed_image.hpp"
#include "hdu/tile_grid.hpp"
#include "util/number.hpp"
#include "util/text.hpp"

namespace vexlo {

namespace {

// The algorithms that keep every bit of a pixel, the only ones floats may use unquantised.
bool is_lossless(std::optional<Compression::Kind> kind) {
    // An unknown algorithm (nullopt) counts as lossy, so unquantised floats with an unknown
    // ZCMPTYPE fail with the lossless-float error rather than the unsupported-algorithm one.
    return kind && compression_facts(*kind).lossless;
}

// The ZQUANTIZ of each dither method.
constexpr std::pair<DitherMethod, std::string_view> kDitherNames[] = {
    {DitherMethod::NoDither, "NO_DITHER"},
    {DitherMethod::Subtractive1, "SUBTRACTIVE_DITHER_1"},
    {DitherMethod::Subtractive2, "SUBTRACTIVE_DITHER_2"},
};

// A method missing from kDitherNames falls back to the NO_DITHER name instead of failing.
std::string_view dither_name(DitherMethod method) {
    for (const auto& [m, name] : kDitherNames) {
        if (m == method) return name;
    }
    return kDitherNames[0].second;
}

// Matches names case-insensitively and returns the first match; `slot` is written only on a match.
// The pointer stays valid only while `columns` is unchanged.
const BinColumn* column_named(const std::vector<BinColumn>& columns, std::string_view name,
                              std::size_t& slot) {
    for (std::size_t k = 0; k < columns.size(); ++k) {
        if (ascii_iequal(columns[k].name, name)) {
            slot = k;
            return &columns[k];
        }
    }
    return nullptr;
}

// A label for errors that names the column by its index; it is not a header keyword.
std::string tform_keyword(const BinColumn& c) {
    return "TFORM(col " + std::to_string(c.index) + ")";
}

// Visits the ZNAMEi/ZVALi pairs in order until the first missing ZNAMEi; `apply` gets the
// trimmed name and the ZVALi keyword, and returns an error to stop.
template <class F>
Result<void> scan_parameters(const Header& h, F&& apply) {
    // Only a missing ZNAMEi stops the scan, so pairs after a gap in the numbering are never seen;
    // the scan never goes past index 999.
    for (int i = 1; i <= 999; ++i) {
        const std::optional<std::string> name =
            h.get_str(indexed_keyword(tile_keyword::ZNAME, i));
        if (!name) break;
        VEXLO_TRY(apply(trim_ws(*name), indexed_keyword(tile_keyword::ZVAL, i)));
    }
    return {};
}

// Returns false for no quantisation, true for a known dither name on a floating image, and nullopt
// with `error` set otherwise. `method` is written before the floating check, so the caller must
// ignore it on nullopt.
std::optional<bool> read_quantize(std::string_view zq, bool floating, std::int64_t zbitpix,
                                  DitherMethod& method, Result<void>& error) {
    // An empty ZQUANTIZ or NONE turns quantisation off, even when ZSCALE or ZZERO cards or columns
    // are present.
    if (zq.empty() || zq == "NONE") return false;
    const auto* named = std::find_if(std::begin(kDitherNames), std::end(kDitherNames),
                                     [&](const auto& d) { return d.second == zq; });
    if (named == std::end(kDitherNames)) {
        error = fail(Error::non_standard(
            "ZQUANTIZ=`" + std::string(zq) +
            "` not supported (expected NONE, NO_DITHER, SUBTRACTIVE_DITHER_1 or "
            "SUBTRACTIVE_DITHER_2)"));
        return std::nullopt;
    }
    method = named->first;
    if (!floating) {
        error = fail(Error::header("ZQUANTIZ requires a floating-point ZBITPIX, got " +
                                   std::to_string(zbitpix)));
        return std::nullopt;
    }
    return true;
}

// Whether a ZSCALE or ZZERO column or keyword is present: without ZQUANTIZ, that is what
// tells quantised floats from floats stored as they are.
bool has_quantize_card(const Header& h, const std::vector<BinColumn>& columns) {
    // `slot` is only scratch for column_named; only whether a match exists matters here.
    std::size_t slot = 0;
    for (const std::string_view name : {tile_keyword::ZSCALE, tile_keyword::ZZERO}) {
        if (column_named(columns, name, slot) || h.get(name)) return true;
    }
    return false;
}

// HCOMPRESS codes each tile as a 2-D array: at most two axes of a tile may be longer than 1.
bool tiles_are_planes(const std::vector<std::uint64_t>& axes,
                      const std::vector<std::uint64_t>& tile) {
    // A bytepix of 1 is enough because only the tile lengths are used. make_tile_grid turns a tile
    // length of 0, or one past its axis, into the whole axis. For example, axes (100,100,3) with
    // tiles (100,100,1) give two long axes and pass; tiles (0,100,3) give 100,100,3, which is
    // three long axes, and fail.
    const TileGrid grid = make_tile_grid(axes, tile, 1);
    const auto long_axes =
        std::count_if(grid.tile.begin(), grid.tile.end(), [](std::uint64_t t) { return t > 1; });
    return long_axes <= 2;
}

// ZNAMEi and ZVALi.
Result<void> put_parameter(CardSink& out, int i, std::string_view name, std::int64_t value,
                           std::string_view comment) {
    // ZNAMEi carries the comment and ZVALi is written without one.
    VEXLO_TRY(out.text(indexed_keyword(tile_keyword::ZNAME, i), name, std::string(comment)));
    return out.integer(indexed_keyword(tile_keyword::ZVAL, i), value);
}

// The image's SIMPLE = T or its XTENSION, kept as ZSIMPLE or ZTENSION.
Result<void> write_image_kind(const Header& image, CardSink& out) {
    const std::optional<Value> simple = image.get_value("SIMPLE");
    const std::optional<Value> xtension = image.get_value("XTENSION");
    // SIMPLE = T takes precedence over XTENSION. A header with neither card, or with cards of
    // other types, gets no ZSIMPLE or ZTENSION.
    if (simple && simple->is(Value::Kind::Logical) && simple->logical) {
        return out.put(tile_table_name_of("SIMPLE"), Value::make_logical(true),
                       "conforms to FITS standard");
    }
    if (xtension && xtension->is(Value::Kind::String)) {
        return out.text(tile_table_name_of("XTENSION"), xtension->text, "original extension type");
    }
    return {};
}

// The image's EXTEND, PCOUNT and GCOUNT, kept as ZEXTEND, ZPCOUNT and ZGCOUNT.
Result<void> write_image_counts(const Header& image, CardSink& out) {
    // Only a logical EXTEND and integer PCOUNT and GCOUNT are kept; values of any other type are
    // dropped without an error.
    if (const std::optional<Value> v = image.get_value("EXTEND");
        v && v->is(Value::Kind::Logical)) {
        VEXLO_TRY(out.put(tile_table_name_of("EXTEND"), *v));
    }
    for (const std::string_view from : {"PCOUNT", "GCOUNT"}) {
        if (const std::optional<Value> v = image.get_value(from);
            v && v->is(Value::Kind::Integer)) {
            VEXLO_TRY(out.put(tile_table_name_of(from), *v));
        }
    }
    return {};
}

Result<void> write_algorithm(const TileParams& p, CardSink& out) {
    // Rice writes BLOCKSIZE and BYTEPIX as pairs 1 and 2. BYTEPIX comes from internal_bp, which
    // read_rice_params requires to equal the effective pixel size. HCOMPRESS writes SCALE as an
    // integer, so a real SCALE that was read as 0 is written back as 0.
    switch (p.cmptype.kind) {
        case Compression::Kind::Rice1:
            VEXLO_TRY(
                put_parameter(out, 1, "BLOCKSIZE", p.cmptype.blocksize, "pixels per Rice block"));
            return put_parameter(out, 2, "BYTEPIX", static_cast<std::int64_t>(p.internal_bp),
                                 "bytes per pixel");
        case Compression::Kind::Hcompress1:
            VEXLO_TRY(put_parameter(out, 1, "SCALE", p.cmptype.scale, "H-transform scale factor"));
            return put_parameter(out, 2, "SMOOTH", p.cmptype.smooth ? 1 : 0,
                                 "smoothing on decoding");
        case Compression::Kind::Gzip1:
        case Compression::Kind::Gzip2:
        case Compression::Kind::Plio1:
        case Compression::Kind::None:
            return {};
    }
    // Reached only for a kind value outside the listed enumerators.
    return {};
}

Result<void> write_quantize(const TileParams& p, CardSink& out) {
    // An unquantised float image gets an explicit ZQUANTIZ = NONE. Otherwise a written ZSCALE or
    // ZZERO would make has_quantize_card treat it as quantised on reading. Integer images get no
    // ZQUANTIZ.
    if (!p.quantize) {
        if (is_float(p.bitpix)) {
            return out.text(tile_keyword::ZQUANTIZ, "NONE", "no quantization (raw IEEE bytes)");
        }
        return {};
    }
    const QuantizeInfo& q = *p.quantize;
    VEXLO_TRY(
        out.text(tile_keyword::ZQUANTIZ, dither_name(q.dither), "quantization dither method"));
    // ZDITHER0 is written whenever the image is quantised, NO_DITHER included.
    VEXLO_TRY(out.integer(tile_keyword::ZDITHER0, q.dither_seed, "dither seed offset"));
    // A value kept in a column of the table has no card.
    if (q.blank.kind == TileValue<std::int32_t>::Kind::Constant) {
        VEXLO_TRY(out.integer(tile_keyword::ZBLANK, q.blank.value, "undefined-pixel sentinel"));
    }
    if (q.scale.kind == TileValue<double>::Kind::Constant) {
        VEXLO_TRY(out.put(tile_keyword::ZSCALE, Value::make_real(q.scale.value)));
    }
    if (q.zero.kind == TileValue<double>::Kind::Constant) {
        VEXLO_TRY(out.put(tile_keyword::ZZERO, Value::make_real(q.zero.value)));
    }
    return {};
}

}  // namespace

// Only a logical T counts; a string or an integer ZIMAGE does not declare a compressed image.
bool declares_zimage(const Header& header) {
    const std::optional<Value> v = header.get_value(tile_keyword::ZIMAGE);
    return v && v->is(Value::Kind::Logical) && v->logical;
}

std::string_view compression_name(Compression::Kind kind) {
    return compression_facts(kind).name;
}

// RICE_ONE is accepted as another name for Rice1 before the table is searched. Matching is exact
// and case-sensitive; callers trim the name first.
std::optional<Compression::Kind> compression_named(std::string_view name) {
    if (name == "RICE_ONE") return Compression::Kind::Rice1;
    for (const CompressionFacts& row : kCompressions) {
        if (row.name == name) return row.kind;
    }
    return std::nullopt;
}

// A column of that name takes precedence over a keyword, and it must be a scalar I32, I64, F32 or
// F64 column, recorded by its position in `columns`. When there is neither a column nor a keyword,
// the call fails, so a quantised image needs both ZSCALE and ZZERO in one form or the other.
Result<TileValue<double>> read_tile_value(const Header& header,
                                          const std::vector<BinColumn>& columns,
                                          std::string_view name) {
    std::size_t slot = 0;
    if (const BinColumn* c = column_named(columns, name, slot)) {
        switch (c->format.kind) {
            case BinKind::I32:
            case BinKind::I64:
            case BinKind::F32:
            case BinKind::F64:
                return TileValue<double>::from_column(slot);
            default:
                return fail(
                    Error::value(tform_keyword(*c),
                                 std::string(name) + " column must be a scalar float/integer"));
        }
    }
    const std::optional<double> v = header.get_f64(name);
    if (!v) return fail(Error::missing_mandatory(std::string(name)));
    return TileValue<double>::constant(*v);
}

// Any integer column kind is taken. With no column and no keyword, the constant default below is
// used rather than an error.
Result<TileValue<std::int32_t>> read_zblank(const Header& header,
                                            const std::vector<BinColumn>& columns) {
    std::size_t slot = 0;
    if (const BinColumn* c = column_named(columns, tile_keyword::ZBLANK, slot)) {
        if (is_integer_kind(c->format.kind)) return TileValue<std::int32_t>::from_column(slot);
        return fail(Error::value(tform_keyword(*c), "ZBLANK column must be a scalar integer"));
    }
    const std::optional<std::int64_t> v = header.get_i64(tile_keyword::ZBLANK);
    if (!v) return TileValue<std::int32_t>::constant(-2147483647);
    // The value keeps its low 32 bits, so a ZBLANK of 4294967295 becomes -1, and values outside
    // the 32-bit range wrap instead of failing.
    return TileValue<std::int32_t>::constant(
        static_cast<std::int32_t>(static_cast<std::uint32_t>(*v)));
}

// Quantised floats reach here as I32, so they pass the size check. BLOCKSIZE defaults to 32 and
// must be at least 1. BYTEPIX, if given, must equal the effective size; for example, 4 for a
// quantised -32 image. ZNAMEi entries other than these two are ignored.
Result<std::uint32_t> read_rice_params(const Header& header, Bitpix effective) {
    if (effective != Bitpix::U8 && effective != Bitpix::I16 && effective != Bitpix::I32) {
        return fail(Error::non_standard(
            "RICE_1 requires an effective integer pixel size of 1/2/4 bytes; got effective "
            "BITPIX=" +
            std::to_string(bitpix_value(effective))));
    }
    const std::int64_t bytepix = static_cast<std::int64_t>(bytes_per_pixel(effective));
    std::uint32_t blocksize = 32;
    VEXLO_TRY(scan_parameters(
        header, [&](std::string_view name, const std::string& zval) -> Result<void> {
            if (name != "BYTEPIX" && name != "BLOCKSIZE") return {};
            VEXLO_ASSIGN_OR_RETURN(const std::int64_t v, header.require_i64(zval));
            if (name == "BYTEPIX") {
                if (v != bytepix) {
                    return fail(Error::non_standard(
                        "RICE BYTEPIX=" + std::to_string(v) +
                        " does not match effective |BITPIX|/8=" + std::to_string(bytepix)));
                }
            } else if (v < 1) {
                return fail(
                    Error::value(zval, "RICE BLOCKSIZE must be > 0, got " + std::to_string(v)));
            } else {
                blocksize = static_cast<std::uint32_t>(v);
            }
            return {};
        }));
    return blocksize;
}

// A real SCALE is only range-checked and then stored as 0. An integer SCALE must lie in 0 to
// 2147483647 and is kept. SMOOTH may be a logical or an integer, where any nonzero integer means
// on. Later pairs overwrite earlier ones.
Result<Compression> read_hcompress_params(const Header& header) {
    Compression c;
    c.kind = Compression::Kind::Hcompress1;
    VEXLO_TRY(scan_parameters(
        header, [&](std::string_view name, const std::string& zval) -> Result<void> {
            if (name != "SMOOTH" && name != "SCALE") return {};
            if (name == "SCALE") {
                // The standard compressor writes SCALE as a real: its scale relative to the
                // image noise, not the factor stored in the stream, so a real value only passes
                // when it is a number and is not checked against the stream.
                const std::optional<Value> real = header.get_value(zval);
                if (real && real->is(Value::Kind::Real)) {
                    // Because the comparison is negated, a NaN SCALE fails as well as an
                    // out-of-range one.
                    if (!(real->real >= 0.0 && real->real <= 2147483647.0)) {
                        return fail(Error::value(zval, "HCOMPRESS SCALE out of range: " +
                                                           format_real_plain(real->real)));
                    }
                    c.scale = 0;
                    return {};
                }
            }
            if (name == "SMOOTH") {
                // Writers store the flag as a logical as well as an integer: T is 1, F is 0.
                const std::optional<Value> flag = header.get_value(zval);
                if (flag && flag->is(Value::Kind::Logical)) {
                    c.smooth = flag->logical;
                    return {};
                }
            }
            // Reached by integer values, and by SCALE or SMOOTH values of any other type, which
            // are left for require_i64 to accept or refuse.
            VEXLO_ASSIGN_OR_RETURN(const std::int64_t v, header.require_i64(zval));
            if (name == "SMOOTH") {
                c.smooth = v != 0;
            } else if (v < 0 || v > 2147483647) {
                return fail(
                    Error::value(zval, "HCOMPRESS SCALE out of range: " + std::to_string(v)));
            } else {
                c.scale = static_cast<std::int32_t>(v);
            }
            return {};
        }));
    return c;
}

// Pixel-type and axis errors are reported before any compression error. Quantisation is settled
// before the algorithm is checked, because the effective pixel type depends on it.
Result<TileParams> read_tile_params(const Header& h, const std::vector<BinColumn>& columns) {
    if (!declares_zimage(h)) {
        return fail(
            Error::hdu_mismatch("compressed image (ZIMAGE = T)", "BINTABLE without ZIMAGE"));
    }
    VEXLO_ASSIGN_OR_RETURN(const std::int64_t zbitpix, h.require_i64(tile_keyword::ZBITPIX));
    VEXLO_ASSIGN_OR_RETURN(const Bitpix bitpix, from_bitpix(zbitpix));
    VEXLO_ASSIGN_OR_RETURN(const std::int64_t znaxis, h.require_i64(tile_keyword::ZNAXIS));
    // A ZNAXIS outside 0 to 999 is refused before any ZNAXISn is read, which bounds the loop
    // below.
    if (znaxis < 0 || znaxis > 999) {
        return fail(Error::value(std::string(tile_keyword::ZNAXIS),
                                 "ZNAXIS=" + std::to_string(znaxis) + " out of range"));
    }
    std::vector<std::uint64_t> axes, tile;
    for (std::int64_t n = 1; n <= znaxis; ++n) {
        const std::string zn = indexed_keyword(tile_keyword::ZNAXIS, n);
        VEXLO_ASSIGN_OR_RETURN(const std::int64_t len, h.require_i64(zn));
        if (len < 0) return fail(Error::value(zn, "must be >= 0"));
        axes.push_back(static_cast<std::uint64_t>(len));
        const std::string zt = indexed_keyword(tile_keyword::ZTILE, n);
        // A missing ZTILE1 defaults to the whole first axis and every other missing ZTILEn
        // defaults to 1, giving one tile per row. For example, a 100 by 50 image with no ZTILE
        // cards gives 50 tiles of 100 by 1.
        const std::int64_t t = h.get_i64(zt).value_or(n == 1 ? len : 1);
        if (t < 0) return fail(Error::value(zt, "must be >= 0"));
        tile.push_back(static_cast<std::uint64_t>(t));
    }
    const std::optional<std::string> zcmp = h.get_str(tile_keyword::ZCMPTYPE);
    if (!zcmp) return fail(Error::missing_mandatory(std::string(tile_keyword::ZCMPTYPE)));
    const std::string_view cmptype = trim_ws(*zcmp);

    const bool floating = is_float(bitpix);
    // Without ZQUANTIZ, floats are quantised only when scaling cards say how.
    bool quantised = floating && has_quantize_card(h, columns);
    DitherMethod method = DitherMethod::NoDither;
    if (const std::optional<std::string> zq = h.get_str(tile_keyword::ZQUANTIZ)) {
        Result<void> error;
        const std::optional<bool> q = read_quantize(trim_ws(*zq), floating, zbitpix, method, error);
        // read_quantize always sets `error` when it returns nullopt, so the error is taken from it
        // here.
        if (!q) return fail(std::move(error).error());
        quantised = *q;
    }
    std::optional<QuantizeInfo> quantize;
    if (quantised) {
        QuantizeInfo qi;
        qi.dither = method;
        VEXLO_ASSIGN_OR_RETURN(qi.scale, read_tile_value(h, columns, tile_keyword::ZSCALE));
        VEXLO_ASSIGN_OR_RETURN(qi.zero, read_tile_value(h, columns, tile_keyword::ZZERO));
        VEXLO_ASSIGN_OR_RETURN(qi.blank, read_zblank(h, columns));
        const std::optional<std::int64_t> seed = h.get_i64(tile_keyword::ZDITHER0);
        // A missing or negative ZDITHER0 gives a seed of 1.
        qi.dither_seed = seed && *seed >= 0 ? static_cast<std::uint32_t>(*seed) : 1;
        quantize = qi;
    }

    // Quantised pixels are stored as 32-bit integers, so the effective type drives both the Rice
    // checks and internal_bp. For example, ZBITPIX -32 with SUBTRACTIVE_DITHER_1 gives I32 and an
    // internal_bp of 4.
    const Bitpix effective = quantised ? Bitpix::I32 : bitpix;
    const std::optional<Compression::Kind> kind = compression_named(cmptype);
    // This check comes before the unknown-name check on purpose: for unquantised floats, only the
    // lossless algorithms are named in the error.
    if (floating && !quantised && !is_lossless(kind)) {
        return fail(Error::non_standard(
            "lossless float compression requires ZCMPTYPE=" +
            compression_names([](Compression::Kind k) { return is_lossless(k); }, " or ") +
            ", got " + std::string(cmptype)));
    }
    if (!kind) {
        return fail(Error::non_standard(
            "tile compression algorithm `" + std::string(cmptype) +
            "` is not supported (this build supports " +
            compression_names([](Compression::Kind) { return true; }, " and ") + ")"));
    }
    Compression c;
    c.kind = *kind;
    switch (*kind) {
        case Compression::Kind::Rice1: {
            VEXLO_ASSIGN_OR_RETURN(c.blocksize, read_rice_params(h, effective));
            break;
        }
        case Compression::Kind::Plio1:
            // PLIO_1 is refused only for a 64-bit effective type; any narrower type passes.
            if (effective == Bitpix::I64) {
                return fail(Error::non_standard(
                    "PLIO_1 only supports 8/16/32-bit integer images, got effective BITPIX=64"));
            }
            break;
        case Compression::Kind::Hcompress1: {
            // The dimension check and the plane check both come before any ZNAMEi/ZVALi pair is
            // read.
            if (znaxis < 2) {
                return fail(Error::non_standard("HCOMPRESS_1 requires a 2-D image, got ZNAXIS=" +
                                                std::to_string(znaxis)));
            }
            if (!tiles_are_planes(axes, tile)) {
                return fail(Error::non_standard(
                    "HCOMPRESS_1 tiles must be longer than 1 on at most two axes"));
            }
            // The whole Compression is replaced here; read_hcompress_params sets the kind itself.
            VEXLO_ASSIGN_OR_RETURN(c, read_hcompress_params(h));
            break;
        }
        case Compression::Kind::Gzip1:
        case Compression::Kind::Gzip2:
        case Compression::Kind::None:
            break;
    }

    TileParams p;
    p.bitpix = bitpix;
    p.axes = std::move(axes);
    p.tile = std::move(tile);
    p.cmptype = c;
    p.internal_bp = static_cast<std::size_t>(bytes_per_pixel(effective));
    p.quantize = quantize;
    return p;
}

// Cards are written in a fixed order: ZIMAGE, ZCMPTYPE, the image kind, ZBITPIX and the axes, the
// image counts, the tiles, the algorithm pairs, then quantisation. Each put stops the sequence at
// the first failure.
Result<void> write_tile_params(const TileParams& p, const Header& image, Header& h) {
    CardSink out{h};
    VEXLO_TRY(out.put(tile_keyword::ZIMAGE, Value::make_logical(true)));
    const CompressionFacts& cmptype = compression_facts(p.cmptype.kind);
    VEXLO_TRY(out.text(tile_keyword::ZCMPTYPE, cmptype.name, std::string(cmptype.comment)));
    VEXLO_TRY(write_image_kind(image, out));
    VEXLO_TRY(out.integer(tile_keyword::ZBITPIX, bitpix_value(p.bitpix)));
    VEXLO_TRY(out.integer(tile_keyword::ZNAXIS, static_cast<std::int64_t>(p.axes.size())));
    for (std::size_t i = 0; i < p.axes.size(); ++i) {
        VEXLO_TRY(out.integer(indexed_keyword(tile_keyword::ZNAXIS, i + 1),
                              static_cast<std::int64_t>(p.axes[i])));
    }
    VEXLO_TRY(write_image_counts(image, out));
    for (std::size_t i = 0; i < p.tile.size(); ++i) {
        VEXLO_TRY(out.integer(indexed_keyword(tile_keyword::ZTILE, i + 1),
                              static_cast<std::int64_t>(p.tile[i])));
    }
    VEXLO_TRY(write_algorithm(p, out));
    return write_quantize(p, out);
}

// The table is moved into `inner` only after its parameters pass, so on failure the caller's table
// is left untouched. The parameters are held behind a shared pointer to a const TileParams.
Result<CompressedImageHdu> CompressedImageHdu::from_bintable(BinTableHdu&& table) {
    VEXLO_ASSIGN_OR_RETURN(TileParams params, read_tile_params(table.header, table.columns));
    CompressedImageHdu rec;
    rec.params = std::make_shared<const TileParams>(std::move(params));
    rec.inner = std::move(table);
    return rec;
}

}  // namespace vexlo
