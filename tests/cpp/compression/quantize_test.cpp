#include "compression/quantize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../stop_check.hpp"
#include "data/pixel.hpp"

namespace vexlo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The library's calls with buffers of their own, as each tile of a pass reuses its part's.
std::vector<double> work(1, 99.0);

std::vector<double> differences(const std::vector<double>& values) {
    second_differences(values, work);
    return work;
}
double noise_of(const std::vector<double>& values) {
    return noise_estimate(values, work);
}
std::optional<QuantizedTile> quantized(const std::vector<double>& values, DitherMethod method,
                                       std::uint64_t seed_sum, double level) {
    QuantizedTile q;
    q.values.assign(7, 5);  // left over from an earlier tile
    if (!quantize_tile(values, method, seed_sum, level, q, work)) return std::nullopt;
    return q;
}

TEST(Dither, TableAndWalker) {
    const auto& t = dither_table();
    EXPECT_FLOAT_EQ(t[0], 7.826369e-06f);
    EXPECT_FLOAT_EQ(t[1], 0.1315378f);
    EXPECT_FLOAT_EQ(t[2], 0.7556053f);
    EXPECT_FLOAT_EQ(t[9999], 0.48597252f);
    for (float v : t)
        ASSERT_TRUE(v > 0.0f && v < 1.0f);

    // Seed sums 0, 1 and 10001 start at index 0; 10000 at index 9999.
    for (auto [sum, index] : {std::pair<std::uint64_t, std::uint32_t>{0, 0},
                              {1, 0},
                              {10001, 0},
                              {10000, 9999},
                              {2, 1}}) {
        const DitherWalker w = DitherWalker::create(sum);
        EXPECT_EQ(w.seed_index, index) << sum;
        EXPECT_EQ(w.position, static_cast<std::uint32_t>(t[index] * 500.0f));
        EXPECT_LT(w.position, 500u);
    }
    // After position 9999 the walker moves to the next seed's start; 9999 wraps to 0.
    DitherWalker w = DitherWalker::create(10000);
    w.position = 9999;
    EXPECT_EQ(w.draw(), t[9999]);
    EXPECT_EQ(w.seed_index, 0u);
    EXPECT_EQ(w.position, static_cast<std::uint32_t>(t[0] * 500.0f));
}

TEST(Quantize, NoiseEstimate) {
    EXPECT_EQ(noise_of(std::vector<double>{1.0, 2.0}), 0.0);
    // Windows holding a NaN or infinity are skipped.
    EXPECT_EQ(differences(std::vector<double>{0, 1, kNaN, 3, 4, 6}),
              (std::vector<double>{1.0}));
    // The upper of the two middle values for an even count: differences 0, 2, 4, 6 -> 4.
    const std::vector<double> v{0, 0, 0, 2, 6, 14};
    EXPECT_EQ(differences(v), (std::vector<double>{0, 2, 2, 4}));
    EXPECT_DOUBLE_EQ(noise_of(v), 0.6052697 * 2);
}

TEST(Quantize, TilesThatCannotBeQuantised) {
    const std::vector<double> flat(50, 3.5);
    const std::vector<double> two{1.0, 2.0};
    const std::vector<double> noisy{1, 5, 2, 8, 3, 9, 0, 4};
    // Alternating huge values: the second differences overflow to infinity, so the step is
    // not finite; such a tile must be kept exactly rather than stored as zeros.
    const std::vector<double> huge{1e308, -1e308, 1e308, -1e308, 1e308, -1e308};
    EXPECT_FALSE(quantized(flat, DitherMethod::NoDither, 0, 4.0));
    EXPECT_FALSE(quantized(two, DitherMethod::NoDither, 0, 4.0));
    EXPECT_FALSE(quantized(noisy, DitherMethod::NoDither, 0, 0.0));
    EXPECT_FALSE(quantized(noisy, DitherMethod::NoDither, 0, -1.0));
    EXPECT_FALSE(quantized(noisy, DitherMethod::NoDither, 0, kNaN));
    EXPECT_FALSE(quantized(huge, DitherMethod::Subtractive1, 1, 4.0));
    // A range of 2^31 steps or more does not fit.
    std::vector<double> wide{0, 1, 0, 1, 0, 1, 0, 1};
    wide.push_back(1e12);
    EXPECT_FALSE(quantized(wide, DitherMethod::NoDither, 0, 4.0));
    // Only NaN and infinities (or nothing): all null sentinels, scale 1, zero 0.
    for (const std::vector<double>& t :
         {std::vector<double>{kNaN, kInf, -kInf}, std::vector<double>{}}) {
        auto q = quantized(t, DitherMethod::Subtractive2, 1, 4.0);
        ASSERT_TRUE(q);
        EXPECT_EQ(q->values, std::vector<std::int32_t>(t.size(), kNullSentinel));
        EXPECT_EQ(q->scale, 1.0);
        EXPECT_EQ(q->zero, 0.0);
    }
}

