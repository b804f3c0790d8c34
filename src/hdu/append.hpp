// The append of HDUs to an existing FITS file as one call: the file's writer turn, the
// appender's layout (io/appender), the HDUs written through the sequential writer, and the
// commit; a failure at any step leaves the file as it was.
#pragma once

#include <span>
#include <string>

#include "error.hpp"
#include "hdu/writer.hpp"

namespace vexlo {

// Writes `hdus` as extensions behind the last HDU of the FITS file at `path`, each checked as
// FitsWriter::write_hdu checks it, without reading the old data or rewriting what is there.
// The first error is the one returned, and the file is then put back as it was.
Result<void> append_hdus(const std::string& path, std::span<const HduView> hdus);

}  // namespace vexlo
