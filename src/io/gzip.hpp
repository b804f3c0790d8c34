// The gzip codec shared by file opening and tile compression: inflation into an output of
// bounded size, and deflation at level 6. Only gzip streams (RFC 1952 wrapper) are read and
// written; zlib-wrapped or raw deflate data is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "error.hpp"
#include "util/bytes.hpp"

struct libdeflate_compressor;

namespace vexlo {

// Whether the bytes start with the gzip magic 1F 8B.
bool is_gzip(ByteSpan bytes);

// The decoded members of a gzip stream, one after the other; bytes after a member that do
// not start another member are ignored. More than `max_out` decoded bytes in all is an
// error whose message says by how much the limit was passed. `check` sees the first
// `check_len` decoded bytes (all of them when there are fewer) before anything more is
// decoded, and its failure ends the decoding. The result has room for `spare` more bytes
// without moving.
Result<Bytes> gzip_inflate_checked(ByteSpan in, std::size_t max_out, std::size_t spare,
                                   std::size_t check_len,
                                   const std::function<Result<void>(ByteSpan)>& check);

// The memory an inflater's state and window are taken from, kept from call to call by whoever
// inflates many pieces in a row (a part of a pass, one per part). The pass allocates it on its
// calling thread before the split (`memory.resize(kGzipInflaterBytes)`), so that inflating on
// a helper thread allocates nothing: a helper's first allocation would make it a malloc arena
// of its own, 64 MiB of address space kept for the life of the process.
struct GzipInflater {
    Bytes memory;
    std::size_t used = 0;
};
// zlib's inflater asks for its state (about 7 KiB) and a 32 KiB window.
inline constexpr std::size_t kGzipInflaterBytes = std::size_t{64} << 10;

// Decodes the first member into `out` and returns its whole decoded length: bytes beyond
// out.size() are decoded into scratch and only counted, so a caller can say by how much a
// member missed its expected size without ever holding more than that. The inflater's state
// comes from `inflater`'s memory.
Result<std::uint64_t> gzip_inflate_counted(ByteSpan in, std::span<std::uint8_t> out,
                                           GzipInflater& inflater);

// A compressor, kept from call to call by whoever compresses many pieces in a row (a part of
// a pass, one per part): its state is large, and tiles come by the thousand. A pass makes it
// on its calling thread before the split (`make_compressor`); empty, it is made at first use.
struct GzipDeflater {
    struct FreeCompressor {
        void operator()(libdeflate_compressor* c) const;
    };
    std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor;

    // Makes the compressor; false when there is no memory for it.
    bool make_compressor();
};

// The most bytes gzip_deflate adds to `out` for `n` bytes in.
std::size_t gzip_deflate_bound(std::size_t n);

// Appends one gzip member holding `in` to `out`, compressed whole at level 6 (by libdeflate,
// whose stream differs from zlib's at the same level; any inflater decodes either), with
// `deflater`'s compressor. Where `out` has room for gzip_deflate_bound(in.size()) more bytes
// within its capacity, nothing is allocated.
Result<void> gzip_deflate(ByteSpan in, GzipDeflater& deflater, Bytes& out);

}  // namespace vexlo
