#include "compression/section.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "util/checked.hpp"
#include "util/text.hpp"

namespace vexlo {

namespace {

// One past the last index the section takes on axis k; none when it overflows.
std::optional<std::uint64_t> axis_end(const StridedSection& s, std::size_t k) {
    if (s.count[k] == 0) return s.start[k];
    const std::optional<std::uint64_t> reach = checked_mul(s.step[k], s.count[k] - 1);
    if (!reach) return std::nullopt;
    const std::optional<std::uint64_t> last = checked_add(s.start[k], *reach);
    if (!last) return std::nullopt;
    return checked_add(*last, 1);
}

// The indices j of the section's pixels on axis k that lie in [origin, origin + extent):
// [first, last], or none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> taken_in(const StridedSection& s,
                                                                std::size_t k,
                                                                std::uint64_t origin,
                                                                std::uint64_t extent) {
    const std::uint64_t start = s.start[k], step = s.step[k];
    const std::uint64_t end = origin + extent;  // within the axis
    if (s.count[k] == 0 || end <= start) return std::nullopt;
    const std::uint64_t first = origin <= start ? 0 : (origin - start + step - 1) / step;
    const std::uint64_t last = std::min((end - 1 - start) / step, s.count[k] - 1);
    if (first > last) return std::nullopt;
    return std::pair{first, last};
}

}  // namespace

std::optional<std::uint64_t> StridedSection::pixels() const {
    std::uint64_t n = 1;
    for (const std::uint64_t c : count) {
        const std::optional<std::uint64_t> more = checked_mul(n, c);
        if (!more) return std::nullopt;
        n = *more;
    }
    return n;
}

Result<void> check_strided_section(std::span<const std::uint64_t> axes, const StridedSection& s) {
    if (s.start.size() != axes.size() || s.count.size() != axes.size() ||
        s.step.size() != axes.size()) {
        return fail(Error::data("start/shape have length " + str(s.start.size()) + "/" +
                                str(s.count.size()) + ", expected NAXIS = " + str(axes.size())));
    }
    for (std::size_t k = 0; k < axes.size(); ++k) {
        const std::string axis = "axis " + str(k) + " (NAXIS" + str(k + 1) + ")";
        if (s.step[k] == 0) return fail(Error::data(axis + " step 0"));
        const std::optional<std::uint64_t> end = axis_end(s, k);
        if (!end || *end > axes[k]) {
            return fail(Error::data(
                axis + " range " + str(s.start[k]) + ".." +
                str(end.value_or(std::numeric_limits<std::uint64_t>::max())) +
                " out of bounds (length " + str(axes[k]) + ")"));
        }
    }
    return {};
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

void copy_tile_into_section(const TileGrid& g, std::uint64_t bytepix, std::uint64_t t,
                            std::span<const std::uint64_t> extent, ByteSpan tile,
                            const StridedSection& s, SectionCursor& cursor,
                            std::span<std::uint8_t> out) {
    const std::size_t n = g.len.size();
    std::uint64_t rest = t;
    for (std::size_t k = 0; k < n; ++k) {
        cursor.origin[k] = (rest % g.count[k]) * g.tile[k];
        rest /= g.count[k];
        const auto taken = taken_in(s, k, cursor.origin[k], extent[k]);
        if (!taken) return;  // not a tile of the section
        cursor.first[k] = cursor.at[k] = taken->first;
        cursor.last[k] = taken->second;
    }
    // One run per combination of indices on the other axes: the pixels along NAXIS1.
    const std::uint64_t step0 = s.step[0];
    const std::uint64_t run = cursor.last[0] - cursor.first[0] + 1;
    while (true) {
        std::uint64_t in_tile = 0, in_out = 0, tile_stride = 1, out_stride = 1;
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t j = cursor.at[k];
            in_tile += (s.start[k] + s.step[k] * j - cursor.origin[k]) * tile_stride;
            in_out += j * out_stride;
            tile_stride *= extent[k];
            out_stride *= s.count[k];
        }
        std::uint8_t* dest = out.data() + in_out * bytepix;
        const std::uint8_t* from = tile.data() + in_tile * bytepix;
        if (step0 == 1) {
            std::memcpy(dest, from, run * bytepix);
        } else {
            for (std::uint64_t i = 0; i < run; ++i)
                std::memcpy(dest + i * bytepix, from + i * step0 * bytepix, bytepix);
        }
        std::size_t k = 1;
        while (k < n && cursor.at[k] == cursor.last[k]) {
            cursor.at[k] = cursor.first[k];
            ++k;
        }
        if (k >= n) return;
        ++cursor.at[k];
    }
}

}  // namespace vexlo
