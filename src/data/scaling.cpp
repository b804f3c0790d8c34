/*
 * Reads the zero, scale and blank of an image or table column into a Scaling, chooses how physical
 * values are held, and converts whole spans both ways. Forward reads go through physical_pass,
 * which picks per pixel type an exact 128-bit sum, a blank-aware pass or a plain multiply-add.
 * Writes go through stored_from_physical, which rounds each value and range-checks it.
 * check_cast_to_stored instead mirrors a truncating integer cast with exact integer arithmetic.
 * restore_stored_values uses both directions: it re-encodes only the values that changed and keeps
 * them only if they read back unchanged.
 */
#include "data/scaling.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "data/dispatch.hpp"
#include "util/number.hpp"

namespace vexlo {

Scaling read_image_scaling(const Header& header) {
    Scaling s;
    // Absent keywords default to 0 and 1, the identity scaling.
    s.zero = header.get_f64("BZERO").value_or(0.0);
    s.scale = header.get_f64("BSCALE").value_or(1.0);
    s.blank = header.blank();
    return s;
}

Scaling read_column_scaling(const Header& header, std::uint64_t n) {
    Scaling s;
    s.zero = header.get_f64(indexed_keyword("TZERO", n)).value_or(0.0);
    s.scale = header.get_f64(indexed_keyword("TSCAL", n)).value_or(1.0);
    s.blank = header.get_i64(indexed_keyword("TNULL", n));
    return s;
}

PhysicalForm physical_form(Bitpix bitpix, const Scaling& scaling) {
    // A declared blank fails both this test and the Offset test, so a BLANK alone sends an integer
    // image to floating point, where blank pixels can become NaN.
    if (scaling.is_identity()) return PhysicalForm::Stored;
    const std::optional<double> offset = standard_offset(bitpix);
    // Exact equality: a zero merely close to the standard offset fails here and falls through to a
    // floating form.
    if (offset && scaling.zero == *offset && scaling.scale == 1.0 && !scaling.blank) {
        return PhysicalForm::Offset;
    }
    // U8 and I16 stored values fit a float's 24-bit significand exactly, and F32 data is already
    // single precision; every other type gets double.
    const bool single = bitpix == Bitpix::U8 || bitpix == Bitpix::I16 || bitpix == Bitpix::F32;
    return single ? PhysicalForm::F32 : PhysicalForm::F64;
}

bool integers_read_scaled(Bitpix bitpix, const Scaling& scaling) {
    // Float images are excluded even when scaled, since they read as floating point either way.
    return !is_float(bitpix) && is_scaled(physical_form(bitpix, scaling));
}

std::string_view physical_dtype_name(Bitpix bitpix, PhysicalForm form) {
    switch (form) {
        case PhysicalForm::Stored:
            return dtype_name(bitpix);
        case PhysicalForm::Offset:
            return offset_dtype_name(bitpix);
        case PhysicalForm::F32:
            return "float32";
        case PhysicalForm::F64:
            // F64 leaves the switch, so it and any form value outside the four end in float64.
            break;
    }
    return "float64";
}

std::optional<ExactInt> exact_integer_zero(double scale, double zero) {
    // Below 2^120 the sum with any 64-bit integer stays far inside 128 bits.
    constexpr double kLimit = 0x1p120;
    // Scale 2 or zero 2.5 returns none; the negated comparison also rejects a NaN zero, because
    // NaN < kLimit is false.
    if (scale != 1.0 || !(std::fabs(zero) < kLimit) || std::trunc(zero) != zero) {
        return std::nullopt;
    }
    // A whole double below 2^120 in magnitude converts to the 128-bit integer exactly.
    return static_cast<ExactInt>(zero);
}

namespace {

// ---- forward ----

// The canonical quiet NaNs: sign clear, exponent all ones, only the top fraction bit set.
constexpr double kNan64 = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
constexpr float kNan32 = std::bit_cast<float>(std::uint32_t{0x7FC00000});

template <class Out>
constexpr Out nan_of() {
    // Chosen by size alone, so an 8-byte Out gets the double NaN and any other size the float NaN.
    if constexpr (sizeof(Out) == 8) {
        return kNan64;
    } else {
        return kNan32;
    }
}

// One pass: load, multiply, add, narrow. No FMA: the core is built with -ffp-contract=off, so
// the product is rounded before the sum as intended.
template <class T, class Out>
void scale_pass(const std::uint8_t* p, std::size_t n, const Scaling& s, Out* out) {
    // Local copies let the loop keep both values in registers instead of reloading them after each
    // write through out.
    const double scale = s.scale;
    const double zero = s.zero;
    for (std::size_t i = 0; i < n; ++i) {
        // Element i is read big-endian at byte i * sizeof(T); the caller caps n so the last read
        // ends inside the data.
        const double v = static_cast<double>(load_be<T>(p + i * sizeof(T)));
        out[i] = static_cast<Out>(v * scale + zero);
    }
}

// 64-bit integers under an integer zero and scale 1: the exact sum, rounded once.
template <class Out>
void exact_pass(const std::uint8_t* p, std::size_t n, ExactInt zero,
                std::optional<std::int64_t> blank, Out* out) {
    const Out nan = nan_of<Out>();
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t stored = load_be<std::int64_t>(p + i * 8);
        // With zero 2^63 and stored -1, the exact sum 2^63 - 1 is formed and rounded once, to 2^63
        // as a double.
        out[i] = blank && stored == *blank ? nan : add_exact_zero<Out>(stored, zero);
    }
}

template <class T, class Out>
void scale_pass_blank(const std::uint8_t* p, std::size_t n, const Scaling& s, std::int64_t blank,
                      Out* out) {
    const double scale = s.scale;
    const double zero = s.zero;
    const Out nan = nan_of<Out>();
    for (std::size_t i = 0; i < n; ++i) {
        // Widening to int64 lets one comparison against blank serve every integer type.
        const auto stored = static_cast<std::int64_t>(load_be<T>(p + i * sizeof(T)));
        const Out phys = static_cast<Out>(static_cast<double>(stored) * scale + zero);
        // The blank test uses the raw stored integer, so a blank pixel becomes NaN whatever the
        // zero and scale; phys is computed for it and discarded.
        out[i] = stored == blank ? nan : phys;
    }
}

template <class Out>
Result<void> physical_pass(Bitpix bitpix, ByteSpan data, const Scaling& s, std::span<Out> dest) {
    const std::uint8_t* p = data.data();
    // n is the smaller of the destination length and the whole pixels in data, so trailing partial
    // bytes are ignored and only a prefix of dest may be filled: 10 bytes of I16 into 8 slots
    // gives n = 5.
    const std::size_t n = std::min<std::size_t>(
        dest.size(), data.size() / static_cast<std::size_t>(bytes_per_pixel(bitpix)));
    Out* out = dest.data();
    return visit_bitpix(bitpix, [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same_v<T, std::int64_t>) {
            // Only a 64-bit integer can lose precision in its own conversion to double; when
            // exact_integer_zero declines, this falls through to the ordinary passes.
            if (const std::optional<ExactInt> zero = exact_integer_zero(s.scale, s.zero)) {
                return exact_pass(p, n, *zero, s.blank, out);
            }
        }
        // Floating-point data never consults BLANK.
        if constexpr (!std::is_floating_point_v<T>) {
            if (s.blank) return scale_pass_blank<T>(p, n, s, *s.blank, out);
        }
        scale_pass<T>(p, n, s, out);
    });
}

