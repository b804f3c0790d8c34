#include "hdu/update_plan.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vexlo {
namespace {

TEST(PlanSave, RewritesForEditsSyncsPatchesAndLeavesTheRest) {
    struct Case {
        SaveFacts facts;
        SaveAction want;
    };
    const std::vector<Case> cases = {
        {{}, SaveAction::Nothing},
        {{.patched = true}, SaveAction::Sync},
        {{.modified = true}, SaveAction::Rewrite},
        {{.array_changed = true}, SaveAction::Rewrite},
        {{.modified = true, .patched = true}, SaveAction::Rewrite},
        {{.array_changed = true, .patched = true}, SaveAction::Rewrite},
        // A closed handle saves nothing more, whatever is left pending.
        {{.closed = true, .modified = true, .array_changed = true, .patched = true},
         SaveAction::Nothing},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(plan_save(cases[i].facts), cases[i].want) << "case " << i;
    }
}

TEST(PlanRoute, CopiesWhatIsUnchangedAndStampsWhatCarriedSums) {
    struct Case {
        RouteFacts facts;
        RoutePlan want;
    };
    const RouteFacts stored{.stored_pixels = true,
                            .pixels_unchanged = true,
                            .header_declares_stored = true};
    RouteFacts stored_carrying = stored;
    stored_carrying.carries_checksums = true;
    RouteFacts stored_asked = stored;
    stored_asked.checksums_asked = true;
    RouteFacts edited = stored;
    edited.pixels_unchanged = false;
    RouteFacts resized = stored;
    resized.header_declares_stored = false;
    RouteFacts empty = stored;
    empty.stored_pixels = false;
    RouteFacts edited_carrying = edited;
    edited_carrying.carries_checksums = true;
    const std::vector<Case> cases = {
        {{.pending = true}, {Route::CopyStored, false}},
        {{.pending = true, .checksums_asked = true}, {Route::CopyStored, true}},
        // A pending HDU's own sums still hold: it is copied as stored.
        {{.pending = true, .carries_checksums = true}, {Route::CopyStored, false}},
        {{.compressed_unchanged = true}, {Route::KeepCompressed, false}},
        {{.compressed_unchanged = true, .checksums_asked = true}, {Route::KeepCompressed, true}},
        // A table cannot be the primary HDU.
        {{.primary = true, .compressed_unchanged = true}, {Route::Encode, false}},
        {stored, {Route::StoredBehindHeader, false}},
        // The edited header's sums are computed as the stored data streams past.
        {stored_carrying, {Route::StoredBehindHeader, true}},
        {stored_asked, {Route::StoredBehindHeader, true}},
        {edited, {Route::Encode, false}},
        {edited_carrying, {Route::Encode, true}},
        {resized, {Route::Encode, false}},
        {empty, {Route::Encode, false}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(plan_route(cases[i].facts), cases[i].want) << "case " << i;
    }
}

TEST(PlanPatch, WritesOnlyThroughACurrentBindingOfAnUnchangedFile) {
    struct Case {
        PatchFacts facts;
        PatchAdmission want;
    };
    const PatchFacts ok{.bound = true,
                        .current = true,
                        .in_range = true,
                        .same_scaling = true,
                        .file_unchanged = true};
    const auto but = [&](auto change) {
        PatchFacts f = ok;
        change(f);
        return f;
    };
    const std::vector<Case> cases = {
        {ok, PatchAdmission::Write},
        {but([](PatchFacts& f) { f.bound = false; }), PatchAdmission::FallbackUnbound},
        {but([](PatchFacts& f) { f.current = false; }), PatchAdmission::FallbackStale},
        {but([](PatchFacts& f) { f.in_range = false; }), PatchAdmission::FallbackStale},
        {but([](PatchFacts& f) { f.same_scaling = false; }), PatchAdmission::FallbackScaling},
        {but([](PatchFacts& f) { f.file_unchanged = false; }), PatchAdmission::Refused},
        // A stale binding never looks at the file: the patch is held for the next save.
        {but([](PatchFacts& f) {
             f.current = false;
             f.file_unchanged = false;
         }),
         PatchAdmission::FallbackStale},
        {but([](PatchFacts& f) {
             f.same_scaling = false;
             f.file_unchanged = false;
         }),
         PatchAdmission::FallbackScaling},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(plan_patch(cases[i].facts), cases[i].want) << "case " << i;
    }
}

TEST(PlanRebind, MovesOnlyImagesOfTheRewrittenFileStoredAsRead) {
    struct Case {
        RebindFacts facts;
        Rebind want;
    };
    const std::vector<Case> cases = {
        {{}, Rebind::Nothing},
        {{.image = true, .kept_compressed = true}, Rebind::CompressedTable},
        {{.image = true, .read_here = true, .same_layout = true}, Rebind::ReadFromNew},
        {{.image = true, .read_here = true, .same_layout = true, .has_array = true},
         Rebind::ReadFromNew},
        {{.image = true, .read_here = true, .has_array = true}, Rebind::ArrayOnly},
        {{.image = true, .read_here = true}, Rebind::Nothing},
        // Put here from another file: it keeps reading from the file it was built from.
        {{.image = true, .same_layout = true, .has_array = true}, Rebind::SavedHere},
        {{.image = true, .same_layout = true}, Rebind::Nothing},
        {{.image = true, .has_array = true}, Rebind::SavedHere},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(plan_rebind(cases[i].facts), cases[i].want) << "case " << i;
    }
}

}  // namespace
}  // namespace vexlo
