// The decoding of cells and whole columns of binary tables: one numeric kernel for both,
// logical and text cells, variable-length arrays in the heap, and the debug form of values.
#include "hdu/bintable.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "data/pixel.hpp"
#include "data/scaling.hpp"
#include "util/checked.hpp"
#include "util/debug.hpp"
#include "util/number.hpp"
#include "util/text.hpp"

namespace vexlo {

namespace {

// Shortest round-trip digits of a float in the debug form that messages quote.
std::string debug_f32(float v) {
    // NaN and the infinities skip the digit round trip below and take the spelling that
    // format_real_debug gives the same value widened to double.
    if (!std::isfinite(v)) return format_real_debug(static_cast<double>(v));
    char buf[64];
    // With no format argument, std::to_chars writes the shortest digits that read back to the same
    // float. For example, 0.1f becomes "0.1" rather than the widened double 0.10000000149011612.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return format_real_debug(static_cast<double>(v));
    // The short digits are parsed back as a double, so format_real_debug prints "0.1" and not the
    // float's exact binary value. If the parse fails, the widened float is used instead.
    auto back = parse_decimal(std::string_view(buf, static_cast<std::size_t>(end - buf)));
    return format_real_debug(back ? *back : static_cast<double>(v));
}

// ---------------------------------------------------------------- cell decoding

// What decoding needs to know about a column; heap elements get a derived one.
struct CellSpec {
    // The element kind that decode_spec switches on; for a heap array it is the descriptor
    // column's inner type.
    BinKind kind;
    // The element count of the cell: the column's TFORM repeat, or the descriptor's count for a
    // heap array.
    std::uint64_t repeat;
    // The 1-based column number, quoted in every error message so the failing column can be found.
    std::uint64_t index;
    // Also carries TNULLn as its blank, which decode_numbers compares against the stored integers.
    Scaling scaling;
    // How integer elements are widened: raw signed, byte under its signed offset, unsigned under
    // the standard offset, or scaled to double.
    IntStorage storage;
    // Points into the BinColumn's own TDIM, so a CellSpec made by spec_of must not outlive the
    // column it came from.
    const std::vector<std::uint64_t>* tdim;  // null when absent
    // Present only for P/Q columns, whose heap arrays are decoded under a second spec built in
    // place_vla.
    std::optional<BinKind> vla_kind;
};

// A plain copy of the column's fields except TDIM, which is borrowed by address; the spec is
// rebuilt for each call and is cheap to make.
CellSpec spec_of(const BinColumn& c) {
    return CellSpec{c.format.kind,    c.format.repeat, c.index,
                    c.scaling,        c.int_storage,   c.tdim ? &*c.tdim : nullptr,
                    c.format.vla_kind};
}

// The value of a stored I, J or K integer under the standard offset of its type (TZERO =
// 2^15, 2^31, 2^63): the stored word with its top bit inverted, read unsigned. Bytes are
// stored unsigned already.
template <class T>
std::uint64_t unsigned_value(T stored) {
    // A B column is already an unsigned byte, so its stored value is its value.
    if constexpr (std::is_unsigned_v<T>) {
        return stored;
    } else {
        using Word = word_of<sizeof(T)>;
        // Inverting the top bit equals adding the offset modulo the word size. For 16-bit words,
        // stored -32768 (0x8000) gives 0 and stored 32767 (0x7FFF) gives 65535.
        return static_cast<Word>(static_cast<Word>(stored) ^ static_cast<Word>(flip_mask_of<T>()));
    }
}

// The offending byte is shown as lowercase hex, e.g. 0x3f for '?', so messages compare the same
// whatever hex_byte's case.
Error invalid_logical(std::uint64_t index, std::uint8_t b) {
    return Error::data("BINTABLE col " + str(index) + ": invalid L byte 0x" +
                       ascii_lower(hex_byte(b)));
}

// L: 0 is a null, T/t true, F/f false. Returns false (and sets `bad`) on another byte.
inline bool read_logical(std::uint8_t b, std::optional<bool>& out) {
    // On a byte other than 0, T, t, F or f, `out` is left as it was and the caller chooses whether
    // to stop or record the byte.
    switch (b) {
        case 0:
            out = std::nullopt;
            return true;
        case 'T':
        case 't':
            out = true;
            return true;
        case 'F':
        case 'f':
            out = false;
            return true;
        default:
            return false;
    }
}

// The value type an element of stored type T decodes to under `storage`: E to float, D and
// scaled integers to double, unsigned integers to uint64, other integers to int64.
template <class T, class Out>
constexpr bool kDecodesTo = std::is_same_v<T, float>    ? std::is_same_v<Out, float>
                            : std::is_same_v<T, double> ? std::is_same_v<Out, double>
                                                        : std::is_same_v<Out, std::int64_t> ||
                                                              std::is_same_v<Out, std::uint64_t> ||
                                                              std::is_same_v<Out, double>;

// The one kernel of numeric decoding, for whole columns and single cells alike: `n` groups of
// `repeat` packed elements of stored type T, groups `stride` bytes apart, decoded into `out`
// (byteswap, TNULL, storage, TSCAL/TZERO in one pass). The scaling's blank is TNULLn. A null writes
// 0 (NaN for doubles from integers); `nulls`, when not empty, receives 1 for a null element and 0
// otherwise. Returns the number of nulls.
template <class T, class Out>
std::uint64_t decode_numbers(const Scaling& scaling, IntStorage storage, const std::uint8_t* first,
                             std::uint64_t stride, std::uint64_t n, std::uint64_t repeat,
                             std::span<Out> out, std::span<std::uint8_t> nulls) {
    // Stops instantiation for pairs the kernel cannot fill, such as float elements into an int64
    // buffer; visit_bin_kind callers guard with the same trait.
    static_assert(kDecodesTo<T, Out>);
    // An empty `nulls` span means the caller wants no mask; every write to it is gated on this
    // flag.
    const bool mask = !nulls.empty();
    // `i` counts output slots across all groups, so `out` (and a non-empty `nulls`) must hold at
    // least n * repeat elements; the callers check sizes before calling.
    std::size_t i = 0;
    if constexpr (std::is_floating_point_v<T>) {
        // Float elements have no nulls; E scales in single precision, as stored.
        const Out scal = std::is_same_v<T, float> ? round_to_f32(scaling.scale) : scaling.scale;
        const Out zero = std::is_same_v<T, float> ? round_to_f32(scaling.zero) : scaling.zero;
        // The test is on the unrounded header values: only an exact 1 and 0 take the copy path
        // that keeps -0.0, which -0.0 * 1 + 0 would turn into +0.0.
        if (scaling.scale == 1.0 && scaling.zero == 0.0) {
            // Unscaled: the stored value itself, so -0.0 stays -0.0.
            for (std::uint64_t r = 0; r < n; ++r) {
                // Group r starts `stride` bytes after group r-1. A column read passes the row
                // size; a single cell passes the cell size with n = 1.
                const std::uint8_t* p = first + r * stride;
                for (std::uint64_t k = 0; k < repeat; ++k, ++i)
                    out[i] = load_be<T>(p + k * sizeof(T));
            }
        } else {
            for (std::uint64_t r = 0; r < n; ++r) {
                const std::uint8_t* p = first + r * stride;
                for (std::uint64_t k = 0; k < repeat; ++k, ++i)
                    out[i] = load_be<T>(p + k * sizeof(T)) * scal + zero;
            }
        }
        // IEEE elements have no TNULL, so any mask the caller passed is cleared to all zeros and
        // no nulls are counted.
        if (mask) std::fill(nulls.begin(), nulls.end(), std::uint8_t{0});
        return 0;
    } else {
        std::uint64_t count = 0;
        // Without TNULLn no element is null, even one whose stored value is 0, because tnull's
        // fallback is only compared when has_null is true.
        const bool has_null = scaling.blank.has_value();
        const std::int64_t tnull = scaling.blank.value_or(0);
        // Bytes under their standard offset (TZERO = -128) read as signed integers.
        std::int64_t bias = 0;
        if constexpr (std::is_unsigned_v<T>) {
            if (storage == IntStorage::SignedFromByte) {
                // For SignedFromByte bytes the offset is added after the null test. Following the
                // comment above (TZERO = -128), stored 0 reads as -128 and stored 255 as 127.
                bias = static_cast<std::int64_t>(*PixelTraits<T>::kOffset);
            }
        }
        // One loop for every integer rule; `scaled` is the value of a non-null element of a
        // double column.
        const auto run = [&](auto scaled) {
            for (std::uint64_t r = 0; r < n; ++r) {
                const std::uint8_t* p = first + r * stride;
                for (std::uint64_t k = 0; k < repeat; ++k, ++i) {
                    const T stored = load_be<T>(p + k * sizeof(T));
                    // The null test is on the raw stored word, before any offset or scaling. With
                    // TNULL = -999 and TSCAL = 0.1, stored -999 is null and is never turned into
                    // -99.9.
                    const bool null = has_null && tnull == static_cast<std::int64_t>(stored);
                    // Adds 0 or 1, giving the null count that the function returns.
                    count += null;
                    if (mask) nulls[i] = null;
                    if constexpr (std::is_same_v<Out, double>) {
                        // A null in a double column becomes a quiet NaN, so it stays visible in
                        // the output even when no mask was asked for.
                        out[i] = null ? std::numeric_limits<double>::quiet_NaN() : scaled(stored);
                    } else if constexpr (std::is_same_v<Out, std::uint64_t>) {
                        // Unsigned storage reads the word under its standard offset via
                        // unsigned_value; a null is written as 0 and can only be told apart
                        // through the mask.
                        out[i] = null ? 0 : unsigned_value(stored);
                    } else {
                        // Signed storage widens the stored word to int64 and adds the byte bias,
                        // which is zero for every type but B under SignedFromByte.
                        out[i] = null ? 0 : static_cast<std::int64_t>(stored) + bias;
                    }
                }
            }
        };
        // Only a 64-bit K column read into doubles takes this path, because a K value widened to
        // double before the offset is added would be rounded twice.
        if constexpr (std::is_same_v<T, std::int64_t> && std::is_same_v<Out, double>) {
            // K under an integer TZEROn and TSCALn 1: the exact sum, rounded once.
            if (const std::optional<ExactInt> zero =
                    exact_integer_zero(scaling.scale, scaling.zero)) {
                // For example, with TZERO = 2^63 the offset is added to the stored value exactly
                // and the sum is rounded to double once. Computing stored * 1.0 + 2^63 would round
                // the stored value first.
                run([z = *zero](std::int64_t stored) { return add_exact_zero<double>(stored, z); });
                // The exact path has done the whole pass, so the generic scaling loop below must
                // not run again.
                return count;
            }
        }
        // Held in locals: the output could alias the column's fields, which would then be
        // loaded again for every element.
        const double scale = scaling.scale;
        // Captured by value, as the comment above says, so the loop reads registers and not the
        // Scaling through a reference the output might overlap.
        const double zero = scaling.zero;
        // The generic rule: stored times TSCAL plus TZERO in double, after the null test inside
        // run.
        run([scale, zero](T stored) { return static_cast<double>(stored) * scale + zero; });
        return count;
    }
}

// One cell of a numeric kind through the column kernel: E and D as floats, integers as the
// optional values (or doubles, when scaled) of their storage.
template <class T>
BinValue decode_number_cell(const CellSpec& s, ByteSpan cell) {
    const std::size_t n = cell.size() / sizeof(T);
    auto decode = [&]<class Out>(std::span<Out> out, std::span<std::uint8_t> nulls) {
        // A cell is decoded as a single group of n elements, with the cell size as a stride that
        // is never stepped over.
        decode_numbers<T>(s.scaling, s.storage, cell.data(), cell.size(), 1, n, out, nulls);
    };
    if constexpr (std::is_same_v<T, float>) {
        BinValue::F32 out;
        out.values.resize(n);
        // The empty span asks for no mask; float and double elements have no nulls anyway.
        decode(std::span<float>(out.values), {});
        return BinValue{std::move(out)};
    } else if constexpr (std::is_same_v<T, double>) {
        BinValue::F64 out;
        out.values.resize(n);
        decode(std::span<double>(out.values), {});
        return BinValue{std::move(out)};
    } else {
        // Scaled integers come back as doubles with NaN for nulls, so no separate mask is kept for
        // a single cell.
        if (s.storage == IntStorage::Scaled) {
            BinValue::Float out;
            out.values.resize(n);
            decode(std::span<double>(out.values), {});
            return BinValue{std::move(out)};
        }
        // The mask is needed here because an integer null is written as 0, which cannot be told
        // from a stored value that decodes to 0.
        std::vector<std::uint8_t> nulls(n);
        // Decodes into plain integers, then copies only the non-null slots into the optional
        // vector, so nulls stay as empty optionals after the resize.
        auto optionals = [&]<class V, class Out>(V out, std::vector<Out> values) {
            decode(std::span<Out>(values), std::span<std::uint8_t>(nulls));
            out.values.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                if (nulls[i] == 0) out.values[i] = values[i];
            }
            return BinValue{std::move(out)};
        };
        if (s.storage == IntStorage::Unsigned) {
            return optionals(BinValue::Uint{}, std::vector<std::uint64_t>(n));
        }
        return optionals(BinValue::Int{}, std::vector<std::int64_t>(n));
    }
}

std::string trim_cell_text(std::string_view text) {
    // Copies the trimmed view into a string so the value no longer points at the table's bytes.
    return std::string(cell_text(text));
}

// An A cell becomes one trimmed string, or an array of fixed-width strings when TDIM gives a shape
// that fits the cell.
Result<BinValue> decode_chars(const CellSpec& s, ByteSpan cell) {
    const std::string_view text = as_chars(cell);
    // The whole cell is checked, padding included, so any invalid byte stops the read with an
    // error. split_fixed_strings would instead replace bad bytes lossily.
    if (!is_valid_utf8(text)) {
        return std::unexpected(
            Error::data("BINTABLE col " + str(s.index) + ": A field is not valid UTF-8"));
    }
    if (s.tdim) {
        // When tdim_text_count yields a byte count, that many leading bytes are cut into pieces
        // TDIM's first axis wide. For example, a count of 24 with a first axis of 8 gives three
        // strings.
        if (const std::optional<std::uint64_t> count = tdim_text_count(*s.tdim, cell.size())) {
            return BinValue{BinValue::StrArray{
                split_fixed_strings(cell.first(static_cast<std::size_t>(*count)), (*s.tdim)[0])}};
        }
    }
    // Without TDIM, or when tdim_text_count yields no count, the cell is one string with its
    // trailing NULs and whitespace removed by cell_text.
    return BinValue{BinValue::Str{trim_cell_text(text)}};
}

// Declared ahead because decode_vla decodes the heap elements through decode_spec, which in turn
// calls decode_vla for P/Q kinds.
Result<BinValue> decode_spec(const CellSpec& s, ByteSpan cell, const HeapWindow& heap);

// Where the heap array a P/Q cell points at lies and how to decode it. An empty array is one
// of no elements of the column's element type (its offset is not looked at); none only for an
// empty array whose elements have no value of their own (descriptors, or no element type).
struct VlaPlace {
    // The spec of the heap elements: kind from the column's inner type, repeat from the
    // descriptor's count, no TDIM.
    CellSpec spec;
    // Offset and byte length within the whole heap, already checked against the heap's length.
    HeapExtent extent;
};

Result<std::optional<VlaPlace>> place_vla(const CellSpec& s, ByteSpan cell,
                                          std::uint64_t heap_len) {
    // Fails for a cell too short for its descriptor, or for a negative count or offset.
    VEXLO_ASSIGN_OR_RETURN(const VlaDescriptor d, read_vla_descriptor(s.kind, cell));
    // True when there is no inner type or the inner type is itself P or Q: such elements have no
    // value of their own.
    const bool descriptors = !s.vla_kind || *s.vla_kind == BinKind::P || *s.vla_kind == BinKind::Q;
    // An empty array of descriptors is reported as none, which callers turn into an empty
    // placeholder rather than an error.
    if (d.count == 0 && descriptors) return std::optional<VlaPlace>();
    // A non-empty array needs an element type to size and decode it, so a P/Q column with no inner
    // type fails only when an array actually has elements.
    if (!s.vla_kind) {
        return std::unexpected(
            Error::value(indexed_keyword("TFORM", s.index), "P/Q descriptor missing inner type"));
    }
    const BinKind elem = *s.vla_kind;
    // Integer storage is classified again from the column's own TSCAL/TZERO for the inner type,
    // since the column's own storage was chosen for a descriptor kind.
    CellSpec inner{elem,
                   d.count,
                   s.index,
                   s.scaling,
                   is_integer_kind(elem)
                       ? classify_int_storage(elem, s.scaling.scale, s.scaling.zero)
                       : IntStorage::RawSigned,
                   nullptr,
                   std::nullopt};
    // The extent check uses the cell wording of locate_heap_array, so its errors name the column.
    VEXLO_ASSIGN_OR_RETURN(const HeapExtent extent,
                           locate_heap_array(d, elem, heap_len, {HeapReader::Kind::Cell, s.index}));
    return VlaPlace{inner, extent};
}

// The heap array a P/Q cell points at, with its bytes.
struct VlaArray {
    CellSpec spec;
    ByteSpan bytes;
};

Result<std::optional<VlaArray>> locate_vla(const CellSpec& s, ByteSpan cell,
                                           const HeapWindow& heap) {
    // Only the heap's total length is used for placing; the window's bytes are consulted below.
    VEXLO_ASSIGN_OR_RETURN(const std::optional<VlaPlace> place, place_vla(s, cell, heap.len));
    if (!place) return std::optional<VlaArray>();
    const HeapExtent& e = place->extent;
    // An array with no bytes is returned with an empty span before the window check, so its offset
    // may lie anywhere and no heap bytes need to have been read.
    if (e.length == 0) return VlaArray{place->spec, ByteSpan{}};
    // The array lies in the heap; a reader that fetched part of it must have fetched this.
    if (e.offset < heap.start || e.offset - heap.start > heap.bytes.size() ||
        e.length > heap.bytes.size() - (e.offset - heap.start)) {
        return fail(Error::data("BINTABLE col " + str(s.index) + ": heap bytes [" + str(e.offset) +
                                ", " + str(e.offset + e.length) + ") were not read"));
    }
    // The span is taken relative to the window's start, because `heap.bytes` holds only the
    // fetched part of the heap.
    return VlaArray{place->spec, heap.bytes.subspan(static_cast<std::size_t>(e.offset - heap.start),
                                                    static_cast<std::size_t>(e.length))};
}

Result<BinValue> decode_vla(const CellSpec& s, ByteSpan cell, const HeapWindow& heap) {
    VEXLO_ASSIGN_OR_RETURN(const std::optional<VlaArray> array, locate_vla(s, cell, heap));
    // An empty Int list stands in for the elements, so a Vla value always has an inner value to
    // show and compare.
    if (!array) {
        // An empty array of descriptors: no element type gives it a value of its own.
        return BinValue{BinValue::Vla{std::make_shared<const BinValue>(BinValue{BinValue::Int{}})}};
    }
    // The located bytes are decoded as an ordinary cell of `count` elements; the empty window
    // means an inner P/Q element cannot reach the heap again.
    VEXLO_ASSIGN_OR_RETURN(BinValue value, decode_spec(array->spec, array->bytes, HeapWindow{}));
    // The inner value is shared and const, so copies of this BinValue do not copy the decoded
    // array.
    return BinValue{BinValue::Vla{std::make_shared<const BinValue>(std::move(value))}};
}

// True when no byte has its high bit set: such text is valid UTF-8 without a closer look.
bool all_ascii(ByteSpan bytes) {
    // Collects every byte's bits with OR, then tests the high bits once at the end instead of
    // branching on each byte.
    std::uint64_t any = 0;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        // memcpy reads eight bytes with no alignment requirement on the span's data.
        std::memcpy(&word, bytes.data() + i, 8);
        any |= word;
    }
    // The last 0 to 7 bytes are ORed in one by one; a byte's high bit lands in the lowest byte
    // lane, which the mask also covers.
    for (; i < bytes.size(); ++i)
        any |= bytes[i];
    // Any byte of 0x80 or above leaves a high bit set in one lane of the accumulated word.
    return (any & 0x8080808080808080ULL) == 0;
}

