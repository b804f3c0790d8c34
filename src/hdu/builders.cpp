/*
 * Builds header-and-data units from values held in memory: images, binary tables and ASCII tables,
 * each through a builder whose rvalue `build` consumes it. An image build writes the mandatory
 * cards, then encodes the host pixels into a fresh buffer, possibly in several parallel parts that
 * each poll for a stop. A binary table build checks the caller's encoded rows and heap (row width,
 * P/Q descriptors), writes the cards and appends the heap after the rows. An ASCII table build
 * renders every cell to fixed-width text at TBCOL positions. Helpers after these merge a user's
 * cards into a built header and set or remove the BZERO/BSCALE/BLANK cards.
 */
#include "hdu/builders.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "data/dispatch.hpp"
#include "data/pixel.hpp"
#include "data/strided.hpp"
#include "header/card.hpp"
#include "header/header.hpp"
#include "util/checked.hpp"
#include "util/debug.hpp"
#include "util/interrupt.hpp"
#include "util/parallel.hpp"
#include "util/text.hpp"
#include "util/try.hpp"

namespace vexlo {

namespace {

// The largest value a signed header integer holds; NAXISn, NAXIS1/NAXIS2 and Q descriptor fields
// are bounded by it.
constexpr std::uint64_t kMaxI64 =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Appends one card without a comment; the formatter's error ends the build.
Result<void> push(Header& h, std::string_view keyword, Value value) {
    // A formatter error returns from here through VEXLO_TRY, so the card is either pushed or the
    // caller gets the error.
    VEXLO_TRY(h.push_card(keyword, value, std::nullopt));
    return {};
}

Result<void> push_int(Header& h, std::string_view keyword, std::int64_t v) {
    return push(h, keyword, Value::make_integer(v));
}

Result<void> push_str(Header& h, std::string_view keyword, std::string v) {
    return push(h, keyword, Value::make_string(std::move(v)));
}

// Every column needs a name with a character other than a blank: a blank TTYPEn reads as an
// empty field name, and some readers open neither a table with one nor a table with a column
// that has no TTYPEn at all. `n` counts columns from 1.
std::optional<Error> unnamed_column(std::string_view who, std::string_view name,
                                    std::uint64_t n) {
    // A name passes as soon as one character is not a blank, so " a" passes while "" and "   " are
    // both refused, since neither has such a character.
    if (name.find_first_not_of(' ') != std::string_view::npos) return std::nullopt;
    const std::string keyword = indexed_keyword("TTYPE", n);
    return Error::data(std::string(who) + ": column " + str(n) + " needs a name (" + keyword +
                       " would be blank, and readers cannot open such a table)");
}

// A column is found by its TTYPEn as read back, without the white space around it: two names
// equal but for that are one name to the lookup, and other readers refuse such a table. (Case
// tells names apart: every reader's lookup by a user's name finds an exact match first.) The
// refusal names both columns; the new one is column `n`.
template <class Column>
std::optional<Error> same_name_column(std::string_view who, std::span<const Column> columns,
                                      std::string_view name, std::uint64_t n) {
    // Each existing column is compared after trimming, so "flux" and " flux " clash. Names
    // differing in case pass. The error reports the first clash found.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (trim_ws(columns[i].name) != trim_ws(name)) continue;
        // `i` is 0-based, so it is shown as i + 1 to match the 1-based `n` of the new column.
        return Error::data(std::string(who) + ": columns " + str(std::uint64_t{i + 1}) + " (`" +
                           columns[i].name + "`) and " + str(n) + " (`" + std::string(name) +
                           "`) have names readers cannot tell apart (they differ only in blanks "
                           "around them)");
    }
    return std::nullopt;
}

// Both checks of a new column's name.
template <class Column>
std::optional<Error> name_refusal(std::string_view who, std::span<const Column> columns,
                                  std::string_view name) {
    // The column being added would be number columns.size() + 1: with three columns already, the
    // new one is column 4.
    const std::uint64_t n = columns.size() + 1;
    // The blank check runs first, so a blank name gets the unnamed message even if an earlier
    // column is also blank.
    if (std::optional<Error> e = unnamed_column(who, name, n)) return e;
    return same_name_column(who, columns, name, n);
}

}  // namespace

// ===================================== images =====================================

std::uint64_t HostPixels::size() const {
    // The element count is run times every outer length. An empty outer_shape gives `run` alone,
    // and any zero length gives 0. The product is not checked for overflow here.
    std::uint64_t n = run;
    for (const std::uint64_t len : outer_shape)
        n *= len;
    return n;
}

namespace {

// Below this many encoded bytes per part a thread does not repay its start.
constexpr std::size_t kMinEncodeBytesPerPart = std::size_t{4} << 20;
// Pixels encoded between two polls of the stop (a millisecond or less).
constexpr std::size_t kEncodeStep = std::size_t{1} << 18;

// Calls visit(first, stride, count) for the runs that cover elements [first, first + count)
// of `pixels` in C order, the first and last runs cut to the range.
template <class Visit>
void for_runs_in_range(const HostPixels& p, std::uint64_t first, std::uint64_t count,
                       Visit&& visit) {
    // An empty range returns before `first / p.run` and before any visit.
    if (count == 0) return;
    const std::size_t outer = p.outer_shape.size();
    std::vector<std::uint64_t> index(outer, 0);
    const std::uint8_t* at = p.base;
    // The starting multi-index is found by splitting the run number over the outer axes, last axis
    // fastest (C order). For example, outer_shape {2, 3}, run 4 and first 17 give run number 4:
    // axis 1 gets 4 % 3 = 1, then axis 0 gets 1, so the pointer starts at base + 1*stride0 +
    // 1*stride1.
    std::uint64_t rest = first / p.run;
    for (std::size_t a = outer; a-- > 0;) {
        index[a] = rest % p.outer_shape[a];
        rest /= p.outer_shape[a];
        at += static_cast<std::ptrdiff_t>(index[a]) * p.outer_stride[a];
    }
    // Only the first run can start mid-run; later runs start at element 0.
    std::uint64_t within = first % p.run;
    for (;;) {
        // Each visit covers what is left of the current run or of the range, whichever is smaller,
        // so the last run is cut as well.
        const std::uint64_t n = std::min(p.run - within, count);
        // The pointer is moved to element `within` of the run, and the run's own stride is passed
        // on for the visitor to step through it.
        visit(at + static_cast<std::ptrdiff_t>(within) * p.run_stride, p.run_stride,
              static_cast<std::size_t>(n));
        count -= n;
        if (count == 0) return;
        within = 0;
        // An odometer step: the last axis advances one stride; on reaching its length it is
        // rewound by index * stride to position 0 and the carry moves to the previous axis. For
        // example, length 3 goes 2 → 3, the pointer has moved 3 strides, and 3 strides are taken
        // back. The loop relies on first + count staying within size(), so the count is used up
        // before every axis wraps.
        for (std::size_t a = outer; a-- > 0;) {
            at += p.outer_stride[a];
            if (++index[a] < p.outer_shape[a]) break;
            at -= p.outer_stride[a] * static_cast<std::ptrdiff_t>(index[a]);
            index[a] = 0;
        }
    }
}

}  // namespace

