// repr() of a table: a title with the EXTNAME and the shape, then the first columns' names,
// kinds and first rows in aligned text columns, built from those rows only.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "python/table_state.hpp"
#include "util/text.hpp"

namespace vexlo::py {

namespace {

constexpr std::size_t kShownColumns = 6;
constexpr std::uint64_t kShownRows = 5;
// Cells with more than this many code points are cut to this many and end in kEllipsis, so a cut
// cell is 13 characters long; cells this long or shorter are shown whole.
constexpr std::size_t kCellChars = 12;
constexpr std::string_view kEllipsis = "\u2026";

// The first `n` code points of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
    // `seen` counts lead bytes already passed, so when lead byte n+1 is reached at index i,
    // text[0, i) holds exactly n code points: for "héllo" and n = 2, the lead bytes sit at 0, 1
    // and 3, giving "hé" (3 bytes). Text of n or fewer code points is returned whole by the
    // fallthrough below.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_utf8_continuation(text[i])) {
            if (seen == n) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

// At most 12 characters, then the ellipsis.
std::string shortened(std::string_view text) {
    // Code points are compared, not bytes, so the cut made by first_chars never splits a
    // multi-byte character.
    if (code_point_count(text) <= kCellChars) return std::string(text);
    std::string out(first_chars(text, kCellChars));
    out += kEllipsis;
    return out;
}

// Padding counts characters while widths count bytes, so multi-byte text ends up wider than
// its column but the columns stay aligned.
std::string pad(std::string_view text, std::size_t width, bool left_aligned) {
    const std::size_t chars = code_point_count(text);
    // The fill is zero when the text already has `width` characters or more, which keeps the
    // unsigned subtraction from wrapping.
    const std::string fill(chars < width ? width - chars : 0, ' ');
    return left_aligned ? std::string(text) + fill : fill + std::string(text);
}

// A missing, blank or whitespace-only EXTNAME gives nullopt, so the title is written without a
// name.
std::optional<std::string> table_extname(const TableState& table) {
    std::optional<std::string> value;
    {
        // The inner block releases the header lock as soon as the value is copied, before any
        // trimming.
        auto lock = lock_header(*table.header.record);
        value = table.header.record->header.get_str("EXTNAME");
    }
    if (!value) return std::nullopt;
    const std::string_view trimmed = trim_ws(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// "e+06" -> "e6", "e-04" -> "e-4".
std::string tidy_exponent(std::string_view text) {
    // Besides the cases above, "e+00" becomes "e0": the sign '+' is dropped and leading zeros are
    // stripped down to one digit. Text without an 'e' is returned unchanged.
    const std::size_t e = text.find('e');
    if (e == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, e + 1));
    std::string_view exp = text.substr(e + 1);
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
        if (exp[0] == '-') out += '-';
        exp.remove_prefix(1);
    }
    // The size > 1 condition keeps a lone "0" when every digit is zero.
    while (exp.size() > 1 && exp[0] == '0')
        exp.remove_prefix(1);
    out += exp;
    return out;
}

std::string repr_float_text(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    char buf[400];
    const double a = std::fabs(x);
    // Zero and magnitudes in [0.001, 1e6) use fixed notation with six decimals, then trailing
    // zeros and a bare point are cut: 2.5 gives "2.500000" then "2.5", 100.0 gives "100", and 0.0
    // gives "0". Every other value uses four-decimal scientific form, so 1234567.0 gives
    // "1.2346e+06" and then "1.2346e6"; zeros in the mantissa are kept there.
    if (a == 0.0 || (a >= 0.001 && a < 1000000.0)) {
        const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 6);
        std::string text(buf, r.ptr);
        // The loop stops at the decimal point, so zeros before the point, as in "100.", are never
        // removed.
        while (!text.empty() && text.back() == '0')
            text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
        return text;
    }
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 4);
    return tidy_exponent(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// The element count, or the TDIMn dimensions joined by "×" when there are two or more and
// their product is the count.
std::string repr_dims_text(const std::vector<std::uint64_t>* dims, std::uint64_t count) {
    // Fewer than two dimensions, an overflowing product or a product other than the count fall
    // back to the plain count: dims {3, 4} with 12 elements give "3×4", and with 10 elements give
    // "10".
    if (dims != nullptr && dims->size() > 1) {
        std::uint64_t product = 1;
        bool overflow = false;
        for (std::uint64_t d : *dims) {
            // Overflow is checked before each multiply; after it the product may wrap, but the
            // flag alone decides. A zero dimension makes the product 0, which matches only an
            // empty cell.
            if (d != 0 && product > UINT64_MAX / d) overflow = true;
            product *= d;
        }
        if (!overflow && product == count) {
            std::string out;
            for (std::size_t i = 0; i < dims->size(); ++i) {
                if (i != 0) out += "\u00d7";
                out += std::to_string((*dims)[i]);
            }
            return out;
        }
    }
    return std::to_string(count);
}

// For example "f64" with dims {2, 3} and 6 values gives "f64[2×3]".
std::string vector_text(std::string_view label, const std::vector<std::uint64_t>* dims,
                        std::size_t count) {
    return std::string(label) + "[" + repr_dims_text(dims, count) + "]";
}

// Numeric and logical cells show their kind and shape rather than their values; Float and F64 are
// both labelled f64, Bits shows its bit count, and a Str shows its shortened text in quotes.
std::string repr_cell_text(const BinValue& cell, const std::vector<std::uint64_t>* dims) {
    return std::visit(
        Overloaded{
            [&](const BinValue::Logical& v) { return vector_text("bool", dims, v.values.size()); },
            [&](const BinValue::Bits& v) { return "bits[" + std::to_string(v.n_bits) + "]"; },
            [&](const BinValue::Int& v) { return vector_text("i64", dims, v.values.size()); },
            [&](const BinValue::Uint& v) { return vector_text("u64", dims, v.values.size()); },
            [&](const BinValue::Float& v) { return vector_text("f64", dims, v.values.size()); },
            [&](const BinValue::F64& v) { return vector_text("f64", dims, v.values.size()); },
            [&](const BinValue::F32& v) { return vector_text("f32", dims, v.values.size()); },
            [&](const BinValue::C64& v) { return vector_text("c64", dims, v.values.size()); },
            [&](const BinValue::C128& v) { return vector_text("c128", dims, v.values.size()); },
            [&](const BinValue::Str& v) { return "\"" + shortened(v.value) + "\""; },
            [&](const BinValue::StrArray& v) {
                // The first dimension is dropped, so only the remaining ones are matched against
                // the number of strings: dims {8, 2, 3} with 6 strings give "str[2×3]", and dims
                // {8, 3} leave one dimension, giving "str[3]".
                std::optional<std::vector<std::uint64_t>> rest;
                if (dims != nullptr && !dims->empty()) rest.emplace(dims->begin() + 1, dims->end());
                return vector_text("str", rest ? &*rest : nullptr, v.values.size());
            },
            [&](const BinValue::Vla& v) {
                // The inner cell is rendered without dims, so a variable-length cell reads like
                // "vla<f64[5]>".
                return "vla<" + repr_cell_text(*v.inner, nullptr) + ">";
            },
        },
        cell.value);
}

// The label names the decoded column's form, not the cells' kinds: a PerRow column is labelled
// "object" while its cells read like "i64[4]".
std::string_view column_label(const DecodedColumn& column) {
    return std::visit(Overloaded{
                          [](const Float64Values&) { return std::string_view("float64"); },
                          [](const IntValues&) { return std::string_view("int64"); },
                          [](const Strings&) { return std::string_view("str"); },
                          [](const Logicals&) { return std::string_view("bool"); },
                          [](const PerRow&) { return std::string_view("object"); },
                      },
                      column);
}

// `row` must be below the number of rows that column_rows decoded.
std::string cell_text(const DecodedColumn& column, std::size_t row) {
    return std::visit(Overloaded{
                          [&](const Float64Values& c) { return repr_float_text(c.values[row]); },
                          [&](const IntValues& c) {
                              // An empty `nulls` means the column has no null flags, so every
                              // value is printed.
                              if (!c.nulls.empty() && c.nulls[row] != 0) return std::string("--");
                              return std::to_string(c.values[row]);
                          },
                          [&](const Strings& c) { return shortened(trim_ws(c.at(row))); },
                          [&](const Logicals& c) {
                              // Logicals hold 2 for a null ("--"), 1 for True and any other value
                              // for False.
                              const std::uint8_t v = c.values[row];
                              return std::string(v == 2 ? "--" : v == 1 ? "True" : "False");
                          },
                          [&](const PerRow& c) {
                              return repr_cell_text(c.cell(row), c.tdim ? &*c.tdim : nullptr);
                          },
                      },
                      column);
}

// `name` views the table's own column name and `label` a string literal, so a ShownColumn must not
// outlive the table. `width` is the largest byte size among name, label and cells.
struct ShownColumn {
    std::string_view name;
    std::string_view label;
    std::vector<std::string> cells;
    bool left_aligned = false;
    std::size_t width = 0;
};

}  // namespace

std::string table_repr(const TableState& table) {
    const std::size_t c = table.n_columns();
    const std::uint64_t n = table.n_rows();
    const std::string_view word = table.kind() == TableKind::Binary ? "BinTable" : "AsciiTable";
    // The shape text closes the title's parenthesis, giving for example BinTable("EVENTS", 3 rows
    // × 2 cols) or AsciiTable(0 rows × 4 cols).
    const std::string shape = std::to_string(n) + " rows \u00d7 " + std::to_string(c) + " cols)";
    const std::optional<std::string> extname = table_extname(table);
    std::string out(word);
    out += extname ? "(\"" + *extname + "\", " + shape : "(" + shape;
    // A table with no columns or no rows is shown as its title alone.
    if (c == 0 || n == 0) return out;

    // Taking the minimum with 5 before narrowing keeps the cast from truncating a 64-bit row
    // count.
    const std::size_t shown_rows = static_cast<std::size_t>(std::min(n, kShownRows));
    std::vector<ShownColumn> shown;
    for (std::size_t i = 0; i < std::min(c, kShownColumns); ++i) {
        ShownColumn col;
        col.name = table.column_name(i);
        // Only the shown rows of the shown columns are decoded, so the cost of repr does not grow
        // with the table.
        const DecodedColumn rows = column_rows(table, i, 0, shown_rows);
        col.label = column_label(rows);
        col.left_aligned = std::holds_alternative<Strings>(rows);
        col.width = std::max(col.name.size(), col.label.size());
        for (std::size_t r = 0; r < shown_rows; ++r) {
            col.cells.push_back(cell_text(rows, r));
            col.width = std::max(col.width, col.cells.back().size());
        }
        shown.push_back(std::move(col));
    }

    // Each line starts with a two-space indent, and the shown columns are separated by two spaces.
    auto line = [&](auto&& piece) {
        out += "\n  ";
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (i != 0) out += "  ";
            out += piece(shown[i]);
        }
    };
    line([](const ShownColumn& s) { return pad(s.name, s.width, true); });
    // The note about hidden columns goes only on the names line: with 9 columns it reads "… +3
    // more cols".
    if (c > kShownColumns) {
        out += "  ";
        out += kEllipsis;
        out += " +" + std::to_string(c - kShownColumns) + " more cols";
    }
    line([](const ShownColumn& s) { return pad(s.label, s.width, true); });
    for (std::size_t r = 0; r < shown_rows; ++r) {
        // Names and labels are always left-aligned; cells are left-aligned only for Strings
        // columns, so numbers line up on the right.
        line([r](const ShownColumn& s) { return pad(s.cells[r], s.width, s.left_aligned); });
    }
    // With 12 rows, 5 are shown and this line reads "… 7 more rows".
    if (n > kShownRows) {
        out += "\n  ";
        out += kEllipsis;
        out += " " + std::to_string(n - kShownRows) + " more rows";
    }
    return out;
}

}  // namespace vexlo::py
