// Writes image pixels straight into an existing FITS file with positional writes, never
// changing a header or the length of a data section: the in-place half of update mode. It
// records, per HDU, where its header and data lie, and writes the byte runs it is given; which
// HDU is an image, and how a section of it becomes runs, is decided a layer up
// (hdu/image_patch, hdu/section_plan).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "io/posix.hpp"
#include "io/sink.hpp"
#include "util/bytes.hpp"

namespace vexlo {

struct FitsFile;
class SeenStamp;

// Where one HDU lies in the file, as the scan found it.
struct UpdaterHdu {
    std::size_t index = 0;  // its position in the file
    std::uint64_t data_offset = 0;
    std::uint64_t data_len = 0;       // unpadded
    std::uint64_t header_offset = 0;  // the header's first byte; it ends at data_offset
    // The header holds CHECKSUM or DATASUM: patches then track how they change the data's sum.
    bool checksums = false;
};

// The generation after `g`: one more, saturating at the largest value.
constexpr std::uint64_t next_generation(std::uint64_t g) {
    return g == std::numeric_limits<std::uint64_t>::max() ? g : g + 1;
}

// Refuses a file whose bytes start a gzip stream: every recorded position describes the
// decompressed content, so writing them into the compressed bytes would destroy the file.
Result<void> refuse_gzip_file(int fd, const std::string& path);

// The updater owns the patches' change of each data section's sum: write_runs adds to it, and
// the restamp that follows each patch (hdu/checksum) reads it, writes the cards through this
// updater and then says the cards are stamped, which clears it; the sync reports the cards
// stamped since the last one.
class FitsUpdater {
  public:
    // Opens the file at `path` for patching, its HDUs placed as `scanned`, the caller's scan
    // of that file, found them: the file object reads by the same scan, and the file is
    // scanned once.
    static Result<FitsUpdater> open(const std::string& path, const FitsFile& scanned);

    std::size_t hdu_count() const { return hdus_.size(); }
    // Where HDU `index` (less than hdu_count()) lies.
    const UpdaterHdu& hdu(std::size_t index) const { return hdus_[index]; }
    // The file's length as opened or rebound: any other length is another writer's.
    std::uint64_t file_len() const { return file_len_; }
    // Where the last HDU's padded data ends.
    std::uint64_t hdus_end() const { return hdus_end_; }
    // Moves on at each rebind and structural change: a binding made before is stale.
    std::uint64_t generation() const { return generation_; }
    // As opened, for messages; a rewrite renames its new file to the path it resolves to.
    const std::string& path() const { return path_; }
    // Of the open file: whose writer turn its patches and syncs take.
    const FileIdentity& identity() const { return identity_; }

    // Writes `bytes` into the data of `hdu` (one of this updater's records) as runs of
    // `run_len` bytes, run q at absolute offset offsets[q], one positional write per run,
    // after every run has been checked to lie within the file as opened (Error::Data "byte
    // range overflows u64" or "byte range {}..{} exceeds file length {}" for the first that
    // does not), and that `bytes` holds every run ("the runs take {} bytes, {} given"
    // otherwise); for an HDU with checksums, notes how each run changes the data's sum. The
    // file's new modification time is noted as this updater's own.
    Result<void> write_runs(const UpdaterHdu& hdu, std::span<const std::uint64_t> offsets,
                            std::uint64_t run_len, ByteSpan bytes);