Result<void> encode_host_pixels(const HostPixels& pixels, std::size_t width, std::uint64_t flip,
                                std::span<std::uint8_t> out) {
    const std::uint64_t total = pixels.size();
    // The destination must hold exactly `width` bytes per pixel: 10 pixels of width 4 need 40
    // bytes, no more and no less.
    if (total * width != out.size()) {
        return fail(Error::data("encoded pixels: destination is " + str(out.size()) +
                                " bytes, pixels need " + str(total * width)));
    }
    // The part count comes from the output byte count and the per-part minimum above.
    const std::size_t parts = parts_for(out.size(), kMinEncodeBytesPerPart);
    // The encoding is chosen once per call by width; the word type U then fixes both the output
    // step and the type `flip` is cast to.
    return visit_word(width, [&](auto tag) {
        using U = typename decltype(tag)::type;
        // Each part gets a contiguous pixel range and writes only its own slice of `out`, starting
        // at first * sizeof(U), so parts never write the same bytes.
        return run_ranges(
            parts, total,
            [&](std::size_t, std::uint64_t first, std::uint64_t count) -> Result<void> {
                std::uint8_t* at = out.data() + first * sizeof(U);
                // A run may be the whole range: long ones are cut into steps, and the stop is
                // asked once per step's worth of pixels, however short the runs.
                StopPoll stop;
                // `stopped` and `since_asked` live per part and outlive each run's visit, so the
                // step count carries over from one short run to the next.
                bool stopped = false;
                std::size_t since_asked = 0;
                for_runs_in_range(
                    pixels, first, count,
                    [&](const std::uint8_t* src, std::ptrdiff_t stride, std::size_t n) {
                        // Once a stop is seen, every later run of this part skips its loop,
                        // although the runs are still walked.
                        while (n > 0 && !stopped) {
                            const std::size_t step = std::min(n, kEncodeStep);
                            encode_run<U>(src, stride, step, at, static_cast<U>(flip));
                            at += step * sizeof(U);
                            src += stride * static_cast<std::ptrdiff_t>(step);
                            n -= step;
                            since_asked += step;
                            // Polling by accumulated pixels, not by run, keeps a table of many
                            // one-pixel runs from polling once per pixel.
                            if (since_asked >= kEncodeStep) {
                                since_asked = 0;
                                stopped = stop();
                            }
                        }
                    });
                // The part reports an interruption instead of success, even though the bytes
                // already encoded stay in `out`.
                if (stopped) return fail(Error::interrupted());
                return {};
            });
    });
}

template <class T>
Result<ImageBuilder<T>> ImageBuilder<T>::create(std::vector<std::uint64_t> axes,
                                                std::vector<T> pixels) {
    // No axes with pixels is refused here; no axes with no pixels passes and skips the product
    // check below.
    VEXLO_TRY(check_image_has_axes(axes, pixels.size()));
    if (!axes.empty()) {
        // The product can fail by overflow. Axes {3, 4} need exactly 12 pixels.
        VEXLO_ASSIGN_OR_RETURN(const std::uint64_t product, axis_product(axes));
        if (product != pixels.size()) {
            return fail(Error::data("ImageBuilder: pixel count " + str(pixels.size()) +
                                    " does not match axes product " + str(product)));
        }
    }
    // The fields not set here (such as `primary`) keep their default values.
    ImageBuilder b;
    b.axes = std::move(axes);
    b.pixels = std::move(pixels);
    return b;
}

Result<Header> image_extension_header(const Header& image) {
    // BITPIX and the axes are read back from the given header, which may be a primary one. A fresh
    // extension header (primary = false) is built from them. The rest of the caller's cards are
    // then merged in by merge_user_header, so mandatory cards come from the rebuilt part.
    VEXLO_ASSIGN_OR_RETURN(const std::int64_t bitpix_value, image.bitpix());
    VEXLO_ASSIGN_OR_RETURN(const Bitpix bitpix, from_bitpix(bitpix_value));
    VEXLO_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> axes, image.axes());
    VEXLO_ASSIGN_OR_RETURN(Header out, image_header(bitpix, axes, false));
    merge_user_header(out, image);
    return out;
}

Result<void> check_image_has_axes(std::span<const std::uint64_t> axes, std::uint64_t n_pixels) {
    // Any axis list passes, and so does a missing axis list when there are zero pixels.
    if (!axes.empty() || n_pixels == 0) return {};
    return fail(Error::data("an image needs at least one axis: NAXIS = 0 holds no pixels, " +
                            str(n_pixels) + " given"));
}

