// An HDU built in memory, held as a file: so that what a builder describes reads, patches and
// saves as the same HDU read back from a file written with it, through the same code.
#pragma once

#include "error.hpp"
#include "header/header.hpp"
#include "io/file.hpp"
#include "util/bytes.hpp"

namespace vexlo {

// A file held in memory whose last HDU is `header` over `data` (its unpadded data section),
// behind an empty primary HDU when `header` is an extension's.
Result<FitsFile> file_in_memory(const Header& header, ByteSpan data);

}  // namespace vexlo
