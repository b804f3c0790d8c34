/*
 * Exposes a parsed world coordinate description to Python as vexlo.Wcs. The object is built from a
 * Header read under that header's lock, and its properties and methods only read the held Wcs.
 * transform converts one point or an (N, naxis) float64 batch in either direction: the origin
 * shift goes onto the input pixels before a forward call and onto the output pixels after an
 * inverse one. repr and str both render the keyword summary from description_text. The public
 * helpers after the anonymous namespace convert the origin, alt and array arguments, and parse or
 * wrap a header's WCS, resolving -TAB axes against their file first.
 */
#include "python/wcs.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "python/arrays.hpp"
#include "python/errors.hpp"
#include "python/method.hpp"
#include "python/module.hpp"
#include "python/pixels.hpp"
#include "util/number.hpp"
#include "util/text.hpp"

namespace vexlo::py {

namespace {

// Builds the str from the exact byte range, so the view need not end in a null character.
nb::str py_text(std::string_view text) {
    return nb::str(text.data(), text.size());
}

// --- Arguments --------------------------------------------------------------------------------

// Whether the array's memory can be read in place as doubles: C order, aligned.
bool readable_in_place(nb::handle array) {
    // Checks numpy's flags object; transform copies any array that fails either test before
    // reinterpreting its memory as doubles.
    nb::object flags = nb::getattr(array, "flags");
    return nb::cast<bool>(nb::getattr(flags, "c_contiguous")) &&
           nb::cast<bool>(nb::getattr(flags, "aligned"));
}

// A C-ordered copy of a float64 array.
nb::object c_copy(nb::handle array) {
    // copy=True forces a fresh buffer even when the input already matches, so transform can write
    // the origin shift into it without touching the caller's array.
    nb::object fn = nb::getattr(numpy_module(), "array");
    return fn(array, nb::arg("dtype") = "float64", nb::arg("order") = "C", nb::arg("copy") = true);
}

// The doubles of a C-ordered float64 array; the array must outlive the span.
std::span<const double> doubles_of(const ArrayBuffer& buffer) {
    // size() is used here as an element count, not a byte count, as is the shift loop in
    // transform.
    return {reinterpret_cast<const double*>(buffer.data()), buffer.size()};
}

// Each double becomes a Python float in a new list; single-point results and crval are returned
// this way.
nb::object float_list(std::span<const double> values) {
    nb::list out;
    for (double v : values)
        out.append(nb::float_(v));
    return out;
}

// --- Transforms -------------------------------------------------------------------------------

enum class Direction { PixelToWorld, WorldToPixel };

// `coords` is the handle of the coordinates parameter, named after the direction.
nb::object transform(const Wcs& wcs, const Args& p,
                     const Arg<nb::object, Omitted::Required>& coords, Direction dir) {
    const bool forward = dir == Direction::PixelToWorld;
    const char* name = forward ? "pixel_to_world" : "world_to_pixel";
    nb::object array = p.get(coords);
    const double shift = origin_shift(p.get(kOriginArg));
    // A forward call with a nonzero shift writes the shift into the array itself, so it needs a
    // private copy. An inverse call shifts its output instead, so its input can be read in place
    // when the layout allows.
    if (!readable_in_place(array) || (forward && shift != 0.0)) array = c_copy(array);
    const std::size_t n = wcs.naxis();
    // ndim is read after the possible copy; only 1-D (one point) and 2-D (a batch) are accepted.
    const int ndim = nb::cast<int>(nb::getattr(array, "ndim"));
    if (ndim != 1 && ndim != 2) {
        raise(PyExc_ValueError, std::string(name) + ": expected a 1-D or 2-D array, got " +
                                    std::to_string(ndim) + "-D");
    }
    // Our own copy may take the input shift in place.
    if (forward && shift != 0.0) {
        // A view over the fresh copy from c_copy, so the const_cast only ever writes into memory
        // this call owns. Example: with origin=1 the shift is -1.0, so FITS pixel (1, 1) becomes
        // 0-based (0, 0) before transforming.
        ArrayBuffer buffer(array);
        double* values = reinterpret_cast<double*>(const_cast<std::uint8_t*>(buffer.data()));
        for (std::size_t i = 0; i < buffer.size(); ++i)
            values[i] += shift;
    }
    // A new view is taken after the shift so the span reads the adjusted values.
    ArrayBuffer buffer(array);
    const std::span<const double> in = doubles_of(buffer);
    // One point gives a Python list. The inverse direction subtracts the shift from the pixels it
    // returns, so with origin=1 a 0-based 4.0 comes back as 5.0.
    if (ndim == 1) {
        std::vector<double> out = unwrap(forward ? wcs.pixel_to_world(in) : wcs.world_to_pixel(in));
        if (!forward) {
            for (double& v : out)
                v -= shift;
        }
        return float_list(out);
    }
    const std::size_t rows = buffer.shape(0);
    const std::size_t cols = buffer.shape(1);
    // The points must run along rows with one column per WCS axis; a transposed batch is refused
    // with a hint instead of being guessed at.
    if (cols != n) {
        raise(PyExc_ValueError, std::string(name) + ": expected a batch of shape (N, " +
                                    std::to_string(n) + ") for a " + std::to_string(n) +
                                    "-axis WCS, got " + std::to_string(cols) +
                                    " columns; pass the transpose if the points run down the "
                                    "columns");
    }
    // The result array is made while the GIL is held, because creating a numpy array needs it; the
    // core then writes straight into its bytes through `out`.
    const std::uint64_t shape[2] = {rows, cols};
    NewArray result = new_array("float64", shape);
    const std::span<double> out(reinterpret_cast<double*>(result.bytes.data()), rows * cols);
    Result<void> done;
    {
        // Only C++ spans are touched inside this block, so the GIL can be released for the batch.
        // Any error is kept in `done` and raised by unwrap once the GIL is back.
        const GilReleased release;
        done = forward ? wcs.pixel_to_world_batch(in, out) : wcs.world_to_pixel_batch(in, out);
        // The output is shifted only when the transform succeeded.
        if (done && !forward && shift != 0.0) {
            for (double& v : out)
                v -= shift;
        }
    }
    unwrap(std::move(done));
    return result.array;
}

// --- Description text -------------------------------------------------------------------------

std::string quoted_list(const std::vector<AxisDescription>& axes, bool unit) {
    // Joins each axis's CUNIT (unit true) or CTYPE (unit false) in single quotes, separated by
    // spaces, e.g. 'RA---TAN' 'DEC--TAN'.
    std::string out;
    for (std::size_t i = 0; i < axes.size(); ++i) {
        if (i > 0) out += ' ';
        out += '\'' + (unit ? axes[i].cunit : axes[i].ctype) + '\'';
    }
    return out;
}

// Formats each value with format_real_plain, separated by single spaces.
std::string number_list(std::span<const double> values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ' ';
        // A negative CDELT times a zero PC entry is -0.0, which means 0.
        out += format_real_plain(values[i] == 0.0 ? 0.0 : values[i]);
    }
    return out;
}

// Builds the text that repr and str show. The CUNIT line appears only when at least one axis has a
// unit, and the matrix rows appear only when the matrix has n*n entries.
std::string description_text(const Wcs& w) {
    const std::size_t n = w.naxis();
    std::string out = "WCS Keywords\n\nNumber of WCS axes: " + std::to_string(n) + "\n";
    out += "CTYPE : " + quoted_list(w.axes, false) + "\n";
    bool any_unit = false;
    for (const AxisDescription& a : w.axes)
        any_unit = any_unit || !a.cunit.empty();
    if (any_unit) out += "CUNIT : " + quoted_list(w.axes, true) + "\n";
    out += "CRVAL : " + number_list(w.linear.crval) + "\n";
    out += "CRPIX : " + number_list(w.linear.crpix) + "\n";
    // Each matrix row is labelled with CD names whatever form the header used; for n=2, row 0
    // prints as "CD1_1 CD1_2 : a b".
    if (n > 0 && w.linear.matrix.size() == n * n) {
        for (std::size_t i = 0; i < n; ++i) {
            std::string names;
            for (std::size_t j = 0; j < n; ++j) {
                if (j > 0) names += ' ';
                names += "CD" + std::to_string(i + 1) + "_" + std::to_string(j + 1);
            }
            out += names + " : " +
                   number_list(std::span<const double>(w.linear.matrix).subspan(i * n, n)) + "\n";
        }
    }
    if (w.wcsname) out += "WCSNAME : '" + *w.wcsname + "'\n";
    // RADESYS is listed only for a celestial description, and EQUINOX only when one is also set.
    if (w.celestial) {
        out += "RADESYS : " + std::string(radesys_name(w.radesys)) + "\n";
        if (w.equinox) out += "EQUINOX : " + format_real_plain(*w.equinox) + "\n";
    }
    return out;
}

// --- Methods ----------------------------------------------------------------------------------

PyWcs& wcs_state(PyObject* self) {
    return self_state<PyWcs>(self);
}

constexpr auto kCelestialAxesSig = signature("Wcs.celestial_axes()");
nb::object celestial_axes(PyWcs& self, const Args&) {
    // None when there is no celestial pair; otherwise both indices are 0-based.
    if (!self.wcs.pair) return nb::none();
    return nb::make_tuple(self.wcs.pair->lon, self.wcs.pair->lat);
}
constexpr auto kCelestialAxesDoc = method_doc<kCelestialAxesSig>(
    "``(lon_axis, lat_axis)`` (0-based) of the celestial pair, or ``None`` without one.");
constexpr MethodDef<PyWcs> kCelestialAxes{kCelestialAxesDoc, celestial_axes};

constexpr auto kAxisKindsSig = signature("Wcs.axis_kinds()");
nb::object axis_kinds(PyWcs& self, const Args&) {
    // Indexed by the numeric value that axis_kind returns; a code of 7 or more falls outside the
    // table and is reported as "linear".
    static constexpr const char* kNames[] = {"longitude", "latitude", "spectral", "time",
                                             "phase",     "stokes",   "linear"};
    nb::list out;
    for (std::size_t i = 0; i < self.wcs.naxis(); ++i) {
        const auto code = static_cast<std::size_t>(self.wcs.axis_kind(i));
        out.append(nb::str(code < 7 ? kNames[code] : "linear"));
    }
    return out;
}
constexpr auto kAxisKindsDoc = method_doc<kAxisKindsSig>(
    "The kind of every axis: \"longitude\", \"latitude\", \"spectral\", \"time\", \"phase\", "
    "\"stokes\" or \"linear\".");
constexpr MethodDef<PyWcs> kAxisKinds{kAxisKindsDoc, axis_kinds};

constexpr auto kAxis = required<std::uint64_t>("axis");
constexpr auto kIsTabularSig = signature("Wcs.is_tabular()", kAxis);
nb::object is_tabular(PyWcs& self, const Args& p) {
    const std::uint64_t axis = p.get(kAxis);
    // Scans the -TAB specs linearly; an axis number past naxis matches none of them and yields
    // False.
    for (const TabAxisSpec& t : self.wcs.tab_specs) {
        if (t.axis == axis) return nb::bool_(true);
    }
    return nb::bool_(false);
}
constexpr auto kIsTabularDoc =
    method_doc<kIsTabularSig>("True when axis (0-based) is a ``-TAB`` lookup-table axis.");
constexpr MethodDef<PyWcs> kIsTabular{kIsTabularDoc, is_tabular};

constexpr auto kFootprintSig = signature("Wcs.footprint()");
nb::object footprint(PyWcs& self, const Args&) {
    // The corners arrive flat, naxis values per corner, so the row count is the size divided by n.
    // When n is 0 the division is skipped and a (0, 0) array results.
    const std::vector<double> corners = unwrap(self.wcs.footprint());
    const std::size_t n = self.wcs.naxis();
    const std::uint64_t shape[2] = {n == 0 ? 0 : corners.size() / n, n};
    NewArray result = new_array("float64", shape);
    // memcpy is skipped for an empty result, where the data pointer may be null.
    if (!corners.empty())
        std::memcpy(result.bytes.data(), corners.data(), corners.size() * sizeof(double));
    return result.array;
}
constexpr auto kFootprintDoc = method_doc<kFootprintSig>(
    "World coordinates of the image's corner pixels, shape ``(corners, naxis)``.\n\n"
    "Corners are pixel centres in Gray-code order, so consecutive rows differ in one axis; a "
    "corner that cannot be transformed is a row of NaN.");
constexpr MethodDef<PyWcs> kFootprint{kFootprintDoc, footprint};

constexpr auto kPix = required<nb::object>("pix", float64_array);
constexpr auto kPixelToWorldSig = signature("Wcs.pixel_to_world()", kPix, kOriginArg);
nb::object pixel_to_world(PyWcs& self, const Args& p) {
    return transform(self.wcs, p, kPix, Direction::PixelToWorld);
}
constexpr auto kPixelToWorldDoc = method_doc<kPixelToWorldSig>(
    "Pixel coordinates to world coordinates.\n\n"
    "`pix` is one point (naxis values; a list of floats is returned) or an ``(N, naxis)`` "
    "array (an ``(N, naxis)`` array is returned, NaN rows for points outside the projection). "
    "`origin` is 0 for 0-based pixels or 1 for FITS 1-based pixels.");
constexpr MethodDef<PyWcs> kPixelToWorld{kPixelToWorldDoc, pixel_to_world};

constexpr auto kWorld = required<nb::object>("world", float64_array);
constexpr auto kWorldToPixelSig = signature("Wcs.world_to_pixel()", kWorld, kOriginArg);
nb::object world_to_pixel(PyWcs& self, const Args& p) {
    return transform(self.wcs, p, kWorld, Direction::WorldToPixel);
}
constexpr auto kWorldToPixelDoc = method_doc<kWorldToPixelSig>(
    "World coordinates to pixel coordinates.\n\n"
    "`world` is one point or an ``(N, naxis)`` array, as for :meth:`pixel_to_world`; the "
    "pixels returned are 0-based, or 1-based with ``origin=1``.");
constexpr MethodDef<PyWcs> kWorldToPixel{kWorldToPixelDoc, world_to_pixel};

constexpr auto kPx = required<double>("px");
constexpr auto kPy = required<double>("py");
constexpr auto kPixelScaleSig = signature("Wcs.pixel_scale_at()", kPx, kPy, kOriginArg);
nb::object pixel_scale_at(PyWcs& self, const Args& p) {
    const double px = p.get(kPx);
    const double py = p.get(kPy);
    const double shift = origin_shift(p.get(kOriginArg));
    // Both coordinates get the same shift, so with origin=1 pixel (1, 1) is measured at 0-based
    // (0, 0).
    const auto scale = unwrap(self.wcs.pixel_scale_at(px + shift, py + shift));
    return nb::make_tuple(scale.first, scale.second);
}
constexpr auto kPixelScaleAtDoc = method_doc<kPixelScaleSig>(
    "Local pixel scale ``(along longitude axis, along latitude axis)`` in arcseconds per "
    "pixel at pixel ``(px, py)`` of the celestial axes.");
constexpr MethodDef<PyWcs> kPixelScaleAt{kPixelScaleAtDoc, pixel_scale_at};

constexpr auto kToHeaderSig = signature("Wcs.to_header()", kAltArg);
nb::object to_header(PyWcs& self, const Args& p) {
    const char32_t alt = p.get(kAltArg);
    Header header = unwrap(self.wcs.to_header(alt));
    // The new Header holds the cards built from the description and is tied to no file.
    return make_header_object(PyHeader::from_header(std::move(header), false));
}
constexpr auto kToHeaderDoc = method_doc<kToHeaderSig>(
    "The description as a new :class:`Header` of WCS cards for alternate code `alt`.\n\n"
    "The linear step is written as a CD matrix; NAXISn are zero placeholders to be merged into "
    "a header with the real image shape.");
constexpr MethodDef<PyWcs> kToHeader{kToHeaderDoc, to_header};

// One raw type slot serves both tp_repr and tp_str. If the guarded call throws, result stays null,
// and a null return is how a CPython slot reports an error.
PyObject* wcs_repr_slot(PyObject* self) {
    PyObject* result = nullptr;
    guard_c([&] { result = py_text(description_text(wcs_state(self).wcs)).release().ptr(); });
    return result;
}

PyType_Slot kWcsSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(wcs_repr_slot)},
    {Py_tp_str, reinterpret_cast<void*>(wcs_repr_slot)},
    {0, nullptr},
};