Result<Header> image_header(Bitpix bitpix, std::span<const std::uint64_t> axes, bool primary) {
    // The cards go in the required order: SIMPLE or XTENSION, BITPIX, NAXIS, NAXIS1..n, then
    // EXTEND for a primary header or PCOUNT = 0 and GCOUNT = 1 for an extension.
    Header h;
    if (primary) {
        VEXLO_TRY(
            h.push_card("SIMPLE", Value::make_logical(true), std::string("conforming FITS file")));
    } else {
        VEXLO_TRY(push_str(h, "XTENSION", "IMAGE"));
    }
    VEXLO_TRY(push_int(h, "BITPIX", bitpix_value(bitpix)));
    VEXLO_TRY(push_int(h, "NAXIS", static_cast<std::int64_t>(axes.size())));
    for (std::size_t i = 0; i < axes.size(); ++i) {
        // Axis lengths beyond the signed range cannot be a header integer; such a list
        // cannot match a pixel list in memory either, unless another axis is 0.
        if (axes[i] > kMaxI64) {
            return fail(Error::data("ImageBuilder: axis length " + str(axes[i]) +
                                    " exceeds the range of NAXIS" + str(i + 1)));
        }
        VEXLO_TRY(push_int(h, indexed_keyword("NAXIS", i + 1), static_cast<std::int64_t>(axes[i])));
    }
    if (primary) {
        VEXLO_TRY(h.push_card("EXTEND", Value::make_logical(true),
                              std::string("FITS dataset may contain extensions")));
    } else {
        VEXLO_TRY(push_int(h, "PCOUNT", 0));
        VEXLO_TRY(push_int(h, "GCOUNT", 1));
    }
    return h;
}

