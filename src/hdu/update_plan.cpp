#include "hdu/update_plan.hpp"

namespace vexlo {

SaveAction plan_save(const SaveFacts& facts) {
    if (facts.closed) return SaveAction::Nothing;
    if (facts.modified || facts.array_changed) return SaveAction::Rewrite;
    return facts.patched ? SaveAction::Sync : SaveAction::Nothing;
}

RoutePlan plan_route(const RouteFacts& facts) {
    // What is copied whole keeps sums that still hold; only add_checksums stamps it afresh.
    if (facts.pending) return {Route::CopyStored, facts.checksums_asked};
    // A table cannot be the primary HDU: in that place a compressed image is written decoded.
    if (facts.compressed_unchanged && !facts.primary) {
        return {Route::KeepCompressed, facts.checksums_asked};
    }
    const bool stamp = facts.checksums_asked || facts.carries_checksums;
    // Pixels never changed are written from their stored bytes, streamed: encoding the array
    // again would cost memory and turn a scaled integer image into floating point.
    if (facts.stored_pixels && facts.pixels_unchanged && facts.header_declares_stored) {
        return {Route::StoredBehindHeader, stamp};
    }
    return {Route::Encode, stamp};
}

PatchAdmission plan_patch(const PatchFacts& facts) {
    if (!facts.bound) return PatchAdmission::FallbackUnbound;
    if (!facts.current || !facts.in_range) return PatchAdmission::FallbackStale;
    if (!facts.same_scaling) return PatchAdmission::FallbackScaling;
    return facts.file_unchanged ? PatchAdmission::Write : PatchAdmission::Refused;
}

Rebind plan_rebind(const RebindFacts& facts) {
    if (!facts.image) return Rebind::Nothing;
    if (facts.kept_compressed) return Rebind::CompressedTable;
    // An image keeps reading from the file it was built from: only that file's own rewrite
    // moves it, and only when the new file stores it as it is read.
    if (facts.read_here && facts.same_layout) return Rebind::ReadFromNew;
    if (!facts.has_array) return Rebind::Nothing;
    if (facts.read_here) return Rebind::ArrayOnly;
    return Rebind::SavedHere;
}

}  // namespace vexlo