HeaderObject& header_argument(nb::handle obj) {
    // Accepts only Header instances; the name is used in the error message.
    return cast_instance<HeaderObject>(obj, "Header");
}
constexpr auto kHeader = required<HeaderObject&>("header", header_argument);
constexpr auto kNewSig = signature("Wcs()", kHeader, kAltArg);
constexpr auto kWcsDoc = function_doc<kNewSig>(
    "World Coordinate System for an HDU.\n\n"
    "Parsed from a :class:`Header` for the alternate description `alt` (' ' or 'A' to 'Z'). "
    "Transforms pixels (0-based by default) to world coordinates and back, one point or an "
    "``(N, naxis)`` array at a time.");

nb::object make_wcs_class(nb::module_& m) {
    return bound_class<PyWcs>([&] {
        auto cls =
            nb::class_<PyWcs>(m, "Wcs", kWcsDoc.doc(), nb::is_final(), nb::type_slots(kWcsSlots));
        // nanobind passes uninitialised storage, so the PyWcs is placement-constructed only after
        // parsing succeeds. A header without a description for `alt` raises ValueError before
        // anything is built.
        cls.def("__init__", [](PyWcs* self, nb::args args, nb::kwargs kwargs) {
            const Args p = parse_args(kNewSig, args, kwargs);
            HeaderObject& header = p.get(kHeader);
            const char32_t alt = p.get(kAltArg);
            std::optional<Wcs> wcs = parse_header_wcs(header.handle, alt);
            if (!wcs) raise(PyExc_ValueError, "header carries no WCS");
            new (self) PyWcs{std::move(*wcs)};
        });
        cls.def_prop_ro(
            "naxis", [](PyWcs& self) { return self.wcs.naxis(); },
            "Number of WCS axes (may exceed the header's NAXIS when WCSAXES says so).");
        cls.def_prop_ro(
            "ctype",
            [](PyWcs& self) {
                nb::list out;
                for (const AxisDescription& a : self.wcs.axes)
                    out.append(py_text(a.ctype));
                return out;
            },
            "CTYPE of every axis.");
        cls.def_prop_ro(
            "cunit",
            [](PyWcs& self) {
                nb::list out;
                for (const AxisDescription& a : self.wcs.axes)
                    out.append(py_text(a.cunit));
                return out;
            },
            "CUNIT of every axis (empty text without the card).");
        cls.def_prop_ro(
            "crval", [](PyWcs& self) { return float_list(self.wcs.linear.crval); },
            "Reference values, in the unit of each axis.");
        cls.def_prop_ro(
            "is_celestial", [](PyWcs& self) { return self.wcs.pair.has_value(); },
            "True when the description has a celestial axis pair.");
        cls.def_prop_ro(
            "pixel_shape",
            [](PyWcs& self) -> nb::object {
                // None when the parse saw no image shape; otherwise the stored NAXISn values as a
                // tuple of ints.
                if (!self.wcs.pixel_shape) return nb::none();
                nb::list items;
                for (std::uint64_t v : *self.wcs.pixel_shape)
                    items.append(nb::int_(v));
                return nb::tuple(items);
            },
            "``(NAXIS1, NAXIS2, ...)`` seen at parse time, or ``None`` when unknown.");
        add_method<PyWcs, kCelestialAxes>(cls);
        add_method<PyWcs, kAxisKinds>(cls);
        add_method<PyWcs, kIsTabular>(cls);
        add_method<PyWcs, kFootprint>(cls);
        add_method<PyWcs, kPixelToWorld>(cls);
        add_method<PyWcs, kWorldToPixel>(cls);
        add_method<PyWcs, kPixelScaleAt>(cls);
        add_method<PyWcs, kToHeader>(cls);
        return cls;
    });
}

