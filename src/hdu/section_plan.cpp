#include "hdu/section_plan.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "util/text.hpp"

namespace vexlo {

namespace {

// Element stride of each axis (1 for NAXIS1) into `strides`, and the image's pixel count after
// them; every product is checked for overflow.
Result<std::uint64_t> fill_strides(std::span<const std::uint64_t> axes,
                                   std::span<std::uint64_t> strides) {
    std::uint64_t stride = 1;
    for (std::size_t k = 0; k < axes.size(); ++k) {
        strides[k] = stride;
        const std::optional<std::uint64_t> next = checked_mul(stride, axes[k]);
        if (!next) return fail(Error::data("axis stride overflows u64"));
        stride = *next;
    }
    return stride;
}

}  // namespace

Result<void> check_section(std::span<const std::uint64_t> axes,
                           std::span<const std::uint64_t> start,
                           std::span<const std::uint64_t> shape,
                           std::span<const std::uint64_t> step) {
    if (start.size() != axes.size() || shape.size() != axes.size() ||
        (!step.empty() && step.size() != axes.size())) {
        return fail(Error::data("start/shape have length " + str(start.size()) + "/" +
                                str(shape.size()) + ", expected NAXIS = " + str(axes.size())));
    }
    for (std::size_t k = 0; k < axes.size(); ++k) {
        const std::string axis = "axis " + str(k) + " (NAXIS" + str(k + 1) + ")";
        const std::uint64_t every = step.empty() ? 1 : step[k];
        if (every == 0) return fail(Error::data(axis + " step 0"));
        // One past the last index taken: start + step * (shape - 1) + 1, or start when the
        // axis takes nothing.
        std::optional<std::uint64_t> end = start[k];
        if (shape[k] != 0) {
            const std::optional<std::uint64_t> reach = checked_mul(every, shape[k] - 1);
            end = reach ? checked_add(start[k], *reach) : std::nullopt;
            end = end ? checked_add(*end, 1) : std::nullopt;
        }
        if (!end || *end > axes[k]) {
            // An overflowing end is shown saturated.
            const std::string end_text =
                str(end.value_or(std::numeric_limits<std::uint64_t>::max()));
            return fail(Error::data(axis + " range " + str(start[k]) + ".." + end_text +
                                    " out of bounds (length " + str(axes[k]) + ")"));
        }
    }
    return {};
}

bool next_run_index(std::span<std::uint64_t> index, std::span<const std::uint64_t> shape) {
    for (std::size_t k = 1; k < index.size() && k < shape.size(); ++k) {
        if (++index[k] < shape[k]) return true;
        index[k] = 0;
    }
    return false;
}

Result<SectionPlan> plan_section(std::span<const std::uint64_t> axes,
                                 std::span<const std::uint64_t> start,
                                 std::span<const std::uint64_t> shape, Bitpix bitpix,
                                 std::uint64_t data_len) {
    // With no axes there is no element to index; refuse rather than read a phantom pixel.
    if (axes.empty()) {
        return fail(Error::data("section of an image with no axes (NAXIS = 0) is undefined"));
    }
    VEXLO_TRY(check_section(axes, start, shape));
    SectionPlan plan;
    plan.pixels_ = 1;
    for (const std::uint64_t n : shape) {
        const std::optional<std::uint64_t> more = checked_mul(plan.pixels_, n);
        if (!more) return fail(Error::data("shape product overflows u64"));
        plan.pixels_ = *more;
    }
    plan.pixel_len_ = bytes_per_pixel(bitpix);
    const std::optional<std::uint64_t> len = checked_mul(plan.pixels_, plan.pixel_len_);
    if (!len || *len > std::numeric_limits<std::size_t>::max()) {
        return fail(Error::data("total bytes overflows usize"));
    }
    plan.byte_len_ = *len;
    plan.bitpix_ = bitpix;
    plan.rank_ = axes.size();
    try {
        plan.dims_.resize(3 * plan.rank_);
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
    std::copy(start.begin(), start.end(), plan.dims_.begin());
    std::copy(shape.begin(), shape.end(), plan.dims_.begin() + plan.rank_);
    if (plan.empty()) return plan;
    VEXLO_ASSIGN_OR_RETURN(
        const std::uint64_t image_pixels,
        fill_strides(axes, std::span<std::uint64_t>(plan.dims_).subspan(2 * plan.rank_)));
    const std::optional<std::uint64_t> run = checked_mul(plan.pixel_len_, shape[0]);
    if (!run) return fail(Error::data("byte range overflows u64"));
    plan.run_len_ = *run;
    // The axes must describe an image inside this data section; otherwise runs would come from
    // the next HDU, and a result sized by them could exceed the file.
    const std::optional<std::uint64_t> image_bytes = checked_mul(image_pixels, plan.pixel_len_);
    if (!image_bytes || *image_bytes > data_len) {
        return fail(Error::data("image axes describe more than the " + str(data_len) +
                                "-byte data section"));
    }
    return plan;
}

}  // namespace vexlo
