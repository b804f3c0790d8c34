// Tile decompression: every row of the tile table decoded straight into the image.
#include "compression/reader.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "compression/hcompress.hpp"
#include "compression/plio.hpp"
#include "compression/quantize.hpp"
#include "compression/rice.hpp"
#include "compression/section.hpp"
#include "data/pixel.hpp"
#include "hdu/compressed_image.hpp"
#include "hdu/data_source.hpp"
#include "hdu/load.hpp"
#include "hdu/tile_grid.hpp"
#include "hdu/tile_params.hpp"
#include "io/gzip.hpp"
#include "util/checked.hpp"
#include "util/interrupt.hpp"
#include "util/parallel.hpp"

namespace vexlo {

namespace {

// Less image than this per part is decoded on the calling thread: a helper costs more than
// it saves.
constexpr std::size_t kMinBytesPerPart = std::size_t{512} << 10;

enum class PayloadKind : std::uint8_t { Compressed, Raw, GzipRaw };

struct Columns {
    const BinColumn* compressed = nullptr;
    const BinColumn* raw = nullptr;
    const BinColumn* gzip_raw = nullptr;
};

// Byte i*w+k of the result is byte k*n+i of the shuffled buffer (n = L / w values).
Result<void> unshuffle_bytes(std::span<std::uint8_t> buf, std::size_t w, Bytes& scratch) {
    if (buf.size() % w != 0) {
        return fail(Error::data("GZIP_2 tile size " + std::to_string(buf.size()) +
                                " is not a multiple of " + std::to_string(w)));
    }
    const std::size_t n = buf.size() / w;
    scratch.assign(buf.begin(), buf.end());
    for (std::size_t k = 0; k < w; ++k) {
        const std::uint8_t* plane = scratch.data() + k * n;
        for (std::size_t i = 0; i < n; ++i)
            buf[i * w + k] = plane[i];
    }
    return {};
}

// A gzip member that must decode to exactly out.size() bytes. It is decoded straight into
// `out`; anything beyond is only counted for the message, never held.
Result<void> inflate_gzip_tile(ByteSpan payload, std::span<std::uint8_t> out,
                               GzipInflater& inflater) {
    const Result<std::uint64_t> n = gzip_inflate_counted(payload, out, inflater);
    if (!n) {
        const std::string text = "tile gzip inflate failed: " + n.error().msg;
        return fail(Error::restated(n.error(), Error::data(text)));
    }
    if (*n != out.size()) {
        return fail(Error::data("gzip tile inflated to " + std::to_string(*n) +
                                " bytes, expected " + std::to_string(out.size())));
    }
    return {};
}

Result<void> copy_exact(std::string_view what, ByteSpan payload, std::span<std::uint8_t> out) {
    if (payload.size() != out.size()) {
        return fail(Error::data(std::string(what) + " tile is " + std::to_string(payload.size()) +
                                " bytes, expected " + std::to_string(out.size())));
    }
    std::memcpy(out.data(), payload.data(), payload.size());
    return {};
}

// The null value of a quantised tile's row.
Result<std::int32_t> tile_blank(const TileValue<std::int32_t>& blank, const BinTableHdu& table,
                                std::uint64_t row) {
    if (blank.kind == TileValue<std::int32_t>::Kind::Constant) return blank.value;
    if (blank.column >= table.columns.size()) {
        return fail(Error::header("ZBLANK column slot " + std::to_string(blank.column) +
                                  " no longer present"));
    }
    VEXLO_ASSIGN_OR_RETURN(const BinValue v, table.read_cell(row, table.columns[blank.column]));
    if (const auto* ints = std::get_if<BinValue::Int>(&v.value); ints && ints->values.size() == 1) {
        const std::optional<std::int64_t> x = ints->values[0];
        return x ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*x)) : -2147483647;
    }
    return fail(Error::data("expected scalar integer in ZBLANK column, got " + v.debug()));
}