const Registration kWcsRegistration{"Wcs", make_wcs_class};

}  // namespace

std::int64_t origin_argument(nb::handle obj) {
    // Only the 0..255 range is checked here; the 0/1 rule is enforced by origin_shift. So origin=2
    // passes here, then fails there with a ValueError naming the value.
    const std::int64_t v = to_i64(obj);
    if (v < 0 || v > 255)
        raise_integer_out_of_range();
    return v;
}

// The amount added to caller pixels to make them 0-based: origin 0 adds 0.0 and origin 1 adds
// -1.0.
double origin_shift(std::int64_t origin) {
    if (origin == 0) return 0.0;
    if (origin == 1) return -1.0;
    raise(PyExc_ValueError,
          "origin must be 0 (numpy/C, default) or 1 (FITS); got " + std::to_string(origin));
}

nb::object float64_array(nb::handle obj) {
    // An ndarray that is already float64 is returned as the same object, without a copy; it may
    // still be non-contiguous, which transform and rows_of handle. Anything else goes through
    // numpy.asarray.
    if (is_ndarray(obj)) {
        nb::object dtype = nb::getattr(obj, "dtype");
        if (std::string_view(nb::str(dtype).c_str()) == "float64") return nb::borrow(obj);
    }
    nb::object asarray = nb::getattr(numpy_module(), "asarray");
    return asarray(obj, nb::arg("dtype") = "float64");
}

