/*
 * Computes the unpadded byte length of a header's data section as bytes per pixel × GCOUNT ×
 * (PCOUNT + the product of the axes), skipping NAXIS1 for random groups. count_keyword reads a
 * non-negative count with a default and serves GCOUNT. Every multiplication and addition is
 * checked for overflow, and negative counts become value errors naming the keyword.
 */
#include "data/size.hpp"

#include <optional>
#include <string>

#include "data/pixel.hpp"

namespace vexlo {

Result<std::uint64_t> count_keyword(const Header& header, std::string_view keyword,
                                    std::uint64_t dflt) {
    const std::optional<std::int64_t> v = header.get_i64(keyword);
    // An absent keyword gives the default; zero is accepted, and a negative value is refused.
    if (!v) return dflt;
    if (*v < 0) {
        return fail(Error::value(
            std::string(keyword),
            std::string(keyword) + " must be non-negative, got " + std::to_string(*v)));
    }
    return static_cast<std::uint64_t>(*v);
}

Result<std::uint64_t> data_section_size(const Header& header) {
    VEXLO_ASSIGN_OR_RETURN(const std::int64_t bitpix_raw, header.bitpix());
    VEXLO_ASSIGN_OR_RETURN(const Bitpix bitpix, from_bitpix(bitpix_raw));
    VEXLO_ASSIGN_OR_RETURN(const std::uint64_t naxis, header.naxis());
    // NAXIS 0 gives zero bytes without reading PCOUNT or GCOUNT.
    if (naxis == 0) return std::uint64_t{0};
    // NAXIS1 is read once, for the random-groups test and as the first axis.
    Result<std::uint64_t> first = header.naxisn(1);
    const bool groups =
        header.is_random_groups(naxis, first ? std::optional(*first) : std::nullopt);
    std::uint64_t product = 1;
    for (std::uint64_t n = groups ? 2 : 1; n <= naxis; ++n) {
        VEXLO_ASSIGN_OR_RETURN(const std::uint64_t len,
                               n == 1 ? std::move(first) : header.naxisn(n));
        // A zero axis empties only the product: a table with no rows still has its heap,
        // and sizing it as empty would take the heap for the next header.
        if (len == 0) {
            product = 0;
            break;
        }
        if (__builtin_mul_overflow(product, len, &product)) {
            return fail(Error::data("axis product overflows u64"));
        }
    }
    std::uint64_t pcount = 0;
    if (const std::optional<std::int64_t> p = header.get_i64("PCOUNT")) {
        if (*p < 0) {
            return fail(
                Error::value("PCOUNT", "PCOUNT must be non-negative, got " + std::to_string(*p)));
        }
        pcount = static_cast<std::uint64_t>(*p);
    }
    VEXLO_ASSIGN_OR_RETURN(const std::uint64_t gcount, count_keyword(header, "GCOUNT", 1));
    std::uint64_t size = 0;
    std::uint64_t elems = 0;
    // Example: BITPIX 16, axes 100 and 50, PCOUNT 0 and GCOUNT 1 give 1 × 2 = 2, then 0 + 5000
    // elements, then 2 × 5000 = 10000 bytes. PCOUNT is added even when the product is zero.
    if (__builtin_mul_overflow(gcount, bytes_per_pixel(bitpix), &size) ||
        __builtin_add_overflow(pcount, product, &elems) ||
        __builtin_mul_overflow(size, elems, &size)) {
        return fail(Error::data("data size overflows u64"));
    }
    return size;
}

}  // namespace vexlo