// Null pixels become the NaN with every bit set, as the standard decompressor writes them
// (files compared bit for bit against its output rely on it).
template <class Out>
void store_value(std::uint8_t* out, std::size_t i, double v) {
    if constexpr (std::is_same_v<Out, float>) {
        store_be_f32(out + 4 * i, static_cast<float>(v));
    } else {
        store_be_f64(out + 8 * i, v);
    }
}
template <class Out>
void store_null(std::uint8_t* out, std::size_t i) {
    if constexpr (std::is_same_v<Out, float>) {
        store_be_u32(out + 4 * i, 0xFFFFFFFFu);
    } else {
        store_be_u64(out + 8 * i, ~std::uint64_t{0});
    }
}

// Dequantises n stored big-endian 32-bit integers at `in` into n pixels of the image's float
// type at `out`, in pixel order. `in` may be `out` itself (float) or its second half (double):
// every value is read before its own or any later place is written.
template <class Out>
void dequantize_tile(const std::uint8_t* in, std::size_t n, std::int32_t null, DitherMethod method,
                     std::uint64_t seed_sum, double scale, double zero, std::uint8_t* out) {
    if (method == DitherMethod::NoDither) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t s = load_be_i32(in + 4 * i);
            if (s == null) {
                store_null<Out>(out, i);
            } else {
                store_value<Out>(out, i, zero + scale * static_cast<double>(s));
            }
        }
        return;
    }
    DitherWalker walker = DitherWalker::create(seed_sum);
    const bool zeros = method == DitherMethod::Subtractive2;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t s = load_be_i32(in + 4 * i);
        if (s == null) {
            walker.skip();
            store_null<Out>(out, i);
        } else if (zeros && s == kZeroSentinel) {
            walker.skip();
            store_value<Out>(out, i, 0.0);
        } else {
            const double r = walker.draw();
            store_value<Out>(out, i, zero + scale * ((static_cast<double>(s) - r) + 0.5));
        }
    }
}

// The rebuilt IMAGE header: structural cards from the image description, then the table's cards
// that describe the image.
Result<Header> rebuild_header(const TileParams& params, const Header& table) {
    Header h;
    std::set<std::string> written;
    auto push = [&](const std::string& key, const Value& v) -> Result<void> {
        VEXLO_TRY(h.push_card(key, v, std::nullopt));
        written.insert(key);
        return {};
    };
    VEXLO_TRY(push("XTENSION", Value::make_string("IMAGE")));
    VEXLO_TRY(push("BITPIX", Value::make_integer(bitpix_value(params.bitpix))));
    VEXLO_TRY(push("NAXIS", Value::make_integer(static_cast<std::int64_t>(params.axes.size()))));
    for (std::size_t i = 0; i < params.axes.size(); ++i) {
        VEXLO_TRY(push(indexed_keyword("NAXIS", i + 1),
                       Value::make_integer(static_cast<std::int64_t>(params.axes[i]))));
    }
    VEXLO_TRY(push("PCOUNT", Value::make_integer(0)));
    VEXLO_TRY(push("GCOUNT", Value::make_integer(1)));
    // An integer image's BLANK travels in the table under its Z name.
    if (!is_float(params.bitpix)) {
        if (const std::optional<std::int64_t> blank = table.get_i64(tile_table_name_of("BLANK"))) {
            VEXLO_TRY(push("BLANK", Value::make_integer(*blank)));
        }
    }

    const Layout& layout = table.layout();
    for (std::size_t k = 0; k < layout.spans.size(); ++k) {
        const CardView card = table.view_at(k);
        if (card.is_commentary()) {
            h.push_raw(card.bytes);
            continue;
        }
        const std::string key = card.keyword();
        if (key == "EXTNAME") {
            const std::optional<Value> v = card.value();
            if (v && v->is(Value::Kind::String) && v->text == "COMPRESSED_IMAGE") continue;
        }
        if (is_reserved_keyword(key) || is_tile_table_keyword(key) || written.contains(key))
            continue;
        h.push_raw(card.bytes);
    }
    return h;
}