template <class T>
Result<ImageHdu> ImageBuilder<T>::build() && {
    // BITPIX follows from the pixel type alone, so it cannot disagree with the bytes encoded
    // below.
    constexpr Bitpix bitpix = PixelTraits<T>::kBitpix;
    VEXLO_ASSIGN_OR_RETURN(Header h, image_header(bitpix, axes, primary));
    Bytes data;
    // A failed allocation becomes Error::out_of_memory instead of an exception.
    try {
        data = encode_buffer_of(pixels.size() * sizeof(T));
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
    // The vector is described as one contiguous run with no outer axes: run = all pixels, each
    // sizeof(T) bytes apart, and no flip.
    HostPixels host;
    host.base = reinterpret_cast<const std::uint8_t*>(pixels.data());
    host.run = pixels.size();
    host.run_stride = sizeof(T);
    VEXLO_TRY(encode_host_pixels(host, sizeof(T), 0, data));
    std::vector<T>().swap(pixels);  // the builder is consumed: release the host copy now
    return ImageHdu::create(std::move(h), std::move(data));
}

// The member functions are defined only for these six pixel types; other types have no definition
// here.
template struct ImageBuilder<std::uint8_t>;
template struct ImageBuilder<std::int16_t>;
template struct ImageBuilder<std::int32_t>;
template struct ImageBuilder<std::int64_t>;
template struct ImageBuilder<float>;
template struct ImageBuilder<double>;

// ================================== binary tables ==================================

namespace {

// Bytes a builder column of repeat r occupies in a row; none beyond 64 bits. A builder's
// P or Q column of repeat r holds r descriptors (at least one).
std::optional<std::uint64_t> column_width(const BinBuilderColumn& c) {
    // A plain column takes its format's byte width, which is empty on overflow. A descriptor
    // column counts a repeat of 0 as one descriptor, so it always takes at least one element size.
    if (!is_descriptor_kind(c.kind)) return BinFormat::byte_width(c.repeat, c.kind);
    return checked_mul(std::max<std::uint64_t>(c.repeat, 1), bin_element_size(c.kind));
}

std::optional<std::uint64_t> checked_row_width(const std::vector<BinBuilderColumn>& columns) {
    // The widths are summed with checks; any column width or partial sum that overflows makes the
    // whole width empty.
    std::uint64_t w = 0;
    for (const BinBuilderColumn& c : columns) {
        const std::optional<std::uint64_t> cw = column_width(c);
        if (!cw) return std::nullopt;
        const std::optional<std::uint64_t> sum = checked_add(w, *cw);
        if (!sum) return std::nullopt;
        w = *sum;
    }
    return w;
}

Error size_overflow() {
    return Error::data("row x column count overflowed usize");
}

std::string builder_label(const BinBuilderColumn& c, std::size_t index) {
    return column_label("BinTableBuilder", c, index);
}

// Every descriptor of a P or Q column must fit its field's signed range and point inside
// the heap; and no array of a P column may lie where its descriptor cannot reach, which a
// heap beyond the P range allows (a caller's 32-bit offsets would have wrapped there).
Result<void> check_descriptors(const std::vector<BinBuilderColumn>& columns, std::uint64_t n_rows,
                               std::uint64_t w, ByteSpan rows, ByteSpan heap) {
    // `offset` is the column's byte position within a row and advances by each column's width,
    // including columns that are not checked.
    std::uint64_t offset = 0;
    for (std::size_t ci = 0; ci < columns.size(); ++ci) {
        const BinBuilderColumn& c = columns[ci];
        // build calls this only after checked_row_width succeeded over the same columns, so every
        // column width has a value.
        const std::uint64_t cw = *column_width(c);  // the caller checked the row width
        if (is_descriptor_kind(c.kind)) {
            const bool p = c.kind == BinKind::P;
            // A P column is refused when the whole heap exceeds the P field range, even if every
            // one of its own descriptors is small.
            if (p && heap.size() > kMaxPDescriptorField) {
                return std::unexpected(
                    Error::data(builder_label(c, ci) + ": heap of " + str(heap.size()) +
                                " bytes is beyond the reach of P descriptors (at most " +
                                str(kMaxPDescriptorField) + " bytes); use a Q column"));
            }
            const std::uint64_t max_field = p ? kMaxPDescriptorField : kMaxI64;
            // An element kind left unset counts as bytes when the array length is measured.
            const BinKind element = c.vla_kind.value_or(BinKind::Byte);
            for (std::uint64_t r = 0; r < n_rows; ++r) {
                // The cell lies at row r's start plus the column offset.
                const std::uint8_t* cell = rows.data() + r * w + offset;
                // A P descriptor is two big-endian 32-bit fields (count, then offset); a Q
                // descriptor is two 64-bit fields, the offset at byte 8.
                const std::uint64_t n = p ? load_be_u32(cell) : load_be_u64(cell);
                const std::uint64_t off = p ? load_be_u32(cell + 4) : load_be_u64(cell + 8);
                // The row's text is built only for a message: this loop runs once per row.
                const auto shown = [&] {
                    return builder_label(c, ci) + " row " + str(r) + ": " + (p ? "P" : "Q") +
                           " descriptor (n=" + str(n) + ", off=" + str(off) + ")";
                };
                // This catches values whose sign bit is set, which the signed field would read as
                // negative.
                if (n > max_field || off > max_field) {
                    return fail(Error::data(shown() + " exceeds the signed " + (p ? "32" : "64") +
                                            "-bit range"));
                }
                // An empty array needs no heap space, so its offset is checked only against the
                // field range.
                if (n == 0) continue;
                // The array must end within the heap: 3 doubles at offset 16 end at 40, which a
                // 32-byte heap refuses. A length whose byte size overflows is refused the same
                // way.
                const std::optional<std::uint64_t> bytes = BinFormat::byte_width(n, element);
                const std::optional<std::uint64_t> end =
                    bytes ? checked_add(off, *bytes) : std::nullopt;
                if (!end || *end > heap.size()) {
                    return fail(Error::data(shown() + " points outside the " + str(heap.size()) +
                                            "-byte heap"));
                }
            }
        }
        offset += cw;
    }
    return {};
}

}  // namespace

std::string column_label(std::string_view who, const BinBuilderColumn& c, std::size_t index) {
    // The label reads as `who: column `name` (col 3)`, with the 0-based index shown 1-based.
    return std::string(who) + ": column `" + c.name + "` (col " + str(index + 1) + ")";
}

std::string bin_column_tform(const BinBuilderColumn& column) {
    // Repeat, descriptor letter, element letter, then the maximum in parentheses: a P column of D
    // elements with vla_max 100 gives 1PD(100).
    std::string out = str(column.repeat);
    out += bin_kind_letter(column.kind);
    if (column.vla_kind) {
        out += bin_kind_letter(*column.vla_kind);
        if (column.vla_max) out += "(" + str(*column.vla_max) + ")";
    }
    return out;
}

Result<BinTableBuilder*> BinTableBuilder::add_column(std::string name, BinKind kind,
                                                     std::uint64_t repeat,
                                                     std::optional<std::string> unit,
                                                     std::optional<std::string> tdim) {
    // P and Q columns go through add_vla_column only, which is where the element kind is set.
    if (is_descriptor_kind(kind)) {
        return std::unexpected(
            Error::data("BinTableBuilder: use add_vla_column for P/Q descriptors"));
    }
    // Repeat 0 is refused for plain columns, so each one occupies at least one element of each
    // row.
    if (repeat == 0) {
        return fail(Error::data("BinTableBuilder: column repeat must be >= 1"));
    }
    // The name is checked against the columns already added, before this one is pushed.
    if (std::optional<Error> e =
            name_refusal("BinTableBuilder", std::span<const BinBuilderColumn>(columns), name)) {
        return fail(std::move(*e));
    }
    BinBuilderColumn c;
    c.name = std::move(name);
    c.unit = std::move(unit);
    c.tdim = std::move(tdim);
    c.repeat = repeat;
    c.kind = kind;
    columns.push_back(std::move(c));
    return this;
}

Result<BinTableBuilder*> BinTableBuilder::add_vla_column(std::string name, BinKind descriptor,
                                                         BinKind element,
                                                         std::optional<std::string> unit,
                                                         std::optional<std::uint64_t> max) {
    if (!is_descriptor_kind(descriptor)) {
        return std::unexpected(
            Error::data("BinTableBuilder::add_vla_column: descriptor must be P or Q"));
    }
    if (is_descriptor_kind(element)) {
        return std::unexpected(
            Error::data("BinTableBuilder::add_vla_column: VLA element type cannot itself be P/Q"));
    }
    if (std::optional<Error> e =
            name_refusal("BinTableBuilder", std::span<const BinBuilderColumn>(columns), name)) {
        return fail(std::move(*e));
    }
    BinBuilderColumn c;
    // The maximum is optional; bin_column_tform writes it only when it is present.
    c.vla_max = max;
    c.name = std::move(name);
    c.unit = std::move(unit);
    // A variable-length column holds one descriptor per row.
    c.repeat = 1;
    c.kind = descriptor;
    c.vla_kind = element;
    columns.push_back(std::move(c));
    return this;
}

std::uint64_t BinTableBuilder::row_width() const {
    // An overflowing width saturates to the largest uint64 instead of failing, so callers see a
    // width no row buffer can match.
    return checked_row_width(columns).value_or(std::numeric_limits<std::uint64_t>::max());
}

Result<void> BinTableBuilder::encode_descriptor(std::size_t column, std::uint64_t count,
                                                std::uint64_t offset,
                                                std::span<std::uint8_t> cell) const {
    // `column` is 0-based here, and the message shows it 1-based.
    if (column >= columns.size() || !is_descriptor_kind(columns[column].kind)) {
        return fail(Error::data("BinTableBuilder: column " + str(column + 1) +
                                " is not a variable-length column"));
    }
    const BinBuilderColumn& c = columns[column];
    const bool p = c.kind == BinKind::P;
    // A P cell needs 8 bytes and a Q cell 16; a larger span is allowed and only its first `need`
    // bytes are written.
    const std::size_t need = p ? 8 : 16;
    if (cell.size() < need) {
        return fail(Error::data(builder_label(c, column) + ": descriptor cell is " +
                                str(cell.size()) + " bytes, need " + str(need)));
    }
    if (p) {
        // A P field holds only the range kMaxPDescriptorField, the same bound check_descriptors
        // applies when the table is built.
        if (count > kMaxPDescriptorField || offset > kMaxPDescriptorField) {
            return fail(Error::data(builder_label(c, column) + ": array of " + str(count) +
                                    " elements at heap offset " + str(offset) +
                                    " is beyond the reach of P descriptors (at most " +
                                    str(kMaxPDescriptorField) + "); use a Q column"));
        }
        // Count first, then offset, both big-endian: the layout check_descriptors reads back.
        store_be_u32(cell.data(), static_cast<std::uint32_t>(count));
        store_be_u32(cell.data() + 4, static_cast<std::uint32_t>(offset));
        return {};
    }
    // Q fields are limited to the signed 64-bit range, as NAXISn and other header integers are.
    if (count > kMaxI64 || offset > kMaxI64) {
        return fail(Error::data(builder_label(c, column) + ": array of " + str(count) +
                                " elements at heap offset " + str(offset) +
                                " is beyond the reach of Q descriptors"));
    }
    store_be_u64(cell.data(), count);
    store_be_u64(cell.data() + 8, offset);
    return {};
}

Result<BinTableHdu> BinTableBuilder::build(std::uint64_t n_rows, Bytes rows, ByteSpan heap) && {
    // The row width is recomputed from the columns; `rows` must match it exactly.
    const std::optional<std::uint64_t> w = checked_row_width(columns);
    if (!w) return std::unexpected(size_overflow());
    // The product is the row area in bytes and later also the heap offset THEAP.
    const std::optional<std::uint64_t> t = checked_mul(*w, n_rows);
    // NAXIS1 and NAXIS2 are signed header integers.
    if (!t || *w > kMaxI64 || n_rows > kMaxI64) return std::unexpected(size_overflow());
    // Three rows of 12 bytes need exactly 36 bytes of row data.
    if (rows.size() != *t) {
        return fail(Error::data("BinTableBuilder: row data is " + str(rows.size()) +
                                " bytes; expected " + str(n_rows) + " rows x " + str(*w) +
                                " bytes = " + str(*t)));
    }
    // The descriptors are checked before any card is written, so a refused table leaves no partial
    // header.
    VEXLO_TRY(check_descriptors(columns, n_rows, *w, rows, heap));

    Header h;
    VEXLO_TRY(push_str(h, "XTENSION", "BINTABLE"));
    VEXLO_TRY(push_int(h, "BITPIX", 8));
    VEXLO_TRY(push_int(h, "NAXIS", 2));
    VEXLO_TRY(push_int(h, "NAXIS1", static_cast<std::int64_t>(*w)));
    VEXLO_TRY(push_int(h, "NAXIS2", static_cast<std::int64_t>(n_rows)));
    // PCOUNT is the heap size: the heap follows the rows directly.
    VEXLO_TRY(push_int(h, "PCOUNT", static_cast<std::int64_t>(heap.size())));
    VEXLO_TRY(push_int(h, "GCOUNT", 1));
    VEXLO_TRY(push_int(h, "TFIELDS", static_cast<std::int64_t>(columns.size())));
    for (std::size_t i = 0; i < columns.size(); ++i) {
        BinBuilderColumn& c = columns[i];
        const std::uint64_t n = i + 1;
        // Names, units and TDIMs are moved out of the columns; the builder is consumed, so nothing
        // reads them afterwards.
        VEXLO_TRY(push_str(h, indexed_keyword("TTYPE", n), std::move(c.name)));
        VEXLO_TRY(push_str(h, indexed_keyword("TFORM", n), bin_column_tform(c)));
        if (c.unit) VEXLO_TRY(push_str(h, indexed_keyword("TUNIT", n), std::move(*c.unit)));
        if (c.tdim) VEXLO_TRY(push_str(h, indexed_keyword("TDIM", n), std::move(*c.tdim)));
    }
    // THEAP equals the row area size, so the heap starts right after the last row: with 12-byte
    // rows and 3 rows, THEAP is 36. It is written only when there is a heap.
    if (!heap.empty()) VEXLO_TRY(push_int(h, "THEAP", static_cast<std::int64_t>(*t)));
    if (extname) VEXLO_TRY(push_str(h, "EXTNAME", std::move(*extname)));

    try {
        // The heap is copied onto the end of the row buffer, which becomes the whole data part; a
        // failed growth becomes out_of_memory.
        rows.insert(rows.end(), heap.begin(), heap.end());
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
    return BinTableHdu::create(std::move(h), std::move(rows));
}

// ================================== ASCII tables ==================================

namespace {

using AsciiKind = AsciiFormat::Kind;

// Bounds widths and decimals, which also bounds the scratch text the renderers allocate.
constexpr std::uint64_t kMaxFieldRange = 65535;

char ascii_letter(AsciiKind k) {
    switch (k) {
        case AsciiKind::A:
            return 'A';
        case AsciiKind::I:
            return 'I';
        case AsciiKind::F:
            return 'F';
        case AsciiKind::E:
            return 'E';
        case AsciiKind::D:
            return 'D';
    }
    // Reached only by a value outside the enumeration.
    return '?';
}

bool has_decimals(AsciiKind k) {
    return k == AsciiKind::F || k == AsciiKind::E || k == AsciiKind::D;
}

// The format as messages show it: I(6), E(15, 7).
std::string format_debug(const AsciiFormat& f) {
    std::string out(1, ascii_letter(f.kind));
    out += "(" + str(f.width);
    if (has_decimals(f.kind)) out += ", " + str(f.decimals);
    return out + ")";
}

bool kind_matches(const AsciiColumnValues& values, AsciiKind k) {
    // The variant is taken to list integers first, then doubles, then text: integers need I,
    // doubles F, E or D, and anything else A.
    switch (values.index()) {
        case 0:
            return k == AsciiKind::I;
        case 1:
            return has_decimals(k);
        default:
            return k == AsciiKind::A;
    }
}

std::size_t value_count(const AsciiColumnValues& values) {
    return std::visit([](const auto& v) { return v.size(); }, values);
}

std::string pad_left(std::string s, std::uint64_t width) {
    // Padding counts code points, not bytes, so a multibyte string can come out wider than `width`
    // in bytes; render_cell and ascii_null_cell then refuse it by byte size.
    const std::uint64_t chars = code_point_count(s);
    if (chars < width) s.insert(0, static_cast<std::size_t>(width - chars), ' ');
    return s;
}

std::string pad_right(std::string s, std::uint64_t width) {
    const std::uint64_t chars = code_point_count(s);
    if (chars < width) s.append(static_cast<std::size_t>(width - chars), ' ');
    return s;
}

// Fixed notation with exactly `decimals` digits after the point, correctly rounded. The
// point is written even without decimals ("2."): readers take a field without one as
// holding an implied point and validators refuse it.
std::string render_fixed(double v, std::uint64_t decimals) {
    // 400 extra characters leave room for the sign, the integer digits of the largest double (309)
    // and the point. `decimals` is bounded by kMaxFieldRange before this runs.
    std::string buf(static_cast<std::size_t>(decimals) + 400, '\0');
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed,
                                 static_cast<int>(decimals));
    buf.resize(static_cast<std::size_t>(r.ptr - buf.data()));
    // With no decimals to_chars writes "2"; the point is added to give "2.".
    if (decimals == 0) buf += '.';
    return buf;
}

// d.dddE<exp>: one digit before the point, `decimals` after it (the point also for 0), the
// exponent without '+' or leading zeros.
std::string render_exp(double v, std::uint64_t decimals, char letter) {
    // 32 extra characters hold the sign, the leading digit, the point and the exponent.
    std::string buf(static_cast<std::size_t>(decimals) + 32, '\0');
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                                 std::chars_format::scientific, static_cast<int>(decimals));
    buf.resize(static_cast<std::size_t>(r.ptr - buf.data()));
    // The exponent is rewritten from to_chars' form: 1234.5 with 2 decimals gives "1.23e+03", the
    // '+' and the leading zero are dropped, and the result is "1.23E3"; "1.23e-05" becomes
    // "1.23E-5", and an exponent of "00" keeps one "0".
    const std::size_t e = buf.find('e');
    if (e == std::string::npos) return buf;
    std::string_view exp = std::string_view(buf).substr(e + 1);
    const bool negative = !exp.empty() && exp.front() == '-';
    if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
    while (exp.size() > 1 && exp.front() == '0')
        exp.remove_prefix(1);
    std::string out = buf.substr(0, e);
    // to_chars writes "1e+03" with no point for 0 decimals, so the point is put back: "1.E3".
    if (decimals == 0) out += '.';
    out += letter;
    if (negative) out += '-';
    out += exp;
    return out;
}

Error rendered_too_wide(const AsciiBuilderColumn& c, std::uint64_t row, const std::string& text,
                        std::uint64_t width) {
    return Error::data("AsciiTableBuilder: column `" + c.name + "` row " + str(row) +
                       ": rendered `" + text + "` is " + str(text.size()) +
                       " bytes, field width is " + str(width));
}

// The field text of one cell, exactly `width` bytes, or an error.
Result<std::string> render_cell(const AsciiBuilderColumn& c, std::uint64_t row) {
    const AsciiFormat& f = c.format;
    const std::uint64_t width = f.width;
    std::string text;
    // A text cell is first checked by byte length against the A width, then padded on the right.
    if (const auto* texts = std::get_if<std::vector<std::string>>(&c.values)) {
        const std::string& s = (*texts)[static_cast<std::size_t>(row)];
        if (s.size() > width) {
            return fail(Error::data("AsciiTableBuilder: column `" + c.name + "` row " + str(row) +
                                    ": string `" + s + "` exceeds A" + str(width)));
        }
        text = pad_right(s, width);
    } else if (const auto* ints =
                   std::get_if<std::vector<std::optional<std::int64_t>>>(&c.values)) {
        const std::optional<std::int64_t>& v = (*ints)[static_cast<std::size_t>(row)];
        // An empty optional is the undefined value: it is written as the TNULL text or refused.
        if (!v) return ascii_null_cell(c, row, width);
        text = pad_left(std::to_string(*v), width);
    } else {
        const double v = std::get<std::vector<double>>(c.values)[static_cast<std::size_t>(row)];
        // NaN is the undefined value of a floating-point column.
        if (std::isnan(v)) return ascii_null_cell(c, row, width);
        // No reader takes a text such as "inf" for a number: the table would not read back.
        if (std::isinf(v)) {
            return fail(Error::data("AsciiTableBuilder: column `" + c.name + "` row " + str(row) +
                                    ": " + (v < 0 ? "-inf" : "inf") +
                                    " has no ASCII table form (fields hold finite "
                                    "numbers only)"));
        }
        // kind_matches admits only F, E or D for doubles, so the default branch renders E.
        switch (f.kind) {
            case AsciiKind::F:
                text = render_fixed(v, f.decimals);
                break;
            case AsciiKind::D:
                text = render_exp(v, f.decimals, 'D');
                break;
            default:
                text = render_exp(v, f.decimals, 'E');
                break;
        }
        text = pad_left(std::move(text), width);
    }
    // This catches numbers too wide for the field, for example 123456 in an I4 field, as well as
    // multibyte text the padding counted short.
    if (text.size() != width) return std::unexpected(rendered_too_wide(c, row, text, width));
    // A reader takes a field whose text is the TNULL text as undefined: a value written so would
    // come back lost.
    if (c.tnull && !std::holds_alternative<std::vector<std::string>>(c.values) &&
        trim_ws(text) == trim_ws(*c.tnull)) {
        return fail(Error::data("AsciiTableBuilder: column `" + c.name + "` row " + str(row) +
                                ": the value is written `" + std::string(trim_ws(text)) +
                                "`, its TNULL text, and would read back as undefined"));
    }
    return text;
}

}  // namespace

