// bintable(): a dict of columns to a finished BINTABLE HDU. Each column's FITS type is
// decided from its Python value; the core then encodes NumPy columns straight from the
// array's memory, other columns from the values converted while deciding.
#include <Python.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "hdu/bintable.hpp"
#include "hdu/bintable_builder.hpp"
#include "hdu/builders.hpp"
#include "python/args.hpp"
#include "python/arrays.hpp"
#include "python/builders.hpp"
#include "python/errors.hpp"
#include "python/module.hpp"
#include "python/params.hpp"
#include "util/cast.hpp"

namespace vexlo::py {

namespace {

const char* const kUnsupported =
    "bintable: unsupported column type (use bool/uint8/int16/int32/int64/float32/float64 numpy "
    "arrays or sequences of numbers, list[str], list[complex], or list[list[float]] for VLA)";

// A column that none of the rules can encode; reported as ValueError
// "bintable column {name}: {type}: {message}".
struct ColumnFailure {
    const char* type;
    std::string message;
};

[[noreturn]] void fail_column(const char* type, std::string message) {
    throw ColumnFailure{type, std::move(message)};
}

// ---- cells of the column kinds ----

// The elements of an array read from its memory, or (without an array) numbers converted to
// doubles here, one per row.
struct NumericCells {
    nb::object array;
    std::unique_ptr<ArrayBuffer> buffer;
    std::vector<double> doubles;
    std::size_t width = 0;  // bytes per element
    bool logical = false;
};

struct TextCells {
    std::vector<std::string> strings;  // per_row strings for each row, row after row
    std::size_t per_row = 1;
    std::size_t width = 1;  // the slot of each string
};

struct ComplexCells {
    std::vector<double> parts;  // real, imaginary, per row
};

// One variable-length row: numbers converted item by item (into `integers` when every item
// is an integer of the signed 64-bit range, else into `values`), or a one-dimensional
// numeric array whose elements are read while the heap is written.
struct VlaRow {
    std::vector<double> values;
    std::vector<std::int64_t> integers;
    nb::object array;
    std::unique_ptr<ArrayBuffer> buffer;
    VlaElement element = VlaElement::F64;
};

struct VlaCells {
    std::vector<VlaRow> rows;
    std::vector<BinVlaRow> views;  // the rows as the core reads them
    // For an array of no rows, an empty row of its type: the column holds what its rows would.
    std::optional<BinVlaRow> element_of_no_rows;

