/*
 * Serializes the header cards, the data and its fill into one byte buffer, behind an empty primary
 * HDU when the header is an extension's, then hands that buffer to scan_buffer to be parsed.
 */
#include "hdu/memory_file.hpp"

#include <new>

#include "header/block.hpp"
#include "hdu/writer.hpp"

namespace vexlo {

Result<FitsFile> file_in_memory(const Header& header, ByteSpan data) {
    Bytes bytes;
    try {
        if (header.get_str("XTENSION")) bytes = Header::new_primary().to_bytes();
        const Bytes cards = header.to_bytes();
        bytes.insert(bytes.end(), cards.begin(), cards.end());
        bytes.insert(bytes.end(), data.begin(), data.end());
        // Fills the gap between the data's length and padded_len with the header's fill byte, so
        // the buffer ends where a written file's data section would.
        bytes.resize(bytes.size() + (padded_len(data.size()) - data.size()),
                     data_fill_byte(header));
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
    return scan_buffer(std::move(bytes), true);
}

}  // namespace vexlo
