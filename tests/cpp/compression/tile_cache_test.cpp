// The decoded tiles kept for sections: a tile is kept the second time it is decoded, the cache
// stays within its budget (or its last tiles, whichever is larger) by dropping the least
// recently used, and it never hands out a tile of another table than the one asked for.
#include "compression/tile_cache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/file.hpp"

namespace vexlo {
namespace {

using Tiles = std::vector<std::uint64_t>;

std::shared_ptr<const FitsFile> open_fixture() {
    const std::string path = std::string(VEXLO_TEST_DATA) + "/tiled/i16_rice.fz";
    return std::make_shared<const FitsFile>(FitsFile::open(path, true).value());
}

// A tile's pixels: `n` bytes of `fill`.
std::shared_ptr<Bytes> pixels(std::size_t n, std::uint8_t fill) {
    return std::make_shared<Bytes>(n, fill);
}

// Which of `tiles` the cache holds, and the first byte of each (0 for none).
std::vector<int> held(TileCache& cache, const TileOwner& owner, const Tiles& tiles) {
    std::vector<TileCache::Pixels> found = cache.find(owner, tiles);
    found.resize(tiles.size());  // nothing found: none at all
    std::vector<int> out;
    for (const TileCache::Pixels& p : found)
        out.push_back(p ? (*p)[0] : 0);
    return out;
}

// Decodes `tiles` as a section does: chooses, then keeps the chosen with `fill`.
void decode(TileCache& cache, const TileOwner& owner, const Tiles& tiles, std::size_t bytes,
            std::uint8_t fill) {
    const std::vector<bool> chosen = cache.choose(owner, tiles, bytes);
    std::vector<std::shared_ptr<Bytes>> kept(tiles.size());
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        if (chosen[i]) kept[i] = pixels(bytes, fill);
    }
    cache.keep(owner, tiles, kept);
}

TEST(TileCache, KeepsATileTheSecondTimeItIsDecoded) {
    const auto file = open_fixture();
    const TileOwner owner{file, 1};
    TileCache cache;
    EXPECT_EQ(cache.choose(owner, Tiles{4, 5}, 100), (std::vector<bool>{false, false}));
    // Tile 5 again, tile 6 for the first time.
    EXPECT_EQ(cache.choose(owner, Tiles{5, 6}, 100), (std::vector<bool>{true, false}));
    decode(cache, owner, Tiles{4, 7}, 100, 9);  // 4 is kept now, 7 is not
    EXPECT_EQ(held(cache, owner, Tiles{4, 5, 7}), (std::vector<int>{9, 0, 0}));
}

TEST(TileCache, DropsTheLeastRecentlyUsedBeyondItsBudget) {
    const auto file = open_fixture();
    const TileOwner owner{file, 1};
    TileCache cache;
    // Four tiles fill the budget with their bookkeeping.
    const std::size_t quarter = TileCache::kBudgetBytes / 4 - TileCache::kEntryBytes;
    const Tiles first{0, 1, 2, 3};
    static_cast<void>(cache.choose(owner, first, quarter));
    decode(cache, owner, first, quarter, 1);
    EXPECT_EQ(held(cache, owner, first), (std::vector<int>{1, 1, 1, 1}));
    // Tile 0 used last: a fifth tile drops tile 1, the least recently used.
    EXPECT_EQ(held(cache, owner, Tiles{0}), (std::vector<int>{1}));
    static_cast<void>(cache.choose(owner, Tiles{8}, quarter));
    decode(cache, owner, Tiles{8}, quarter, 2);
    EXPECT_EQ(held(cache, owner, Tiles{0, 1, 2, 3, 8}), (std::vector<int>{1, 0, 1, 1, 2}));
    // A tile already kept keeps its pixels.
    decode(cache, owner, Tiles{8}, quarter, 3);
    EXPECT_EQ(held(cache, owner, Tiles{8}), (std::vector<int>{2}));
}

TEST(TileCache, KeepsTheLastTilesWhateverTheirSizeAndNothingMoreBeyondItsBudget) {
    const auto file = open_fixture();
    const TileOwner owner{file, 1};
    TileCache cache;
    static_assert(TileCache::kLastTiles == 2, "the cases below cut from two tiles in turn");
    // Tiles each larger than the budget, cut again from two in turn: both stay.
    const std::size_t large = TileCache::kBudgetBytes + 1;
    static_cast<void>(cache.choose(owner, Tiles{0}, large));
    static_cast<void>(cache.choose(owner, Tiles{1}, large));
    EXPECT_EQ(cache.choose(owner, Tiles{0}, large), (std::vector<bool>{true}));
    cache.keep(owner, Tiles{0}, std::vector<std::shared_ptr<Bytes>>{pixels(large, 1)});
    decode(cache, owner, Tiles{1}, large, 2);
    EXPECT_EQ(held(cache, owner, Tiles{0, 1}), (std::vector<int>{1, 2}));
    // A third drops the one used least recently: tile 0 was found after tile 1.
    EXPECT_EQ(held(cache, owner, Tiles{0}), (std::vector<int>{1}));
    static_cast<void>(cache.choose(owner, Tiles{2}, large));
    decode(cache, owner, Tiles{2}, large, 3);
    EXPECT_EQ(held(cache, owner, Tiles{0, 1, 2}), (std::vector<int>{1, 0, 3}));
    // Two tiles of half the budget, which the bookkeeping's charge takes past it, stay
    // together; smaller tiles kept after them are kept within the budget again.
    cache.clear();
    const std::size_t half = TileCache::kBudgetBytes / 2;
    const Tiles two{4, 5};
    static_cast<void>(cache.choose(owner, two, half));
    decode(cache, owner, two, half, 4);
    EXPECT_EQ(held(cache, owner, two), (std::vector<int>{4, 4}));
    // The tiles of a section that would keep more than the budget, and more than the last
    // tiles, at once are not kept.
    const std::size_t third = TileCache::kBudgetBytes / 3 - TileCache::kEntryBytes;
    const Tiles four{1, 2, 3, 6};
    static_cast<void>(cache.choose(owner, four, third));
    EXPECT_EQ(cache.choose(owner, four, third), (std::vector<bool>(4, false)));
    // Three of them fit.
    EXPECT_EQ(cache.choose(owner, Tiles{1, 2, 3}, third), (std::vector<bool>(3, true)));
    decode(cache, owner, Tiles{1, 2, 3}, third, 5);
    EXPECT_EQ(held(cache, owner, Tiles{4, 5, 1, 2, 3}), (std::vector<int>{0, 0, 5, 5, 5}));
}

TEST(TileCache, ForgetsItsTilesWhenAskedForAnotherTable) {
    const auto file = open_fixture();
    const TileOwner owner{file, 1};
    TileCache cache;
    const auto keep_tile_0 = [&](const TileOwner& o) {
        static_cast<void>(cache.choose(o, Tiles{0}, 10));
        decode(cache, o, Tiles{0}, 10, 5);
    };
    keep_tile_0(owner);
    ASSERT_EQ(held(cache, owner, Tiles{0}), (std::vector<int>{5}));
    // Another HDU of the same file, then another file opened from the same path: neither
    // sees the tile, and the first table's tile is gone once they were asked for.
    EXPECT_EQ(held(cache, TileOwner{file, 2}, Tiles{0}), (std::vector<int>{0}));
    EXPECT_EQ(held(cache, owner, Tiles{0}), (std::vector<int>{0}));
    keep_tile_0(owner);
    const auto other = open_fixture();
    EXPECT_EQ(held(cache, TileOwner{other, 1}, Tiles{0}), (std::vector<int>{0}));
    // Nor is a tile decoded once for the first table remembered for the other.
    EXPECT_EQ(cache.choose(TileOwner{other, 1}, Tiles{0}, 10), (std::vector<bool>{false}));
    // A table whose file was closed is not the table of a file opened later, wherever it
    // lies in memory.
    auto closed = open_fixture();
    keep_tile_0(TileOwner{closed, 1});
    ASSERT_EQ(held(cache, TileOwner{closed, 1}, Tiles{0}), (std::vector<int>{5}));
    closed.reset();
    const auto later = open_fixture();
    EXPECT_EQ(held(cache, TileOwner{later, 1}, Tiles{0}), (std::vector<int>{0}));
    // Emptied by its owner, it holds nothing and remembers nothing.
    keep_tile_0(TileOwner{later, 1});
    cache.clear();
    EXPECT_EQ(held(cache, TileOwner{later, 1}, Tiles{0}), (std::vector<int>{0}));
    EXPECT_EQ(cache.choose(TileOwner{later, 1}, Tiles{0}, 10), (std::vector<bool>{false}));
}

}  // namespace
}  // namespace vexlo