    // The rows the element kind is chosen by.
    std::span<const BinVlaRow> kind_rows() const {
        if (views.empty() && element_of_no_rows) return {&*element_of_no_rows, 1};
        return views;
    }
};

struct Column {
    std::variant<NumericCells, TextCells, ComplexCells, VlaCells> cells;
    std::uint64_t n_rows = 0;
    BinKind kind = BinKind::F64;
    std::uint64_t repeat = 1;
    std::optional<std::string> tdim;
};

// ---- rule 1: NumPy arrays of the seven column dtypes ----

// The column kind whose host type a dtype is: a plain-number kind of the column-kind list
// (B, I, J, K, E, D), or L for bool.
std::optional<BinKind> numeric_kind(const DtypeInfo& d) {
    if (!d.native()) return std::nullopt;
    if (d.is('b', 1)) return BinKind::Logical;
    for (std::size_t k = 0; k < kBinKinds.size(); ++k) {
        const auto kind = static_cast<BinKind>(k);
        if (!is_number_kind(kind)) continue;
        const Result<bool> same = visit_bin_kind(kind, [&](auto tag) {
            using T = typename decltype(tag)::type;
            const char letter = std::is_floating_point_v<T> ? 'f' : std::is_signed_v<T> ? 'i' : 'u';
            return d.is(letter, sizeof(T));
        });
        if (same && *same) return kind;
    }
    return std::nullopt;
}

std::optional<Column> numeric_column(nb::handle array) {
    const DtypeInfo d = dtype_info(array);
    const std::optional<BinKind> kind = numeric_kind(d);
    if (!kind) return std::nullopt;
    auto buffer = std::make_unique<ArrayBuffer>(array);
    if (buffer->ndim() != 1 && buffer->ndim() != 2) {
        fail_column("ValueError", "column array must be 1-D or 2-D");
    }
    Column c;
    c.kind = *kind;
    c.n_rows = buffer->shape(0);
    c.repeat = buffer->ndim() == 2 ? buffer->shape(1) : 1;
    // A cell of no elements has no TFORM.
    if (c.repeat == 0)
        fail_column("ValueError", "column array must hold at least one element per row");
    NumericCells cells;
    cells.array = nb::borrow(array);
    cells.buffer = std::move(buffer);
    cells.width = d.itemsize;
    cells.logical = *kind == BinKind::Logical;
    c.cells = std::move(cells);
    return c;
}

// A 1D column of numbers converted to doubles, each the number given.
Column doubles_column(std::vector<double> values) {
    Column c;
    c.kind = BinKind::F64;
    c.n_rows = values.size();
    NumericCells cells;
    cells.doubles = std::move(values);
    cells.width = 8;
    c.cells = std::move(cells);
    return c;
}

[[noreturn]] void refuse_rounded(std::size_t row, nb::handle value) {
    fail_column("ValueError", "row " + std::to_string(row) + " holds " + nb::str(value).c_str() +
                                  ", which a double cannot hold exactly");
}

// A one-dimensional array of long doubles (wider than a double here): a 1D column, as a double
// holds each value exactly; a value it would round is refused, naming its row. Two
// dimensions make variable-length rows, as other number types do.
std::optional<Column> long_double_column(nb::handle array) {
    const DtypeInfo d = dtype_info(array);
    if (!d.native() || !d.is('f', sizeof(long double)) || sizeof(long double) <= sizeof(double)) {
        return std::nullopt;
    }
    const ArrayBuffer b(array);
    if (b.ndim() != 1) return std::nullopt;
    std::vector<double> values;
    values.reserve(b.shape(0));
    for (std::size_t i = 0; i < b.shape(0); ++i) {
        long double x = 0;
        std::memcpy(&x, b.data() + static_cast<std::ptrdiff_t>(i) * b.stride(0), sizeof x);
        const double v = static_cast<double>(x);
        if (static_cast<long double>(v) != x && x == x) refuse_rounded(i, sequence_item(array, i));
        values.push_back(v);
    }
    return doubles_column(std::move(values));
}

// ---- rule 2: sequences of numeric sequences, one variable-length array per row ----

// The element type of a dtype the core reads a row of straight from memory.
std::optional<VlaElement> vla_element(const DtypeInfo& d) {
    if (!d.native()) return std::nullopt;
    if (d.is('f', 4)) return VlaElement::F32;
    if (d.is('f', 8)) return VlaElement::F64;
    if (d.is('i', 1)) return VlaElement::I8;
    if (d.is('i', 2)) return VlaElement::I16;
    if (d.is('i', 4)) return VlaElement::I32;
    if (d.is('i', 8)) return VlaElement::I64;
    if (d.is('u', 1) || d.is('b', 1)) return VlaElement::U8;
    if (d.is('u', 2)) return VlaElement::U16;
    if (d.is('u', 4)) return VlaElement::U32;
    if (d.is('u', 8)) return VlaElement::U64;
    return std::nullopt;
}

// A one-dimensional NumPy array of plain numbers, read from its memory later.
bool direct_vla_row(nb::handle item, VlaRow& row) {
    if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr()) || !is_ndarray(item)) return false;
    const std::optional<VlaElement> element = vla_element(dtype_info(item));
    if (!element) return false;
    auto buffer = std::make_unique<ArrayBuffer>(item);
    if (buffer->ndim() != 1) return false;
    row.array = nb::borrow(item);
    row.buffer = std::move(buffer);
    row.element = *element;
    return true;
}

