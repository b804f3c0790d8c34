// Whether a table's column cards still describe its rows. The readers accept some headers
// that no longer do (columns narrower than NAXIS1, a TDIM larger than its column), and such a
// header, once written, reads wrong here and is refused by other readers; a rewrite checks each
// header it did not copy as stored before the new file replaces anything.
#pragma once

#include <cstddef>
#include <cstdint>

#include "error.hpp"
#include "header/header.hpp"

namespace vexlo {

// For a table at `index` of a file (XTENSION BINTABLE or TABLE, never the primary HDU) with a
// data section of `data_len` bytes: the checks its reader makes, and for a binary table also
// that its columns' widths add up to NAXIS1 and that each TDIMn holds no more elements than
// the repeat of its TFORMn (P and Q columns aside, whose TDIM shapes their heap arrays). The
// error names the card at fault. Every other HDU passes.
Result<void> check_table_rows(const Header& h, std::size_t index, std::uint64_t data_len);

}  // namespace vexlo