// A quantised tile's scale, zero and null, read from its row; `read` is false where they
// cannot be.
struct RowValues {
    double scale = 1.0;
    double zero = 0.0;
    std::int32_t null = 0;
    bool read = false;
};

Result<RowValues> row_values(const QuantizeInfo& q, const BinTableHdu& table, std::uint64_t r) {
    RowValues v;
    VEXLO_ASSIGN_OR_RETURN(v.scale, tile_value_for_row(q.scale, table, r));
    VEXLO_ASSIGN_OR_RETURN(v.zero, tile_value_for_row(q.zero, table, r));
    VEXLO_ASSIGN_OR_RETURN(v.null, tile_blank(q.blank, table, r));
    v.read = true;
    return v;
}

// Every row's values, read on the calling thread before the split: a column's cell is read
// into a value that allocates.
std::vector<RowValues> read_row_values(const QuantizeInfo& q, const BinTableHdu& table) {
    std::vector<RowValues> rows(table.n_rows);
    for (std::uint64_t r = 0; r < table.n_rows; ++r)
        rows[r] = row_values(q, table, r).value_or(RowValues());
    return rows;
}

// One part's buffers, readied on the calling thread before the split for the largest tile
// (`ready_scratch`) and reused from tile to tile, so that the part allocates nothing.
struct DecodeScratch {
    std::vector<std::uint64_t> extent, k;
    Bytes tile;        // a tile that is not one stretch of the image
    Bytes unshuffled;  // GZIP_2's byte planes
    Bytes payload;     // a section's payload read from the file
    GzipInflater inflater;
    HcompressScratch hcompress;
};

// Whether a tile of these extents is one contiguous stretch of the image: whole lower axes,
// one position on the upper ones.
bool contiguous_tile(const TileGrid& g, std::span<const std::uint64_t> extent) {
    const std::size_t n_axes = g.len.size();
    std::size_t j = 0;
    while (j < n_axes && extent[j] == g.len[j])
        ++j;
    for (std::size_t i = j + 1; i < n_axes; ++i) {
        if (extent[i] != 1) return false;
    }
    return true;
}

// Readies one part's buffers for tiles of the grid; throws std::bad_alloc when memory runs out.
void ready_scratch(DecodeScratch& s, const TileParams& params, const Columns& cols,
                   const TileGrid& g, std::uint64_t b) {
    const std::size_t n_axes = g.len.size();
    s.extent.resize(n_axes);
    s.k.resize(n_axes);
    std::uint64_t npix = 1, side = 0;
    for (const std::uint64_t t : g.tile) {
        npix *= t;
        side = std::max(side, t);
    }
    const auto n = static_cast<std::size_t>(npix);
    // The first tile is whole along every axis an edge tile is cut on: where it is one
    // stretch of the image, every tile is.
    static_cast<void>(place_tile(g, 0, s.extent));
    if (!contiguous_tile(g, s.extent)) s.tile.reserve(n * b);
    const std::uint64_t w = params.quantize ? 4 : b;
    const Compression::Kind kind = params.cmptype.kind;
    if (kind == Compression::Kind::Gzip2) s.unshuffled.reserve(n * w);
    if (kind == Compression::Kind::Gzip1 || kind == Compression::Kind::Gzip2 ||
        cols.gzip_raw != nullptr) {
        s.inflater.memory.resize(kGzipInflaterBytes);
    }
    if (kind == Compression::Kind::Hcompress1) {
        s.hcompress.reserve(static_cast<std::uint32_t>(w), npix, side);
    }
}

// Where row `row` of `table` (tile `tile` of the image) keeps its payload: the first of
// COMPRESSED_DATA, UNCOMPRESSED_DATA and GZIP_COMPRESSED_DATA whose array there is not empty.
struct PayloadCell {
    PayloadKind kind = PayloadKind::Compressed;
    VlaDescriptor at;
    BinKind elem = BinKind::Byte;
};

