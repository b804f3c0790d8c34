// Writes image pixels straight into an existing FITS file with positional writes, never
// changing a header or the length of a data section: the in-place half of update mode. It
// records, per HDU, where its header and data lie, and writes the byte runs it is given; which
// HDU is an image, and how a section of it becomes runs, is decided a layer up
// (hdu/image_patch, hdu/section_plan).
#pragma once

#include <cstddef>
#include <cstdint>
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

// Where one HDU lies in the file, as the scan found it.
struct UpdaterHdu {
    std::uint64_t data_offset = 0;
    std::uint64_t data_len = 0;       // unpadded
    std::uint64_t header_offset = 0;  // the header's first byte; it ends at data_offset
    // The header holds CHECKSUM or DATASUM: patches then track how they change the data's sum.
    bool checksums = false;
    // The ones'-complement change of the padded data's sum by the patches written since the
    // cards were last stamped; absent while nothing was patched.
    std::optional<std::uint32_t> patched_sum_change;
};

// Refuses a file whose bytes start a gzip stream: every recorded position describes the
// decompressed content, so writing them into the compressed bytes would destroy the file.
Result<void> refuse_gzip_file(int fd, const std::string& path);

struct FitsUpdater {
    std::vector<UpdaterHdu> hdus;
    std::uint64_t file_len = 0;  // as opened or rebound: any other length is another writer's
    std::uint64_t hdus_end = 0;  // where the last HDU's padded data ends
    std::uint64_t generation = 0;
    Sink file;
    std::string path;       // as opened; a rewrite renames its new file to it
    FileIdentity identity;  // of `file`: whose writer turn its patches and syncs take
    // The file's length and modification time as this updater last left it: taken when it
    // opened, and again after each of its own writes, so that any other time is another
    // writer's.
    FileStamp seen;

    // Opens the file at `path` for patching, its HDUs placed as `scanned`, the caller's scan
    // of that file, found them: the file object reads by the same scan, and the file is
    // scanned once.
    static Result<FitsUpdater> open(const std::string& path, const FitsFile& scanned);

    // Writes `bytes` into the data of `hdu` as runs of `run_len` bytes, run q at absolute
    // offset offsets[q], one positional write per run, after every run has been checked to lie
    // within the file as opened (Error::Data "byte range overflows u64" or "byte range {}..{}
    // exceeds file length {}" for the first that does not), and that `bytes` holds every run
    // ("the runs take {} bytes, {} given" otherwise); for an HDU with checksums, notes
    // how each run changes the data's sum. The file's new modification time is noted as this
    // updater's own.
    Result<void> write_runs(UpdaterHdu& hdu, std::span<const std::uint64_t> offsets,
                            std::uint64_t run_len, ByteSpan bytes);
    // Notes the file's modification time now as that of this updater's own last write.
    Result<void> note_own_write();
    // The ones'-complement sum of an HDU's padded data section as the file holds it.
    Result<std::uint32_t> padded_data_sum(const UpdaterHdu& hdu) const;
    // Takes over the file, length, stamp and records of an updater opened on the rewritten
    // file; the generation moves on by one, so every binding made before is stale.
    void rebind(FitsUpdater&& fresh);
    // One more generation (saturating).
    void bump_generation();
    // Refuses (Error::Io) when the file is no longer as this updater last left it: the path
    // names no file (deleted) or another one (replaced), or the file's length or modification
    // time moved (changed by another writer). Writing into a replaced or deleted file would be
    // lost; a file cut shorter would keep a hole no reader accepts; one that grew holds HDUs
    // (an append) a rewrite would drop; and any other change (a header edited in place, an
    // append into trailing zeros) would be undone by a rewrite or mixed with a patch. The
    // message says what was found, followed by "; " and `unsaved`: the caller's account of
    // what became of its edits.
    Result<void> check_not_replaced(std::string_view unsaved) const;
    // Refuses, in the same way, when the bytes behind the last HDU are no longer what a
    // rewrite may drop (zeros, blanks, an unfinished append's remains): another writer put an
    // HDU there, even one that left the file's length as it was.
    Result<void> check_tail_droppable(std::string_view unsaved) const;
};

}  // namespace vexlo
