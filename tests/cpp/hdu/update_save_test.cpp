#include "hdu/update_save.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hdu/builders.hpp"
#include "patch_fixture.hpp"
#include "writer_fixture.hpp"

namespace vexlo {
namespace {

// A slot writer's failure that is not an Error (the bindings' exceptions pass through so).
struct Thrown : std::runtime_error {
    Thrown() : std::runtime_error("thrown by the slot writer") {}
};

class RewriteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FitsWriter& w = file.w;
        Header primary = Header::new_primary();
        ASSERT_TRUE(primary.set("OLD", Value::make_integer(1), std::nullopt).has_value());
        ASSERT_TRUE(w.write_hdu(primary, ByteSpan()).has_value());
        const std::vector<std::uint64_t> axes{4};
        const Header image = image_header(Bitpix::I16, axes, false).value();
        const Bytes pixels(8, 0);
        ASSERT_TRUE(w.write_hdu(image, pixels).has_value());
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

    static Result<void> write_new(FitsWriter& writer) {
        Header primary = Header::new_primary();
        VEXLO_TRY(primary.set("NEW", Value::make_integer(2), std::nullopt));
        return writer.write_hdu(primary, ByteSpan());
    }

    std::uint64_t generation() {
        return lend_updater(op)->generation();
    }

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
    EXPECT_EQ(log, (std::vector<std::string>{"unsaved", "write", "unsaved"}));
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
    EXPECT_FALSE(session->has_edits());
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
    EXPECT_EQ(log.front(), "unsaved, patched");
    EXPECT_FALSE(session->has_patches());
}

// Each step's failure leaves the file as it was, nothing beside it, and the edits pending.
TEST_F(RewriteTest, AFailureAtAnyStepLeavesTheFileAndGivesTheEditsBack) {
    struct Case {
        const char* step;
        std::function<Result<void>(FitsWriter&)> write;
        const char* error;  // a part of the error's text; none for the exception
    };
    const std::string path = file.path;
    const std::vector<Case> cases = {
        {"the slot writer fails",
         [](FitsWriter&) -> Result<void> { return fail(Error::data("no slot")); }, "no slot"},
        {"the slot writer throws", [](FitsWriter&) -> Result<void> { throw Thrown(); }, nullptr},
        // A new file without an HDU does not scan: it is never renamed into place.
        {"the new file does not reopen", [](FitsWriter&) -> Result<void> { return {}; },
         "no HDU"},
        // Another writer changes the file before the last look.
        {"another writer changed the file",
         [path](FitsWriter& w) -> Result<void> {
             std::ofstream(path, std::ios::binary | std::ios::app) << std::string(2880, 'X');
             return write_new(w);
         },
         "the edits stay"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        {
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(before.data()),
                       static_cast<std::streamsize>(before.size()));
        }
        session.emplace(patch_test::open_updater(path).value());
        session->note_edit();
        ASSERT_TRUE(session->take_edits());
        op = session->operation(UpdateSession::Wait::Plain);
        log.clear();
        Bytes expected = before;
        if (c.error == nullptr) {
            EXPECT_THROW((void)rewrite_file(op, path, false, hooks(c.write)), Thrown);
        } else {
            const Result<RewriteDone> done = rewrite_file(op, path, false, hooks(c.write));
            ASSERT_FALSE(done.has_value());
            EXPECT_NE(done.error().message().find(c.error), std::string::npos)
                << done.error().message();
            if (std::string(c.step) == "another writer changed the file") {
                expected.insert(expected.end(), 2880, 'X');
            }
        }
        EXPECT_EQ(write_testing::read_file(path), expected);
        EXPECT_EQ(files_in_dir(), std::vector<std::string>{"out.fits"});
        EXPECT_TRUE(session->has_edits());
        EXPECT_EQ(op.session(), &*session);
        op = UpdateSession::Operation();
    }
}

}  // namespace
}  // namespace vexlo