BinVlaRow vla_view(const VlaRow& row) {
    if (!row.buffer) {
        return row.element == VlaElement::I64 ? BinVlaRow::of_converted_integers(row.integers)
                                              : BinVlaRow::of_doubles(row.values);
    }
    const ArrayBuffer& b = *row.buffer;
    return {.data = b.data(), .stride = b.stride(0), .count = b.shape(0), .element = row.element};
}

[[noreturn]] void refuse_integer(std::size_t row, nb::handle integer, const char* why) {
    fail_column("ValueError", "variable-length row " + std::to_string(row) +
                                  " holds the integer " + nb::str(integer).c_str() + ", " + why);
}

[[noreturn]] void refuse_value(std::size_t row, nb::handle value) {
    fail_column("ValueError", "variable-length row " + std::to_string(row) + " holds " +
                                  nb::str(value).c_str() + ", which a double cannot hold exactly");
}

// A row of numbers read item by item. While every item is an integer of the signed 64-bit
// range the row keeps them as such, and the column decides whether doubles hold them; once
// another number comes (a float, or an integer beyond 64 bits that a double holds exactly)
// every item becomes a double, and an integer a double would round refuses the row.
bool converted_vla_row(nb::handle item, std::size_t index, VlaRow& row, NumpyNumberTypes& types) {
    const std::optional<std::size_t> n = column_sequence_length(item);
    if (!n) return false;
    bool integers = true;
    row.integers.reserve(std::min<std::size_t>(*n, std::size_t{1} << 20));
    const auto to_doubles = [&] {
        row.values.reserve(row.integers.capacity());
        for (const std::int64_t v : row.integers) {
            if (!double_holds_exactly(v)) {
                refuse_integer(index, nb::int_(v),
                               "which a double cannot hold exactly, beside values that only a "
                               "double holds");
            }
            row.values.push_back(static_cast<double>(v));
        }
        row.integers = {};
        integers = false;
    };
    for (std::size_t j = 0; j < *n; ++j) {
        const nb::object x = sequence_item(item, j);
        if (!x.is_valid()) return false;
        if (const nb::object i = integer_item(x); i.is_valid()) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
            if (v == -1 && PyErr_Occurred()) {
                drop_ordinary_error();
                return false;
            }
            if (overflow == 0) {
                if (integers) {
                    row.integers.push_back(v);
                } else if (double_holds_exactly(static_cast<std::int64_t>(v))) {
                    row.values.push_back(static_cast<double>(v));
                } else {
                    refuse_integer(index, i,
                                   "which a double cannot hold exactly, beside values that only "
                                   "a double holds");
                }
                continue;
            }
            // Beyond 64 bits only a double can hold it, and only some such integers.
            const double d = PyLong_AsDouble(i.ptr());
            if (d == -1.0 && PyErr_Occurred()) {
                drop_ordinary_error();
                return false;
            }
            const nb::object back = nb::steal(PyLong_FromDouble(d));
            if (!back.is_valid()) throw nb::python_error();
            const int same = PyObject_RichCompareBool(back.ptr(), i.ptr(), Py_EQ);
            if (same < 0) throw nb::python_error();
            if (same == 0) {
                refuse_integer(index, i,
                               "which neither a double nor a signed 64-bit integer holds exactly");
            }
            if (integers) to_doubles();
            row.values.push_back(d);
            continue;
        }
        if (is_complex_number(x, types)) return false;
        const double v = PyFloat_AsDouble(x.ptr());
        if (v == -1.0 && PyErr_Occurred()) {
            drop_ordinary_error();
            return false;
        }
        if (!double_holds_number(x, v, types)) refuse_value(index, x);
        if (integers) to_doubles();
        row.values.push_back(v);
    }
    row.element = integers ? VlaElement::I64 : VlaElement::F64;
    return true;
}

