#include "compression/shuffle.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "../stop_check.hpp"

namespace vexlo {
namespace {

// n values of w random bytes, and their byte planes as GZIP_2 stores them.
struct Shuffled {
    Bytes values;
    Bytes planes;
};

Shuffled shuffled(std::size_t w, std::size_t n, std::mt19937& rng) {
    Shuffled s{Bytes(w * n), Bytes(w * n)};
    for (auto& b : s.values)
        b = static_cast<std::uint8_t>(rng());
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < w; ++k)
            s.planes[k * n + i] = s.values[i * w + k];
    }
    return s;
}

// A large tile's planes are put back in stretches, asking between them whether to stop: whole
// across them, and stopped when its call is told to, while a small tile, which never asks, is
// put back whole.
TEST(Unshuffle, ALargeTileIsPutBackAcrossItsStretchesAndStopsWhenItsCallIsToldTo) {
    std::mt19937 rng(5);
    const std::size_t large = (std::size_t{5} << 17) + 3;  // two and a half stretches at least
    for (const std::size_t w : {2u, 4u, 8u}) {
        const Shuffled tile = shuffled(w, large, rng);
        Bytes out(tile.values.size());
        ASSERT_TRUE(unshuffle_bytes(tile.planes, w, out)) << w;
        EXPECT_EQ(out, tile.values) << w;

        const Result<void> stopped =
            inside_stopped_pass([&] { return unshuffle_bytes(tile.planes, w, out); });
        ASSERT_FALSE(stopped) << w;
        EXPECT_TRUE(stopped.error().is_interrupted()) << w;

        const Shuffled few = shuffled(w, 1000, rng);
        Bytes put(few.values.size());
        ASSERT_TRUE(inside_stopped_pass([&] { return unshuffle_bytes(few.planes, w, put); })) << w;
        EXPECT_EQ(put, few.values) << w;
    }
}

TEST(Unshuffle, PlanesThatAreNoWholeNumberOfValuesAreRefused) {
    const Bytes planes(10);
    Bytes out(10);
    const Result<void> r = unshuffle_bytes(planes, 4, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "GZIP_2 tile size 10 is not a multiple of 4");
}

}  // namespace
}  // namespace vexlo
