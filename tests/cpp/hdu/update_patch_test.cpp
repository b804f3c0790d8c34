#include "hdu/update_patch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hdu/builders.hpp"
#include "patch_fixture.hpp"
#include "writer_fixture.hpp"

namespace vexlo {
namespace {

// A file of three small int16 images behind an empty primary: plain (HDU 1), scaled by
// BSCALE 2 / BZERO 10 (HDU 2), and offset by BZERO 32768, unsigned (HDU 3).
Bytes write_images(write_testing::FileWriter& file) {
    EXPECT_TRUE(file.w.write_hdu(Header::new_primary(), ByteSpan()).has_value());
    const std::vector<std::uint64_t> axes{4};
    const std::vector<std::pair<double, double>> scalings = {
        {1.0, 0.0}, {2.0, 10.0}, {1.0, 32768.0}};
    for (std::size_t i = 0; i < scalings.size(); ++i) {
        Header h = image_header(Bitpix::I16, axes, false).value();
        if (i > 0) {
            EXPECT_TRUE(h.set("BSCALE", Value::make_real(scalings[i].first), std::nullopt));
            EXPECT_TRUE(h.set("BZERO", Value::make_real(scalings[i].second), std::nullopt));
        }
        EXPECT_TRUE(file.w.write_hdu(h, Bytes(8, 0)).has_value());
    }
    return file.finish();
}

// The in-place patch's steps: written only through a current binding of an unchanged file
// that still stores the header's encoding, the session told before the runs go in; every
// other patch falls back to the image's array or is refused, the file left as it was.
TEST(PatchInPlace, WritesOnlyWhatTheFileAdmitsAndTellsTheSession) {
    enum class Bind : std::uint8_t { Current, Stale, OutOfRange, ScalingEdited, Unbound };
    struct Case {
        const char* what;
        std::size_t hdu;
        Bind bind = Bind::Current;
        bool other_writer = false;
        std::uint64_t start = 1;
        std::uint64_t count = 1;
        PatchOutcome want = PatchOutcome::Written;
        bool noted = true;  // the session told of a patch
        Bytes stored = {};  // written: the stored bytes of the pixel at `start`
    };
    const std::vector<Case> cases = {
        {.what = "plain", .hdu = 1, .stored = {0x00, 0x07}},
        {.what = "scaled: 30 stores (30 - 10) / 2", .hdu = 2, .stored = {0x00, 0x0A}},
        {.what = "offset: 32769 stores 1", .hdu = 3, .stored = {0x00, 0x01}},
        {.what = "a stale binding",
         .hdu = 1,
         .bind = Bind::Stale,
         .want = PatchOutcome::Fallback,
         .noted = false},
        {.what = "an HDU beyond the file",
         .hdu = 9,
         .bind = Bind::OutOfRange,
         .want = PatchOutcome::Fallback,
         .noted = false},
        // One past the last HDU: the first index the file does not hold.
        {.what = "the HDU at the file's count",
         .hdu = 4,
         .bind = Bind::OutOfRange,
         .want = PatchOutcome::Fallback,
         .noted = false},
        {.what = "an unsaved scaling edit",
         .hdu = 2,
         .bind = Bind::ScalingEdited,
         .want = PatchOutcome::Fallback,
         .noted = false},
        {.what = "bound to a file not locked here",
         .hdu = 1,
         .bind = Bind::Unbound,
         .want = PatchOutcome::Fallback,
         .noted = false},
        {.what = "the file changed by another writer",
         .hdu = 1,
         .other_writer = true,
         .want = PatchOutcome::Refused,
         .noted = false},
        // The run reaches beyond the image: refused, told to the session like any patch.
        {.what = "a write that fails",
         .hdu = 1,
         .start = 3,
         .count = 2,
         .want = PatchOutcome::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_testing::FileWriter file;
        write_images(file);
        auto session = std::make_shared<UpdateSession>(patch_test::open_updater(file.path).value());
        UpdateSession other;
        const auto scan = std::make_shared<const FitsFile>(FitsFile::open(file.path, true).value());

        InPlacePatch patch;
        patch.session = session;
        patch.starts = {c.start};
        patch.counts = {c.count};
        patch.binding.hdu_index = c.hdu;
        OperationPair ops =
            lock_operations(c.bind == Bind::Unbound ? &other : session.get(), nullptr);
        if (c.bind != Bind::Unbound) {
            patch.binding.generation = lend_updater(ops.first)->generation();
        }
        if (c.bind == Bind::Stale) ++patch.binding.generation;
        if (c.hdu < scan->len() || c.bind == Bind::OutOfRange) {
            // An index beyond the file is refused for itself, whatever target it carries.
            patch.binding.target =
                patch_test::target_of(*scan, c.hdu < scan->len() ? c.hdu : 1).value();
            patch.bitpix = patch.binding.target->bitpix;
            patch.scaling = patch.binding.target->scaling;
        }
        if (c.bind == Bind::ScalingEdited) patch.scaling.scale = 4.0;
        patch.form = physical_form(patch.bitpix, patch.scaling);
        const std::size_t n = static_cast<std::size_t>(c.count);
        if (patch.form == PhysicalForm::F32 || patch.form == PhysicalForm::F64) {
            patch.physical.assign(n, 30.0);
        } else {
            // Native order, as the bindings hand values in.
            const std::uint16_t v = c.hdu == 3 ? 32769 : 7;
            patch.values.resize(2 * n);
            for (std::size_t i = 0; i < n; ++i)
                std::memcpy(patch.values.data() + 2 * i, &v, 2);
        }
        if (c.other_writer) {
            std::ofstream(file.path, std::ios::binary | std::ios::app) << std::string(2880, 'X');
        }
        const Bytes before = write_testing::read_file(file.path);

        const PatchDone done = patch_in_place(ops, patch);
        EXPECT_EQ(done.outcome, c.want);
        EXPECT_EQ(done.error.has_value(),
                  c.want == PatchOutcome::Failed || c.want == PatchOutcome::Refused);
        EXPECT_EQ(session->has_patches(), c.noted);
        // The operation is the caller's again.
        EXPECT_NE(ops.first.session(), nullptr);
        const Bytes after = write_testing::read_file(file.path);
        if (c.want != PatchOutcome::Written) {
            EXPECT_EQ(after, before);
            continue;
        }
        const std::size_t at = scan->spans[c.hdu].data_offset + 2 * c.start;
        EXPECT_EQ(Bytes(after.begin() + static_cast<std::ptrdiff_t>(at),
                        after.begin() + static_cast<std::ptrdiff_t>(at + 2)),
                  c.stored);
        Bytes expected = before;
        std::copy(c.stored.begin(), c.stored.end(),
                  expected.begin() + static_cast<std::ptrdiff_t>(at));
        EXPECT_EQ(after, expected);
    }
}

}  // namespace
}  // namespace vexlo
