#include "hdu/update_plan.hpp"

#include <gtest/gtest.h>

#include <string>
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
    const RouteFacts stored{.held_here = false,
                            .stored_pixels = true,
                            .header_declares_stored = true,
                            .pixels_unchanged = true,
                            .header_as_stored = false};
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
        {{.compressed = true, .compressed_unchanged = true}, {Route::KeepCompressed, false}},
        {{.compressed = true, .compressed_unchanged = true, .checksums_asked = true},
         {Route::KeepCompressed, true}},
        // A table cannot be the primary HDU.
        {{.primary = true, .compressed = true, .compressed_unchanged = true, .held_here = false},
         {Route::Encode, false}},
        {stored, {Route::StoredBehindHeader, false}},
        // The edited header's sums are computed as the stored data streams past.
        {stored_carrying, {Route::StoredBehindHeader, true}},
        {stored_asked, {Route::StoredBehindHeader, true}},
        {edited, {Route::Encode, false}},
        {edited_carrying, {Route::Encode, true}},
        {resized, {Route::Encode, false}},
        {empty, {Route::Encode, false}},
        // No data, stored with none: its header decides, as for stored data unchanged.
        {{.held_here = false, .stored_empty = true, .header_as_stored = true},
         {Route::CopyStored, false}},
        {{.held_here = false,
          .stored_empty = true,
          .header_as_stored = false,
          .carries_checksums = true},
         {Route::StoredBehindHeader, true}},
        // Nothing but its header is read from its file: another writer's change of its own
        // file leaves it to its header too.
        {{.stored_empty = true,
          .read_from_own_file = true,
          .own_file_changed = true,
          .header_as_stored = true},
         {Route::CopyStored, false}},
        {{.stored_empty = true, .own_file_changed = true, .header_as_stored = true},
         {Route::CopyStored, false}},
        // The file being rewritten holds the unchanged image's stored pixels: copied from
        // there, whatever the file the image reads holds now.
        {{.held_here = true, .header_as_stored = false}, {Route::StoredBehindHeader, false}},
        {{.held_here = true, .header_as_stored = false, .carries_checksums = true},
         {Route::StoredBehindHeader, true}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(plan_route(cases[i].facts), cases[i].want) << "case " << i;
    }
}

// A costly fact is asked for when the planner reaches it, and only then: unknown, it is never
// taken for either answer.
TEST(PlanRoute, AsksForEachCostlyFactOnlyWhereItDecides) {
    struct Case {
        RouteFacts facts;
        RouteFact want;
    };
    const RouteFacts stored{.held_here = false,
                            .stored_pixels = true,
                            .header_declares_stored = true};
    const auto but = [](RouteFacts f, auto change) {
        change(f);
        return f;
    };
    const std::vector<Case> cases = {
        // A pending slot is copied without asking anything.
        {{.pending = true}, RouteFact::None},
        {{.compressed = true}, RouteFact::CompressedUnchanged},
        // In the primary place a compressed image is never kept, so it is not looked at.
        {{.primary = true, .compressed = true}, RouteFact::HeldHere},
        {{.compressed = true, .compressed_unchanged = false}, RouteFact::HeldHere},
        {{}, RouteFact::HeldHere},
        {stored, RouteFact::PixelsUnchanged},
        // Held by the file being rewritten: its array is not compared with the stored pixels,
        // only its header with the held one.
        {but(stored, [](RouteFacts& f) { f.held_here = true; }), RouteFact::HeaderAsStored},
        {but(stored,
             [](RouteFacts& f) {
                 f.held_here = true;
                 f.header_as_stored = false;
             }),
         RouteFact::None},
        // A header that no longer declares the stored bytes cannot take them as they are.
        {but(stored,
             [](RouteFacts& f) {
                 f.header_declares_stored = false;
                 f.read_scaled = true;
             }),
         RouteFact::ValuesStoreExactly},
        {but(stored,
             [](RouteFacts& f) {
                 f.pixels_unchanged = false;
                 f.read_scaled = true;
             }),
         RouteFact::ValuesStoreExactly},
        // Unchanged pixels are copied before their values are converted: only the header
        // tells how.
        {but(stored,
             [](RouteFacts& f) {
                 f.pixels_unchanged = true;
                 f.read_scaled = true;
             }),
         RouteFact::HeaderAsStored},
        {but(stored,
             [](RouteFacts& f) {
                 f.pixels_unchanged = true;
                 f.read_scaled = true;
                 f.header_as_stored = false;
             }),
         RouteFact::None},
        // Changed pixels are written anew whatever the header: it is not looked at.
        {but(stored, [](RouteFacts& f) { f.pixels_unchanged = false; }), RouteFact::None},
        // Without stored pixels there is nothing to put the values back into.
        {{.held_here = false, .read_scaled = true}, RouteFact::None},
        {but(stored,
             [](RouteFacts& f) {
                 f.pixels_unchanged = false;
                 f.decoded = true;
             }),
         RouteFact::ArrayAsDecoded},
        {{.held_here = false, .decoded = true}, RouteFact::ArrayAsDecoded},
        // Restored scaled values come first: the decoded pixels are not looked at.
        {{.held_here = false,
          .stored_pixels = true,
          .read_scaled = true,
          .values_store_exactly = true,
          .decoded = true},
         RouteFact::None},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(plan_route(cases[i].facts).needs, cases[i].want) << "case " << i;
    }
}