char32_t alt_argument(nb::handle obj) {
    const std::string text = to_string(obj);
    // The string must be exactly one code point: the decoded length must cover the whole text, so
    // 'A' passes while '' and 'AB' raise. The ' ' or 'A'..'Z' range is not checked here.
    const auto [cp, len] = first_code_point(text);
    if (text.empty() || len != text.size())
        raise(PyExc_ValueError, "expected a string of length 1");
    return cp;
}

std::optional<Wcs> parse_header_wcs(const PyHeader& header, char32_t alt) {
    Result<std::optional<Wcs>> parsed;
    {
        // The header lock is held only for the parse itself; a parse error is raised by unwrap
        // after the lock is released.
        auto lock = lock_header(*header.record);
        parsed = Wcs::from_header(header.record->header, alt);
    }
    return unwrap(std::move(parsed));
}

nb::object hdu_wcs_object(std::optional<Wcs> wcs, const FitsFile* file, const char* no_file_text) {
    if (!wcs) return nb::none();
    // -TAB axes read their lookup tables from the file, so a WCS that has them cannot be made
    // without one. In that case the error text from the caller is raised as a FitsError.
    if (!wcs->tab_specs.empty()) {
        if (!file) to_fits_error(Error::wcs(no_file_text));
        Result<std::size_t> resolved;
        {
            // The GIL is released while resolve_tab reads from the file; its error is raised after
            // the GIL is reacquired.
            const GilReleased unlocked;
            resolved = wcs->resolve_tab(*file);
        }
        if (!resolved) to_fits_error(resolved.error());
    }
    return make_wcs_object(std::move(*wcs));
}

nb::object make_wcs_object(Wcs&& wcs) {
    // The Wcs is moved into a new Python-owned PyWcs.
    return nb::cast(PyWcs{std::move(wcs)}, nb::rv_policy::move);
}

}  // namespace vexlo::py