// Validates a cell the way decode_spec would fail, without keeping the decoded value.
Result<void> check_spec(const CellSpec& s, ByteSpan cell, const HeapWindow& heap) {
    switch (s.kind) {
        case BinKind::Logical: {
            std::optional<bool> v;
            // Every byte must be a valid L byte; the first invalid one is reported.
            for (const std::uint8_t b : cell) {
                if (!read_logical(b, v)) return std::unexpected(invalid_logical(s.index, b));
            }
            return {};
        }
        case BinKind::Char: {
            // Pure ASCII is valid UTF-8, so the common case needs no decoding.
            if (all_ascii(cell)) return {};
            // Otherwise the full decode runs for its UTF-8 check, and the string it builds is
            // discarded.
            VEXLO_TRY(decode_chars(s, cell));
            return {};
        }
        case BinKind::P:
        case BinKind::Q: {
            // Only the descriptor and the array's bytes are checked: an array is never built,
            // so descriptors that all point at one large array cost nothing here.
            VEXLO_ASSIGN_OR_RETURN(const std::optional<VlaArray> array, locate_vla(s, cell, heap));
            // An empty array of descriptors has nothing to check.
            if (!array) return {};
            // The array's bytes are already cut out of the heap, so the recursion gets an empty
            // window.
            return check_spec(array->spec, array->bytes, HeapWindow{});
        }
        // Every byte of these decodes to a value.
        case BinKind::Bit:
        case BinKind::Byte:
        case BinKind::I16:
        case BinKind::I32:
        case BinKind::I64:
        case BinKind::F32:
        case BinKind::F64:
        case BinKind::C64:
        case BinKind::C128:
            // These kinds fail only through the size of the cell, which the caller has already
            // fixed.
            return {};
    }
    // Reached only for a BinKind value outside the listed cases.
    return fail(Error::data("BINTABLE col " + str(s.index) + ": unknown kind"));
}

