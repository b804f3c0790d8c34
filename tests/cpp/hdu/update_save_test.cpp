#include "hdu/update_save.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "hdu/builders.hpp"
#include "io/posix.hpp"
#include "patch_fixture.hpp"
#include "writer_fixture.hpp"

namespace vexlo {
namespace {

// Patches pixel 0 of HDU 1 (int16) to 7 in place, as a section assignment would, and tells the
// session.
void patch_first_pixel(FitsUpdater& up, UpdateSession& session) {
    const Bytes value{0x00, 0x07};
    ASSERT_TRUE(patch_test::write_section(up, 1, std::vector<std::uint64_t>{0},
                                          std::vector<std::uint64_t>{1}, Bitpix::I16, value)
                    .has_value());
    session.note_patch();
}

// A slot writer's failure that is not an Error (the bindings' exceptions pass through so).
struct Thrown : std::runtime_error {
    Thrown() : std::runtime_error("thrown by the slot writer") {}
};

class RewriteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(write_testing::write_primary_and_image(file.w, Bytes(8, 0)));
        before = file.finish();
        session.emplace(patch_test::open_updater(file.path).value());
        // A save begins as a flush does: the pending edits are its own.
        session->note_edit();
        ASSERT_TRUE(session->take_edits());
    }

    // Hooks that log each call; `write` is what the slot writer does.
    RewriteHooks hooks(std::function<Result<void>(FitsWriter&)> write) {
        RewriteHooks h;
        h.unsaved = [this](bool patched) {
            log.push_back(patched ? "unsaved, patched" : "unsaved");
            return std::string("the edits stay");
        };
        h.write_slots = [this, write](FitsWriter& writer, BufWriter&) {
            log.push_back("write");
            return write(writer);
        };
        return h;
    }

    // A list of one slot, made in memory: the primary HDU write_new writes.
    ListHooks new_primary_list() {
        ListHooks h;
        h.take = [this] {
            log.push_back("write");
            return std::vector<SlotFacts>{{.primary_capable = true}};
        };
        h.plan = [](std::size_t, RouteFacts facts) {
            facts.held_here = false;
            return SlotPlan{.plan = plan_route(facts)};
        };
        h.encode = [](std::size_t, Route, bool) {
            Header primary = Header::new_primary();
            EXPECT_TRUE(primary.set("NEW", Value::make_integer(2), std::nullopt).has_value());
            return OwnedHdu{primary, {}};
        };
        return h;
    }

    // A list of two slots made in memory, as writeto copies them: the primary HDU write_new
    // writes and an int16 image of 1, 2, 3, 4; `slots` of them taken.
    ListHooks copy_list(std::size_t slots = 2) {
        ListHooks h = new_primary_list();
        h.take = [this, slots] {
            log.push_back("write");
            return std::vector<SlotFacts>(slots, SlotFacts{.primary_capable = true});
        };
        h.encode = [](std::size_t i, Route, bool primary) {
            if (i == 0) {
                Header header = Header::new_primary();
                EXPECT_TRUE(header.set("NEW", Value::make_integer(2), std::nullopt).has_value());
                return OwnedHdu{header, {}};
            }
            const std::vector<std::uint64_t> axes{4};
            return OwnedHdu{image_header(Bitpix::I16, axes, primary).value(),
                            Bytes{0, 1, 0, 2, 0, 3, 0, 4}};
        };
        return h;
    }

    static Result<void> write_new(FitsWriter& writer) {
        Header primary = Header::new_primary();
        VEXLO_TRY(primary.set("NEW", Value::make_integer(2), std::nullopt));
        return writer.write_hdu(primary, ByteSpan());
    }

    std::uint64_t generation() { return lend_updater(op)->generation(); }

    std::vector<std::string> files_in_dir() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(file.dir.file("")))
            out.push_back(e.path().filename().string());
        return out;
    }

    write_testing::FileWriter file;
    Bytes before;
    std::optional<UpdateSession> session;
    UpdateSession::Operation op;
    std::vector<std::string> log;
};

