#include "io/updater.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "../hdu/patch_fixture.hpp"
#include "data/checksum.hpp"
#include "fits_fixture.hpp"
#include "hdu/checksum.hpp"
#include "header/block.hpp"
#include "header/header.hpp"
#include "io/appender.hpp"
#include "io/file.hpp"

namespace vexlo {
namespace {

using namespace fits_test;
using namespace patch_test;

// A 10 x 10 BITPIX 16 primary image, a binary table, and a BZERO 32768 image extension.
Bytes sample() {
    Bytes out = hdu(primary_cards(16, {10, 10}), Bytes(200, 0));
    append(out, hdu({kv("XTENSION", "'BINTABLE'"), kv("BITPIX", 8), kv("NAXIS", 2), kv("NAXIS1", 1),
                     kv("NAXIS2", 1), kv("PCOUNT", 0), kv("GCOUNT", 1), kv("TFIELDS", 1),
                     kv("TFORM1", "'B       '")},
                    Bytes(1, 0)));
    std::vector<std::string> ext = image_ext_cards(16, {4});
    ext.push_back(kv("BZERO", 32768));
    append(out, hdu(ext, Bytes(8, 0)));
    return out;
}

TEST(FitsUpdater, WritesEachRunAtItsOffsetAndNothingElse) {
    TempFile f(sample());
    FitsUpdater up = open_updater(f.path()).value();
    // start (1, 1), shape (3, 2): two runs of 6 bytes at data_offset + 22 and + 42.
    const std::int16_t values[6] = {0, 1, 2, 3, 4, 5};
    const std::uint64_t start[2] = {1, 1}, shape[2] = {3, 2};
    ASSERT_TRUE(write_section(up, 0, start, shape, Bitpix::I16,
                              ByteSpan(reinterpret_cast<const std::uint8_t*>(values), 12)));
    const Bytes after = read_back(f.path());
    Bytes expected = sample();
    for (int k = 0; k < 6; ++k) {
        const std::size_t at = 2880 + (k < 3 ? 22 : 36) + 2 * k;
        expected[at + 1] = static_cast<std::uint8_t>(k);
    }
    EXPECT_EQ(after, expected);
}

TEST(FitsUpdater, RefusesBadWritesBeforeTouchingTheFile) {
    TempFile f(sample());
    FitsUpdater up = open_updater(f.path()).value();
    const std::uint8_t bytes[12] = {};
    struct Case {
        std::size_t index;
        std::vector<std::uint64_t> start, shape;
        Bitpix member;
        std::size_t n;
        std::string message;
    };
    const std::vector<Case> cases = {
        {1, {0}, {1}, Bitpix::U8, 1, "FitsUpdater: HDU 1 is not an image (or out of range)"},
        {3, {0}, {1}, Bitpix::U8, 1, "FitsUpdater: HDU 3 is not an image (or out of range)"},
        {0, {0, 0}, {1, 1}, Bitpix::F32, 4, "expected HDU type `f32`, found `i16`"},
        {0,
         {8, 0},
         {3, 1},
         Bitpix::I16,
         6,
         "axis 0 (NAXIS1) range 8..11 out of bounds (length 10)"},
        {0, {0, 0}, {2, 3}, Bitpix::I16, 10, "pixels.len() = 5 but shape implies 6 elements"},
    };
    for (const Case& c : cases) {
        const Result<void> r =
            write_section(up, c.index, c.start, c.shape, c.member, ByteSpan(bytes, c.n));
        ASSERT_FALSE(r) << c.message;
        EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(read_back(f.path()), sample());
}

TEST(FitsUpdater, WriteRunsChecksEveryRunAgainstTheFileBeforeWritingAny) {
    TempFile f(sample());
    FitsUpdater up = open_updater(f.path()).value();
    const std::uint64_t len = up.file_len();
    const std::uint64_t first = up.hdu(0).data_offset;
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    struct Case {
        std::vector<std::uint64_t> offsets;
        std::string message;
    };
    // The first run fits; a later one does not, so nothing may be written.
    const std::vector<Case> cases = {
        {{first, len - 1},
         "byte range " + std::to_string(len - 1) + ".." + std::to_string(len + 1) +
             " exceeds file length " + std::to_string(len)},
        {{first, ~std::uint64_t{0}}, "byte range overflows u64"},
        // Every run lies in the file, but the bytes end within the third.
        {{first, first + 2, first + 4}, "the runs take 6 bytes, 4 given"},
    };
    for (const Case& c : cases) {
        const Result<void> r = up.write_runs(up.hdu(0), c.offsets, 2, ByteSpan(bytes, 4));
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), "data: " + c.message);
        EXPECT_EQ(read_back(f.path()), sample()) << c.message;
    }
}

TEST(FitsUpdater, PhysicalValuesAreScaledRoundedAndRangeChecked) {
    TempFile f(sample());
    FitsUpdater up = open_updater(f.path()).value();
    const std::uint64_t start[1] = {0}, shape[1] = {2};
    const double values[2] = {0.0, 65535.0};
    ASSERT_TRUE(write_section_physical(up, 2, start, shape, values));
    const Bytes after = read_back(f.path());
    const std::size_t data = after.size() - 2880;
    EXPECT_EQ(after[data], 0x80);
    EXPECT_EQ(after[data + 1], 0x00);
    EXPECT_EQ(after[data + 2], 0x7F);
    EXPECT_EQ(after[data + 3], 0xFF);
    const double too_big[2] = {65536.0, 0.0};
    const Result<void> r = write_section_physical(up, 2, start, shape, too_big);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("physical value 65536 scales to 32768, outside the "
                                       "range of i16"),
              std::string::npos);
}

