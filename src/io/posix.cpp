/*
 * POSIX wrappers for the rest of the I/O code: opening files, whole-length reads and writes,
 * kernel copies, syncs, renames, advisory locks, and the identity and stamp of a file. The read,
 * write and copy loops move at most chunk_limit() bytes per system call, retry on EINTR, and most
 * of them poll for a stop between transfers. Fd owns one descriptor and FileLock holds a duplicate
 * of one. file_stamp and same_content together tell whether another writer has changed a file.
 * file_identity and path_identity compare files by device and inode.
 */
#include "io/posix.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

#include "util/interrupt.hpp"

namespace vexlo {

namespace {

// Retries the open for as long as a signal interrupts it. O_CLOEXEC keeps the descriptor out of
// child processes. The 0666 mode only matters where O_CREAT is among the flags, and the umask
// still narrows it.
Result<Fd> open_with(const std::string& path, int flags) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return fail(Error::io_errno(errno));
    }
}

// Largest single transfer. The loops below that read, or write or copy into a file that is not
// yet in place, ask between their transfers whether to stop (util/interrupt), so a step stays
// short: 8 MiB is a millisecond or two from the page cache, and well under a second while the
// system holds writers back for a busy disk (a 32 MiB step took up to 3 s there), for a system
// call per 8 MiB. Writes at an offset (patches of a file in place) never stop half done. Tests
// lower the step (detail::set_io_chunk_limit) to make every loop below take many steps.
constexpr std::size_t kMaxChunk = std::size_t{8} << 20;
// Read once per transfer and ordered with nothing else, so relaxed loads are enough.
std::atomic<std::size_t> g_chunk{kMaxChunk};

std::size_t chunk_limit() {
    return g_chunk.load(std::memory_order_relaxed);
}

}  // namespace

namespace detail {

// A limit of 0 restores the 8 MiB default. A test setting 4096, for example, makes a 1 MiB read
// take 256 transfers.
void set_io_chunk_limit(std::size_t bytes) {
    g_chunk.store(bytes == 0 ? kMaxChunk : bytes, std::memory_order_relaxed);
}

}  // namespace detail

// The self-check keeps reset() from closing the very descriptor that is about to be taken back.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

// The caller now owns the descriptor. The -1 left behind keeps reset() and the destructor from
// closing it.
int Fd::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset() noexcept {
    if (fd_ >= 0) {
        // The descriptor is released whatever close reports; retrying on EINTR could close
        // a descriptor another thread has just been given.
        ::close(fd_);
        fd_ = -1;
    }
}

// Everything but a regular file is refused: a directory with EISDIR, anything else with a message
// naming its kind.
Result<Fd> open_regular_file(const std::string& path) {
    // Non-blocking, so that opening a FIFO does not wait for a writer before it is refused.
    VEXLO_ASSIGN_OR_RETURN(Fd fd, open_with(path, O_RDONLY | O_NONBLOCK));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::io_errno(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(Error::io_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) {
        const char* kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                           : S_ISCHR(st.st_mode)  ? "a character device"
                           : S_ISBLK(st.st_mode)  ? "a block device"
                                                  : "not a plain file";
        return fail(Error::io("'" + path + "' is " + kind + ", not a regular file"));
    }
    // Once the file is known to be regular, O_NONBLOCK is cleared again so that later reads behave
    // as ordinary blocking reads.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(Error::io_errno(errno));
    }
    return fd;
}

Result<Fd> open_read_write(const std::string& path) {
    return open_with(path, O_RDWR);
}

// Without overwrite, O_EXCL makes the open fail with EEXIST when the path already names anything.
// With overwrite, an existing file is emptied.
Result<Fd> create_file(const std::string& path, bool overwrite) {
    return open_with(path, O_WRONLY | O_CREAT | (overwrite ? O_TRUNC : O_EXCL));
}

// A negative size from fstat is reported as 0.
Result<std::uint64_t> file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Error::io_errno(errno));
    if (st.st_size < 0) return std::uint64_t{0};
    return static_cast<std::uint64_t>(st.st_size);
}

