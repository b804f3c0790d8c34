/*
 * Reads the value field of a header card. split_field cuts a field into its value text and raw
 * comment, rejecting an unterminated string or a non-printable byte in the value. parse_value_text
 * turns the trimmed value text into undefined, string, logical, complex, integer or real, and
 * clean_comment tidies the comment. Faults travel as an allocation-free ValueFault; the strict
 * entries turn them into an Error naming the keyword, while the lenient entry keeps the text as an
 * Unparsed value instead. A Real read from a digits-only literal keeps that literal, so to_text
 * writes the same digits back.
 */
#include "header/value.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

#include "header/card.hpp"
#include "util/bytes.hpp"
#include "util/debug.hpp"
#include "util/number.hpp"
#include "util/text.hpp"

namespace vexlo {

namespace {

// Why a value field or value text could not be read. Kept free of allocation so that the
// lenient entry, which drops every fault, never formats a message it throws away.
struct ValueFault {
    enum class Code : std::uint8_t {
        Unterminated,
        NonAscii,
        MissingImaginary,
        TooManyComponents,
        InvalidComplexPart,
        Unrecognized,
    };
    Code code = Code::Unrecognized;
    unsigned char byte = 0;  // NonAscii
    std::string_view text;   // InvalidComplexPart, Unrecognized
};

// The fault's text borrows from the field that was parsed, so this must run while that field is
// alive; the message copies it into its own string.
Error to_error(const ValueFault& f, std::string_view keyword) {
    std::string msg;
    switch (f.code) {
        case ValueFault::Code::Unterminated:
            msg = "unterminated string literal";
            break;
        case ValueFault::Code::NonAscii:
            msg = "non-ASCII byte 0x" + hex_byte(f.byte) + " in value field";
            break;
        case ValueFault::Code::MissingImaginary:
            msg = "complex value missing imaginary part";
            break;
        case ValueFault::Code::TooManyComponents:
            msg = "complex value has more than two components";
            break;
        case ValueFault::Code::InvalidComplexPart:
            msg = "invalid real `" + std::string(f.text) + "` in complex value";
            break;
        case ValueFault::Code::Unrecognized:
            msg = "unrecognized value `" + std::string(f.text) + "`";
            break;
    }
    return Error::value(std::string(keyword), std::move(msg));
}

template <class T>
using Parsed = std::expected<T, ValueFault>;

ValueFault fault(ValueFault::Code code) {
    ValueFault f;
    f.code = code;
    return f;
}

// The text is borrowed, not copied: the fault is only valid as long as the text it points into.
ValueFault fault_text(ValueFault::Code code, std::string_view text) {
    ValueFault f = fault(code);
    f.text = text;
    return f;
}

// A field split into borrowed parts; the comment is still raw.
struct FieldParts {
    // For a quoted value this runs from the field's start through the closing quote, leading
    // blanks included; for any other value it is everything before the first slash.
    std::string_view value;
    // nullopt when there is no slash; an empty view when the slash is the field's last byte.
    std::optional<std::string_view> comment;
};

// Index of the quote that closes a string opened at `open`, or npos. A doubled quote is an
// escaped quote, so a field ending in such a pair stays open.
std::size_t closing_quote(std::string_view s, std::size_t open) {
    // Example: for 'O''K' opened at 0, the quote at 2 is followed by another, so i jumps to 4, and
    // the quote at 5 closes it. For 'AB'' the pair at 3-4 reaches the end, so the result is npos.
    std::size_t i = open + 1;
    while (i < s.size()) {
        if (s[i] == '\'') {
            if (i + 1 < s.size() && s[i + 1] == '\'') {
                i += 2;
                continue;
            }
            return i;
        }
        ++i;
    }
    return std::string_view::npos;
}

std::optional<std::string_view> comment_after_slash(std::string_view rest) {
    // Only the first slash counts; any later slashes stay in the comment text.
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return rest.substr(slash + 1);
}

Parsed<FieldParts> split_field(std::string_view field) {
    const std::size_t start = skip_blanks(field, 0);
    // A blank field gives an empty value and no comment, which parse_value_text reads as
    // Undefined.
    if (start == field.size()) return FieldParts{};
    FieldParts parts;
    if (field[start] == '\'') {
        const std::size_t close = closing_quote(field, start);
        if (close == std::string_view::npos) {
            return std::unexpected(fault(ValueFault::Code::Unterminated));
        }
        parts.value = field.substr(0, close + 1);
        // Whatever lies between the closing quote and the slash is dropped.
        parts.comment = comment_after_slash(field.substr(close + 1));
    } else {
        // Without an opening quote, any slash ends the value; with none, substr(0, npos) keeps the
        // whole field.
        const std::size_t slash = field.find('/');
        parts.value = field.substr(0, slash);
        if (slash != std::string_view::npos) parts.comment = field.substr(slash + 1);
    }
    // Runs of blanks, most of a field without a comment, are passed over eight at a time.
    const std::string_view value = parts.value;
    // Only the value part is checked; bad bytes in the comment are blanked by clean_comment
    // instead of being refused.
    for (std::size_t i = 0; i < value.size();) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c == ' ') {
            i = skip_blanks(value, i);
            continue;
        }
        // The first non-printable byte stops the scan, and its value goes into the fault for the
        // message.
        if (!is_ascii_printable(c)) {
            ValueFault f = fault(ValueFault::Code::NonAscii);
            f.byte = c;
            return std::unexpected(f);
        }
        ++i;
    }
    return parts;
}