TEST(FitsUpdater, RebindMovesTheGenerationOnAndSaturates) {
    TempFile f(sample());
    FitsUpdater up = open_updater(f.path()).value();
    up.rebind(open_updater(f.path()).value());
    EXPECT_EQ(up.generation(), 1u);
    up.bump_generation();
    EXPECT_EQ(up.generation(), 2u);
    EXPECT_EQ(next_generation(41), 42u);
    EXPECT_EQ(next_generation(~std::uint64_t{0}), ~std::uint64_t{0});
}

// Writes `bytes` at `offset` of the file at `path` as another writer would: the same file,
// its length unchanged when the bytes lie within it.
void write_over(const std::string& path, std::uint64_t offset, std::string_view bytes) {
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The same, then the file's access and modification times put back as they were: only the
// change time, which no call sets, still tells.
void write_over_keeping_times(const std::string& path, std::uint64_t offset,
                              std::string_view bytes) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    write_over(path, offset, bytes);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    ASSERT_EQ(now.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
    ASSERT_EQ(now.st_mtim.tv_sec, st.st_mtim.tv_sec);
}

// The file's modification time moves on with the clock's tick; a write that follows another
// within one tick leaves it where it was, so a test waits for the next tick first.
void next_tick() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A scan's record of what its holders last saw of the file: moved on by the updater's own
// writes only, so that what a file object took from the file is read from there only while
// no other writer changed it (the same length with the times put back included); a rename
// over the file, which changes no byte of it, is no change.
TEST(FitsFile, CheckUnchangedFollowsTheUpdatersOwnWritesAndRefusesAnyOther) {
    const auto stays = [](const FitsFile& scan) { return scan.check_unchanged().has_value(); };
    const auto refusal = [](const FitsFile& scan) {
        const Result<void> r = scan.check_unchanged();
        return r ? std::string() : r.error().message();
    };
    {
        TempFile f(sample());
        const FitsFile scan = FitsFile::open(f.path(), true).value();
        FitsUpdater up = FitsUpdater::open(f.path(), scan).value();
        EXPECT_TRUE(stays(scan));
        next_tick();
        const std::int16_t values[2] = {7, 8};
        const std::uint64_t start[2] = {0, 0}, shape[2] = {2, 1};
        ASSERT_TRUE(write_section(up, 0, start, shape, Bitpix::I16,
                                  ByteSpan(reinterpret_cast<const std::uint8_t*>(values), 4)));
        EXPECT_TRUE(stays(scan)) << refusal(scan);
        next_tick();
        write_over_keeping_times(f.path(), 2880, "\x01");
        EXPECT_EQ(refusal(scan), "i/o error: " + f.path() +
                                     " was changed by another writer since an HDU was taken "
                                     "from it; that HDU's stored bytes there were not read, as "
                                     "they may no longer be the ones taken");
    }
    {
        // Read-only: nothing moves the record on.
        TempFile f(sample());
        const FitsFile scan = FitsFile::open(f.path(), true).value();
        next_tick();
        write_over(f.path(), 2880, "\x01");
        EXPECT_FALSE(stays(scan));
    }
    {
        TempFile f(sample());
        TempFile other(sample());
        const FitsFile scan = FitsFile::open(f.path(), true).value();
        next_tick();
        std::filesystem::rename(other.path(), f.path());
        EXPECT_TRUE(stays(scan)) << refusal(scan);
    }
    // Content held in memory never changes.
    const FitsFile in_memory = scan_buffer(sample(), true).value();
    EXPECT_TRUE(stays(in_memory));
}

TEST(FitsUpdater, AFileNotAsItWasLeftIsRefusedSayingWhatWasFound) {
    ASSERT_EQ(sample().size(), 17280u);
    constexpr const char* kUnsaved = "the caller's account";
    struct Case {
        const char* name;
        void (*change)(const std::string& path);
        const char* refusal;  // null: accepted
    };
    const std::vector<Case> cases = {
        {"unchanged", [](const std::string&) {}, nullptr},
        {"read", [](const std::string& p) { (void)read_back(p); }, nullptr},
        // Bytes another writer appended are not in the file object's list of HDUs: a rewrite
        // from that list would drop them.
        {"grown",
         [](const std::string& p) { std::ofstream(p, std::ios::app | std::ios::binary) << 'x'; },
         "was changed by another writer since it was opened (it is 17281 bytes long, not 17280)"},
        {"cut short", [](const std::string& p) { std::filesystem::resize_file(p, 2880); },
         "was changed by another writer since it was opened (it is 2880 bytes long, not 17280)"},
        {"cut by one byte",
         [](const std::string& p) {
             std::filesystem::resize_file(p, std::filesystem::file_size(p) - 1);
         },
         "was changed by another writer since it was opened (it is 17279 bytes long"},
        // A header value changed in place keeps the file's length and inode.
        {"same length", [](const std::string& p) { write_over(p, 80 * 3 + 29, "9"); },
         "was changed by another writer since it was opened (it was written to after this file "
         "object opened it or last wrote to it)"},
        // The same, its writer putting the modification time back: only the change time
        // tells, as it does of a change of the file's status alone.
        {"same length, times put back",
         [](const std::string& p) { write_over_keeping_times(p, 80 * 3 + 29, "9"); },
         "was changed by another writer since it was opened (only its change time moved: its "
         "status changed, as a chmod does, or a writer put the modification time back)"},
        {"permissions changed", [](const std::string& p) { ::chmod(p.c_str(), 0600); },
         "was changed by another writer since it was opened (only its change time moved"},
        {"a hard link made",
         [](const std::string& p) { std::filesystem::create_hard_link(p, p + ".link"); },
         "was changed by another writer since it was opened (it has 2 names now, not 1: a hard "
         "link was made or removed)"},
        {"renamed away", [](const std::string& p) { std::filesystem::rename(p, p + ".moved"); },
         "was unlinked from its path since it was opened (renamed, or that name removed; the "
         "file still has another name)"},
        {"replaced",
         [](const std::string& p) {
             const std::string other = p + ".other";
             const Bytes same = sample();
             std::ofstream(other, std::ios::binary)
                 .write(reinterpret_cast<const char*>(same.data()),
                        static_cast<std::streamsize>(same.size()));
             std::filesystem::rename(other, p);
         },
         "was replaced by another writer since it was opened"},
        {"removed", [](const std::string& p) { std::filesystem::remove(p); },
         "was deleted since it was opened"},
    };
    for (const Case& c : cases) {
        TempFile f(sample());
        FitsUpdater up = open_updater(f.path()).value();
        next_tick();
        c.change(f.path());
        // What a case put beside the file goes when the case ends.
        struct Beside {
            std::string path;
            ~Beside() {
                std::filesystem::remove(path + ".link");
                std::filesystem::remove(path + ".moved");
            }
        } beside{f.path()};
        const Result<void> r = up.check_not_replaced(kUnsaved);
        EXPECT_EQ(!r, c.refusal != nullptr) << c.name;
        if (!r) {
            EXPECT_NE(r.error().message().find(f.path() + " was "), std::string::npos) << c.name;
            EXPECT_NE(r.error().message().find(c.refusal), std::string::npos)
                << c.name << ": " << r.error().message();
            EXPECT_NE(r.error().message().find(std::string("; ") + kUnsaved), std::string::npos)
                << c.name;
            // A save refuses it before it writes or syncs anything.
            EXPECT_FALSE(sync_patches(up, kUnsaved)) << c.name;
        }
    }
}

// Its own patches and re-stamped cards move the modification time it knows, so that a later
// save of the same updater is not taken for another writer's.
TEST(FitsUpdater, ItsOwnWritesAreNotAnotherWritersChange) {
    Bytes content = sample();
    TempFile f(content);
    FitsUpdater up = open_updater(f.path()).value();
    const std::int16_t one = 1;
    const std::uint64_t start[2] = {0, 0}, shape[2] = {1, 1};
    for (int k = 0; k < 3; ++k) {
        next_tick();
        ASSERT_TRUE(write_section(up, 0, start, shape, Bitpix::I16,
                                  ByteSpan(reinterpret_cast<const std::uint8_t*>(&one), 2)));
        EXPECT_TRUE(up.check_not_replaced("x")) << k;
        EXPECT_TRUE(sync_patches(up, "x")) << k;
    }
    next_tick();
    write_over(f.path(), 2880, std::string(1, '\0'));
    EXPECT_FALSE(up.check_not_replaced("x"));
}

// Its own rename over another name of the file (a hard link) moves the file's change time and
// count of names: noted as its own, that is no other writer's change, while a change by another
// writer before or after it still is, and is told as what it was.
TEST(FitsUpdater, ItsOwnRenameOverAnotherNameIsNotAnotherWritersChange) {
    struct Case {
        const char* name;
        void (*before)(const std::string& path);  // another writer's, before the rename
        void (*after)(const std::string& path);   // another writer's, after it is noted
        const char* refusal;                      // null: accepted
    };
    const auto nothing = [](const std::string&) {};
    const auto written = [](const std::string& p) { write_over(p, 80 * 3 + 29, "9"); };
    const auto chmodded = [](const std::string& p) { ::chmod(p.c_str(), 0600); };
    const std::vector<Case> cases = {
        {"alone", nothing, nothing, nullptr},
        {"written to before", written, nothing, "(it was written to"},
        {"permissions changed before", chmodded, nothing, "(only its change time moved"},
        {"written to after", nothing, written, "(it was written to"},
        {"permissions changed after", nothing, chmodded, "(only its change time moved"},
        {"a hard link made after", nothing,
         [](const std::string& p) { std::filesystem::create_hard_link(p, p + ".more"); },
         "(it has 2 names now, not 1"},
    };
    for (const Case& c : cases) {
        TempFile f(sample());
        const std::string link = f.path() + ".link";
        std::filesystem::create_hard_link(f.path(), link);
        FitsUpdater up = open_updater(f.path()).value();
        next_tick();
        c.before(f.path());
        next_tick();
        const bool unchanged = up.check_not_replaced({}).has_value();
        const std::string other = f.path() + ".other";
        std::ofstream(other, std::ios::binary) << std::string(2880, ' ');
        std::filesystem::rename(other, link);
        up.note_own_unlink(unchanged);
        next_tick();
        c.after(f.path());
        const Result<void> r = up.check_not_replaced("x");
        EXPECT_EQ(!r, c.refusal != nullptr) << c.name;
        if (!r && c.refusal != nullptr) {
            EXPECT_NE(r.error().message().find(c.refusal), std::string::npos)
                << c.name << ": " << r.error().message();
        }
        std::filesystem::remove(link);
        std::filesystem::remove(f.path() + ".more");
    }
}

TEST(FitsUpdater, ARebindMovesTheLengthItLastSaw) {
    TempFile f(sample());
    FitsUpdater up = open_updater(f.path()).value();
    std::ofstream(f.path(), std::ios::app | std::ios::binary) << std::string(2880, '\0');
    EXPECT_FALSE(up.check_not_replaced("x"));
    up.rebind(open_updater(f.path()).value());
    EXPECT_TRUE(up.check_not_replaced("x"));
}

// A rewrite renames its new file over the path, which moves that file's change time on: the
// updater rebound to it is not refused by its own rename, and still finds a later change.
TEST(FitsUpdater, ARebindAfterTheRenameIsNotRefusedByIt) {
    TempFile f(sample());
    TempFile g(sample());
    FitsUpdater up = open_updater(f.path()).value();
    FitsUpdater fresh = open_updater(g.path()).value();
    next_tick();
    std::filesystem::rename(g.path(), f.path());
    up.rebind(std::move(fresh));
    EXPECT_TRUE(up.check_not_replaced("x"));
    next_tick();
    write_over_keeping_times(f.path(), 80 * 3 + 29, "9");
    EXPECT_FALSE(up.check_not_replaced("x"));
}

// The path is resolved when the updater opens: after the process changes its working
// directory a relative path still names the file it opened, and only a change of that file is
// refused; the message names the path as it was given.
TEST(FitsUpdater, ChecksTheFileItOpenedAfterTheWorkingDirectoryMoves) {
    TempFile f(sample());
    const std::filesystem::path here = std::filesystem::current_path();
    const std::filesystem::path file(f.path());
    std::filesystem::current_path(file.parent_path());
    Result<FitsUpdater> up = open_updater(file.filename().string());
    std::filesystem::current_path("/");
    ASSERT_TRUE(up) << up.error().message();
    const Result<void> same = up->check_not_replaced("x");
    const Result<void> tail = up->check_tail_droppable("x");
    const Result<FileLock> locked = up->lock_unchanged("x");
    next_tick();
    write_over_keeping_times(f.path(), 80 * 3 + 29, "9");
    const Result<void> changed = up->check_not_replaced("kept");
    std::filesystem::current_path(here);
    EXPECT_TRUE(same) << same.error().message();
    EXPECT_TRUE(tail) << tail.error().message();
    EXPECT_TRUE(locked) << locked.error().message();
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message().rfind("i/o error: " + file.filename().string() +
                                                  " was changed by another writer",
                                              0),
              0u)
        << changed.error().message();
}

