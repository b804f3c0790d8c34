// Adds HDUs behind the last HDU of an existing FITS file without reading its data or
// rewriting what is there: the caller writes through the positioned file, and committing
// cuts the file off behind the new HDUs and forces it to disk.
//
// Readers stop at the first block behind the old HDUs that does not begin an extension, and
// some of them take any other bytes behind a complete HDU for a header that must end. So the
// new bytes go behind a stand-in first block: a header whose first card is no XTENSION (vexlo,
// fitsio and the like stop there) and whose data section covers the rest of the new bytes (a
// reader that goes on reads past them as data of no known kind). The file is first made long
// enough for that data and forced to disk, so the stand-in never describes bytes the disk
// lacks; it is forced before the new bytes too. The real first block goes in last, once
// everything behind it is on disk. A process killed at any moment leaves the old HDUs
// followed by zeros or by the stand-in and its data, or the whole new file; the next append
// writes over what an interrupted one left, and a rewrite in update mode drops it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"
#include "header/block.hpp"
#include "io/buf_writer.hpp"
#include "io/sink.hpp"
#include "io/writer_turn.hpp"
#include "util/bytes.hpp"

namespace vexlo {

// An append in progress: open, start, write through start's writer, commit. Opening takes the
// file's writer turn, held until the appender goes. An appender that goes without a commit
// once it started puts the file back as it was opened (cut back at the old HDUs' end, the bytes
// that followed them put back, forced to disk), so a partial HDU never stays behind the old
// ones; a failure to put it back is not reported over the failure that left it uncommitted.
// hdu/append runs the whole sequence for a list of HDUs.
class FitsAppender {
  public:
    // Takes the file's writer turn and its advisory lock (FileLock, held until the appender is
    // done with the file), scans the file (leniently), refuses a gzip-compressed one and one with bytes behind
    // its last HDU that a rewrite in update mode would not drop either (anything but zeros,
    // blanks and an unfinished append's remains), and positions the file one block behind its
    // last HDU, where the new HDUs continue after their first block. The file is not changed.
    static Result<FitsAppender> open(const std::string& path);

    FitsAppender(FitsAppender&& other) noexcept = default;
    FitsAppender& operator=(FitsAppender&&) = delete;
    ~FitsAppender();

    // HDUs the scan found (at least 1).
    std::uint64_t hdus_before() const { return hdus_before_; }
    // Where the last scanned HDU's padded data ends: the first new HDU starts there.
    std::uint64_t end_offset() const { return end_offset_; }

    // Lays the file out for `new_len` bytes of new HDUs (whole blocks): cuts what followed
    // the last HDU and, when more than one block is to come, puts the stand-in first block
    // in place. Returns a buffered writer that keeps the first block written aside and
    // writes the rest from the file's position; the caller writes its HDUs through it and
    // keeps this appender in place while the writer lives.
    Result<BufWriter> start(std::uint64_t new_len);

    // After the caller has written its HDUs through `out`, start's writer, the file then
    // holding `hdus_after` HDUs: flushes `out`; when any HDU was added, cuts the file at the
    // current position and forces it to disk, then writes the first block `out` kept aside at
    // end_offset(), forces the data to disk and closes the file. When none was added, the file
    // goes back as it was opened. Either way the appender is done with the file. Just before
    // that first block is written the stop check is asked however recently it was: a stop
    // fails the commit, and the appender then puts the file back when it goes.
    Result<void> commit(BufWriter& out, std::uint64_t hdus_after);

  private:
    FitsAppender() = default;

    // Cuts the file back at the old HDUs' end, puts back the bytes that followed them, forces
    // that to disk and closes the file.
    Result<void> restore();
    // Closes the file and gives its lock back; the writer turn stays until the appender goes.
    void done_with_file();

    WriterTurn turn_;  // first: given back only after the file is put back and closed
    FileLock lock_;    // the same towards other processes, given back once done with the file
    Sink file_;        // read-write, positioned one block behind end_offset_
    std::uint64_t end_offset_ = 0;
    std::uint64_t hdus_before_ = 0;
    std::uint64_t old_size_ = 0;      // the file's length when opened
    std::vector<std::uint8_t> tail_;  // the bytes after end_offset_, kept to put back
    bool started_ = false;            // start() may have changed the file
};

}  // namespace vexlo