// Non-printable bytes become blanks and blanks are trimmed from both ends; after the
// replacement only blanks can be white space, so trimming bytes outside 0x21..0x7E first
// gives the same text with one allocation.
std::string clean_comment(std::string_view raw) {
    const auto visible = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u <= 0x7E;
    };
    std::size_t b = 0;
    std::size_t e = raw.size();
    while (b < e && !visible(raw[b]))
        ++b;
    while (e > b && !visible(raw[e - 1]))
        --e;
    // Example: "  ab\tc  " is trimmed to "ab\tc", and the tab then becomes a blank, giving "ab c".
    return printable_or_blank(as_bytes(raw.substr(b, e - b)));
}

std::optional<std::string> clean_comment(const std::optional<std::string_view>& raw) {
    if (!raw) return std::nullopt;
    return clean_comment(*raw);
}

Parsed<Value> parse_string(std::string_view t) {
    std::string content;
    // The caller guarantees t starts with a quote; starting at 1 skips it.
    std::size_t i = 1;
    for (;;) {
        // The text up to the next quote goes in whole.
        const std::size_t quote = t.find('\'', i);
        // Reachable when parse_value is handed unterminated text directly, since that path skips
        // split_field's check.
        if (quote == std::string_view::npos) {
            return std::unexpected(fault(ValueFault::Code::Unterminated));
        }
        content.append(t.substr(i, quote - i));
        if (quote + 1 < t.size() && t[quote + 1] == '\'') {
            content.push_back('\'');
            i = quote + 2;
            continue;
        }
        break;  // anything after the closing quote is ignored
    }
    // Only trailing blanks are cut, leading ones are kept: '  AB  ' gives "  AB", and an all-blank
    // string gives "".
    const std::size_t end = content.find_last_not_of(' ');
    content.resize(end == std::string::npos ? 0 : end + 1);
    return Value::make_string(std::move(content));
}

Parsed<Value> parse_complex(std::string_view t) {
    // The caller guarantees at least two characters with parentheses at both ends: "(1, 2)" gives
    // inner "1, 2".
    const std::string_view inner = t.substr(1, t.size() - 2);
    const std::size_t first = inner.find(',');
    if (first == std::string_view::npos) {
        return std::unexpected(fault(ValueFault::Code::MissingImaginary));
    }
    if (inner.find(',', first + 1) != std::string_view::npos) {
        return std::unexpected(fault(ValueFault::Code::TooManyComponents));
    }
    const std::string_view re_text = trim_ws(inner.substr(0, first));
    const std::string_view im_text = trim_ws(inner.substr(first + 1));
    const auto re_int = parse_integer(re_text);
    const auto im_int = parse_integer(im_text);
    // Both parts must be integers for a ComplexInteger; otherwise both are read as reals, so "(1,
    // 2.5)" gives ComplexReal(1.0, 2.5). A bad real part is reported before a bad imaginary part.
    if (re_int && im_int) return Value::make_complex_integer(*re_int, *im_int);
    const auto re = parse_real(re_text);
    if (!re) return std::unexpected(fault_text(ValueFault::Code::InvalidComplexPart, re_text));
    const auto im = parse_real(im_text);
    if (!im) return std::unexpected(fault_text(ValueFault::Code::InvalidComplexPart, im_text));
    return Value::make_complex_real(*re, *im);
}

