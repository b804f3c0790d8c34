// Tile decompression: every row of the tile table decoded straight into the image.
#include "compression/reader.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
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
#include "compression/shuffle.hpp"
#include "data/pixel.hpp"
#include "hdu/compressed_image.hpp"
#include "hdu/data_source.hpp"
#include "hdu/load.hpp"
#include "hdu/section_plan.hpp"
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

// A tile's place or a whole image is zeroed this much at a time, asking between stretches
// whether to stop: zeroing fresh memory faults it in, a few tenths of a second a GiB.
constexpr std::size_t kZeroStretch = std::size_t{4} << 20;

enum class PayloadKind : std::uint8_t { Compressed, Raw, GzipRaw };

// Every tile decoded so far, for tests that check a section decodes only what it must.
std::atomic<std::uint64_t> g_tiles_decoded{0};

struct Columns {
    const BinColumn* compressed = nullptr;
    const BinColumn* raw = nullptr;
    const BinColumn* gzip_raw = nullptr;
};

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

// Zeroes `bytes`; false, the rest left as it was, when `stop` says so between two stretches.
bool zero_bytes(std::span<std::uint8_t> bytes, StopPoll& stop) {
    for (std::size_t at = 0;;) {
        const std::size_t len = std::min(kZeroStretch, bytes.size() - at);
        std::memset(bytes.data() + at, 0, len);
        at += len;
        if (at == bytes.size()) return true;
        if (stop()) return false;
    }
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
    // A tile whose pixels are not one stretch of the output: left uninitialised, as each tile
    // is zeroed there before it is decoded.
    std::unique_ptr<std::uint8_t[]> tile;
    // GZIP_2's byte planes, for the largest tile: left uninitialised, as the inflate writes
    // every byte of a tile's planes (and asks whether to stop as it goes) before they are read.
    std::unique_ptr<std::uint8_t[]> planes;
    Bytes payload;  // a payload read from the file
    GzipInflater inflater;
    HcompressScratch hcompress;
};