TEST(Quantize, RoundTripWithinHalfAStep) {
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(100.0, 5.0);
    std::vector<double> values(3000);
    for (double& v : values)
        v = noise(rng);
    values[10] = kNaN;
    values[11] = 0.0;
    values[12] = -0.0;
    values[13] = kInf;
    for (DitherMethod m :
         {DitherMethod::NoDither, DitherMethod::Subtractive1, DitherMethod::Subtractive2}) {
        for (std::uint64_t seed : {1ull, 777ull}) {
            auto q = quantized(values, m, seed, 4.0);
            ASSERT_TRUE(q);
            EXPECT_GT(q->scale, 0.0);
            DitherWalker w = DitherWalker::create(seed);
            for (std::size_t i = 0; i < values.size(); ++i) {
                const auto v = dequantize(q->values[i], kNullSentinel, m, &w, q->scale, q->zero);
                if (!std::isfinite(values[i])) {
                    EXPECT_FALSE(v) << i;
                } else if (m == DitherMethod::Subtractive2 && values[i] == 0.0) {
                    ASSERT_TRUE(v);
                    EXPECT_EQ(*v, 0.0);
                    EXPECT_EQ(q->values[i], kZeroSentinel);
                } else {
                    ASSERT_TRUE(v);
                    EXPECT_LE(std::fabs(*v - values[i]), q->scale / 2 * (1 + 1e-9)) << i;
                }
            }
        }
    }
    // Without dither a value quantises to round((v - zero) / delta) and reads back exactly
    // as zero + delta * stored.
    auto q = quantized(values, DitherMethod::NoDither, 0, 4.0);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->values[0],
              static_cast<std::int32_t>(std::round((values[0] - q->zero) / q->scale)));
    EXPECT_EQ(*dequantize(q->values[0], kNullSentinel, DitherMethod::NoDither, nullptr, q->scale,
                          q->zero),
              q->zero + q->scale * q->values[0]);
}

// A tile's stored integers laid out as the reader leaves them, at the end of the tile's place
// (all of it for float32, its second half for float64), with nulls and zero sentinels among them.
Bytes stored_tile(Bitpix type, std::size_t n, std::int32_t null, std::mt19937& rng) {
    Bytes place(n * (type == Bitpix::F32 ? 4 : 8));
    std::uint8_t* in = place.data() + place.size() - 4 * n;
    std::uniform_int_distribution<std::int32_t> value(-100000, 100000);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t s = i % 97 == 0 ? null : i % 89 == 0 ? kZeroSentinel : value(rng);
        store_be_u32(in + 4 * i, static_cast<std::uint32_t>(s));
    }
    return place;
}

// Each pixel as dequantize() gives it one at a time, in the pixel type's big-endian bytes.
Bytes expected_pixels(Bitpix type, const Bytes& place, std::size_t n, const TileDequantize& how) {
    const std::uint8_t* in = place.data() + place.size() - 4 * n;
    DitherWalker walker = DitherWalker::create(how.seed_sum);
    Bytes out(place.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::optional<double> v =
            dequantize(load_be_i32(in + 4 * i), how.null, how.method, &walker, how.scale, how.zero);
        if (type == Bitpix::F32) {
            if (v)
                store_be_f32(out.data() + 4 * i, static_cast<float>(*v));
            else
                store_be_u32(out.data() + 4 * i, 0x7FC00000u);
        } else {
            if (v)
                store_be_f64(out.data() + 8 * i, *v);
            else
                store_be_u64(out.data() + 8 * i, 0x7FF8000000000000u);
        }
    }
    return out;
}

Result<void> dequantize_in_place(Bitpix type, Bytes& place, std::size_t n,
                                 const TileDequantize& how) {
    return dequantize_tile(type, place.data() + place.size() - 4 * n, n, how, place.data());
}

// A large tile is dequantised in place in stretches, asking between them whether to stop: the
// dither carries on across them as one pass over the tile would, and the tile stops when its
// call is told to, while a small tile, which never asks, is dequantised whole.
TEST(Dequantize, ALargeTileReadsAcrossItsStretchesAndStopsWhenItsCallIsToldTo) {
    std::mt19937 rng(11);
    const std::size_t large = (std::size_t{5} << 17) + 7;  // two and a half stretches at least
    const std::size_t small = 1000;
    for (const Bitpix type : {Bitpix::F32, Bitpix::F64}) {
        for (const DitherMethod method :
             {DitherMethod::NoDither, DitherMethod::Subtractive1, DitherMethod::Subtractive2}) {
            const TileDequantize how{
                .null = -7, .method = method, .seed_sum = 4321, .scale = 0.37, .zero = -12.5};
            const std::string what = "bitpix " + std::to_string(bitpix_value(type)) + " method " +
                                     std::to_string(static_cast<int>(method));
            const Bytes stored = stored_tile(type, large, how.null, rng);
            Bytes place = stored;
            ASSERT_TRUE(dequantize_in_place(type, place, large, how)) << what;
            EXPECT_EQ(place, expected_pixels(type, stored, large, how)) << what;

            place = stored;
            const Result<void> stopped =
                inside_stopped_pass([&] { return dequantize_in_place(type, place, large, how); });
            ASSERT_FALSE(stopped) << what;
            EXPECT_TRUE(stopped.error().is_interrupted()) << what;

            const Bytes few = stored_tile(type, small, how.null, rng);
            place = few;
            ASSERT_TRUE(inside_stopped_pass([&] {
                return dequantize_in_place(type, place, small, how);
            })) << what;
            EXPECT_EQ(place, expected_pixels(type, few, small, how)) << what;
        }
    }
}

}  // namespace
}  // namespace vexlo