// A rewrite's last look before its rename holds the file's lock, which appends wait for, and
// gives it back with a refusal.
TEST(FitsUpdater, TheLastCheckBeforeARenameHoldsTheFilesLock) {
    TempFile f(sample());
    FitsUpdater up = open_updater(f.path()).value();
    {
        const FileLock held = up.lock_unchanged("x").value();
        EXPECT_TRUE(held.held());
        EXPECT_FALSE(lock_free(f.path()));
    }
    EXPECT_TRUE(lock_free(f.path()));
    std::ofstream(f.path(), std::ios::app | std::ios::binary) << 'x';
    const Result<FileLock> r = up.lock_unchanged("kept");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("(it is 17281 bytes long, not 17280); kept"),
              std::string::npos)
        << r.error().message();
    EXPECT_TRUE(lock_free(f.path()));
}

// How each patch changes the data's sum, for runs of 1, 2, 4 and 8 bytes starting at every
// offset modulo 4 (so runs that end inside a 32-bit word, on an odd byte included) and at the
// data's last bytes: the declared sum moved by that change is the sum of the data read again,
// and the cards restamped from it verify.
TEST(FitsUpdater, EachPatchesChangeOfTheSumIsTheDataReadAgain) {
    const std::uint64_t n = 2887;  // an odd number of bytes, the block's fill behind them
    std::vector<std::string> cards = primary_cards(8, {n});
    cards.push_back(kv("DATASUM", "'0'"));
    cards.push_back(kv("CHECKSUM", "'0000000000000000'"));
    Bytes header = header_blocks(cards);
    const Bytes data = padded(ramp(static_cast<std::size_t>(n)));
    ASSERT_TRUE(stamp_checksums(header, data));
    Bytes content = header;
    append(content, data);
    for (const std::uint64_t len : {1, 2, 4, 8}) {
        std::vector<std::uint64_t> starts = {0, 1, 2, 3, 4, 5, 6, 7, n - len, n - len - 1};
        for (const std::uint64_t start : starts) {
            TempFile f(content);
            FitsUpdater up = open_updater(f.path()).value();
            const UpdaterHdu& rec = up.hdu(0);
            ASSERT_TRUE(rec.checksums);
            const std::uint32_t before = up.padded_data_sum(rec).value();
            Bytes run(static_cast<std::size_t>(len));
            for (std::size_t k = 0; k < run.size(); ++k)
                run[k] = static_cast<std::uint8_t>(0xA5 + 37 * k);
            const std::uint64_t at[1] = {rec.data_offset + start};
            ASSERT_TRUE(up.write_runs(rec, at, len, run)) << len << " at " << start;
            const std::optional<std::uint32_t> change = up.patched_sum_change(0);
            ASSERT_TRUE(change) << len << " at " << start;
            EXPECT_EQ(ones_complement_add(before, *change), up.padded_data_sum(rec).value())
                << len << " at " << start;
            ASSERT_TRUE(restamp_patched(up, 0));
            const FitsFile now = FitsFile::open(f.path(), false).value();
            const std::vector<ChecksumStatus> rows = verify_checksums(now).value();
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].checksum_ok, std::optional<bool>(true)) << len << " at " << start;
            EXPECT_EQ(rows[0].datasum_ok, std::optional<bool>(true)) << len << " at " << start;
        }
    }
}

