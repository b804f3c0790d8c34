#include "compression/writer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "compression/header.hpp"
#include "compression/quantize.hpp"
#include "compression/rice.hpp"
#include "data/pixel.hpp"
#include "hdu/tile_grid.hpp"
#include "io/gzip.hpp"
#include "util/checked.hpp"
#include "util/interrupt.hpp"
#include "util/parallel.hpp"

namespace vexlo {

namespace {

// Less image than this per part is encoded on the calling thread: a helper costs more than
// it saves.
constexpr std::size_t kMinBytesPerPart = std::size_t{512} << 10;

// A tile's payload as the pass made it: its bytes are first a stretch of its part's output
// (`at`, `size`), then copied out on the calling thread.
struct TilePayload {
    bool fallback = false;  // stored in GZIP_COMPRESSED_DATA
    Bytes bytes;
    std::size_t at = 0;
    std::size_t size = 0;
    double scale = 1.0;
    double zero = 0.0;
};

// Byte j*n+k of `out` is byte k*w+j of the input (n values of w bytes).
void shuffle_bytes(ByteSpan in, std::size_t w, Bytes& out) {
    out.resize(in.size());
    const std::size_t n = in.size() / w;
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t j = 0; j < w; ++j)
            out[j * n + k] = in[k * w + j];
    }
}

void tile_values(ByteSpan bytes, Bitpix bitpix, std::vector<double>& v) {
    if (bitpix == Bitpix::F32) {
        v.resize(bytes.size() / 4);
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = load_be_f32(bytes.data() + 4 * i);
    } else {
        v.resize(bytes.size() / 8);
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = load_be_f64(bytes.data() + 8 * i);
    }
}

void i32_to_be_bytes(const std::vector<std::int32_t>& values, Bytes& out) {
    out.resize(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        store_be_u32(out.data() + 4 * i, static_cast<std::uint32_t>(values[i]));
    }
}

void put_descriptor(std::uint8_t* p, std::uint64_t count, std::uint64_t offset) {
    store_be_u32(p, static_cast<std::uint32_t>(count));
    store_be_u32(p + 4, static_cast<std::uint32_t>(offset));
}