Result<PayloadCell> payload_cell(const BinTableHdu& table, const Columns& cols, std::uint64_t row,
                                 std::uint64_t tile) {
    const std::pair<const BinColumn*, PayloadKind> order[] = {
        {cols.compressed, PayloadKind::Compressed},
        {cols.raw, PayloadKind::Raw},
        {cols.gzip_raw, PayloadKind::GzipRaw},
    };
    for (const auto& [col, kind] : order) {
        if (col == nullptr) continue;
        VEXLO_ASSIGN_OR_RETURN(const ByteSpan cell, table.cell_bytes(row, *col));
        VEXLO_ASSIGN_OR_RETURN(const VlaDescriptor d, read_vla_descriptor(col->format.kind, cell));
        // An empty array holds no payload, wherever it points.
        if (d.count == 0) continue;
        return PayloadCell{kind, d, col->format.vla_kind.value_or(BinKind::Byte)};
    }
    return fail(Error::data("compressed image: tile " + std::to_string(tile) +
                            " has no payload in COMPRESSED_DATA, UNCOMPRESSED_DATA or "
                            "GZIP_COMPRESSED_DATA"));
}

// Where a section's tiles lie: the table rows from `row_base` on hold them, and their payloads
// are read from the heap in `source` a payload at a time.
struct TileFile {
    const DataSource* source = nullptr;
    std::uint64_t heap_offset = 0;    // in the data section
    std::uint64_t heap_size = 0;      //
    std::uint64_t row_base = 0;       // the tile of the record's first row
    std::uint64_t payload_bytes = 0;  // room made for a payload before the decoder runs
};

class TileDecoder {
  public:
    // `values` and the cells of `rec` are those of the rows from `file.row_base` on (all rows
    // when the whole table is held, its heap `heap`).
    TileDecoder(const CompressedImageHdu& rec, const Columns& cols, std::uint64_t b, ByteSpan heap,
                const std::vector<RowValues>& values, DecodeScratch& scratch,
                const TileFile& file = {})
        : rec_(rec),
          params_(*rec.params),
          cols_(cols),
          b_(b),
          heap_(heap),
          values_(values),
          scratch_(scratch),
          file_(file) {}

    // Decodes row r into `out` (P pixels of the tile, tile order, image pixel type).
    Result<void> decode(std::uint64_t r, std::uint64_t npix, std::span<std::uint8_t> out) {
        VEXLO_ASSIGN_OR_RETURN(const auto found, payload(r));
        const auto& [kind, bytes] = found;
        if (kind == PayloadKind::Raw) return copy_exact("UNCOMPRESSED_DATA", bytes, out);
        if (kind == PayloadKind::GzipRaw) return inflate_gzip_tile(bytes, out, scratch_.inflater);
        if (!params_.quantize) return decode_compressed(bytes, npix, b_, out);

        // Quantised: the codec yields 32-bit integers, decoded into the last 4 * npix bytes
        // of the tile's place and dequantised from there forward into the whole of it.
        const QuantizeInfo& q = *params_.quantize;
        const std::span<std::uint8_t> stored = out.subspan(out.size() - npix * 4);
        VEXLO_TRY(decode_compressed(bytes, npix, 4, stored));
        const std::uint64_t row = r - file_.row_base;
        RowValues v = values_[row];
        // A row whose values could not be read is read again, for its error.
        if (!v.read) {
            VEXLO_ASSIGN_OR_RETURN(v, row_values(q, rec_.inner, row));
        }
        const auto [scale, zero, null, read] = v;
        const std::uint64_t seed_sum = std::uint64_t{q.dither_seed} + r;
        if (params_.bitpix == Bitpix::F32) {
            dequantize_tile<float>(stored.data(), npix, null, q.dither, seed_sum, scale, zero,
                                   out.data());
        } else {
            dequantize_tile<double>(stored.data(), npix, null, q.dither, seed_sum, scale, zero,
                                    out.data());
        }
        return {};
    }

