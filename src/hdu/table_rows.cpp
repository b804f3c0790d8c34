#include "hdu/table_rows.hpp"

#include <optional>
#include <string>
#include <vector>

#include "hdu/ascii_table.hpp"
#include "hdu/bintable.hpp"
#include "util/checked.hpp"
#include "util/try.hpp"

namespace vexlo {

namespace {

std::string str(std::uint64_t v) {
    return std::to_string(v);
}

// TDIMn as FITS writes it: (3,2).
std::string dims_text(const std::vector<std::uint64_t>& dims) {
    std::string out = "(";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i > 0) out += ",";
        out += str(dims[i]);
    }
    return out + ")";
}

// A TDIM that asks for more elements than the field holds would have its array read past
// the field, into the next column.
Result<void> check_tdim(const BinColumn& c) {
    if (!c.tdim || is_descriptor_kind(c.format.kind)) return {};
    std::optional<std::uint64_t> count = 1;
    for (const std::uint64_t d : *c.tdim)
        count = count ? checked_mul(*count, d) : std::nullopt;
    if (count && *count <= c.format.repeat) return {};
    const std::string key = indexed_keyword("TDIM", c.index);
    const std::string held = count ? str(*count) + " elements, more" : "more elements";
    return fail(Error::value(key, key + " = " + dims_text(*c.tdim) + " holds " + held +
                                      " than the repeat " + str(c.format.repeat) + " of " +
                                      indexed_keyword("TFORM", c.index)));
}

// The columns must cover each row exactly: bytes left over after the last field are read by
// no column here and make other readers refuse the table. A TFIELDS lowered below the
// TFORMn cards is named, as the card that left columns out; otherwise the TFORMn cards are.
Result<void> check_widths(const Header& h, const BinTableHdu& t) {
    const std::uint64_t n = t.columns.size();
    const std::uint64_t sum = n == 0 ? 0 : t.columns.back().offset + t.columns.back().width();
    if (sum == t.row_size) return {};
    const std::string taken = str(sum) + " bytes of each row, not NAXIS1 = " + str(t.row_size);
    const std::string next = indexed_keyword("TFORM", n + 1);
    if (h.contains(next)) {
        return fail(Error::value("TFIELDS", "TFIELDS = " + str(n) + " leaves " + next +
                                                " out: the columns take " + taken));
    }
    if (n == 0) return fail(Error::value("TFIELDS", "TFIELDS = 0: the columns take " + taken));
    const std::string cards =
        n == 1 ? "TFORM1 takes " : "TFORM1 to " + indexed_keyword("TFORM", n) + " take ";
    return fail(Error::header(cards + taken));
}

}  // namespace

Result<void> check_table_rows(const Header& h, std::size_t index, std::uint64_t data_len) {
    if (index == 0) return {};
    const std::optional<Value> xtension = h.get_value("XTENSION");
    if (!xtension || !xtension->is(Value::Kind::String)) return {};
    if (xtension->text == "TABLE") {
        VEXLO_TRY(AsciiTableHdu::create_unread(h.clone(), data_len));
        return {};
    }
    if (xtension->text != "BINTABLE") return {};
    VEXLO_ASSIGN_OR_RETURN(const BinTableHdu t, BinTableHdu::create_unread(h.clone(), data_len));
    VEXLO_TRY(check_widths(h, t));
    for (const BinColumn& c : t.columns)
        VEXLO_TRY(check_tdim(c));
    return {};
}

}  // namespace vexlo