std::optional<Column> vla_column(nb::handle value, std::size_t n) {
    VlaCells cells;
    cells.rows.reserve(n);
    NumpyNumberTypes types;
    for (std::size_t i = 0; i < n; ++i) {
        const nb::object item = sequence_item(value, i);
        if (!item.is_valid()) return std::nullopt;
        VlaRow row;
        if (!direct_vla_row(item, row) && !converted_vla_row(item, i, row, types)) {
            return std::nullopt;
        }
        cells.rows.push_back(std::move(row));
    }
    cells.views.reserve(n);
    for (const VlaRow& row : cells.rows)
        cells.views.push_back(vla_view(row));
    Column c;
    c.kind = BinKind::P;
    c.n_rows = n;
    c.cells = std::move(cells);
    return c;
}

// ---- rules 3 and 4: character and character-array columns ----

void check_ascii(const std::vector<std::string>& strings) {
    if (std::optional<std::string> message = non_ascii_cell_refusal(strings)) {
        fail_column("ValueError", std::move(*message));
    }
}

std::size_t widest(const std::vector<std::string>& strings) {
    std::size_t w = 1;
    for (const std::string& s : strings)
        w = std::max(w, s.size());
    return w;
}

std::optional<Column> text_column(nb::handle value, std::size_t n) {
    TextCells cells;
    cells.strings.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const nb::object item = sequence_item(value, i);
        if (!item.is_valid()) return std::nullopt;
        std::optional<std::string> text = text_cell(item);
        if (!text) return std::nullopt;
        cells.strings.push_back(std::move(*text));
    }
    check_ascii(cells.strings);
    cells.width = widest(cells.strings);
    Column c;
    c.kind = BinKind::Char;
    c.n_rows = n;
    c.repeat = cells.width;
    c.cells = std::move(cells);
    return c;
}

std::optional<Column> text_array_column(nb::handle value, std::size_t n) {
    std::vector<std::size_t> row_sizes;
    TextCells cells;
    for (std::size_t i = 0; i < n; ++i) {
        const nb::object row = sequence_item(value, i);
        if (!row.is_valid()) return std::nullopt;
        const std::optional<std::size_t> m = column_sequence_length(row);
        if (!m) return std::nullopt;
        for (std::size_t j = 0; j < *m; ++j) {
            const nb::object item = sequence_item(row, j);
            if (!item.is_valid()) return std::nullopt;
            std::optional<std::string> text = text_cell(item);
            if (!text) return std::nullopt;
            cells.strings.push_back(std::move(*text));
        }
        row_sizes.push_back(*m);
    }
    check_ascii(cells.strings);
    for (const std::size_t m : row_sizes) {
        if (m != row_sizes.front()) {
            fail_column("ValueError",
                        "string-array column: every row must hold the same number of strings");
        }
    }
    // Rows without strings are numeric sequences (rule 2) and never get here.
    if (row_sizes.empty() || row_sizes.front() == 0) fail_column("TypeError", kUnsupported);
    cells.per_row = row_sizes.front();
    cells.width = widest(cells.strings);
    Column c;
    c.kind = BinKind::Char;
    c.n_rows = n;
    c.repeat = cells.width * cells.per_row;
    c.tdim = char_array_tdim(cells.width, cells.per_row);
    c.cells = std::move(cells);
    return c;
}

// NumPy arrays of fixed-width bytes (`S`), read from the array's memory: one string per
// element, ending at its last byte that is not NUL, as NumPy's own items do. One dimension
// gives a character column, two a character-array column.
std::optional<Column> byte_array_column(nb::handle array) {
    if (dtype_info(array).kind != 'S') return std::nullopt;
    const ArrayBuffer b(array);
    if (b.ndim() != 1 && b.ndim() != 2) {
        fail_column("ValueError", "column array must be 1-D or 2-D");
    }
    const std::size_t n = b.shape(0);
    const std::size_t per_row = b.ndim() == 2 ? b.shape(1) : 1;
    if (per_row == 0) {
        fail_column("ValueError", "column array must hold at least one element per row");
    }
    TextCells cells;
    cells.per_row = per_row;
    cells.strings.reserve(n * per_row);
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t k = 0; k < per_row; ++k) {
            const std::uint8_t* p = b.data() + static_cast<std::ptrdiff_t>(r) * b.stride(0) +
                                    (b.ndim() == 2 ? static_cast<std::ptrdiff_t>(k) * b.stride(1)
                                                   : 0);
            std::size_t size = b.itemsize();
            while (size > 0 && p[size - 1] == 0)
                --size;
            cells.strings.emplace_back(reinterpret_cast<const char*>(p), size);
        }
    }
    check_ascii(cells.strings);
    cells.width = widest(cells.strings);
    Column c;
    c.kind = BinKind::Char;
    c.n_rows = n;
    c.repeat = cells.width * per_row;
    if (b.ndim() == 2) c.tdim = char_array_tdim(cells.width, per_row);
    c.cells = std::move(cells);
    return c;
}

