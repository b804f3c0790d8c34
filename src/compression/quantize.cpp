/*
 * Turns floating-point tiles into scaled 32-bit integers and back. quantize_tile estimates the
 * tile's noise from second differences, takes noise / level as the step and the midpoint of the
 * finite range as the zero, and rounds each value, optionally offset by a dither draw.
 * dequantize_tile reverses this a stretch at a time into big-endian floats or doubles. Both sides
 * draw dither from one table, built once per process, through a DitherWalker that moves one entry
 * per pixel. The encoder and decoder must therefore skip at the same pixels (nulls, and exact
 * zeros under Subtractive2) for their draws to line up.
 */
#include "compression/quantize.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "data/pixel.hpp"
#include "util/cast.hpp"
#include "util/interrupt.hpp"

namespace vexlo {

namespace {

// Null pixels become the quiet NaN with only the top fraction bit set (7FC00000, 7FF8000000000000),
// the bits other readers give them, so a file's nulls read alike wherever it is read.
template <class Out>
void store_value(std::uint8_t* out, std::size_t i, double v) {
    if constexpr (std::is_same_v<Out, float>) {
        store_be_f32(out + 4 * i, static_cast<float>(v));
    } else {
        store_be_f64(out + 8 * i, v);
    }
}
template <class Out>
void store_null(std::uint8_t* out, std::size_t i) {
    if constexpr (std::is_same_v<Out, float>) {
        store_be_u32(out + 4 * i, 0x7FC00000u);
    } else {
        store_be_u64(out + 8 * i, 0x7FF8000000000000u);
    }
}

// Pixels [from, to) of the tile; `walker` stands at pixel `from`.
template <class Out>
void dequantize_stretch(const std::uint8_t* in, std::size_t from, std::size_t to,
                        const TileDequantize& how, DitherWalker& walker, std::uint8_t* out) {
    const std::int32_t null = how.null;
    const double scale = how.scale, zero = how.zero;
    // Without dither the value is just zero + scale * s, and the walker is never touched.
    if (how.method == DitherMethod::NoDither) {
        for (std::size_t i = from; i < to; ++i) {
            const std::int32_t s = load_be_i32(in + 4 * i);
            if (s == null) {
                store_null<Out>(out, i);
            } else {
                store_value<Out>(out, i, zero + scale * static_cast<double>(s));
            }
        }
        return;
    }
    const bool zeros = how.method == DitherMethod::Subtractive2;
    for (std::size_t i = from; i < to; ++i) {
        const std::int32_t s = load_be_i32(in + 4 * i);
        if (s == null) {
            // Null and zero-sentinel pixels still use up a table entry, as they did when encoding.
            walker.skip();
            store_null<Out>(out, i);
        } else if (zeros && s == kZeroSentinel) {
            walker.skip();
            store_value<Out>(out, i, 0.0);
        } else {
            const double r = walker.draw();
            // Example: s 10, draw 0.25, scale 2 and zero 100 give 100 + 2 * (9.75 + 0.5) = 120.5,
            // which quantises back to 10 with the same draw.
            store_value<Out>(out, i, zero + scale * ((static_cast<double>(s) - r) + 0.5));
        }
    }
}

template <class Out>
Result<void> dequantize_pixels(const std::uint8_t* in, std::size_t n, const TileDequantize& how,
                               std::uint8_t* out) {
    // NoDither gets an empty walker with no table, which its path in dequantize_stretch never
    // reads.
    DitherWalker walker =
        how.method == DitherMethod::NoDither ? DitherWalker{} : DitherWalker::create(how.seed_sum);
    // Dequantises a stretch of pixels at a time, asking between stretches whether to stop.
    WorkPoll poll(kPollStretch);
    for (std::size_t from = 0;;) {
        // An empty tile makes one empty stretch and returns at once. Otherwise the poll runs
        // between stretches, never after the last one.
        const std::size_t to = n - from > kPollStretch ? from + kPollStretch : n;
        dequantize_stretch<Out>(in, from, to, how, walker, out);
        if (to == n) return {};
        if (poll(to - from)) return fail(Error::interrupted());
        from = to;
    }
}

}  // namespace

Result<void> dequantize_tile(Bitpix type, const std::uint8_t* in, std::size_t n,
                             const TileDequantize& how, std::uint8_t* out) {
    // Every type other than F32 is written as 64-bit doubles.
    if (type == Bitpix::F32) return dequantize_pixels<float>(in, n, how, out);
    return dequantize_pixels<double>(in, n, how, out);
}

const std::array<float, kDitherTableSize>& dither_table() {
    // Built on first call; a function-local static is initialised only once, even with concurrent
    // callers.
    static const std::array<float, kDitherTableSize> table = [] {
        std::array<float, kDitherTableSize> t{};
        // Park-Miller minimal standard generator, Schrage's decomposition in 64 bits.
        constexpr std::int64_t a = 16807, m = 2147483647, q = 127773, r = 2836;
        std::int64_t s = 1;
        for (std::uint32_t k = 0; k < kDitherTableSize; ++k) {
            // Schrage's form computes 16807 * s mod m without the full product, since m = a * q +
            // r. s stays between 1 and m - 1, and the first entry is 16807 / m.
            s = a * (s % q) - r * (s / q);
            if (s < 0) s += m;
            t[k] = static_cast<float>(static_cast<double>(s) / static_cast<double>(m));
        }
        return t;
    }();
    return table;
}

std::uint32_t DitherWalker::start_position(std::uint32_t index) const {
    const float p = table[index] * 500.0f;  // single precision, as both sides compute it
    // The product is truncated toward zero: a table value of 0.5 starts the walk at position 250.
    return static_cast<std::uint32_t>(p);
}

DitherWalker DitherWalker::create(std::uint64_t seed_sum) {
    DitherWalker w;
    w.table = dither_table().data();
    // seed_sum 1 and 10001 both start from table entry 0, through (s - 1) % 10000.
    const std::uint64_t s = seed_sum == 0 ? 1 : seed_sum;
    w.seed_index = static_cast<std::uint32_t>((s - 1) % kDitherTableSize);
    w.position = w.start_position(w.seed_index);
    return w;
}

void second_differences(std::span<const double> values, std::vector<double>& out) {
    out.clear();
    // Fewer than three values give no windows and leave out empty; clear keeps the vector's
    // capacity for reuse.
    for (std::size_t i = 0; i + 2 < values.size(); ++i) {
        const double a = values[i], b = values[i + 1], c = values[i + 2];
        if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c)) continue;
        out.push_back(std::fabs((a - 2.0 * b) + c));
    }
}

