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
Result<void> copy_whole(const StoredCopy& from, bool stamp, FitsWriter& writer, BufWriter& out) {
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

// The list's places, as plan_placing gives them: whether an empty primary HDU goes in front,
// and per slot the stored HDU a slot never built copies (none for an object).
struct Placed {
    bool padded = false;
    std::vector<std::optional<StoredCopy>> pending;
};

// Builds the pending slots whose place changed between primary and extension, asking each
// slot once whether it was never built.
Placed place_slots(const ListHooks& hooks, std::size_t n) {
    Placed placed;
    placed.pending.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::optional<StoredCopy> stored = hooks.pending(i);
        if (!stored) continue;
        const PlacingFacts facts{
            .first = i == 0, .pending = true, .stored_primary = stored->index == 0};
        if (plan_placing(facts) == Placing::Build) {
            hooks.build(i);
        } else {
            placed.pending[i] = std::move(stored);
        }
    }
    if (n == 0 || placed.pending[0]) return placed;
    PlacingFacts facts = hooks.placing(0);
    facts.first = true;
    facts.pending = false;
    placed.padded = plan_placing(facts) == Placing::AfterEmptyPrimary;
    return placed;
}

// The route of built slot `i`, each costly fact gathered only when the planner asks for it.
RoutePlan plan_slot(const ListHooks& hooks, std::size_t i, RouteFacts facts) {
    hooks.route_facts(i, facts);
    RoutePlan plan = plan_route(facts);
    for (; plan.needs != RouteFact::None; plan = plan_route(facts)) {
        hooks.gather(i, plan.needs, facts);
    }
    return plan;
}

// Writes built slot `i` at its place by its route.
Result<Route> write_object(const ListHooks& hooks, std::size_t i, bool primary, bool own_changed,
                           FitsWriter& writer, BufWriter& out, std::size_t place) {
    const RoutePlan plan = plan_slot(
        hooks, i,
        {.primary = primary, .own_file_changed = own_changed, .checksums_asked = writer.checksums});
    switch (plan.route) {
        case Route::CopyStored:
        case Route::KeepCompressed: {
            const StoredCopy from = hooks.stored(i, plan.route);
            VEXLO_TRY(copy_whole(from, plan.stamp, writer, out));
            hooks.copied_from(i, *from.file);
            return plan.route;
        }
        case Route::StoredBehindHeader: {
            const StoredCopy from = hooks.stored(i, plan.route);
            VEXLO_TRY(check_table_rows(*from.header, place, from.file->spans[from.index].data_len));
            VEXLO_TRY(blocking([&] {
                return writer.write_stored_hdu(*from.header, *from.file, from.index, plan.stamp);
            }));
            hooks.copied_from(i, *from.file);
            return plan.route;
        }
        case Route::RestoreScaled:
        case Route::DecodedAsRead:
        case Route::Encode:
            break;
    }
    const OwnedHdu hdu = hooks.encode(i, plan.route, primary);
    VEXLO_TRY(writer.write_hdu(hdu.header, hdu.data, plan.stamp));
    // A header edited into one the reader refuses (a column wider than the row, say), or into
    // a table whose columns no longer describe its rows, fails here, before the new file
    // replaces anything.
    VEXLO_TRY(check_loads(hdu.header, place, hdu.data));
    VEXLO_TRY(check_table_rows(hdu.header, place, hdu.data.size()));
    return plan.route;
}

}  // namespace

Result<WrittenList> write_list(const ListHooks& hooks, bool own_changed, FitsWriter& writer,
                               BufWriter& out) {
    const std::size_t n = hooks.take();
    WrittenList written;
    written.routes.assign(n, std::nullopt);
    const Placed placed = place_slots(hooks, n);
    written.padded = placed.padded;
    if (written.padded) VEXLO_TRY(writer.write_hdu(Header::new_primary(), ByteSpan()));
    const std::size_t shift = written.padded ? 1 : 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (placed.pending[i]) {
            const RoutePlan plan =
                plan_route({.pending = true, .checksums_asked = writer.checksums});
            VEXLO_TRY(copy_whole(*placed.pending[i], plan.stamp, writer, out));
            continue;
        }
        const bool primary = i == 0 && !written.padded;
        VEXLO_ASSIGN_OR_RETURN(written.routes[i], write_object(hooks, i, primary, own_changed,
                                                               writer, out, i + shift));
    }
    return written;
}

}  // namespace vexlo