std::string ascii_tform_text(const AsciiFormat& format) {
    // The TFORM text is the letter, the width, and ".decimals" for F, E and D: I6, E15.7, F10.0.
    std::string out(1, ascii_letter(format.kind));
    out += str(format.width);
    if (has_decimals(format.kind)) out += "." + str(format.decimals);
    return out;
}

Result<std::string> ascii_null_cell(const AsciiBuilderColumn& column, std::uint64_t row,
                                    std::uint64_t width) {
    // Without a TNULL, an undefined value cannot be written, because a blank numeric field would
    // read back as zero.
    if (!column.tnull) {
        return fail(Error::data(
            "AsciiTableBuilder: column `" + column.name + "` row " + str(row) +
            " is undefined but no TNULL is set; Sec.7.2.5 reads a blank numeric field as zero, "
            "so an undefined value needs a TNULLn sentinel"));
    }
    const std::string& t = *column.tnull;
    // This check counts bytes; the one after padding catches TNULL text whose code-point count is
    // below the width but whose byte count, once padded, exceeds it.
    if (t.size() > width) {
        return fail(Error::data("AsciiTableBuilder: column `" + column.name + "`: TNULL `" + t +
                                "` exceeds the " + str(width) + "-character field"));
    }
    // Left-justified: a null field is the TNULL text filled with blanks to the field width,
    // which is the field other readers compare with the TNULL text.
    std::string text = pad_right(t, width);
    if (text.size() != width) return std::unexpected(rendered_too_wide(column, row, text, width));
    return text;
}

