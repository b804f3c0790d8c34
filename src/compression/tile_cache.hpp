// Decoded tiles of one tile-compressed image kept for the sections that come back to them: a
// program cutting many small stamps out of one image reads most of them from a tile it decoded
// a moment ago. The tile reader (compression/reader.cpp, read_tile_section) takes the tiles it
// finds here, and keeps a tile the second time a section decodes it, within a fixed budget of
// memory: a section read once costs what it did without the cache (its tiles decoded into the
// pass's own buffers, or straight into the section), and only a region cut again pays for
// buffers of its own. The last two tiles used are kept whatever their size, so that stamps cut
// again from one large tile, or from two in turn, decode nothing after the second time.
//
// The cache belongs to the image's tile source (the Python layer holds one per tile-compressed
// image and shares it with the image's sections) and holds the tiles of one table only: the
// HDU of a file it was last used for. Asked for another (the image moved into a new file by a
// rewrite), it forgets every tile first, so a tile is never taken from another file's table.
// The file is held weakly: a file closed and another opened at the same address is another.
// Once the image has pixels of its own in memory (read, assigned or patched), sections read
// those and never this cache; the owner may then empty it (`clear`) to give its memory back.
//
// Threads may share a cache: every call takes its lock for the bookkeeping alone, never for a
// decode or a copy, since the tiles it hands out are never written again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "io/file.hpp"
#include "util/bytes.hpp"

namespace vexlo {

// The table a cache's tiles are decoded from: HDU `index` of `file`.
struct TileOwner {
    std::weak_ptr<const FitsFile> file;
    std::size_t index = 0;
};

class TileCache {
  public:
    // The memory one image's cache keeps beyond its last tiles: the decoded tiles (in the
    // image's pixel type) and a small charge per tile for the bookkeeping. The cache holds at
    // most this or the kLastTiles tiles used last, whichever is larger; a section that would
    // keep more than both at once keeps nothing.
    static constexpr std::uint64_t kBudgetBytes = std::uint64_t{8} << 20;
    // How many of the tiles used last are kept whatever their size: a stamp cut again and
    // again from one tile, or from two in turn, as fitsio answers it from the tile it decoded
    // last.
    static constexpr std::size_t kLastTiles = 2;
    // The bookkeeping charged per tile kept.
    static constexpr std::uint64_t kEntryBytes = 128;
    // How many of the tiles decoded last are remembered (their numbers only), so that a tile
    // decoded again is known as one.
    static constexpr std::size_t kRememberedTiles = 4096;

    using Pixels = std::shared_ptr<const Bytes>;

    // For each of `tiles` of `owner`'s table, its kept pixels (decoded, in tile order) or an
    // empty pointer; nothing at all when none of them is kept. A tile found becomes the most
    // recently used.
    std::vector<Pixels> find(const TileOwner& owner, std::span<const std::uint64_t> tiles);

    // Of `tiles` of `owner`'s table, about to be decoded (none of them kept), which to keep,
    // one flag per tile: those decoded before, when together (`bytes` each at most) they fit
    // the budget or are kLastTiles at most; none otherwise. Every one of them is remembered as
    // decoded.
    std::vector<bool> choose(const TileOwner& owner, std::span<const std::uint64_t> tiles,
                             std::uint64_t bytes);

    // Keeps pixels[i] as the pixels of tile tiles[i] of `owner`'s table (empty pointers are
    // skipped), the least recently used tiles dropped as far as the budget requires, but never
    // the kLastTiles used last; from then
    // on nobody writes them. A tile already kept keeps its pixels. Memory that runs out here
    // empties the cache instead.
    void keep(const TileOwner& owner, std::span<const std::uint64_t> tiles,
              std::span<const std::shared_ptr<Bytes>> pixels);

    // Forgets every tile, kept or remembered.
    void clear();

  private:
    struct Entry {
        std::uint64_t tile = 0;
        Pixels pixels;
    };
    // With the lock held: forgets every tile unless they are `owner`'s.
    void own(const TileOwner& owner);
    void drop_all();
    // With the lock held: whether tile t was decoded before, remembering it now; and
    // forgetting every tile decoded.
    bool decoded_before(std::uint64_t t);
    void forget_decoded();

    std::mutex mutex_;
    TileOwner owner_;
    std::list<Entry> order_;  // least recently used first
    std::unordered_map<std::uint64_t, std::list<Entry>::iterator> where_;
    std::uint64_t charged_ = 0;
    // The numbers of the tiles decoded last: a ring, its oldest entry at `ring_next_` once
    // full, and the same numbers as a set.
    std::vector<std::uint64_t> ring_;
    std::size_t ring_next_ = 0;
    std::unordered_set<std::uint64_t> remembered_;
};

}  // namespace vexlo