TEST_F(RewriteTest, RunsEveryStepInOrderAndReplacesTheFile) {
    op = session->operation(UpdateSession::Wait::Plain);
    const std::uint64_t start = generation();
    const Result<RewriteDone> done = rewrite_file(op, file.path, false, hooks(write_new));
    ASSERT_TRUE(done.has_value()) << done.error().message();
    // Nothing refused: the account of the edits is never built.
    EXPECT_EQ(log, (std::vector<std::string>{"write"}));
    // The file at the path is the new one, scanned as `fresh`; nothing is left beside it.
    const FitsFile now = FitsFile::open(file.path, true).value();
    ASSERT_EQ(now.len(), 1u);
    EXPECT_EQ(now.header(0).value().get_i64("NEW"), 2);
    ASSERT_EQ(done->fresh->len(), 1u);
    EXPECT_EQ(done->fresh->header(0).value().get_i64("NEW"), 2);
    EXPECT_EQ(files_in_dir(), std::vector<std::string>{"out.fits"});
    // The generation moved on at the sync and again with the rebind; the updater writes into
    // the new file.
    EXPECT_EQ(done->synced_generation, start);
    EXPECT_EQ(done->generation, start + 2);
    EXPECT_EQ(generation(), start + 2);
    EXPECT_EQ(lend_updater(op)->hdu_count(), 1u);
    EXPECT_FALSE(session->take_edits());
    // The operation is the caller's again.
    EXPECT_EQ(op.session(), &*session);
}

TEST_F(RewriteTest, SyncsThePatchesWrittenInPlaceFirst) {
    op = session->operation(UpdateSession::Wait::Plain);
    {
        auto up = lend_updater(op);
        const FitsFile scan = FitsFile::open(file.path, true).value();
        const PatchTarget target = patch_test::target_of(scan, 1).value();
        const Bytes value{0x00, 0x07};
        ASSERT_TRUE(write_section(*up, 1, target, std::vector<std::uint64_t>{0},
                                  std::vector<std::uint64_t>{1}, Bitpix::I16, value)
                        .has_value());
    }
    session->note_patch();
    const Result<RewriteDone> done = rewrite_file(op, file.path, false, hooks(write_new));
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(log, (std::vector<std::string>{"write"}));
    EXPECT_FALSE(session->has_patches());
}

// A file object whose file was deleted and written anew at its path by its own writeto takes
// that file as its own: its checks find it unchanged, its patches go there, and a rewrite
// replaces it; before, every save is refused as the file was replaced.
TEST_F(RewriteTest, AFileWrittenAnewAtTheDeletedFilesPathIsAdopted) {
    op = session->operation(UpdateSession::Wait::Plain);
    const std::uint64_t start = generation();
    std::filesystem::remove(file.path);
    EXPECT_FALSE(lend_updater(op)->check_not_replaced("").has_value());
    const CopyHow how{.durability = Durability::Synced, .to_adopt = true, .disk = {}};
    Result<WrittenCopy> copy = write_copy(op, file.path, how, copy_list());
    ASSERT_TRUE(copy.has_value()) << copy.error().message();
    ASSERT_TRUE(copy->updater.has_value());
    // Opened on the scan handed back, before the rename: nothing was moved yet.
    EXPECT_EQ(generation(), start);
    const FitsFile* scan = copy->fresh.get();
    const RewriteDone adopted = adopt_written_file(op, std::move(*copy));
    EXPECT_EQ(generation(), start + 1);
    // The scan the list and objects are to read, the one the updater took over.
    EXPECT_EQ(adopted.generation, start + 1);
    ASSERT_NE(adopted.fresh, nullptr);
    EXPECT_EQ(adopted.fresh.get(), scan);
    EXPECT_EQ(adopted.fresh->len(), 2u);
    EXPECT_EQ(lend_updater(op)->hdu_count(), 2u);
    EXPECT_TRUE(lend_updater(op)->check_not_replaced("").has_value());
    // The patch reaches the file written (its value handed in native byte order).
    patch_first_pixel(*lend_updater(op), *session);
    EXPECT_EQ(FitsFile::open(file.path, true).value().read_data(1).value(),
              (Bytes{7, 0, 0, 2, 0, 3, 0, 4}));
    const Result<RewriteDone> done = rewrite_file(op, file.path, false, hooks(write_new));
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(FitsFile::open(file.path, true).value().header(0).value().get_i64("NEW"), 2);

    // A file object not opened for update has no updater to move: nothing happens.
    UpdateSession plain;
    UpdateSession::Operation plain_op = plain.operation(UpdateSession::Wait::Plain);
    const std::string elsewhere = file.dir.file("plain.fits");
    Result<WrittenCopy> plain_copy = write_copy(plain_op, elsewhere, how, copy_list());
    ASSERT_TRUE(plain_copy.has_value()) << plain_copy.error().message();
    EXPECT_FALSE(plain_copy->updater.has_value());
    const RewriteDone none = adopt_written_file(plain_op, std::move(*plain_copy));
    EXPECT_EQ(none.fresh, nullptr);
}

