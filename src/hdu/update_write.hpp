// How a save writes the HDU list of a file object into a new file: each slot's place (whether
// an empty primary HDU goes in front, which pending slots must be built) and its route
// (plan_placing, plan_route), and the copies of stored bytes those routes take. The slots are
// the bindings' objects: the bindings answer what the planners ask of each slot, encode the
// slots that are written from memory and check the files whose bytes were read; the loop,
// the order of the questions and the copies are here.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "error.hpp"
#include "hdu/owned.hpp"
#include "hdu/update_plan.hpp"
#include "hdu/writer.hpp"
#include "header/header.hpp"
#include "io/buf_writer.hpp"
#include "io/file.hpp"

namespace vexlo {

// Stored bytes a route copies: HDU `index` of `file`; for StoredBehindHeader, the header the
// stored data are written behind.
struct StoredHdu {
    std::shared_ptr<const FitsFile> file;
    std::size_t index = 0;
    std::optional<Header> header;
};

// One slot of the list, as the bindings find it when the writing begins.
struct SlotFacts {
    // A slot never built: the stored HDU it copies (one of the file object's own file),
    // header and data. None for a built object.
    std::optional<StoredHdu> pending = std::nullopt;
    // Built: an image or random groups, which can be the primary HDU; a tile-compressed image.
    bool primary_capable = false;
    bool compressed = false;
    // Built: a name for the image object, the same wherever that image lies in the list; null
    // for a table or random groups (plan_relisting counts an image's places by it).
    const void* image = nullptr;
};

// How the bindings found a built slot is written at its place.
struct SlotPlan {
    RoutePlan plan = {};
    // The stored bytes a copy route takes (CopyStored, KeepCompressed, StoredBehindHeader).
    std::optional<StoredHdu> stored = std::nullopt;
    // What a copy reads of `stored->file` is trusted only while no other writer changed that
    // file since its holders last saw it: it is checked once the copy is made, so that a
    // change during the copy is caught too (a copy the plan checked against a file found
    // changed before, RoutePlan::checked, is checked to hold the HDU as scanned instead). A
    // Refused route's error is then that check's.
    bool check_stored = false;
};

// The route of a slot, planned over `facts` by plan_route, each costly fact gathered by
// `gather(need, facts)` when the planner reaches it: the bindings plan each slot this way,
// gathering only what the route waits on.
template <class Gather>
RoutePlan plan_gathering(RouteFacts& facts, Gather&& gather) {
    RoutePlan plan = plan_route(facts);
    for (; plan.needs != RouteFact::None; plan = plan_route(facts)) {
        gather(plan.needs, facts);
    }
    return plan;
}

// What writing the list asks of the bindings: the slots' facts once, each built slot's plan
// at its place, and the encoding of what is written from memory. Any hook may throw (the
// bindings' exceptions pass through); the writing stops there.
struct ListHooks {
    // The list to write, taken when the writing begins: each slot's facts.
    std::function<std::vector<SlotFacts>()> take;
    // Builds pending slot i into an object (its place changed between primary and
    // extension): its facts as built.
    std::function<SlotFacts(std::size_t i)> build;
    // Built slot i's plan at its place: `facts` comes with the place (`primary`) and the
    // save's own facts set; the bindings add the slot's and plan it (plan_gathering).
    std::function<SlotPlan(std::size_t i, RouteFacts facts)> plan;
    // Slot i encoded for `route` (RestoreScaled, DecodedAsRead, Encode) as the HDU at its place
    // (`primary` or not); the bindings check what an encoding read from a file.
    std::function<OwnedHdu(std::size_t i, Route route, bool primary)> encode;
};

// What writing the list did.
struct WrittenList {
    // An empty primary HDU was put in front of the list.
    bool padded = false;
    // Per slot: the route it was written by; none for a slot never built.
    std::vector<std::optional<Route>> routes;
    // Per slot: SlotFacts::image.
    std::vector<const void*> images;
};

// Writes the list through `writer` over `out`, each slot by the route plan_route gives it:
// pending slots and the objects whose stored bytes stand for them copied as stored (stamped
// afresh, streaming, when the plan says), the rest encoded by the bindings and checked to load.
// A slot whose stored bytes lie in a file another writer changed is copied only where that
// file still holds the HDU its scan found (FitsFile::still_holds), else the writing stops,
// naming the file (Route::Refused).
// Every header written other than as stored is checked to describe its table's rows
// (check_table_rows) before the new file replaces anything.
// `own_changed`: the file object's own file was changed by another writer since it last
// looked (writeto to another path only); its pending slots are then checked whatever their
// file's stamp says. Blocking copies run through the session hooks' wait.
Result<WrittenList> write_list(const ListHooks& hooks, bool own_changed, FitsWriter& writer,
                               BufWriter& out);

}  // namespace vexlo
