#include "python/image.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "compression/reader.hpp"
#include "data/size.hpp"
#include "hdu/builders.hpp"
#include "hdu/checksum.hpp"
#include "hdu/tile_params.hpp"
#include "hdu/update_plan.hpp"
#include "python/args.hpp"
#include "python/arrays.hpp"
#include "python/borrow.hpp"
#include "python/builders.hpp"
#include "python/errors.hpp"
#include "python/method.hpp"
#include "python/module.hpp"
#include "python/params.hpp"
#include "python/pixels.hpp"
#include "python/section.hpp"
#include "python/wcs.hpp"
#include "util/debug.hpp"
#include "util/text.hpp"

namespace vexlo::py {

// --- Array cache ------------------------------------------------------------------------------

nb::object cached_array(ArrayCache& cache) {
    auto lock = lock_mutex(cache.mutex);
    return cache.array;
}

namespace {

// The shape and element type of an array's digest.
ArrayDigest digest_header(nb::handle array) {
    ArrayDigest d;
    for (nb::handle n : array.attr("shape"))
        d.shape.push_back(static_cast<std::int64_t>(to_u64(n)));
    d.dtype = nb::str(array.attr("dtype").attr("str")).c_str();
    return d;
}

}  // namespace

namespace {

// The digest `take` makes, or none when it fails: a digest that cannot be taken counts as a
// change, never as an error of the caller's.
template <class Take>
std::optional<ArrayDigest> digest_or_none(Take&& take) {
    return trial(std::forward<Take>(take)).value_or(std::nullopt);
}

}  // namespace

std::optional<ArrayDigest> array_digest(nb::handle array, std::uint64_t bytes) {
    return digest_or_none([&] {
        ArrayDigest d = digest_header(array);
        d.bytes = bytes;
        return std::optional<ArrayDigest>(std::move(d));
    });
}

std::optional<ArrayDigest> array_digest(nb::handle array) {
    return digest_or_none([&]() -> std::optional<ArrayDigest> {
        ArrayDigest d = digest_header(array);
        // Image arrays are C-ordered; any other layout is hashed from a C-ordered copy.
        nb::object ordered = nb::borrow(array);
        Py_buffer view;
        if (PyObject_GetBuffer(ordered.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
            drop_ordinary_error();
            ordered = numpy_module().attr("ascontiguousarray")(array);
            if (PyObject_GetBuffer(ordered.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
                throw nb::python_error();
            }
        }
        const ByteSpan bytes(static_cast<const std::uint8_t*>(view.buf),
                             static_cast<std::size_t>(view.len));
        // A large array is hashed over the cores, without the interpreter lock.
        const Result<std::uint64_t> sum = bytes.size() > (std::size_t{4} << 20)
                                              ? without_gil([&] { return array_bytes_digest(bytes); })
                                              : array_bytes_digest(bytes);
        PyBuffer_Release(&view);
        if (!sum) return std::nullopt;
        d.bytes = *sum;
        return d;
    });
}

nb::object swap_cached_array(ArrayCache& cache, nb::object array) {
    auto lock = lock_mutex(cache.mutex);
    std::swap(cache.array, array);
    cache.source_dropped = true;
    cache.own.reset();
    cache.frozen = false;
    return array;
}

nb::object store_first_array(ArrayCache& cache, nb::object array, bool frozen,
                             std::optional<std::uint64_t> bytes_digest) {
    // Taken before the array is handed out, and before the lock (NumPy is called).
    std::optional<ArrayDigest> digest =
        frozen          ? std::nullopt
        : bytes_digest ? array_digest(array, *bytes_digest)
                        : array_digest(array);
    auto lock = lock_mutex(cache.mutex);
    if (!cache.array.is_valid() && !cache.source_dropped) {
        cache.array = array;
        cache.own = std::move(digest);
        cache.frozen = frozen;
    }
    nb::object kept = cache.array;
    lock.unlock();
    return kept;
}

bool source_dropped(ArrayCache& cache) {
    auto lock = lock_mutex(cache.mutex);
    return cache.source_dropped;
}

// --- Construction -----------------------------------------------------------------------------

PyImageHdu PyImageHdu::from_file_hdu(const ImageHdu& image, PyHeader header, bool read_only) {
    PyImageHdu state;
    state.axes = image.axes;
    state.header = std::move(header);
    state.read_only = read_only;
    state.pixel_type = image.bitpix;
    return state;
}

PyImageHdu PyImageHdu::from_decoded(ImageHdu&& image, bool read_only) {
    const Scaling scaling = read_image_scaling(image.header);
    const PhysicalForm form = physical_form(image.bitpix, scaling);
    PyImageHdu state;
    if (has_pixels(image.axes)) {
        // Handed out as its table decodes: unchanged while it keeps this digest, taken as the
        // decoded values are converted into the array. Frozen ones are digested too: a caller
        // may make one writable, change it and freeze it again, and there are no stored pixels
        // to compare it with short of decoding again.
        std::optional<std::uint64_t> digest;
        nb::object array = physical_from_be_bytes(image.data.span(), image.bitpix, scaling,
                                                  numpy_shape(image.axes), &digest);
        if (read_only) freeze_image_array(array);
        state.cache->frozen = read_only;
        state.cache->own = digest ? array_digest(array, *digest) : array_digest(array);
        // Stored and offset values encode back to the same bytes; floats would not.
        if (is_scaled(form)) {
            state.cache->decoded = std::make_shared<const DecodedPixels>(
                DecodedPixels{std::move(image).into_data(), scaling, image.axes, state.cache->own});
        }
        state.cache->array = std::move(array);
    }
    state.axes = std::move(image.axes);
    state.read_only = read_only;
    state.pixel_type = image.bitpix;
    state.header = PyHeader::from_header(std::move(image.header), read_only);
    return state;
}

const std::shared_ptr<const ImagePlace>& PlaceCell::nowhere() {
    static const auto none = std::make_shared<const ImagePlace>(built_place());
    return none;
}

void PyImageHdu::change_place(ImagePlace next) {
    const std::shared_ptr<const ImagePlace> before =
        std::exchange(place_cell->now, std::make_shared<const ImagePlace>(std::move(next)));
    settle_binding(*before, *place_cell->now, cache);
}

PyImageHdu PyImageHdu::from_tiles(TileSource tiles, std::shared_ptr<UpdateSession> session,
                                  bool read_only) {
    const CompressedImageHdu& table = *tiles.table;
    Header header = unwrap(decompressed_header(table));
    PyImageHdu state;
    state.axes = table.params->axes;
    state.pixel_type = table.params->bitpix;
    state.read_only = read_only;
    tiles.scaling = read_image_scaling(header);
    state.header = PyHeader::from_header(std::move(header), read_only);
    tiles.cards = state.header.snapshot().bytes();
    state.change_place(tiles_place(std::move(tiles), std::move(session)));
    return state;
}

// --- Shape cards and reading ------------------------------------------------------------------

Header header_with_shape(const Header& header, std::span<const std::uint64_t> axes,
                         Bitpix pixel_type) {
    Header h = header;
    set_image_shape_cards(h, axes, pixel_type);
    return h;
}

void sync_header_shape(PyImageHdu& hdu, std::span<const std::uint64_t> axes) {
    auto lock = lock_header(*hdu.header.record);
    set_image_shape_cards(hdu.header.record->header, axes, hdu.pixel_type);
}

namespace {

// The current header with this image's shape cards, copied under the header lock.
Header shaped_header(const ImageFields& f) {
    Header copy = f.header.snapshot();
    return header_with_shape(copy, f.axes, f.pixel_type);
}

// Every tile decoded, as the array and (scaled) the decoded pixels kept with it.
nb::object decode_tiles(const ImageFields& f) {
    const TileSource& src = *f.place.tiles;
    ImageHdu image = unwrap(without_gil([&] { return load_image(*src.file, src.hdu_index); }));
    if (f.taken != nullptr) unwrap(f.taken->check_unchanged());
    PyImageHdu decoded = PyImageHdu::from_decoded(std::move(image), f.read_only);
    ArrayCache& from = *decoded.cache;
    auto lock = lock_mutex(f.cache->mutex);
    ArrayCache& cache = *f.cache;
    if (!cache.array.is_valid() && !cache.source_dropped) {
        std::swap(cache.array, from.array);
        cache.own = std::move(from.own);
        cache.frozen = from.frozen;
        cache.decoded = std::move(from.decoded);
    }
    nb::object kept = cache.array;
    lock.unlock();
    return kept;
}

nb::object read_pixels(const ImageFields& f) {
    if (nb::object cached = cached_array(*f.cache); cached.is_valid()) return cached;
    if (!has_pixels(f.axes) || !(f.place.pixel_source || f.place.tiles)) return nb::object();
    // A copy of the place taken before `data` was assigned still names the file; the file's
    // pixels are no longer the image's.
    if (source_dropped(*f.cache)) return nb::object();
    if (f.taken != nullptr) unwrap(f.taken->check_unchanged());
    if (f.place.tiles) return decode_tiles(f);
    const PixelSource& src = *f.place.pixel_source;
    const Header h = shaped_header(f);
    nb::object array;
    // An update handle's array is digested as it is read, each chunk while it is in cache; a
    // read-only file's is handed out frozen and never digested.
    std::optional<std::uint64_t> digest;
    std::optional<std::uint64_t>* wanted = f.read_only ? nullptr : &digest;
    if (read_image_scaling(h).is_identity()) {
        array = read_raw_pixels(*src.file, src.hdu_index, f.pixel_type, numpy_shape(f.axes),
                                wanted);
    } else {
        array = read_physical_pixels(*src.file, src.hdu_index, h, f.pixel_type, f.axes, wanted);
    }
    if (f.taken != nullptr) unwrap(f.taken->check_unchanged());
    if (f.read_only) freeze_image_array(array);
    return store_first_array(*f.cache, std::move(array), f.read_only, digest);
}

}  // namespace

const FitsFile* stored_file(const PyImageHdu& hdu) {
    if (hdu.place().tiles) return hdu.place().tiles->file.get();
    if (hdu.place().pixel_source) return hdu.place().pixel_source->file.get();
    return nullptr;
}

nb::object load_data(PyImageHdu& hdu) {
    // Held for the read, which lets the interpreter lock go.
    const std::shared_ptr<const ImagePlace> place = hdu.place_cell->now;
    ImageFields fields = fields_of(hdu, *place);
    if (is_taken(hdu)) fields.taken = stored_file(hdu);
    return read_pixels(fields);
}

// The same read as `data`: unscaled pixels go straight into the array (the conversion route
// would give the same values through a second copy of the whole image).
nb::object load_full_array(const ImageFields& fields) {
    return read_pixels(fields);
}

std::vector<std::uint64_t> array_axes(nb::handle array) {
    nb::object shape = array.attr("shape");
    std::vector<std::uint64_t> axes;
    for (nb::handle n : shape)
        axes.push_back(to_u64(n));
    return {axes.rbegin(), axes.rend()};
}

std::vector<std::uint64_t> axes_from_array(ArrayCache& cache,
                                           std::span<const std::uint64_t> recorded) {
    nb::object array = cached_array(cache);
    if (!array.is_valid()) return {recorded.begin(), recorded.end()};
    return array_axes(array);
}

// --- Assignment and writing -------------------------------------------------------------------

namespace {

// The file's pixels are no longer the image's: it reads, patches and decodes nothing from
// there (the session it was bound to forgets its binding), though its -TAB tables are still
// loaded from the file.
void drop_stored_place(PyImageHdu& hdu) {
    hdu.change_place(dropped_place(hdu.place()));
}

}  // namespace

SharedEdit lock_for_data_edit(const PyImageHdu& hdu) {
    return SharedEdit::lock(hdu.header.record, hdu.place().session);
}

nb::object set_data(PyImageHdu& hdu, const SharedEdit& locks, nb::handle value) {
    // Before the value is looked at: even a refused assignment forces the next rewrite, of
    // every file holding the image. The cards it changes are an edit of the header, which its
    // files no longer store as it is.
    const EditMark edit(locks, hdu.header.record->edits);
    mark_other_holders(hdu.cache, nullptr);
    if (value.is_none()) {
        drop_stored_place(hdu);
        nb::object previous = swap_cached_array(*hdu.cache, nb::object());
        hdu.axes.clear();
        sync_header_shape(hdu, {});
        return previous;
    }
    // Everything that can refuse the value runs before the HDU changes, so a refused value
    // keeps the pixels (and the file they are read from) as they were.
    nb::object array = coerce_array(value, "ImageHdu.data");
    const Bitpix pixel_type = dtype_code(array);
    std::vector<std::uint64_t> axes = array_axes(array);
    const std::optional<PixelEncoding> encoding = pixel_encoding(array);
    // The array is the image's values: the scaling cards the file would read them through go,
    // so the header shows what is written and the file reads back the values given.
    Result<void> fitted;
    {
        auto lock = lock_header(*hdu.header.record);
        fitted = fit_value_scaling_cards(hdu.header.record->header,
                                         encoding ? encoding->offset : std::nullopt);
    }
    unwrap(std::move(fitted));
    drop_stored_place(hdu);
    hdu.pixel_type = pixel_type;
    hdu.axes = std::move(axes);
    nb::object previous = swap_cached_array(*hdu.cache, std::move(array));
    sync_header_shape(hdu, hdu.axes);
    return previous;
}

namespace {

// numpy.array_equal with blank (not-a-number) pixels equal where both arrays have them.
bool same_values(nb::handle a, nb::handle b) {
    nb::dict kwargs;
    kwargs["equal_nan"] = true;
    const nb::object array_equal =
        owned(PyObject_GetAttrString(numpy_module().ptr(), "array_equal"));
    const nb::object equal = call_parking_at_exit(array_equal, nb::make_tuple(a, b), kwargs);
    return nb::bool_(equal).operator bool();
}

// The cached array against the stored pixels, 1 MiB at a time: only a C-ordered array of the
// stored type in native order can equal them byte for byte.
bool compare_raw(nb::handle array, const PixelSource& src, Bitpix type) {
    const int same_dtype = PyObject_RichCompareBool(array.attr("dtype").ptr(),
                                                    nb::str(dtype_name(type).data()).ptr(), Py_EQ);
    if (same_dtype != 1) {
        drop_ordinary_error();
        return false;
    }
    const Result<DataSource> stored = DataSource::of_file(*src.file, src.hdu_index);
    if (!stored) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
        drop_ordinary_error();
        return false;
    }
    const auto release = [&] { PyBuffer_Release(&view); };
    const auto* mem = static_cast<const std::uint8_t*>(view.buf);
    const std::uint64_t total = static_cast<std::uint64_t>(view.len);
    constexpr std::uint64_t kChunk = 1 << 20;
    Bytes chunk;
    try {
        chunk.resize(static_cast<std::size_t>(std::min(std::max(total, std::uint64_t{1}), kChunk)));
    } catch (const std::bad_alloc&) {
        release();
        return false;
    }
    for (std::uint64_t f = 0; f < total; f += kChunk) {
        const std::size_t len = static_cast<std::size_t>(std::min(total - f, kChunk));
        const std::span<std::uint8_t> dest(chunk.data(), len);
        const Result<DataSource> part = stored->slice(f, len);
        if (!part || !read_pixels_into(*part, type, false, dest) ||
            std::memcmp(dest.data(), mem + f, len) != 0) {
            release();
            return false;
        }
    }
    release();
    return true;
}

bool compare_physical(nb::handle array, const PixelSource& src, std::span<const std::uint64_t> axes,
                      Bitpix type) {
    // What the file's pixels mean under the file's own header, not the edited one.
    Result<Header> stored = src.file->header(src.hdu_index);
    if (!stored) return false;
    const Header shaped = header_with_shape(*stored, axes, type);
    nb::object fresh = read_physical_pixels(*src.file, src.hdu_index, shaped, type, axes);
    return same_values(array, fresh);
}

// A comparison that cannot be made (an array NumPy refuses to compare, a file that no
// longer reads) answers "changed", so the image is written rather than assumed saved.
template <class Compare>
bool false_on_error(Compare&& compare) {
    return trial(std::forward<Compare>(compare)).value_or(false);
}

}  // namespace

bool compare_with_source(PyImageHdu& hdu) {
    const nb::object array = cached_array(*hdu.cache);
    // A tile-compressed image is never compared with its table, decoded or not.
    if (!array.is_valid()) return !hdu.place().tiles;
    if (!hdu.place().pixel_source) return false;
    return false_on_error([&] {
        const Header h = header_with_shape(hdu.header.snapshot(), hdu.axes, hdu.pixel_type);
        if (read_image_scaling(h).is_identity()) {
            return compare_raw(array, *hdu.place().pixel_source, hdu.pixel_type);
        }
        return compare_physical(array, *hdu.place().pixel_source, hdu.axes, hdu.pixel_type);
    });
}

Header wcs_header(PyImageHdu& hdu) {
    return header_with_shape(hdu.header.snapshot(), axes_from_array(*hdu.cache, hdu.axes),
                             hdu.pixel_type);
}

// --- The Python class -------------------------------------------------------------------------

namespace {

nb::object axes_list(std::span<const std::uint64_t> axes) {
    nb::list out;
    for (const std::uint64_t n : axes)
        out.append(nb::int_(n));
    return out;
}

nb::object data_getter(PyImageHdu& self) {
    nb::object array = load_data(self);
    if (!array.is_valid()) return nb::none();
    return array;
}

// "(100, 200)", "(7)", "()": NAXIS order.
std::string shape_text(std::span<const std::uint64_t> axes) {
    std::string out = "(";
    for (std::size_t i = 0; i < axes.size(); ++i) {
        if (i != 0) out += ", ";
        out += std::to_string(axes[i]);
    }
    return out + ")";
}

std::string image_repr(PyImageHdu& self) {
    std::vector<std::uint64_t> axes;
    try {
        axes = axes_from_array(*self.cache, self.axes);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        // No axes when the array's shape cannot be read.
    }
    std::optional<std::string> name;
    {
        auto lock = lock_header(*self.header.record);
        name = self.header.record->header.get_str("EXTNAME");
    }
    const std::string dtype = debug_str(dtype_name(self.pixel_type));
    std::string_view trimmed = name ? trim_ws(*name) : std::string_view();
    if (!trimmed.empty()) {
        return "ImageHdu(name=" + debug_str(trimmed) + ", dtype=" + dtype +
               ", shape=" + shape_text(axes) + ")";
    }
    return "ImageHdu(dtype=" + dtype + ", shape=" + shape_text(axes) + ")";
}

PyObject* image_repr_slot(PyObject* self) {
    PyObject* result = nullptr;
    guard_c([&] {
        PyImageHdu& state = self_state<PyImageHdu>(self);
        SharedUse use(state);
        const std::string text = image_repr(state);
        result = nb::str(text.data(), text.size()).release().ptr();
    });
    return result;
}

PyType_Slot kImageSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(image_repr_slot)},
    {0, nullptr},
};

// --- Construction from Python -----------------------------------------------------------------

// The constructor's header: a new empty one, an independent copy of a vexlo.Header, or the
// value cards of a mapping set one by one exactly as Header.update sets them.
PyHeader header_for_new_image(nb::handle given) {
    if (!given.is_valid()) return PyHeader::new_empty();
    if (const PyHeader* other = header_handle(given)) {
        return PyHeader::from_header(other->snapshot(), false);
    }
    PyHeader handle = PyHeader::new_empty();
    nb::object view = make_header_object(handle);
    view.attr("update")(given);
    return handle;
}

constexpr auto kName = or_none<std::string>("name");
constexpr auto kNewSig = signature("ImageHdu.__new__()", kData, kHeader, kName);
constexpr auto kImageHduDoc = function_doc<kNewSig>(
    "Image HDU with lazy numpy data.\n\n"
    "Pixels of an image read from a file are read on the first access to `data` and kept. "
    "Built from an array, the HDU holds that array itself; `header` (a Header or a mapping) is "
    "copied and `name` becomes EXTNAME.");

PyImageHdu image_from_args(const Args& p) {
    const std::optional<std::string> name = p.get(kName);
    nb::object array = coerce_array(p.get(kData), "ImageHdu");
    const Bitpix pixel_type = dtype_code(array);
    std::vector<std::uint64_t> axes = array_axes(array);
    PyHeader header = header_for_new_image(p.get(kHeader));
    refuse_other_kind_cards(header.snapshot());
    // The array is the image's values, whatever scaling the given cards declare: a file written
    // with it reads them back as given.
    {
        auto lock = lock_header(*header.record);
        const std::optional<PixelEncoding> encoding = pixel_encoding(array);
        unwrap(fit_value_scaling_cards(header.record->header,
                                       encoding ? encoding->offset : std::nullopt));
    }
    if (name) {
        Result<bool> done;
        {
            auto lock = lock_header(*header.record);
            done = header.record->header.set("EXTNAME", Value::make_string(*name), std::nullopt);
        }
        if (!done) to_fits_error(done.error());
    }
    PyImageHdu state;
    state.axes = std::move(axes);
    state.header = std::move(header);
    state.cache->array = std::move(array);
    state.pixel_type = pixel_type;
    return state;
}

// --- The data property ------------------------------------------------------------------------

// A get/set descriptor rather than a property object, so that deleting the attribute gives
// the plain "property has no deleter".
PyObject* data_get_slot(PyObject* self, void*) {
    PyObject* result = nullptr;
    guard_c([&] {
        PyImageHdu& state = self_state<PyImageHdu>(self);
        auto operation = state.lock_operation();
        SharedUse use(state);
        result = data_getter(state).release().ptr();
    });
    return to_interpreter(result);
}

int data_set_slot(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "property has no deleter");
        return -1;
    }
    // Declared first so that the replaced array is released after the borrow ends: its last
    // reference may run Python code that looks at this object.
    nb::object previous;
    const bool ok = guard_c([&] {
        PyImageHdu& state = self_state<PyImageHdu>(self);
        const SharedEdit locks = lock_for_data_edit(state);
        ExclusiveUse use(state);
        previous = set_data(state, locks, value);
    });
    return ok ? 0 : -1;
}