Result<BinValue> decode_spec(const CellSpec& s, ByteSpan cell, const HeapWindow& heap) {
    // Element loads index from this pointer; the cell's size fixes the element count for each
    // kind.
    const std::uint8_t* p = cell.data();
    switch (s.kind) {
        case BinKind::Logical: {
            BinValue::Logical out;
            // One optional per byte, so an L cell of repeat n gives n values, each true, false or
            // null.
            out.values.resize(cell.size());
            for (std::size_t i = 0; i < cell.size(); ++i) {
                if (!read_logical(p[i], out.values[i])) {
                    return std::unexpected(invalid_logical(s.index, p[i]));
                }
            }
            return BinValue{std::move(out)};
        }
        case BinKind::Bit:
            // X keeps the packed bytes as stored, with the repeat as the bit count, since a last
            // byte may be only partly used.
            return BinValue{BinValue::Bits{Bytes(cell.begin(), cell.end()), s.repeat}};
        case BinKind::Byte:
        case BinKind::I16:
        case BinKind::I32:
        case BinKind::I64:
        case BinKind::F32:
        case BinKind::F64:
            // visit_bin_kind calls the lambda with a tag whose `type` is the stored element type,
            // e.g. int16 for I.
            return visit_bin_kind(s.kind, [&](auto tag) {
                return decode_number_cell<typename decltype(tag)::type>(s, cell);
            });
        case BinKind::Char:
            return decode_chars(s, cell);
        case BinKind::C64: {
            BinValue::C64 out;
            // A C element is two big-endian floats, real then imaginary, 8 bytes in all; a
            // trailing partial element is dropped.
            out.values.resize(cell.size() / 8);
            for (std::size_t i = 0; i < out.values.size(); ++i) {
                out.values[i] = {load_be_f32(p + 8 * i), load_be_f32(p + 8 * i + 4)};
            }
            return BinValue{std::move(out)};
        }
        case BinKind::C128: {
            BinValue::C128 out;
            // An M element is two big-endian doubles, 16 bytes; trailing partial bytes are dropped
            // as for C.
            out.values.resize(cell.size() / 16);
            for (std::size_t i = 0; i < out.values.size(); ++i) {
                out.values[i] = {load_be_f64(p + 16 * i), load_be_f64(p + 16 * i + 8)};
            }
            return BinValue{std::move(out)};
        }
        case BinKind::P:
        case BinKind::Q:
            // P/Q cells decode their heap array; only these kinds use `heap`.
            return decode_vla(s, cell, heap);
    }
    // Reached only for a BinKind value outside the listed cases.
    return fail(Error::data("BINTABLE col " + str(s.index) + ": unknown kind"));
}

