// vexlo.ImageBuilder, vexlo.BinTableBuilder and vexlo.AsciiTableBuilder, the function
// image(), and the image encoding shared with the image HDU class.
#include "python/builders.hpp"

#include <Python.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "data/dispatch.hpp"
#include "data/strided.hpp"
#include "hdu/image.hpp"
#include "header/card.hpp"
#include "python/args.hpp"
#include "python/arrays.hpp"
#include "python/errors.hpp"
#include "python/header.hpp"
#include "python/method.hpp"
#include "python/module.hpp"
#include "python/params.hpp"
#include "util/cast.hpp"
#include "util/debug.hpp"
#include "util/text.hpp"

namespace vexlo::py {

namespace {

constexpr std::size_t kCardLen = 80;

// ---- pixels ----

const char* const kUnsupportedImageDtype =
    "image: unsupported numpy dtype (expected "
    "bool/int8/uint8/int16/uint16/int32/uint32/int64/uint64/float32/float64)";

// The array's pixels encoded into `out`, exactly their number times their width.
void encode_into(const ArrayBuffer& buffer, const PixelEncoding& encoding,
                 std::span<std::uint8_t> out) {
    // The pixel width follows from the FITS type alone, e.g. 2 bytes for a 16-bit type, so an
    // array whose element size differs would be read with the wrong stride into each element and
    // is refused before any byte is copied.
    const std::size_t width = static_cast<std::size_t>(bytes_per_pixel(encoding.bitpix));
    ensure(buffer.itemsize() == width, "array element size differs from its pixel type");
    // HostPixels takes the plan's layout (a contiguous run, its stride and the outer shape and
    // strides) as plain values and the raw base pointer, so the encoder below reads the pixels
    // without touching any Python object while the lock is released.
    const detail::RunPlan plan = detail::plan_runs(buffer);
    HostPixels host;
    host.base = buffer.data();
    host.run = plan.run;
    host.run_stride = plan.run_stride;
    // outer_shape and outer_stride point at arrays with plan.outer valid entries; only those are
    // copied.
    host.outer_shape.assign(plan.outer_shape, plan.outer_shape + plan.outer);
    host.outer_stride.assign(plan.outer_stride, plan.outer_stride + plan.outer);
    // The buffer view keeps the array's memory alive while the lock is released.
    unwrap(without_gil([&] { return encode_host_pixels(host, width, encoding.flip, out); }));
}

// The pixels of an image array in `Storage` (Bytes or EncodedBytes) and its finished header:
// coerce_array with the context "image", the dtype's encoding, the mandatory cards checked
// against the pixels, then the user's cards.
template <class Storage, class Allocate>
std::pair<Header, Storage> encode_image(nb::handle data, bool primary, Header user,
                                        Allocate allocate) {
    // Anything numpy.asarray accepts arrives here as an array; an unsupported dtype passes this
    // step and is refused just below with the fixed TypeError text.
    const nb::object array = coerce_array(data, "image");
    const std::optional<PixelEncoding> encoding = pixel_encoding(array);
    if (!encoding) raise(PyExc_TypeError, kUnsupportedImageDtype);

    Storage pixels;
    std::vector<std::uint64_t> axes;
    {
        const ArrayBuffer buffer(array);
        // Shapes are reversed so that NAXIS1 is the last NumPy axis: a NumPy shape (3, 4) gives
        // axes [4, 3], i.e. NAXIS1 = 4 and NAXIS2 = 3.
        for (int i = buffer.ndim() - 1; i >= 0; --i)
            axes.push_back(buffer.shape(i));
        // The buffer is exactly pixel count times width, unpadded: a 3x4 int16 array needs 12 * 2
        // = 24 bytes.
        pixels = allocate(buffer.size() * bytes_per_pixel(encoding->bitpix));
        encode_into(buffer, *encoding, std::span<std::uint8_t>(pixels.data(), pixels.size()));
    }

    // An array without axes holds one pixel where its header would declare none.
    unwrap(check_image_has_axes(axes, pixels.size() / bytes_per_pixel(encoding->bitpix)));
    // The pixels are only borrowed to check the mandatory header against them; the header is then
    // moved out and the ImageHdu dropped, while `pixels` keeps ownership of the data that is
    // returned.
    ImageHdu built =
        unwrap(ImageHdu::create_borrowed(unwrap(image_header(encoding->bitpix, axes, primary)),
                                         ByteSpan(pixels.data(), pixels.size())));
    Header header = std::move(built.header);

    // The user's scaling cards are fitted before the merge, so an offset dtype keeps its own BZERO
    // and BSCALE and a float image carries none of the user's BZERO, BSCALE or BLANK.
    unwrap(fit_user_scaling_cards(user, encoding->bitpix, encoding->offset));
    merge_user_header(header, user);
    return {std::move(header), std::move(pixels)};
}

// ---- classes ----

template <class T>
PyObject* builder_repr(PyObject* self, const char* name) {
    // guard_c turns a C++ failure into a Python error; `result` then stays null, which tells
    // Python the repr failed.
    PyObject* result = nullptr;
    guard_c([&] {
        const T& b = *nb::inst_ptr<T>(self);
        // The size shown is the unpadded data length, e.g. "ImageBuilder(<24 bytes>)" for a 3x4
        // int16 image.
        const std::string text =
            std::string(name) + "(<" + std::to_string(b.hdu.data.size()) + " bytes>)";
        result = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
    return result;
}

PyObject* image_builder_repr(PyObject* self) {
    return builder_repr<PyImageBuilder>(self, "ImageBuilder");
}
PyObject* bintable_builder_repr(PyObject* self) {
    return builder_repr<PyBinTableBuilder>(self, "BinTableBuilder");
}
PyObject* ascii_table_builder_repr(PyObject* self) {
    return builder_repr<PyAsciiTableBuilder>(self, "AsciiTableBuilder");
}

// Each slot table ends with the {0, nullptr} entry the type-creation API requires; repr is the
// only slot set.
PyType_Slot kImageBuilderSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(image_builder_repr)},
    {0, nullptr},
};
PyType_Slot kBinTableBuilderSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(bintable_builder_repr)},
    {0, nullptr},
};
PyType_Slot kAsciiTableBuilderSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(ascii_table_builder_repr)},
    {0, nullptr},
};