  private:
    Result<std::pair<PayloadKind, ByteSpan>> payload(std::uint64_t r) {
        VEXLO_ASSIGN_OR_RETURN(const PayloadCell cell,
                               payload_cell(rec_.inner, cols_, r - file_.row_base, r));
        VEXLO_ASSIGN_OR_RETURN(const ByteSpan bytes, heap_bytes(cell.at, cell.elem));
        return std::pair{cell.kind, bytes};
    }

    Result<ByteSpan> heap_bytes(const VlaDescriptor& d, BinKind elem) {
        if (file_.source == nullptr) return heap_array(d, elem, heap_, {HeapReader::Kind::Tile});
        VEXLO_ASSIGN_OR_RETURN(const HeapExtent at, locate_heap_array(d, elem, file_.heap_size,
                                                                      {HeapReader::Kind::Tile}));
        return file_.source->block(file_.heap_offset + at.offset,
                                   static_cast<std::size_t>(at.length), scratch_.payload);
    }

    // A COMPRESSED_DATA payload of `npix` values of `bc` bytes.
    Result<void> decode_compressed(ByteSpan in, std::uint64_t npix, std::uint64_t bc,
                                   std::span<std::uint8_t> out) {
        const Compression& c = params_.cmptype;
        // The codecs count pixels in 32 bits; a larger tile reaches them with a count that
        // does not match its buffer, and their length check refuses it.
        const auto p32 = static_cast<std::uint32_t>(npix);
        const auto w = static_cast<std::uint32_t>(bc);
        switch (c.kind) {
            case Compression::Kind::Gzip1:
                return inflate_gzip_tile(in, out, scratch_.inflater);
            case Compression::Kind::Gzip2:
                VEXLO_TRY(inflate_gzip_tile(in, out, scratch_.inflater));
                if (bc >= 2) return unshuffle_bytes(out, bc, scratch_.unshuffled);
                return {};
            case Compression::Kind::Rice1:
                return rice_decode(w, c.blocksize, p32, in, out);
            case Compression::Kind::Plio1:
                return plio_decode(in, w, p32, out);
            case Compression::Kind::Hcompress1:
                return hcompress_decode(in, w, p32, c.scale, c.smooth, out, scratch_.hcompress);
            case Compression::Kind::None:
                return copy_exact("NOCOMPRESS", in, out);
        }
        return {};
    }

    const CompressedImageHdu& rec_;
    const TileParams& params_;
    const Columns& cols_;
    std::uint64_t b_;
    ByteSpan heap_;
    const std::vector<RowValues>& values_;
    DecodeScratch& scratch_;
    TileFile file_;
};

// Decodes rows [first, first + len) into their places in `image`, in row order, stopping at
// the first that fails, with one part's buffers.
Result<void> decode_rows(const CompressedImageHdu& rec, const Columns& cols, const TileGrid& g,
                         std::uint64_t b, const std::vector<RowValues>& values, std::uint64_t first,
                         std::uint64_t len, std::span<std::uint8_t> image,
                         DecodeScratch& scratch) {
    VEXLO_ASSIGN_OR_RETURN(const ByteSpan heap, rec.inner.heap());
    TileDecoder decoder(rec, cols, b, heap, values, scratch);
    std::vector<std::uint64_t>& extent = scratch.extent;
    std::vector<std::uint64_t>& k = scratch.k;
    Bytes& tile_buf = scratch.tile;
    StopPoll stop;
    for (std::uint64_t r = first; r < first + len; ++r) {
        if (stop()) return fail(Error::interrupted());
        const TilePlace place = place_tile(g, r, extent);
        const std::uint64_t npix = place.npix;
        const std::uint64_t need = npix * b;  // at most the image size
        // A tile that is one contiguous stretch of the image is decoded in place; others go
        // through a buffer.
        if (contiguous_tile(g, extent)) {
            VEXLO_TRY(decoder.decode(r, npix, image.subspan(place.offset, need)));
            continue;
        }
        tile_buf.assign(need, 0);
        VEXLO_TRY(decoder.decode(r, npix, tile_buf));
        for_each_tile_run(g, b, place, extent, k,
                          [&](std::uint64_t in_image, std::uint64_t in_tile, std::uint64_t n) {
                              std::memcpy(image.data() + in_image, tile_buf.data() + in_tile, n);
                          });
    }
    return {};
}