// Readies one part's buffers for tiles of the grid, with room for a tile of its own when
// `tile_buffer`; throws std::bad_alloc when memory runs out.
void ready_scratch(DecodeScratch& s, const TileParams& params, const Columns& cols,
                   const TileGrid& g, std::uint64_t b, bool tile_buffer) {
    std::uint64_t npix = 1, side = 0;
    for (const std::uint64_t t : g.tile) {
        npix *= t;
        side = std::max(side, t);
    }
    const auto n = static_cast<std::size_t>(npix);
    if (tile_buffer) s.tile = std::make_unique_for_overwrite<std::uint8_t[]>(n * b);
    const std::uint64_t w = params.quantize ? 4 : b;
    const Compression::Kind kind = params.cmptype.kind;
    if (kind == Compression::Kind::Gzip2 && w >= 2)
        s.planes = std::make_unique_for_overwrite<std::uint8_t[]>(n * w);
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
        g_tiles_decoded.fetch_add(1, std::memory_order_relaxed);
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
        const TileDequantize how{.null = null,
                                 .method = q.dither,
                                 .seed_sum = std::uint64_t{q.dither_seed} + r,
                                 .scale = scale,
                                 .zero = zero};
        return dequantize_tile(params_.bitpix, stored.data(), static_cast<std::size_t>(npix), how,
                               out.data());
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
            case Compression::Kind::Gzip2: {
                if (bc < 2) return inflate_gzip_tile(in, out, scratch_.inflater);
                // Inflated into the part's buffer, whose planes are then put back into `out`.
                const std::span<std::uint8_t> planes(scratch_.planes.get(), out.size());
                VEXLO_TRY(inflate_gzip_tile(in, planes, scratch_.inflater));
                return unshuffle_bytes(planes, bc, out);
            }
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

// The tiles a pass decodes: those listed, or when none are, tiles 0 to count - 1.
struct TileList {
    std::span<const std::uint64_t> listed;
    std::uint64_t count = 0;

    std::uint64_t size() const { return listed.empty() ? count : listed.size(); }
    std::uint64_t operator[](std::uint64_t i) const { return listed.empty() ? i : listed[i]; }
};

// A pass over tiles: what they are decoded with, and where their pixels go (the section
// `section` of the image, whose output is `out`). All of it is made on the calling thread.
struct TilePass {
    const CompressedImageHdu& rec;  // the tiles' rows, from file.row_base on
    const Columns& cols;
    const TileGrid& g;
    std::uint64_t b = 0;
    ByteSpan heap;  // the whole table's heap when the table is held, else empty
    TileFile file;  // where the payloads are read from when the table is not held
    const std::vector<RowValues>& values;
    const StridedSection& section;
    std::span<std::uint8_t> out;
    bool out_zeroed = false;  // a tile decoded straight into `out` needs no zeros first
    bool whole = false;       // the section is the whole image
    const char* what = "";    // what does not fit in memory when it runs out
};

// What one part of a pass decodes and places tiles with, made before the split.
struct TilePart {
    DecodeScratch scratch;
    TileWalker walker;
};

// Decodes every tile of `tiles` and puts the section's pixels of each into the pass's output,
// the one way tiles are decoded, for `data` and for sections. A tile given a buffer of its own
// in keep[i] (of the tile's size, zeroed, which the caller keeps) is decoded there; any other
// straight into the output where its pixels are one stretch of it, else into a part's buffer;
// and placed from there by the part's walker. Split over the cores by the bytes decoded: ranges
// of tiles in order, each stopping at its first failure, so the failure reported is the first
// failing tile's, as one thread would report it.
Result<void> decode_tiles(const TilePass& pass, TileList tiles,
                          std::span<const std::shared_ptr<Bytes>> keep = {}) {
    const TileParams& params = *pass.rec.params;
    std::uint64_t tile_bytes = pass.b;
    for (const std::uint64_t t : pass.g.tile)
        tile_bytes *= t;  // at most the image size
    const std::uint64_t decoded = checked_mul(tile_bytes, tiles.size()).value_or(~std::uint64_t{0});
    const std::size_t wanted = std::min<std::uint64_t>(
        parts_for(static_cast<std::size_t>(decoded), kMinBytesPerPart), tiles.size());
    // The first tile of the whole image is whole along every axis an edge tile is cut on:
    // where it is one stretch of the image, every tile is, and no part needs a buffer.
    bool tile_buffer = keep.empty() || std::find(keep.begin(), keep.end(), nullptr) != keep.end();
    if (tile_buffer && pass.whole) {
        TileWalker first;
        first.ready(pass.g, pass.section, pass.b);
        first.start(0);
        tile_buffer = !first.in_place(pass.out);
    }
    std::vector<TilePart> parts;
    const std::size_t made = make_part_scratch(parts, wanted, [&](TilePart& part) {
        ready_scratch(part.scratch, params, pass.cols, pass.g, pass.b, tile_buffer);
        part.scratch.payload.reserve(static_cast<std::size_t>(pass.file.payload_bytes));
        part.walker.ready(pass.g, pass.section, pass.b);
    });
    const auto no_memory = [&] {
        return fail(
            Error::out_of_memory(Error::data(std::string(pass.what) + " does not fit in memory")));
    };
    if (made == 0) return no_memory();
    const auto decode_range = [&](std::size_t k, std::uint64_t from,
                                  std::uint64_t len) -> Result<void> {
        TilePart& part = parts[k];
        TileDecoder decoder(pass.rec, pass.cols, pass.b, pass.heap, pass.values, part.scratch,
                            pass.file);
        StopPoll stop;
        for (std::uint64_t i = from; i < from + len; ++i) {
            if (stop()) return fail(Error::interrupted());
            const std::uint64_t t = tiles[i];
            const TilePlace place = part.walker.start(t);
            const std::size_t need = static_cast<std::size_t>(place.npix * pass.b);
            std::optional<std::span<std::uint8_t>> direct;
            std::span<std::uint8_t> into;
            if (!keep.empty() && keep[i]) {
                into = std::span<std::uint8_t>(*keep[i]);  // made zeroed, of the tile's size
            } else if ((direct = part.walker.in_place(pass.out))) {
                into = *direct;
                // Zeroed as a fresh image is: a codec may leave runs of zeros unwritten.
                if (!pass.out_zeroed && !zero_bytes(into, stop)) return fail(Error::interrupted());
            } else {
                into = std::span<std::uint8_t>(part.scratch.tile.get(), need);
                if (!zero_bytes(into, stop)) return fail(Error::interrupted());
            }
            VEXLO_TRY(decoder.decode(t, place.npix, into));
            if (!direct) part.walker.copy(into, pass.out);
        }
        return {};
    };
    return run_ranges(made, tiles.size(),
                      [&](std::size_t k, std::uint64_t from, std::uint64_t len) -> Result<void> {
                          try {
                              return decode_range(k, from, len);
                          } catch (const std::bad_alloc&) {
                              return no_memory();
                          }
                      });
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
            image.reserve(size);
        } catch (const std::exception&) {  // bad_alloc, or length_error beyond max_size
            return fail(
                Error::out_of_memory(Error::data("decompressed image of " + std::to_string(size) +
                                                 " bytes does not fit in memory")));
        }
        // Zeroed a stretch at a time within the room just made, asking whether to stop.
        StopPoll stop;
        while (image.size() < size) {
            if (!image.empty() && stop()) return fail(Error::interrupted());
            image.resize(std::min<std::uint64_t>(size, image.size() + kZeroStretch));
        }

        // The whole image is the section of every pixel: its tiles go in place wherever
        // they are one stretch of it, into the image zeroed above.
        const std::vector<RowValues> values = params.quantize
                                                  ? read_row_values(*params.quantize, inner)
                                                  : std::vector<RowValues>();
        VEXLO_ASSIGN_OR_RETURN(const ByteSpan heap, inner.heap());
        const StridedSection all = StridedSection::whole(params.axes);
        const TilePass pass{.rec = rec,
                            .cols = cols,
                            .g = g,
                            .b = b,
                            .heap = heap,
                            .file = {},
                            .values = values,
                            .section = all,
                            .out = image,
                            .out_zeroed = true,
                            .whole = true,
                            .what = "decompressed image"};
        VEXLO_TRY(decode_tiles(pass, TileList{{}, inner.n_rows}));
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

// Places the section's pixels of the touched tiles kept in `kept` into `out`, and returns the
// tiles left to decode, in order.
std::vector<std::uint64_t> place_kept_tiles(const KeptTiles& kept, const TileGrid& g,
                                            std::uint64_t b, const StridedSection& s,
                                            std::vector<std::uint64_t> tiles,
                                            std::span<std::uint8_t> out) {
    const std::vector<TileCache::Pixels> found = kept.cache->find(kept.owner, tiles);
    if (found.empty()) return tiles;
    TileWalker walker;
    walker.ready(g, s, b);
    std::size_t left = 0;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        if (!found[i]) {
            tiles[left++] = tiles[i];
            continue;
        }
        walker.start(tiles[i]);
        walker.copy(*found[i], out);
    }
    tiles.resize(left);
    return tiles;
}