// A file object not opened for update has no patches to sync and no updater to rebind: its
// rewrite writes, forces and renames the new file, and no more.
TEST_F(RewriteTest, RewritesAFileNotOpenedForUpdate) {
    session.emplace();
    session->note_edit();
    ASSERT_TRUE(session->take_edits());
    op = session->operation(UpdateSession::Wait::Plain);
    const Result<RewriteDone> done = rewrite_file(op, file.path, false, hooks(write_new));
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(log, std::vector<std::string>{"write"});
    const FitsFile now = FitsFile::open(file.path, true).value();
    ASSERT_EQ(now.len(), 1u);
    EXPECT_EQ(now.header(0).value().get_i64("NEW"), 2);
    ASSERT_EQ(done->fresh->len(), 1u);
    EXPECT_EQ(done->generation, 0u);
    EXPECT_TRUE(done->restamped.empty());
    EXPECT_EQ(files_in_dir(), std::vector<std::string>{"out.fits"});
    EXPECT_FALSE(session->take_edits());
    EXPECT_EQ(op.session(), &*session);
}

void put_file(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// The save entry: what is pending decides between nothing, the sync and the rewrite with its
// rebinding; the costly look at the arrays is asked only when no edit decided; a rebinding
// that fails gives the edits back over the new file.
TEST_F(RewriteTest, TheSaveEntryRunsWhatIsPendingAndAsksOnlyWhatItNeeds) {
    enum class Rebinding : std::uint8_t { Works, Throws };
    struct Case {
        const char* what;
        bool updating = true;
        bool closed = false;
        bool edited = false;
        bool patched = false;
        bool arrays_changed = false;
        Rebinding rebinding = Rebinding::Works;
        SaveAction want;
        std::vector<std::string> log;
        bool edits_after = false;  // pending once the save is over
    };
    const std::vector<Case> cases = {
        {.what = "nothing pending", .want = SaveAction::Nothing, .log = {"arrays"}},
        {.what = "closed", .closed = true, .edited = true, .want = SaveAction::Nothing, .log = {}},
        {.what = "not opened for update",
         .updating = false,
         .edited = true,
         .want = SaveAction::Nothing,
         .log = {},
         // Nothing of it is taken: the edits stay with the file object.
         .edits_after = true},
        {.what = "only patched",
         .patched = true,
         .want = SaveAction::Sync,
         .log = {"arrays", "synced 1"}},
        {.what = "an array changed",
         .arrays_changed = true,
         .want = SaveAction::Rewrite,
         .log = {"arrays", "write", "synced 0", "rebind", "slot 0 at 0"}},
        {.what = "an edit, patched too",
         .edited = true,
         .patched = true,
         .want = SaveAction::Rewrite,
         .log = {"write", "synced 1", "rebind", "slot 0 at 0"}},
        {.what = "the rebinding throws",
         .edited = true,
         .rebinding = Rebinding::Throws,
         .want = SaveAction::Rewrite,
         .log = {"write", "synced 0", "rebind"},
         .edits_after = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put_file(file.path, before);
        if (c.updating) {
            session.emplace(patch_test::open_updater(file.path).value());
        } else {
            session.emplace();
        }
        op = session->operation(UpdateSession::Wait::Plain);
        if (c.patched) {
            auto up = lend_updater(op);
            ASSERT_NO_FATAL_FAILURE(patch_first_pixel(*up, *session));
        }
        if (c.edited) session->note_edit();
        if (c.closed) session->close();
        log.clear();
        SaveHooks h;
        h.unsaved = hooks(write_new).unsaved;
        h.list = new_primary_list();
        h.array_changed = [&] {
            log.push_back("arrays");
            return c.arrays_changed;
        };
        h.show_synced = [&](const SyncDone& synced) {
            // The fixture's file carries no sums: nothing restamped, only the generation.
            EXPECT_TRUE(synced.restamped.empty());
            log.push_back(c.patched ? "synced 1" : "synced 0");
        };
        h.rebind.relist = [&](const Relisting& relist, const RewriteDone& done) {
            log.push_back("rebind");
            EXPECT_EQ(done.fresh->len(), 1u);
            EXPECT_EQ(relist.index, std::vector<std::size_t>{0});
            if (c.rebinding == Rebinding::Throws) throw Thrown();
        };
        h.rebind.rebind_other = [&](std::size_t i, std::size_t index, const RewriteDone&) {
            log.push_back("slot " + std::to_string(i) + " at " + std::to_string(index));
        };
        const Bytes start = write_testing::read_file(file.path);
        if (c.rebinding == Rebinding::Throws) {
            EXPECT_THROW((void)save_file(op, file.path, false, h), Thrown);
        } else {
            const Result<SaveAction> done = save_file(op, file.path, false, h);
            ASSERT_TRUE(done.has_value()) << done.error().message();
            EXPECT_EQ(*done, c.want);
        }
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(op.session(), &*session);
        EXPECT_EQ(session->has_patches(), c.patched && c.want == SaveAction::Nothing);
        EXPECT_EQ(session->take_edits(), c.edits_after);
        const FitsFile now = FitsFile::open(file.path, true).value();
        if (c.want == SaveAction::Rewrite) {
            EXPECT_EQ(now.len(), 1u);
        } else {
            EXPECT_EQ(write_testing::read_file(file.path), start);
        }
        op = UpdateSession::Operation();
    }
}

// The rebinding follows the list as written: a slot never built is only relaid, each other
// object is told its HDU of the new file, and each image is rebound as plan_rebind says from
// how it was written (kept compressed, its stored pixels streamed, in how many places).
TEST(RebindListTest, RebindsEachObjectWhereTheListPutIt) {
    int a = 0;
    int b = 0;
    // Slot 0 never built, 1 and 3 the same image, 2 a table, 4 an image kept compressed.
    const std::vector<const void*> images = {nullptr, &a, nullptr, &a, &b};
    const WrittenList written{.padded = true,
                              .routes = {std::nullopt, Route::CopyStored, Route::Encode,
                                         Route::Encode, Route::KeepCompressed},
                              .images = images};
    std::vector<std::string> log;
    RebindHooks h;
    h.relist = [&](const Relisting& relist, const RewriteDone&) {
        log.push_back(relist.empty_primary ? "relist, primary first" : "relist");
    };
    h.facts = [&](std::size_t i, std::size_t index, const RewriteDone&) {
        log.push_back("facts " + std::to_string(i) + " at " + std::to_string(index));
        // Read from the file rewritten and stored as it is read.
        return RebindFacts{.image = true, .read_here = true, .same_layout = true};
    };
    h.rebind_image = [&](std::size_t i, Rebind what, std::size_t index, bool stored_copied,
                         const RewriteDone&) {
        const char* name = what == Rebind::ReadFromNew       ? "read from new"
                           : what == Rebind::SavedHere       ? "saved here"
                           : what == Rebind::CompressedTable ? "compressed table"
                                                             : "other";
        log.push_back("image " + std::to_string(i) + " at " + std::to_string(index) + ": " + name +
                      (stored_copied ? ", stored copied" : ""));
    };
    h.rebind_other = [&](std::size_t i, std::size_t index, const RewriteDone&) {
        log.push_back("other " + std::to_string(i) + " at " + std::to_string(index));
    };
    rebind_list(h, written, RewriteDone{});
    EXPECT_EQ(log,
              (std::vector<std::string>{"relist, primary first",
                                        // In two places: it patches into neither.
                                        "facts 1 at 2", "image 1 at 2: saved here, stored copied",
                                        "other 2 at 3", "facts 3 at 4", "image 3 at 4: saved here",
                                        "facts 4 at 5", "image 4 at 5: compressed table"}));
}

// The guard the rewrite and the bindings' rebinding after it share: the edits a save took are
// given back whenever it does not get through, however it leaves.
TEST(GiveBackEditsTest, GivesTheEditsBackUnlessDone) {
    enum class Leave : std::uint8_t { Done, Returns, Throws };
    struct Case {
        const char* what;
        Leave leave;
        bool given_back;
    };
    const std::vector<Case> cases = {
        {"done", Leave::Done, false},
        {"returns before done", Leave::Returns, true},
        {"an exception passes through", Leave::Throws, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateSession session;
        session.note_edit();
        ASSERT_TRUE(session.take_edits());
        const auto guarded = [&] {
            GiveBackEdits give_back{&session};
            if (c.leave == Leave::Throws) throw Thrown();
            give_back.done = c.leave == Leave::Done;
        };
        if (c.leave == Leave::Throws) {
            EXPECT_THROW(guarded(), Thrown);
        } else {
            guarded();
        }
        EXPECT_EQ(session.take_edits(), c.given_back);
    }
    // No session (a file object made in memory): nothing to give back, and nothing breaks.
    { GiveBackEdits none{nullptr}; }
}

// The save of a file object whose only changes are pixels patched in place: forced to disk,
// the sums of the patched HDU restamped, the session told; with nothing patched, nothing done
// or looked at; a file another writer changed refuses it and the patches stay pending.
TEST(SyncInPlaceTest, SyncsThePatchesAndRestampsTheirSums) {
    enum class Other : std::uint8_t { None, Grew };
    struct Case {
        const char* what;
        bool updating;
        bool patched;
        Other other;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"patched", true, true, Other::None, true},
        {"nothing patched, the file grown by another writer", true, false, Other::Grew, true},
        {"patched, the file grown by another writer", true, true, Other::Grew, false},
        {"a file object not opened for update", false, false, Other::None, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_testing::FileWriter file(true);
        ASSERT_TRUE(file.w.write_hdu(Header::new_primary(), ByteSpan()).has_value());
        const std::vector<std::uint64_t> axes{4};
        const Header image = image_header(Bitpix::I16, axes, false).value();
        ASSERT_TRUE(file.w.write_hdu(image, Bytes(8, 0)).has_value());
        const Bytes written = file.finish();
        std::optional<UpdateSession> session;
        if (c.updating) {
            session.emplace(patch_test::open_updater(file.path).value());
        } else {
            session.emplace();
        }
        UpdateSession::Operation op = session->operation(UpdateSession::Wait::Plain);
        std::uint64_t start = 0;
        if (c.updating) {
            auto up = lend_updater(op);
            start = up->generation();
            if (c.patched) {
                ASSERT_NO_FATAL_FAILURE(patch_first_pixel(*up, *session));
            }
        }
        if (c.other == Other::Grew) {
            std::ofstream(file.path, std::ios::binary | std::ios::app) << std::string(2880, 'X');
        }
        const Bytes before = write_testing::read_file(file.path);
        const Result<SyncDone> done = sync_in_place(op);
        EXPECT_EQ(op.session(), &*session);
        if (!c.ok) {
            ASSERT_FALSE(done.has_value());
            EXPECT_NE(done.error().message().find(unsaved_account({})), std::string::npos)
                << done.error().message();
            EXPECT_TRUE(session->has_patches());
            EXPECT_EQ(write_testing::read_file(file.path), before);
            continue;
        }
        ASSERT_TRUE(done.has_value()) << done.error().message();
        EXPECT_FALSE(session->has_patches());
        if (c.updating) {
            EXPECT_EQ(lend_updater(op)->generation(), start);
        }
        if (!c.patched) {
            EXPECT_TRUE(done->restamped.empty());
            EXPECT_EQ(write_testing::read_file(file.path), before);
            continue;
        }
        // The patched HDU's sums restamped, as the file now holds them, and true of its bytes.
        EXPECT_EQ(done->generation, start);
        ASSERT_EQ(done->restamped.size(), 1u);
        const FitsFile now = FitsFile::open(file.path, true).value();
        const RestampedCards& cards = done->restamped[0];
        EXPECT_EQ(cards.index, 1u);
        EXPECT_FALSE(cards.checksum.empty());
        EXPECT_FALSE(cards.datasum.empty());
        const RestampedCards held = cards_in(1, now.headers[1]);
        EXPECT_EQ(cards.checksum, held.checksum);
        EXPECT_EQ(cards.datasum, held.datasum);
        EXPECT_NE(write_testing::read_file(file.path), written);
        const std::vector<ChecksumStatus> sums = verify_checksums(now).value();
        ASSERT_EQ(sums.size(), 2u);
        EXPECT_EQ(sums[1].checksum_ok, std::optional<bool>(true));
        EXPECT_EQ(sums[1].datasum_ok, std::optional<bool>(true));
    }
}

// Steps the disk refuses, as a test hands them in.
Result<void> fsync_fails(ReplacingFile&) {
    return fail(Error::io("fsync: input/output error"));
}
Result<FitsUpdater> reopen_fails(const std::string&, const FitsFile&) {
    return fail(Error::io("open: no updater"));
}
Result<void> rename_fails(ReplacingFile&) {
    return fail(Error::io("rename: no space left"));
}

// writeto onto the own path rewrites whatever is pending: once the rewrite got through the
// edits are its own, so the next save has nothing to do; a refused one gives them back.
TEST_F(RewriteTest, ARewriteOfWhateverIsPendingTakesTheEdits) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "through");
        put_file(file.path, before);
        session.emplace(patch_test::open_updater(file.path).value());
        op = session->operation(UpdateSession::Wait::Plain);
        session->note_edit();
        SaveHooks h;
        h.unsaved = hooks(write_new).unsaved;
        h.list = new_primary_list();
        if (refused) h.disk.commit = rename_fails;
        h.show_synced = [](const SyncDone&) {};
        h.rebind.relist = [](const Relisting&, const RewriteDone&) {};
        h.rebind.rebind_other = [](std::size_t, std::size_t, const RewriteDone&) {};
        const Result<void> done = rewrite_and_rebind(op, file.path, false, h);
        EXPECT_EQ(done.has_value(), !refused);
        EXPECT_EQ(session->take_edits(), refused);
        op = UpdateSession::Operation();
    }
}

