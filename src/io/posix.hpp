// A thin owner of a POSIX file descriptor and the positional I/O the core uses. Reads never
// move a shared file position, so one descriptor can serve many threads at once.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"
#include "util/bytes.hpp"

namespace vexlo {

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() noexcept;
    void reset() noexcept;

  private:
    int fd_ = -1;
};

// Opens a regular file read-only with close-on-exec. Anything else (a FIFO, socket or
// device) is refused before any read, and without waiting for a FIFO's writer; a directory
// gives the system's "Is a directory".
Result<Fd> open_regular_file(const std::string& path);
// Opens for reading and writing (no creation, no truncation) with close-on-exec.
Result<Fd> open_read_write(const std::string& path);

// Creates `path` for writing (permission bits 0666 before the umask, close-on-exec):
// exclusively when `overwrite` is false, truncating an existing file when true.
Result<Fd> create_file(const std::string& path, bool overwrite);

// The file length from fstat.
Result<std::uint64_t> file_size(int fd);

// The report of a read that meets the end of the content before its buffer is full.
inline constexpr const char* kPreadEofMessage =
    "pread reached EOF before filling buffer (file truncated?)";

// Fills buf[0, len) from the absolute offset, retrying after signals and short reads. EOF
// before the buffer is full is an error. A long read stops early with the interrupted error
// when asked to (util/interrupt), as do write_some, write_all, copy_file_range_all and
// read_whole_file; pwrite_all, which patches files in place, never does.
Result<void> pread_exact(int fd, std::uint64_t offset, std::uint8_t* buf, std::size_t len);

// Writes buf[0, len) at the absolute offset, retrying after signals and short writes.
Result<void> pwrite_all(int fd, std::uint64_t offset, const std::uint8_t* buf, std::size_t len);

// Writes buf[0, len) at the descriptor's current position, retrying after signals and
// short writes; returns the count written, which is less than len only with an error.
std::size_t write_some(int fd, const std::uint8_t* buf, std::size_t len, Error& error);

// Writes all of buf[0, len) at the descriptor's current position.
Result<void> write_all(int fd, const std::uint8_t* buf, std::size_t len);

// Copies bytes [offset, offset + len) of `in` to `out` at its current position inside the
// kernel, retrying after signals and short copies; returns the count copied. That count is
// short of len only when the kernel or file systems cannot copy between these files (the
// caller copies the rest itself); the input ending first is an error.
Result<std::uint64_t> copy_file_range_all(int in, std::uint64_t offset, std::uint64_t len, int out);

// The descriptor's current position.
Result<std::uint64_t> file_position(int fd);
// Moves the descriptor's position to the absolute offset.
Result<void> seek_to(int fd, std::uint64_t offset);
// Sets the file's length to `size`, retrying after signals.
Result<void> truncate_file(int fd, std::uint64_t size);

// Forces the file's data (fdatasync) to disk, retrying after signals.
Result<void> sync_data(int fd);
// Asks the kernel to start writing the file's dirty pages to disk without waiting for them,
// so that a sync at the end finds little left to do. Only advice: nothing is reported, and
// only a sync makes data durable.
void start_writeback(int fd);
// Asks the file system to allocate the blocks of bytes [offset, offset + len) now, the
// file's length unchanged, so that a large write that follows does not allocate them page by
// page. Only advice: a file system that declines changes nothing.
void preallocate(int fd, std::uint64_t offset, std::uint64_t len);
// Forces the file's data and metadata (fsync) to disk, retrying after signals.
Result<void> sync_all(int fd);
// Forces the directory `dir` to disk, so that a rename into it survives a crash. A file
// system that cannot sync a directory makes the rename as durable as it allows.
Result<void> sync_directory(const std::string& dir);

// Closes the descriptor and reports a failure other than a signal (some file systems report
// a deferred write error only here). The descriptor is released either way.
Result<void> close_checked(Fd fd);