// An optional sign and digits only: the shape of an integer, whatever its width.
bool is_integer_literal(std::string_view t) {
    // A lone sign is not a literal; "-0012" is.
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
    return !t.empty() && std::all_of(t.begin(), t.end(), is_ascii_digit);
}

// The returned fault may point into `text`.
Parsed<Value> parse_value_text(std::string_view text) {
    const std::string_view t = trim_ws(text);
    // The order of the tests matters: quote first, then exact T or F, then parentheses, then
    // integer before real, so "42" is an Integer and not a Real.
    if (t.empty()) return Value::make_undefined();
    if (t.front() == '\'') return parse_string(t);
    if (t == "T") return Value::make_logical(true);
    if (t == "F") return Value::make_logical(false);
    if (t.size() >= 2 && t.front() == '(' && t.back() == ')') return parse_complex(t);
    if (const auto i = parse_integer(t)) return Value::make_integer(*i);
    if (const auto r = parse_real(t)) {
        Value v = Value::make_real(*r);
        // A digits-only literal that parse_integer refuses but parse_real accepts becomes a Real
        // that keeps its literal, without any '+', for to_text.
        if (is_integer_literal(t)) v.text = t.front() == '+' ? t.substr(1) : t;
        return v;
    }
    // The fault's text points into the caller's text, as noted above.
    return std::unexpected(fault_text(ValueFault::Code::Unrecognized, t));
}

std::string pair_text(std::string_view a, std::string_view b) {
    std::string out;
    // The 4 extra bytes are "(", ", " and ")".
    out.reserve(a.size() + b.size() + 4);
    out += '(';
    out += a;
    out += ", ";
    out += b;
    out += ')';
    return out;
}

Value make(Value::Kind kind) {
    // Every field but kind keeps its default; the make_ functions then set only the fields their
    // kind uses.
    Value v;
    v.kind = kind;
    return v;
}

}  // namespace

Value Value::make_logical(bool v) {
    Value out = make(Kind::Logical);
    out.logical = v;
    return out;
}

Value Value::make_integer(std::int64_t v) {
    Value out = make(Kind::Integer);
    out.integer = v;
    return out;
}

Value Value::make_real(double v) {
    Value out = make(Kind::Real);
    out.real = v;
    return out;
}

Value Value::make_complex_integer(std::int64_t re, std::int64_t im) {
    Value out = make(Kind::ComplexInteger);
    out.integer = re;
    out.integer_im = im;
    return out;
}

Value Value::make_complex_real(double re, double im) {
    Value out = make(Kind::ComplexReal);
    out.real = re;
    out.real_im = im;
    return out;
}

Value Value::make_string(std::string v) {
    Value out = make(Kind::String);
    out.text = std::move(v);
    return out;
}

Value Value::make_undefined() {
    return make(Kind::Undefined);
}

Value Value::make_unparsed(std::string v) {
    Value out = make(Kind::Unparsed);
    out.text = std::move(v);
    return out;
}

std::optional<Value> Value::make_integer_of_any_width(std::string_view literal) {
    // Returns nothing for any text that is not sign and digits. Text that fits parse_integer
    // becomes an Integer; otherwise a finite Real that keeps the literal, so a 20-digit number
    // still writes back as its own digits.
    if (!is_integer_literal(literal)) return std::nullopt;
    if (const auto i = parse_integer(literal)) return make_integer(*i);
    const auto r = parse_real(literal);
    if (!r || !std::isfinite(*r)) return std::nullopt;
    Value v = make_real(*r);
    v.text = literal.front() == '+' ? literal.substr(1) : literal;
    return v;
}

std::string_view Value::integer_literal() const {
    // The literal is only used while it still reads back to the stored real. If real has changed
    // since parsing, the stale text is ignored and to_text formats the number instead.
    if (kind != Kind::Real || text.empty() || !is_integer_literal(text)) return {};
    const auto back = parse_real(text);
    return back && *back == real ? std::string_view(text) : std::string_view();
}

std::string Value::to_text() const {
    switch (kind) {
        case Kind::Logical:
            return logical ? "T" : "F";
        case Kind::Integer:
            return std::to_string(integer);
        case Kind::Real:
            if (const std::string_view literal = integer_literal(); !literal.empty()) {
                return std::string(literal);
            }
            return format_real_plain(real);
        case Kind::ComplexInteger:
            return pair_text(std::to_string(integer), std::to_string(integer_im));
        case Kind::ComplexReal:
            return pair_text(format_real_plain(real), format_real_plain(real_im));
        case Kind::String:
        case Kind::Unparsed:
            return text;
        case Kind::Undefined:
            break;
    }
    // Undefined writes as an empty string.
    return {};
}