// Each step's failure leaves the file as it was (with the patches written in place before the
// save, and what another writer did), nothing beside it, and the session as it was: the edits
// pending, the patches pending unless their sync got through, and the updater on the old file,
// its generation moved on only once the last look at it came (so that a patch after a save
// refused before that still writes into the file, which is as the session left it).
TEST_F(RewriteTest, AFailureAtAnyStepLeavesTheFileAndTheSession) {
    enum class Other : std::uint8_t { None, Before, During };
    struct Case {
        const char* step;
        std::function<Result<void>(FitsWriter&)> write;
        RewriteDisk disk;
        const char* error;  // a part of the error's text; none for the exception
        bool update_only = false;
        Other other = Other::None;  // when another writer appends a block to the file
        bool looked_last = false;   // the failure came once the last look at the file did
    };
    const auto no_hdu = [](FitsWriter&) -> Result<void> { return {}; };
    const std::vector<Case> cases = {
        {"the slot writer fails",
         [](FitsWriter&) -> Result<void> { return fail(Error::data("no slot")); },
         {},
         "no slot"},
        {"the slot writer throws",
         [](FitsWriter&) -> Result<void> { throw Thrown(); },
         {},
         nullptr},
        // A new file without an HDU does not scan: it is never renamed into place.
        {"the new file does not reopen", no_hdu, {}, "no HDU"},
        {"the new file's fsync fails", write_new, {.sync = fsync_fails}, "fsync"},
        {"the rename fails",
         write_new,
         {.commit = rename_fails},
         "rename",
         false,
         Other::None,
         true},
        {"the updater does not reopen",
         write_new,
         {.open_updater = reopen_fails},
         "no updater",
         true},
        // Another writer changed the file before the save: the patches are not synced.
        {"the patches' sync fails", write_new, {}, "the edits stay", true, Other::Before},
        // Another writer changes the file before the last look.
        {"another writer changed the file",
         write_new,
         {},
         "the edits stay",
         true,
         Other::During,
         true},
    };
    const std::string path = file.path;
    const auto other_writer = [&path] {
        std::ofstream(path, std::ios::binary | std::ios::app) << std::string(2880, 'X');
    };
    for (const bool updating : {true, false}) {
        for (const Case& c : cases) {
            if (c.update_only && !updating) continue;
            SCOPED_TRACE(std::string(c.step) + (updating ? ", update mode" : ", read-only"));
            put_file(path, before);
            if (updating) {
                session.emplace(patch_test::open_updater(path).value());
            } else {
                session.emplace();
            }
            op = session->operation(UpdateSession::Wait::Plain);
            std::uint64_t start = 0;
            if (updating) {
                // A patch written in place before the save.
                auto up = lend_updater(op);
                ASSERT_NO_FATAL_FAILURE(patch_first_pixel(*up, *session));
                start = up->generation();
            }
            session->note_edit();
            ASSERT_TRUE(session->take_edits());
            if (c.other == Other::Before) other_writer();
            Bytes expected = write_testing::read_file(path);
            if (c.other == Other::During) expected.insert(expected.end(), 2880, 'X');
            RewriteHooks h = hooks([&](FitsWriter& w) {
                if (c.other == Other::During) other_writer();
                return c.write(w);
            });
            h.disk = c.disk;
            log.clear();
            if (c.error == nullptr) {
                EXPECT_THROW((void)rewrite_file(op, path, false, h), Thrown);
            } else {
                const Result<RewriteDone> done = rewrite_file(op, path, false, h);
                ASSERT_FALSE(done.has_value());
                EXPECT_NE(done.error().message().find(c.error), std::string::npos)
                    << done.error().message();
            }
            // A failed sync of the patches stops the save before anything is written.
            EXPECT_EQ(std::ranges::count(log, std::string("write")),
                      c.other == Other::Before ? 0 : 1);
            // The account of the edits is built only for a refusal that says it, once the step
            // failed: "patched" while the patches written in place were not synced.
            std::vector<std::string> asked;
            std::ranges::copy_if(log, std::back_inserter(asked),
                                 [](const std::string& e) { return e.starts_with("unsaved"); });
            const std::vector<std::string> account =
                c.other == Other::Before   ? std::vector<std::string>{"unsaved, patched"}
                : c.other == Other::During ? std::vector<std::string>{"unsaved"}
                                           : std::vector<std::string>{};
            EXPECT_EQ(asked, updating ? account : std::vector<std::string>{});
            EXPECT_EQ(write_testing::read_file(path), expected);
            EXPECT_EQ(files_in_dir(), std::vector<std::string>{"out.fits"});
            EXPECT_TRUE(session->take_edits());
            EXPECT_EQ(op.session(), &*session);
            if (updating) {
                const bool synced = c.other != Other::Before;
                EXPECT_EQ(session->has_patches(), !synced);
                auto up = lend_updater(op);
                EXPECT_EQ(up->generation(), start + (c.looked_last ? 1 : 0));
                EXPECT_EQ(up->hdu_count(), 2u);
                EXPECT_EQ(path_identity(path).value(), up->identity());
            }
            op = UpdateSession::Operation();
        }
    }
}

