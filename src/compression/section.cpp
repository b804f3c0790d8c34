#include "compression/section.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/checked.hpp"

namespace vexlo {

namespace {

// The indices j of the section's pixels on axis k that lie in [origin, origin + extent):
// [first, last], or none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> taken_in(const StridedSection& s,
                                                                std::size_t k, std::uint64_t origin,
                                                                std::uint64_t extent) {
    const std::uint64_t start = s.start[k], step = s.step[k];
    const std::uint64_t end = origin + extent;  // within the axis
    if (s.count[k] == 0 || end <= start) return std::nullopt;
    const std::uint64_t first = origin <= start ? 0 : (origin - start + step - 1) / step;
    const std::uint64_t last = std::min((end - 1 - start) / step, s.count[k] - 1);
    if (first > last) return std::nullopt;
    return std::pair{first, last};
}

// `n` pixels of B bytes, every `step`-th of `from`, side by side into `dest`.
template <std::size_t B>
void gather(std::uint8_t* dest, const std::uint8_t* from, std::uint64_t n, std::uint64_t step) {
    for (std::uint64_t i = 0; i < n; ++i)
        std::memcpy(dest + i * B, from + i * step * B, B);
}

void gather_pixels(std::uint8_t* dest, const std::uint8_t* from, std::uint64_t n,
                   std::uint64_t step, std::uint64_t bytepix) {
    switch (bytepix) {
        case 1:
            return gather<1>(dest, from, n, step);
        case 2:
            return gather<2>(dest, from, n, step);
        case 4:
            return gather<4>(dest, from, n, step);
        case 8:
            return gather<8>(dest, from, n, step);
        default:
            for (std::uint64_t i = 0; i < n; ++i)
                std::memcpy(dest + i * bytepix, from + i * step * bytepix, bytepix);
    }
}

}  // namespace

StridedSection StridedSection::whole(std::span<const std::uint64_t> axes) {
    StridedSection s;
    s.start.assign(axes.size(), 0);
    s.count.assign(axes.begin(), axes.end());
    s.step.assign(axes.size(), 1);
    return s;
}

std::optional<std::uint64_t> StridedSection::pixels() const {
    std::uint64_t n = 1;
    for (const std::uint64_t c : count) {
        const std::optional<std::uint64_t> more = checked_mul(n, c);
        if (!more) return std::nullopt;
        n = *more;
    }
    return n;
}

std::vector<std::uint64_t> touched_tiles(const TileGrid& g, const StridedSection& s) {
    const std::size_t n = g.len.size();
    // The tile positions touched along each axis.
    std::vector<std::vector<std::uint64_t>> along(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (s.count[k] == 0) return {};
        const std::uint64_t last_index = s.start[k] + s.step[k] * (s.count[k] - 1);
        for (std::uint64_t q = s.start[k] / g.tile[k]; q <= last_index / g.tile[k]; ++q) {
            const std::uint64_t origin = q * g.tile[k];
            if (taken_in(s, k, origin, std::min(g.tile[k], g.len[k] - origin))) {
                along[k].push_back(q);
            }
        }
    }
    std::vector<std::uint64_t> tiles;
    std::vector<std::size_t> at(n, 0);
    while (true) {
        std::uint64_t t = 0;
        for (std::size_t k = n; k-- > 0;)
            t = t * g.count[k] + along[k][at[k]];
        tiles.push_back(t);
        std::size_t k = 0;
        while (k < n && ++at[k] == along[k].size())
            at[k++] = 0;
        if (k == n) return tiles;
    }
}

void TileWalker::ready(const TileGrid& g, const StridedSection& s, std::uint64_t bytepix) {
    g_ = &g;
    s_ = &s;
    bytepix_ = bytepix;
    const std::size_t n = g.len.size();
    n_ = n;
    axes_.assign(7 * n, 0);
    extent_ = row(0);
    origin_ = row(1);
    first_ = row(2);
    last_ = row(3);
    at_ = row(4);
    tile_stride_ = row(5);
    out_stride_ = row(6);
    std::uint64_t stride = 1;
    for (std::size_t k = 0; k < n; ++k) {
        out_stride_[k] = stride;
        stride *= s.count[k];  // within the output's size
    }
}

TilePlace TileWalker::start(std::uint64_t t) {
    const StridedSection& s = *s_;
    place_ = place_tile(*g_, t, extent_, origin_);
    taken_ = true;
    std::uint64_t stride = 1;
    for (std::size_t k = 0; k < extent_.size(); ++k) {
        tile_stride_[k] = stride;
        stride *= extent_[k];
        const auto taken = taken_in(s, k, origin_[k], extent_[k]);
        if (!taken) {
            taken_ = false;
            continue;
        }
        first_[k] = taken->first;
        last_[k] = taken->second;
    }
    return place_;
}

std::optional<std::span<std::uint8_t>> TileWalker::in_place(std::span<std::uint8_t> out) const {
    if (!taken_) return std::nullopt;
    const std::size_t n = extent_.size();
    // Every pixel of the tile taken: on each axis as many indices as the tile is long (a step
    // above 1 takes fewer of a tile longer than 1).
    for (std::size_t k = 0; k < n; ++k) {
        if (last_[k] - first_[k] + 1 != extent_[k]) return std::nullopt;
    }
    // One stretch: the tile spans the section's lower axes whole, and is one index deep on
    // the axes after the first it does not span.
    std::size_t j = 0;
    while (j < n && extent_[j] == s_->count[j])
        ++j;
    for (std::size_t k = j + 1; k < n; ++k) {
        if (extent_[k] != 1) return std::nullopt;
    }
    std::uint64_t at = 0;
    for (std::size_t k = 0; k < n; ++k)
        at += first_[k] * out_stride_[k];
    return out.subspan(at * bytepix_, place_.npix * bytepix_);
}

void TileWalker::copy(ByteSpan tile, std::span<std::uint8_t> out) {
    if (!taken_) return;
    const StridedSection& s = *s_;
    const std::size_t n = extent_.size();
    const std::uint64_t b = bytepix_;
    // The first run's offsets in the tile and in the output (in pixels); the odometer then
    // moves them by one index along an axis at a time.
    std::uint64_t in_tile = 0, in_out = 0;
    for (std::size_t k = 0; k < n; ++k) {
        at_[k] = first_[k];
        in_tile += (s.start[k] + s.step[k] * first_[k] - origin_[k]) * tile_stride_[k];
        in_out += first_[k] * out_stride_[k];
    }
    // One run per combination of indices on the other axes: the pixels along NAXIS1.
    const std::uint64_t step0 = s.step[0];
    const std::uint64_t run = last_[0] - first_[0] + 1;
    while (true) {
        std::uint8_t* dest = out.data() + in_out * b;
        const std::uint8_t* from = tile.data() + in_tile * b;
        if (step0 == 1) {
            std::memcpy(dest, from, run * b);
        } else {
            gather_pixels(dest, from, run, step0, b);
        }
        std::size_t k = 1;
        while (k < n && at_[k] == last_[k]) {
            const std::uint64_t back = last_[k] - first_[k];
            in_tile -= back * s.step[k] * tile_stride_[k];
            in_out -= back * out_stride_[k];
            at_[k] = first_[k];
            ++k;
        }
        if (k >= n) return;
        ++at_[k];
        in_tile += s.step[k] * tile_stride_[k];
        in_out += out_stride_[k];
    }
}

}  // namespace vexlo