// ---- inverse ----

Error range_error(std::string_view x, std::int64_t stored, std::string_view type) {
    return Error::data("physical value " + std::string(x) + " scales to " + std::to_string(stored) +
                       ", outside the range of " + std::string(type));
}

Error beyond_i64_error(std::string_view x, double stored) {
    return Error::data("physical value " + std::string(x) + " scales to " +
                       format_real_plain(stored) + ", which does not fit i64");
}

Error no_blank_error() {
    return Error::data(
        "cannot store an undefined pixel in an integer image that declares no BLANK "
        "(Sec.4.4.2.4)");
}

Error zero_scale_error() {
    return Error::data("BSCALE is zero, so it cannot invert");
}

Result<std::int64_t> stored_int(double x, const Scaling& s) {
    if (std::isnan(x)) {
        // NaN is mapped before the zero-scale check, so a NaN stores as blank even under BSCALE 0.
        if (s.blank) return *s.blank;
        return fail(no_blank_error());
    }
    if (s.scale == 0.0) return fail(zero_scale_error());
    // std::round takes halves away from zero: with zero 0 and scale 2, x = 5 gives 2.5 and then 3,
    // and x = -5 gives -3.
    const double r = std::round((x - s.zero) / s.scale);
    // -2^63 is INT64_MIN and is accepted, while 2^63 is one past INT64_MAX; the isfinite test also
    // catches infinities from a tiny scale.
    if (!std::isfinite(r) || r < -9223372036854775808.0 || r >= 9223372036854775808.0) {
        return fail(beyond_i64_error(format_real_plain(x), r));
    }
    return static_cast<std::int64_t>(r);
}

