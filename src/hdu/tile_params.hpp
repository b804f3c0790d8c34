// How a tile-compressed image is described: the pixel type, axes and tiling, the algorithm
// and the quantisation, read from a table's Z keywords into one record and written back from
// it as cards.
//
// Maintainer's note: this is the one home of how tiles are described. A change (a new keyword,
// algorithm parameter or default) goes into `TileParams` and into both `read_tile_params` and
// `write_tile_params` below, and the round trip test in tests/cpp/compression/tile_params_test.cpp
// gets a case for it; a new keyword is first a row of the tile table's keyword list
// (header/tile_keywords.hpp, which also gives the Z names image cards take in a tile table,
// tile_table_name_of), and is named here through its constant. A new algorithm is one row of
// VEXLO_COMPRESSIONS below (the one algorithm list, the tile writer's options included): its
// enum value, ZCMPTYPE name and card comment, and whether it is lossless; the messages that
// list algorithms are built from the rows, and the switches over the enum have no default, so
// the compiler then names the decoder's case (compression/reader.cpp), the encoder's
// (compression/writer.cpp) and the parameters' (write_algorithm, read_tile_params). Cutting an
// image into tiles from these parameters is hdu/tile_grid.hpp; the writer's table columns and
// the image cards that travel with the tiles are compression/header.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/pixel.hpp"
#include "error.hpp"
#include "hdu/bintable.hpp"
#include "hdu/tile_value.hpp"
#include "header/header.hpp"
#include "header/tile_keywords.hpp"
#include "util/try.hpp"

namespace vexlo {

// The tile-compression algorithms, one row each: the enum value, its ZCMPTYPE name, the
// comment that card is written with, and whether it keeps every bit of a pixel (the only
// algorithms floats may use unquantised). The enum, the rows and the lists of names in
// messages are generated from it; the switches over the enum have no default, so adding a row
// makes the compiler name each one left (the decoder, the encoder, the parameters).
#define VEXLO_COMPRESSIONS(X)                                       \
    X(Gzip1, "GZIP_1", "gzip RFC 1952", true)                       \
    X(Gzip2, "GZIP_2", "gzip RFC 1952, byte planes shuffled", true) \
    X(Rice1, "RICE_1", "Rice coding", false)                        \
    X(Plio1, "PLIO_1", "IRAF pixel list coding", false)             \
    X(Hcompress1, "HCOMPRESS_1", "H-transform coding", false)       \
    X(None, "NOCOMPRESS", "tiles stored as they are", true)

struct Compression {
    enum class Kind : std::uint8_t {
#define VEXLO_COMPRESSION_ENUM(KIND, ...) KIND,
        VEXLO_COMPRESSIONS(VEXLO_COMPRESSION_ENUM)
#undef VEXLO_COMPRESSION_ENUM
    };

    Kind kind = Kind::None;
    std::uint32_t blocksize = 32;  // Rice1: pixels per Rice block
    std::int32_t scale = 0;        // Hcompress1: 0 ... 2147483647
    bool smooth = false;           // Hcompress1

    bool operator==(const Compression&) const = default;
};

struct CompressionFacts {
    Compression::Kind kind;
    std::string_view name;     // ZCMPTYPE
    std::string_view comment;  // of the ZCMPTYPE card
    bool lossless;
};

// The rows stand in enum order, so an algorithm's value indexes its row.
inline constexpr std::array kCompressions{
#define VEXLO_COMPRESSION_ROW(KIND, NAME, COMMENT, LOSSLESS) \
    CompressionFacts{Compression::Kind::KIND, NAME, COMMENT, LOSSLESS},
    VEXLO_COMPRESSIONS(VEXLO_COMPRESSION_ROW)
#undef VEXLO_COMPRESSION_ROW
};

namespace detail {
constexpr bool compressions_in_enum_order() {
    for (std::size_t i = 0; i < kCompressions.size(); ++i) {
        if (static_cast<std::size_t>(kCompressions[i].kind) != i) return false;
    }
    return true;
}
}  // namespace detail
static_assert(detail::compressions_in_enum_order());

constexpr const CompressionFacts& compression_facts(Compression::Kind kind) {
    return kCompressions[static_cast<std::size_t>(kind)];
}

// The ZCMPTYPE names of the algorithms `keep` accepts, in list order, joined by ", " and the
// last two by `last_joiner` (" and ", " or "): the lists messages print.
template <class Keep>
std::string compression_names(Keep&& keep, std::string_view last_joiner) {
    std::vector<std::string_view> names;
    for (const CompressionFacts& row : kCompressions) {
        if (keep(row.kind)) names.push_back(row.name);
    }
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? last_joiner : std::string_view(", ");
        out += names[i];
    }
    return out;
}