// The decoded image's byte size (0 for an image without pixels).
Result<std::uint64_t> image_size(const TileParams& params) {
    std::uint64_t size = params.axes.empty() ? 0 : bytes_per_pixel(params.bitpix);
    for (const std::uint64_t n : params.axes) {
        const std::optional<std::uint64_t> p = checked_mul(size, n);
        if (!p) return fail(Error::data("decompressed size overflows usize"));
        size = *p;
    }
    return size;
}

// The columns a table's tiles are read from.
Result<Columns> tile_columns(const BinTableHdu& table) {
    Columns cols;
    cols.compressed = table.find_column("COMPRESSED_DATA");
    if (cols.compressed == nullptr) {
        return fail(Error::header("compressed image: COMPRESSED_DATA column missing"));
    }
    if (cols.compressed->format.kind != BinKind::P && cols.compressed->format.kind != BinKind::Q) {
        return fail(Error::value("TFORM" + std::to_string(cols.compressed->index),
                                 "COMPRESSED_DATA must be a P/Q variable-length array"));
    }
    cols.raw = table.find_column("UNCOMPRESSED_DATA");
    cols.gzip_raw = table.find_column("GZIP_COMPRESSED_DATA");
    return cols;
}

// The image's grid of tiles, one per row of the table.
Result<TileGrid> table_grid(const CompressedImageHdu& rec) {
    const TileParams& params = *rec.params;
    TileGrid g = make_tile_grid(params.axes, params.tile, bytes_per_pixel(params.bitpix));
    if (g.n_tiles != rec.inner.n_rows) {
        return fail(Error::header("compressed image: " + std::to_string(rec.inner.n_rows) +
                                  " table rows, expected " + std::to_string(g.n_tiles) +
                                  " tiles from ZNAXIS/ZTILE"));
    }
    return g;
}

Result<ImageHdu> decompress_image(const CompressedImageHdu& rec) {
    const TileParams& params = *rec.params;
    const auto& inner = rec.inner;
    const std::uint64_t b = bytes_per_pixel(params.bitpix);
    VEXLO_ASSIGN_OR_RETURN(const std::uint64_t size, image_size(params));
    Bytes image;
    if (size > 0) {
        // Everything the table must hold is checked before the image is allocated, so a
        // small file that claims a huge image is refused without trying to allocate it.
        VEXLO_ASSIGN_OR_RETURN(const Columns cols, tile_columns(inner));
        VEXLO_ASSIGN_OR_RETURN(const TileGrid g, table_grid(rec));
        try {
            image.assign(size, 0);
        } catch (const std::exception&) {  // bad_alloc, or length_error beyond max_size
            return fail(
                Error::out_of_memory(Error::data("decompressed image of " + std::to_string(size) +
                                                 " bytes does not fit in memory")));
        }

        // Tiles are independent: ranges of rows are decoded over the cores, each range in
        // row order and stopping at its first failure, so the failure reported is the first
        // failing tile's, as one thread would report it. Each range has buffers of its own,
        // made here, as many ranges as memory allows.
        const std::vector<RowValues> values = params.quantize
                                                  ? read_row_values(*params.quantize, inner)
                                                  : std::vector<RowValues>();
        std::vector<DecodeScratch> scratch;
        const std::size_t parts = make_part_scratch(
            scratch, std::min<std::uint64_t>(parts_for(size, kMinBytesPerPart), inner.n_rows),
            [&](DecodeScratch& s) { ready_scratch(s, params, cols, g, b); });
        if (parts == 0) {
            return fail(
                Error::out_of_memory(Error::data("decompressed image does not fit in memory")));
        }
        const auto decode_range = [&](std::size_t k, std::uint64_t first,
                                      std::uint64_t len) -> Result<void> {
            try {
                return decode_rows(rec, cols, g, b, values, first, len, image, scratch[k]);
            } catch (const std::bad_alloc&) {
                return fail(
                    Error::out_of_memory(Error::data("decompressed image does not fit in memory")));
            }
        };
        VEXLO_TRY(run_ranges(parts, inner.n_rows, decode_range));
    }
    VEXLO_ASSIGN_OR_RETURN(Header header, rebuild_header(params, inner.header));
    return ImageHdu::create(std::move(header), std::move(image));
}

}  // namespace

