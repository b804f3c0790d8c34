#include "hdu/append.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "io/appender.hpp"
#include "io/buf_writer.hpp"
#include "util/checked.hpp"
#include "util/try.hpp"

namespace vexlo {

Result<void> append_hdus(const std::string& path, std::span<const HduView> hdus) {
    // A length past the largest file is refused when the appender lays the file out.
    std::uint64_t new_len = 0;
    for (const HduView& hdu : hdus) {
        new_len = checked_add(new_len, written_len(*hdu.header, hdu.data.size()))
                      .value_or(std::numeric_limits<std::uint64_t>::max());
    }
    VEXLO_ASSIGN_OR_RETURN(FitsAppender appender, FitsAppender::open(path));
    // Declared after the appender, the writers go first: whatever they still buffer reaches
    // the file before an uncommitted appender puts it back.
    VEXLO_ASSIGN_OR_RETURN(BufWriter out, appender.start(new_len));
    FitsWriter writer = FitsWriter::borrowing(out, appender.hdus_before(), false);
    for (const HduView& hdu : hdus)
        VEXLO_TRY(writer.write_hdu(*hdu.header, hdu.data));
    const std::uint64_t hdus_after = writer.hdus_written;
    VEXLO_TRY(std::move(writer).finish());
    return appender.commit(out, hdus_after);
}

}  // namespace vexlo
