// vexlo.FitsDiff and vexlo.diff(): the comparison of two files, wrapped as an immutable result.
#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "compression/reader.hpp"
#include "diff/engine.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/method.hpp"
#include "python/module.hpp"

namespace vexlo::py {

namespace {

// Per-object state of the Python class FitsDiff: diff() moves the one FitsDiff into it, and every
// property, method and slot below only reads it.
struct PyFitsDiff {
    FitsDiff result;  // never changed after creation
};

// Built from pointer and length, so the whole report reaches Python, including any embedded NUL
// bytes.
nb::str to_str(const std::string& text) {
    return nb::str(text.data(), text.size());
}

// write_report writes into the caller's string; an empty result leaves an empty str.
std::string report_text(const FitsDiff& d) {
    std::string out;
    d.write_report(out);
    return out;
}

// ---- members ----

constexpr auto kIndicesSig = signature("FitsDiff.diff_hdu_indices()");
// The list keeps the order that differing_indices() yields, one Python int per index.
nb::object diff_hdu_indices(PyFitsDiff& self, const Args&) {
    nb::list out;
    for (const std::uint64_t k : self.result.differing_indices())
        out.append(nb::int_(k));
    return out;
}
constexpr auto kIndicesDoc = method_doc<kIndicesSig>(
    "Return the index of every compared HDU with a difference.\n\n"
    "Ascending; 0 is the primary HDU.");
constexpr MethodDef<PyFitsDiff> kIndices{kIndicesDoc, diff_hdu_indices};

constexpr auto kReportSig = signature("FitsDiff.report()");
nb::object report(PyFitsDiff& self, const Args&) {
    return to_str(report_text(self.result));
}
constexpr auto kReportDoc = method_doc<kReportSig>(
    "Render the differences as text.\n\n"
    "The same text as ``str(diff)``.");
constexpr MethodDef<PyFitsDiff> kReport{kReportDoc, report};

// Raw tp_str slot: if guard_c catches a failure, the Python error is set and result stays null,
// which tells the interpreter the call failed. release() hands the new reference over to the
// caller.
PyObject* diff_str(PyObject* self) {
    PyObject* result = nullptr;
    guard_c(
        [&] { result = to_str(report_text(self_state<PyFitsDiff>(self).result)).release().ptr(); });
    return result;
}

// For n_a = 3, n_b = 2 with differences, the text is "FitsDiff(hdu_counts=(3, 2),
// identical=false)".
PyObject* diff_repr(PyObject* self) {
    PyObject* result = nullptr;
    guard_c([&] {
        const FitsDiff& d = self_state<PyFitsDiff>(self).result;
        const std::string text = "FitsDiff(hdu_counts=(" + std::to_string(d.n_a) + ", " +
                                 std::to_string(d.n_b) +
                                 "), identical=" + (d.identical() ? "true" : "false") + ")";
        result = to_str(text).release().ptr();
    });
    return result;
}

// True when differences were found, so `if vexlo.diff(a, b):` reads naturally.
int diff_bool(PyObject* self) {
    // Stays -1 when guard_c reports a failure, which is the nb_bool slot's error return.
    int result = -1;
    guard_c([&] { result = self_state<PyFitsDiff>(self).result.identical() ? 0 : 1; });
    return result;
}

// The {0, nullptr} entry ends the slot list and must stay last.
PyType_Slot kDiffSlots[] = {
    {Py_tp_str, reinterpret_cast<void*>(diff_str)},
    {Py_tp_repr, reinterpret_cast<void*>(diff_repr)},
    {Py_nb_bool, reinterpret_cast<void*>(diff_bool)},
    {0, nullptr},
};

// Built through bound_class. is_final prevents Python subclasses, and every attribute only reads
// the stored result.
nb::object make_fits_diff_class(nb::module_& m) {
    return bound_class<PyFitsDiff>([&] {
        auto cls = nb::class_<PyFitsDiff>(
            m, "FitsDiff",
            "Result of comparing two FITS files. See :func:`diff`.\n\n"
            "Immutable; refers to neither file. ``bool(result)`` is true when differences\n"
            "were found, and ``str(result)`` is the text report.",
            nb::is_final(), nb::type_slots(kDiffSlots));
        add_property<PyFitsDiff>(
            cls, "identical", [](const PyFitsDiff& d) { return nb::bool_(d.result.identical()); },
            "True when both files have the same number of HDUs and no\n"
            "compared HDU differs.");
        add_property<PyFitsDiff>(
            cls, "hdu_counts",
            [](const PyFitsDiff& d) {
                return nb::make_tuple(nb::int_(d.result.n_a), nb::int_(d.result.n_b));
            },
            "HDU counts of the two files, as ``(n_a, n_b)``. When the\n"
            "counts differ, only the first ``min(n_a, n_b)`` HDUs are compared.");
        add_property<PyFitsDiff>(
            cls, "diff_hdu_count",
            [](const PyFitsDiff& d) { return nb::int_(d.result.differing_count()); },
            "Number of compared HDUs with a reported difference.");
        add_method<PyFitsDiff, kIndices>(cls);
        add_method<PyFitsDiff, kReport>(cls);
        return cls;
    });
}

const Registration kFitsDiffRegistration{"FitsDiff", make_fits_diff_class};

// ---- diff() ----

// A sequence of str, never a str itself (which would read as its characters).
std::vector<std::string> to_keyword_list(nb::handle obj) {
    // Checked before the sequence test because a str is itself a sequence: "DATE" would otherwise
    // become four one-letter keywords.
    if (PyUnicode_Check(obj.ptr()))
        raise(PyExc_TypeError, "a sequence of str is expected, not a str");
    if (!PySequence_Check(obj.ptr())) raise_not_instance(obj, "Sequence");
    const Py_ssize_t n = PySequence_Size(obj.ptr());
    // A negative size means the object refused len() and left a Python error set.
    if (n < 0) throw nb::python_error();
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // PySequence_GetItem returns a new reference, which steal takes over; a null comes with
        // the error already set.
        nb::object item = nb::steal(PySequence_GetItem(obj.ptr(), i));
        if (!item.is_valid()) throw nb::python_error();
        out.push_back(to_string(item));
    }
    return out;
}

constexpr auto kA = required<std::string>("a", to_path);
constexpr auto kB = required<std::string>("b", to_path);
// With both tolerances at 0, |a - b| <= 0 holds only for exactly equal numbers.
constexpr auto kRtol = keyword_only(optional<double>("rtol", 0.0));
constexpr auto kAtol = keyword_only(optional<double>("atol", 0.0));
constexpr auto kMaxDiffs = keyword_only(optional<std::uint64_t>("max_diffs", 10));
// None, or the argument left out, keeps the DiffOptions default list of ignored keywords.
constexpr auto kIgnoreKeywords =
    keyword_only(or_none<std::vector<std::string>>("ignore_keywords", to_keyword_list));
constexpr auto kDiffSig = signature("diff()", kA, kB, kRtol, kAtol, kMaxDiffs, kIgnoreKeywords);
nb::object diff(const Args& p) {
    // Every argument converts before either file is touched.
    const std::string a = p.get(kA);
    const std::string b = p.get(kB);
    DiffOptions options;
    // The comparison engine receives decompression as a function pointer.
    options.decompress = &decompress;
    options.rtol = p.get(kRtol);
    options.atol = p.get(kAtol);
    options.max_diffs = p.get(kMaxDiffs);
    // An empty sequence still replaces the default, so then no keyword is ignored.
    if (auto keywords = p.get(kIgnoreKeywords)) {
        options.ignore_keywords = std::move(*keywords);
    }
    // The immediately invoked lambda scopes GilReleased, so the lock is taken back before unwrap
    // may raise and before anything is cast to Python. a, b and options are local C++ values, so
    // the comparison touches no Python object.
    Result<FitsDiff> result = [&] {
        // The comparison reads files and touches no Python object.
        const GilReleased release;
        return diff_files(a, b, std::move(options));
    }();
    // unwrap raises the library error through to_fits_error; on success the FitsDiff is moved into
    // a new FitsDiff object.
    return nb::cast(PyFitsDiff{unwrap(std::move(result))}, nb::rv_policy::move);
}
constexpr auto kDiffDoc = function_doc<kDiffSig>(
    "Compare two FITS files and return the differences.\n\n"
    "HDUs are paired by position. Headers are compared by their value cards, keyword by\n"
    "keyword: commentary cards (HISTORY, COMMENT, blank keywords) are not compared, and\n"
    "CHECKSUM, DATASUM and DATE are ignored unless `ignore_keywords` replaces that list; image\n"
    "pixels in physical units, table cells one by one, tile-compressed images as images.\n"
    "Numbers are equal when ``|a - b| <= |b| * rtol + atol``. Every data difference is\n"
    "counted; at most `max_diffs` per HDU are kept for the report.");
constexpr FunctionDef kDiff{kDiffDoc, diff};
// Registers the module-level function diff, made from kDiff, under the name "diff".
const Registration kDiffRegistration{"diff",
                                     [](nb::module_& m) { return make_function<kDiff>(m); }};

}  // namespace

}  // namespace vexlo::py