std::string Value::debug() const {
    switch (kind) {
        case Kind::Logical:
            return logical ? "Logical(true)" : "Logical(false)";
        case Kind::Integer:
            return "Integer(" + std::to_string(integer) + ")";
        case Kind::Real:
            return "Real(" + format_real_debug(real) + ")";
        case Kind::ComplexInteger:
            return "ComplexInteger" +
                   pair_text(std::to_string(integer), std::to_string(integer_im));
        case Kind::ComplexReal:
            return "ComplexReal" + pair_text(format_real_debug(real), format_real_debug(real_im));
        case Kind::String:
            return "String(" + debug_str(text) + ")";
        case Kind::Unparsed:
            return "Unparsed(" + debug_str(text) + ")";
        case Kind::Undefined:
            break;
    }
    return "Undefined";
}

// Only the fields of the shared kind are compared. A Real's kept literal is ignored, NaN is
// unequal to itself, and two Undefined values are always equal.
bool operator==(const Value& a, const Value& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Value::Kind::Logical:
            return a.logical == b.logical;
        case Value::Kind::Integer:
            return a.integer == b.integer;
        case Value::Kind::Real:
            return a.real == b.real;
        case Value::Kind::ComplexInteger:
            return a.integer == b.integer && a.integer_im == b.integer_im;
        case Value::Kind::ComplexReal:
            return a.real == b.real && a.real_im == b.real_im;
        case Value::Kind::String:
        case Value::Kind::Unparsed:
            return a.text == b.text;
        case Value::Kind::Undefined:
            break;
    }
    return true;
}

// The value text comes back as split, untrimmed and with a quoted value's leading blanks; only the
// comment is cleaned.
Result<std::pair<std::string, std::optional<std::string>>> split_value_comment(
    std::string_view field, std::string_view keyword) {
    const auto parts = split_field(field);
    if (!parts) return std::unexpected(to_error(parts.error(), keyword));
    return std::pair{std::string(parts->value), clean_comment(parts->comment)};
}

// The text is not split, so a slash here is not a comment: "1 / c" fails as unrecognized.
Result<Value> parse_value(std::string_view text, std::string_view keyword) {
    auto v = parse_value_text(text);
    if (!v) return std::unexpected(to_error(v.error(), keyword));
    return std::move(*v);
}

// A split fault is reported before any fault in the value, and only the first fault is reported.
Result<ValueAndComment> parse_value_strict(std::string_view keyword, std::string_view field) {
    const auto parts = split_field(field);
    if (!parts) return std::unexpected(to_error(parts.error(), keyword));
    auto v = parse_value_text(parts->value);
    if (!v) return std::unexpected(to_error(v.error(), keyword));
    return ValueAndComment{std::move(*v), clean_comment(parts->comment)};
}

// When the split fails, the whole field is decoded lossily with trailing blanks trimmed, and the
// comment is lost. When only the value fails to parse, the trimmed value text becomes Unparsed and
// the comment is kept.
ValueAndComment parse_value_lenient(std::string_view /*keyword*/, std::string_view field) {
    const auto parts = split_field(field);
    if (!parts) {
        const std::string decoded = utf8_lossy(field);
        return ValueAndComment{Value::make_unparsed(std::string(trim_ws_end(decoded))),
                               std::nullopt};
    }
    auto v = parse_value_text(parts->value);
    if (!v) {
        return ValueAndComment{Value::make_unparsed(std::string(trim_ws(parts->value))),
                               clean_comment(parts->comment)};
    }
    return ValueAndComment{std::move(*v), clean_comment(parts->comment)};
}

std::optional<double> parse_real(std::string_view text) {
    // Fortran writes exponents with D; every occurrence reads as E.
    const auto fortran = [](char c) { return c == 'D' || c == 'd'; };
    // A copy is made only when a D is present: "1.5D3" becomes "1.5E3", which reads as 1500.
    if (std::none_of(text.begin(), text.end(), fortran)) return parse_decimal(text);
    std::string s(text);
    for (char& c : s) {
        if (c == 'D') c = 'E';
        if (c == 'd') c = 'e';
    }
    return parse_decimal(s);
}

// Kept beside parse_real so that callers read both kinds of number through this header; the
// conversion itself is parse_int64's.
std::optional<std::int64_t> parse_integer(std::string_view text) {
    return parse_int64(text);
}

}  // namespace vexlo
