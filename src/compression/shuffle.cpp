#include "compression/shuffle.hpp"

#include <optional>
#include <string>

#include "util/interrupt.hpp"

namespace vexlo {

namespace {

// Values put back between two asks whether to stop, as the codecs' decodes count pixels: a
// tile of one stretch never asks.
constexpr std::size_t kPollValues = std::size_t{1} << 18;

}  // namespace

Result<void> unshuffle_bytes(ByteSpan planes, std::size_t w, std::span<std::uint8_t> out) {
    if (planes.size() % w != 0) {
        return fail(Error::data("GZIP_2 tile size " + std::to_string(planes.size()) +
                                " is not a multiple of " + std::to_string(w)));
    }
    const std::size_t n = planes.size() / w;
    std::optional<StopPoll> stop;
    for (std::size_t from = 0;;) {
        const std::size_t to = n - from > kPollValues ? from + kPollValues : n;
        for (std::size_t k = 0; k < w; ++k) {
            const std::uint8_t* plane = planes.data() + k * n;
            for (std::size_t i = from; i < to; ++i)
                out[i * w + k] = plane[i];
        }
        if (to == n) return {};
        from = to;
        if (!stop) stop.emplace();
        if ((*stop)()) return fail(Error::interrupted());
    }
}

}  // namespace vexlo