nb::object make_image_builder_class(nb::module_& m) {
    return bound_class<PyImageBuilder>([&] {
        // The class is final, so no Python subclass can be made of it, and its only constructor is
        // make_image_builder.
        return nb::class_<PyImageBuilder>(
            m, "ImageBuilder",
            "Opaque image HDU spec produced by :func:`image`.\n\n"
            "Holds the finished header and big-endian data; pass it to :func:`write` or\n"
            "append it to a :class:`FitsFile`. It never changes, so it can be written any\n"
            "number of times.",
            nb::is_final(), nb::type_slots(kImageBuilderSlots));
    });
}

nb::object make_bintable_builder_class(nb::module_& m) {
    return bound_class<PyBinTableBuilder>([&] {
        return nb::class_<PyBinTableBuilder>(
            m, "BinTableBuilder",
            "Opaque BINTABLE HDU spec produced by :func:`bintable`.\n\n"
            "Also the result of :func:`compressed_image`. Holds the finished header, rows and\n"
            "heap; pass it to :func:`write` or append it to a :class:`FitsFile`.",
            nb::is_final(), nb::type_slots(kBinTableBuilderSlots));
    });
}

nb::object make_ascii_table_builder_class(nb::module_& m) {
    return bound_class<PyAsciiTableBuilder>([&] {
        return nb::class_<PyAsciiTableBuilder>(
            m, "AsciiTableBuilder",
            "Opaque ASCII TABLE HDU spec produced by :func:`ascii_table`.\n\n"
            "Holds the finished header and text rows; pass it to :func:`write` or append it\n"
            "to a :class:`FitsFile`.",
            nb::is_final(), nb::type_slots(kAsciiTableBuilderSlots));
    });
}

const Registration kImageBuilderRegistration{"ImageBuilder", make_image_builder_class};
const Registration kBinTableBuilderRegistration{"BinTableBuilder", make_bintable_builder_class};
const Registration kAsciiTableBuilderRegistration{"AsciiTableBuilder",
                                                  make_ascii_table_builder_class};

template <class T>
const T* held_builder(nb::handle obj) {
    // inst_ready rejects an instance whose C++ value is not constructed, so inst_ptr is never read
    // from uninitialised storage.
    if (!nb::isinstance<T>(obj) || !nb::inst_ready(obj)) return nullptr;
    return nb::inst_ptr<T>(obj);
}

// ---- image() ----

constexpr auto kPrimary = optional<bool>("primary", true);

// `primary` defaults to true; false produces the mandatory cards of an IMAGE extension instead.
nb::object py_image(const Args& p) {
    const bool primary = p.get(kPrimary);
    return make_image_builder(build_image_hdu(p.get(kData), p.get(kHeader), primary));
}