template <class T>
Result<void> inverse_pass(const Scaling& s, std::span<const double> values, std::uint8_t* out) {
    for (const double x : values) {
        if constexpr (std::is_floating_point_v<T>) {
            // The check sits inside the loop, so an empty span never fails, even under BSCALE 0.
            if (s.scale == 0.0) return fail(zero_scale_error());
            // Float types store the unrounded quotient, do not consult the blank, and let NaN
            // through as NaN.
            store_be(out, static_cast<T>((x - s.zero) / s.scale));
        } else {
            VEXLO_ASSIGN_OR_RETURN(const std::int64_t v, stored_int(x, s));
            if constexpr (sizeof(T) < 8) {
                // Example: I16 with zero 0 and scale 1 turns x = 40000 into 40000, which is
                // refused here. The 64-bit type needs no test, because stored_int already bounded
                // it.
                if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
                    return fail(
                        range_error(format_real_plain(x), v, type_name(PixelTraits<T>::kBitpix)));
                }
            }
            store_be(out, static_cast<T>(v));
        }
        // On an early failure, the bytes already written for the earlier values stay in out.
        out += sizeof(T);
    }
    return {};
}

// ---- the checks of an integer cast ----

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// a - zero exactly, when it fits i64; `zero` is an integral offset (0, -128, 2^15, 2^31 or
// 2^63), taken as an integer of its own sign so that 2^63 stays exact.
template <class A>
std::optional<std::int64_t> less_offset(A a, double zero) {
    // Rejects a fractional zero or one outside [-2^63, 2^64); the upper end admits 2^63, which
    // only the unsigned type holds.
    if (zero != std::trunc(zero) || zero < -kTwo63 || zero >= kTwo64) return std::nullopt;
    std::int64_t r = 0;
    // The builtin forms the exact difference of the mixed-type operands and reports whether it
    // leaves int64. With zero 2^63, a = 0 gives -2^63, which fits, while a = -1 overflows.
    const bool over = zero < 0.0 ? __builtin_sub_overflow(a, static_cast<std::int64_t>(zero), &r)
                                 : __builtin_sub_overflow(a, static_cast<std::uint64_t>(zero), &r);
    if (over) return std::nullopt;
    return r;
}

// Value text for error messages: doubles through format_real_plain, integers through
// std::to_string.
std::string value_text(double x) {
    return format_real_plain(x);
}
template <class V>
std::string value_text(V v) {
    return std::to_string(v);
}

// The stored integer an integer cast gives for `x`.
template <class V>
Result<std::int64_t> cast_stored(V x, const Scaling& s) {
    std::optional<std::int64_t> stored;
    // cut is kept only for the overflow message; for integer V it is just the value converted to
    // double.
    double cut = static_cast<double>(x);
    if constexpr (std::is_floating_point_v<V>) {
        if (std::isnan(x)) {
            if (s.blank) return *s.blank;
            return fail(no_blank_error());
        }
        // Truncation toward zero, as a cast does: -1.7 becomes -1, and -0.5 becomes -0.0, which
        // compares equal to zero and takes the unsigned branch.
        cut = std::trunc(x);
        // Each range picks an integer type that holds cut exactly. Values below -2^63, at or above
        // 2^64, or infinite leave stored empty and end in the i64 error.
        if (cut < 0.0 && cut >= -kTwo63) {
            stored = less_offset(static_cast<std::int64_t>(cut), s.zero);
        } else if (cut >= 0.0 && cut < kTwo64) {
            stored = less_offset(static_cast<std::uint64_t>(cut), s.zero);
        }
    } else {
        stored = less_offset(x, s.zero);
    }
    // The reported figure cut - s.zero is computed in double, so it can differ from the exact
    // difference.
    if (!stored) return fail(beyond_i64_error(value_text(x), cut - s.zero));
    return *stored;
}

template <class V>
Result<void> cast_check(Bitpix bitpix, const Scaling& s, std::span<const V> values) {
    return visit_bitpix(bitpix, [&](auto tag) -> Result<void> {
        using T = typename decltype(tag)::type;
        // Floating-point types skip the loop and accept every value, NaN included.
        if constexpr (!std::is_floating_point_v<T>) {
            for (const V x : values) {
                VEXLO_ASSIGN_OR_RETURN(const std::int64_t v, cast_stored(x, s));
                if constexpr (sizeof(T) < 8) {
                    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
                        return fail(
                            range_error(value_text(x), v, type_name(PixelTraits<T>::kBitpix)));
                    }
                }
            }
        }
        return {};
    });
}

}  // namespace

Result<void> check_cast_to_stored(Bitpix bitpix, const Scaling& scaling,
                                  std::span<const double> values) {
    return cast_check(bitpix, scaling, values);
}