// ---- rule 5: a list of complex numbers ----

std::optional<Column> complex_column(nb::handle value) {
    if (!PyList_Check(value.ptr())) return std::nullopt;
    const Py_ssize_t n = PyList_Size(value.ptr());
    if (n <= 0 || !PyComplex_Check(PyList_GetItem(value.ptr(), 0))) return std::nullopt;
    ComplexCells cells;
    cells.parts.reserve(static_cast<std::size_t>(n) * 2);
    // The list may change length while its items are read; the loop reads it afresh.
    for (Py_ssize_t i = 0; i < PyList_Size(value.ptr()); ++i) {
        PyObject* item = PyList_GetItem(value.ptr(), i);
        if (!PyComplex_Check(item)) {
            fail_column("ValueError", "complex column: expected list[complex] (mixed types found)");
        }
        cells.parts.push_back(PyComplex_RealAsDouble(item));
        cells.parts.push_back(PyComplex_ImagAsDouble(item));
    }
    Column c;
    c.kind = BinKind::C128;
    c.n_rows = cells.parts.size() / 2;
    c.cells = std::move(cells);
    return c;
}

// ---- rule 6: anything NumPy turns into an array of a column dtype ----

[[noreturn]] void refuse_item(std::size_t row, nb::handle item, const char* why) {
    std::string text = "row " + std::to_string(row) + " holds the integer ";
    text += nb::str(item).c_str();
    text += why;
    fail_column("ValueError", std::move(text));
}

// An integer that a column of doubles would round. One of the signed 64-bit range is in such a
// column only for the values beside it that only a double holds.
[[noreturn]] void refuse_rounded_integer(std::size_t row, nb::handle integer) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    refuse_item(row, integer,
                overflow == 0 ? ", which a double cannot hold exactly, beside values that only a "
                                "double holds"
                              : ", which neither a double nor a signed 64-bit integer holds "
                                "exactly");
}

// NumPy makes one type of a sequence of numbers: float64 when its integers fit no integer type
// together (2**63 beside 2**53 + 1, a uint64 beside an int64) or sit beside floats. An integer
// a double rounds is then refused, naming its row, as in variable-length rows, instead of
// being written rounded. (A float32 result holds float32 scalars beside integers of 16 bits
// at most, each exact.)
void check_items_held(nb::handle value, const NumericCells& cells) {
    const ArrayBuffer& b = *cells.buffer;
    if (dtype_info(cells.array).kind != 'f' || cells.width != 8 || b.ndim() != 1) return;
    const std::optional<std::size_t> n = column_sequence_length(value);
    if (!n || *n != b.shape(0)) return;
    for (std::size_t i = 0; i < *n; ++i) {
        const nb::object x = sequence_item(value, i);
        if (!x.is_valid() || PyFloat_CheckExact(x.ptr())) continue;
        const nb::object integer = integer_item(x);
        if (!integer.is_valid()) continue;
        double held = 0;
        std::memcpy(&held, b.data() + static_cast<std::ptrdiff_t>(i) * b.stride(0), sizeof held);
        if (!double_holds_integer(held, integer)) refuse_rounded_integer(i, integer);
    }
}

// A float, or a NumPy number of a real kind, that float() converts.
bool is_real_item(nb::handle x, NumpyNumberTypes& types) {
    if (PyFloat_Check(x.ptr())) return true;
    types.load();
    const int numpy_scalar = PyObject_IsInstance(x.ptr(), types.generic.ptr());
    if (numpy_scalar < 0) throw nb::python_error();
    if (numpy_scalar == 0) return false;
    const char kind = dtype_info(x).kind;
    return kind == 'f' || kind == 'b';
}

