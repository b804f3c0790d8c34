// How a section of an image becomes byte runs: the one planner behind reading a section
// (hdu/image_reader, and the Python bindings, which size their array from the plan) and
// writing one into its file in place (hdu/image_patch, through the positional writes of
// io/updater).
//
// Maintainer's note: a change of how a section lies in an image's data goes here and nowhere
// else: the refusal of an image without axes, the checks of start/shape against the axes, the
// pixel and byte counts, the check that the axes fit the data section, the axis strides, the
// runs (one of shape[0] pixels per combination of indices on the other axes, NAXIS2 stepping
// fastest) and their offsets with the overflow errors. A plan is made once per section by
// plan_section and carries its start and shape, so its runs are walked from the plan alone.
// The reader reads the runs it is given and the updater writes them; neither walks a section
// itself. The checks of start/shape (check_section) also refuse the sections of tile-compressed
// images, which take steps, in the same words. What a caller checks besides (the reader: its destination; the patch: the HDU, the
// pixel type and the value count) stays with that caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/pixel.hpp"
#include "error.hpp"
#include "util/checked.hpp"
#include "util/try.hpp"

namespace vexlo {

// Start/shape (NAXIS1 first), with a step per axis or none for steps of 1, against an image
// with these axes: the section's checks, shared by plain images' plans and the sections of
// tile-compressed images. Error::Data "start/shape have length a/b, expected NAXIS = n" (also
// for steps of another length), "axis k (NAXISk+1) step 0", or "axis k (NAXISk+1) range a..b
// out of bounds (length n)" where b is one past the last index taken (shown saturated when it
// overflows), for the first axis that fails.
Result<void> check_section(std::span<const std::uint64_t> axes,
                           std::span<const std::uint64_t> start,
                           std::span<const std::uint64_t> shape,
                           std::span<const std::uint64_t> step = {});

// Advances `index` to the next NAXIS1 run of a section of the given shape (axis 0 is never
// stepped); false when every run has been visited.
bool next_run_index(std::span<std::uint64_t> index, std::span<const std::uint64_t> shape);

// A section start/shape (NAXIS1 first) of an image, checked against its axes and data section:
// only plan_section makes one. An empty section (a zero in its shape) has no runs; every run
// of any other lies inside the data section the plan was made for.
class SectionPlan {
  public:
    std::span<const std::uint64_t> start() const { return part(0); }
    std::span<const std::uint64_t> shape() const { return part(1); }
    Bitpix bitpix() const { return bitpix_; }
    // The number of pixels and of stored bytes of the section.
    std::uint64_t pixels() const { return pixels_; }
    std::uint64_t byte_len() const { return byte_len_; }
    bool empty() const { return pixels_ == 0; }
    // Bytes per run: shape[0] pixels.
    std::uint64_t run_len() const { return run_len_; }
    // The number of runs.
    std::uint64_t runs() const { return run_len_ == 0 ? 0 : byte_len_ / run_len_; }

    // Calls `emit(offset)`, which returns Result<void>, for each run in file order, `offset`
    // being `base` plus the run's byte offset in the image's data; stops at the first error,
    // whether emit's or Error::Data "byte offset overflows u64" for a run that cannot be
    // placed after `base`. Allocates once, for the index, not per run.
    template <class Emit>
    Result<void> for_each_run(std::uint64_t base, Emit&& emit) const {
        if (empty()) return {};
        const std::span<const std::uint64_t> start = part(0), shape = part(1), strides = part(2);
        std::vector<std::uint64_t> index(rank_, 0);
        do {
            // Inside the data section, which plan_section checked fits 64 bits: no term of
            // the offset can overflow, only the sum with `base`.
            std::uint64_t element = 0;
            for (std::size_t k = 0; k < rank_; ++k)
                element += (start[k] + index[k]) * strides[k];
            const std::optional<std::uint64_t> offset = checked_add(element * pixel_len_, base);
            if (!offset) return fail(Error::data("byte offset overflows u64"));
            VEXLO_TRY(emit(*offset));
        } while (next_run_index(index, shape));
        return {};
    }

  private:
    friend Result<SectionPlan> plan_section(std::span<const std::uint64_t> axes,
                                            std::span<const std::uint64_t> start,
                                            std::span<const std::uint64_t> shape, Bitpix bitpix,
                                            std::uint64_t data_len);
    SectionPlan() = default;
    // Part 0 is the start, 1 the shape and 2 the element stride of each axis (unset for a plan
    // without runs): one allocation per plan.
    std::span<const std::uint64_t> part(std::size_t which) const {
        return std::span<const std::uint64_t>(dims_).subspan(which * rank_, rank_);
    }

    std::vector<std::uint64_t> dims_;
    std::size_t rank_ = 0;
    Bitpix bitpix_ = Bitpix::U8;
    std::uint64_t pixels_ = 0;
    std::uint64_t byte_len_ = 0;
    std::uint64_t pixel_len_ = 0;
    std::uint64_t run_len_ = 0;
};

// The plan of the section start/shape (NAXIS1 first) of an image with the given axes and pixel
// type whose data section holds `data_len` bytes. Error::Data, in this order:
// "section of an image with no axes (NAXIS = 0) is undefined"; "start/shape have length .../...,
// expected NAXIS = ..."; "axis k (NAXISk+1) range a..b out of bounds (length n)" (an
// overflowing end shown saturated); "shape product overflows u64"; "total bytes overflows
// usize". An empty section is planned without looking further; any other then gets "axis
// stride overflows u64", "byte range overflows u64" or "image axes describe more than the
// N-byte data section", so that no run reaches beyond the data section into the next HDU.
Result<SectionPlan> plan_section(std::span<const std::uint64_t> axes,
                                 std::span<const std::uint64_t> start,
                                 std::span<const std::uint64_t> shape, Bitpix bitpix,
                                 std::uint64_t data_len);

}  // namespace vexlo
