// vexlo._ImageSection: a slicing proxy over one image HDU. A region of unscaled pixels that
// were not read yet is read from the file by positional reads, one per NAXIS1 run; a region of
// a tile-compressed image not decoded yet is decoded from the tiles it touches alone; any other
// key, scaled pixels, or an image already in memory go through the HDU's full array.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compression/section.hpp"
#include "python/image.hpp"

namespace vexlo::py {

namespace nb = nanobind;

// The state behind a section: the image's shape and pixel type as they were when
// `ImageHdu.section` was read; the place (where the image lies and which file object holds
// it), the header record and the array cache are shared with the HDU.
struct PyImageSection {
    std::vector<std::uint64_t> axes;  // NAXIS1 first
    std::shared_ptr<const PlaceCell> place_cell;
    // Cleared once a patch through this section fell back or was refused: the section then
    // assigns into the full array.
    bool patches = true;
    PyHeader header;
    std::shared_ptr<ArrayCache> cache;
    bool read_only = false;
    Bitpix pixel_type = Bitpix::U8;
};

// The refusal of every operation of a section over an image without pixels: no axes, or an
// axis of length 0.
inline constexpr const char* kSectionNoData = "section: HDU has no data section (NAXIS == 0)";

// The scaling the header's cards give now, edits not saved yet included (a patch falls back
// to a rewrite when they differ from what the file stores).
Scaling live_scaling(const PyHeader& header);

// A key resolved against the image shape, per axis in NumPy order (FITS axes reversed).
struct SectionRegion {
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> counts;
    std::vector<std::uint64_t> steps;  // 1 unless `with_steps` was given
    std::vector<bool> dropped;         // selected by an integer: NumPy removes the axis

    // The region in FITS order (NAXIS1 first), as the readers and the patch take it.
    StridedSection fits_order() const;
    // The shape NumPy gives the result: the counts of the axes no integer dropped.
    std::vector<std::uint64_t> kept_shape() const;
};

// Plain integers and step-1 slices (any positive step with `with_steps`), one per leading
// axis; nothing when the key needs the full array (more items than axes, other steps,
// reversed bounds, Ellipsis, None, bools, lists, arrays, floats, integers beyond 64 bits). Raises
// IndexError "section: axis {} index {} out of bounds (len {})" and the errors of
// slice.indices().
std::optional<SectionRegion> parse_section_key(nb::handle key, std::span<const std::uint64_t> shape,
                                               bool with_steps = false);

// `section[key] = value` within `ops`, the operations of the section's file and of the file
// its binding writes to: a patch straight into the file through the binding, else an
// assignment into the full array that marks the file modified.
void section_assign(OperationPair& ops, PyImageSection& s, nb::handle key, nb::handle value);

// Where the image lies now, held for one call of the section (its reads let the interpreter
// lock go, and the HDU may put in another place meanwhile).
std::shared_ptr<const ImagePlace> place_now(const PyImageSection& s);

// The session the section patches into (the place's `bound`), none once it stopped patching.
std::shared_ptr<UpdateSession> section_bound(const PyImageSection& s, const ImagePlace& place);

// The full array of the image, read from `place` on first use (load_full_array).
nb::object load_section_array(const PyImageSection& s, const ImagePlace& place);

// A new vexlo._ImageSection over `hdu`.
nb::object make_section_object(const PyImageHdu& hdu);

}  // namespace vexlo::py