    // ---- the patches' change of the data's sum, for the checksum sync ----
    // The ones'-complement change of HDU `index`'s padded data sum by the patches written since
    // its cards were last stamped; none while nothing was patched.
    std::optional<std::uint32_t> patched_sum_change(std::size_t index) const;
    // The cards of HDU `index` now describe its data: the change starts again from none, and
    // the HDU counts as stamped since the last sync.
    void sums_stamped(std::size_t index);
    // Whether HDU `index`'s cards were stamped since the last cards_synced.
    bool stamped_since_sync(std::size_t index) const { return stamped_[index] != 0; }
    // The stamped cards were forced to disk (and shown to whoever holds the headers).
    void cards_synced();
    // The header blocks of `hdu` as the file holds them.
    Result<Bytes> read_header(const UpdaterHdu& hdu) const;
    // Writes header blocks of the header's own length over those of `hdu`; the write is noted
    // as this updater's own, also when it failed midway.
    Result<void> write_header(const UpdaterHdu& hdu, ByteSpan header);
    // The ones'-complement sum of an HDU's padded data section as the file holds it.
    Result<std::uint32_t> padded_data_sum(const UpdaterHdu& hdu) const;
    // Forces every write made so far to disk.
    Result<void> sync_data();
    // Closes the file, for good: the handle that owns this updater was closed, and objects
    // that outlive it must not keep the file open for writing. Every later write, read or
    // check through this updater fails.
    void close_file() { file_ = Sink(); }

    // Takes over the file, length, stamp and records of an updater opened on the rewritten
    // file, once that file was renamed into place; the generation moves on by one, so every
    // binding made before is stale. The rename moved the file's change time on: it is taken
    // again.
    void rebind(FitsUpdater&& fresh);
    // This file object's own rename took a name from the file (its writeto onto another name
    // of it, a hard link): the count of names is one fewer, and the change time it moved is
    // its own when the file was `unchanged_before` (check_not_replaced passed just before the
    // rename) and its length and modification time did not move since.
    void note_own_unlink(bool unchanged_before);
    // One more generation (saturating).
    void bump_generation();
    // Refuses (Error::Io) when the file is no longer as this updater last left it: the path
    // (as resolved when the updater opened, so a change of working directory does not matter)
    // names no file (deleted, or unlinked while the file keeps another name) or another one
    // (replaced), or the file's length, modification time or change time moved (changed by
    // another writer: the message says which moved, and whether its count of names did). Writing
    // into a replaced or deleted file would be lost; a file cut shorter would keep a hole no reader
    // accepts; one that grew holds HDUs (an append) a rewrite would drop; and any other change (a
    // header edited in place, an append into trailing zeros) would be undone by a rewrite or mixed
    // with a patch. The message says what was found, followed by "; " and `unsaved`: the caller's
    // account of what became of its edits (none when `unsaved` is empty: a caller that decides it
    // only later adds it then).
    Result<void> check_not_replaced(std::string_view unsaved) const;
    // Refuses, in the same way, when the bytes behind the last HDU are no longer what a
    // rewrite may drop (zeros, blanks, an unfinished append's remains): another writer put an
    // HDU there, even one that left the file's length as it was.
    Result<void> check_tail_droppable(std::string_view unsaved) const;
    // For a rewrite about to rename its new file (already on disk) over this one: waits for
    // the file's advisory lock, which vexlo's appends take too, then refuses as
    // check_not_replaced and check_tail_droppable do. Held until the rename, the lock keeps
    // any append of vexlo's, from any process, out of the time between this last check and
    // the rename: it lands before, and is found, or waits and goes into the new file.
    Result<FileLock> lock_unchanged(std::string_view unsaved) const;

  private:
    // Notes the file's modification time now as that of this updater's own last write.
    Result<void> note_own_write();

    std::vector<UpdaterHdu> hdus_;
    // Per HDU, the patches' change of its data's sum since its cards were last stamped.
    std::vector<std::optional<std::uint32_t>> patched_sums_;
    // Per HDU, whether its cards were stamped since the last sync (1) or not (0).
    std::vector<std::uint8_t> stamped_;
    std::uint64_t file_len_ = 0;
    std::uint64_t hdus_end_ = 0;
    std::uint64_t generation_ = 0;
    Sink file_;
    std::string path_;
    std::string resolved_;  // path_ resolved when opened: what every check looks at
    FileIdentity identity_;
    // The file's length, modification and change times as this updater last left it: taken
    // when it opened, and again after each of its own writes and a rewrite's rename, so that
    // any other time is another writer's.
    FileStamp seen_;
    // The scan's record of what its holders last saw (FitsFile::seen), moved on with seen_ by
    // this updater's own writes and rename only.
    std::shared_ptr<SeenStamp> shared_seen_;
};

}  // namespace vexlo