Result<AsciiTableBuilder*> AsciiTableBuilder::add_column(std::string name, AsciiFormat format,
                                                         AsciiColumnValues values) {
    // The kind check comes before the name check, so a mismatched column is refused without its
    // name being checked.
    if (!kind_matches(values, format.kind)) {
        return fail(Error::data("AsciiTableBuilder: column `" + name +
                                "`: data kind does not match format " + format_debug(format)));
    }
    if (std::optional<Error> e =
            name_refusal("AsciiTableBuilder", std::span<const AsciiBuilderColumn>(columns), name)) {
        return fail(std::move(*e));
    }
    AsciiBuilderColumn c;
    c.values = std::move(values);
    c.format = format;
    c.name = std::move(name);
    columns.push_back(std::move(c));
    return this;
}

Result<AsciiTableBuilder*> AsciiTableBuilder::unit(std::string unit) {
    // Units and TNULLs apply to the column added last, so they are called right after that
    // column's add_column.
    if (columns.empty()) return fail(Error::data("unit: no column added yet"));
    columns.back().unit = std::move(unit);
    return this;
}

Result<AsciiTableBuilder*> AsciiTableBuilder::tnull(std::string tnull) {
    if (columns.empty()) return fail(Error::data("tnull: no column added yet"));
    // Only numeric columns can have undefined cells, so a TNULL on an A column is refused instead
    // of being written.
    if (columns.back().format.kind == AsciiKind::A) {
        return fail(Error::data("AsciiTableBuilder: column `" + columns.back().name +
                                "`: TNULL is not meaningful for `A` columns (`" + tnull +
                                "` given; a text field is never undefined)"));
    }
    columns.back().tnull = std::move(tnull);
    return this;
}

