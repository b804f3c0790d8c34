// append_hdus: the whole append in one call, and a file left as it was by any failure.
#include "hdu/append.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../io/fits_fixture.hpp"
#include "../stop_check.hpp"
#include "header/block.hpp"
#include "io/appender.hpp"
#include "io/file.hpp"

namespace vexlo {
namespace {

using namespace fits_test;

// A primary image of three bytes, followed by `trailing`.
Bytes old_file(const Bytes& trailing) {
    Bytes out = hdu(primary_cards(8, {3}), Bytes{1, 2, 3});
    append(out, trailing);
    return out;
}

// What an unfinished append leaves: its stand-in block and the data it covers.
Bytes unfinished_append() {
    return hdu({"COMMENT   " + std::string(kUnfinishedAppendNote)}, Bytes(2880, 0));
}

// Behind the last HDU, what an append writes over: nothing, zeros, blanks, an unfinished
// append's remains.
const std::vector<Bytes> kTrailing = {Bytes{}, Bytes(5760, 0), Bytes(2880, ' '),
                                      unfinished_append()};

TEST(AppendHdus, WritesEachHduInOrderBehindTheLastOne) {
    const Header small = header_of(image_ext_cards(8, {3}));
    const Header large = header_of(image_ext_cards(16, {3000}));  // more than one block
    const Bytes small_data{7, 8, 9};
    const Bytes large_data = ramp(6000);
    const std::vector<HduView> hdus = {{&small, small_data}, {&large, large_data}};
    for (const Bytes& trailing : kTrailing) {
        TempFile f(old_file(trailing));
        ASSERT_TRUE(append_hdus(f.path(), hdus)) << trailing.size();
        const Bytes back = read_back(f.path());
        const Bytes old = old_file({});
        ASSERT_EQ(back.size(), old.size() + written_len(small, 3) + written_len(large, 6000));
        EXPECT_TRUE(std::equal(old.begin(), old.end(), back.begin())) << trailing.size();
        const FitsFile file = FitsFile::open(f.path(), false).value();
        ASSERT_EQ(file.len(), 3u) << trailing.size();
        EXPECT_EQ(file.read_data(1).value(), small_data);
        EXPECT_EQ(file.read_data(2).value(), large_data);
    }
}

// A refused HDU, after others were written into the file or before any, leaves the file as
// it was opened: the old HDUs and whatever followed them, byte for byte.
TEST(AppendHdus, AnyFailureLeavesTheFileAsItWas) {
    const Header good = header_of(image_ext_cards(16, {3000}));
    const Bytes good_data = ramp(6000);
    const Header no_xtension = header_of(primary_cards(8, {3}));
    const Bytes three{1, 2, 3};
    struct Case {
        const char* name;
        std::vector<HduView> hdus;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"refused first", {{&no_xtension, three}, {&good, good_data}}, "XTENSION"},
        {"refused after one", {{&good, good_data}, {&no_xtension, three}}, "XTENSION"},
        {"data of the wrong length",
         {{&good, good_data}, {&good, three}},
         "data section is 3 bytes but header declares 6000 bytes"},
    };
    for (const Case& c : cases) {
        for (const Bytes& trailing : kTrailing) {
            const Bytes content = old_file(trailing);
            TempFile f(content);
            const Result<void> r = append_hdus(f.path(), c.hdus);
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().message().find(c.message), std::string::npos)
                << c.name << ": " << r.error().message();
            EXPECT_TRUE(read_back(f.path()) == content) << c.name << " " << trailing.size();
        }
    }
}

// The stop check is asked just before the commit however recently it was asked, so an append
// told to stop at any moment before then, however short, leaves the file as it was and says it
// was interrupted; with no stop asked for, the same append completes.
TEST(AppendHdus, AStopAskedForBeforeTheCommitLeavesTheFileAsItWas) {
    const Header small = header_of(image_ext_cards(8, {3}));
    const Header large = header_of(image_ext_cards(16, {3000}));
    const Bytes small_data{7, 8, 9};
    const Bytes large_data = ramp(6000);
    const std::vector<HduView> hdus = {{&small, small_data}, {&large, large_data}};
    for (const Bytes& trailing : kTrailing) {
        const Bytes content = old_file(trailing);
        TempFile f(content);
        {
            const StopAfterAsks check(1);
            const Result<void> r = append_hdus(f.path(), hdus);
            ASSERT_FALSE(r) << trailing.size();
            EXPECT_TRUE(r.error().is_interrupted());
            EXPECT_EQ(check.asks(), 1);
            EXPECT_TRUE(read_back(f.path()) == content) << trailing.size();
            EXPECT_EQ(FitsFile::open(f.path(), false).value().len(), 1u);
        }
        const StopAfterAsks never(0);
        ASSERT_TRUE(append_hdus(f.path(), hdus)) << trailing.size();
        EXPECT_EQ(FitsFile::open(f.path(), false).value().len(), 3u);
    }
}

