#include "io/updater.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "data/checksum.hpp"
#include "header/block.hpp"
#include "header/header.hpp"
#include "io/file.hpp"
#include "io/gzip.hpp"
#include "util/checked.hpp"
#include "util/try.hpp"

namespace vexlo {
namespace {

// Where an HDU of the scan lies. Its header says whether patches must track the data's
// sum; the data itself is never read.
UpdaterHdu record_for(std::size_t index, const Header& h, const DataSpan& span,
                      std::uint64_t header_len) {
    UpdaterHdu rec;
    rec.index = index;
    rec.data_offset = span.data_offset;
    rec.data_len = span.data_len;
    rec.header_offset = span.data_offset - header_len;
    rec.checksums = h.contains("CHECKSUM") || h.contains("DATASUM");
    return rec;
}

// Whether `len` bytes at absolute `offset` lie within a file of `file_len` bytes.
Result<void> check_run(std::uint64_t file_len, std::uint64_t offset, std::uint64_t len) {
    const std::optional<std::uint64_t> end = checked_add(offset, len);
    if (!end) return fail(Error::data("byte range overflows u64"));
    if (*end > file_len) {
        return fail(Error::data("byte range " + std::to_string(offset) + ".." +
                                std::to_string(*end) + " exceeds file length " +
                                std::to_string(file_len)));
    }
    return {};
}

constexpr std::size_t kSumChunk = std::size_t{1} << 20;

// How writing `run` at absolute `offset` changes the ones'-complement sum of the data section:
// the words it touches (counted from the section's start, which lies on a block) summed as
// they are and as they will be. A word cut by the end of the file counts as zero-filled, the
// same before and after. `window` is scratch reused across runs.
Result<std::uint32_t> sum_change(const Sink& file, std::uint64_t file_len, const UpdaterHdu& hdu,
                                 std::uint64_t offset, ByteSpan run, Bytes& window) {
    const std::uint64_t first = hdu.data_offset + ((offset - hdu.data_offset) & ~std::uint64_t{3});
    const std::uint64_t end = offset + run.size();
    const std::uint64_t last = hdu.data_offset + ((end - hdu.data_offset + 3) & ~std::uint64_t{3});
    try {
        window.assign(static_cast<std::size_t>(last - first), 0);
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
    const std::uint64_t readable = std::min(last, file_len) - first;
    VEXLO_TRY(file.read_at(first, std::span(window.data(), static_cast<std::size_t>(readable))));
    const std::uint32_t before = ones_complement_sum(window);
    std::memcpy(window.data() + (offset - first), run.data(), run.size());
    return ones_complement_add(ones_complement_sum(window), ~before);
}

}  // namespace

Result<void> refuse_gzip_file(int fd, const std::string& path) {
    VEXLO_ASSIGN_OR_RETURN(const std::uint64_t size, file_size(fd));
    std::uint8_t magic[2] = {0, 0};
    if (size < 2) return {};
    VEXLO_TRY(pread_exact(fd, 0, magic, 2));
    if (!is_gzip(ByteSpan(magic, 2))) return {};
    return fail(Error::data(path + " is gzip-compressed: its HDUs cannot be changed in place; "
                                   "decompress it first, or save a copy with writeto"));
}

Result<FitsUpdater> FitsUpdater::open(const std::string& path, const FitsFile& scanned) {
    FitsUpdater out;
    try {
        out.hdus_.reserve(scanned.len());
        out.patched_sums_.assign(scanned.len(), std::nullopt);
        out.stamped_.assign(scanned.len(), 0);
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
    for (std::size_t i = 0; i < scanned.len(); ++i) {
        VEXLO_ASSIGN_OR_RETURN(const Header h, scanned.header(i));
        out.hdus_.push_back(record_for(i, h, scanned.spans[i], scanned.headers[i].size()));
    }
    // A rewrite keeps only the HDUs the scan found: refuse now rather than lose what lies
    // behind them at the first flush.
    VEXLO_ASSIGN_OR_RETURN(const bool droppable, scanned.only_droppable_after_hdus());
    if (!droppable) {
        return fail(Error::data(
            "FitsUpdater: " + path + " holds bytes after its last HDU (from byte " +
            std::to_string(scanned.hdus_end()) +
            ") that are neither zeros nor blanks; a rewrite in update mode would drop them. "
            "Open it read-only and save the HDUs with writeto"));
    }
    VEXLO_ASSIGN_OR_RETURN(Fd fd, open_read_write(path));
    out.path_ = path;
    out.resolved_ = real_path(path).value_or(path);
    VEXLO_TRY(refuse_gzip_file(fd.get(), path));
    VEXLO_ASSIGN_OR_RETURN(out.identity_, file_identity(fd.get()));
    out.file_ = Sink(std::move(fd));
    VEXLO_ASSIGN_OR_RETURN(out.seen_, out.file_.stamp());
    // Left as the scan saw it: a change between the scan and now is another writer's.
    out.shared_seen_ = scanned.seen;
    out.file_len_ = out.seen_.size;
    out.hdus_end_ = scanned.hdus_end();
    for (std::size_t i = 0; i < out.hdus_.size(); ++i) {
        // The file may have changed since the scan, which placed every data section inside it.
        const std::uint64_t end = out.hdus_[i].data_offset + out.hdus_[i].data_len;
        if (end > out.file_len_) {
            return fail(Error::data("FitsUpdater: HDU " + std::to_string(i) + " extends to byte " +
                                    std::to_string(end) + " but the file is only " +
                                    std::to_string(out.file_len_) + " bytes long"));
        }
    }
    return out;
}

Result<void> FitsUpdater::write_runs(const UpdaterHdu& hdu, std::span<const std::uint64_t> offsets,
                                     std::uint64_t run_len, ByteSpan bytes) {
    // Every run is checked before the first byte is written.
    for (const std::uint64_t offset : offsets)
        VEXLO_TRY(check_run(file_len_, offset, run_len));
    const std::optional<std::uint64_t> total = checked_mul(offsets.size(), run_len);
    if (!total) return fail(Error::data("total byte count overflows usize"));
    if (*total > bytes.size()) {
        return fail(Error::data("the runs take " + std::to_string(*total) + " bytes, " +
                                std::to_string(bytes.size()) + " given"));
    }
    const auto run = static_cast<std::size_t>(run_len);
    Bytes window;
    Result<void> done;
    for (std::size_t q = 0; q < offsets.size() && done; ++q) {
        const ByteSpan part = bytes.subspan(q * run, run);
        std::uint32_t change = 0;
        if (hdu.checksums) {
            Result<std::uint32_t> moved =
                sum_change(file_, file_len_, hdu, offsets[q], part, window);
            if (!moved) {
                done = fail(moved.error());
                break;
            }
            change = *moved;
        }
        done = file_.write_at(offsets[q], part);
        if (done && hdu.checksums) {
            std::optional<std::uint32_t>& sum = patched_sums_[hdu.index];
            sum = ones_complement_add(sum.value_or(0), change);
        }
    }
    // The runs before a failing one are written too, and are this updater's own.
    if (offsets.empty()) return done;
    const Result<void> noted = note_own_write();
    if (!done) return done;
    return noted;
}

Result<void> FitsUpdater::note_own_write() {
    VEXLO_ASSIGN_OR_RETURN(const FileStamp now, file_.stamp());
    seen_.mtime_sec = now.mtime_sec;
    seen_.mtime_nsec = now.mtime_nsec;
    seen_.ctime_sec = now.ctime_sec;
    seen_.ctime_nsec = now.ctime_nsec;
    if (shared_seen_) shared_seen_->set(seen_);
    return {};
}

std::optional<std::uint32_t> FitsUpdater::patched_sum_change(std::size_t index) const {
    return patched_sums_[index];
}

void FitsUpdater::sums_stamped(std::size_t index) {
    patched_sums_[index].reset();
    stamped_[index] = 1;
}

void FitsUpdater::cards_synced() {
    std::fill(stamped_.begin(), stamped_.end(), std::uint8_t{0});
}

Result<Bytes> FitsUpdater::read_header(const UpdaterHdu& hdu) const {
    Bytes header;
    try {
        header.resize(static_cast<std::size_t>(hdu.data_offset - hdu.header_offset));
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
    VEXLO_TRY(file_.read_at(hdu.header_offset, header));
    return header;
}

Result<void> FitsUpdater::write_header(const UpdaterHdu& hdu, ByteSpan header) {
    const Result<void> wrote = file_.write_at(hdu.header_offset, header);
    VEXLO_TRY(note_own_write());
    return wrote;
}

Result<void> FitsUpdater::sync_data() { return file_.sync_data(); }

Result<std::uint32_t> FitsUpdater::padded_data_sum(const UpdaterHdu& hdu) const {
    std::uint64_t len = padded_len(hdu.data_len);
    std::uint64_t at = hdu.data_offset;
    Bytes chunk;
    std::uint32_t sum = 0;
    while (len > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(len, kSumChunk));
        try {
            chunk.assign(n, 0);
        } catch (const std::bad_alloc&) {
            return fail(Error::out_of_memory());
        }
        // Fill missing at the end of a file counts as zeros, as in sum_change.
        const std::uint64_t readable =
            at < file_len_ ? std::min<std::uint64_t>(n, file_len_ - at) : 0;
        VEXLO_TRY(file_.read_at(at, std::span(chunk.data(), static_cast<std::size_t>(readable))));
        sum = ones_complement_add(sum, ones_complement_sum(chunk));
        at += n;
        len -= n;
    }
    return sum;
}

void FitsUpdater::rebind(FitsUpdater&& fresh) {
    file_ = std::move(fresh.file_);
    file_len_ = fresh.file_len_;
    hdus_end_ = fresh.hdus_end_;
    identity_ = fresh.identity_;
    seen_ = fresh.seen_;
    hdus_ = std::move(fresh.hdus_);
    patched_sums_ = std::move(fresh.patched_sums_);
    stamped_ = std::move(fresh.stamped_);
    shared_seen_ = std::move(fresh.shared_seen_);
    // Only the change time is taken again: a length or modification time that moved since the
    // fresh updater opened is another writer's. Should the fstat fail, the next check refuses
    // rather than passes.
    if (const Result<FileStamp> now = file_.stamp()) {
        seen_.ctime_sec = now->ctime_sec;
        seen_.ctime_nsec = now->ctime_nsec;
    }
    if (shared_seen_) shared_seen_->set(seen_);
    bump_generation();
}

void FitsUpdater::note_own_unlink(bool unchanged_before) {
    // The name it took is one fewer; whatever else changed is still another writer's.
    if (seen_.links > 0) --seen_.links;
    const Result<FileStamp> now = file_.stamp();
    // The change time moved with it is its own only when nothing else moved it: the file was
    // as the updater last left it before, and its length and modification time still are.
    if (unchanged_before && now && now->size == file_len_ && now->mtime_sec == seen_.mtime_sec &&
        now->mtime_nsec == seen_.mtime_nsec && now->links == seen_.links) {
        seen_.ctime_sec = now->ctime_sec;
        seen_.ctime_nsec = now->ctime_nsec;
    }
    if (shared_seen_) shared_seen_->set(seen_);
}

void FitsUpdater::bump_generation() {
    generation_ = next_generation(generation_);
}

namespace {

// "; " and the caller's account of its edits, when it gives one now.
std::string account_of(std::string_view unsaved) {
    return unsaved.empty() ? std::string() : "; " + std::string(unsaved);
}

}  // namespace

Result<void> FitsUpdater::check_not_replaced(std::string_view unsaved) const {
    const auto refuse = [&](const std::string& found) {
        return fail(Error::io(path_ + " was " + found + account_of(unsaved)));
    };
    VEXLO_ASSIGN_OR_RETURN(const std::optional<FileIdentity> named, path_identity(resolved_));
    if (!named) {
        // Only a file left with no name was deleted; one renamed away still has a name.
        const Result<FileStamp> open = file_.stamp();
        if (open && open->links > 0) {
            return refuse(
                "unlinked from its path since it was opened (renamed, or that name "
                "removed; the file still has another name)");
        }
        return refuse("deleted since it was opened");
    }
    if (*named != identity_) return refuse("replaced by another writer since it was opened");
    VEXLO_ASSIGN_OR_RETURN(const FileStamp now, file_.stamp());
    static constexpr const char* kChanged = "changed by another writer since it was opened (";
    if (now.size != file_len_) {
        return refuse(kChanged + ("it is " + std::to_string(now.size) + " bytes long, not " +
                                  std::to_string(file_len_) + ")"));
    }
    if (now.mtime_sec != seen_.mtime_sec || now.mtime_nsec != seen_.mtime_nsec) {
        return refuse(std::string(kChanged) +
                      "it was written to after this file object opened it or last wrote to it)");
    }
    if (now.ctime_sec == seen_.ctime_sec && now.ctime_nsec == seen_.ctime_nsec) return {};
    // Only the change time moved: what moved it the stamp cannot tell apart, but a count of
    // names that moved with it says a name was made or taken.
    if (now.links != seen_.links) {
        return refuse(kChanged +
                      ("it has " + std::to_string(now.links) + " names now, not " +
                       std::to_string(seen_.links) + ": a hard link was made or removed)"));
    }
    return refuse(std::string(kChanged) +
                  "only its change time moved: its status changed, as a chmod does, or a writer "
                  "put the modification time back)");
}

Result<void> FitsUpdater::check_tail_droppable(std::string_view unsaved) const {
    const auto read = [&](std::uint64_t pos, std::span<std::uint8_t> dest) -> Result<ByteSpan> {
        VEXLO_TRY(file_.read_at(pos, dest));
        return ByteSpan(dest.data(), dest.size());
    };
    VEXLO_ASSIGN_OR_RETURN(const bool droppable,
                           only_droppable_between(hdus_end_, file_len_, read));
    if (droppable) return {};
    return fail(Error::io(path_ + " was changed by another writer since it was opened (it holds " +
                          "an HDU or other bytes after byte " + std::to_string(hdus_end_) +
                          " that a rewrite would drop)" + account_of(unsaved)));
}

Result<FileLock> FitsUpdater::lock_unchanged(std::string_view unsaved) const {
    VEXLO_ASSIGN_OR_RETURN(FileLock lock, file_.lock());
    VEXLO_TRY(check_not_replaced(unsaved));
    VEXLO_TRY(check_tail_droppable(unsaved));
    return lock;
}

}  // namespace vexlo
