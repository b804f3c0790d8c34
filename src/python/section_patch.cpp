// Assignments through image sections. In mode "update" an image read lazily from the file
// carries a binding to the file's updater, and a contiguous region is encoded and written
// straight into the file with the interpreter lock released; every other case assigns into
// the full array and marks the file for a rewrite.
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hdu/image.hpp"
#include "hdu/image_patch.hpp"
#include "hdu/update_patch.hpp"
#include "hdu/update_plan.hpp"
#include "python/builders.hpp"
#include "python/errors.hpp"
#include "python/method.hpp"
#include "python/pixels.hpp"
#include "python/section.hpp"

namespace vexlo::py {

namespace {

constexpr const char* kUnsupportedKey =
    "section[...] = value: this indexing pattern (fancy indexing, negative steps, an "
    "`Ellipsis` or boolean mask, ...) is not supported by the in-place patch path used by "
    "`mode='update'`, whose rule every section assignment follows. Either narrow the key to "
    "contiguous slices `start:stop` (step 1) and non-negative integers, or assign through "
    "`hdu.data[...]` to opt into a full-file rewrite on the next `flush()`.";

// Scaled values travel as doubles whatever the physical form's precision, so that the
// inverse conversion sees every value exactly as given.
const char* patch_dtype(PhysicalForm form, Bitpix b) {
    return is_scaled(form) ? "float64" : physical_dtype_name(b, form).data();
}

// The patch as the core writes it (hdu/update_patch): the values converted here.
using PatchRequest = InPlacePatch;

// Runs within `ops`, which hold the operation of the file the binding writes to (an image
// put into another file object keeps its binding to the file it was read from). The core's
// steps touch no Python object: the interpreter lock is released before the writer turn and
// the updater lock are taken and taken back only after they are released.
PatchDone write_patch_without_gil(OperationPair& ops, PatchRequest& r) {
    const GilReleased release;
    return patch_in_place(ops, r);
}

void set_item(nb::handle target, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(target.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

template <class V>
Result<void> check_cast_as(const nb::object& wide, const PatchRequest& r) {
    const nb::bytes raw = nb::borrow<nb::bytes>(wide.attr("tobytes")());
    std::vector<V> values(raw.size() / sizeof(V));
    // An empty region gives no bytes, and no buffer to copy them from or into.
    if (!values.empty()) std::memcpy(values.data(), raw.data(), values.size() * sizeof(V));
    return check_section_values(r.bitpix, r.scaling, std::span<const V>(values));
}

// `source` broadcast to the region's NumPy `shape` in the wide type `dtype`.
nb::object widened(nb::handle source, const nb::list& shape, const char* dtype) {
    nb::object wide = numpy_module().attr("empty")(shape, dtype);
    set_item(wide, nb::steal(PyTuple_New(0)), source);
    return wide;
}

// NumPy holds a Python sequence of integers as float64 when one of them is beyond i64; a
// value refused in float64 is looked at again as exact u64 when that reads the same numbers.
bool fits_as_exact_integers(nb::handle value, const nb::list& shape, const nb::object& wide,
                            const PatchRequest& r) {
    if (nb::hasattr(value, "dtype")) return false;
    const std::optional<bool> fits = trial([&] {
        nb::object exact =
            widened(numpy_module().attr("asarray")(value, "uint64"), shape, "uint64");
        nb::object same = exact.attr("astype")("float64").attr("__eq__")(wide).attr("all")();
        if (PyObject_IsTrue(same.ptr()) != 1) return false;
        return check_cast_as<std::uint64_t>(exact, r).has_value();
    });
    return fits.value_or(false);
}

// Values NumPy cast into the integer type without an error may have been wrapped, and NaN in
// an array cast to an arbitrary integer: the core checks the values as given, in a wide type
// of their own kind broadcast to the region, and refuses any that do not fit. A value type
// that casts safely needs no look; other kinds (complex, objects, text) keep NumPy's rules.
void check_integer_values(nb::handle value, const nb::list& shape, const PatchRequest& r) {
    if (r.bitpix == Bitpix::F32 || r.bitpix == Bitpix::F64) return;
    nb::handle np = numpy_module();
    nb::object source = np.attr("asarray")(value);
    nb::object dtype = source.attr("dtype");
    nb::object safe = np.attr("can_cast")(dtype, patch_dtype(r.form, r.bitpix));
    if (PyObject_IsTrue(safe.ptr()) == 1) return;
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    if (kind == "i") return unwrap(check_cast_as<std::int64_t>(widened(value, shape, "int64"), r));
    if (kind == "u") {
        return unwrap(check_cast_as<std::uint64_t>(widened(value, shape, "uint64"), r));
    }
    if (kind != "f") return;
    nb::object wide = widened(value, shape, "float64");
    const Result<void> fits = check_cast_as<double>(wide, r);
    if (!fits && !fits_as_exact_integers(value, shape, wide, r)) to_fits_error(fits.error());
}

std::vector<std::uint64_t> array_shape(nb::handle array) {
    std::vector<std::uint64_t> shape;
    for (nb::handle n : array.attr("shape"))
        shape.push_back(nb::cast<std::uint64_t>(n));
    return shape;
}

void full_array_assign(const PyImageSection& s, const ImagePlace& place, nb::handle key,
                       nb::handle value) {
    nb::object array = load_section_array(s, place);
    if (!array.is_valid()) raise(PyExc_ValueError, kSectionNoData);
    set_item(array, key, value);
    if (place.session) place.session->note_edit();
}

// What the array takes of an assignment, wherever the image's pixels are: the values a file
// holds once they are stored, so scaled values as their stored integers read back (600.0
// becomes the 600.0092 a scale of 0.37 stores), so that a save does not take the rounding for
// an edit and rewrite the image as floats. A value that does not store raises FitsError here,
// before the file or the array takes anything.
nb::object stored_values_of(nb::handle value, const nb::list& shape, const PatchRequest& r) {
    if (!is_scaled(r.form)) return nb::borrow(value);
    std::vector<std::uint64_t> dims;
    for (nb::handle n : shape)
        dims.push_back(nb::cast<std::uint64_t>(n));
    NewArray back = new_array(physical_dtype_name(r.bitpix, r.form), dims);
    unwrap(stored_physical_values(r.bitpix, r.scaling, r.form, r.physical, back.bytes));
    return back.array;
}

}  // namespace

void section_assign(OperationPair& ops, PyImageSection& s, nb::handle key, nb::handle value) {
    if (!has_pixels(s.axes)) raise(PyExc_ValueError, kSectionNoData);
    // Where the image lies now, taken with this assignment's operations held: a section made
    // before a rewrite moved the image into a new file patches that file too.
    const std::shared_ptr<const ImagePlace> held = place_now(s);
    const ImagePlace& place = *held;
    const std::shared_ptr<UpdateSession> bound = section_bound(s, place);
    std::optional<PatchBinding> binding;
    if (bound) binding = bound->binding(s.cache);
    const nb::object cached = cached_array(*s.cache);
    // What an assignment takes is one rule for every image, wherever its pixels are (patched
    // into a file, or held in its array until a save): the same keys and the same values. An
    // image held by its array alone is indexed as that array is, whose shape may have been
    // changed in place.
    const std::optional<SectionRegion> region = parse_section_key(
        key, binding || !cached.is_valid() ? numpy_shape(s.axes) : array_shape(cached));
    if (!region) raise(PyExc_ValueError, kUnsupportedKey);
    PatchRequest r;
    r.scaling = live_scaling(s.header);
    r.bitpix = s.pixel_type;
    // An image that is its array alone (made from one, or given one through `data`) is saved
    // in the array's own type, whatever its cards say until then.
    const bool array_only =
        cached.is_valid() && ((!place.pixel_source && !place.tiles) || source_dropped(*s.cache));
    if (const std::optional<PixelEncoding> own =
            array_only ? pixel_encoding(cached) : std::nullopt) {
        r.bitpix = own->bitpix;
        r.scaling = Scaling{};
        r.scaling.zero = own->offset.value_or(0.0);
    }
    r.form = physical_form(r.bitpix, r.scaling);
    // The value broadcasts into the region as NumPy indexes it, an integer-indexed axis
    // removed; that axis has one pixel, so the C-order bytes are those of the full counts.
    nb::list shape;
    bool empty = false;
    for (const std::uint64_t n : region->kept_shape()) {
        empty = empty || n == 0;
        shape.append(nb::int_(n));
    }
    // NumPy casts the value first, with its own rules and errors (a Python integer beyond the
    // type, NaN into integers, a misfit shape), before anything is looked at or written.
    nb::object buffer = numpy_module().attr("empty")(shape, patch_dtype(r.form, r.bitpix));
    set_item(buffer, nb::steal(PyTuple_New(0)), value);
    // What NumPy casts without complaint it may have wrapped (int64 70000 into int16, -1 into
    // uint8): those values are refused before the file or the array sees them.
    if (r.form == PhysicalForm::Stored || r.form == PhysicalForm::Offset) {
        check_integer_values(value, shape, r);
    }
    // An empty region takes nothing, once the value has broadcast into it as NumPy requires.
    if (empty) return;
    nb::bytes encoded = nb::borrow<nb::bytes>(buffer.attr("tobytes")());
    const auto* data = static_cast<const std::uint8_t*>(encoded.data());
    if (is_scaled(r.form)) {
        // The region is not empty, so there are bytes to copy.
        r.physical.resize(encoded.size() / sizeof(double));
        std::memcpy(r.physical.data(), data, r.physical.size() * sizeof(double));
    } else {
        r.values.assign(data, data + encoded.size());
    }
    // Scaled values that do not store are refused here, for a patch and an array alike.
    const nb::object stored = stored_values_of(value, shape, r);

    if (!binding) return full_array_assign(s, place, key, stored);

    // An array that held what the file holds still does once the patch is written: its digest
    // is taken with the patch in it, before the file is written.
    const bool cache_saved = cached.is_valid() && array_unchanged(*s.cache);
    // The region as it was, put back if the patch fails: a refused value must not be saved
    // later from the array.
    nb::object before;
    std::optional<ArrayDigest> digest;
    if (cached.is_valid()) {
        before = nb::object(cached[key]).attr("copy")();
        set_item(cached, key, stored);
        if (cache_saved) digest = array_digest(cached);
    }

    StridedSection at = region->fits_order();
    r.starts = std::move(at.start);
    r.counts = std::move(at.count);
    r.session = bound;
    r.binding = std::move(*binding);
    PatchDone done = write_patch_without_gil(ops, r);
    switch (done.outcome) {
        case PatchOutcome::Written:
            // The file patched holds the array as it was when the patch was written into it
            // (`digest`, taken before): an edit made meanwhile is found changed by the next
            // save.
            if (cache_saved) note_patch_saved(s.cache, *r.session, cached, std::move(digest));
            // Written into one file: the others that hold the image save it at their next
            // flush.
            mark_other_holders(s.cache, r.session.get());
            return;
        case PatchOutcome::Failed:
            if (cached.is_valid()) set_item(cached, key, before);
            to_fits_error(*done.error);
        case PatchOutcome::Refused: {
            // The edit stays with the HDU, so that writeto can still save it, where the old
            // file's pixels can still be read: one cut short by another writer may have lost
            // them, and then the refusal alone is told. The offer speaks for this image alone
            // (writeto_can_save without the whole list), whose array now holds the patch.
            const bool held = trial([&] { full_array_assign(s, place, key, stored); });
            s.patches = false;
            Error& error = *done.error;
            const bool source_whole =
                held && place.pixel_source &&
                writeto_can_save({.source_whole = place.pixel_source->file->still_whole()}, {});
            error.msg +=
                "; " +
                unsaved_account({.patch = true, .array_holds = held, .source_whole = source_whole});
            to_fits_error(error);
        }
        case PatchOutcome::Fallback:
            break;
    }
    full_array_assign(s, place, key, stored);
    s.patches = false;
}

}  // namespace vexlo::py