TEST(AppendHdus, AMissingFileIsNotMade) {
    const TempFile beside(Bytes{});
    const std::string path = beside.path() + ".missing";
    const Header h = header_of(image_ext_cards(8, {}));
    const std::vector<HduView> hdus = {{&h, {}}};
    EXPECT_FALSE(append_hdus(path, hdus));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Bytes behind the last HDU that a rewrite in update mode refuses to drop are refused by the
// append too, and the file stays as it was: notes of a block, a start of a header shorter than a
// card, one stray byte among zeros.
TEST(AppendHdus, BytesUpdateModeKeepsAreRefusedAndKept) {
    const Header h = header_of(image_ext_cards(8, {3}));
    const Bytes three{7, 8, 9};
    const std::vector<HduView> hdus = {{&h, three}};
    const std::string xtension = "XTENSION= 'IMAGE   '";
    Bytes stray(5760, 0);
    stray[3000] = 1;
    const std::vector<Bytes> tails = {
        padded(Bytes(80 * 2, 'N'), ' '),
        Bytes(xtension.begin(), xtension.end()),
        stray,
    };
    for (const Bytes& tail : tails) {
        const Bytes content = old_file(tail);
        TempFile f(content);
        const Result<void> r = append_hdus(f.path(), hdus);
        ASSERT_FALSE(r) << tail.size();
        EXPECT_EQ(r.error().message(),
                  "data: " + f.path() +
                      " holds bytes after its last HDU (from byte 5760) that are neither zeros "
                      "nor blanks; an append would write over them. Open it read-only and save "
                      "the HDUs with writeto");
        EXPECT_TRUE(read_back(f.path()) == content) << tail.size();
        // Update mode refuses the same file.
        const FitsFile scan = FitsFile::open(f.path(), true).value();
        EXPECT_FALSE(scan.only_droppable_after_hdus().value());
    }
}

TEST(FitsAppender, HoldsTheFilesLockUntilItGoes) {
    TempFile f(old_file({}));
    {
        const FitsAppender app = FitsAppender::open(f.path()).value();
        EXPECT_FALSE(lock_free(f.path()));
    }
    EXPECT_TRUE(lock_free(f.path()));
}

// A rewrite holds the file's lock from its last check to its rename: an append that waited for
// the lock finds a new file at the path and goes into that one, never into the file the rename
// took away.
TEST(AppendHdus, AnAppendThatWaitedForARewritesLockGoesIntoTheNewFile) {
    TempFile f(old_file({}));
    const std::string old_name = f.path() + ".old";
    std::filesystem::create_hard_link(f.path(), old_name);
    const Fd rewrite(::open(f.path().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(rewrite.get(), LOCK_EX), 0);
    const Header h = header_of(image_ext_cards(8, {3}));
    const Bytes three{7, 8, 9};
    const std::vector<HduView> hdus = {{&h, three}};
    Result<void> appended;
    std::thread append([&] { appended = append_hdus(f.path(), hdus); });
    // The rewrite's new file: the old HDU and a trailing zero block.
    const Bytes renamed = old_file(Bytes(2880, 0));
    {
        const TempFile fresh(renamed);
        std::filesystem::rename(fresh.path(), f.path());
    }
    ASSERT_EQ(::flock(rewrite.get(), LOCK_UN), 0);
    append.join();
    ASSERT_TRUE(appended) << appended.error().message();
    EXPECT_TRUE(read_back(old_name) == old_file({}));
    const FitsFile now = FitsFile::open(f.path(), false).value();
    ASSERT_EQ(now.len(), 2u);
    EXPECT_EQ(now.read_data(1).value(), three);
    std::filesystem::remove(old_name);
}

}  // namespace
}  // namespace vexlo