// An array in memory is copied as its stored bytes only from the object's own file, unchanged:
// another file, or the own file once another writer changed it, may hold other pixels now.
TEST(PlanRoute, TakesStoredBytesForAnArrayOnlyFromTheOwnFileUnchanged) {
    struct Case {
        RouteFacts facts;
        RoutePlan want;
    };
    const auto with = [](RouteFacts f, auto change) {
        change(f);
        return f;
    };
    const RouteFacts read_here{.held_here = false,
                               .stored_pixels = true,
                               .header_declares_stored = true,
                               .array_in_memory = true,
                               .read_from_own_file = true,
                               .pixels_unchanged = true,
                               .header_as_stored = false};
    const std::vector<Case> cases = {
        {read_here, {Route::StoredBehindHeader, false}},
        {with(read_here, [](RouteFacts& f) { f.read_from_own_file = false; }),
         {Route::Encode, false}},
        {with(read_here, [](RouteFacts& f) { f.own_file_changed = true; }),
         {Route::Encode, false}},
        // Never read, the image is what its file holds now, changed or not.
        {with(read_here,
              [](RouteFacts& f) {
                  f.array_in_memory = false;
                  f.read_from_own_file = false;
                  f.own_file_changed = true;
              }),
         {Route::StoredBehindHeader, false}},
        // What the own file holds of the image is not copied once it changed.
        {with(read_here,
              [](RouteFacts& f) {
                  f.held_here = true;
                  f.own_file_changed = true;
              }),
         {Route::Encode, false}},
        // Scaled, the array's values go back into its stored integers instead.
        {with(read_here,
              [](RouteFacts& f) {
                  f.read_from_own_file = false;
                  f.read_scaled = true;
                  f.values_store_exactly = true;
              }),
         {Route::RestoreScaled, false}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(plan_route(cases[i].facts), cases[i].want) << "case " << i;
    }
    // Neither the held copy nor the array's digest is asked for where it cannot decide.
    RouteFacts elsewhere = read_here;
    elsewhere.held_here = std::nullopt;
    elsewhere.pixels_unchanged = std::nullopt;
    elsewhere.own_file_changed = true;
    EXPECT_EQ(plan_route(elsewhere).needs, RouteFact::None);
}

// An HDU only read (its header as stored, its data unchanged) is copied whole, byte for byte:
// its sums, stale or not, stay as they were unless add_checksums asks; one whose header
// changed is stamped afresh, as its bytes changed.
// Whatever kind of HDU, the stored bytes of a file another writer changed are copied, or read
// for an encoding, only once that file is checked to hold the HDU where its scan found it (a
// copy checked again once made); otherwise the HDU is written from memory, or refused. An
// unchanged file is never asked about, and an HDU taken into or from another file object is
// read from a changed file only to copy the table of a compressed image's array in memory.
TEST(PlanRoute, ReadsAChangedFileOnlyWhereItStillHoldsTheHduItsScanFound) {
    struct Case {
        const char* what;
        RouteFacts facts;
        RoutePlan unchanged;  // its file unchanged
        RoutePlan changed;    // changed, before anything is known of it
        RoutePlan holds;      // changed, the HDU still where the scan found it
        RoutePlan moved;      // changed, the HDU not
    };
    const RoutePlan check{.needs = RouteFact::StoredAsScanned};
    const RoutePlan refused{.route = Route::Refused};
    const auto checked = [](RoutePlan p) {
        p.checked = true;
        return p;
    };
    const RouteFacts unread{.held_here = false,
                            .stored_pixels = true,
                            .header_declares_stored = true,
                            .pixels_unchanged = true,
                            .header_as_stored = true};
    const auto but = [](RouteFacts f, auto change) {
        change(f);
        return f;
    };
    const RouteFacts compressed{.compressed = true,
                                .compressed_unchanged = true,
                                .held_here = false,
                                .decoded = true,
                                .array_as_decoded = true};
    const auto in_memory = [](RouteFacts& f) { f.array_in_memory = true; };
    const auto taken = [](RouteFacts& f) { f.taken = true; };
    const RoutePlan copy{Route::CopyStored, false};
    const RoutePlan kept{Route::KeepCompressed, false};
    const std::vector<Case> cases = {
        {"a slot never built",
         {.pending = true, .checksums_asked = true},
         {Route::CopyStored, true},
         check,
         checked({Route::CopyStored, true}),
         refused},
        {"an image never read", unread, copy, check, checked(copy), refused},
        {"an image never read, its header edited",
         but(unread,
             [](RouteFacts& f) {
                 f.header_as_stored = false;
                 f.carries_checksums = true;
             }),
         {Route::StoredBehindHeader, true},
         check,
         checked({Route::StoredBehindHeader, true}),
         refused},
        {"an image never read whose header no longer declares its stored data",
         but(unread, [](RouteFacts& f) { f.header_declares_stored = false; }),
         {Route::Encode, false},
         check,
         {Route::Encode, false},
         refused},
        {"an image read from the own file, changed",
         but(unread,
             [](RouteFacts& f) {
                 f.array_in_memory = f.read_from_own_file = f.own_file_changed = true;
             }),
         {Route::Encode, false},
         {Route::Encode, false},
         {Route::Encode, false},
         {Route::Encode, false}},
        {"an image with no data, its header edited",
         {.held_here = false, .stored_empty = true, .header_as_stored = false},
         {Route::StoredBehindHeader, false},
         {Route::StoredBehindHeader, false},
         {Route::StoredBehindHeader, false},
         {Route::StoredBehindHeader, false}},
        // Its array's values are written whatever the file holds: a stored integer is kept
        // only where it reads as the value the array holds.
        {"a scaled image whose changed values store exactly",
         {.held_here = false,
          .stored_pixels = true,
          .header_declares_stored = true,
          .array_in_memory = true,
          .pixels_unchanged = false,
          .read_scaled = true,
          .values_store_exactly = true},
         {Route::RestoreScaled, false},
         {Route::RestoreScaled, false},
         {Route::RestoreScaled, false},
         {Route::RestoreScaled, false}},
        {"a compressed image never decoded", compressed, kept, check, checked(kept), refused},
        {"a compressed image decoded",
         but(compressed, in_memory),
         kept,
         check,
         checked(kept),
         {Route::DecodedAsRead, false}},
        {"a compressed image taken from another file object, decoded",
         but(but(compressed, in_memory), taken),
         kept,
         check,
         checked(kept),
         {Route::DecodedAsRead, false}},
        {"a compressed image taken from another file object, never decoded", but(compressed, taken),
         kept, refused, refused, refused},
        {"an image taken from another file object, never read", but(unread, taken), copy, refused,
         refused, refused},
        {"a table of the own file, its rows never read",
         {.own_file_holds_table = true, .header_as_stored = true},
         copy,
         check,
         checked(copy),
         refused},
        {"a table of the own file, its rows read and still there",
         {.array_in_memory = true,
          .own_file_holds_table = true,
          .rows_as_stored = true,
          .header_as_stored = true},
         copy,
         copy,
         copy,
         copy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RouteFacts f = c.facts;
        EXPECT_EQ(plan_route(f), c.unchanged);
        f.stored_changed = true;
        EXPECT_EQ(plan_route(f), c.changed);
        f.stored_as_scanned = true;
        EXPECT_EQ(plan_route(f), c.holds);
        f.stored_as_scanned = false;
        EXPECT_EQ(plan_route(f), c.moved);
    }
}

TEST(PlanRoute, CopiesWholeWhatWasOnlyRead) {
    struct Case {
        RouteFacts facts;
        RoutePlan want;
    };
    const auto but = [](RouteFacts f, auto change) {
        change(f);
        return f;
    };
    const RouteFacts read{.held_here = false,
                          .stored_pixels = true,
                          .header_declares_stored = true,
                          .pixels_unchanged = true,
                          .header_as_stored = true,
                          .carries_checksums = true};
    const RouteFacts table{.held_here = false,
                           .own_file_holds_table = true,
                           .header_as_stored = true,
                           .carries_checksums = true};
    const std::vector<Case> cases = {
        {read, {Route::CopyStored, false}},
        {but(read, [](RouteFacts& f) { f.checksums_asked = true; }), {Route::CopyStored, true}},
        {but(read, [](RouteFacts& f) { f.header_as_stored = false; }),
         {Route::StoredBehindHeader, true}},
        // Its array read from the own file, unchanged.
        {but(read,
             [](RouteFacts& f) {
                 f.array_in_memory = true;
                 f.read_from_own_file = true;
             }),
         {Route::CopyStored, false}},
        // Held by the file being rewritten since its last save, shown as it holds it.
        {but(read,
             [](RouteFacts& f) {
                 f.held_here = true;
                 f.stored_pixels = false;
                 f.pixels_unchanged = std::nullopt;
             }),
         {Route::CopyStored, false}},
        {but(read, [](RouteFacts& f) { f.pixels_unchanged = false; }), {Route::Encode, true}},
        {table, {Route::CopyStored, false}},
        {but(table, [](RouteFacts& f) { f.checksums_asked = true; }), {Route::CopyStored, true}},
        {but(table, [](RouteFacts& f) { f.header_as_stored = false; }), {Route::Encode, true}},
        // Its own file changed by another writer, its rows read: what the file holds now is asked
        // for first, and copied only while it holds the rows read, the header looked at only
        // then.
        {but(table, [](RouteFacts& f) { f.stored_changed = f.array_in_memory = true; }),
         {.needs = RouteFact::RowsAsStored}},
        {but(table,
             [](RouteFacts& f) {
                 f.stored_changed = true;
                 f.array_in_memory = true;
                 f.rows_as_stored = false;
             }),
         {Route::Encode, true}},
        {but(table,
             [](RouteFacts& f) {
                 f.stored_changed = true;
                 f.array_in_memory = true;
                 f.rows_as_stored = true;
             }),
         {Route::CopyStored, false}},
        {but(table,
             [](RouteFacts& f) {
                 f.stored_changed = true;
                 f.array_in_memory = true;
                 f.rows_as_stored = true;
                 f.header_as_stored = false;
             }),
         {Route::Encode, true}},
        {but(table, [](RouteFacts& f) { f.header_as_stored = std::nullopt; }),
         {.needs = RouteFact::HeaderAsStored}},
        {but(table,
             [](RouteFacts& f) {
                 f.header_as_stored = std::nullopt;
                 f.stored_changed = true;
                 f.array_in_memory = true;
                 f.rows_as_stored = false;
             }),
         {Route::Encode, true}},
        // Any other table is encoded from memory, its sums stamped when it carried them.
        {but(table, [](RouteFacts& f) { f.own_file_holds_table = false; }), {Route::Encode, true}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(plan_route(cases[i].facts), cases[i].want) << "case " << i;
    }
}

TEST(PlanRoute, WritesScaledAndDecodedImagesBackInTheirStoredType) {
    struct Case {
        RouteFacts facts;
        RoutePlan want;
    };
    const RouteFacts scaled{.held_here = false,
                            .stored_pixels = true,
                            .header_declares_stored = true,
                            .pixels_unchanged = false,
                            .read_scaled = true};
    const auto but = [](RouteFacts f, auto change) {
        change(f);
        return f;
    };
    const RouteFacts restorable = but(scaled, [](RouteFacts& f) { f.values_store_exactly = true; });
    const RouteFacts decoded{.held_here = false, .decoded = true, .array_as_decoded = true};
    const std::vector<Case> cases = {
        {restorable, {Route::RestoreScaled, false}},
        {but(restorable, [](RouteFacts& f) { f.carries_checksums = true; }),
         {Route::RestoreScaled, true}},
        // Whether the stored pixels fit the values is for that fact to tell, not the header.
        {but(restorable, [](RouteFacts& f) { f.header_declares_stored = false; }),
         {Route::RestoreScaled, false}},
        // A value that does not store exactly: the array is encoded, as floating point.
        {but(scaled, [](RouteFacts& f) { f.values_store_exactly = false; }),
         {Route::Encode, false}},
        // Scaled values are restored only into stored pixels.
        {but(restorable, [](RouteFacts& f) { f.stored_pixels = false; }), {Route::Encode, false}},
        // Read as it is stored (no scaling): nothing to restore.
        {but(restorable, [](RouteFacts& f) { f.read_scaled = false; }), {Route::Encode, false}},
        {but(restorable,
             [](RouteFacts& f) {
                 f.decoded = true;
                 f.array_as_decoded = true;
             }),
         {Route::RestoreScaled, false}},
        {decoded, {Route::DecodedAsRead, false}},
        {but(decoded, [](RouteFacts& f) { f.checksums_asked = true; }),
         {Route::DecodedAsRead, true}},
        {but(decoded, [](RouteFacts& f) { f.array_as_decoded = false; }), {Route::Encode, false}},
        {but(decoded, [](RouteFacts& f) { f.decoded = false; }), {Route::Encode, false}},
        // Its cards edited, a compressed image is written from its decoded pixels.
        {but(decoded,
             [](RouteFacts& f) {
                 f.compressed = true;
                 f.compressed_unchanged = false;
             }),
         {Route::DecodedAsRead, false}},
        // In the primary place even an unchanged one is.
        {but(decoded,
             [](RouteFacts& f) {
                 f.primary = true;
                 f.compressed = true;
                 f.compressed_unchanged = true;
             }),
         {Route::DecodedAsRead, false}},
        // Kept compressed before its decoded pixels are looked at.
        {but(decoded,
             [](RouteFacts& f) {
                 f.compressed = true;
                 f.compressed_unchanged = true;
             }),
         {Route::KeepCompressed, false}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(plan_route(cases[i].facts), cases[i].want) << "case " << i;
    }
}

TEST(PlanPlacing, BuildsPendingSlotsThatChangePlaceAndPadsATableFirst) {
    struct Case {
        PlacingFacts facts;
        Placing want;
    };
    const std::vector<Case> cases = {
        {{.first = true, .pending = true, .stored_primary = true}, Placing::AsIs},
        {{.first = true, .pending = true, .stored_primary = false}, Placing::Build},
        {{.first = false, .pending = true, .stored_primary = true}, Placing::Build},
        {{.first = false, .pending = true, .stored_primary = false}, Placing::AsIs},
        // A pending slot is never padded: one that cannot be primary is built first.
        {{.first = true, .pending = true, .stored_primary = true, .primary_capable = false},
         Placing::AsIs},
        {{.first = true, .primary_capable = false}, Placing::AfterEmptyPrimary},
        {{.first = true, .primary_capable = true}, Placing::AsIs},
        {{.first = false, .primary_capable = false}, Placing::AsIs},
        // A tile-compressed image first stays compressed behind an empty primary HDU.
        {{.first = true, .primary_capable = true, .compressed = true}, Placing::AfterEmptyPrimary},
        {{.first = false, .primary_capable = true, .compressed = true}, Placing::AsIs},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(plan_placing(cases[i].facts), cases[i].want) << "case " << i;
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
        EXPECT_EQ(admit_patch(cases[i].facts), cases[i].want) << "case " << i;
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
        {{.image = true, .kept_compressed = true, .tiles_here = true}, Rebind::CompressedTable},
        // Another file object reads its tiles where they lie: they stay there, unless this
        // rewrite replaces that file.
        {{.image = true, .kept_compressed = true, .held_elsewhere = true}, Rebind::Nothing},
        {{.image = true, .kept_compressed = true, .tiles_here = true, .held_elsewhere = true},
         Rebind::CompressedTable},
        {{.image = true, .read_here = true, .same_layout = true}, Rebind::ReadFromNew},
        {{.image = true, .read_here = true, .same_layout = true, .has_array = true},
         Rebind::ReadFromNew},
        {{.image = true, .read_here = true, .has_array = true}, Rebind::ArrayOnly},
        // In two places of the new file: a patch could reach one only, so it patches none.
        {{.image = true, .read_here = true, .same_layout = true, .several_places = true},
         Rebind::SavedHere},
        {{.image = true, .read_here = true, .has_array = true, .several_places = true},
         Rebind::ArrayOnly},
        {{.image = true, .read_here = true}, Rebind::Nothing},
        // Put here from another file: it keeps reading from the file it was built from.
        {{.image = true, .same_layout = true, .has_array = true}, Rebind::SavedHere},
        // Its stored pixels were copied: saved here all the same.
        {{.image = true, .same_layout = true}, Rebind::SavedHere},
        {{.image = true}, Rebind::SavedHere},
        {{.image = true, .has_array = true}, Rebind::SavedHere},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(plan_rebind(cases[i].facts), cases[i].want) << "case " << i;
    }
}

// The new list: every slot one HDU further on behind an empty primary put in front, and each
// image counted in every place it went to, whatever lies between.
TEST(PlanRelisting, ShiftsBehindAnEmptyPrimaryAndCountsEachImagesPlaces) {
    const int a = 0;
    const int b = 0;
    const void* const A = &a;
    const void* const B = &b;
    const void* const none = nullptr;  // a pending slot, a table or random groups
    struct Case {
        const char* what;
        std::vector<const void*> images;
        bool padded;
        Relisting want;
    };
    const std::vector<Case> cases = {
        {"an empty list", {}, false, {}},
        {"pending slots and tables", {none, none, none}, false, {false, {0, 1, 2}, {0, 0, 0}}},
        {"a table first, behind an empty primary", {none, A}, true, {true, {1, 2}, {0, 1}}},
        {"two images once each", {A, none, B}, false, {false, {0, 1, 2}, {1, 0, 1}}},
        {"one image in two places", {A, none, A, B}, false, {false, {0, 1, 2, 3}, {2, 0, 2, 1}}},
        {"one image in three places, padded",
         {none, A, A, A},
         true,
         {true, {1, 2, 3, 4}, {0, 3, 3, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(plan_relisting(c.images, c.padded), c.want);
    }
}

TEST(PlanArrayCheck, DecidesWhatItCanAndNamesTheComparisonOtherwise) {
    struct Case {
        ArrayFacts facts;
        ArrayCheck want;
    };
    using enum ArrayCheck;
    // Read from a file and handed out with a digest, as update handles hand arrays out.
    const ArrayFacts read{.in_memory = true, .from_file = true, .own_digest = true};
    ArrayFacts frozen = read;
    frozen.own_digest = false;
    frozen.frozen = true;
    ArrayFacts thawed = frozen;
    thawed.writeable = true;
    ArrayFacts built = read;
    built.from_file = false;
    built.own_digest = false;
    const ArrayFacts compressed{.in_memory = true,
                                .from_file = false,
                                .compressed = true,
                                .cards_as_decoded = true,
                                .own_digest = true,
                                .frozen = true};
    const auto with = [](ArrayFacts f, auto change) {
        change(f);
        return f;
    };
    const std::vector<Case> cases = {
        // Never saved by the session: judged against the file it reads from.
        {{}, Unchanged},
        {{.from_file = true}, Unchanged},
        {read, OwnDigest},
        // Frozen without a digest: equal to the stored pixels while still read-only; made
        // writable, it may hold anything.
        {frozen, StoredPixels},
        {thawed, Changed},
        // Built in memory: in no file until a rewrite wrote it.
        {built, Changed},
        // Saved by this session: what it saved tells, whatever the file it reads from holds.
        {with(read, [](ArrayFacts& f) { f.saved = LastSaved::Array; }), SavedDigest},
        {with(built, [](ArrayFacts& f) { f.saved = LastSaved::Array; }), SavedDigest},
        {with(read,
              [](ArrayFacts& f) {
                  f.saved = LastSaved::Array;
                  f.in_memory = false;
              }),
         Unchanged},
        {with(read, [](ArrayFacts& f) { f.saved = LastSaved::NoPixels; }), Changed},
        {{.saved = LastSaved::NoPixels}, Unchanged},
        // Saved as stored pixels it copied: unchanged while it reads those and its array,
        // if read since, is as they are.
        {with(read,
              [](ArrayFacts& f) {
                  f.saved = LastSaved::StoredPixels;
                  f.same_source = true;
              }),
         OwnDigest},
        {with(read, [](ArrayFacts& f) { f.saved = LastSaved::StoredPixels; }), Changed},
        {{.saved = LastSaved::StoredPixels, .same_source = true}, Unchanged},
        {with(thawed,
              [](ArrayFacts& f) {
                  f.saved = LastSaved::StoredPixels;
                  f.same_source = true;
              }),
         Changed},
        // Decoded from tiles: its own digest (taken even frozen) tells, once its cards and
        // `data` are as decoded; the session's saves do not matter.
        {compressed, OwnDigest},
        {with(compressed, [](ArrayFacts& f) { f.saved = LastSaved::NoPixels; }), OwnDigest},
        {with(compressed, [](ArrayFacts& f) { f.in_memory = false; }), Unchanged},
        {with(compressed, [](ArrayFacts& f) { f.cards_as_decoded = false; }), Changed},
        {with(compressed, [](ArrayFacts& f) { f.source_dropped = true; }), Changed},
        {with(compressed, [](ArrayFacts& f) { f.own_digest = false; }), Changed},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(plan_array_check(cases[i].facts), cases[i].want) << "case " << i;
    }
}

// writeto needs the file it copies from whole; for a whole list, also every image it would
// read from a file changed by another writer since it was taken has its array in memory. That
// costly look is taken only when it decides.
TEST(WritetoCanSave, NeedsTheSourceWholeAndForAListNoRefusedStoredRead) {
    struct Case {
        WritetoFacts facts;
        bool refused;  // what the look at the taken files would find
        bool want;
        bool looked;
    };
    const std::vector<Case> cases = {
        {{.source_whole = false, .whole_list = true}, false, false, false},
        {{.source_whole = false, .whole_list = true}, true, false, false},
        {{.source_whole = true, .whole_list = true}, false, true, true},
        {{.source_whole = true, .whole_list = true}, true, false, true},
        // A patch speaks for its own image, whose array holds it.
        {{.source_whole = false, .whole_list = false}, false, false, false},
        {{.source_whole = true, .whole_list = false}, true, true, false},
        {{.source_whole = true, .whole_list = false}, false, true, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        bool looked = false;
        const bool got = writeto_can_save(cases[i].facts, [&] {
            looked = true;
            return cases[i].refused;
        });
        EXPECT_EQ(got, cases[i].want) << "case " << i;
        EXPECT_EQ(looked, cases[i].looked) << "case " << i;
    }
}

TEST(UnsavedAccount, OffersTheArrayAndWritetoOnlyWhenTheyHold) {
    struct Case {
        UnsavedFacts facts;
        std::string want;
    };
    const std::string not_saved = "the header, array and HDU-list edits were not saved to it";
    const std::string not_synced =
        "the pixels patched in place were written to it but not forced to disk";
    const std::string writeto = " (writeto can still save them elsewhere)";
    const std::vector<Case> cases = {
        {{}, not_synced},
        // A sync has nothing for writeto to save: patches are in the file already.
        {{.source_whole = true}, not_synced},
        {{.rewriting = true}, not_saved},
        {{.rewriting = true, .source_whole = true}, not_saved + writeto},
        {{.rewriting = true, .patched = true}, not_saved + "; " + not_synced},
        {{.rewriting = true, .patched = true, .source_whole = true},
         not_saved + writeto + "; " + not_synced},
        {{.patch = true}, "this patch was not written to it"},
        {{.patch = true, .source_whole = true}, "this patch was not written to it"},
        {{.patch = true, .array_holds = true},
         "this patch was not written to it; the HDU's array holds it"},
        {{.patch = true, .array_holds = true, .source_whole = true},
         "this patch was not written to it; the HDU's array holds it (writeto can still save it "
         "elsewhere)"},
        // writeto onto the own path, nothing unsaved: no edit to account for.
        {{.rewriting = true, .source_whole = true, .nothing_unsaved = true},
         "this file object holds no unsaved edits, and nothing was written to it"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(unsaved_account(cases[i].facts), cases[i].want) << "case " << i;
    }
}

}  // namespace
}  // namespace vexlo