// ---------------------------------------------------------------- debug form

template <class T, class F>
void debug_list(std::string& out, const std::vector<T>& values, F render) {
    // Writes "[a, b, c]", with each element rendered by the callback.
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        render(out, values[i]);
    }
    out += ']';
}

template <class T, class F>
void debug_optional(std::string& out, const std::optional<T>& v, F render) {
    // Mirrors an option type's debug spelling: "None", or "Some(x)".
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    render(out, *v);
    out += ')';
}

// Every kind opens with "Name(" and the closing parenthesis is added after the switch. For
// example, Int {5, null} renders as "Int([Some(5), None])".
void render_debug(std::string& out, const BinValue& v) {
    auto f64 = [](std::string& o, double d) { o += format_real_debug(d); };
    auto f32 = [](std::string& o, float f) { o += debug_f32(f); };
    auto i64 = [](std::string& o, std::int64_t i) { o += std::to_string(i); };
    auto u64 = [](std::string& o, std::uint64_t u) { o += std::to_string(u); };
    auto text = [](std::string& o, const std::string& s) { o += debug_str(s); };
    switch (v.kind()) {
        case BinValue::Kind::Logical:
            out += "Logical(";
            debug_list(out, std::get<BinValue::Logical>(v.value).values,
                       [](std::string& o, const std::optional<bool>& b) {
                           debug_optional(
                               o, b, [](std::string& o2, bool x) { o2 += x ? "true" : "false"; });
                       });
            break;
        case BinValue::Kind::Bits: {
            const auto& b = std::get<BinValue::Bits>(v.value);
            out += "Bits(";
            debug_list(out, b.bytes,
                       [](std::string& o, std::uint8_t x) { o += std::to_string(x); });
            // Bits also show the bit count after the bytes, e.g. "Bits([160], 3)".
            out += ", " + std::to_string(b.n_bits);
            break;
        }
        case BinValue::Kind::Int:
            out += "Int(";
            debug_list(out, std::get<BinValue::Int>(v.value).values,
                       [&](std::string& o, const std::optional<std::int64_t>& x) {
                           debug_optional(o, x, i64);
                       });
            break;
        case BinValue::Kind::Uint:
            out += "Uint(";
            debug_list(out, std::get<BinValue::Uint>(v.value).values,
                       [&](std::string& o, const std::optional<std::uint64_t>& x) {
                           debug_optional(o, x, u64);
                       });
            break;
        case BinValue::Kind::Float:
            out += "Float(";
            debug_list(out, std::get<BinValue::Float>(v.value).values, f64);
            break;
        case BinValue::Kind::Str:
            // debug_str quotes and escapes the text the same way as each element of a StrArray.
            out += "Str(" + debug_str(std::get<BinValue::Str>(v.value).value);
            break;
        case BinValue::Kind::StrArray:
            out += "StrArray(";
            debug_list(out, std::get<BinValue::StrArray>(v.value).values, text);
            break;
        case BinValue::Kind::F32:
            out += "F32(";
            debug_list(out, std::get<BinValue::F32>(v.value).values, f32);
            break;
        case BinValue::Kind::F64:
            out += "F64(";
            debug_list(out, std::get<BinValue::F64>(v.value).values, f64);
            break;
        case BinValue::Kind::C64:
            out += "C64(";
            debug_list(out, std::get<BinValue::C64>(v.value).values,
                       [&](std::string& o, const std::complex<float>& c) {
                           // Complex elements print as a parenthesized real, imaginary pair, each
                           // part in the shortest float digits.
                           o += '(' + debug_f32(c.real()) + ", " + debug_f32(c.imag()) + ')';
                       });
            break;
        case BinValue::Kind::C128:
            out += "C128(";
            debug_list(out, std::get<BinValue::C128>(v.value).values,
                       [&](std::string& o, const std::complex<double>& c) {
                           o += '(' + format_real_debug(c.real()) + ", " +
                                format_real_debug(c.imag()) + ')';
                       });
            break;
        case BinValue::Kind::Vla:
            out += "Vla(";
            // Recurses into the shared inner value, e.g. "Vla(Int([]))" for an empty array of
            // descriptors.
            render_debug(out, *std::get<BinValue::Vla>(v.value).inner);
            break;
    }
    // Closes the "Name(" opened by whichever case ran.
    out += ')';
}