// NumPy makes uint64 or objects, no column dtype, of a sequence of numbers holding integers
// beyond the signed 64-bit range (2**63 alone, 2**64 beside a float). A 1D column holds its
// numbers when a double holds each exactly; the first that a double rounds is refused,
// naming its row. A sequence of other items, or without such integers, is no such column.
std::optional<Column> wide_integer_column(nb::handle value, nb::handle array) {
    const DtypeInfo d = dtype_info(array);
    if (!d.is('u', 8) && d.kind != 'O') return std::nullopt;
    const std::optional<std::size_t> n = column_sequence_length(value);
    if (!n) return std::nullopt;
    NumpyNumberTypes types;
    std::vector<double> values;
    values.reserve(*n);
    bool beyond = false;
    std::optional<std::pair<std::size_t, nb::object>> rounded;  // its row, its item
    for (std::size_t i = 0; i < *n; ++i) {
        const nb::object x = sequence_item(value, i);
        if (!x.is_valid()) return std::nullopt;
        double v = 0;
        bool held = true;
        if (const nb::object integer = integer_item(x); integer.is_valid()) {
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
            beyond = beyond || overflow != 0;
            v = PyLong_AsDouble(integer.ptr());
            if (v == -1.0 && PyErr_Occurred()) {
                drop_ordinary_error();  // beyond the range of doubles
                held = false;
            } else {
                held = double_holds_integer(v, integer);
            }
            if (!held && !rounded) rounded.emplace(i, integer);
        } else {
            if (!is_real_item(x, types)) return std::nullopt;
            v = PyFloat_AsDouble(x.ptr());
            if (v == -1.0 && PyErr_Occurred()) {
                drop_ordinary_error();
                return std::nullopt;
            }
            if (!double_holds_number(x, v, types) && !rounded) rounded.emplace(i, x);
        }
        values.push_back(v);
    }
    if (!beyond) return std::nullopt;
    if (rounded) {
        if (PyLong_Check(rounded->second.ptr())) {
            refuse_rounded_integer(rounded->first, rounded->second);
        }
        refuse_rounded(rounded->first, rounded->second);
    }
    return doubles_column(std::move(values));
}

Column coerced_column(nb::handle value) {
    nb::object array;
    try {
        array = coerce_array(value, "bintable");
    } catch (const BuiltinError&) {
        fail_column("TypeError", kUnsupported);
    } catch (nb::python_error& e) {
        // Only an ordinary failure of the caller's object means NumPy cannot take it; a
        // stop or memory running out is the caller's.
        if (!is_ordinary(e)) throw;
        fail_column("TypeError", kUnsupported);
    }
    std::optional<Column> c = numeric_column(array);
    if (c && !is_ndarray(value)) check_items_held(value, std::get<NumericCells>(c->cells));
    if (!c && !is_ndarray(value)) c = wide_integer_column(value, array);
    if (!c) c = long_double_column(array);
    if (!c) fail_column("TypeError", kUnsupported);
    return std::move(*c);
}