Result<void> check_cast_to_stored(Bitpix bitpix, const Scaling& scaling,
                                  std::span<const std::int64_t> values) {
    return cast_check(bitpix, scaling, values);
}

Result<void> check_cast_to_stored(Bitpix bitpix, const Scaling& scaling,
                                  std::span<const std::uint64_t> values) {
    return cast_check(bitpix, scaling, values);
}

Result<void> physical_values_into(Bitpix bitpix, ByteSpan data, const Scaling& scaling,
                                  std::span<double> dest) {
    return physical_pass(bitpix, data, scaling, dest);
}

Result<void> physical_values_into(Bitpix bitpix, ByteSpan data, const Scaling& scaling,
                                  std::span<float> dest) {
    return physical_pass(bitpix, data, scaling, dest);
}

Result<void> stored_from_physical(Bitpix bitpix, const Scaling& scaling,
                                  std::span<const double> values, std::span<std::uint8_t> out) {
    // Capacity is counted in whole pixels; a larger out is accepted, and only its first
    // values.size() pixels are written.
    if (out.size() / bytes_per_pixel(bitpix) < values.size()) {
        return fail(Error::data("stored values: destination holds " +
                                std::to_string(out.size() / bytes_per_pixel(bitpix)) +
                                " values, given " + std::to_string(values.size())));
    }
    return visit_bitpix(bitpix, [&](auto tag) {
        return inverse_pass<typename decltype(tag)::type>(scaling, values, out.data());
    });
}

namespace {

// A value as the reader holds it (`Out`, the physical form's precision) against a value
// given back; NaN matches NaN, so BLANK pixels count as unchanged.
template <class Out>
bool reads_as(Out read, double given) {
    // read is widened to double before comparing, so a float read matches only a given double
    // equal to that exact float.
    return static_cast<double>(read) == given || (std::isnan(read) && std::isnan(given));
}

// False only when a changed value has no stored integer of its own; any other failure, out
// of memory above all, is the error itself.
template <class Out>
Result<bool> restore_in(Bitpix bitpix, const Scaling& scaling, std::span<const double> values,
                        std::span<std::uint8_t> stored) {
    const std::size_t size = bytes_per_pixel(bitpix);
    // A length mismatch answers false rather than an error.
    if (stored.size() != values.size() * size) return false;
    std::vector<Out> read(values.size());
    // The current stored values are read at the reader's precision, so the comparison sees what
    // the caller saw.
    VEXLO_TRY(physical_values_into(bitpix, stored, scaling, std::span<Out>(read)));
    std::vector<std::size_t> at;
    std::vector<double> changed;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // An unchanged value keeps its original integer, even where re-encoding it might round to
        // a different one.
        if (reads_as(read[i], values[i])) continue;
        at.push_back(i);
        changed.push_back(values[i]);
    }
    if (at.empty()) return true;
    // Only the changed values are encoded, into scratch; stored is not touched until every one of
    // them passes.
    Bytes encoded(changed.size() * size);
    const Result<void> refused = stored_from_physical(bitpix, scaling, changed, encoded);
    if (!refused) {
        // Out of memory is passed on; every other refusal, such as NaN without a blank, a value
        // out of range or a zero scale, becomes false.
        if (refused.error().is_out_of_memory()) return fail(refused.error());
        return false;
    }
    std::vector<Out> back(changed.size());
    // Round-trip check: with scale 2 and zero 0, a given 3.0 stores round(1.5) = 2, which reads
    // back as 4.0, so the answer is false.
    VEXLO_TRY(physical_values_into(bitpix, encoded, scaling, std::span<Out>(back)));
    for (std::size_t k = 0; k < changed.size(); ++k) {
        if (!reads_as(back[k], changed[k])) return false;
    }
    // Commits only after every changed value has survived, which keeps stored unchanged on every
    // false return.
    for (std::size_t k = 0; k < at.size(); ++k) {
        std::copy_n(encoded.data() + k * size, size, stored.data() + at[k] * size);
    }
    return true;
}

}  // namespace

Result<bool> restore_stored_values(Bitpix bitpix, const Scaling& scaling,
                                   std::span<const double> values, std::span<std::uint8_t> stored) {
    // Float images are never restored through their scaling.
    if (is_float(bitpix)) return false;
    // Running out of room for the comparison says nothing of the values: answering false would
    // have the caller rewrite the image in floating point.
    try {
        // The precision matches the reader's: F32 reads use float, and every other form uses
        // double.
        if (physical_form(bitpix, scaling) == PhysicalForm::F32) {
            return restore_in<float>(bitpix, scaling, values, stored);
        }
        return restore_in<double>(bitpix, scaling, values, stored);
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
}

}  // namespace vexlo
