/*
 * Writes a rectangular section of an image HDU into its file in place. patch_target checks once
 * that an HDU is a plain, uncompressed image whose pixels fill its data section, and keeps its
 * pixel type, axes and scaling. write_section and write_section_physical plan the section into
 * byte runs and encode the values as big-endian stored pixels. They then pass each run's file
 * offset to the updater and restamp the HDU's checksums. check_section_values and
 * stored_physical_values apply the same storing rules to values bound for an array in memory.
 */
#include "hdu/image_patch.hpp"

#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "hdu/checksum.hpp"
#include "hdu/image.hpp"
#include "hdu/load.hpp"
#include "hdu/section_plan.hpp"
#include "util/try.hpp"

namespace vexlo {

namespace {

Error not_an_image(std::size_t index) {
    return Error::data("FitsUpdater: HDU " + std::to_string(index) +
                       " is not an image (or out of range)");
}

// The updater's record of HDU `index`, which the target describes.
Result<const UpdaterHdu*> record_of(const FitsUpdater& up, std::size_t index) {
    // An index past the scanned HDUs gets the same error as an HDU that is not an image.
    if (index >= up.hdu_count()) return fail(not_an_image(index));
    return &up.hdu(index);
}

Result<Bytes> new_bytes(std::size_t n) {
    try {
        // An allocation failure becomes Error::out_of_memory, so callers get a Result and not an
        // exception.
        return Bytes(n);
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
}

// The section planned against the HDU's data section, once `values` is seen to fill it.
Result<SectionPlan> plan_patch(const UpdaterHdu& rec, const PatchTarget& target,
                               std::span<const std::uint64_t> start,
                               std::span<const std::uint64_t> shape, std::uint64_t values) {
    VEXLO_ASSIGN_OR_RETURN(SectionPlan plan,
                           plan_section(target.axes, start, shape, target.bitpix, rec.data_len));
    // The count is checked only for a non-empty plan; shape {10, 4} needs exactly 40 values.
    if (!plan.empty() && plan.pixels() != values) {
        return fail(Error::data("pixels.len() = " + std::to_string(values) + " but shape implies " +
                                std::to_string(plan.pixels()) + " elements"));
    }
    return plan;
}

// The section's big-endian bytes into the file: every run is placed first, and the updater
// checks them all against the file before it writes any.
Result<void> write_runs_of(FitsUpdater& up, const UpdaterHdu& rec, const SectionPlan& plan,
                           ByteSpan encoded) {
    // Room for every run at once, so that placing them allocates nothing and cannot throw.

    std::vector<std::uint64_t> offsets;
    try {
        offsets.reserve(static_cast<std::size_t>(plan.runs()));
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
    // for_each_run starts at the data section's file offset and yields each run's offset in turn;
    // the lambda only collects them.
    VEXLO_TRY(plan.for_each_run(rec.data_offset, [&](std::uint64_t offset) -> Result<void> {
        offsets.push_back(offset);
        return {};
    }));
    VEXLO_TRY(up.write_runs(rec, offsets, plan.run_len(), encoded));
    // The HDU's sums follow at once: a reader, or a crash, before the next sync finds cards
    // that describe the bytes.
    return restamp_patched(up, rec.index);
}

}  // namespace

Result<PatchTarget> patch_target(const Header& h, std::size_t index, std::uint64_t data_len) {
    // This is checked first, so a tile-compressed image gets its own message.
    if (may_be_tile_compressed(h, index)) {
        return fail(Error::data("FitsUpdater: HDU " + std::to_string(index) +
                                " is a tile-compressed image, which takes no in-place patch: a "
                                "rewritten tile does not keep its byte length. Decompress the "
                                "file first, with `FitsFile::write_decompressed`"));
    }
    if (!is_image_hdu(h, index)) return fail(not_an_image(index));
    Result<ImageGeometry> geometry = image_geometry(h, data_len);
    // Any geometry failure, such as a data length that does not match, is reported as not an
    // image, and the detail is dropped.
    if (!geometry) return fail(not_an_image(index));
    return PatchTarget{geometry->bitpix, std::move(geometry->axes), read_image_scaling(h)};
}

Result<void> write_section(FitsUpdater& up, std::size_t index, const PatchTarget& target,
                           std::span<const std::uint64_t> start,
                           std::span<const std::uint64_t> shape, Bitpix member, ByteSpan native) {
    VEXLO_ASSIGN_OR_RETURN(const UpdaterHdu* const rec, record_of(up, index));
    // The caller's element type must equal the file's pixel type exactly; this path does no
    // conversion.
    if (target.bitpix != member) {
        return fail(Error::hdu_mismatch(std::string(type_name(member)),
                                        std::string(type_name(target.bitpix))));
    }
    VEXLO_ASSIGN_OR_RETURN(
        const SectionPlan plan,
        plan_patch(*rec, target, start, shape, native.size() / bytes_per_pixel(member)));
    // An empty section returns before any allocation, write or checksum restamp.
    if (plan.empty()) return {};
    VEXLO_ASSIGN_OR_RETURN(Bytes encoded, new_bytes(native.size()));
    // native is read-only, so the values are copied first and the copy is swapped to big-endian in
    // place.
    std::memcpy(encoded.data(), native.data(), native.size());
    VEXLO_TRY(swap_be_in_place(member, encoded));
    return write_runs_of(up, *rec, plan, encoded);
}

Result<void> write_section_physical(FitsUpdater& up, std::size_t index, const PatchTarget& target,
                                    std::span<const std::uint64_t> start,
                                    std::span<const std::uint64_t> shape,
                                    std::span<const double> values) {
    VEXLO_ASSIGN_OR_RETURN(const UpdaterHdu* const rec, record_of(up, index));
    VEXLO_ASSIGN_OR_RETURN(const SectionPlan plan,
                           plan_patch(*rec, target, start, shape, values.size()));
    if (plan.empty()) return {};
    // The buffer is sized from the plan and not from values, because the stored width follows the
    // target's BITPIX: 40 doubles into an I16 image need 80 bytes.
    VEXLO_ASSIGN_OR_RETURN(Bytes encoded, new_bytes(static_cast<std::size_t>(plan.byte_len())));

    // Values that cannot be stored through the scaling are refused here, before the updater
    // touches the file.
    VEXLO_TRY(stored_from_physical(target.bitpix, target.scaling, values, encoded));
    return write_runs_of(up, *rec, plan, encoded);
}

namespace {

bool is_floating(Bitpix b) {
    return b == Bitpix::F32 || b == Bitpix::F64;
}

bool stores_physical(Bitpix bitpix, const Scaling& scaling) {
    return is_scaled(physical_form(bitpix, scaling));
}

// Physical values stored through a scaling into a scratch buffer that is then dropped: only
// whether each one stores is wanted.
Result<void> check_physical(Bitpix bitpix, const Scaling& scaling, std::span<const double> values) {
    // The scratch buffer holds one stored pixel per value, so 100 values for I32 take 400 bytes.
    VEXLO_ASSIGN_OR_RETURN(Bytes stored, new_bytes(values.size() * bytes_per_pixel(bitpix)));
    return stored_from_physical(bitpix, scaling, values, stored);
}

template <class V>
Result<void> check_values_as(Bitpix bitpix, const Scaling& scaling, std::span<const V> values) {
    // Floating-point images accept every value, so nothing is checked.
    if (is_floating(bitpix)) return {};
    // Unscaled or offset-only integer images take an integer cast. Only scaled images, or those
    // with BLANK, go through the full physical store.
    if (!stores_physical(bitpix, scaling)) return check_cast_to_stored(bitpix, scaling, values);
    if constexpr (std::is_same_v<V, double>) {
        return check_physical(bitpix, scaling, values);
    } else {
        // The store works on doubles, so int64 and uint64 values are widened into a copy first.
        std::vector<double> wide;
        try {
            wide.assign(values.begin(), values.end());
        } catch (const std::bad_alloc&) {
            return fail(Error::out_of_memory());
        }
        return check_physical(bitpix, scaling, wide);
    }
}

}  // namespace

Result<void> check_section_values(Bitpix bitpix, const Scaling& scaling,
                                  std::span<const double> values) {
    return check_values_as(bitpix, scaling, values);
}

Result<void> check_section_values(Bitpix bitpix, const Scaling& scaling,
                                  std::span<const std::int64_t> values) {
    return check_values_as(bitpix, scaling, values);
}

Result<void> check_section_values(Bitpix bitpix, const Scaling& scaling,
                                  std::span<const std::uint64_t> values) {
    return check_values_as(bitpix, scaling, values);
}

Result<void> stored_physical_values(Bitpix bitpix, const Scaling& scaling, PhysicalForm form,
                                    std::span<const double> values, std::span<std::uint8_t> dest) {
    const std::size_t each = form == PhysicalForm::F32 ? sizeof(float) : sizeof(double);
    // dest must hold exactly one float or double per value: 10 values in F32 form need 40 bytes.
    if (dest.size() != values.size() * each) {
        return fail(Error::data("stored values: destination holds " +
                                std::to_string(dest.size() / each) + " values, given " +
                                std::to_string(values.size())));
    }
    VEXLO_ASSIGN_OR_RETURN(Bytes stored, new_bytes(values.size() * bytes_per_pixel(bitpix)));
    // Storing and then reading back makes dest hold what the file would hold, with the values as
    // quantized by the stored type.
    VEXLO_TRY(stored_from_physical(bitpix, scaling, values, stored));
    if (form == PhysicalForm::F32) {
        return physical_values_into(
            bitpix, stored, scaling,
            std::span<float>(reinterpret_cast<float*>(dest.data()), values.size()));
    }
    return physical_values_into(
        bitpix, stored, scaling,
        std::span<double>(reinterpret_cast<double*>(dest.data()), values.size()));
}

}  // namespace vexlo
