#include "hdu/update_plan.hpp"

#include <unordered_map>

namespace vexlo {

SaveAction plan_save(const SaveFacts& facts) {
    if (facts.closed) return SaveAction::Nothing;
    if (facts.modified || facts.array_changed) return SaveAction::Rewrite;
    return facts.patched ? SaveAction::Sync : SaveAction::Nothing;
}

namespace {

RoutePlan ask(RouteFact fact) { return {.needs = fact}; }

// Whether the stored bytes of an HDU can be read: always from a file no other writer changed;
// from one changed, only once it still holds the HDU where its scan found it, never when the
// HDU was taken into or from another file object and memory does not hold its array.
enum class Trust : std::uint8_t { Yes, No, Ask };

Trust stored_trust(const RouteFacts& facts) {
    if (!facts.stored_changed) return Trust::Yes;
    if (facts.taken && !facts.array_in_memory) return Trust::No;
    if (!facts.stored_as_scanned) return Trust::Ask;
    return *facts.stored_as_scanned ? Trust::Yes : Trust::No;
}

// Before stored bytes memory does not hold are copied or read: nothing when they can be
// trusted, else the check they wait on, or the refusal once the file no longer holds the HDU.
std::optional<RoutePlan> unless_trusted(const RouteFacts& facts) {
    switch (stored_trust(facts)) {
        case Trust::Yes:
            break;
        case Trust::Ask:
            return ask(RouteFact::StoredAsScanned);
        case Trust::No:
            return RoutePlan{.route = Route::Refused};
    }
    return std::nullopt;
}

// A copy of stored bytes from a file found changed is checked again once made, so that a
// change during the copy is caught too.
RoutePlan checked_copy(const RouteFacts& facts, RoutePlan copy) {
    copy.checked = facts.stored_changed && copy.needs == RouteFact::None;
    return copy;
}

// Stored data unchanged: behind the stored header, an HDU only read is copied whole and keeps
// its bytes; behind an edited one, its sums describe other bytes and are stamped afresh.
RoutePlan behind_header(const RouteFacts& facts, bool stamp) {
    if (!facts.header_as_stored) return ask(RouteFact::HeaderAsStored);
    if (*facts.header_as_stored) return {Route::CopyStored, facts.checksums_asked};
    return {Route::StoredBehindHeader, stamp};
}

// A table or random groups whose data the own file holds: copied whole while its header is as
// stored there, else encoded (its rows read from there unless in memory).
RoutePlan stored_table_route(const RouteFacts& facts, bool stamp) {
    // What the own file holds of a table, once another writer changed it, may not be the rows
    // the object read before: it is copied only while it still holds them, and rows never
    // read are read only from the HDU the scan found.
    const bool rows_held = facts.stored_changed && facts.array_in_memory;
    if (rows_held) {
        if (!facts.rows_as_stored) return ask(RouteFact::RowsAsStored);
        if (!*facts.rows_as_stored) return {Route::Encode, stamp};
    } else if (std::optional<RoutePlan> stop = unless_trusted(facts)) {
        return *stop;
    }
    if (!facts.header_as_stored) return ask(RouteFact::HeaderAsStored);
    if (!*facts.header_as_stored) return {Route::Encode, stamp};
    const RoutePlan copy{Route::CopyStored, facts.checksums_asked};
    return rows_held ? copy : checked_copy(facts, copy);
}

}  // namespace

RoutePlan plan_route(const RouteFacts& facts) {
    // What is copied whole keeps sums that still hold; only add_checksums stamps it afresh.
    // Memory holds nothing of a slot never built: once its file changed, it is copied only
    // from where the scan found it, unmoved.
    if (facts.pending) {
        if (std::optional<RoutePlan> stop = unless_trusted(facts)) return *stop;
        return checked_copy(facts, {Route::CopyStored, facts.checksums_asked});
    }
    // A table cannot be the primary HDU: in that place a compressed image is written decoded.
    if (facts.compressed && !facts.primary) {
        if (!facts.compressed_unchanged) return ask(RouteFact::CompressedUnchanged);
        // Its table, from a file found changed, only where it still lies; else its decoded
        // pixels, when memory holds them.
        if (*facts.compressed_unchanged) {
            const std::optional<RoutePlan> stop = unless_trusted(facts);
            if (!stop) return checked_copy(facts, {Route::KeepCompressed, facts.checksums_asked});
            if (stop->needs != RouteFact::None) return *stop;
        }
    }
    const bool stamp = facts.checksums_asked || facts.carries_checksums;
    if (facts.own_file_holds_table) return stored_table_route(facts, stamp);
    if (!facts.own_file_changed) {
        if (!facts.held_here) return ask(RouteFact::HeldHere);
        if (*facts.held_here) return behind_header(facts, stamp);
    }
    // No data, stored with none: an HDU only looked at is copied as stored, as it would be had
    // its object never been made (an empty primary HDU's BITPIX and comments kept). Nothing of
    // it is read from its file but the header, which is compared with the one the file holds
    // now: another writer's change of the file takes nothing from it.
    if (facts.stored_empty) return behind_header(facts, stamp);
    // Pixels never changed are written from their stored bytes, streamed: encoding the array
    // again would cost memory and turn a scaled integer image into floating point.
    const bool stored_stands_for_array =
        !facts.array_in_memory ||
        (facts.read_from_own_file && !facts.own_file_changed && !facts.stored_changed);
    if (facts.stored_pixels && facts.header_declares_stored && stored_stands_for_array) {
        if (!facts.pixels_unchanged) return ask(RouteFact::PixelsUnchanged);
        if (*facts.pixels_unchanged) {
            if (std::optional<RoutePlan> stop = unless_trusted(facts)) return *stop;
            return checked_copy(facts, behind_header(facts, stamp));
        }
    }
    // What memory does not hold, the rest read from the stored bytes: not from a file another
    // writer changed unless they are checked to be the HDU's.
    if (!facts.array_in_memory && (facts.stored_pixels || facts.decoded)) {
        if (std::optional<RoutePlan> stop = unless_trusted(facts)) return *stop;
    }
    // Changed values that all store exactly keep the image in its stored type, and the pixels
    // left alone keep their stored integers. A stored integer is kept only where it reads as
    // the very value the array holds, so a file another writer changed gives the array's
    // values all the same.
    if (facts.stored_pixels && facts.read_scaled) {
        if (!facts.values_store_exactly) return ask(RouteFact::ValuesStoreExactly);
        if (*facts.values_store_exactly) return {Route::RestoreScaled, stamp};
    }
    // Decoded values floating point only through the header go back in the decoded type.
    if (facts.decoded) {
        if (!facts.array_as_decoded) return ask(RouteFact::ArrayAsDecoded);
        if (*facts.array_as_decoded) return {Route::DecodedAsRead, stamp};
    }
    return {Route::Encode, stamp};
}

Placing plan_placing(const PlacingFacts& facts) {
    if (facts.pending) {
        return stored_serves_place(facts.stored_primary, facts.first) ? Placing::AsIs
                                                                      : Placing::Build;
    }
    // A tile-compressed image first is kept compressed behind an empty primary HDU, as
    // `write` writes it, rather than decoded into the primary.
    const bool primary = facts.primary_capable && !facts.compressed;
    return facts.first && !primary ? Placing::AfterEmptyPrimary : Placing::AsIs;
}

PatchAdmission admit_patch(const PatchFacts& facts) {
    if (!facts.bound) return PatchAdmission::FallbackUnbound;
    if (!facts.current || !facts.in_range) return PatchAdmission::FallbackStale;
    if (!facts.same_scaling) return PatchAdmission::FallbackScaling;
    return facts.file_unchanged ? PatchAdmission::Write : PatchAdmission::Refused;
}

Rebind plan_rebind(const RebindFacts& facts) {
    if (!facts.image) return Rebind::Nothing;
    // Kept compressed, its tiles move with the rewrite of the file they lie in, or of the one
    // file object holding it; other file objects holding it read them where they lie, never
    // from this file, which they took nothing from.
    if (facts.kept_compressed) {
        return facts.tiles_here || !facts.held_elsewhere ? Rebind::CompressedTable
                                                         : Rebind::Nothing;
    }
    // An image keeps reading from the file it was built from: only that file's own rewrite
    // moves it, and only when the new file stores it as it is read, in one place (a patch
    // written into one place would leave the other as it was).
    if (facts.read_here && facts.same_layout) {
        return facts.several_places ? Rebind::SavedHere : Rebind::ReadFromNew;
    }
    // Another file's image, or one built in memory, is saved here whether its array was in
    // memory or its stored pixels were copied.
    if (!facts.read_here) return Rebind::SavedHere;
    return facts.has_array ? Rebind::ArrayOnly : Rebind::Nothing;
}

Relisting plan_relisting(std::span<const void* const> images, bool padded) {
    Relisting out;
    out.empty_primary = padded;
    const std::size_t shift = padded ? 1 : 0;
    out.index.reserve(images.size());
    std::unordered_map<const void*, std::size_t> count;
    for (std::size_t i = 0; i < images.size(); ++i) {
        out.index.push_back(i + shift);
        if (images[i] != nullptr) ++count[images[i]];
    }
    out.places.reserve(images.size());
    for (const void* image : images)
        out.places.push_back(image != nullptr ? count[image] : 0);
    return out;
}

namespace {

// Against the pixels of the file it reads from: its own digest tells; frozen without one, it
// is as stored only while it stays read-only and equals them; writable without one, it may
// hold anything.
ArrayCheck against_stored(const ArrayFacts& facts) {
    if (facts.own_digest) return ArrayCheck::OwnDigest;
    if (facts.frozen && !facts.writeable) return ArrayCheck::StoredPixels;
    return ArrayCheck::Changed;
}

}  // namespace

bool writeto_can_save(const WritetoFacts& facts, const std::function<bool()>& stored_read_refused) {
    if (!facts.source_whole) return false;
    return !facts.whole_list || !stored_read_refused();
}

std::string unsaved_account(const UnsavedFacts& facts) {
    static constexpr const char* kPatchesNotSynced =
        "the pixels patched in place were written to it but not forced to disk";
    if (facts.patch) {
        std::string out = "this patch was not written to it";
        if (facts.array_holds) {
            out += "; the HDU's array holds it";
            if (facts.source_whole) out += " (writeto can still save it elsewhere)";
        }
        return out;
    }
    if (!facts.rewriting) return kPatchesNotSynced;
    if (facts.nothing_unsaved) {
        return "this file object holds no unsaved edits, and nothing was written to it";
    }
    std::string out = "the header, array and HDU-list edits were not saved to it";
    if (facts.source_whole) out += " (writeto can still save them elsewhere)";
    if (facts.patched) out += std::string("; ") + kPatchesNotSynced;
    return out;
}

ArrayCheck plan_array_check(const ArrayFacts& facts) {
    if (facts.compressed) {
        if (facts.source_dropped || !facts.cards_as_decoded) return ArrayCheck::Changed;
        if (!facts.in_memory) return ArrayCheck::Unchanged;
        // There are no stored pixels to compare with short of decoding again.
        return facts.own_digest ? ArrayCheck::OwnDigest : ArrayCheck::Changed;
    }
    switch (facts.saved) {
        case LastSaved::Array:
            return facts.in_memory ? ArrayCheck::SavedDigest : ArrayCheck::Unchanged;
        case LastSaved::NoPixels:
            return facts.in_memory ? ArrayCheck::Changed : ArrayCheck::Unchanged;
        case LastSaved::StoredPixels:
            if (!facts.same_source) return ArrayCheck::Changed;
            return facts.in_memory ? against_stored(facts) : ArrayCheck::Unchanged;
        case LastSaved::Never:
            break;
    }
    if (!facts.in_memory) return ArrayCheck::Unchanged;
    // An image built in memory is not in a file until a rewrite wrote it.
    return facts.from_file ? against_stored(facts) : ArrayCheck::Changed;
}

}  // namespace vexlo