// Either all len bytes arrive or the call fails. Reaching end of file first, or an offset beyond
// what off_t holds, gives the end-of-file error. For example, 20 MiB at the default limit takes at
// least three preads (8, 8 and 4 MiB), with a stop poll before each.
Result<void> pread_exact(int fd, std::uint64_t offset, std::uint8_t* buf, std::size_t len) {
    StopPoll stop;
    while (len > 0) {
        if (stop()) return fail(Error::interrupted());
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            return fail(Error::io(kPreadEofMessage));
        }
        const std::size_t want = std::min(len, chunk_limit());
        const ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::io_errno(errno));
        }
        if (n == 0) {
            return fail(Error::io(kPreadEofMessage));
        }
        const auto got = static_cast<std::size_t>(n);
        buf += got;
        len -= got;
        offset += got;
    }
    return {};
}

// Unlike the reading loops, this one polls no stop. An offset past off_t is refused with EFBIG,
// and a write of 0 bytes ends the loop with an error instead of spinning.
Result<void> pwrite_all(int fd, std::uint64_t offset, const std::uint8_t* buf, std::size_t len) {
    while (len > 0) {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            return fail(Error::io_errno(EFBIG));
        }
        const std::size_t want = std::min(len, chunk_limit());
        const ssize_t n = ::pwrite(fd, buf, want, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::io_errno(errno));
        }
        if (n == 0) return fail(Error::io("pwrite returned 0 bytes"));
        const auto put = static_cast<std::size_t>(n);
        buf += put;
        len -= put;
        offset += put;
    }
    return {};
}

// Returns how many bytes went out before a failure, a stop or a bad descriptor, and reports the
// cause through `error`. On full success `error` is left untouched.
std::size_t write_some(int fd, const std::uint8_t* buf, std::size_t len, Error& error) {
    if (fd < 0) {
        error = Error::io_errno(EBADF);
        return 0;
    }
    StopPoll stop;
    std::size_t done = 0;
    while (done < len) {
        if (stop()) {
            error = Error::interrupted();
            return done;
        }
        const std::size_t want = std::min(len - done, chunk_limit());
        const ssize_t n = ::write(fd, buf + done, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = Error::io_errno(errno);
            return done;
        }
        if (n == 0) {
            error = Error::io("failed to write whole buffer");
            return done;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// A count below len means write_some has set `error`.
Result<void> write_all(int fd, const std::uint8_t* buf, std::size_t len) {
    Error error;
    if (write_some(fd, buf, len, error) < len) return fail(std::move(error));
    return {};
}

// Copies inside the kernel from `in` at `offset` to the current position of `out`, which advances.
// When the kernel cannot copy between these descriptors (EXDEV, ENOSYS, EINVAL, EOPNOTSUPP), the
// count copied so far comes back without an error, so a result below len is how a caller learns
// this. Running out of input is the end-of-file error.
Result<std::uint64_t> copy_file_range_all(int in, std::uint64_t offset, std::uint64_t len,
                                          int out) {
    auto in_off = static_cast<loff_t>(offset);
    StopPoll stop;
    std::uint64_t done = 0;
    while (done < len) {
        if (stop()) return fail(Error::interrupted());
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(len - done, chunk_limit()));
        const ssize_t n = ::copy_file_range(in, &in_off, out, nullptr, want, 0);
        if (n > 0) {
            done += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return fail(Error::io(kPreadEofMessage));
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
            return done;
        }
        return fail(Error::io_errno(errno));
    }
    return done;
}

Result<std::uint64_t> file_position(int fd) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return fail(Error::io_errno(errno));
    return static_cast<std::uint64_t>(at);
}

// Offsets beyond off_t are refused with EINVAL before lseek sees them.
Result<void> seek_to(int fd, std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return fail(Error::io_errno(EINVAL));
    }
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return fail(Error::io_errno(errno));
    }
    return {};
}

