#include "hdu/update_write.hpp"

#include <string>
#include <utility>

#include "hdu/load.hpp"
#include "hdu/table_rows.hpp"
#include "hdu/update_session.hpp"
#include "util/try.hpp"

namespace vexlo {

namespace {

// HDU `index` of `file`, header and data, byte for byte; with fresh sums when `stamp`.
Result<void> copy_whole(const StoredHdu& from, bool stamp, FitsWriter& writer, BufWriter& out) {
    if (stamp) {
        VEXLO_ASSIGN_OR_RETURN(const Header header, from.file->header(from.index));
        return blocking(
            [&] { return writer.write_stored_hdu(header, *from.file, from.index, true); });
    }
    VEXLO_ASSIGN_OR_RETURN(const bool copied,
                           blocking([&] { return from.file->copy_raw_hdu(from.index, out); }));
    if (!copied) {
        return std::unexpected(Error::io("HDU " + std::to_string(from.index) +
                                         " is no longer in the file it was read from"));
    }
    ++writer.hdus_written;
    return {};
}

// The refusal of a copy from a file another writer changed, where the HDU the scan found is no
// longer (or, taken from another file object's file, is not read at all).
Error changed_under(const StoredHdu& from, bool taken) {
    if (taken) {
        if (Result<void> unchanged = from.file->check_unchanged(); !unchanged) {
            return unchanged.error();
        }
    }
    return Error::io(from.file->path +
                     " was changed by another writer since this file object read it: HDU " +
                     std::to_string(from.index) +
                     " is no longer there as it was found, and its stored bytes are not in "
                     "memory; nothing was written");
}

// After a copy checked to hold the HDU as scanned: refuses when it no longer does, changed
// while it was copied.
Result<void> check_still_holds(const StoredHdu& from) {
    if (from.file->still_holds(from.index)) return {};
    return std::unexpected(changed_under(from, false));
}

// A slot never built: the stored HDU as the file holds it, checked first to be the HDU the
// scan found there once another writer changed the file (plan_route), since its offsets and
// header are the scan's.
Result<void> copy_pending(const StoredHdu& from, bool changed, bool checksums, FitsWriter& writer,
                          BufWriter& out) {
    RouteFacts facts{.pending = true, .stored_changed = changed, .checksums_asked = checksums};
    const RoutePlan plan = plan_gathering(facts, [&](RouteFact, RouteFacts& f) {
        f.stored_as_scanned = from.file->still_holds(from.index);
    });
    if (plan.route == Route::Refused) return std::unexpected(changed_under(from, false));
    VEXLO_TRY(copy_whole(from, plan.stamp, writer, out));
    if (plan.checked) VEXLO_TRY(check_still_holds(from));
    return {};
}

// The list's places, as plan_placing gives them: whether an empty primary HDU goes in front,
// and per slot what the slot is once placed (a pending slot whose place changed, built).
struct Placed {
    bool padded = false;
    std::vector<SlotFacts> slots;
};

// Builds the pending slots whose place changed between primary and extension.
Placed place_slots(const ListHooks& hooks, std::vector<SlotFacts> slots) {
    Placed placed;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i].pending) continue;
        const PlacingFacts facts{
            .first = i == 0, .pending = true, .stored_primary = slots[i].pending->index == 0};
        if (plan_placing(facts) == Placing::Build) slots[i] = hooks.build(i);
    }
    if (!slots.empty() && !slots[0].pending) {
        const PlacingFacts facts{.first = true,
                                 .primary_capable = slots[0].primary_capable,
                                 .compressed = slots[0].compressed};
        placed.padded = plan_placing(facts) == Placing::AfterEmptyPrimary;
    }
    placed.slots = std::move(slots);
    return placed;
}

// Writes built slot `i` at its place by its route.
Result<Route> write_object(const ListHooks& hooks, std::size_t i, bool primary, bool own_changed,
                           FitsWriter& writer, BufWriter& out, std::size_t place) {
    const SlotPlan slot = hooks.plan(
        i,
        {.primary = primary, .own_file_changed = own_changed, .checksums_asked = writer.checksums});
    const RoutePlan& plan = slot.plan;
    switch (plan.route) {
        case Route::Refused:
            return std::unexpected(changed_under(*slot.stored, slot.check_stored));
        case Route::CopyStored:
        case Route::KeepCompressed:
            VEXLO_TRY(copy_whole(*slot.stored, plan.stamp, writer, out));
            break;
        case Route::StoredBehindHeader: {
            const StoredHdu& from = *slot.stored;
            VEXLO_TRY(check_table_rows(*from.header, place, from.file->spans[from.index].data_len));
            VEXLO_TRY(blocking([&] {
                return writer.write_stored_hdu(*from.header, *from.file, from.index, plan.stamp);
            }));
            break;
        }
        case Route::RestoreScaled:
        case Route::DecodedAsRead:
        case Route::Encode: {
            OwnedHdu hdu = hooks.encode(i, plan.route, primary);
            // The encoded HDU is the save's own from here: its write, its checks and the
            // freeing of a large image's pages run as the other blocking steps do.
            VEXLO_TRY(blocking([&]() -> Result<void> {
                const OwnedHdu owned = std::move(hdu);
                VEXLO_TRY(writer.write_hdu(owned.header, owned.data, plan.stamp));
                // A header edited into one the reader refuses (a column wider than the row,
                // say), or into a table whose columns no longer describe its rows, fails here,
                // before the new file replaces anything.
                VEXLO_TRY(check_loads(owned.header, place, owned.data));
                return check_table_rows(owned.header, place, owned.data.size());
            }));
            return plan.route;
        }
    }
    // A change after this check came after the copy's reads too. A file found changed before
    // was checked to hold the HDU as scanned: it is checked so again.
    if (plan.checked) {
        VEXLO_TRY(check_still_holds(*slot.stored));
    } else if (slot.check_stored) {
        VEXLO_TRY(slot.stored->file->check_unchanged());
    }
    return plan.route;
}

}  // namespace

Result<WrittenList> write_list(const ListHooks& hooks, bool own_changed, FitsWriter& writer,
                               BufWriter& out) {
    Placed placed = place_slots(hooks, hooks.take());
    const std::size_t n = placed.slots.size();
    WrittenList written;
    written.routes.assign(n, std::nullopt);
    written.images.resize(n);
    written.padded = placed.padded;
    if (written.padded) VEXLO_TRY(writer.write_hdu(Header::new_primary(), ByteSpan()));
    const std::size_t shift = written.padded ? 1 : 0;
    // Whether another writer changed the file the slots never built lie in (the own file, so
    // also once the file object's own look found it changed), looked at once.
    const FitsFile* looked_at = nullptr;
    bool pending_changed = false;
    for (std::size_t i = 0; i < n; ++i) {
        const SlotFacts& slot = placed.slots[i];
        written.images[i] = slot.image;
        if (slot.pending) {
            if (looked_at != slot.pending->file.get()) {
                looked_at = slot.pending->file.get();
                pending_changed = own_changed || !looked_at->check_unchanged().has_value();
            }
            VEXLO_TRY(copy_pending(*slot.pending, pending_changed, writer.checksums, writer, out));
            continue;
        }
        const bool primary = i == 0 && !written.padded;
        VEXLO_ASSIGN_OR_RETURN(written.routes[i], write_object(hooks, i, primary, own_changed,
                                                               writer, out, i + shift));
    }
    return written;
}

}  // namespace vexlo