// What stands at a path: the kind of node and its permission bits.
enum class NodeKind : std::uint8_t { Regular, Directory, SymbolicLink, Other };
struct PathNode {
    NodeKind kind = NodeKind::Other;
    std::uint32_t permissions = 0;  // the mode's low twelve bits (07777)
};
// What stat finds at `path` (a symbolic link followed) or, with `follow_link` false, what
// lstat finds (the link itself): none when nothing is there (ENOENT), the system's error for
// any other failure.
Result<std::optional<PathNode>> path_node(const std::string& path, bool follow_link);
// Whether stat finds anything at `path` (a symbolic link followed); a failure of any kind
// counts as nothing there.
bool path_exists(const std::string& path);

// Sets the permission bits of an open file.
Result<void> set_permissions(int fd, std::uint32_t permissions);

// Renames `from` onto `to`, replacing whatever `to` names.
Result<void> rename_replacing(const std::string& from, const std::string& to);
// Moves `from` to `to` without ever replacing a file there, even one that appeared after a
// check: an atomic no-replace rename, or a hard link (then `from` removed) where the file
// system lacks it.
Result<void> rename_without_replacing(const std::string& from, const std::string& to);

// Whether `path` still names the file open on `fd` (the same device and inode); false when
// the path was removed or another file was renamed over it.
Result<bool> path_names_open_file(int fd, const std::string& path);

// Which file a descriptor or path refers to: its device and inode, which a rename over the
// path replaces and nothing else does.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    auto operator<=>(const FileIdentity&) const = default;
};
// The file open on `fd` (fstat).
Result<FileIdentity> file_identity(int fd);
// The file `path` names (stat, a symbolic link followed); none when nothing is there.
Result<std::optional<FileIdentity>> path_identity(const std::string& path);

// What a file's metadata says about its content: its length, when it was last written and
// when its inode last changed (to the nanosecond where the file system keeps that). Any write
// by anyone moves both times on, up to the file system's clock resolution; a writer can put
// the modification time back (utime), but no call sets the change time.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;
    // How many names the file has: a rename over it or a removal changes its change time
    // without touching its content.
    std::uint64_t links = 0;
    bool operator==(const FileStamp&) const = default;
};
// The stamp of the file open on `fd` (fstat).
Result<FileStamp> file_stamp(int fd);
// Whether a file stamped `seen` and now `now` still holds the same content as far as its
// metadata tells: the same length and modification time, and the same change time unless its
// names changed meanwhile (a change time moved by a rename or removal alone says nothing of the
// content; one moved while the names stayed is a write whose writer may have put the
// modification time back).
bool same_content(const FileStamp& seen, const FileStamp& now);

// The absolute path `path` names with every symbolic link, "." and ".." resolved (realpath);
// none when it cannot be resolved. Unlike a relative path, it names the same file after the
// process changes its working directory.
std::optional<std::string> real_path(const std::string& path);

// An exclusive advisory lock (flock) on an open file, held until this goes. Writers of other
// processes that take it too wait for one another: vexlo's appends and rewrites take it from
// their last check of the file to their last change of it. It is advice only: a writer that
// does not ask for it is not stopped.
class FileLock {
  public:
    // Waits, retrying after signals, until the lock of the file open on `fd` is this one's.
    // On a file system that keeps no such locks, none is held (held() is false) and nothing is
    // refused.
    static Result<FileLock> wait_for(int fd);

    FileLock() = default;
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept;
    ~FileLock() { release(); }

    bool held() const { return fd_.valid(); }

  private:
    void release() noexcept;
    // A duplicate of the locked descriptor: the lock outlives whatever closes the original.
    Fd fd_;
};

// Every byte of the file from offset 0 to its end as found by positional reads.
Result<Bytes> read_whole_file(int fd);

namespace detail {
// Sets the largest transfer one system call is asked for (0 restores the default of 8 MiB),
// so that tests make every read, write and copy loop take many steps on small files.
void set_io_chunk_limit(std::size_t bytes);
}  // namespace detail

}  // namespace vexlo
