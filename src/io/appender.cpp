#include "io/appender.hpp"

#include <cstdint>
#include <limits>
#include <new>
#include <optional>

#include "header/header.hpp"
#include "header/value.hpp"
#include "io/file.hpp"
#include "io/posix.hpp"
#include "io/updater.hpp"
#include "io/writer_turn.hpp"
#include "util/checked.hpp"
#include "util/interrupt.hpp"
#include "util/try.hpp"

namespace vexlo {

namespace {

// The first block that stands in while the rest of the new bytes is written: a header block
// whose first card is no XTENSION, so that nothing behind the old HDUs begins an extension,
// and whose data section is the `covered` bytes behind it, so that a reader that takes it for
// a header of some other kind reads past them.
Result<Bytes> stand_in_block(std::uint64_t covered) {
    Header h;
    VEXLO_TRY(h.add_commentary(CommentaryKind::Comment, std::string(kUnfinishedAppendNote)));
    const auto integer = [&](const char* key, std::int64_t v) -> Result<void> {
        VEXLO_TRY(h.push_card(key, Value::make_integer(v), std::nullopt));
        return {};
    };
    VEXLO_TRY(integer("BITPIX", 8));
    VEXLO_TRY(integer("NAXIS", 1));
    VEXLO_TRY(integer("NAXIS1", static_cast<std::int64_t>(covered)));
    VEXLO_TRY(integer("PCOUNT", 0));
    VEXLO_TRY(integer("GCOUNT", 1));
    return h.to_bytes();
}

}  // namespace

Result<FitsAppender> FitsAppender::open(const std::string& path) {
    FitsAppender out;
    Fd fd;
    for (;;) {
        VEXLO_ASSIGN_OR_RETURN(out.turn_, wait_for_turn_at(path));
        VEXLO_ASSIGN_OR_RETURN(fd, open_read_write(path));
        // A rewrite in update mode holds the lock from its last check of the file to its
        // rename: once the lock is this append's, the path still naming the file opened means
        // no rewrite renamed a new file there meanwhile; otherwise the append goes into that one.
        VEXLO_ASSIGN_OR_RETURN(out.lock_, FileLock::wait_for(fd.get()));
        VEXLO_ASSIGN_OR_RETURN(const bool same, path_names_open_file(fd.get(), path));
        if (same) break;
    }
    std::uint64_t hdus_end = 0;
    bool droppable = false;
    {
        VEXLO_ASSIGN_OR_RETURN(const FitsFile scanned, FitsFile::open(path, true));
        out.hdus_before_ = scanned.len();
        hdus_end = scanned.hdus_end();
        VEXLO_ASSIGN_OR_RETURN(droppable, scanned.only_droppable_after_hdus());
    }
    out.end_offset_ = hdus_end;
    VEXLO_TRY(refuse_gzip_file(fd.get(), path));
    // What follows the last HDU is written over: only what a rewrite in update mode drops too.
    if (!droppable) {
        return fail(Error::data(path + " holds bytes after its last HDU (from byte " +
                                std::to_string(hdus_end) +
                                ") that are neither zeros nor blanks; an append would write "
                                "over them. Open it read-only and save the HDUs with writeto"));
    }
    VEXLO_ASSIGN_OR_RETURN(out.old_size_, file_size(fd.get()));
    if (out.old_size_ > out.end_offset_) {
        // Fill after the last HDU is overwritten by the new ones; keep it to put back.
        try {
            out.tail_.resize(out.old_size_ - out.end_offset_);
        } catch (const std::bad_alloc&) {
            return fail(Error::out_of_memory());
        }
        VEXLO_TRY(pread_exact(fd.get(), out.end_offset_, out.tail_.data(), out.tail_.size()));
    }
    out.file_ = Sink(std::move(fd));
    VEXLO_TRY(out.file_.seek(out.end_offset_ + kBlockLen));
    return out;
}

FitsAppender::~FitsAppender() {
    // Once committed, or moved from, the file is closed here already.
    if (started_ && file_.valid()) (void)restore();
}

Result<BufWriter> FitsAppender::start(std::uint64_t new_len) {
    started_ = true;
    // A tail left in front of the new bytes could begin like an extension; it goes whole.
    if (old_size_ > end_offset_) VEXLO_TRY(file_.truncate(end_offset_));
    if (new_len > kBlockLen) {
        // A length past the largest file is refused by the truncation, which bounds the
        // stand-in's data length too.
        const std::uint64_t end =
            checked_add(end_offset_, new_len).value_or(std::numeric_limits<std::uint64_t>::max());
        // The stand-in's data section exists on disk before the stand-in can reach it, and
        // the stand-in before any byte it covers.
        VEXLO_TRY(file_.truncate(end));
        VEXLO_TRY(file_.sync_data());
        VEXLO_ASSIGN_OR_RETURN(const Bytes stand_in, stand_in_block(new_len - kBlockLen));
        VEXLO_TRY(file_.write_at(end_offset_, stand_in));
        VEXLO_TRY(file_.sync_data());
    }
    return BufWriter::borrowing_holding(file_, kBlockLen, true);
}

Result<void> FitsAppender::commit(BufWriter& out, std::uint64_t hdus_after) {
    VEXLO_TRY(out.flush());
    if (hdus_after == hdus_before_) {
        // Opening changed nothing, so an appender never started has nothing to force to disk.
        if (started_) return restore();
        done_with_file();
        return {};
    }
    VEXLO_ASSIGN_OR_RETURN(const std::uint64_t end, file_.position());
    VEXLO_TRY(file_.truncate(end));
    // Everything behind the first block is on disk before that block makes it reachable.
    VEXLO_TRY(file_.sync_data());
    // The last moment at which the append can still be undone: a stop asked for until now
    // (often during that long sync) puts the file back rather than surfacing once the new
    // HDUs are in.
    if (StopPoll().now()) return fail(Error::interrupted());
    VEXLO_TRY(file_.write_at(end_offset_, out.held()));
    VEXLO_TRY(file_.sync_data());
    done_with_file();
    return {};
}

Result<void> FitsAppender::restore() {
    VEXLO_TRY(file_.truncate(end_offset_));
    if (!tail_.empty()) VEXLO_TRY(file_.write_at(end_offset_, tail_));
    VEXLO_TRY(file_.sync_data());
    done_with_file();
    return {};
}

void FitsAppender::done_with_file() {
    file_.reset();
    lock_ = FileLock();
}

}  // namespace vexlo