constexpr auto kImageSig = signature("image()", kData, kHeader, kPrimary);
constexpr auto kImageDoc = function_doc<kImageSig>(
    "Build an image HDU from an array.\n\n"
    "``data`` is a NumPy array or anything ``numpy.asarray`` accepts, of dtype bool, int8,\n"
    "uint8, int16, uint16, int32, uint32, int64, uint64, float32 or float64. NAXIS1 is the\n"
    "last NumPy axis. Unsigned 16/32/64-bit and signed 8-bit data are stored with the BZERO\n"
    "offset convention. ``header`` (a Header or a mapping) adds cards; structural cards are\n"
    "always computed. ``primary=False`` makes an IMAGE extension.");
constexpr FunctionDef kImage{kImageDoc, py_image};
const Registration kImageRegistration{"image",
                                      [](nb::module_& m) { return make_function<kImage>(m); }};

}  // namespace

// ---- builder objects ----

nb::object make_image_builder(EncodedHdu&& hdu) {
    // rv_policy::move move-constructs the struct into the new Python instance, so the HDU's header
    // and data buffers are moved, not copied.
    return nb::cast(PyImageBuilder{std::move(hdu)}, nb::rv_policy::move);
}

nb::object make_bintable_builder(OwnedHdu&& hdu) {
    return nb::cast(PyBinTableBuilder{std::move(hdu)}, nb::rv_policy::move);
}

nb::object make_ascii_table_builder(OwnedHdu&& hdu) {
    return nb::cast(PyAsciiTableBuilder{std::move(hdu)}, nb::rv_policy::move);
}

// The header pointer and data view point into the Python object, so the BuilderRef is valid only
// while `obj` is alive.
std::optional<BuilderRef> builder_of(nb::handle obj) {
    if (const PyImageBuilder* b = held_builder<PyImageBuilder>(obj)) {
        return BuilderRef{BuilderKind::Image, &b->hdu.header, b->hdu.data.view()};
    }
    if (const PyBinTableBuilder* b = held_builder<PyBinTableBuilder>(obj)) {
        return BuilderRef{BuilderKind::BinTable, &b->hdu.header, b->hdu.data};
    }
    if (const PyAsciiTableBuilder* b = held_builder<PyAsciiTableBuilder>(obj)) {
        return BuilderRef{BuilderKind::AsciiTable, &b->hdu.header, b->hdu.data};
    }
    return std::nullopt;
}

// ---- image encoding ----

std::optional<PixelEncoding> pixel_encoding(nb::handle array) {
    const DtypeInfo d = dtype_info(array);
    // A non-native byte order such as '>i4' yields none, which encode_image reports as an
    // unsupported dtype.
    if (!d.native()) return std::nullopt;
    const std::optional<DtypePixel> p = pixel_of_dtype(d.kind, d.itemsize);
    if (!p) return std::nullopt;
    if (!p->offset) return PixelEncoding{p->bitpix, 0, std::nullopt};
    // Under the FITS offset convention the flip turns an unsigned value into the signed value the
    // pixel type stores: uint16 40000 (0x9C40) XOR 0x8000 is 7232, and 7232 + BZERO 32768 gives
    // 40000 back.
    return PixelEncoding{p->bitpix, flip_mask(p->bitpix), standard_offset(p->bitpix)};
}

OwnedHdu encode_image_array(nb::handle data, bool primary, Header user) {
    // The record keeps its data as a cleared list of bytes: the clearing, a pass over all of
    // it, runs without the interpreter lock.
    auto [header, pixels] = encode_image<Bytes>(data, primary, std::move(user), [](std::size_t n) {
        return without_gil([n] { return encode_buffer_of(n); });
    });
    return OwnedHdu{std::move(header), std::move(pixels)};
}

Header image_user_header(nb::handle header) {
    // An invalid handle (header omitted or None) gives an empty Header, so the computed mandatory
    // cards stand alone.
    return header.is_valid() ? header_from_py(header) : Header();
}

void refuse_other_kind_cards(const Header& user) {
    if (std::optional<std::string> refusal = image_user_header_refusal(user)) {
        raise(PyExc_ValueError, std::move(*refusal));
    }
}

EncodedHdu build_image_hdu(nb::handle data, nb::handle header, bool primary) {
    // The user cards are converted and checked before the array is touched, so a bad header fails
    // before any pixel work.
    Header user = image_user_header(header);
    refuse_other_kind_cards(user);
    auto [cards, pixels] = encode_image<EncodedBytes>(
        data, primary, std::move(user), [](std::size_t n) { return EncodedBytes::of_size(n); });
    return EncodedHdu{std::move(cards), std::move(pixels)};
}

// ---- character cells ----