// writeto to another path: the list written beside the target, scanned, renamed over it, and
// the scan handed back is the file now at the target, whatever was there before; the file
// object's own file and its session are left alone. A device is written directly and not read
// back.
TEST_F(RewriteTest, ACopyToAnotherPathHandsBackTheFileItWrote) {
    struct Case {
        const char* what;
        bool updating;
        bool target_exists;
        Durability durability;
        bool to_adopt;
    };
    const std::vector<Case> cases = {
        {"a new file", true, false, Durability::Unforced, false},
        {"over an existing file", true, true, Durability::Unforced, false},
        {"forced to disk, to be adopted", true, false, Durability::Synced, true},
        {"a file object not opened for update", false, true, Durability::Synced, true},
    };
    const std::string target = file.dir.file("copy.fits");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(target);
        if (c.target_exists) put_file(target, before);
        if (c.updating) {
            session.emplace(patch_test::open_updater(file.path).value());
        } else {
            session.emplace();
        }
        op = session->operation(UpdateSession::Wait::Plain);
        const std::uint64_t start = c.updating ? generation() : 0;
        const CopyHow how{.durability = c.durability, .to_adopt = c.to_adopt, .disk = {}};
        Result<WrittenCopy> copy = write_copy(op, target, how, copy_list());
        ASSERT_TRUE(copy.has_value()) << copy.error().message();
        EXPECT_FALSE(copy->written.padded);
        EXPECT_EQ(copy->written.routes,
                  (std::vector<std::optional<Route>>{Route::Encode, Route::Encode}));
        // The scan is the file at the target: the same HDUs, byte for byte, under its name.
        ASSERT_NE(copy->fresh, nullptr);
        EXPECT_EQ(copy->fresh->path, target);
        const FitsFile now = FitsFile::open(target, true).value();
        ASSERT_EQ(copy->fresh->len(), 2u);
        ASSERT_EQ(now.len(), 2u);
        Bytes scanned;
        for (std::size_t i = 0; i < copy->fresh->len(); ++i) {
            EXPECT_EQ(copy->fresh->spans[i].data_offset, now.spans[i].data_offset);
            const Bytes hdu = copy->fresh->raw_hdu_bytes(i).value().value();
            scanned.insert(scanned.end(), hdu.begin(), hdu.end());
        }
        EXPECT_EQ(scanned, write_testing::read_file(target));
        EXPECT_EQ(copy->fresh->read_data(1).value(), (Bytes{0, 1, 0, 2, 0, 3, 0, 4}));
        EXPECT_EQ(copy->fresh->header(0).value().get_i64("NEW"), 2);
        // Opened for patching only to be adopted, in update mode.
        EXPECT_EQ(copy->updater.has_value(), c.updating && c.to_adopt);
        if (copy->updater) {
            EXPECT_EQ(copy->updater->hdu_count(), 2u);
        }
        // Nothing beside it, and the own file and session as they were.
        std::vector<std::string> files = files_in_dir();
        std::ranges::sort(files);
        EXPECT_EQ(files, (std::vector<std::string>{"copy.fits", "out.fits"}));
        EXPECT_EQ(write_testing::read_file(file.path), before);
        if (c.updating) {
            EXPECT_EQ(generation(), start);
            EXPECT_EQ(lend_updater(op)->hdu_count(), 2u);
        }
        EXPECT_FALSE(session->has_edits());
        EXPECT_EQ(op.session(), &*session);
        op = UpdateSession::Operation();
    }

    // A character device is written as it is, with no temporary file and no rename, and is not
    // read back (its bytes are gone, and a pipe's would be someone else's).
    op = session->operation(UpdateSession::Wait::Plain);
    const Result<WrittenCopy> device = write_copy(op, "/dev/null", {}, copy_list());
    ASSERT_TRUE(device.has_value()) << device.error().message();
    EXPECT_EQ(device->fresh, nullptr);
    EXPECT_EQ(device->written.routes.size(), 2u);
}