enum class DitherMethod : std::uint8_t {
    NoDither = 0,
    Subtractive1 = 1,
    Subtractive2 = 2,
};

struct QuantizeInfo {
    DitherMethod dither = DitherMethod::NoDither;
    std::uint32_t dither_seed = 1;
    TileValue<std::int32_t> blank;
    TileValue<double> scale;
    TileValue<double> zero;
};

// The longest tile a ZTILEn card (a signed 64-bit integer) can describe.
inline constexpr std::uint64_t kMaxTileLength = 9223372036854775807;

struct TileParams {
    Bitpix bitpix = Bitpix::U8;
    std::vector<std::uint64_t> axes;  // ZNAXIS1 ... ZNAXISn
    std::vector<std::uint64_t> tile;  // tile length per axis; 0 is the whole axis
    Compression cmptype;
    std::size_t internal_bp = 1;  // bytes per pixel of the values the algorithm produces
    std::optional<QuantizeInfo> quantize;
};

// Pushes cards onto one header, each call returning the push's error: the Z cards here and
// the rest of a tile table's header (compression/header.cpp).
struct CardSink {
    Header& h;

    Result<void> put(std::string_view key, const Value& v,
                     std::optional<std::string> comment = {}) {
        VEXLO_TRY(h.push_card(key, v, comment));
        return {};
    }
    Result<void> integer(std::string_view key, std::int64_t v,
                         std::optional<std::string> comment = {}) {
        return put(key, Value::make_integer(v), std::move(comment));
    }
    Result<void> text(std::string_view key, std::string_view v,
                      std::optional<std::string> comment = {}) {
        return put(key, Value::make_string(std::string(v)), std::move(comment));
    }
};

// Whether a header says its table holds a tile-compressed image: ZIMAGE = T. Whether the Z
// keywords then describe one is read_tile_params's answer.
bool declares_zimage(const Header& header);

// The ZCMPTYPE name of an algorithm (GZIP_1, RICE_1, ...), and the algorithm of a name (RICE_ONE
// read as RICE_1); none for a name no algorithm has.
std::string_view compression_name(Compression::Kind kind);
std::optional<Compression::Kind> compression_named(std::string_view name);

// The image description from a ZIMAGE table's header and columns, every keyword checked.
Result<TileParams> read_tile_params(const Header& header, const std::vector<BinColumn>& columns);

// The Z cards of `params`, pushed onto `out` in the order a tile table carries them. The
// structural cards of `image` that a tile table keeps under other names (ZSIMPLE or
// ZTENSION, ZEXTEND, ZPCOUNT, ZGCOUNT) go in among them, at their places.
Result<void> write_tile_params(const TileParams& params, const Header& image, Header& out);

// The per-tile ZSCALE or ZZERO (`name`): a J, K, E or D column of that name, else the keyword.
Result<TileValue<double>> read_tile_value(const Header& header,
                                          const std::vector<BinColumn>& columns,
                                          std::string_view name);
// The stored integer that marks a null pixel: a ZBLANK column, the keyword, or -2147483647.
Result<TileValue<std::int32_t>> read_zblank(const Header& header,
                                            const std::vector<BinColumn>& columns);
// The Rice block size from the ZNAMEi/ZVALi pairs; `effective` is the type the codec sees.
Result<std::uint32_t> read_rice_params(const Header& header, Bitpix effective);
// HCOMPRESS_1 scale and smoothing from the ZNAMEi/ZVALi pairs.
Result<Compression> read_hcompress_params(const Header& header);

}  // namespace vexlo