std::string str_bytes(nb::handle obj) {
    if (!PyUnicode_Check(obj.ptr())) raise_not_instance(obj, "str");
    Py_ssize_t size = 0;
    // The fast path fails only for a str that UTF-8 cannot encode, such as one with lone
    // surrogates; that error is dropped and the slower encoding below retries.
    if (const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size)) {
        return std::string(data, static_cast<std::size_t>(size));
    }
    drop_ordinary_error();
    // "surrogatepass" writes each lone surrogate as its three UTF-8-form bytes, all non-ASCII, so
    // a later ASCII check refuses them instead of this conversion failing.
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(obj.ptr(), "utf-8", "surrogatepass"));
    if (!bytes.is_valid()) throw nb::python_error();
    const nb::bytes raw = nb::borrow<nb::bytes>(bytes);
    return std::string(raw.c_str(), raw.size());
}

bool is_byte_text(nb::handle obj) {
    // PyBytes_Check accepts subclasses, which is how numpy.bytes_ counts as byte text.
    return PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr());
}

std::optional<std::string> text_cell(nb::handle obj) {
    // str is tested first and goes through str_bytes; bytes and bytearray are copied byte for
    // byte.
    if (PyUnicode_Check(obj.ptr())) return str_bytes(obj);
    if (PyBytes_Check(obj.ptr())) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(obj.ptr(), &data, &size) != 0) throw nb::python_error();
        return std::string(data, static_cast<std::size_t>(size));
    }
    if (PyByteArray_Check(obj.ptr())) {
        const char* data = PyByteArray_AsString(obj.ptr());
        if (data == nullptr) throw nb::python_error();
        return std::string(data, static_cast<std::size_t>(PyByteArray_Size(obj.ptr())));
    }
    return std::nullopt;
}

std::optional<std::size_t> sequence_length(nb::handle obj) {
    // A str is excluded because the sequence protocol would see it as a sequence of characters.
    if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) return std::nullopt;
    const Py_ssize_t n = PySequence_Size(obj.ptr());
    // A length that cannot be read is treated as "not a sequence": the ordinary error is cleared
    // and none is returned.
    if (n < 0) {
        drop_ordinary_error();
        return std::nullopt;
    }
    return static_cast<std::size_t>(n);
}

std::optional<std::size_t> column_sequence_length(nb::handle obj) {
    if (is_byte_text(obj)) return std::nullopt;
    return sequence_length(obj);
}

nb::object sequence_item(nb::handle seq, std::size_t i) {
    PyObject* item = PySequence_GetItem(seq.ptr(), static_cast<Py_ssize_t>(i));
    if (item == nullptr) {
        drop_ordinary_error();
        return nb::object();
    }
    return nb::steal(item);
}

nb::object integer_item(nb::handle x) {
    // Floats and their subclasses are refused up front; bool passes the index protocol, so True
    // gives 1.
    if (PyFloat_Check(x.ptr()) || !PyIndex_Check(x.ptr())) return nb::object();
    PyObject* index = PyNumber_Index(x.ptr());
    // A failed conversion clears its ordinary error and returns the resulting empty object.
    if (index == nullptr) drop_ordinary_error();
    return nb::steal(index);
}

bool double_holds_integer(double held, nb::handle integer) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // A value within 64 bits is compared directly, but only when a double can hold it exactly:
    // 2**53 + 1 would round to 2**53 as a double, so it gives false.
    if (overflow == 0)
        return double_holds_exactly(std::int64_t{v}) && static_cast<double>(v) == held;
    // Beyond 64 bits the double is converted back to an int and compared; inf and nan give false
    // first, since they have no int form.
    if (!std::isfinite(held)) return false;
    const nb::object back = nb::steal(PyLong_FromDouble(held));
    if (!back.is_valid()) throw nb::python_error();
    const int same = PyObject_RichCompareBool(back.ptr(), integer.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same == 1;
}

nb::dict dict_argument(nb::handle obj) {
    // Both forms accept dict subclasses and differ only in the wording of their TypeError.
    if (!PyDict_Check(obj.ptr())) raise_required_instance(obj, "dict");
    return nb::borrow<nb::dict>(obj);
}

nb::dict optional_dict_argument(nb::handle obj) {
    if (!PyDict_Check(obj.ptr())) raise_not_instance(obj, "dict");
    return nb::borrow<nb::dict>(obj);
}

DictItems::DictItems(const nb::dict& dict) : items_(nb::steal(PyDict_Items(dict.ptr()))) {
    // PyDict_Items builds a new list of pairs, so later edits to the dict do not change what is
    // walked.
    if (!items_.is_valid()) throw nb::python_error();
}

std::optional<std::string> option_text(const std::optional<nb::dict>& options, nb::handle key) {
    if (!options) return std::nullopt;
    // The lookup goes through the object's own `get`, and a stored None counts the same as a
    // missing key.
    const nb::object found = options->attr("get")(key);
    if (found.is_none()) return std::nullopt;
    return to_string(found);
}

}  // namespace vexlo::py