// Retried on EINTR. Sizes beyond off_t are refused with EFBIG.
Result<void> truncate_file(int fd, std::uint64_t size) {
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return fail(Error::io_errno(EFBIG));
    }
    while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) return fail(Error::io_errno(errno));
    }
    return {};
}

// fdatasync flushes the data and only the metadata needed to read it back. sync_all below flushes
// all metadata as well.
Result<void> sync_data(int fd) {
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return fail(Error::io_errno(errno));
    }
    return {};
}

// A best-effort hint: FALLOC_FL_KEEP_SIZE reserves blocks without changing the file's length.
// Failures are ignored, and a range whose end would pass off_t is skipped. Other systems do
// nothing.
void preallocate(int fd, std::uint64_t offset, std::uint64_t len) {
#if defined(__linux__)
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        len > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset) {
        return;
    }
    (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(len));
#else
    (void)fd;
    (void)offset;
    (void)len;
#endif
}

// Starts writing the file's dirty pages without waiting for them, so a later sync has less left to
// do.
void start_writeback(int fd) {
#if defined(__linux__)
    // Offset 0 and length 0 cover the whole file; pages already being written are skipped.
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
#endif
}

Result<void> sync_all(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return fail(Error::io_errno(errno));
    }
    return {};
}

Result<void> sync_directory(const std::string& dir) {
    VEXLO_ASSIGN_OR_RETURN(const Fd fd, open_with(dir, O_RDONLY | O_DIRECTORY));
    while (::fsync(fd.get()) != 0) {
        // Some file systems cannot sync a directory; the rename is then as durable as they
        // allow.
        if (errno == EINVAL) return {};
        if (errno != EINTR) return fail(Error::io_errno(errno));
    }
    return {};
}

// Treats EINTR as success, since the descriptor is released either way.
Result<void> close_checked(Fd fd) {
    // Never retried on EINTR: the descriptor is gone whatever close reports.
    if (::close(fd.release()) != 0 && errno != EINTR) return fail(Error::io_errno(errno));
    return {};
}

// Files larger than half of size_t's range are refused with EFBIG. For example, a 1000-byte file
// gets a 1001-byte buffer. The first pread returns 1000 bytes, the next asks for 1 byte and gets
// 0, and the buffer is cut back to 1000. A file that has grown fills the buffer and adds 64 KiB at
// a time.
Result<Bytes> read_whole_file(int fd) {
    VEXLO_ASSIGN_OR_RETURN(const std::uint64_t size, file_size(fd));
    if (size > std::numeric_limits<std::size_t>::max() / 2) {
        return fail(Error::io_errno(EFBIG));
    }
    try {
        // Sized by the file's real length; the loop still follows the file should it grow
        // or shrink meanwhile.
        // One spare byte lets the read that finds the end land without a reallocation.
        Bytes out(static_cast<std::size_t>(size) + 1);
        StopPoll stop;
        std::size_t have = 0;
        for (;;) {
            if (stop()) return fail(Error::interrupted());
            if (have == out.size()) out.resize(out.size() + 65536);
            const std::size_t want = out.size() - have;
            const ssize_t n = ::pread(fd, out.data() + have, std::min(want, chunk_limit()),
                                      static_cast<off_t>(have));
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(Error::io_errno(errno));
            }
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
        out.resize(have);
        return out;
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
}

// A missing path gives nothing, and other stat failures are errors. Without follow_link, lstat
// reports the link itself as SymbolicLink. The permission bits kept include setuid, setgid and
// sticky.
Result<std::optional<PathNode>> path_node(const std::string& path, bool follow_link) {
    struct stat st {};
    const int rc = follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
        if (errno == ENOENT) return std::nullopt;
        return fail(Error::io_errno(errno));
    }
    NodeKind kind = NodeKind::Other;
    if (S_ISREG(st.st_mode)) kind = NodeKind::Regular;
    if (S_ISDIR(st.st_mode)) kind = NodeKind::Directory;
    if (S_ISLNK(st.st_mode)) kind = NodeKind::SymbolicLink;
    return PathNode{kind, static_cast<std::uint32_t>(st.st_mode & 07777)};
}