Result<void> read_section(const DataSource& data, const CompressedImageHdu& hdu,
                          const StridedSection& s, std::span<std::uint8_t> out,
                          const KeptTiles& kept) {
    const TileParams& params = *hdu.params;
    const BinTableHdu& table = hdu.inner;
    const std::uint64_t b = bytes_per_pixel(params.bitpix);
    VEXLO_TRY(check_section(params.axes, s.start, s.count, s.step));
    const std::optional<std::uint64_t> pixels = s.pixels();
    const std::optional<std::uint64_t> bytes =
        pixels ? checked_mul(*pixels, b) : std::optional<std::uint64_t>();
    if (!bytes) return fail(Error::data("section size overflows usize"));
    VEXLO_TRY(check_size("section output", out.size(), "section", *bytes));
    if (*bytes == 0) return {};
    VEXLO_TRY(image_size(params));
    VEXLO_TRY(tile_columns(table));
    VEXLO_ASSIGN_OR_RETURN(const TileGrid g, table_grid(hdu));
    std::vector<std::uint64_t> tiles = touched_tiles(g, s);
    // Tiles an earlier section kept are placed from there; only the others are decoded.
    if (kept.cache != nullptr) {
        tiles = place_kept_tiles(kept, g, b, s, std::move(tiles), out);
        if (tiles.empty()) return {};
    }

    // Only the rows from the first tile to decode to the last are read, and the payloads of
    // those tiles one by one.
    const std::uint64_t first = tiles.front();
    const std::uint64_t n_rows = tiles.back() - first + 1;
    VEXLO_ASSIGN_OR_RETURN(Bytes rows_bytes,
                           data.read_bytes(first * table.row_size, n_rows * table.row_size));
    const CompressedImageHdu rows{rows_table(table, n_rows, std::move(rows_bytes)), hdu.params};
    VEXLO_ASSIGN_OR_RETURN(const Columns cols, tile_columns(rows.inner));
    std::uint64_t tile_bytes = b;
    for (const std::uint64_t t : g.tile)
        tile_bytes *= t;  // at most the image size
    // Payloads read from the file go through a part's buffer, made here before the split for
    // the longest of them: a tile that does not compress has a payload longer than its pixels,
    // and a helper that grew the buffer would allocate.
    const TileFile file{&data, table.heap_offset, table.heap_size, first,
                        data.held() ? 0 : longest_payload(rows.inner, cols, tiles, first,
                                                          table.heap_size)};
    const std::vector<RowValues> values = params.quantize
                                              ? read_row_values(*params.quantize, rows.inner)
                                              : std::vector<RowValues>();
    // Tiles decoded before by a section of this image (a stamp cut again) are decoded into
    // buffers of their own and kept for the next; the others as the pass decodes any tile.
    std::vector<std::shared_ptr<Bytes>> keep;
    if (kept.cache != nullptr) {
        const std::vector<bool> chose = kept.cache->choose(kept.owner, tiles, tile_bytes);
        if (std::find(chose.begin(), chose.end(), true) != chose.end()) {
            keep.resize(tiles.size());
            TileWalker walker;
            walker.ready(g, s, b);
            for (std::size_t i = 0; i < tiles.size(); ++i) {
                if (!chose[i]) continue;
                const TilePlace place = walker.start(tiles[i]);
                keep[i] = std::make_shared<Bytes>(static_cast<std::size_t>(place.npix * b));
            }
        }
    }
    const TilePass pass{.rec = rows,
                        .cols = cols,
                        .g = g,
                        .b = b,
                        .heap = {},
                        .file = file,
                        .values = values,
                        .section = s,
                        .out = out,
                        .out_zeroed = false,
                        .whole = false,
                        .what = "section"};
    VEXLO_TRY(decode_tiles(pass, TileList{tiles, 0}, keep));
    if (!keep.empty()) kept.cache->keep(kept.owner, tiles, keep);
    return {};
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
                               const StridedSection& section, std::span<std::uint8_t> out,
                               const KeptTiles& kept) {
    // Buffers sized by the file's tiles are allocated inside: a tile too large for memory (or
    // for a buffer at all) is the file's fault as far as the caller is concerned.
    try {
        return read_section(data, hdu, section, out, kept);
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory(Error::data("section does not fit in memory")));
    } catch (const std::length_error&) {
        return fail(Error::out_of_memory(Error::data("section does not fit in memory")));
    }
}

std::uint64_t tiles_decoded_for_tests() {
    return g_tiles_decoded.load(std::memory_order_relaxed);
}

Result<ImageHdu> load_image(const FitsFile& file, std::size_t index) {
    VEXLO_ASSIGN_OR_RETURN(Hdu hdu, load_image_hdu(file, index));
    if (const auto* ci = std::get_if<CompressedImageHdu>(&hdu.value)) return decompress(*ci);
    return std::get<ImageHdu>(std::move(hdu.value));
}

}  // namespace vexlo