// Each step of a copy that fails leaves the target as it was, or absent when it was, nothing
// beside it, and the file object's own file and session alone.
TEST_F(RewriteTest, AFailedCopyLeavesTheTargetAsItWas) {
    struct Case {
        const char* step;
        std::size_t slots;
        bool throws;
        RewriteDisk disk;
        const char* error;  // a part of the error's text; none for the exception
    };
    const std::vector<Case> cases = {
        {"the slot writer throws", 2, true, {}, nullptr},
        // A new file without an HDU does not scan: it is never renamed into place.
        {"the new file does not reopen", 0, false, {}, "no HDU"},
        {"the new file's fsync fails", 2, false, {.sync = fsync_fails}, "fsync"},
        {"the updater does not reopen", 2, false, {.open_updater = reopen_fails}, "no updater"},
        {"the rename fails", 2, false, {.commit = rename_fails}, "rename"},
    };
    const std::string target = file.dir.file("copy.fits");
    const Bytes old_target = write_testing::noise(2880, 7);
    for (const bool target_exists : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.step) + (target_exists ? ", over a file" : ", a new file"));
            std::filesystem::remove(target);
            if (target_exists) put_file(target, old_target);
            session.emplace(patch_test::open_updater(file.path).value());
            op = session->operation(UpdateSession::Wait::Plain);
            const std::uint64_t start = generation();
            ListHooks list = copy_list(c.slots);
            if (c.throws)
                list.encode = [](std::size_t, Route, bool) -> OwnedHdu { throw Thrown(); };
            // Forced to disk and to be adopted: every step is taken.
            const CopyHow how{.durability = Durability::Synced, .to_adopt = true, .disk = c.disk};
            if (c.error == nullptr) {
                EXPECT_THROW((void)write_copy(op, target, how, list), Thrown);
            } else {
                const Result<WrittenCopy> copy = write_copy(op, target, how, list);
                ASSERT_FALSE(copy.has_value());
                EXPECT_NE(copy.error().message().find(c.error), std::string::npos)
                    << copy.error().message();
            }
            std::vector<std::string> files = files_in_dir();
            std::ranges::sort(files);
            if (target_exists) {
                EXPECT_EQ(files, (std::vector<std::string>{"copy.fits", "out.fits"}));
                EXPECT_EQ(write_testing::read_file(target), old_target);
            } else {
                EXPECT_EQ(files, std::vector<std::string>{"out.fits"});
            }
            EXPECT_EQ(write_testing::read_file(file.path), before);
            EXPECT_EQ(generation(), start);
            EXPECT_EQ(lend_updater(op)->hdu_count(), 2u);
            EXPECT_EQ(op.session(), &*session);
            op = UpdateSession::Operation();
        }
    }
}

}  // namespace
}  // namespace vexlo