PyGetSetDef kDataGetSet = {
    "data", data_get_slot, data_set_slot,
    "Pixel data as a numpy array.\n\n"
    "None when the image has no pixels. Arrays of files opened read-only are read-only.\n\n"
    "Replace the pixel array: assigning an array (or anything numpy.asarray accepts) makes\n"
    "it the HDU's data, neither copied nor frozen, and rewrites BITPIX, NAXIS and NAXISn;\n"
    "assigning None leaves the HDU without pixels (NAXIS = 0).",
    nullptr};

void add_data_property(nb::handle cls) {
    nb::object descr =
        nb::steal(PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(cls.ptr()), &kDataGetSet));
    if (!descr.is_valid()) throw nb::python_error();
    nb::setattr(cls, "data", descr);
}

constexpr auto kWcsSig = signature("ImageHdu.wcs()", kAltArg);
nb::object image_wcs(PyImageHdu& self, const Args& p) {
    const char32_t alt = p.get(kAltArg);
    SharedUse use(self);
    return hdu_wcs_object(unwrap(Wcs::from_header(wcs_header(self), alt)),
                          self.place().tab_file.get(),
                          "WCS has a -TAB axis, but this HDU carries no file to load the lookup "
                          "table from; read the HDU from vexlo.open, or use vexlo.Wcs(hdu.header) "
                          "for header-only inspection");
}
constexpr auto kWcsDoc = method_doc<kWcsSig>(
    "The world coordinate system of this image for the alternate description `alt`, or None.");