// ---------------------------------------------------------------- whole columns

// The NumPy name of an element type, for messages.
std::string_view element_name(ColumnElement e) {
    // The names appear in the element-mismatch messages of check_column_element and read_vla_into.
    switch (e) {
        case ColumnElement::Bool:
            return "bool";
        case ColumnElement::I64:
            return "int64";
        case ColumnElement::U64:
            return "uint64";
        case ColumnElement::F64:
            return "float64";
        case ColumnElement::F32:
            return "float32";
        case ColumnElement::C64:
            return "complex64";
        case ColumnElement::C128:
            return "complex128";
    }
    // Reached only for a ColumnElement value outside the listed cases.
    return "?";
}

template <class Out>
constexpr ColumnElement element_of() {
    // Maps a read buffer's element type to the tag compared with the column's element type.
    if constexpr (std::is_same_v<Out, bool>) return ColumnElement::Bool;
    if constexpr (std::is_same_v<Out, std::int64_t>) return ColumnElement::I64;
    if constexpr (std::is_same_v<Out, std::uint64_t>) return ColumnElement::U64;
    if constexpr (std::is_same_v<Out, double>) return ColumnElement::F64;
    if constexpr (std::is_same_v<Out, float>) return ColumnElement::F32;
    if constexpr (std::is_same_v<Out, std::complex<float>>) return ColumnElement::C64;
    if constexpr (std::is_same_v<Out, std::complex<double>>) return ColumnElement::C128;
}

// Walks `n` rows of one column: calls `elem(ptr, i)` for every element with its bytes and
// its position in the output.
template <class F>
void for_each_element(const std::uint8_t* first, std::uint64_t row_size, std::uint64_t n,
                      std::uint64_t repeat, std::size_t size, F elem) {
    // `i` keeps counting across rows, so row r's elements land at r * repeat onward in the output.
    std::size_t i = 0;
    for (std::uint64_t r = 0; r < n; ++r) {
        // Each row's field starts `row_size` bytes after the previous row's.
        const std::uint8_t* p = first + r * row_size;
        for (std::uint64_t k = 0; k < repeat; ++k, ++i)
            elem(p + k * size, i);
    }
}

