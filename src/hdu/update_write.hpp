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
struct StoredCopy {
    std::shared_ptr<const FitsFile> file;
    std::size_t index = 0;
    std::optional<Header> header;
};

// What writing the list asks of the bindings about slot `i`, each only when the writing gets
// there. Any hook may throw (the bindings' exceptions pass through); the writing stops there.
struct ListHooks {
    // The list to write, taken when the writing begins: its length.
    std::function<std::size_t()> take;
    // Slot i, never built: the stored HDU it copies (one of the file object's own file, at
    // index `index`), header and data. None for a built object. Asked once per slot.
    std::function<std::optional<StoredCopy>(std::size_t i)> pending;
    // Builds pending slot i into an object: its place changed between primary and extension.
    std::function<void(std::size_t i)> build;
    // Built slot i: whether it can be the primary HDU, and whether it is a tile-compressed image.
    std::function<PlacingFacts(std::size_t i)> placing;
    // The facts of built slot i's route that cost nothing, into `facts`, which comes with the
    // slot's place and the save's own facts set.
    std::function<void(std::size_t i, RouteFacts& facts)> route_facts;
    // Gathers the costly fact `need` of slot i into `facts`.
    std::function<void(std::size_t i, RouteFact need, RouteFacts& facts)> gather;
    // The stored bytes slot i's route copies (CopyStored, KeepCompressed, StoredBehindHeader).
    std::function<StoredCopy(std::size_t i, Route route)> stored;
    // Slot i encoded for `route` (RestoreScaled, DecodedAsRead, Encode) as the HDU at its place
    // (`primary` or not); the bindings check what an encoding read from a file.
    std::function<OwnedHdu(std::size_t i, Route route, bool primary)> encode;
    // Slot i's stored bytes were copied from `file`: the bindings refuse the save when what
    // they read there cannot be trusted (another writer changed it).
    std::function<void(std::size_t i, const FitsFile& file)> copied_from;
};

// What writing the list did.
struct WrittenList {
    // An empty primary HDU was put in front of the list.
    bool padded = false;
    // Per slot: the route it was written by; none for a slot never built.
    std::vector<std::optional<Route>> routes;
};

// Writes the list through `writer` over `out`, each slot by the route plan_route gives it:
// pending slots and the objects whose stored bytes stand for them copied as stored (stamped
// afresh, streaming, when the plan says), the rest encoded by the bindings and checked to load.
// Every header written other than as stored is checked to describe its table's rows
// (check_table_rows) before the new file replaces anything.
// `own_changed`: the file object's own file was changed by another writer since it last
// looked (writeto to another path only). Blocking copies run through the session hooks' wait.
Result<WrittenList> write_list(const ListHooks& hooks, bool own_changed, FitsWriter& writer,
                               BufWriter& out);

}  // namespace vexlo
