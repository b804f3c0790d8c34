#include "compression/tile_cache.hpp"

#include <new>
#include <utility>

namespace vexlo {

namespace {

bool same_owner(const TileOwner& a, const TileOwner& b) {
    return a.index == b.index && !a.file.owner_before(b.file) && !b.file.owner_before(a.file);
}

std::uint64_t charge_of(const Bytes& pixels) {
    return pixels.size() + TileCache::kEntryBytes;
}

}  // namespace

void TileCache::own(const TileOwner& owner) {
    if (same_owner(owner_, owner)) return;
    drop_all();
    owner_ = owner;
}

// Swapped with empty ones rather than cleared, which would keep their tables' memory.
void TileCache::drop_all() {
    decltype(where_)().swap(where_);
    order_.clear();
    charged_ = 0;
    forget_decoded();
}

void TileCache::forget_decoded() {
    decltype(remembered_)().swap(remembered_);
    decltype(ring_)().swap(ring_);
    ring_next_ = 0;
}

bool TileCache::decoded_before(std::uint64_t t) {
    if (remembered_.contains(t)) return true;
    if (ring_.size() < kRememberedTiles) {
        ring_.push_back(t);
    } else {
        remembered_.erase(ring_[ring_next_]);
        ring_[ring_next_] = t;
        ring_next_ = (ring_next_ + 1) % kRememberedTiles;
    }
    remembered_.insert(t);
    return false;
}

std::vector<TileCache::Pixels> TileCache::find(const TileOwner& owner,
                                               std::span<const std::uint64_t> tiles) {
    std::vector<Pixels> found;
    const std::lock_guard<std::mutex> hold(mutex_);
    own(owner);
    if (where_.empty()) return found;
    found.resize(tiles.size());
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const auto at = where_.find(tiles[i]);
        if (at == where_.end()) continue;
        order_.splice(order_.end(), order_, at->second);
        found[i] = at->second->pixels;
    }
    return found;
}

std::vector<bool> TileCache::choose(const TileOwner& owner, std::span<const std::uint64_t> tiles,
                                    std::uint64_t bytes) {
    std::vector<bool> chosen(tiles.size(), false);
    const std::lock_guard<std::mutex> hold(mutex_);
    own(owner);
    std::uint64_t again = 0;
    try {
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            chosen[i] = decoded_before(tiles[i]);
            again += chosen[i] ? 1 : 0;
        }
    } catch (const std::bad_alloc&) {
        // Without memory to remember tiles, none is kept.
        forget_decoded();
        again = 0;
    }
    // A section decoding again more than the budget, and more tiles than the last kept
    // whatever their size, is no stamp: it keeps nothing.
    const bool fits = again <= kLastTiles ||
                      (bytes <= kBudgetBytes && again <= kBudgetBytes / (bytes + kEntryBytes));
    if (again == 0 || !fits) chosen.assign(tiles.size(), false);
    return chosen;
}

void TileCache::keep(const TileOwner& owner, std::span<const std::uint64_t> tiles,
                     std::span<const std::shared_ptr<Bytes>> pixels) {
    const std::lock_guard<std::mutex> hold(mutex_);
    own(owner);
    try {
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            if (!pixels[i] || where_.contains(tiles[i])) continue;
            const std::uint64_t charge = charge_of(*pixels[i]);
            // Beyond the budget, the tiles used last stay: the new one and those before it.
            while (charged_ + charge > kBudgetBytes && order_.size() >= kLastTiles) {
                charged_ -= charge_of(*order_.front().pixels);
                where_.erase(order_.front().tile);
                order_.pop_front();
            }
            order_.push_back(Entry{tiles[i], pixels[i]});
            try {
                where_.emplace(tiles[i], std::prev(order_.end()));
            } catch (const std::bad_alloc&) {
                order_.pop_back();
                throw;
            }
            charged_ += charge;
        }
    } catch (const std::bad_alloc&) {
        // The tiles are only a saving: without memory for their bookkeeping, none is kept.
        drop_all();
    }
}

void TileCache::clear() {
    const std::lock_guard<std::mutex> hold(mutex_);
    drop_all();
}

}  // namespace vexlo