template <class Out>
Result<std::uint64_t> fill_column(const BinTableHdu& t, const BinColumn& c, std::uint64_t first_row,
                                  std::uint64_t n, std::span<Out> out,
                                  std::span<std::uint8_t> nulls) {
    // The checks run in order: element type, row range, buffer sizes, field bounds. Nothing is
    // written to `out` until all have passed.
    VEXLO_TRY(BinTableHdu::check_column_element(c, element_of<Out>()));
    VEXLO_TRY(t.check_row_range(first_row, n));
    // checked_mul yields none on overflow, which can never match a buffer size. For example, 10
    // rows of repeat 3 need exactly 30 elements.
    const auto count = checked_mul(n, c.format.repeat);
    if (!count || *count != out.size()) {
        return fail(Error::data("BINTABLE col " + str(c.index) + ": buffer holds " +
                                str(std::uint64_t{out.size()}) + " elements, need " +
                                (count ? str(*count) : std::string("more than 2^64"))));
    }
    // A mask is optional, but when given it must match `out` one for one.
    if (!nulls.empty() && nulls.size() != out.size()) {
        return fail(Error::data("BINTABLE col " + str(c.index) + ": null mask holds " +
                                str(std::uint64_t{nulls.size()}) + " elements, need " +
                                str(*count)));
    }
    VEXLO_TRY(t.check_field(c));
    // Nothing to read: the mask is cleared and the data section is never fetched, so an unread
    // table can still answer an empty request.
    if (n == 0 || c.format.repeat == 0) {
        std::fill(nulls.begin(), nulls.end(), std::uint8_t{0});
        return std::uint64_t{0};
    }
    VEXLO_ASSIGN_OR_RETURN(const ByteSpan rows, t.data_section());
    // For example, with a row size of 24, a field offset of 8 and a first row of 2, the walk
    // starts at byte 56 of the data section.
    const std::uint8_t* first = rows.data() + first_row * t.row_size + c.offset;
    const std::uint64_t row_size = t.row_size;
    if constexpr (std::is_same_v<Out, bool>) {
        std::uint64_t nulls_seen = 0;
        // Keeps only the first invalid byte; the pass goes on so that the error can name it once
        // the walk ends.
        std::optional<std::uint8_t> bad;
        const bool mask = !nulls.empty();
        for_each_element(first, row_size, n, c.format.repeat, 1,
                         [&](const std::uint8_t* p, std::size_t i) {
                             std::optional<bool> v;
                             if (!read_logical(*p, v)) {
                                 if (!bad) bad = *p;
                                 // An invalid byte is written as false and counted as not null,
                                 // but the whole read still fails after the pass.
                                 v = false;
                             }
                             nulls_seen += !v.has_value();
                             if (mask) nulls[i] = !v.has_value();
                             out[i] = v.value_or(false);
                         });
        // On this error `out` and the mask have already been written and hold partial results.
        if (bad) return std::unexpected(invalid_logical(c.index, *bad));
        return nulls_seen;
    } else if constexpr (std::is_same_v<Out, std::complex<float>>) {
        // C elements are 8 bytes apart within a row; complex values have no nulls.
        for_each_element(first, row_size, n, c.format.repeat, 8,
                         [&](const std::uint8_t* p, std::size_t i) {
                             out[i] = {load_be_f32(p), load_be_f32(p + 4)};
                         });
    } else if constexpr (std::is_same_v<Out, std::complex<double>>) {
        for_each_element(first, row_size, n, c.format.repeat, 16,
                         [&](const std::uint8_t* p, std::size_t i) {
                             out[i] = {load_be_f64(p), load_be_f64(p + 8)};
                         });
    } else {
        // Numeric kinds use the shared kernel with the row size as stride, and return its null
        // count.
        return visit_bin_kind(c.format.kind, [&](auto tag) -> std::uint64_t {
            using T = typename decltype(tag)::type;
            if constexpr (kDecodesTo<T, Out>) {
                return decode_numbers<T>(c.scaling, c.int_storage, first, row_size, n,
                                         c.format.repeat, out, nulls);
            } else {
                // column_element() has matched the kind to Out above.
                return 0;
            }
        });
    }
    // Only the complex paths reach here: they have no nulls, so the mask is zeroed and the count
    // is 0.
    std::fill(nulls.begin(), nulls.end(), std::uint8_t{0});
    return std::uint64_t{0};
}

}  // namespace

// ---------------------------------------------------------------- cells and values

// ---------------------------------------------------------------- kinds and formats

std::string_view cell_text(std::string_view field) {
    // Trailing NULs are removed before trailing whitespace. For example, "ab  \0\0" becomes "ab".
    while (!field.empty() && field.back() == '\0')
        field.remove_suffix(1);
    return trim_ws_end(field);
}

std::vector<std::string> split_fixed_strings(ByteSpan bytes, std::uint64_t width) {
    std::vector<std::string> out;
    // A zero width yields no strings and avoids dividing by zero.
    if (width == 0) return out;
    // A trailing partial piece is dropped. For example, 20 bytes at width 8 give two strings, and
    // the last 4 bytes are ignored.
    const std::uint64_t count = bytes.size() / width;
    out.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        // Each piece is converted to UTF-8 lossily, so bad bytes do not fail the split, and then
        // trimmed like a single cell.
        const std::string piece = utf8_lossy(as_chars(
            bytes.subspan(static_cast<std::size_t>(i * width), static_cast<std::size_t>(width))));
        out.push_back(trim_cell_text(piece));
    }
    return out;
}

Result<ByteSpan> heap_array(const VlaDescriptor& d, BinKind elem, ByteSpan heap,
                            HeapReader reader) {
    // `heap` is the whole heap here, so the extent's offset indexes it directly.
    VEXLO_ASSIGN_OR_RETURN(const HeapExtent a, locate_heap_array(d, elem, heap.size(), reader));
    return heap.subspan(static_cast<std::size_t>(a.offset), static_cast<std::size_t>(a.length));
}

Result<HeapExtent> locate_heap_array(const VlaDescriptor& d, BinKind elem, std::uint64_t heap_len,
                                     HeapReader reader) {
    // The extent comes with a fault code; only the fault decides which message is returned.
    const HeapExtent a = resolve_heap_extent(d, elem, heap_len);
    if (a.fault == HeapFault::None) return a;
    // Cell reads name the column and give a single escape message for both address overflow and
    // past-end faults.
    if (reader.kind == HeapReader::Kind::Cell) {
        const std::string col = "BINTABLE col " + str(reader.column);
        // The byte length is the count times the element width, which did not fit in a size.
        if (a.fault == HeapFault::LengthOverflow) {
            return fail(
                Error::data(col + ": VLA byte length overflows usize (n=" + str(d.count) + ")"));
        }
        return fail(Error::data(col + ": P/Q descriptor (n=" + str(d.count) + ", off=" +
                                str(d.offset) + ") escapes heap (len=" + str(heap_len) + ")"));
    }
    switch (a.fault) {
        case HeapFault::LengthOverflow:
            // The element width is shown in the message; byte_width of one element of `elem` is
            // assumed to exist here.
            return fail(Error::data("VLA byte length overflows usize (n=" + str(d.count) +
                                    ", elt=" + str(*BinFormat::byte_width(1, elem)) + ")"));
        case HeapFault::AddressOverflow:
            return fail(Error::data("VLA descriptor overflows heap address"));
        // A past-end fault falls through to the escape message after the switch, which shows the
        // array's byte range.
        case HeapFault::PastEnd:
        case HeapFault::None:
            break;
    }
    return fail(Error::data("VLA descriptor [" + str(d.offset) + ", " + str(d.offset + a.length) +
                            ") escapes heap (len=" + str(heap_len) + ")"));
}