// Address space held for a part and given back before its payloads are copied out: mapped on
// its own, never touched, so that giving it back returns exactly that much, where a freed
// allocator block could stay mapped between the payloads (and raise the allocator's threshold
// for mapping blocks on their own).
class SpareRoom {
  public:
    SpareRoom() = default;
    SpareRoom(SpareRoom&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(o.n_) {}
    SpareRoom& operator=(SpareRoom&& o) noexcept {
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
        return *this;
    }
    ~SpareRoom() { give_back(); }

    // Holds `n` bytes of address space; throws std::bad_alloc when there is none.
    void hold(std::size_t n) {
        give_back();
        void* p = mmap(nullptr, std::max<std::size_t>(n, 1), PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        p_ = p;
        n_ = std::max<std::size_t>(n, 1);
    }
    void give_back() noexcept {
        if (p_ != nullptr) munmap(p_, n_);
        p_ = nullptr;
    }

  private:
    void* p_ = nullptr;
    std::size_t n_ = 0;
};

// One part's buffers, made on the calling thread before the split with room for the largest
// tile (`ready_scratch`) and reused from tile to tile, so that the part allocates nothing.
struct TileScratch {
    std::vector<std::uint64_t> extent, k;
    Bytes gathered;                 // the tile's pixels, in tile order
    std::vector<double> values;     // a quantised tile's values
    std::vector<double> noise;      // and the differences its noise is estimated from
    QuantizedTile quantized;        // its stored integers
    Bytes stored;                   // the same, big-endian
    TileCodecScratch codec;
    Bytes out;                      // the payloads of the part's tiles, one after the other
    // Room as large as `out`'s, given back before the payloads are copied out of it: a pass
    // makes as many parts as fit, and the copies then fit where the parts did.
    SpareRoom spare;
};

// Copies tile t's pixels out of the image into s.gathered, in tile order.
void gather_tile(ByteSpan image, const TileGrid& g, std::uint64_t bytepix, std::uint64_t t,
                 TileScratch& s) {
    const TilePlace place = place_tile(g, t, s.extent);
    s.gathered.resize(place.npix * bytepix);
    for_each_tile_run(g, bytepix, place, s.extent, s.k,
                      [&](std::uint64_t in_image, std::uint64_t in_tile, std::uint64_t n) {
                          std::memcpy(s.gathered.data() + in_tile, image.data() + in_image, n);
                      });
}

// Appends tile t's payload to scratch.out and describes it in `p`.
Result<void> encode_tile(ByteSpan image, const TileGrid& g, std::uint64_t t, Bitpix bitpix,
                         const TileCompressOptions& options, TileScratch& scratch,
                         TilePayload& p) {
    const std::uint64_t bytepix = bytes_per_pixel(bitpix);
    gather_tile(image, g, bytepix, t, scratch);
    const Bytes& gathered = scratch.gathered;
    p.at = scratch.out.size();
    if (!options.dither) {
        VEXLO_TRY(compress_tile(gathered, options.compression, options.blocksize,
                                static_cast<std::uint32_t>(bytepix), scratch.codec, scratch.out));
    } else {
        tile_values(gathered, bitpix, scratch.values);
        const std::uint64_t seed_sum =
            *options.dither == DitherMethod::NoDither ? 0 : std::uint64_t{options.dither_seed} + t;
        if (quantize_tile(scratch.values, *options.dither, seed_sum, options.quantize_level,
                          scratch.quantized, scratch.noise)) {
            i32_to_be_bytes(scratch.quantized.values, scratch.stored);
            VEXLO_TRY(compress_tile(scratch.stored, options.compression, options.blocksize, 4,
                                    scratch.codec, scratch.out));
            p.scale = scratch.quantized.scale;
            p.zero = scratch.quantized.zero;
        } else {
            VEXLO_TRY(gzip_deflate(gathered, scratch.codec.deflater, scratch.out));
            p.fallback = true;
        }
    }
    p.size = scratch.out.size() - p.at;
    return {};
}

// The encoder of each algorithm; null for those the writer does not write. Each appends a
// tile's payload to `out`.
using TileEncoder = Result<void> (*)(ByteSpan tile, std::uint32_t blocksize,
                                     std::uint32_t bytepix, TileCodecScratch& scratch,
                                     Bytes& out);
TileEncoder tile_encoder(Compression::Kind kind) {
    switch (kind) {
        case Compression::Kind::Gzip1:
            return [](ByteSpan tile, std::uint32_t, std::uint32_t, TileCodecScratch& scratch,
                      Bytes& out) { return gzip_deflate(tile, scratch.deflater, out); };
        case Compression::Kind::Gzip2:
            return [](ByteSpan tile, std::uint32_t, std::uint32_t bytepix,
                      TileCodecScratch& scratch, Bytes& out) {
                shuffle_bytes(tile, bytepix, scratch.shuffled);
                return gzip_deflate(scratch.shuffled, scratch.deflater, out);
            };
        case Compression::Kind::Rice1:
            return [](ByteSpan tile, std::uint32_t blocksize, std::uint32_t bytepix,
                      TileCodecScratch&, Bytes& out) {
                return rice_encode(bytepix, blocksize, tile, out);
            };
        case Compression::Kind::Plio1:
        case Compression::Kind::Hcompress1:
        case Compression::Kind::None:
            return nullptr;
    }
    return nullptr;
}

// The most bytes a tile of `npix` pixels of `bytepix` bytes adds to its part's output.
std::size_t payload_bound(std::uint64_t npix, std::uint64_t bytepix,
                          const TileCompressOptions& options) {
    const auto n = static_cast<std::size_t>(npix);
    const std::size_t raw = gzip_deflate_bound(n * bytepix);  // gzip, or a quantised tile kept
    const std::uint64_t coded_width = options.dither ? 4 : bytepix;
    const std::size_t coded =
        options.compression == Compression::Kind::Rice1
            ? rice_encode_bound(static_cast<std::uint32_t>(coded_width), options.blocksize, n)
            : gzip_deflate_bound(n * coded_width);
    return options.dither ? std::max(raw, coded) : coded;
}

// Readies one part's buffers for tiles of at most `npix` pixels, with `room` for their
// payloads; throws std::bad_alloc when memory runs out.
void ready_scratch(TileScratch& s, std::size_t axes, std::uint64_t npix, std::uint64_t bytepix,
                   std::size_t room, const TileCompressOptions& options) {
    const auto n = static_cast<std::size_t>(npix);
    s.extent.resize(axes);
    s.k.resize(axes);
    s.gathered.reserve(n * bytepix);
    if (options.dither) {
        s.values.reserve(n);
        s.noise.reserve(n);
        s.quantized.values.reserve(n);
        s.stored.reserve(n * 4);
    }
    if (options.compression == Compression::Kind::Gzip2) {
        s.codec.shuffled.reserve(n * (options.dither ? 4 : bytepix));
    }
    if ((options.compression != Compression::Kind::Rice1 || options.dither) &&
        !s.codec.deflater.make_compressor()) {
        throw std::bad_alloc();
    }
    s.out.reserve(room);
    s.spare.hold(room);
}

// Gives every part its spare room back for the next round, giving up the last parts where
// memory runs out (their buffers make room for the others'); returns how many parts are left.
std::size_t keep_spares(std::vector<TileScratch>& scratch, std::size_t room) {
    for (std::size_t k = 0; k < scratch.size();) {
        try {
            scratch[k].spare.hold(room);
            ++k;
        } catch (const std::bad_alloc&) {
            scratch.pop_back();
        }
    }
    return scratch.size();
}

// The refusal of an algorithm the writer has no encoder for, naming those it has.
Error unwritten_algorithm(Compression::Kind kind) {
    const std::string written =
        compression_names([](Compression::Kind k) { return tile_encoder(k) != nullptr; }, " and ");
    return Error::non_standard("compress_image_to_hdu: " + std::string(compression_name(kind)) +
                               " tiles are not written (" + written + " are)");
}

// The description of the tiles written: quantised values are 32-bit integers whose null is
// the standard sentinel, with the per-tile scale and zero in the columns after the payloads.
TileParams written_params(Bitpix bitpix, std::vector<std::uint64_t> axes,
                          std::vector<std::uint64_t> tile, bool fallback,
                          const TileCompressOptions& options) {
    TileParams p;
    p.bitpix = bitpix;
    p.axes = std::move(axes);
    p.tile = std::move(tile);
    p.cmptype.kind = options.compression;
    p.cmptype.blocksize = options.blocksize;
    p.internal_bp = options.dither ? 4 : bytes_per_pixel(bitpix);
    if (options.dither) {
        QuantizeInfo q;
        q.dither = *options.dither;
        q.dither_seed = options.dither_seed;
        q.blank = TileValue<std::int32_t>::constant(kNullSentinel);
        const std::size_t scale_column = fallback ? 2 : 1;
        q.scale = TileValue<double>::from_column(scale_column);
        q.zero = TileValue<double>::from_column(scale_column + 1);
        p.quantize = q;
    }
    return p;
}

Result<BinTableHdu> compress(const ImageHdu& image, const TileCompressOptions& options) {
    VEXLO_ASSIGN_OR_RETURN(const std::int64_t bitpix_v, image.header.bitpix());
    VEXLO_ASSIGN_OR_RETURN(std::vector<std::uint64_t> axes, image.header.axes());
    VEXLO_ASSIGN_OR_RETURN(const Bitpix bitpix, from_bitpix(bitpix_v));
    if (axes.empty()) {
        return fail(Error::data("compress_image_to_hdu: cannot compress a 0-axis image"));
    }
    // An image without pixels has no tiles: a table of no rows with ZTILEn = 0 is what some
    // readers refuse and others crash on.
    for (std::size_t i = 0; i < axes.size(); ++i) {
        if (axes[i] == 0) {
            return fail(Error::data("compress_image_to_hdu: cannot compress an image without "
                                    "pixels (NAXIS" +
                                    std::to_string(i + 1) + " = 0): there is no pixel to tile"));
        }
    }
    if (tile_encoder(options.compression) == nullptr) {
        return fail(unwritten_algorithm(options.compression));
    }
    if (options.dither && bitpix_v > 0) {
        return fail(
            Error::non_standard("quantization applies to floating-point images; got BITPIX=" +
                                std::to_string(bitpix_v)));
    }
    if (!options.dither && options.compression == Compression::Kind::Rice1 && bitpix_v != 8 &&
        bitpix_v != 16 && bitpix_v != 32) {
        return fail(Error::non_standard(
            "RICE_1 writes integer images of 1, 2 or 4 bytes per pixel; got BITPIX=" +
            std::to_string(bitpix_v) + " (quantization makes a float image eligible)"));
    }
    std::vector<std::uint64_t> tile;
    if (options.tile_shape) {
        tile = *options.tile_shape;
        if (tile.size() != axes.size()) {
            return fail(Error::data("compress_image_to_hdu: tile rank " +
                                    std::to_string(tile.size()) + " does not match NAXIS " +
                                    std::to_string(axes.size())));
        }
        if (std::find(tile.begin(), tile.end(), 0) != tile.end()) {
            return fail(Error::data("compress_image_to_hdu: tile dimensions must be >= 1"));
        }
        if (std::any_of(tile.begin(), tile.end(),
                        [](std::uint64_t t) { return t > kMaxTileLength; })) {
            return fail(Error::data("compress_image_to_hdu: tile dimensions must be <= " +
                                    std::to_string(kMaxTileLength)));
        }
    } else {
        tile.assign(axes.size(), 1);
        tile[0] = axes[0];
    }
    const std::uint64_t b = bytes_per_pixel(bitpix);
    if (image.data.size() != image.n_elements * b) {
        return fail(Error::data("compress_image_to_hdu: image data is " +
                                std::to_string(image.data.size()) + " bytes, expected " +
                                std::to_string(image.n_elements * b)));
    }

    // At most one tile per pixel, so the count never saturates.
    const TileGrid grid = make_tile_grid(axes, tile, b);
    const std::uint64_t n_tiles = grid.n_tiles;

    // Tiles are independent: ranges of them are encoded over the cores, into each part's
    // output, in rounds of a few tiles a part; between rounds the calling thread copies each
    // tile's payload into a slot of its own, and the heap is laid out in tile order
    // afterwards. Within a range tiles go in order and stop at the first failure, so the
    // failure reported is the first tile's.
    std::vector<TilePayload> payloads;
    try {
        payloads.resize(n_tiles);
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory(Error::data("compress_image_to_hdu: out of memory")));
    }
    std::uint64_t tile_npix = 1;
    for (const std::uint64_t t : grid.tile)
        tile_npix *= t;
    // Rounds of about kRoundBytes of output room a part, and at least one tile. The parts'
    // buffers are made once, as many parts as memory allows, and kept from round to round.
    constexpr std::size_t kRoundBytes = std::size_t{256} << 10;
    const std::size_t bound = payload_bound(tile_npix, b, options);
    const std::uint64_t round_tiles = std::max<std::uint64_t>(1, kRoundBytes / bound);
    const std::size_t room = static_cast<std::size_t>(std::min(round_tiles, n_tiles)) * bound;
    std::vector<TileScratch> scratch;
    make_part_scratch(
        scratch, std::min<std::uint64_t>(parts_for(image.data.size(), kMinBytesPerPart), n_tiles),
        [&](TileScratch& s) { ready_scratch(s, axes.size(), tile_npix, b, room, options); });
    // Rounds are short passes: the stop is also asked between them.
    StopPoll between_rounds;
    for (std::uint64_t first_tile = 0; first_tile < n_tiles;) {
        if (between_rounds()) return fail(Error::interrupted());
        const std::size_t parts = keep_spares(scratch, room);
        if (parts == 0) {
            return fail(Error::out_of_memory(Error::data("compress_image_to_hdu: out of memory")));
        }
        const std::uint64_t round = std::min(n_tiles - first_tile, parts * round_tiles);
        const auto encode_range = [&](std::size_t k, std::uint64_t first,
                                      std::uint64_t len) -> Result<void> {
            try {
                StopPoll stop;
                for (std::uint64_t t = first_tile + first; t < first_tile + first + len; ++t) {
                    if (stop()) return fail(Error::interrupted());
                    VEXLO_TRY(encode_tile(image.data.span(), grid, t, bitpix, options, scratch[k],
                                          payloads[t]));
                }
                return {};
            } catch (const std::bad_alloc&) {
                return fail(
                    Error::out_of_memory(Error::data("compress_image_to_hdu: out of memory")));
            }
        };
        VEXLO_TRY(run_ranges(parts, round, encode_range));
        // The spare room goes first, so the copies take no more than one part's buffers would.
        for (TileScratch& s : scratch)
            s.spare.give_back();
        try {
            for (std::size_t k = 0; k < parts; ++k) {
                const PartRange r = part_range(k, parts, round);
                for (std::uint64_t t = first_tile + r.first; t < first_tile + r.first + r.count;
                     ++t) {
                    TilePayload& p = payloads[t];
                    const auto from = scratch[k].out.begin() + static_cast<std::ptrdiff_t>(p.at);
                    p.bytes.assign(from, from + static_cast<std::ptrdiff_t>(p.size));
                }
                scratch[k].out.clear();
            }
        } catch (const std::bad_alloc&) {
            return fail(Error::out_of_memory(Error::data("compress_image_to_hdu: out of memory")));
        }
        first_tile += round;
    }
    scratch.clear();

    CompressedLayout layout;
    layout.n_tiles = n_tiles;
    for (const TilePayload& p : payloads) {
        layout.heap_size += p.bytes.size();
        std::uint64_t& max = p.fallback ? layout.max_fallback : layout.max_compressed;
        max = std::max<std::uint64_t>(max, p.bytes.size());
        layout.fallback = layout.fallback || p.fallback;
    }
    if (layout.heap_size > 2147483647) {
        return fail(Error::data("compressed heap is " + std::to_string(layout.heap_size) +
                                " bytes, which exceeds the P descriptor range; use smaller tiles "
                                "or split the image"));
    }
    const bool q = options.dither.has_value();
    const std::uint64_t row = 8 + (layout.fallback ? 8 : 0) + (q ? 16 : 0);
    Bytes data(n_tiles * row + layout.heap_size);
    std::uint64_t heap_at = 0;
    std::uint8_t* heap = data.data() + n_tiles * row;
    for (std::uint64_t t = 0; t < n_tiles; ++t) {
        const TilePayload& p = payloads[t];
        std::uint8_t* cell = data.data() + t * row;
        put_descriptor(cell, p.fallback ? 0 : p.bytes.size(), p.fallback ? 0 : heap_at);
        cell += 8;
        if (layout.fallback) {
            put_descriptor(cell, p.fallback ? p.bytes.size() : 0, p.fallback ? heap_at : 0);
            cell += 8;
        }
        if (q) {
            store_be_f64(cell, p.scale);
            store_be_f64(cell + 8, p.zero);
        }
        if (!p.bytes.empty()) std::memcpy(heap + heap_at, p.bytes.data(), p.bytes.size());
        heap_at += p.bytes.size();
    }
    const TileParams params =
        written_params(bitpix, std::move(axes), std::move(tile), layout.fallback, options);
    VEXLO_ASSIGN_OR_RETURN(Header header,
                           build_compressed_header(image.header, params, layout, options.extname));
    return BinTableHdu::create(std::move(header), std::move(data));
}

}  // namespace

Result<void> compress_tile(ByteSpan tile, Compression::Kind compression, std::uint32_t blocksize,
                           std::uint32_t bytepix, TileCodecScratch& scratch, Bytes& out) {
    const TileEncoder encode = tile_encoder(compression);
    if (encode == nullptr) return fail(unwritten_algorithm(compression));
    return encode(tile, blocksize, bytepix, scratch, out);
}

Result<BinTableHdu> compress_image_to_hdu(const ImageHdu& image,
                                          const TileCompressOptions& options) {
    return compress(image, options);
}

}  // namespace vexlo