constexpr MethodDef<PyImageHdu> kWcs{kWcsDoc, image_wcs};

constexpr auto kMatchesSig = signature("ImageHdu.data_matches_source()");
nb::object image_data_matches_source(PyImageHdu& self, const Args&) {
    SharedUse use(self);
    return nb::bool_(compare_with_source(self));
}
constexpr auto kDataMatchesSourceDoc =
    method_doc<kMatchesSig>("Whether the cached pixel array still matches the bytes on disk.");
constexpr MethodDef<PyImageHdu> kDataMatchesSource{kDataMatchesSourceDoc,
                                                   image_data_matches_source};

nb::object make_image_class(nb::module_& m) {
    return bound_class<PyImageHdu>([&] {
        auto cls = nb::class_<PyImageHdu>(m, "ImageHdu", kImageHduDoc.doc(), nb::is_final(),
                                          nb::type_slots(kImageSlots));
        cls.def("__init__", [](PyImageHdu* self, nb::args args, nb::kwargs kwargs) {
            const Args p = parse_args(kNewSig, args, kwargs);
            new (self) PyImageHdu(image_from_args(p));
        });
        cls.def_prop_ro(
            "header",
            [](PyImageHdu& self) {
                SharedUse use(self);
                return make_header_object(self.header);
            },
            "The HDU header (see :class:`Header`).");
        cls.def_prop_ro(
            "axes",
            [](PyImageHdu& self) {
                SharedUse use(self);
                return axes_list(axes_from_array(*self.cache, self.axes));
            },
            "Image axes in **NAXIS order**: ``[NAXIS1, NAXIS2, ...]``.");
        cls.def_prop_ro(
            "bitpix",
            [](PyImageHdu& self) {
                SharedUse use(self);
                return bitpix_value(self.pixel_type);
            },
            "FITS ``BITPIX`` value (e.g. ``-32`` for ``f32``).");
        add_data_property(cls);
        add_method<PyImageHdu, kWcs>(cls);
        add_method<PyImageHdu, kDataMatchesSource>(cls);
        cls.def_prop_ro(
            "section",
            [](PyImageHdu& self) {
                SharedUse use(self);
                return make_section_object(self);
            },
            "Slicing accessor that mirrors :class:`numpy.ndarray`\n"
            "indexing. Unscaled pixels not read yet are read from the file region by region.");
        return cls;
    });
}

const Registration kImageRegistration{"ImageHdu", make_image_class};

}  // namespace

nb::object make_image_object(PyImageHdu&& state) {
    return nb::cast(std::move(state), nb::rv_policy::move);
}

PyImageHdu* image_state(nb::handle obj) {
    if (!obj.is_valid() || !nb::isinstance<PyImageHdu>(obj)) return nullptr;
    return nb::inst_ptr<PyImageHdu>(obj);
}

}  // namespace vexlo::py