Result<ImageHdu> decompress(const CompressedImageHdu& hdu) {
    // Buffers sized by the file are allocated inside; running out of memory is the file's
    // fault as far as the caller is concerned.
    try {
        return decompress_image(hdu);
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory(Error::data("decompressed image does not fit in memory")));
    }
}

// --- Sections: only the tiles a section touches, read from the file ---------------------------

namespace {

// Rows [first, first + n) of a tile table, their bytes `rows`, as a table of their own without
// a heap: their cells read as the whole table's, the payloads they point at from the file.
BinTableHdu rows_table(const BinTableHdu& table, std::uint64_t n, Bytes rows) {
    BinTableHdu t;
    t.columns = table.columns;
    t.row_size = table.row_size;
    t.n_rows = n;
    t.heap_offset = n * table.row_size;
    t.data = DataBuf::owned(std::move(rows));
    return t;
}

// The byte length of the longest payload of `tiles` that lies in a heap of `heap_size` bytes
// (rows from `first` on in `rows`). A payload that cannot be located is left out: its decode
// reports why before reading it.
std::uint64_t longest_payload(const BinTableHdu& rows, const Columns& cols,
                              std::span<const std::uint64_t> tiles, std::uint64_t first,
                              std::uint64_t heap_size) {
    std::uint64_t longest = 0;
    for (const std::uint64_t t : tiles) {
        const Result<PayloadCell> cell = payload_cell(rows, cols, t - first, t);
        if (!cell) continue;
        const HeapExtent at = resolve_heap_extent(cell->at, cell->elem, heap_size);
        if (at.fault == HeapFault::None) longest = std::max(longest, at.length);
    }
    return longest;
}

// What one part of a section's tiles decodes with, made before the split.
struct SectionPart {
    DecodeScratch scratch;
    Bytes tile;
    SectionCursor cursor{0};
};

Result<void> read_section(const DataSource& data, const CompressedImageHdu& hdu,
                          const StridedSection& s, std::span<std::uint8_t> out) {
    const TileParams& params = *hdu.params;
    const BinTableHdu& table = hdu.inner;
    const std::uint64_t b = bytes_per_pixel(params.bitpix);
    VEXLO_TRY(check_strided_section(params.axes, s));
    const std::optional<std::uint64_t> pixels = s.pixels();
    const std::optional<std::uint64_t> bytes =
        pixels ? checked_mul(*pixels, b) : std::optional<std::uint64_t>();
    if (!bytes) return fail(Error::data("section size overflows usize"));
    VEXLO_TRY(check_size("section output", out.size(), "section", *bytes));
    if (*bytes == 0) return {};
    VEXLO_TRY(image_size(params));
    VEXLO_TRY(tile_columns(table));
    VEXLO_ASSIGN_OR_RETURN(const TileGrid g, table_grid(hdu));
    const std::vector<std::uint64_t> tiles = touched_tiles(g, s);

    // Only the rows from the first touched tile to the last are read, and the payloads of the
    // touched tiles one by one.
    const std::uint64_t first = tiles.front();
    const std::uint64_t n_rows = tiles.back() - first + 1;
    VEXLO_ASSIGN_OR_RETURN(Bytes rows_bytes,
                           data.read_bytes(first * table.row_size, n_rows * table.row_size));
    const CompressedImageHdu rows{rows_table(table, n_rows, std::move(rows_bytes)), hdu.params};
    VEXLO_ASSIGN_OR_RETURN(const Columns cols, tile_columns(rows.inner));
    // Parts by the pixels decoded, which a stepped section can make far more than it keeps.
    std::uint64_t tile_bytes = b;
    for (const std::uint64_t t : g.tile)
        tile_bytes *= t;  // at most the image size
    // Payloads read from the file go through a part's buffer, made here before the split for
    // the longest of them: a tile that does not compress has a payload longer than its pixels,
    // and a helper that grew the buffer would allocate.
    const TileFile file{&data, table.heap_offset, table.heap_size, first,
                        data.held() ? 0 : longest_payload(rows.inner, cols, tiles, first,
                                                          table.heap_size)};
    const std::uint64_t decoded = checked_mul(tile_bytes, tiles.size()).value_or(~std::uint64_t{0});
    const std::size_t n_parts = std::min<std::uint64_t>(
        parts_for(static_cast<std::size_t>(decoded), kMinBytesPerPart), tiles.size());
    const std::vector<RowValues> values = params.quantize
                                              ? read_row_values(*params.quantize, rows.inner)
                                              : std::vector<RowValues>();
    std::vector<SectionPart> parts;
    const std::size_t made = make_part_scratch(parts, n_parts, [&](SectionPart& part) {
        ready_scratch(part.scratch, params, cols, g, b);
        part.scratch.payload.reserve(static_cast<std::size_t>(file.payload_bytes));
        part.tile.resize(static_cast<std::size_t>(tile_bytes));
        part.cursor = SectionCursor(g.len.size());
    });
    if (made == 0) return fail(Error::out_of_memory(Error::data("section does not fit in memory")));
    const auto decode_range = [&](std::size_t k, std::uint64_t from,
                                  std::uint64_t len) -> Result<void> {
        SectionPart& part = parts[k];
        TileDecoder decoder(rows, cols, b, {}, values, part.scratch, file);
        StopPoll stop;
        for (std::uint64_t i = from; i < from + len; ++i) {
            if (stop()) return fail(Error::interrupted());
            const TilePlace place = place_tile(g, tiles[i], part.scratch.extent);
            const std::span<std::uint8_t> tile(part.tile.data(), place.npix * b);
            // Zeroed as the whole image is: a codec may leave runs of zeros unwritten.
            std::fill(tile.begin(), tile.end(), std::uint8_t{0});
            VEXLO_TRY(decoder.decode(tiles[i], place.npix, tile));
            copy_tile_into_section(g, b, tiles[i], part.scratch.extent, tile, s, part.cursor, out);
        }
        return {};
    };
    return run_ranges(made, tiles.size(), decode_range);
}

}  // namespace