// What follows the last HDU may be dropped by a rewrite only while it is still fill or an
// unfinished append's remains: another writer's append into trailing zeros, or a retried
// append over an unfinished one, keeps the file's length.
TEST(FitsUpdater, BytesBehindTheLastHduAreLookedAtAgain) {
    Bytes content = sample();
    const std::uint64_t end = content.size();
    append(content, Bytes(5760, 0));
    const Bytes ext = hdu(image_ext_cards(16, {10, 10}), Bytes(200, 1));
    ASSERT_EQ(ext.size(), 5760u);
    struct Case {
        const char* name;
        Bytes tail;  // what lies behind the last HDU when the rewrite looks
        bool droppable;
    };
    Bytes blanks(5760, ' ');
    Bytes unfinished = hdu({"COMMENT   " + std::string(kUnfinishedAppendNote)}, Bytes(2880, 0));
    const std::vector<Case> cases = {
        {"zeros", Bytes(5760, 0), true},
        {"blanks", blanks, true},
        {"an unfinished append", unfinished, true},
        {"an appended HDU", ext, false},
        {"one byte", [] { Bytes b(5760, 0); b[4000] = 1; return b; }(), false},
    };
    for (const Case& c : cases) {
        TempFile f(content);
        FitsUpdater up = open_updater(f.path()).value();
        EXPECT_EQ(up.hdus_end(), end);
        write_over(f.path(), end,
                   std::string_view(reinterpret_cast<const char*>(c.tail.data()), c.tail.size()));
        const Result<void> r = up.check_tail_droppable("kept in memory");
        EXPECT_EQ(r.has_value(), c.droppable) << c.name;
        if (!r) {
            EXPECT_NE(r.error().message().find("was changed by another writer since it was "
                                               "opened (it holds an HDU or other bytes after "
                                               "byte 17280 that a rewrite would drop); kept in "
                                               "memory"),
                      std::string::npos)
                << r.error().message();
        }
    }
}