// An array of no rows has no items to decide its column by, so its dtype decides as the
// items of one with rows would: text for `U`, variable-length rows of its type for a 2-D array
// of another number type, and a refusal for what is refused with rows. Object arrays, whose
// items could be anything, go the way of other sequences.
std::optional<Column> empty_array_column(nb::handle array) {
    const DtypeInfo d = dtype_info(array);
    // Read from the array's attributes: not every dtype exports a buffer.
    const nb::tuple shape = nb::tuple(nb::getattr(array, "shape"));
    const std::size_t ndim = shape.size();
    if (ndim < 1 || nb::cast<std::size_t>(shape[0]) != 0 || d.kind == 'O') return std::nullopt;
    const std::size_t per_row = ndim == 2 ? nb::cast<std::size_t>(shape[1]) : 1;
    if (d.kind == 'U' && ndim <= 2 && per_row > 0) {
        TextCells cells;
        cells.per_row = per_row;
        Column c;
        c.kind = BinKind::Char;
        c.repeat = per_row;
        if (ndim == 2) c.tdim = char_array_tdim(1, per_row);
        c.cells = std::move(cells);
        return c;
    }
    // Rows of other floating-point types (float16, long double) are converted to doubles.
    const std::optional<VlaElement> element =
        d.kind == 'f' ? vla_element(d).value_or(VlaElement::F64) : vla_element(d);
    if (element && ndim == 2) {
        VlaCells cells;
        cells.element_of_no_rows = BinVlaRow{.count = 0, .element = *element};
        Column c;
        c.kind = BinKind::P;
        c.cells = std::move(cells);
        return c;
    }
    fail_column("TypeError", kUnsupported);
}

Column resolve_column(nb::handle given) {
    // A swapped-order array (every column another reader hands out is big-endian) encodes
    // exactly as its native twin, not as a list of rows.
    nb::object value = nb::borrow(given);
    if (is_ndarray(value) && !dtype_info(value).native()) value = coerce_array(value, "bintable");
    if (is_ndarray(value)) {
        if (std::optional<Column> c = numeric_column(value)) return std::move(*c);
        if (std::optional<Column> c = byte_array_column(value)) return std::move(*c);
        if (std::optional<Column> c = long_double_column(value)) return std::move(*c);
        if (std::optional<Column> c = empty_array_column(value)) return std::move(*c);
    }
    if (const std::optional<std::size_t> n = column_sequence_length(value)) {
        if (std::optional<Column> c = vla_column(value, *n)) return std::move(*c);
        if (std::optional<Column> c = text_column(value, *n)) return std::move(*c);
        if (std::optional<Column> c = text_array_column(value, *n)) return std::move(*c);
    }
    if (std::optional<Column> c = complex_column(value)) return std::move(*c);
    return coerced_column(value);
}

// ---- the columns as the core reads them ----

// A refusal of one column's values, worded as those of the rules above.
[[noreturn]] void raise_column_error(const std::string& name, std::string_view message) {
    std::string text = "bintable column " + name + ": ValueError: ";
    text += message;
    raise(PyExc_ValueError, std::move(text));
}

BinColumnCells core_cells(const Column& c) {
    if (const auto* n = std::get_if<NumericCells>(&c.cells)) {
        if (!n->buffer) {
            return BinNumericCells{.data = reinterpret_cast<const std::uint8_t*>(n->doubles.data()),
                                   .row_stride = sizeof(double),
                                   .rows = n->doubles.size(),
                                   .width = sizeof(double)};
        }
        const ArrayBuffer& b = *n->buffer;
        return BinNumericCells{.data = b.data(),
                               .row_stride = b.stride(0),
                               .element_stride = b.ndim() == 2 ? b.stride(1) : 0,
                               .rows = b.shape(0),
                               .repeat = c.repeat,
                               .width = n->width,
                               .logical = n->logical};
    }
    if (const auto* t = std::get_if<TextCells>(&c.cells)) {
        return BinTextCells{t->strings, t->per_row, t->width};
    }
    if (const auto* z = std::get_if<ComplexCells>(&c.cells)) return BinComplexCells{z->parts};
    return BinVlaCells{std::get<VlaCells>(c.cells).views};
}

// ---- bintable() ----