Result<Header> decompressed_header(const CompressedImageHdu& hdu) {
    VEXLO_ASSIGN_OR_RETURN(const std::uint64_t size, image_size(*hdu.params));
    if (size > 0) {
        VEXLO_TRY(tile_columns(hdu.inner));
        VEXLO_TRY(table_grid(hdu));
    }
    return rebuild_header(*hdu.params, hdu.inner.header);
}

Result<void> read_tile_section(const DataSource& data, const CompressedImageHdu& hdu,
                               const StridedSection& section, std::span<std::uint8_t> out) {
    // Buffers sized by the file's tiles are allocated inside: a tile too large for memory (or
    // for a buffer at all) is the file's fault as far as the caller is concerned.
    try {
        return read_section(data, hdu, section, out);
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory(Error::data("section does not fit in memory")));
    } catch (const std::length_error&) {
        return fail(Error::out_of_memory(Error::data("section does not fit in memory")));
    }
}

Result<ImageHdu> load_image(const FitsFile& file, std::size_t index) {
    VEXLO_ASSIGN_OR_RETURN(Hdu hdu, load_image_hdu(file, index));
    if (const auto* ci = std::get_if<CompressedImageHdu>(&hdu.value)) return decompress(*ci);
    return std::get<ImageHdu>(std::move(hdu.value));
}

}  // namespace vexlo
