// ascii_table(): a dict of columns to a finished ASCII TABLE HDU. Each column is text,
// integer or real; its format is given or chosen here, and the ASCII-table builder renders
// the cells and writes the header.
#include <Python.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hdu/ascii_table.hpp"
#include "hdu/builders.hpp"
#include "python/args.hpp"
#include "python/arrays.hpp"
#include "python/builders.hpp"
#include "python/errors.hpp"
#include "python/module.hpp"
#include "python/params.hpp"
#include "util/debug.hpp"

namespace vexlo::py {

namespace {

using Kind = AsciiFormat::Kind;
using Texts = std::vector<std::string>;
using Integers = std::vector<std::optional<std::int64_t>>;
using Reals = std::vector<double>;

// Text: every item a str, bytes or None (None is the empty text).
std::optional<Texts> text_values(nb::handle value, std::size_t n) {
    Texts out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const nb::object item = sequence_item(value, i);
        if (!item.is_valid()) return std::nullopt;
        if (item.is_none()) {
            out.emplace_back();
        } else if (std::optional<std::string> text = text_cell(item)) {
            out.push_back(std::move(*text));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The refusal of a value no field of the column holds exactly: `ascii_table column "c": row
// {row} holds the integer {value}, which {why}`.
[[noreturn]] void refuse_integer(const std::string& name, std::size_t row, nb::handle integer,
                                 const char* why) {
    raise(PyExc_ValueError, "ascii_table column " + debug_str(name) + ": row " +
                                std::to_string(row) + " holds the integer " +
                                nb::str(integer).c_str() + ", which " + why);
}

// Integer: every item None (undefined) or an integer through the index protocol (so not a
// float). Readers take an I field as a signed 64-bit integer: a column of integers with one
// beyond that range is refused, naming the first such value, once every item is known to be
// an integer.
std::optional<Integers> integer_values(nb::handle value, std::size_t n, const std::string& name) {
    Integers out;
    out.reserve(n);
    std::optional<std::pair<std::size_t, nb::object>> too_wide;
    for (std::size_t i = 0; i < n; ++i) {
        const nb::object item = sequence_item(value, i);
        if (!item.is_valid()) return std::nullopt;
        if (item.is_none()) {
            out.emplace_back();
            continue;
        }
        const nb::object index = nb::steal(PyNumber_Index(item.ptr()));
        if (!index.is_valid()) {
            drop_ordinary_error();
            return std::nullopt;
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) {
            drop_ordinary_error();
            return std::nullopt;
        }
        if (overflow != 0 && !too_wide) too_wide.emplace(i, index);
        out.emplace_back(v);
    }
    if (too_wide) {
        refuse_integer(name, too_wide->first, too_wide->second,
                       "an I field cannot hold (readers take it as a signed 64-bit integer)");
    }
    return out;
}

// The refusal of a number float() takes but rounds: `ascii_table column "c": row {row} holds
// {value}, which a double cannot hold exactly`.
[[noreturn]] void refuse_rounded(const std::string& name, std::size_t row, nb::handle value) {
    raise(PyExc_ValueError, "ascii_table column " + debug_str(name) + ": row " +
                                std::to_string(row) + " holds " + nb::str(value).c_str() +
                                ", which a double cannot hold exactly");
}

// Whether every item of the column is a number a double holds as it is, without asking each:
// an array of integers, bools or floats no wider than a double.
bool items_known_exact(nb::handle value) {
    if (!is_ndarray(value)) return false;
    const DtypeInfo d = dtype_info(value);
    return d.kind == 'i' || d.kind == 'u' || d.kind == 'b' || (d.kind == 'f' && d.itemsize <= 8);
}

// Real: every item converts through float() and is not complex; a number a double rounds (an
// integer beside values only a double holds, a long double) is refused rather than written
// rounded.
std::optional<Reals> real_values(nb::handle value, std::size_t n, const std::string& name) {
    if (is_ndarray(value) && dtype_info(value).kind == 'c') return std::nullopt;
    const bool check_items = !items_known_exact(value);
    NumpyNumberTypes types;
    Reals out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const nb::object item = sequence_item(value, i);
        if (!item.is_valid() || (check_items && is_complex_number(item, types))) {
            return std::nullopt;
        }
        const double v = PyFloat_AsDouble(item.ptr());
        if (v == -1.0 && PyErr_Occurred()) {
            drop_ordinary_error();
            return std::nullopt;
        }
        if (const nb::object integer = integer_item(item); integer.is_valid()) {
            if (!double_holds_integer(v, integer)) {
                refuse_integer(
                    name, i, integer,
                    "a double cannot hold exactly, beside values that only a double holds");
            }
        } else if (check_items && !double_holds_number(item, v, types)) {
            refuse_rounded(name, i, item);
        }
        out.push_back(v);
    }
    return out;
}

// The values of a column of no rows, of the kind its dtype gives the values of one with rows;
// a sequence of no items is what NumPy makes of it, float64. An object array, whose items
// could be anything, is text; other dtypes whose items no rule takes are refused.
std::optional<AsciiColumnValues> no_row_values(nb::handle value) {
    if (!is_ndarray(value)) return Reals{};
    switch (dtype_info(value).kind) {
        case 'i':
        case 'u':
            return Integers{};
        case 'f':
        case 'b':
            return Reals{};
        case 'O':
        case 'U':
        case 'S':
            return Texts{};
        default:
            return std::nullopt;
    }
}

[[noreturn]] void refuse_value_type(const std::string& name) {
    raise(PyExc_TypeError, "ascii_table column " + debug_str(name) +
                               ": unsupported value type (use list[str], list[int|None], or "
                               "list[float])");
}

AsciiColumnValues column_values(nb::handle value, const std::string& name) {
    if (const std::optional<std::size_t> n = column_sequence_length(value)) {
        if (*n == 0) {
            if (std::optional<AsciiColumnValues> v = no_row_values(value)) return std::move(*v);
            refuse_value_type(name);
        }
        if (std::optional<Texts> t = text_values(value, *n)) return std::move(*t);
        if (std::optional<Integers> i = integer_values(value, *n, name)) return std::move(*i);
        if (std::optional<Reals> r = real_values(value, *n, name)) return std::move(*r);
    }
    refuse_value_type(name);
}

// A format as messages show it: A(12), I(6), F(10, 3).
std::string format_shown(const AsciiFormat& f) {
    static constexpr char kLetters[] = {'A', 'I', 'F', 'E', 'D'};
    std::string out(1, kLetters[static_cast<std::size_t>(f.kind)]);
    out += "(" + std::to_string(f.width);
    if (f.kind != Kind::A && f.kind != Kind::I) out += ", " + std::to_string(f.decimals);
    return out + ")";
}

// Whether the column came as an array of single-precision floats (a NumPy float32 array).
// An object without a dtype is no such array; a failure that is not ordinary (a stop, memory
// running out) is the caller's and raised as itself.
bool single_precision_source(nb::handle value) {
    nb::object dtype = nb::steal(PyObject_GetAttrString(value.ptr(), "dtype"));
    if (!dtype.is_valid()) {
        drop_ordinary_error();
        return false;
    }
    nb::object kind = nb::steal(PyObject_GetAttrString(dtype.ptr(), "kind"));
    if (!kind.is_valid()) {
        drop_ordinary_error();
        return false;
    }
    nb::object itemsize = nb::steal(PyObject_GetAttrString(dtype.ptr(), "itemsize"));
    if (!itemsize.is_valid()) {
        drop_ordinary_error();
        return false;
    }
    const int is_float = PyObject_RichCompareBool(kind.ptr(), nb::str("f").ptr(), Py_EQ);
    if (is_float < 0) {
        drop_ordinary_error();
        return false;
    }
    const long size = PyLong_Check(itemsize.ptr()) ? PyLong_AsLong(itemsize.ptr()) : -1;
    if (size == -1 && PyErr_Occurred()) drop_ordinary_error();
    return is_float == 1 && size == 4;
}

// The format chosen when none is given. The null text of a numeric column must fit the
// field too: a default too narrow for it is widened to hold it after one blank. Reals get
// enough digits that the double read back is the value given: 18 significant digits for
// doubles (D25.17), 17 for single-precision sources (E24.16), whose values readers take as
// doubles too (nine digits only bring back the float32 value rounded to them).
AsciiFormat default_format(const AsciiColumnValues& values, const std::optional<std::string>& tnull,
                           bool single_precision) {
    if (const auto* texts = std::get_if<Texts>(&values)) {
        std::size_t w = 1;
        for (const std::string& s : *texts)
            w = std::max(w, s.size());
        return AsciiFormat{Kind::A, w, 0};
    }
    const std::size_t null_width = tnull ? tnull->size() : 0;
    if (const auto* ints = std::get_if<Integers>(&values)) {
        std::size_t longest = 0;
        for (const std::optional<std::int64_t>& v : *ints) {
            if (v) longest = std::max(longest, std::to_string(*v).size());
        }
        // A leading blank keeps neighbouring fields apart; a column of no values gets I2.
        std::size_t w = longest == 0 ? 2 : longest + 1;
        if (null_width > w) w = null_width + 1;
        return AsciiFormat{Kind::I, w, 0};
    }
    const AsciiFormat real =
        single_precision ? AsciiFormat{Kind::E, 24, 16} : AsciiFormat{Kind::D, 25, 17};
    return AsciiFormat{real.kind, null_width >= real.width ? null_width + 1 : real.width,
                       real.decimals};
}

// The given format, checked against the values' kind.
AsciiFormat given_format(const std::string& text, const AsciiColumnValues& values,
                         const std::string& name) {
    const AsciiFormat f = unwrap(AsciiFormat::parse(text));
    const char* needs = nullptr;
    if (std::holds_alternative<Texts>(values)) {
        if (f.kind != Kind::A) needs = "string data needs an A format";
    } else if (std::holds_alternative<Integers>(values)) {
        if (f.kind != Kind::I) needs = "integer data needs an I format";
    } else if (f.kind != Kind::F && f.kind != Kind::E && f.kind != Kind::D) {
        needs = "float data needs an F/E/D format";
    }
    if (needs != nullptr) {
        raise(PyExc_TypeError, "ascii_table column " + debug_str(name) + ": " + needs + " (got " +
                                   format_shown(f) + ")");
    }
    return f;
}

constexpr auto kFormats = or_none<nb::dict>("formats", optional_dict_argument);
constexpr auto kTnulls = or_none<nb::dict>("tnulls", optional_dict_argument);

nb::object py_ascii_table(const Args& p) {
    const nb::dict columns = p.get(kColumns);
    const std::optional<nb::dict> formats = p.get(kFormats);
    const std::optional<nb::dict> tnulls = p.get(kTnulls);
    const std::optional<nb::dict> units = p.get(kUnits);
    const std::optional<std::string> extname = p.get(kExtname);

    AsciiTableBuilder builder;
    builder.extname = extname;

    const DictItems items(columns);
    for (Py_ssize_t i = 0; i < items.size(); ++i) {
        const nb::handle key = items.key(i);
        const nb::handle value = items.value(i);
        std::string name = to_string(key);

        const std::optional<std::string> format_text = option_text(formats, key);
        std::optional<std::string> unit = option_text(units, key);
        std::optional<std::string> tnull = option_text(tnulls, key);

        AsciiColumnValues values = column_values(value, name);
        if (const auto* texts = std::get_if<Texts>(&values)) {
            if (std::optional<std::string> message = non_ascii_cell_refusal(*texts)) {
                raise(PyExc_ValueError, std::move(*message));
            }
        }
        const AsciiFormat format =
            format_text ? given_format(*format_text, values, name)
                        : default_format(values, tnull, single_precision_source(value));

        unwrap(builder.add_column(std::move(name), format, std::move(values)));
        if (unit) unwrap(builder.unit(std::move(*unit)));
        if (tnull) unwrap(builder.tnull(std::move(*tnull)));
    }

    AsciiTableHdu hdu = unwrap(std::move(builder).build());
    return make_ascii_table_builder(std::move(hdu).into_parts());
}

constexpr auto kAsciiTableSig =
    signature("ascii_table()", kColumns, kFormats, kTnulls, kUnits, kExtname);
constexpr auto kAsciiTableDoc = function_doc<kAsciiTableSig>(
    "Build an ASCII ``TABLE`` HDU from a column dictionary.\n\n"
    "Each value is a list of text (str or bytes, ASCII 32-126 only; None for an empty field;\n"
    "NumPy ``U`` and ``S`` arrays too), of int (None for an undefined field; beyond the signed\n"
    "64-bit range ValueError) or of float (NaN for an undefined field; an infinity is refused\n"
    "with FitsError). An undefined field needs a ``tnulls`` entry, the text written for it\n"
    "(FitsError without one, or where a defined value would be written as that text; a text\n"
    "column takes none). Every column needs a name that is not\n"
    "empty or all blanks, nor another's but for blanks around it. ``formats`` maps names to\n"
    "TFORM texts (Aw, Iw, Fw.d, Ew.d, Dw.d); by default text columns are as wide as their\n"
    "longest string, integers one wider than their longest value and reals D25.17 (E24.16 for\n"
    "a float32 array), enough digits that the double read back is the value given.");
constexpr FunctionDef kAsciiTable{kAsciiTableDoc, py_ascii_table};
const Registration kAsciiTableRegistration{
    "ascii_table", [](nb::module_& m) { return make_function<kAsciiTable>(m); }};

}  // namespace

}  // namespace vexlo::py