Result<VlaDescriptor> read_vla_descriptor(BinKind kind, ByteSpan cell) {
    // Asking for a descriptor from a non-P/Q column is reported as a header error, not a data
    // error.
    if (kind != BinKind::P && kind != BinKind::Q) {
        return fail(Error::header("expected a P/Q descriptor column, got " +
                                  std::string(bin_kind_name(kind))));
    }
    // load_vla_fields gives none when the cell is too short: 8 bytes for P, 16 for Q.
    const std::optional<VlaFields> f = load_vla_fields(kind, cell);
    if (!f) {
        const char* need = kind == BinKind::P ? "8" : "16";
        return fail(Error::data(std::string(kind == BinKind::P ? "P" : "Q") +
                                "-descriptor cell is " + str(std::uint64_t{cell.size()}) +
                                " bytes, need " + need));
    }
    // The stored count and offset are signed, and negatives are rejected before the cast to
    // unsigned.
    if (f->count < 0 || f->offset < 0) {
        return fail(Error::data("VLA descriptor has negative field (n=" + str(f->count) +
                                ", off=" + str(f->offset) + ")"));
    }
    return VlaDescriptor{static_cast<std::uint64_t>(f->count),
                         static_cast<std::uint64_t>(f->offset)};
}

// ---------------------------------------------------------------- values

std::string BinValue::debug() const {
    // Builds the text in one string that render_debug appends to, including for nested Vla values.
    std::string out;
    render_debug(out, *this);
    return out;
}

bool operator==(const BinValue& a, const BinValue& b) {
    // Values of different kinds are never equal, even when they hold the same numbers.
    if (a.kind() != b.kind()) return false;
    if (a.kind() == BinValue::Kind::Vla) {
        // Compares the decoded arrays themselves, not the shared pointers, so two separate decodes
        // of one cell compare equal.
        return *std::get<BinValue::Vla>(a.value).inner == *std::get<BinValue::Vla>(b.value).inner;
    }
    return std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // The kind check above lets `b` be read as the same alternative as `a`.
            const T& y = std::get<T>(b.value);
            if constexpr (std::is_same_v<T, BinValue::Vla>) {
                return false;  // handled above
            } else if constexpr (std::is_same_v<T, BinValue::Bits>) {
                // Two X values must agree on the bit count as well as the bytes, so the same bytes
                // with a different repeat differ.
                return x.bytes == y.bytes && x.n_bits == y.n_bits;
            } else if constexpr (std::is_same_v<T, BinValue::Str>) {
                return x.value == y.value;
            } else {
                // Element vectors compare element by element with ==, so a NaN element makes two
                // values unequal, and -0.0 equals 0.0.
                return x.values == y.values;
            }
        },
        a.value);
}

// ---------------------------------------------------------------- columns

Result<BinValue> BinColumn::decode_cell(ByteSpan cell, ByteSpan heap) const {
    // The whole heap is a window starting at heap offset 0, so any in-range descriptor can be
    // served.
    return decode_cell_in(cell, HeapWindow::whole(heap));
}

Result<BinValue> BinColumn::decode_cell_in(ByteSpan cell, const HeapWindow& heap) const {
    // A descriptor with a huge count inside a large heap can make allocation fail; that failure is
    // returned as an out-of-memory data error instead of escaping.
    try {
        return decode_spec(spec_of(*this), cell, heap);
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error::out_of_memory(
            Error::data("BINTABLE col " + str(index) + ": out of memory decoding a cell")));
    }
}

// Validation builds no decoded arrays, so this path has no allocation handler.
Result<void> BinColumn::check_cell(ByteSpan cell, ByteSpan heap) const {
    return check_spec(spec_of(*this), cell, HeapWindow::whole(heap));
}

Result<std::optional<HeapExtent>> BinColumn::heap_extent(ByteSpan cell,
                                                         std::uint64_t heap_len) const {
    // Only P/Q columns point into the heap; every other kind reports none.
    if (!is_descriptor_kind(format.kind)) return std::optional<HeapExtent>();
    VEXLO_ASSIGN_OR_RETURN(const std::optional<VlaPlace> place,
                           place_vla(spec_of(*this), cell, heap_len));
    // A cell whose array is empty, or an empty descriptor array, occupies no heap bytes and
    // reports none.
    if (!place || place->extent.length == 0) return std::optional<HeapExtent>();
    return std::optional<HeapExtent>(place->extent);
}

Result<ColumnElement> BinTableHdu::column_element(const BinColumn& column) {
    // element_of_kind decides the buffer type that read_column must be called with for this
    // column.
    const std::optional<ColumnElement> e = element_of_kind(column.format.kind, column.int_storage);
    if (e) return *e;
    return fail(Error::data("BINTABLE col " + str(column.index) + ": " +
                            std::string(bin_kind_name(column.format.kind)) +
                            " column has no fixed numeric elements"));
}

Result<void> BinTableHdu::check_column_element(const BinColumn& column, ColumnElement want) {
    VEXLO_ASSIGN_OR_RETURN(const ColumnElement has, column_element(column));
    if (has == want) return {};
    return fail(Error::data("BINTABLE col " + str(column.index) + ": column reads into " +
                            std::string(element_name(has)) + " elements, not " +
                            std::string(element_name(want))));
}

Result<VlaExtent> BinTableHdu::vla_extent(std::uint64_t row, const BinColumn& column) const {
    // The cell is fetched first, so a bad row or column fails before the heap is asked for.
    VEXLO_ASSIGN_OR_RETURN(const ByteSpan cell, cell_bytes(row, column));
    VEXLO_ASSIGN_OR_RETURN(const ByteSpan all_heap, heap());
    VEXLO_ASSIGN_OR_RETURN(const std::optional<VlaArray> array,
                           locate_vla(spec_of(column), cell, HeapWindow::whole(all_heap)));
    // An empty descriptor array reports a default extent.
    if (!array) return VlaExtent{};
    // The count is the descriptor's; the element type follows the inner kind and its storage, and
    // is none for kinds with no fixed numeric element.
    return VlaExtent{array->spec.repeat, element_of_kind(array->spec.kind, array->spec.storage)};
}

