/*
 * Builds and decodes image HDUs. image_geometry reads BITPIX and the axes from a header and checks
 * them against the data section's byte length, and ImageHdu::create stores that geometry beside
 * the header and bytes. The to_array and physical methods decode those bytes through the image
 * reader into an ImageArray, whose create rechecks the length against the axes.
 * set_image_shape_cards goes the other way and writes a new shape into a header.
 */
#include "hdu/image.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <string>
#include <type_traits>

#include "data/dispatch.hpp"
#include "hdu/image_reader.hpp"

namespace vexlo {

namespace {

Error mismatch(std::string_view expected, Bitpix found) {
    return Error::hdu_mismatch(std::string(expected), std::string(type_name(found)));
}

// The stored values of a loaded image of pixel type `want`, through the image reader.
template <class T>
Result<ImageArray<T>> typed_array(const ImageHdu& img, Bitpix want) {
    // Only the exact pixel type is accepted: an I16 image asked for u8 fails here instead of being
    // narrowed.
    if (img.bitpix != want) return fail(mismatch(type_name(want), img.bitpix));
    try {
        std::vector<T> values(static_cast<std::size_t>(img.n_elements));
        // The vector's storage is passed to the reader as a byte span of values.size() *
        // sizeof(T), so 20000 i16 pixels give 40000 bytes to fill.
        VEXLO_TRY(read_pixels_into(
            DataSource::of_memory(img.data.span()), img.bitpix, false,
            {reinterpret_cast<std::uint8_t*>(values.data()), values.size() * sizeof(T)}));
        return ImageArray<T>::create(std::move(values), img.axes);
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
}

// Unlike typed_array, this has no pixel-type check: any BITPIX is decoded, with BZERO, BSCALE and
// BLANK read from the header on each call.
template <class Out>
Result<ImageArray<Out>> physical_array(const ImageHdu& img) {
    try {
        std::vector<Out> values(static_cast<std::size_t>(img.n_elements));
        VEXLO_TRY(read_physical_into(DataSource::of_memory(img.data.span()), img.bitpix,
                                     read_image_scaling(img.header), std::span<Out>(values)));
        return ImageArray<Out>::create(std::move(values), img.axes);
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
}

}  // namespace

Result<std::uint64_t> axis_product(std::span<const std::uint64_t> axes) {
    // No axes means NAXIS = 0, an image without pixels, so the result is 0 and not the empty
    // product 1.
    if (axes.empty()) return std::uint64_t{0};
    std::uint64_t product = 1;
    for (const std::uint64_t a : axes) {
        // Overflow is caught at each factor, so axes {2^32, 2^32} fail on the second multiply
        // instead of wrapping to 0.
        if (__builtin_mul_overflow(product, a, &product)) {
            return fail(Error::data("axis product overflows u64"));
        }
    }
    return product;
}

// For example, {} and {3, 0} give false and {3, 4} gives true; unlike axis_product, this never
// fails.
bool has_pixels(std::span<const std::uint64_t> axes) {
    return !axes.empty() && std::find(axes.begin(), axes.end(), std::uint64_t{0}) == axes.end();
}

namespace {

// Replaces `keyword` where it stands, or adds it directly after `anchor` (at the end when
// the anchor is missing too).
void set_or_insert_after(Header& header, std::string_view anchor, std::string_view keyword,
                         std::int64_t value) {
    if (header.contains(keyword)) {
        (void)header.set(keyword, Value::make_integer(value), std::nullopt);
    } else {
        (void)header.insert_after(anchor, keyword, Value::make_integer(value), std::nullopt);
    }
}

}  // namespace

void set_image_shape_cards(Header& header, std::span<const std::uint64_t> axes, Bitpix bitpix) {
    (void)header.set("BITPIX", Value::make_integer(bitpix_value(bitpix)), std::nullopt);
    // When NAXIS is missing, it goes after BITPIX, in the order a new image header has.
    set_or_insert_after(header, "BITPIX", "NAXIS", static_cast<std::int64_t>(axes.size()));
    // Readers require NAXISn right after NAXIS, so new axis cards go before anything that
    // follows (EXTEND, PCOUNT, GCOUNT, the user's cards).
    std::string previous = "NAXIS";
    // Each NAXISk is anchored on NAXIS(k-1), so missing cards come out in order: with axes {100,
    // 200} and neither card present, NAXIS1 goes after NAXIS and NAXIS2 goes after NAXIS1.
    for (std::size_t k = 1; k <= axes.size(); ++k) {
        std::string keyword = indexed_keyword("NAXIS", k);
        set_or_insert_after(header, previous, keyword, static_cast<std::int64_t>(axes[k - 1]));
        previous = std::move(keyword);
    }
    // Clears leftover cards of a larger old shape. Going from 3 axes to 2 removes NAXIS3 and stops
    // at NAXIS4, the first index with no card or with an empty value_and_comment().
    for (std::size_t k = axes.size() + 1;; ++k) {
        const std::string keyword = indexed_keyword("NAXIS", k);
        const std::optional<CardView> card = header.get(keyword);
        if (!card || !card->value_and_comment()) break;
        header.remove(keyword);
    }
}

Result<ImageGeometry> image_geometry(const Header& header, std::uint64_t data_len) {
    VEXLO_ASSIGN_OR_RETURN(const std::int64_t bitpix_raw, header.bitpix());
    VEXLO_ASSIGN_OR_RETURN(const Bitpix bitpix, from_bitpix(bitpix_raw));
    VEXLO_ASSIGN_OR_RETURN(std::vector<std::uint64_t> axes, header.axes());
    VEXLO_ASSIGN_OR_RETURN(const std::uint64_t n_elements, axis_product(axes));
    std::uint64_t expected = 0;
    // Expected bytes: BITPIX 16 with axes {100, 200} is 20000 pixels * 2 = 40000.
    if (__builtin_mul_overflow(n_elements, bytes_per_pixel(bitpix), &expected)) {
        return fail(Error::data("image data size overflows u64"));
    }
    // The length must match exactly, so data_len must be the unpadded section length.
    if (data_len != expected) {
        return fail(Error::data("data slice " + std::to_string(data_len) +
                                " bytes does not match expected " + std::to_string(expected)));
    }
    return ImageGeometry{bitpix, std::move(axes), n_elements};
}

Result<ImageHdu> ImageHdu::create(Header header, DataBuf data) {
    // The geometry is read from the header before the header is moved into the record; if a check
    // fails, no ImageHdu is made.
    VEXLO_ASSIGN_OR_RETURN(ImageGeometry geometry, image_geometry(header, data.size()));
    ImageHdu img;
    img.header = std::move(header);
    img.data = std::move(data);
    img.bitpix = geometry.bitpix;
    img.axes = std::move(geometry.axes);
    img.n_elements = geometry.n_elements;
    return img;
}

Result<ImageArray<std::uint8_t>> ImageHdu::to_array_u8() const {
    return typed_array<std::uint8_t>(*this, Bitpix::U8);
}
Result<ImageArray<std::int16_t>> ImageHdu::to_array_i16() const {
    return typed_array<std::int16_t>(*this, Bitpix::I16);
}
Result<ImageArray<std::int32_t>> ImageHdu::to_array_i32() const {
    return typed_array<std::int32_t>(*this, Bitpix::I32);
}
Result<ImageArray<std::int64_t>> ImageHdu::to_array_i64() const {
    return typed_array<std::int64_t>(*this, Bitpix::I64);
}

Result<ImageArray<double>> ImageHdu::physical_f64() const {
    return physical_array<double>(*this);
}
Result<ImageArray<float>> ImageHdu::physical_f32() const {
    return physical_array<float>(*this);
}


Bytes ImageHdu::into_data() && {
    return std::move(data).into_bytes();
}

// The cached bitpix, axes and n_elements are dropped, so the writer gets only what the header
// says.
OwnedHdu ImageHdu::into_parts() && {
    Bytes bytes = std::move(data).into_bytes();
    return OwnedHdu{std::move(header), std::move(bytes)};
}

}  // namespace vexlo