// Any stat failure, not only absence, counts as not existing.
bool path_exists(const std::string& path) {
    const Result<std::optional<PathNode>> found = path_node(path, true);
    return found && found->has_value();
}

Result<void> set_permissions(int fd, std::uint32_t permissions) {
    if (::fchmod(fd, static_cast<mode_t>(permissions)) != 0) return fail(Error::io_errno(errno));
    return {};
}

Result<void> rename_replacing(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::io_errno(errno));
    return {};
}

// Where renameat2 or RENAME_NOREPLACE is unsupported (EINVAL, ENOSYS), link then unlink gives the
// same refusal: link fails with EEXIST when `to` exists. A failure reports the errno of the last
// call made.
Result<void> rename_without_replacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    if (errno == EINVAL || errno == ENOSYS) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return {};
        }
    }
    return fail(Error::io_errno(errno));
}

// False when the path no longer exists or now names a different device and inode.
Result<bool> path_names_open_file(int fd, const std::string& path) {
    VEXLO_ASSIGN_OR_RETURN(const FileIdentity open_file, file_identity(fd));
    VEXLO_ASSIGN_OR_RETURN(const std::optional<FileIdentity> named, path_identity(path));
    return named == open_file;
}

namespace {
FileIdentity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}
}  // namespace

Result<FileIdentity> file_identity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Error::io_errno(errno));
    return identity_of(st);
}

// Size, modification and change times in nanoseconds, and the link count: the fields same_content
// compares.
Result<FileStamp> file_stamp(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Error::io_errno(errno));
    return FileStamp{
        static_cast<std::uint64_t>(st.st_size),        static_cast<std::int64_t>(st.st_mtim.tv_sec),
        static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
        static_cast<std::int64_t>(st.st_ctim.tv_nsec), static_cast<std::uint64_t>(st.st_nlink)};
}

// Size and modification time must both match. With the link count unchanged, the change time must
// match too. A changed link count excuses a changed ctime, since adding or removing a link moves
// ctime without touching content. For example, seen links 1 at ctime T: links 2 at T+1 counts as
// the same content, while links 1 at T+1 does not.
bool same_content(const FileStamp& seen, const FileStamp& now) {
    if (now.size != seen.size || now.mtime_sec != seen.mtime_sec ||
        now.mtime_nsec != seen.mtime_nsec) {
        return false;
    }
    return now.links != seen.links ||
           (now.ctime_sec == seen.ctime_sec && now.ctime_nsec == seen.ctime_nsec);
}

std::optional<std::string> real_path(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

// Takes the lock through a close-on-exec duplicate sharing the open file, blocking until it is
// exclusive. Where the file system keeps no flock locks, the result holds no descriptor and the
// call still succeeds.
Result<FileLock> FileLock::wait_for(int fd) {
    FileLock out;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail(Error::io_errno(errno));
    out.fd_ = Fd(copy);
    while (::flock(copy, LOCK_EX) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        out.fd_.reset();
        // A file system that keeps no such locks leaves the writers uncoordinated, as they
        // were without the lock; it does not stop them.
        if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) return out;
        return fail(Error::io_errno(err));
    }
    return out;
}

// Any lock held by this object is released before it takes over the other's descriptor.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

void FileLock::release() noexcept {
    // The lock belongs to the open file, which the descriptor the lock was taken through may
    // still share: it is given back explicitly, not by closing the duplicate.
    if (fd_.valid()) (void)::flock(fd_.get(), LOCK_UN);
    fd_.reset();
}

// Follows symbolic links, so the identity is that of the final target. A missing path gives an
// empty result instead of an error.
Result<std::optional<FileIdentity>> path_identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<FileIdentity>();
        return fail(Error::io_errno(errno));
    }
    return std::optional<FileIdentity>(identity_of(st));
}

}  // namespace vexlo
