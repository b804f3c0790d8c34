// Saturating double-to-integer conversion (NaN gives 0, out-of-range values clamp), and
// whether a 64-bit integer survives the trip through a double.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace vexlo {

// Whether a double holds `v` exactly. Up to 2^53 every integer is a double; beyond, only
// some are. A value that rounds up to 2^63 (or 2^64) is no value of the type, and converting
// that double back would be undefined, so it is compared first.
constexpr bool double_holds_exactly(std::int64_t v) {
    constexpr std::int64_t k53 = std::int64_t{1} << 53;
    if (v >= -k53 && v <= k53) return true;
    const auto d = static_cast<double>(v);
    return d < 0x1p63 && static_cast<std::int64_t>(d) == v;
}
constexpr bool double_holds_exactly(std::uint64_t v) {
    if (v <= std::uint64_t{1} << 53) return true;
    const auto d = static_cast<double>(v);
    return d < 0x1p64 && static_cast<std::uint64_t>(d) == v;
}

template <std::integral T>
constexpr T saturating_cast(double v) {
    if (std::isnan(v)) return 0;
    // The bounds as doubles: max() may round up (2^63 for int64), so compare with >=.
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (v <= lo) return std::numeric_limits<T>::min();
    if (v >= hi) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

}  // namespace vexlo
