#include "python/section.hpp"

#include <string>
#include <utility>

#include "compression/reader.hpp"
#include "compression/tile_cache.hpp"
#include "hdu/section_plan.hpp"
#include "python/args.hpp"
#include "python/arrays.hpp"
#include "python/errors.hpp"
#include "python/method.hpp"
#include "python/module.hpp"
#include "python/pixels.hpp"

namespace vexlo::py {

namespace {

constexpr const char* kDataNone = "section: HDU data was set to None after this section was made";

// The integer an index-like item stands for; nothing for anything else, and for integers
// beyond the signed 64-bit range. A bool is not the integer 0 or 1 here: NumPy takes it as a
// mask over a new axis, so a key holding one goes to the whole array, as `data[key]` would.
std::optional<std::int64_t> index_item(nb::handle item) {
    if (PyBool_Check(item.ptr()) || !PyIndex_Check(item.ptr())) return std::nullopt;
    nb::object index = nb::steal(PyNumber_Index(item.ptr()));
    if (!index.is_valid()) {
        drop_ordinary_error();
        return std::nullopt;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    if (v == -1 && PyErr_Occurred()) {
        drop_ordinary_error();
        return std::nullopt;
    }
    return v;
}

// How deep lists and tuples nest inside a key before the rest is left to NumPy, which refuses
// an index of more dimensions than that.
constexpr int kKeyDepth = 64;

nb::object as_index(nb::handle item, int depth);

// A list or tuple of a key with its items made ints as as_index makes them; the sequence itself
// when none changed. A list changed is a new list, a tuple a new tuple (NumPy takes a tuple
// subclass as the tuple of its items).
nb::object with_item_indexes(nb::handle seq, int depth) {
    // The list's items as they are now: an item's __index__ may change the list.
    const nb::object items =
        PyList_Check(seq.ptr()) ? owned(PyList_AsTuple(seq.ptr())) : nb::borrow(seq);
    const Py_ssize_t n = NB_TUPLE_GET_SIZE(items.ptr());
    nb::object out;  // made at the first item that changes
    // Fills a slot of the new list or tuple, which takes the reference; it cannot fail there.
    const auto put = [&](Py_ssize_t k, nb::object value) {
        if (PyList_Check(out.ptr())) {
            PyList_SetItem(out.ptr(), k, value.release().ptr());
        } else {
            PyTuple_SetItem(out.ptr(), k, value.release().ptr());
        }
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle item = NB_TUPLE_GET_ITEM(items.ptr(), i);
        nb::object index = as_index(item, depth + 1);
        if (!out.is_valid()) {
            if (index.is(item)) continue;
            out = owned(PyList_Check(seq.ptr()) ? PyList_New(n) : PyTuple_New(n));
            for (Py_ssize_t k = 0; k < i; ++k)
                put(k, nb::borrow(NB_TUPLE_GET_ITEM(items.ptr(), k)));
        }
        put(i, std::move(index));
    }
    return out.is_valid() ? out : nb::borrow(seq);
}

// Asks the items of an array of Python objects as as_index asks a list's, the answers unused:
// NumPy refuses such an array as a key whatever it holds. An array that cannot say what it
// holds, or list it, is left to NumPy's refusal.
void ask_object_items(nb::handle array, int depth) {
    trial([&] {
        if (nb::getattr(array, "dtype").attr("kind").equal(nb::str("O"))) {
            as_index(array.attr("tolist")(), depth);
        }
    });
}

// An item NumPy would take as an integer through its __index__. NumPy swallows whatever that
// raises (and then takes the item as an array), so it is asked here first: a stop or memory
// running out leaves as itself, an ordinary failure leaves the item to NumPy's own answer.
// Bools are masks to NumPy, and arrays it indexes by itself (a 0-d one gives a copy where its
// integer gives a view). The items of a list, and of a list or tuple within a key, are asked
// the same way: NumPy takes none of them through __index__, so each index-like one is its
// integer to a section as it is given alone; so are those of an array of objects, so that a
// stop raised by one leaves as itself there too.
nb::object as_index(nb::handle item, int depth) {
    if (PyLong_CheckExact(item.ptr())) return nb::borrow(item);
    if ((PyList_Check(item.ptr()) || PyTuple_Check(item.ptr())) && depth < kKeyDepth) {
        return with_item_indexes(item, depth);
    }
    if (PyBool_Check(item.ptr()) || !PyIndex_Check(item.ptr()) ||
        is_numpy_bool(Py_TYPE(item.ptr()))) {
        return nb::borrow(item);
    }
    if (is_ndarray(item)) {
        if (depth < kKeyDepth) ask_object_items(item, depth + 1);
        return nb::borrow(item);
    }
    std::optional<nb::object> index = trial([&] { return owned(PyNumber_Index(item.ptr())); });
    return index ? std::move(*index) : nb::borrow(item);
}

// The key with its index-like items (the key itself when it is no tuple) turned into ints.
nb::object with_indexes(nb::handle key) {
    if (PyTuple_Check(key.ptr())) return with_item_indexes(key, 0);
    return as_index(key, 0);
}

nb::object get_item(nb::handle array, nb::handle key) {
    nb::object result = nb::steal(PyObject_GetItem(array.ptr(), key.ptr()));
    if (!result.is_valid()) throw nb::python_error();
    return result;
}

// Any failure of the region read or of decoding it.
nb::object read_region(const PyImageSection& s, const PixelSource& src, const SectionRegion& r,
                       const Scaling& scaling) {
    const StridedSection region = r.fits_order();
    // Dropped axes have a count of 1, so leaving them out changes no byte of the layout.
    const std::vector<std::uint64_t> kept = r.kept_shape();
    const DataSource bytes = unwrap(DataSource::of_file(*src.file, src.hdu_index));
    // The read is planned and checked before its array is made: a header may claim far more
    // than the file holds.
    const SectionPlan plan =
        unwrap(plan_section(s.axes, region.start, region.count, s.pixel_type, bytes.size()));
    // Only the region is read and converted, each value exactly as the whole image's.
    const PhysicalForm form = physical_form(s.pixel_type, scaling);
    NewArray a = new_array(physical_dtype_name(s.pixel_type, form), kept);
    unwrap(without_gil(
        [&] { return read_section_values_into(bytes, plan, scaling, form, a.bytes); }));
    if (scaling.is_identity()) return std::move(a.array);
    // As read-only as the whole array it stands for, and a scalar where indexing that array
    // by integers alone gives one.
    freeze_image_array(a.array);
    return kept.empty() ? get_item(a.array, nb::tuple()) : std::move(a.array);
}

// A region of a tile-compressed image decoded from the tiles it touches alone, each value
// exactly as the whole decode gives it, as read-only as that array and a scalar where
// indexing it by integers alone gives one.
nb::object read_tile_region(const PyImageSection& s, const TileSource& src,
                            const SectionRegion& r) {
    const StridedSection section = r.fits_order();
    const std::vector<std::uint64_t> kept = r.kept_shape();
    const DataSource data = unwrap(DataSource::of_file(*src.file, src.hdu_index));
    // The tiles decoded for an earlier section of this image are taken from there.
    const KeptTiles tiles{src.kept.get(), {src.file, src.hdu_index}};
    nb::object array;
    if (physical_form(s.pixel_type, src.scaling) == PhysicalForm::Stored) {
        // Decoded straight into the array and turned to host order there.
        NewArray a = new_array(dtype_name(s.pixel_type), kept);
        unwrap(without_gil([&]() -> Result<void> {
            VEXLO_TRY(read_tile_section(data, *src.table, section, a.bytes, tiles));
            return swap_be_in_place(s.pixel_type, a.bytes);
        }));
        array = std::move(a.array);
    } else {
        Bytes stored(static_cast<std::size_t>(section.pixels().value_or(0)) *
                     bytes_per_pixel(s.pixel_type));
        unwrap(without_gil(
            [&] { return read_tile_section(data, *src.table, section, stored, tiles); }));
        array = physical_from_be_bytes(stored, s.pixel_type, src.scaling, kept);
    }
    if (s.read_only) freeze_image_array(array);
    return kept.empty() ? get_item(array, nb::tuple()) : array;
}

nb::object full_load(const PyImageSection& s, const ImagePlace& place, nb::handle key) {
    nb::object array = load_section_array(s, place);
    if (!array.is_valid()) raise(PyExc_ValueError, kSectionNoData);
    return get_item(array, key);
}

// Forgets the tiles kept for sections once the image has pixels in memory or none at all:
// sections never read them again.
void drop_kept_tiles(const ImagePlace& place) {
    if (place.tiles) place.tiles->kept->clear();
}

nb::object read_stored_section(const PyImageSection& s, const ImagePlace& place, nb::handle key);

// The file an image taken into another file object (see UpdateSession::hold) reads its stored
// bytes from; none for any other image.
const FitsFile* taken_file(const PyImageSection& s, const ImagePlace& place) {
    if (!is_taken(place, s.cache)) return nullptr;
    if (place.tiles) return place.tiles->file.get();
    return place.pixel_source ? place.pixel_source->file.get() : nullptr;
}

nb::object section_getitem(const PyImageSection& s, nb::handle given) {
    if (!has_pixels(s.axes)) raise(PyExc_ValueError, kSectionNoData);
    const nb::object key = with_indexes(given);
    const std::shared_ptr<const ImagePlace> held = place_now(s);
    const ImagePlace& place = *held;
    if (nb::object cached = cached_array(*s.cache); cached.is_valid()) {
        drop_kept_tiles(place);
        return get_item(cached, key);
    }
    // Read from the file it was taken from only while no other writer changed it there,
    // before and after.
    const FitsFile* taken = taken_file(s, place);
    if (taken != nullptr) unwrap(taken->check_unchanged());
    nb::object out = read_stored_section(s, place, key);
    if (taken != nullptr) unwrap(taken->check_unchanged());
    return out;
}

nb::object read_stored_section(const PyImageSection& s, const ImagePlace& place, nb::handle key) {
    // Once `data` was assigned the file no longer holds the image's pixels (a read that began
    // before may still hold its copy of the place); with no array in their place the image
    // has no pixels at all.
    if (source_dropped(*s.cache)) {
        drop_kept_tiles(place);
        raise(PyExc_ValueError, kDataNone);
    }
    if (place.tiles) {
        // Scaled pixels of an editable image are read whole, as a plain image's are.
        if (!place.tiles->scaling.is_identity() && !s.read_only) return full_load(s, place, key);
        const std::optional<SectionRegion> region =
            parse_section_key(key, numpy_shape(s.axes), true);
        return region ? read_tile_region(s, *place.tiles, *region) : full_load(s, place, key);
    }
    if (!place.pixel_source) return full_load(s, place, key);
    // Scaled pixels (the unsigned offsets included) of an editable image are read whole: the
    // result then shares the array that edits go through.
    const Scaling scaling = live_scaling(s.header);
    if (!scaling.is_identity() && !s.read_only) return full_load(s, place, key);
    const std::optional<SectionRegion> region = parse_section_key(key, numpy_shape(s.axes));
    if (!region) return full_load(s, place, key);
    return read_region(s, *place.pixel_source, *region, scaling);
}

std::string shape_list(std::span<const std::uint64_t> shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i != 0) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

std::string section_repr(const PyImageSection& s) {
    if (!has_pixels(s.axes)) return "_ImageSection(<no data>)";
    if (nb::object cached = cached_array(*s.cache); cached.is_valid()) {
        std::vector<std::uint64_t> shape;
        for (nb::handle n : cached.attr("shape"))
            shape.push_back(to_u64(n));
        return "_ImageSection(shape=" + shape_list(shape) + ")";
    }
    if (source_dropped(*s.cache)) return "_ImageSection(<data set to None>)";
    return "_ImageSection(shape=" + shape_list(numpy_shape(s.axes)) + ", lazy)";
}

PyObject* section_subscript(PyObject* self, PyObject* key) {
    PyObject* result = nullptr;
    guard_c(
        [&] { result = section_getitem(self_state<PyImageSection>(self), key).release().ptr(); });
    return to_interpreter(result);
}

int section_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    int result = -1;
    guard_c([&] {
        if (value == nullptr) raise(PyExc_NotImplementedError, "can't delete item");
        PyImageSection& section = self_state<PyImageSection>(self);
        // The key's items answer before any lock is taken.
        const nb::object index_key = with_indexes(key);
        // A patch of an image of a file opened for update is an operation of that file, and
        // of the file it was read from when the image was put into another one.
        const std::shared_ptr<const ImagePlace> place = place_now(section);
        const std::shared_ptr<UpdateSession> bound = section_bound(section, *place);
        OperationPair operations = lock_operations(place->session.get(), bound.get());
        section_assign(operations, section, index_key, value);
        result = 0;
    });
    return result;
}

PyObject* section_repr_slot(PyObject* self) {
    PyObject* result = nullptr;
    guard_c([&] {
        const std::string text = section_repr(self_state<PyImageSection>(self));
        result = nb::str(text.data(), text.size()).release().ptr();
    });
    return result;
}

PyType_Slot kSectionSlots[] = {
    {Py_mp_subscript, reinterpret_cast<void*>(section_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(section_ass_subscript)},
    {Py_tp_repr, reinterpret_cast<void*>(section_repr_slot)},
    {0, nullptr},
};

nb::object make_section_class(nb::module_& m) {
    return bound_class<PyImageSection>([&] {
        return nb::class_<PyImageSection>(
            m, "_ImageSection",
            "Slicing proxy returned by :attr:`ImageHdu.section`.\n\n"
            "Integer and step-1 slice keys over unscaled pixels not read yet are read from "
            "the file region by region; any other key indexes the full array.",
            nb::is_final(), nb::type_slots(kSectionSlots));
    });
}

const Registration kSectionRegistration{"_ImageSection", make_section_class};

}  // namespace

StridedSection SectionRegion::fits_order() const {
    return {{starts.rbegin(), starts.rend()},
            {counts.rbegin(), counts.rend()},
            {steps.rbegin(), steps.rend()}};
}

std::vector<std::uint64_t> SectionRegion::kept_shape() const {
    std::vector<std::uint64_t> kept;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        if (!dropped[k]) kept.push_back(counts[k]);
    }
    return kept;
}

Scaling live_scaling(const PyHeader& header) {
    auto lock = lock_header(*header.record);
    return read_image_scaling(header.record->header);
}

std::optional<SectionRegion> parse_section_key(nb::handle key, std::span<const std::uint64_t> shape,
                                               bool with_steps) {
    std::vector<nb::handle> items;
    if (PyTuple_Check(key.ptr())) {
        const Py_ssize_t n = NB_TUPLE_GET_SIZE(key.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            items.emplace_back(NB_TUPLE_GET_ITEM(key.ptr(), i));
    } else {
        items.push_back(key);
    }
    if (items.size() > shape.size()) return std::nullopt;

    SectionRegion r;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        const std::uint64_t len = shape[k];
        if (k >= items.size()) {
            r.starts.push_back(0);
            r.counts.push_back(len);
            r.steps.push_back(1);
            r.dropped.push_back(false);
            continue;
        }
        nb::handle item = items[k];
        if (const std::optional<std::int64_t> given = index_item(item)) {
            const std::optional<std::uint64_t> at = wrap_index(*given, len);
            if (!at) {
                raise(PyExc_IndexError, "section: axis " + std::to_string(k) + " index " +
                                            std::to_string(*given) + " out of bounds (len " +
                                            std::to_string(len) + ")");
            }
            r.starts.push_back(*at);
            r.counts.push_back(1);
            r.steps.push_back(1);
            r.dropped.push_back(true);
            continue;
        }
        if (Py_TYPE(item.ptr()) != &PySlice_Type) return std::nullopt;
        // Steps beyond the index range are clipped, as slice.indices and NumPy do.
        Py_ssize_t start = 0;
        Py_ssize_t stop = 0;
        Py_ssize_t step = 0;
        if (PySlice_Unpack(item.ptr(), &start, &stop, &step) != 0) throw nb::python_error();
        if (len > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return std::nullopt;
        const Py_ssize_t taken =
            PySlice_AdjustIndices(static_cast<Py_ssize_t>(len), &start, &stop, step);
        if (with_steps && step > 0) {
            // An empty slice starts anywhere; it takes nothing.
            r.starts.push_back(taken > 0 ? static_cast<std::uint64_t>(start) : 0);
            r.counts.push_back(static_cast<std::uint64_t>(taken));
            r.steps.push_back(static_cast<std::uint64_t>(step));
            r.dropped.push_back(false);
            continue;
        }
        if (step != 1 || start < 0 || stop < start) return std::nullopt;
        r.starts.push_back(static_cast<std::uint64_t>(start));
        r.counts.push_back(static_cast<std::uint64_t>(stop - start));
        r.steps.push_back(1);
        r.dropped.push_back(false);
    }
    return r;
}

std::shared_ptr<const ImagePlace> place_now(const PyImageSection& s) {
    return s.place_cell->now;
}

std::shared_ptr<UpdateSession> section_bound(const PyImageSection& s, const ImagePlace& place) {
    return s.patches ? place.bound : nullptr;
}

nb::object load_section_array(const PyImageSection& s, const ImagePlace& place) {
    return load_full_array(fields_of(s, place));
}

nb::object make_section_object(const PyImageHdu& hdu) {
    PyImageSection s;
    s.axes = hdu.axes;
    s.place_cell = hdu.place_cell;
    s.header = hdu.header;
    s.cache = hdu.cache;
    s.read_only = hdu.read_only;
    s.pixel_type = hdu.pixel_type;
    return nb::cast(std::move(s), nb::rv_policy::move);
}

}  // namespace vexlo::py