nb::object py_bintable(const Args& p) {
    const nb::dict columns = p.get(kColumns);
    const std::optional<nb::dict> units = p.get(kUnits);
    const std::optional<std::string> extname = p.get(kExtname);

    BinTableBuilder builder;
    builder.extname = extname;
    std::vector<Column> declared;
    std::uint64_t heap_end = 0;

    const DictItems items(columns);
    for (Py_ssize_t i = 0; i < items.size(); ++i) {
        const nb::handle key = items.key(i);
        const nb::handle value = items.value(i);
        std::string name = to_string(key);

        Column column;
        try {
            column = resolve_column(value);
        } catch (const ColumnFailure& f) {
            raise(PyExc_ValueError, "bintable column " + name + ": " + f.type + ": " + f.message);
        }
        if (!declared.empty() && column.n_rows != declared.front().n_rows) {
            raise(PyExc_ValueError, "column " + name + " has " + std::to_string(column.n_rows) +
                                        " rows, expected " +
                                        std::to_string(declared.front().n_rows));
        }

        std::optional<std::string> unit = option_text(units, key);

        if (column.kind == BinKind::P) {
            const VlaCells& vla = std::get<VlaCells>(column.cells);
            const std::span<const BinVlaRow> rows = vla.views;
            // Refused here, before the later columns are read, as the other rules refuse.
            const Result<BinKind> element = vla_element_kind(vla.kind_rows());
            if (!element) raise_column_error(name, element.error().msg);
            unwrap(builder.add_vla_column(name, BinKind::P, *element, std::move(unit),
                                          std::nullopt));
            const Result<std::uint64_t> end =
                plan_vla_heap(builder, builder.columns.size() - 1, rows, heap_end);
            if (!end) raise_column_error(name, end.error().msg);
            heap_end = *end;
        } else {
            unwrap(
                builder.add_column(name, column.kind, column.repeat, std::move(unit), column.tdim));
        }
        declared.push_back(std::move(column));
    }

    std::vector<BinColumnCells> cells;
    cells.reserve(declared.size());
    for (const Column& c : declared)
        cells.push_back(core_cells(c));
    Result<BinTableHdu> hdu = build_bintable(std::move(builder), cells);
    // Buffers the columns need but memory cannot give fail as the allocations made while the
    // columns were read do: a MemoryError without text.
    if (!hdu && hdu.error().is_out_of_memory()) throw std::bad_alloc();
    return make_bintable_builder(unwrap(std::move(hdu)).into_parts());
}

constexpr auto kBintableSig = signature("bintable()", kColumns, kUnits, kExtname);
constexpr auto kBintableDoc = function_doc<kBintableSig>(
    "Build a ``BINTABLE`` HDU from a column dictionary.\n\n"
    "Each value becomes one column, in dictionary order, holding exactly the values given:\n"
    "\n"
    "- a 1-D or 2-D NumPy array of bool, uint8, int16, int32, int64, float32 or float64: an\n"
    "  L, B, I, J, K, E or D column (the second axis is the repeat count); a list of ints a\n"
    "  ``1K`` column, of floats ``1D``; ints beside floats, ints beyond 64 bits and long\n"
    "  doubles ``1D`` when a double holds each exactly (else ValueError naming the row);\n"
    "- text, as str, bytes or bytearray items, or a NumPy ``U`` or ``S`` array: a character\n"
    "  column as wide as its longest string (ASCII 32-126 only; an ``S`` element ends at its\n"
    "  last non-NUL byte); a list of lists of text, or a 2-D array, a character-array column\n"
    "  with TDIM;\n"
    "- a list of complex: a ``1M`` column;\n"
    "- a list of numeric sequences (or a 2-D array of another dtype): a variable-length\n"
    "  column, ``1PK`` (64-bit integers) when its rows are int64 or uint64 arrays, or hold\n"
    "  ints a double would round, and it holds every value (no float, no uint64 above\n"
    "  2**63 - 1); ``1PD`` (doubles) otherwise. Values that neither holds exactly raise\n"
    "  ValueError (readers apply no TZERO offset to variable-length arrays).\n"
    "\n"
    "An array of no rows is the column its dtype gives. Every column needs a name that is\n"
    "not empty or all blanks, nor equal to another's but for blanks around it (FitsError\n"
    "otherwise).\n"
    "``units`` maps column names to TUNIT texts.");
constexpr FunctionDef kBintable{kBintableDoc, py_bintable};
const Registration kBintableRegistration{
    "bintable", [](nb::module_& m) { return make_function<kBintable>(m); }};

}  // namespace

}  // namespace vexlo::py