namespace {

template <class Out>
Result<std::uint64_t> read_vla_into(const BinTableHdu& t, std::uint64_t row, const BinColumn& c,
                                    std::span<Out> out, std::span<std::uint8_t> nulls) {
    // The cell is fetched first, so a bad row or column fails before the heap is asked for.
    VEXLO_ASSIGN_OR_RETURN(const ByteSpan cell, t.cell_bytes(row, c));
    VEXLO_ASSIGN_OR_RETURN(const ByteSpan heap, t.heap());
    VEXLO_ASSIGN_OR_RETURN(const std::optional<VlaArray> array,
                           locate_vla(spec_of(c), cell, HeapWindow::whole(heap)));
    // An empty descriptor array counts as zero elements with no element type.
    const std::uint64_t count = array ? array->spec.repeat : 0;
    const std::optional<ColumnElement> element =
        array ? element_of_kind(array->spec.kind, array->spec.storage) : std::nullopt;
    // The buffer must hold exactly the array's count. The element type must match unless the array
    // is empty, so an empty buffer reads an empty array of any kind.
    if (out.size() != count || (!nulls.empty() && nulls.size() != count) ||
        (count != 0 && element != element_of<Out>())) {
        return fail(Error::data("BINTABLE col " + str(c.index) + " row " + str(row) +
                                ": heap array does not read into " +
                                str(std::uint64_t{out.size()}) + " " +
                                std::string(element_name(element_of<Out>())) + " elements"));
    }
    // Nothing to decode; a non-empty mask cannot reach here because its size must equal the zero
    // count.
    if (count == 0) return std::uint64_t{0};
    const CellSpec& s = array->spec;
    return visit_bin_kind(s.kind, [&](auto tag) -> std::uint64_t {
        using T = typename decltype(tag)::type;
        if constexpr (kDecodesTo<T, Out>) {
            // The heap array is one group of `count` elements, with its byte size as a stride that
            // is never stepped over.
            return decode_numbers<T>(s.scaling, s.storage, array->bytes.data(), array->bytes.size(),
                                     1, count, out, nulls);
        } else {
            return 0;  // the element check above has matched the kind to Out
        }
    });
}

}  // namespace

Result<std::uint64_t> BinTableHdu::read_vla(std::uint64_t row, const BinColumn& column,
                                            std::span<std::int64_t> out,
                                            std::span<std::uint8_t> nulls) const {
    // Each overload fixes the output type; the checks and decoding are shared in read_vla_into.
    return read_vla_into(*this, row, column, out, nulls);
}
Result<std::uint64_t> BinTableHdu::read_vla(std::uint64_t row, const BinColumn& column,
                                            std::span<std::uint64_t> out,
                                            std::span<std::uint8_t> nulls) const {
    return read_vla_into(*this, row, column, out, nulls);
}
Result<std::uint64_t> BinTableHdu::read_vla(std::uint64_t row, const BinColumn& column,
                                            std::span<double> out,
                                            std::span<std::uint8_t> nulls) const {
    return read_vla_into(*this, row, column, out, nulls);
}
Result<std::uint64_t> BinTableHdu::read_vla(std::uint64_t row, const BinColumn& column,
                                            std::span<float> out,
                                            std::span<std::uint8_t> nulls) const {
    return read_vla_into(*this, row, column, out, nulls);
}

std::optional<ColumnElement> element_of_kind(BinKind kind, IntStorage storage) {
    // Integer kinds map by storage rather than width: every B, I, J or K column reads into 64-bit
    // elements.
    switch (kind) {
        case BinKind::Logical:
            return ColumnElement::Bool;
        case BinKind::Byte:
        case BinKind::I16:
        case BinKind::I32:
        case BinKind::I64:
            switch (storage) {
                case IntStorage::Unsigned:
                    return ColumnElement::U64;
                case IntStorage::Scaled:
                    return ColumnElement::F64;
                case IntStorage::RawSigned:
                case IntStorage::SignedFromByte:
                    return ColumnElement::I64;
            }
            // Reached only for an IntStorage value outside the listed cases.
            return ColumnElement::I64;
        case BinKind::F32:
            return ColumnElement::F32;
        case BinKind::F64:
            return ColumnElement::F64;
        case BinKind::C64:
            return ColumnElement::C64;
        case BinKind::C128:
            return ColumnElement::C128;
        case BinKind::Bit:
        case BinKind::Char:
        case BinKind::P:
        case BinKind::Q:
            // Bits, text and descriptors have no fixed numeric element, so they cannot be read as
            // whole columns.
            break;
    }
    return std::nullopt;
}

Result<std::uint64_t> BinTableHdu::read_column(const BinColumn& column, std::uint64_t first_row,
                                               std::uint64_t n, std::span<bool> out,
                                               std::span<std::uint8_t> nulls) const {
    // Each overload fixes the output type; all the checks and decoding are shared in fill_column.
    return fill_column(*this, column, first_row, n, out, nulls);
}
Result<std::uint64_t> BinTableHdu::read_column(const BinColumn& column, std::uint64_t first_row,
                                               std::uint64_t n, std::span<std::int64_t> out,
                                               std::span<std::uint8_t> nulls) const {
    return fill_column(*this, column, first_row, n, out, nulls);
}
Result<std::uint64_t> BinTableHdu::read_column(const BinColumn& column, std::uint64_t first_row,
                                               std::uint64_t n, std::span<std::uint64_t> out,
                                               std::span<std::uint8_t> nulls) const {
    return fill_column(*this, column, first_row, n, out, nulls);
}
Result<std::uint64_t> BinTableHdu::read_column(const BinColumn& column, std::uint64_t first_row,
                                               std::uint64_t n, std::span<double> out,
                                               std::span<std::uint8_t> nulls) const {
    return fill_column(*this, column, first_row, n, out, nulls);
}
Result<std::uint64_t> BinTableHdu::read_column(const BinColumn& column, std::uint64_t first_row,
                                               std::uint64_t n, std::span<float> out,
                                               std::span<std::uint8_t> nulls) const {
    return fill_column(*this, column, first_row, n, out, nulls);
}
Result<std::uint64_t> BinTableHdu::read_column(const BinColumn& column, std::uint64_t first_row,
                                               std::uint64_t n, std::span<std::complex<float>> out,
                                               std::span<std::uint8_t> nulls) const {
    return fill_column(*this, column, first_row, n, out, nulls);
}
Result<std::uint64_t> BinTableHdu::read_column(const BinColumn& column, std::uint64_t first_row,
                                               std::uint64_t n, std::span<std::complex<double>> out,
                                               std::span<std::uint8_t> nulls) const {
    return fill_column(*this, column, first_row, n, out, nulls);
}

}  // namespace vexlo