// The file may change between the scan that places its HDUs and the updater's open: an HDU
// the file no longer holds whole is refused then, not patched into a hole.
TEST(FitsUpdater, AFileCutBetweenTheScanAndTheOpenIsRefused) {
    // The last HDU's 8 data bytes start at 14400.
    for (const std::uint64_t cut : {14407, 14400, 11520, 2880 + 199}) {
        TempFile f(sample());
        const FitsFile scan = FitsFile::open(f.path(), true).value();
        std::filesystem::resize_file(f.path(), cut);
        const Result<FitsUpdater> up = FitsUpdater::open(f.path(), scan);
        ASSERT_FALSE(up) << cut;
        EXPECT_NE(up.error().message().find("but the file is only " + std::to_string(cut) +
                                            " bytes long"),
                  std::string::npos)
            << up.error().message();
    }
    // Cut exactly at the last data byte, every HDU still lies inside it.
    TempFile f(sample());
    const FitsFile scan = FitsFile::open(f.path(), true).value();
    std::filesystem::resize_file(f.path(), 14408);
    EXPECT_TRUE(FitsUpdater::open(f.path(), scan));
}

// An image whose data ends exactly at the end of the file takes a patch of its last pixel and
// of its last byte.
TEST(FitsUpdater, TheLastPixelOfAFileIsPatched) {
    // 1440 int16 pixels fill the data block exactly.
    const Bytes content = hdu(primary_cards(16, {1440}), Bytes(2880, 0));
    ASSERT_EQ(content.size(), 5760u);
    TempFile f(content);
    FitsUpdater up = open_updater(f.path()).value();
    const std::int16_t seven = 7;
    const std::uint64_t start[1] = {1439}, shape[1] = {1};
    ASSERT_TRUE(write_section(up, 0, start, shape, Bitpix::I16,
                              ByteSpan(reinterpret_cast<const std::uint8_t*>(&seven), 2)));
    const Bytes after = read_back(f.path());
    ASSERT_EQ(after.size(), 5760u);
    EXPECT_EQ(after[5758], 0);
    EXPECT_EQ(after[5759], 7);
    // A run of one byte that ends at the file's end, and one a byte beyond it.
    const std::uint8_t x = 0x5A;
    const std::uint64_t last[1] = {5759};
    ASSERT_TRUE(up.write_runs(up.hdu(0), last, 1, ByteSpan(&x, 1)));
    EXPECT_EQ(read_back(f.path())[5759], 0x5A);
    const std::uint64_t beyond[1] = {5760};
    const Result<void> r = up.write_runs(up.hdu(0), beyond, 1, ByteSpan(&x, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "data: byte range 5760..5761 exceeds file length 5760");
}

TEST(FitsUpdater, KnowsWhichFileItHasOpen) {
    TempFile f(sample());
    FitsUpdater up = open_updater(f.path()).value();
    EXPECT_EQ(std::optional(up.identity()), path_identity(f.path()).value());
    TempFile g(sample());
    up.rebind(open_updater(g.path()).value());
    EXPECT_EQ(std::optional(up.identity()), path_identity(g.path()).value());
}

TEST(FitsUpdater, GzipFilesAreRefusedAndLeftAlone) {
    TempFile f(gzip(sample()));
    const Bytes before = read_back(f.path());
    EXPECT_FALSE(open_updater(f.path()));
    EXPECT_FALSE(FitsAppender::open(f.path()));
    EXPECT_EQ(read_back(f.path()), before);
}

TEST(FitsAppender, StartsBehindTheLastHduAndCutsTrailingBytes) {
    Bytes content = hdu(primary_cards(8, {}));
    append(content, Bytes(5760, 0));  // two zero blocks after the last HDU
    TempFile f(content);
    FitsAppender app = FitsAppender::open(f.path()).value();
    EXPECT_EQ(app.end_offset(), 2880u);
    EXPECT_EQ(app.hdus_before(), 1u);
    const Bytes block = hdu(image_ext_cards(8, {}));
    {
        BufWriter out = app.start(block.size()).value();
        ASSERT_TRUE(out.write(block));
        ASSERT_TRUE(app.commit(out, app.hdus_before() + 1));
    }
    EXPECT_EQ(read_back(f.path()).size(), 5760u);

    {
        const FitsAppender nothing = FitsAppender::open(f.path()).value();
        EXPECT_EQ(nothing.hdus_before(), 2u);
    }
    EXPECT_EQ(read_back(f.path()).size(), 5760u);
}

// The first new HDU starts on the block boundary behind the last one's data, and a failed
// append puts back every byte it overwrote, whatever the data length's remainder.
TEST(FitsAppender, AppendsAndRestoresAtThePaddedEnd) {
    for (const std::uint64_t n : {1, 2879, 2880, 2881}) {
        Bytes content = hdu(primary_cards(8, {n}), ramp(static_cast<std::size_t>(n)));
        append(content, Bytes(2880, 0));  // a zero block the append overwrites
        const Bytes ext = hdu(image_ext_cards(8, {3}), Bytes{7, 8, 9});
        for (const bool fails : {false, true}) {
            TempFile f(content);
            std::optional<FitsAppender> app = FitsAppender::open(f.path()).value();
            EXPECT_EQ(app->end_offset(), 2880 + padded_len(n)) << n;
            const Bytes written = fails ? Bytes(9000, 0xEE) : ext;
            std::optional<BufWriter> out = app->start(padded_len(written.size())).value();
            ASSERT_TRUE(out->write(written));
            if (fails) {
                // Never committed: dropping the appender (after its writer) puts the file back.
                out.reset();
                app.reset();
                EXPECT_TRUE(read_back(f.path()) == content) << n;
                continue;
            }
            ASSERT_TRUE(app->commit(*out, app->hdus_before() + 1));
            const FitsFile back = FitsFile::open(f.path(), false).value();
            ASSERT_EQ(back.len(), 2u) << n;
            EXPECT_TRUE(back.read_data(0).value() == ramp(static_cast<std::size_t>(n))) << n;
            EXPECT_EQ(back.read_data(1).value(), (Bytes{7, 8, 9})) << n;
            Bytes expected(content.begin(), content.begin() + 2880 + padded_len(n));
            append(expected, ext);
            EXPECT_TRUE(read_back(f.path()) == expected) << n;
        }
    }
}

// Until finishing, what the writer wrote lies behind a block the scan stops at: the file still
// opens with only its old HDUs, whatever the old file had behind its last HDU. That block
// stands in as a header (no XTENSION) whose data section covers every new byte behind it, on
// disk in full before anything is written there.
TEST(FitsAppender, NewHduStaysUnreachableUntilFinished) {
    const Bytes old = hdu(primary_cards(8, {3}), Bytes{1, 2, 3});
    Bytes ext = hdu(image_ext_cards(16, {3000}), Bytes(6000, 0x41));
    const Bytes unfinished =
        hdu({"COMMENT   " + std::string(kUnfinishedAppendNote)}, Bytes(2880, 0x41));
    for (const Bytes& trailing :
         {Bytes{}, Bytes(5760, 0), Bytes(12 * 2880, 0), Bytes(2880, ' '), unfinished}) {
        Bytes content = old;
        append(content, trailing);
        TempFile f(content);
        FitsAppender app = FitsAppender::open(f.path()).value();
        BufWriter out = app.start(ext.size()).value();
        const Bytes laid_out = read_back(f.path());
        ASSERT_EQ(laid_out.size(), old.size() + ext.size()) << trailing.size();
        EXPECT_TRUE(std::equal(old.begin(), old.end(), laid_out.begin())) << trailing.size();
        const auto [stand_in, stand_in_len] = Header::parse(laid_out, old.size(), false).value();
        EXPECT_EQ(stand_in_len, 2880u);
        EXPECT_NE(stand_in.view_at(0).keyword(), "XTENSION");
        EXPECT_EQ(stand_in.bitpix().value(), 8);
        EXPECT_EQ(stand_in.axes().value(), std::vector<std::uint64_t>{ext.size() - 2880});
        EXPECT_TRUE(std::all_of(laid_out.begin() + old.size() + 2880, laid_out.end(),
                                [](std::uint8_t b) { return b == 0; }))
            << trailing.size();

        ASSERT_TRUE(out.write(ext));
        ASSERT_TRUE(out.flush());
        EXPECT_TRUE(out.held().size() == 2880 &&
                    std::equal(out.held().begin(), out.held().end(), ext.begin()));
        const FitsFile before = FitsFile::open(f.path(), false).value();
        EXPECT_EQ(before.len(), 1u) << trailing.size();
        ASSERT_TRUE(app.commit(out, app.hdus_before() + 1));
        Bytes expected = old;
        append(expected, ext);
        EXPECT_TRUE(read_back(f.path()) == expected) << trailing.size();
    }
}

// Whatever followed the last HDU (trailing zero blocks, blanks, an unfinished append's
// remains) is back as it was when nothing was appended, whether or not the file was laid out
// for new bytes, or when the append failed part way and was never committed.
TEST(FitsAppender, TailIsPutBackWhenNothingIsAppended) {
    enum class Run { Untouched, StartedOnly, Failed };
    const Bytes unfinished =
        hdu({"COMMENT   " + std::string(kUnfinishedAppendNote)}, Bytes(2880, 0x41));
    for (const Bytes& trailing : {unfinished, Bytes(5760, 0), Bytes(2880, ' '), Bytes{}}) {
        Bytes content = hdu(primary_cards(8, {}));
        append(content, trailing);
        for (const Run run : {Run::Untouched, Run::StartedOnly, Run::Failed}) {
            TempFile f(content);
            {
                FitsAppender app = FitsAppender::open(f.path()).value();
                if (run != Run::Untouched) {
                    BufWriter out = app.start(3 * 2880).value();
                    if (run == Run::StartedOnly) {
                        ASSERT_TRUE(app.commit(out, app.hdus_before()));
                    } else {
                        ASSERT_TRUE(out.write(Bytes(4000, 0xEE)));
                        ASSERT_TRUE(out.flush());
                    }
                }
            }
            EXPECT_TRUE(read_back(f.path()) == content)
                << trailing.size() << " " << static_cast<int>(run);
        }
    }
}

}  // namespace
}  // namespace vexlo