double noise_estimate(std::span<const double> values, std::vector<double>& work) {
    second_differences(values, work);
    if (work.empty()) return 0.0;
    // For an even count this is the upper of the two middles: with 4 differences it is index 2.
    // nth_element orders the vector only partly around it.
    const auto mid = work.begin() + static_cast<std::ptrdiff_t>(work.size() / 2);
    std::nth_element(work.begin(), mid, work.end());
    return 0.6052697 * *mid;
}

bool quantize_tile(std::span<const double> values, DitherMethod method, std::uint64_t seed_sum,
                   double level, QuantizedTile& out, std::vector<double>& work) {
    double lo = 0.0, hi = 0.0;
    bool any = false;
    for (const double v : values) {
        if (!std::isfinite(v)) continue;
        if (!any) {
            lo = hi = v;
            any = true;
        } else {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    // A tile with no finite value becomes all nulls and still counts as quantised.
    if (!any) {
        out.values.assign(values.size(), kNullSentinel);
        out.scale = 1.0;
        out.zero = 0.0;
        return true;
    }

    const double noise = noise_estimate(values, work);
    // A noise or step that is not a finite positive number would store every value as 0 (or
    // nonsense): such a tile is kept exactly instead.
    if (!(level > 0.0) || !(noise > 0.0) || !std::isfinite(noise)) return false;
    const double delta = noise / level;
    if (!std::isfinite(delta) || !(delta > 0.0)) return false;
    constexpr double kHalfMax = 8.988465674311579e307;
    // kHalfMax is half the largest finite double. When either end exceeds it, the sum could
    // overflow, so each end is halved first.
    const double zero =
        (std::fabs(lo) <= kHalfMax && std::fabs(hi) <= kHalfMax) ? (lo + hi) / 2 : lo / 2 + hi / 2;
    // Keeps (x - zero) / delta under about 2^30 for every finite x, far inside the int32 range. An
    // infinite quotient from a tiny delta fails the test too.
    if (!((hi - zero) / delta < 1073741824.0)) return false;

    out.values.resize(values.size());
    out.scale = delta;
    out.zero = zero;
    if (method == DitherMethod::NoDither) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double x = values[i];
            // Example: x 5.3, zero 5 and delta 0.1 store round(3.0) = 3; non-finite values become
            // the null sentinel.
            out.values[i] = std::isfinite(x)
                                ? saturating_cast<std::int32_t>(std::round((x - zero) / delta))
                                : kNullSentinel;
        }
        return true;
    }
    DitherWalker walker = DitherWalker::create(seed_sum);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double x = values[i];
        if (!std::isfinite(x)) {
            out.values[i] = kNullSentinel;
            walker.skip();
        } else if (method == DitherMethod::Subtractive2 && x == 0.0) {
            out.values[i] = kZeroSentinel;
            walker.skip();
        } else {
            // The draw less 0.5 shifts the value by under half a step either way, and dequantising
            // with the same draw undoes it.
            const double offset = static_cast<double>(walker.draw()) - 0.5;
            out.values[i] =
                saturating_cast<std::int32_t>(std::round(((x - zero) / delta) + offset));
        }
    }
    return true;
}

}  // namespace vexlo