Result<AsciiTableHdu> AsciiTableBuilder::build() && {
    if (columns.empty()) {
        return fail(Error::data("AsciiTableBuilder: at least one column is required"));
    }
    // The first column sets the row count; any other column with a different count refuses the
    // build.
    const std::uint64_t n_rows = value_count(columns.front().values);
    for (const AsciiBuilderColumn& c : columns) {
        const std::uint64_t n = value_count(c.values);
        if (n != n_rows) {
            return fail(Error::data("AsciiTableBuilder: column `" + c.name + "` has " + str(n) +
                                    " rows; expected " + str(n_rows)));
        }
    }

    // Fields back to back: column n + 1 starts right after column n.
    std::vector<std::uint64_t> starts;
    starts.reserve(columns.size());
    std::uint64_t w = 0;
    for (const AsciiBuilderColumn& c : columns) {
        // Rendering sizes its scratch text by the format, so the format is bounded first.
        if (c.format.width > kMaxFieldRange || c.format.decimals > kMaxFieldRange) {
            return fail(Error::data(
                "AsciiTableBuilder: column `" + c.name + "`: format " + format_debug(c.format) +
                " is outside the supported range (widths and decimals up to 65535)"));
        }
        // TBCOL is 1-based and each field starts where the previous one ends: widths 6 and 15 give
        // starts 1 and 7 and a row width of 21.
        starts.push_back(w + 1);
        w += c.format.width;  // at most 65535 per column: no overflow
    }
    const std::optional<std::uint64_t> t = checked_mul(w, n_rows);
    // The data must fit in memory (size_t) and NAXIS2 must fit a signed header integer.
    if (!t || *t > std::numeric_limits<std::size_t>::max() || n_rows > kMaxI64) {
        return std::unexpected(size_overflow());
    }

    Bytes data;
    try {
        // The buffer starts blank, and every field is then overwritten in full, so each row is
        // exactly its fields back to back.
        data.assign(static_cast<std::size_t>(*t), ' ');
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
    for (std::uint64_t r = 0; r < n_rows; ++r) {
        std::uint8_t* row = data.data() + r * w;
        for (std::size_t ci = 0; ci < columns.size(); ++ci) {
            // The first cell that cannot be rendered ends the whole build, returning its error and
            // no table.
            VEXLO_ASSIGN_OR_RETURN(const std::string field, render_cell(columns[ci], r));
            // starts is 1-based, so one is taken off to get the byte position within the row.
            std::copy(field.begin(), field.end(), row + (starts[ci] - 1));
        }
    }

    Header h;
    VEXLO_TRY(push_str(h, "XTENSION", "TABLE"));
    VEXLO_TRY(push_int(h, "BITPIX", 8));
    VEXLO_TRY(push_int(h, "NAXIS", 2));
    VEXLO_TRY(push_int(h, "NAXIS1", static_cast<std::int64_t>(w)));
    VEXLO_TRY(push_int(h, "NAXIS2", static_cast<std::int64_t>(n_rows)));
    // An ASCII table has no heap, so PCOUNT is 0.
    VEXLO_TRY(push_int(h, "PCOUNT", 0));
    VEXLO_TRY(push_int(h, "GCOUNT", 1));
    VEXLO_TRY(push_int(h, "TFIELDS", static_cast<std::int64_t>(columns.size())));
    for (std::size_t i = 0; i < columns.size(); ++i) {
        AsciiBuilderColumn& c = columns[i];
        const std::uint64_t n = i + 1;
        VEXLO_TRY(push_str(h, indexed_keyword("TTYPE", n), std::move(c.name)));
        VEXLO_TRY(push_str(h, indexed_keyword("TFORM", n), ascii_tform_text(c.format)));
        VEXLO_TRY(push_int(h, indexed_keyword("TBCOL", n), static_cast<std::int64_t>(starts[i])));
        if (c.unit) VEXLO_TRY(push_str(h, indexed_keyword("TUNIT", n), std::move(*c.unit)));
        if (c.tnull) VEXLO_TRY(push_str(h, indexed_keyword("TNULL", n), std::move(*c.tnull)));
    }
    if (extname) VEXLO_TRY(push_str(h, "EXTNAME", std::move(*extname)));
    return AsciiTableHdu::create(std::move(h), std::move(data));
}

// ===================================== the user's cards =====================================

Result<void> put_card(Header& h, std::string_view key, const Value& value,
                      const std::optional<std::string>& comment) {
    const Layout& layout = h.layout();
    // An absent key is simply set. A present key keeps the position of its first value card: that
    // card's comment is saved, the key is removed and the card is inserted again at that position.
    // The `comment` argument is therefore used only for a new card; an existing card keeps its old
    // comment.
    const std::optional<std::size_t> found = layout.first_value(key);
    if (!found) {
        VEXLO_TRY(h.set(key, value, comment));
        return {};
    }
    const std::size_t at = *found;
    const std::optional<std::string> kept = h.view_at(at).comment();
    h.remove(key);
    // A comment read leniently from a file may hold bytes a card cannot be written with;
    // the value matters, the comment does not.
    if (!h.insert(at, key, value, kept)) VEXLO_TRY(h.insert(at, key, value, std::nullopt));
    return {};
}

Result<void> add_unsigned_offset_cards(Header& user, double offset) {
    // The stored values are offset whatever the user's header says: any other BZERO or
    // BSCALE would make every reader shift or scale them wrongly.
    // The signed-byte offset is written as an integer, as other writers do: some readers add
    // a real BZERO in floating point and then cannot cast the sum back to int8.
    const Value zero = offset == -128.0 ? Value::make_integer(-128) : Value::make_real(offset);
    // BZERO goes first, then BSCALE = 1.0, each through put_card, so existing cards keep their
    // places.
    VEXLO_TRY(put_card(user, "BZERO", zero, std::string("offset for unsigned/signed convention")));
    return put_card(user, "BSCALE", Value::make_real(1.0), std::nullopt);
}

Result<void> fit_user_scaling_cards(Header& user, Bitpix stored, std::optional<double> offset) {
    // With an offset, the convention's cards are forced. A floating-point stored type drops BZERO,
    // BSCALE and BLANK. Integer types keep the user's scaling cards as they are.
    if (offset) return add_unsigned_offset_cards(user, *offset);
    if (is_float(stored)) {
        user.remove("BZERO");
        user.remove("BSCALE");
        user.remove("BLANK");
    }
    return {};
}

Result<void> fit_value_scaling_cards(Header& cards, std::optional<double> offset) {
    // BLANK is dropped in every case.
    cards.remove("BLANK");
    // The writer adds the convention's cards where there are none.
    if (offset) {
        // If neither card is present, nothing is added here, because the writer adds them. If
        // either card is present, both are overwritten so that they agree with the offset.
        if (!cards.get("BZERO") && !cards.get("BSCALE")) return {};
        return add_unsigned_offset_cards(cards, *offset);
    }
    // No offset means the values are unscaled, so any BZERO or BSCALE is dropped.
    cards.remove("BZERO");
    cards.remove("BSCALE");
    return {};
}

void merge_user_header(Header& built, const Header& user) {
    const std::size_t n = user.len();
    // Cards with other keywords are copied byte for byte in order. For reserved keywords, CHECKSUM
    // and DATASUM are skipped, and the others give only their comment. The user's comment moves
    // onto the built card of the same keyword, and only when that card exists and has a value. The
    // built value is never replaced by the user's.
    for (std::size_t i = 0; i < n; ++i) {
        const CardView view = user.view_at(i);
        // The keyword is taken from the card's first 80 bytes and uppercased before lookup.
        const std::string key = ascii_upper(card_keyword(view.bytes.first(kCardLen), true));
        if (!is_reserved_keyword(key)) {
            built.push_raw(view.bytes);
            continue;
        }
        if (key == "CHECKSUM" || key == "DATASUM") continue;
        const std::optional<std::string> comment = view.comment();
        if (!comment) continue;
        const std::optional<CardView> target = built.get(key);
        if (!target) continue;
        const std::optional<Value> value = target->value();
        if (!value) continue;
        const Value kept = *value;  // `target` views bytes that the edit replaces
        (void)built.set(key, kept, comment);
    }
}

bool is_other_kind_keyword(std::string_view keyword) {
    // Whole keywords are compared exactly. Indexed roots match through is_indexed_keyword, so
    // TTYPE3 or TZERO12 count.
    static constexpr std::string_view kWhole[] = {"TFIELDS", "THEAP", "GROUPS"};
    static constexpr std::string_view kIndexed[] = {"TTYPE", "TFORM", "TBCOL", "TDIM",
                                                    "TNULL", "TSCAL", "TZERO", "TDISP",
                                                    "PTYPE", "PSCAL", "PZERO"};
    for (const std::string_view k : kWhole) {
        if (keyword == k) return true;
    }
    for (const std::string_view root : kIndexed) {
        if (is_indexed_keyword(keyword, root)) return true;
    }
    return false;
}

std::optional<std::string> image_user_header_refusal(const Header& user) {
    const std::size_t n = user.len();
    // The first card whose keyword belongs to a table or random groups is reported; later ones are
    // not looked at.
    for (std::size_t i = 0; i < n; ++i) {
        const CardView view = user.view_at(i);
        const std::string key = ascii_upper(card_keyword(view.bytes.first(kCardLen), true));
        if (!is_other_kind_keyword(key)) continue;
        return "header card " + key +
               " belongs to a table or random-groups HDU and cannot go on an image";
    }
    return std::nullopt;
}

// ===================================== character cells =====================================

std::optional<std::string> non_ascii_cell_refusal(std::span<const std::string> cells) {
    // Each byte of each string must be printable ASCII. The first byte that fails is reported in
    // hex with its string: a tab in "a\tb" gives 0x09.
    for (const std::string& text : cells) {
        for (const char c : text) {
            const auto b = static_cast<unsigned char>(c);
            if (is_ascii_printable(b)) continue;
            return "character columns are restricted to ASCII 32-126 (Standard Sec.7.2.5); "
                   "found byte 0x" +
                   hex_byte(b) + " in " + debug_str(text);
        }
    }
    return std::nullopt;
}

}  // namespace vexlo
