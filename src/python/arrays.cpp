/*
 * Turns arbitrary Python objects into NumPy arrays in the machine's byte order, reads the dtype
 * facts that pick an encoding, and exposes an array's memory through the buffer protocol.
 * coerce_array returns an ndarray as it is, or passes any other object through numpy.asarray. It
 * turns an ordinary asarray failure into a TypeError that quotes that failure, then converts a
 * foreign byte order with astype. ArrayBuffer holds one Py_buffer, which plan_runs reduces to
 * outer axes and one innermost run for strided reading. The number checks share a NumpyNumberTypes
 * that loads NumPy's abstract types at most once per instance.
 */
#include "python/arrays.hpp"

#include <bit>
#include <cstdint>
#include <string>

#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/pixels.hpp"

namespace vexlo::py {

namespace {

// numpy.ndarray, fetched on first use and kept for the process.
PyObject* ndarray_type() {
    // The first lookup that succeeds is cached for every later call.
    static PyObject* cell = nullptr;
    if (cell != nullptr) return cell;
    nb::object type = owned(PyObject_GetAttrString(numpy_module().ptr(), "ndarray"));
    // The cell is set only after this check, so a failed lookup is tried again on the next call.
    if (!PyType_Check(type.ptr())) raise(PyExc_TypeError, "numpy.ndarray is not a type");
    cell = type.release().ptr();  // the reference is kept for the process
    return cell;
}

// Builds text for an error message; a failing str() or UTF-8 conversion is passed to
// drop_ordinary_error and replaced by a fixed placeholder, so building the message does not raise
// its own error.
std::string text_of(PyObject* obj) {
    nb::object s = nb::steal(PyObject_Str(obj));
    if (!s.is_valid()) {
        drop_ordinary_error();
        return "<exception str() failed>";
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (data == nullptr) {
        drop_ordinary_error();
        return "<exception str() failed>";
    }
    return std::string(data, static_cast<std::size_t>(size));
}

std::string expected_array_message(std::string_view context) {
    std::string out(context);
    out += ": expected a numpy array or an array-like sequence";
    return out;
}

char byteorder_of(nb::handle array) {
    nb::object order = nb::getattr(nb::getattr(array, "dtype"), "byteorder");
    Py_ssize_t size = 0;
    const char* text =
        PyUnicode_Check(order.ptr()) ? PyUnicode_AsUTF8AndSize(order.ptr(), &size) : nullptr;
    // A non-str byteorder leaves text null, so any value but a one-character str panics.
    if (text == nullptr || size != 1) {
        drop_ordinary_error();
        panic("numpy dtype.byteorder is not a one-character str");
    }
    return text[0];
}

// On a little-endian machine this is '<', so only '>' counts as foreign there.
constexpr char kNativeOrder = std::endian::native == std::endian::little ? '<' : '>';

// '=' is native, and '|' marks a dtype with no byte order, such as a one-byte integer.
bool native_order(char byteorder) {
    return byteorder == '=' || byteorder == '|' || byteorder == kNativeOrder;
}

nb::object to_native_order(nb::handle array, std::string_view context) {
    nb::object dtype = nb::getattr(array, "dtype");
    // newbyteorder("=") keeps the element type but stores it in native order; copy=False lets
    // astype skip copying when no conversion is needed.
    nb::object native = dtype.attr("newbyteorder")("=");
    nb::dict kwargs;
    kwargs["copy"] = false;
    nb::object converted = call_astype(array, native, kwargs);
    if (!is_ndarray(converted)) raise_byte_order_error(context);
    return converted;
}

}  // namespace

bool is_ndarray(nb::handle obj) {
    // PyObject_IsInstance returns -1 with an exception set; that exception is rethrown instead of
    // being read as false.
    const int r = PyObject_IsInstance(obj.ptr(), ndarray_type());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object coerce_array(nb::handle obj, std::string_view context) {
    nb::object array;
    if (is_ndarray(obj)) {
        array = nb::borrow(obj);
    } else {
        nb::object asarray = nb::getattr(numpy_module(), "asarray");
        // NumPy may let the lock go as it fills a large array (see call_astype).
        PyObject* result = parking_at_exit(
            [&] { return PyObject_CallFunctionObjArgs(asarray.ptr(), obj.ptr(), nullptr); });
        if (result == nullptr) {
            // A stop or memory running out is no sign of a value NumPy cannot take.
            if (!pending_error_is_ordinary()) throw nb::python_error();
            // The pending error is taken off and normalized so that its value is an exception
            // instance whose type name and str() can be read.
            PyObject* type = nullptr;
            PyObject* value = nullptr;
            PyObject* trace = nullptr;
            PyErr_Fetch(&type, &value, &trace);
            PyErr_NormalizeException(&type, &value, &trace);
            nb::object first_type = nb::steal(type);
            nb::object first = nb::steal(value);
            nb::object first_trace = nb::steal(trace);
            std::string message = expected_array_message(context);
            message += " (";
            // For context "data" this yields e.g. "data: expected a numpy array or an array-like
            // sequence (ValueError: ...)".
            message += first_type.is_valid() ? type_name_of(first) : std::string("Exception");
            message += ": ";
            message += first.is_valid() ? text_of(first.ptr()) : std::string();
            message += ')';
            raise(PyExc_TypeError, std::move(message));
        }
        array = nb::steal(result);
        // Whatever asarray returns is still checked, and anything that is not an ndarray is
        // refused.
        if (!is_ndarray(array)) raise(PyExc_TypeError, expected_array_message(context));
    }
    // Native-order arrays are returned without conversion or copy.
    if (native_order(byteorder_of(array))) return array;
    return to_native_order(array, context);
}

// NumPy lets the lock go as it copies a large array into another byte order: a daemon thread
// the exiting interpreter ends there must not unwind through the frames above.
nb::object call_astype(nb::handle array, nb::handle dtype, nb::handle kwargs) {
    return call_parking_at_exit(nb::getattr(array, "astype"), nb::make_tuple(nb::borrow(dtype)),
                                kwargs);
}

void raise_byte_order_error(std::string_view context) {
    std::string message(context);
    message += ": byte-order conversion failed";
    raise(PyExc_TypeError, std::move(message));
}

bool DtypeInfo::native() const {
    return native_order(byteorder);
}

DtypeInfo dtype_info(nb::handle array) {
    nb::object dtype = nb::getattr(array, "dtype");
    DtypeInfo info;
    nb::object kind = nb::getattr(dtype, "kind");
    Py_ssize_t size = 0;
    const char* text =
        PyUnicode_Check(kind.ptr()) ? PyUnicode_AsUTF8AndSize(kind.ptr(), &size) : nullptr;
    if (text == nullptr || size != 1) {
        drop_ordinary_error();
        panic("numpy dtype.kind is not a one-character str");
    }
    info.kind = text[0];
    // PyLong_AsLongLong returns -1 on failure, which the negative check catches together with a
    // real negative size.
    const long long itemsize = PyLong_AsLongLong(nb::getattr(dtype, "itemsize").ptr());
    if (itemsize < 0) {
        drop_ordinary_error();
        panic("numpy dtype.itemsize is not a non-negative int");
    }
    info.itemsize = static_cast<std::size_t>(itemsize);
    info.byteorder = byteorder_of(array);
    return info;
}

// ---- ArrayBuffer ----

ArrayBuffer::ArrayBuffer(nb::handle array) {
    // PyBUF_RECORDS_RO asks for a read-only view with strides; held_ is set only after success, so
    // the destructor releases only an acquired buffer.
    if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_RECORDS_RO) != 0) throw nb::python_error();
    held_ = true;
    // The dimension cap matches the fixed arrays that plan_runs fills.
    if (view_.ndim < 0 || view_.ndim > detail::RunPlan::kMaxDims) {
        panic("array buffer with " + std::to_string(view_.ndim) + " dimensions");
    }
    if (view_.ndim > 0 && (view_.shape == nullptr || view_.strides == nullptr)) {
        panic("array buffer without shape or strides");
    }
}

// The moved-from object loses held_, so the buffer is released exactly once.
ArrayBuffer::ArrayBuffer(ArrayBuffer&& other) noexcept : view_(other.view_), held_(other.held_) {
    other.held_ = false;
    other.view_ = Py_buffer{};
}

ArrayBuffer::~ArrayBuffer() {
    if (held_) PyBuffer_Release(&view_);
}

std::size_t ArrayBuffer::size() const {
    // A zero-length axis makes the product 0; no axes leaves 1.
    std::size_t n = 1;
    for (int i = 0; i < view_.ndim; ++i)
        n *= static_cast<std::size_t>(view_.shape[i]);
    return n;
}

// Example: C-order float64 of shape (3,1,4), strides (32,32,8): the unit axis is dropped, run=4 at
// stride 8, and the outer stride 32 equals 8*4, so run becomes 12 with no outer axes. Shape (4,3)
// with strides (8,32) keeps one outer axis, because 8 is not 32*3.
detail::RunPlan detail::plan_runs(const ArrayBuffer& array) {
    RunPlan plan;
    const int ndim = array.ndim();
    for (int i = 0; i < ndim; ++i) {
        // The returned plan keeps run 0, so callers visit nothing.
        if (array.shape(i) == 0) return plan;  // no elements
    }
    std::size_t shape[RunPlan::kMaxDims];
    std::ptrdiff_t stride[RunPlan::kMaxDims];
    int n = 0;
    for (int i = 0; i < ndim; ++i) {
        if (array.shape(i) == 1) continue;  // a unit axis never moves
        shape[n] = array.shape(i);
        stride[n] = array.stride(i);
        ++n;
    }
    // Every axis was unit length or the array has no dimensions: a single element.
    if (n == 0) {
        plan.run = 1;
        plan.run_stride = static_cast<std::ptrdiff_t>(array.itemsize());
        return plan;
    }
    plan.run = shape[n - 1];
    plan.run_stride = stride[n - 1];
    --n;
    // An outer axis that steps exactly over the whole run extends it.
    while (n > 0 && stride[n - 1] == plan.run_stride * static_cast<std::ptrdiff_t>(plan.run)) {
        plan.run *= shape[n - 1];
        --n;
    }
    for (int i = 0; i < n; ++i) {
        plan.outer_shape[i] = shape[i];
        plan.outer_stride[i] = stride[i];
    }
    plan.outer = n;
    return plan;
}

namespace {

bool is_instance(nb::handle x, nb::handle type) {
    const int r = PyObject_IsInstance(x.ptr(), type.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

}  // namespace

void NumpyNumberTypes::load() {
    // A valid generic marks both lookups as done.
    if (generic.is_valid()) return;
    const nb::handle numpy = numpy_module();
    generic = numpy.attr("generic");
    complexfloating = numpy.attr("complexfloating");
}

bool is_complex_number(nb::handle x, NumpyNumberTypes& types) {
    // A Python float is never complex; an array answers by its dtype kind, and other objects by
    // NumPy's complexfloating.
    if (PyComplex_Check(x.ptr())) return true;
    if (PyFloat_Check(x.ptr())) return false;
    if (is_ndarray(x)) return dtype_info(x).kind == 'c';
    types.load();
    return is_instance(x, types.complexfloating);
}

bool double_holds_number(nb::handle x, double v, NumpyNumberTypes& types) {
    // NaN (v != v) and Python floats are taken as held, as are objects that are not NumPy scalars.
    if (PyFloat_Check(x.ptr()) || v != v) return true;
    if (!is_ndarray(x)) {
        types.load();
        if (!is_instance(x, types.generic)) return true;
    }
    const nb::object held = nb::steal(PyFloat_FromDouble(v));
    if (!held.is_valid()) throw nb::python_error();
    // The item must compare equal to float(v); a NumPy long double wider than a double can fail
    // this.
    const int same = PyObject_RichCompareBool(x.ptr(), held.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same == 1;
}

}  // namespace vexlo::py
