/*
 * Every Source supports reading and copying. The base class's view_at reads into the caller's
 * scratch, and its copy_to moves bytes through a memory block. FileSource counts every byte asked
 * of it in a process-wide counter that tests read. Its copy_to first asks the sink for a
 * kernel-side copy and hands any remainder to the block copy. MemorySource answers reads and views
 * from its held bytes, reporting out-of-range requests the same way a positional read past a
 * file's end does.
 */
#include "io/source.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "io/posix.hpp"
#include "util/interrupt.hpp"
#include "util/try.hpp"

namespace vexlo {

namespace {

// One relaxed add per positional read (reads are made a chunk at a time, never per value).
std::atomic<std::uint64_t> g_file_bytes_read{0};

}  // namespace

std::uint64_t file_bytes_read_for_tests() {
    return g_file_bytes_read.load(std::memory_order_relaxed);
}

Result<ByteSpan> Source::view_at(std::uint64_t offset, std::span<std::uint8_t> scratch) const {
    VEXLO_TRY(read_at(offset, scratch));
    return ByteSpan(scratch);
}

Result<void> Source::copy_to(std::uint64_t offset, std::uint64_t len, const Sink& out) const {
    // Blocks are at most 1 MiB: a 2.5 MiB copy goes as 1, 1 and 0.5 MiB. The buffer is sized
    // min(len, kBlock), so a small copy allocates only its own length.
    constexpr std::uint64_t kBlock = 1 << 20;
    Bytes block;
    try {
        block.resize(static_cast<std::size_t>(std::min(len, kBlock)));
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
    StopPoll stop;
    while (len > 0) {
        // The stop poll runs before each block, so an interrupted copy leaves the blocks already
        // written in `out`.
        if (stop()) return fail(Error::interrupted());
        const std::size_t n = static_cast<std::size_t>(std::min(len, kBlock));
        VEXLO_TRY(read_at(offset, std::span<std::uint8_t>(block.data(), n)));
        VEXLO_TRY(out.write(ByteSpan(block.data(), n)));
        offset += n;
        len -= n;
    }
    return {};
}

Result<void> FileSource::copy_to(std::uint64_t offset, std::uint64_t len, const Sink& out) const {
    // Checked against the length at opening, written as len > size_ - offset so that offset + len
    // cannot overflow: with size 100, offset 90 and len 20, 20 > 10 fails.
    if (offset > size_ || len > size_ - offset) return fail(Error::io(kPreadEofMessage));
    VEXLO_ASSIGN_OR_RETURN(const std::uint64_t copied, out.copy_from(fd_, offset, len));
    // Kernels or file systems that cannot copy between these files: copy the rest through
    // memory.
    if (copied < len) return Source::copy_to(offset + copied, len - copied, out);
    return {};
}

Result<std::optional<FileStamp>> FileSource::stamp() const {
    VEXLO_ASSIGN_OR_RETURN(const FileStamp now, file_stamp(fd_.get()));
    return now;
}

Result<void> FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> dest) const {
    // The requested count is added before the read, so a failed read is counted too.
    g_file_bytes_read.fetch_add(dest.size(), std::memory_order_relaxed);
    return pread_exact(fd_.get(), offset, dest.data(), dest.size());
}

Result<ByteSpan> MemorySource::range(std::uint64_t offset, std::size_t len) const {
    // The same overflow-free test as FileSource::copy_to, against the held length.
    if (offset > bytes_.size() || len > bytes_.size() - offset) {
        // The same report as a positional read that meets the end of a file.
        return fail(Error::io(kPreadEofMessage));
    }
    return ByteSpan(bytes_).subspan(static_cast<std::size_t>(offset), len);
}

Result<void> MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> dest) const {
    VEXLO_ASSIGN_OR_RETURN(const ByteSpan from, range(offset, dest.size()));
    // A zero-length request may come with null pointers, which memcpy must not get.
    if (!from.empty()) std::memcpy(dest.data(), from.data(), from.size());
    return {};
}

Result<ByteSpan> MemorySource::view_at(std::uint64_t offset,
                                       std::span<std::uint8_t> scratch) const {
    // Borrows the held bytes and leaves `scratch` untouched; the view lasts as long as this
    // source, not just until the scratch is reused.
    return range(offset, scratch.size());
}

}  // namespace vexlo
