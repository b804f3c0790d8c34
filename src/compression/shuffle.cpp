/*
 * Rebuilds values from GZIP_2 byte planes, copying every plane for one stretch of values before
 * the next stretch, and polling for a stop request between stretches.
 */
#include "compression/shuffle.hpp"

#include <string>

#include "util/interrupt.hpp"

namespace vexlo {

Result<void> unshuffle_bytes(ByteSpan planes, std::size_t w, std::span<std::uint8_t> out) {
    if (planes.size() % w != 0) {
        return fail(Error::data("GZIP_2 tile size " + std::to_string(planes.size()) +
                                " is not a multiple of " + std::to_string(w)));
    }
    const std::size_t n = planes.size() / w;
    // Put back a stretch of values at a time, asking between stretches whether to stop.
    WorkPoll poll(kPollStretch);
    for (std::size_t from = 0;;) {
        // Comparing n - from avoids overflowing from + kPollStretch; the last stretch ends at n.
        const std::size_t to = n - from > kPollStretch ? from + kPollStretch : n;
        for (std::size_t k = 0; k < w; ++k) {
            const std::uint8_t* plane = planes.data() + k * n;
            for (std::size_t i = from; i < to; ++i)
                out[i * w + k] = plane[i];
        }
        // Returns before polling, so a finished tile is never reported as interrupted.
        if (to == n) return {};
        if (poll(to - from)) return fail(Error::interrupted());
        from = to;
    }
}

}  // namespace vexlo
