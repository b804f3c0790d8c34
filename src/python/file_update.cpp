// Saving a vexlo.FitsFile: the flush of mode "update" (a full rewrite through a temporary
// sibling renamed over the file, or only a sync of in-place patches), writeto, the list edits
// and add_checksums.
//
// The save itself is the core's (save_file in hdu/update_save): what is pending, the sync, the
// rewrite's steps and the giving back of the edits on failure are there, the writing of the
// HDU list slot by slot (write_list in hdu/update_write), and what a save does, how each HDU
// is written and what a rewrite rebinds are decided by the update session's planners
// (hdu/update_plan). This file hands the core its hooks (save_hooks, list_hooks): it answers
// what the planners ask of the Python objects, encodes the ones written from memory, checks
// the files their stored bytes were copied from, and rebinds the objects to the new file as
// the planners say.
//
// Everything here runs under the file's operation lock, taken when the call entered: no other
// thread's operation on the file falls between a rewrite's snapshot, copy, rename and
// rebinding, so the slot list it rebinds is the snapshot it wrote.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "hdu/builders.hpp"
#include "hdu/checksum.hpp"
#include "hdu/data_source.hpp"
#include "hdu/image.hpp"
#include "hdu/load.hpp"
#include "hdu/update_plan.hpp"
#include "hdu/update_save.hpp"
#include "hdu/update_write.hpp"
#include "hdu/writer.hpp"
#include "io/posix.hpp"
#include "io/replace.hpp"
#include "python/args.hpp"
#include "python/builders.hpp"
#include "python/errors.hpp"
#include "python/file.hpp"
#include "python/header.hpp"
#include "python/image.hpp"
#include "python/method.hpp"
#include "python/params.hpp"
#include "python/random_groups.hpp"
#include "python/tables.hpp"
#include "util/text.hpp"
#include "util/try.hpp"

namespace vexlo::py {

namespace {

constexpr const char* kReadOnly =
    "FitsFile: opened read-only; reopen with mode='update' to enable mutations";

struct SlotTexts {
    const char* dropped;
    const char* out_of_range;  // followed by the index and " out of range"
};

bool is_primary_capable(nb::handle obj) {
    if (image_state(obj) != nullptr || random_groups_state(obj) != nullptr) return true;
    const std::optional<BuilderRef> builder = builder_of(obj);
    return builder && builder->kind == BuilderKind::Image;
}

// A table or random groups object as written (an image is written by its route).
OwnedHdu slot_to_owned_hdu(nb::handle obj) {
    if (const std::optional<TableInfo> table = table_info(obj)) return table_snapshot(*table);
    if (const PyRandomGroups* groups = random_groups_state(obj)) return groups->to_owned_hdu();
    raise(PyExc_TypeError, "FitsFile: HDU slot has unsupported type");
}

// Whether an HDU object's header holds CHECKSUM or DATASUM, or, for a tile-compressed image,
// the table it was decoded from did. Such an HDU is written with fresh ones: the values it
// was read with describe other bytes once anything of it changes.
bool carries_checksums(nb::handle obj) {
    if (const PyImageHdu* image = image_state(obj); image && image->stored_checksums) return true;
    const PyHeader* header = header_handle(obj.attr("header"));
    return header != nullptr && vexlo::carries_checksums(header->snapshot());
}

// The save's view of each image's array: one per image, however many places it is written to,
// taken by the check for changes before the rewrite or by the image's first place, so that
// one save hashes an array once.
struct SaveViews {
    struct Entry {
        std::shared_ptr<ArrayCache> cache;  // kept alive: its address names the entry
        SaveView view;
    };
    std::unordered_map<const ArrayCache*, Entry> by_cache;
};

SaveView& view_of(SaveViews& views, const std::shared_ptr<ArrayCache>& cache) {
    SaveViews::Entry& entry = views.by_cache[cache.get()];
    entry.cache = cache;
    return entry.view;
}

// An image object's stored data, when its route may copy them: the header it is written with
// over them, and where they lie.
struct HeldCopy {
    Header header;
    std::shared_ptr<const FitsFile> file;
    std::size_t index = 0;
};

// The file the object's slots read now (none for a file made in memory, or after close()).
std::shared_ptr<const FitsFile> source_of(PyFitsFile& self) {
    auto lock = lock_mutex(self.slot_mutex);
    return self.slots.source;
}

// The stored pixels of an image that `self`'s file, the one being rewritten, holds since its
// last save copied them there, while the image is unchanged since: nothing otherwise.
std::optional<HeldCopy> held_here(PyFitsFile& self, PyImageHdu& image, bool primary,
                                  SaveView& view) {
    if (!self.updating()) return std::nullopt;
    const std::optional<UpdateSession::Saved> saved = self.session->saved(image.cache);
    if (!saved) return std::nullopt;
    std::shared_ptr<const FitsFile> held = saved->held.lock();
    if (!held || held != source_of(self)) return std::nullopt;
    std::optional<Header> header = stored_image_header(image, primary);
    if (!header || !header_declares_stored(*held, saved->held_index, *header) ||
        !unchanged_for_flush(image, *self.session, &view)) {
        return std::nullopt;
    }
    return HeldCopy{std::move(*header), std::move(held), saved->held_index};
}

// Where an HDU object lies whole, header and data, when its header is as stored there.
struct StoredPlace {
    std::shared_ptr<const FitsFile> file;
    std::size_t index = 0;
};

// What planning an HDU object's route found, which writing it by that route uses.
struct SlotRoute {
    PyImageHdu* image = nullptr;  // null for a table or random groups
    SaveView* view = nullptr;     // an image's
    ImageRouteData data;
    std::optional<HeldCopy> held;      // held_here's
    std::optional<StoredPlace> whole;  // CopyStored's
    // A table or random groups: where its data lie, its header, and the rows it holds in
    // memory (none while they are unread).
    StoredPlace stored;
    const PyHeader* header = nullptr;
    std::optional<ByteSpan> rows;
    // The count of the object's header edits when the save first looked at it (before any
    // copy of the header it writes): what the session records once the rewrite wrote it.
    std::uint64_t header_edits = 0;
    // The own file, when the session's record of which headers it stores can speak for it (a
    // rewrite of it in mode "update", which its last look refuses once another writer changed
    // it); null otherwise, and the stored header is compared byte for byte.
    const FitsFile* record_speaks_for = nullptr;
};

// Whether the session's record says that `at`, a place of the own file the record speaks for
// (`r.record_speaks_for`), stores `header` as it is now: no bytes need comparing.
bool stored_by_record(PyFitsFile& self, const SlotRoute& r, const PyHeader& header,
                      const StoredPlace& at) {
    return r.record_speaks_for != nullptr && at.file.get() == r.record_speaks_for &&
           self.session->header_stored(header.record, header.record->edits);
}

// Whether the image, written at a place (primary or not), would store the header its stored
// data lie behind (the held copy, else the file it reads) byte for byte; where that is.
std::optional<StoredPlace> image_whole(PyFitsFile& self, const SlotRoute& r, bool primary) {
    const PyImageHdu& image = *r.image;
    StoredPlace at;
    if (r.held) {
        at = {r.held->file, r.held->index};
    } else if (image.place().pixel_source) {
        at = {image.place().pixel_source->file, image.place().pixel_source->hdu_index};
    } else {
        return std::nullopt;
    }
    if (!stored_serves_place(at.index == 0, primary)) return std::nullopt;
    if (!stored_by_record(self, r, image.header, at) &&
        !stored_header_is(*at.file, at.index, image.header.snapshot())) {
        return std::nullopt;
    }
    return at;
}

// Whether what a save reads of an image's stored bytes from `file` (none: it reads none) is
// trusted only while no other writer changed that file since its holders last saw it, so that
// no save reports success over bytes it read from a changed file: the files of other file
// objects, and the file object's own file for an image another file object took from it, which
// must not spread what another writer did there. Otherwise the own file is the rewrite's to
// look at last (and writeto writes what a read of it gives now). `own` is none for a file
// object made in memory, and for a closed one, whose images still read from its file.
bool stored_read_checked(PyFitsFile& self, const PyImageHdu& image, const FitsFile* file,
                         const FitsFile* own) {
    if (file == nullptr) return false;
    const bool other = own != nullptr ? file != own : !self.source_path;
    return other || is_taken(image);
}
// After a save read an image's stored bytes from `file`: refuses when stored_read_checked and
// another writer changed that file (a change after this check came after the read too).
void check_stored_read(PyFitsFile& self, const PyImageHdu& image, const FitsFile* file,
                       const FitsFile* own) {
    if (stored_read_checked(self, image, file, own)) unwrap(file->check_unchanged());
}

// What a save of the file object keeps while the core writes its list (write_list) and
// rebinds it: the list taken, the file it reads, the view of each array the save took, and
// what the route planning of each slot found.
struct SaveState {
    SaveViews views;
    std::vector<HduSlot> snapshot;
    std::shared_ptr<const FitsFile> own;
    std::vector<SlotRoute> routes;
    // A rewrite of the own file (mode "update"), not a copy to another path: the session's
    // record of which headers that file stores speaks for it. A copy compares every header
    // with the file as it is now, since another writer's change within the file's clock tick
    // goes unseen, and the copy must write what the object shows, not that writer's cards.
    bool rewriting = false;
    // Whether another writer changed each file the objects' stored bytes lie in.
    std::unordered_map<const FitsFile*, bool> changed;
};

// The facts of a table or random groups object's route: one whose data the own file holds
// (neither changes its data in memory) is copied whole while its header is as stored there, in
// the same place; anything else is encoded.
void other_route_facts(nb::handle obj, RouteFacts& facts, SlotRoute& r, const FitsFile* own) {
    // Only an image's stored pixels are copied behind its cards.
    facts.held_here = false;
    if (const std::optional<TableInfo> table = table_info(obj)) {
        r.stored = {table->stored.file, table->stored.index};
        r.header = table->header;
        r.rows = rows_held(*table);
    } else if (const PyRandomGroups* groups = random_groups_state(obj)) {
        r.stored = {groups->stored_file, groups->stored_index};
        r.header = &groups->header;
        r.rows = ByteSpan(groups->data);
    }
    facts.array_in_memory = r.rows.has_value();
    facts.own_file_holds_table = r.stored.file && r.stored.file.get() == own;
}

// The facts of an image's route that cost nothing, with the save's view of its array.
void image_facts(PyImageHdu& image, RouteFacts& facts, SlotRoute& r, SaveViews& views,
                 const FitsFile* own) {
    r.image = &image;
    r.view = &view_of(views, image.cache);
    take_view(*image.cache, *r.view);
    image_route_facts(image, facts, r.data);
    facts.array_in_memory = r.view->array.is_valid();
    facts.read_from_own_file =
        image.place().pixel_source && image.place().pixel_source->file.get() == own;
}

// Whether another writer changed the file an object's stored bytes lie in, each file looked at
// once a save; the own file counts as changed once the file object's own look says so (a
// change its stamp cannot tell from a removal included).
bool stored_file_changed(SaveState& st, const FitsFile* file, bool own_changed) {
    if (file == st.own.get() && own_changed) return true;
    const auto [at, fresh] = st.changed.try_emplace(file, false);
    if (fresh) at->second = !file->check_unchanged().has_value();
    return at->second;
}

// Where an image read from a file lies there: its tiles' table, else its stored pixels.
StoredHdu stored_hdu_of(const PyImageHdu& image) {
    const ImagePlace& place = image.place();
    if (place.tiles) return StoredHdu{place.tiles->file, place.tiles->hdu_index, std::nullopt};
    return StoredHdu{place.pixel_source->file, place.pixel_source->hdu_index, std::nullopt};
}

// The stored bytes an object's route copies, or that a refused one names (where the HDU lies);
// none for a route that encodes.
std::optional<StoredHdu> stored_copy(SlotRoute& r, Route route) {
    switch (route) {
        case Route::Refused:
            if (r.image == nullptr) return StoredHdu{r.stored.file, r.stored.index, std::nullopt};
            return stored_hdu_of(*r.image);
        case Route::CopyStored:
            return StoredHdu{r.whole->file, r.whole->index, std::nullopt};
        case Route::KeepCompressed:
            return stored_hdu_of(*r.image);
        case Route::StoredBehindHeader:
            break;
        case Route::RestoreScaled:
        case Route::DecodedAsRead:
        case Route::Encode:
            return std::nullopt;
    }
    // StoredBehindHeader: from the own file when it holds them (held_here), else from the
    // file the image reads.
    if (r.held) return StoredHdu{r.held->file, r.held->index, r.held->header};
    const PixelSource& src = *r.image->place().pixel_source;
    return StoredHdu{src.file, src.hdu_index, std::move(*r.data.header)};
}

// Gathers the costly fact `need` of an object's route.
void gather_slot_fact(PyFitsFile& self, SlotRoute& r, RouteFact need, RouteFacts& facts) {
    if (need == RouteFact::StoredAsScanned) {
        const StoredHdu at = *stored_copy(r, Route::Refused);
        facts.stored_as_scanned = without_gil([&] { return at.file->still_holds(at.index); });
        return;
    }
    if (r.image == nullptr) {
        // A table's or random groups' costly facts.
        if (need == RouteFact::RowsAsStored) {
            facts.rows_as_stored = without_gil(
                [&] { return stored_data_is(*r.stored.file, r.stored.index, *r.rows); });
            return;
        }
        ensure(need == RouteFact::HeaderAsStored, "a table's route asked an image's fact");
        facts.header_as_stored =
            stored_serves_place(r.stored.index == 0, facts.primary) &&
            (stored_by_record(self, r, *r.header, r.stored) ||
             stored_header_is(*r.stored.file, r.stored.index, r.header->snapshot()));
        if (*facts.header_as_stored) r.whole = r.stored;
    } else if (need == RouteFact::HeldHere) {
        r.held = held_here(self, *r.image, facts.primary, *r.view);
        facts.held_here = r.held.has_value();
    } else if (need == RouteFact::HeaderAsStored) {
        r.whole = image_whole(self, r, facts.primary);
        facts.header_as_stored = r.whole.has_value();
    } else {
        gather_route_fact(*r.image, need, facts, r.data, r.view);
    }
}

// Slot `i` of `st.snapshot` as the writing of the list takes it: the stored HDU a slot never
// built copies, or what an object is.
SlotFacts slot_facts(PyFitsFile& self, SaveState& st, std::size_t i, const SlotTexts& texts) {
    if (const auto* pending = std::get_if<PendingHdu>(&st.snapshot[i])) {
        auto lock = lock_mutex(self.slot_mutex);
        if (!self.slots.source) raise(PyExc_ValueError, texts.dropped);
        if (pending->index >= self.slots.source->len()) {
            raise(PyExc_ValueError, std::string(texts.out_of_range) +
                                        std::to_string(pending->index) + " out of range");
        }
        return {.pending = StoredHdu{self.slots.source, pending->index, std::nullopt}};
    }
    const nb::object& obj = std::get<nb::object>(st.snapshot[i]);
    const PyImageHdu* image = image_state(obj);
    return {.primary_capable = is_primary_capable(obj),
            .compressed = image != nullptr && image->compressed(),
            .image = image};
}

// Built slot `i`'s plan at the place `facts` gives: its facts that cost nothing, then the
// route, each costly fact gathered only when the planner asks for it. What the planning found
// stays in `st.routes[i]` for the encoding and the rebinding.
SlotPlan plan_slot(PyFitsFile& self, SaveState& st, std::size_t i, RouteFacts facts) {
    const nb::object& obj = std::get<nb::object>(st.snapshot[i]);
    SlotRoute& r = st.routes[i];
    facts.carries_checksums = carries_checksums(obj);
    if (st.rewriting && self.updating()) r.record_speaks_for = st.own.get();
    if (PyImageHdu* image = image_state(obj)) {
        r.header_edits = image->header.record->edits.now();
        image_facts(*image, facts, r, st.views, st.own.get());
        facts.taken = stored_read_checked(self, *image, stored_file(*image), st.own.get());
    } else {
        other_route_facts(obj, facts, r, st.own.get());
        if (r.header != nullptr) r.header_edits = r.header->record->edits.now();
    }
    const FitsFile* file = r.image != nullptr           ? stored_file(*r.image)
                           : facts.own_file_holds_table ? r.stored.file.get()
                                                        : nullptr;
    if (file != nullptr)
        facts.stored_changed = stored_file_changed(st, file, facts.own_file_changed);
    SlotPlan out;
    out.plan = plan_gathering(
        facts, [&](RouteFact need, RouteFacts& f) { gather_slot_fact(self, r, need, f); });
    out.stored = stored_copy(r, out.plan.route);
    out.check_stored = out.stored && r.image != nullptr &&
                       stored_read_checked(self, *r.image, out.stored->file.get(), st.own.get());
    return out;
}

// What the core's writing of the list (write_list) asks of the slots of `st.snapshot`, which
// the caller fills before the writing takes it. Each slot's route findings stay in
// `st.routes` for the rebinding.
ListHooks list_hooks(PyFitsFile& self, SaveState& st, const SlotTexts& texts) {
    ListHooks h;
    h.take = [&self, &st, texts] {
        st.own = source_of(self);
        st.routes.assign(st.snapshot.size(), SlotRoute{});
        std::vector<SlotFacts> slots;
        slots.reserve(st.snapshot.size());
        for (std::size_t i = 0; i < st.snapshot.size(); ++i)
            slots.push_back(slot_facts(self, st, i, texts));
        return slots;
    };
    h.build = [&self, &st, texts](std::size_t i) {
        st.snapshot[i] = self.materialize(i);
        return slot_facts(self, st, i, texts);
    };
    h.plan = [&self, &st](std::size_t i, RouteFacts facts) {
        return plan_slot(self, st, i, facts);
    };
    h.encode = [&self, &st](std::size_t i, Route route, bool primary) {
        SlotRoute& r = st.routes[i];
        if (r.image == nullptr) return slot_to_owned_hdu(std::get<nb::object>(st.snapshot[i]));
        OwnedHdu hdu = image_for_route(*r.image, route, primary, r.data);
        // What the route gathered (restored integers, decoded pixels) is not kept for the rest
        // of the save: the list may hold many large images.
        r.data = ImageRouteData{};
        // Read now for want of an array in memory.
        if (!r.view->array.is_valid()) {
            check_stored_read(self, *r.image, stored_file(*r.image), st.own.get());
        }
        return hdu;
    };
    return h;
}

// A rewrite stamps fresh sums into every HDU that carries them: the header of each table or
// random groups object written shows the cards the new file holds, as after the sync of a
// patch, without counting as edited (an image shows the whole header, show_written_header),
// unless an edit came since the save took its count `taken`.
void show_written_sums(nb::handle obj, const FitsFile& fresh, std::size_t index,
                       std::uint64_t taken) {
    const PyHeader* header = header_handle(obj.attr("header"));
    if (header == nullptr || index >= fresh.headers.size()) return;
    const RestampedCards cards = cards_in(index, fresh.headers[index]);
    if (cards.datasum.empty() && cards.checksum.empty()) return;
    auto lock = lock_header(*header->record);
    if (header->record->edits.unchanged_since(taken)) {
        take_restamped_cards(header->record->header, cards);
    }
}

// A tile-compressed image of a file object made in memory that writeto wrote from its
// decoded pixels as a plain image (a changed array, or one written as the primary HDU) is
// that image from then on, as a rewrite makes it in update mode: its array in memory is its
// pixels, and its header is shown as written. One kept compressed is left as it is.
void show_decompressed(PyImageHdu& image, const FitsFile& written, std::size_t index) {
    const Result<Header> header = written.header(index);
    if (!header || may_be_tile_compressed(*header, index)) return;
    if (!cached_array(*image.cache).is_valid()) return;
    image.change_place(decoded_place(image.place()));
}

// A file object made in memory has no file of its own: after writeto its headers and HDU list
// are those of the file written (an empty primary HDU put in front of a table among them), as
// `written`, the copy's scan, holds them. That scan was taken from the new file itself before
// it was renamed into place, so it is never another writer's file that replaced it meanwhile.
// None (a device or a pipe written directly, never read back) leaves the object as it was.
void show_written_file(PyFitsFile& self, const SaveState& st, bool padded,
                       const FitsFile* written) {
    const std::vector<HduSlot>& snapshot = st.snapshot;
    const std::size_t shift = padded ? 1 : 0;
    // The file written holds one HDU per slot after the empty primary: the guard only keeps the
    // indexes below within it.
    if (written == nullptr || written->len() != snapshot.size() + shift) return;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        const auto* obj = std::get_if<nb::object>(&snapshot[i]);
        if (!obj) continue;
        if (PyImageHdu* image = image_state(*obj)) {
            if (image->compressed()) show_decompressed(*image, *written, i + shift);
            show_written_header(*image, *written, i + shift, nullptr, st.routes[i].header_edits);
        } else {
            show_written_sums(*obj, *written, i + shift, st.routes[i].header_edits);
        }
    }
    if (!padded) return;
    nb::object primary = hdu_object_in_memory(unwrap(written->header(0)), ByteSpan());
    auto lock = lock_mutex(self.slot_mutex);
    self.slots.entries.insert(self.slots.entries.begin(), std::move(primary));
    self.built_prefix = 0;
}

// Writes the slots of `st.snapshot` into another file, `target` (the core's write_copy);
// `own_place`: the path of the object's own deleted file, where the copy is forced to disk and
// made ready to be adopted. `st.views` keeps what the save saw of the arrays.
WrittenCopy write_elsewhere(PyFitsFile& self, SaveState& st, const std::string& target,
                            const SlotTexts& texts, bool own_place) {
    UpdateSession::Operation op = self.lock_operation();
    CopyHow how;
    how.durability = own_place ? Durability::Synced : Durability::Unforced;
    how.checksums = self.checksums;
    how.to_adopt = own_place;
    WrittenCopy copy = unwrap(write_copy(op, target, how, list_hooks(self, st, texts)));
    if (!self.source_path) show_written_file(self, st, copy.written.padded, copy.fresh.get());
    return copy;
}

// The re-stamped cards go into the headers of the HDU objects bound to the updater at
// `generation`, the ones whose patches changed the sums; the file holds these cards, so the
// headers take them without counting as edited.
void show_restamped(PyFitsFile& self, std::uint64_t generation,
                    const std::vector<RestampedCards>& restamped) {
    if (restamped.empty()) return;
    const std::vector<HduSlot> slots = self.snapshot_slots();
    std::vector<const PyImageHdu*> images(slots.size(), nullptr);
    std::vector<std::optional<PatchBinding>> bindings(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const auto* obj = std::get_if<nb::object>(&slots[i]);
        images[i] = obj ? image_state(*obj) : nullptr;
        if (images[i] && images[i]->place().bound == self.session) {
            bindings[i] = self.session->binding(images[i]->cache);
        }
    }
    const std::vector<const RestampedCards*> shown =
        restamped_shown(bindings, generation, restamped);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (shown[i] == nullptr) continue;
        auto lock = lock_header(*images[i]->header.record);
        take_restamped_cards(images[i]->header.record->header, *shown[i]);
    }
}

// Where the own file holds what memory does not of a slot (a slot never built; an image's
// pixels or tiles never read, a table's rows): writeto copies it only while the file still
// holds there the HDU its scan found. None when memory holds it all.
std::optional<std::size_t> own_stored_place(const HduSlot& slot, const FitsFile* own) {
    if (const auto* pending = std::get_if<PendingHdu>(&slot)) return pending->index;
    const nb::object& obj = std::get<nb::object>(slot);
    if (const PyImageHdu* image = image_state(obj)) {
        if (cached_array(*image->cache).is_valid() || stored_file(*image) != own) return {};
        if (!image->place().tiles && !has_pixels(image->axes)) return {};
        return stored_hdu_of(*image).index;
    }
    const std::optional<TableInfo> table = table_info(obj);
    if (!table || table->stored.file.get() != own || rows_held(*table)) return {};
    return table->stored.index;
}

// Whether writeto could still save the file object's list elsewhere (writeto_can_save, for the
// whole list): the file it read can still be read to the end of its HDUs, still holds where its
// scan found them the HDUs memory does not hold (plan_route), and no image without an array in
// memory would have to be read from a file whose change by another writer makes the save refuse
// it (check_stored_read).
bool writeto_could_save(PyFitsFile& self) {
    const std::shared_ptr<const FitsFile> source = source_of(self);
    if (!source) return false;
    return writeto_can_save({.source_whole = source->still_whole(), .whole_list = true}, [&] {
        for (const HduSlot& slot : self.snapshot_slots()) {
            const std::optional<std::size_t> at = own_stored_place(slot, source.get());
            if (at && !source->still_holds(*at)) return true;
            const auto* obj = std::get_if<nb::object>(&slot);
            const PyImageHdu* image = obj ? image_state(*obj) : nullptr;
            if (image == nullptr || cached_array(*image->cache).is_valid()) continue;
            const FitsFile* file = stored_file(*image);
            if (stored_read_checked(self, *image, file, source.get()) && !file->check_unchanged()) {
                return true;
            }
        }
        return false;
    });
}

// What a refused rewrite says became of the edits; `nothing_unsaved`: a rewrite for a writeto
// onto the own path by a file object that held none.
std::string rewrite_unsaved(PyFitsFile& self, bool patched, bool nothing_unsaved = false) {
    return unsaved_account({.rewriting = true,
                            .patched = patched,
                            .source_whole = writeto_could_save(self),
                            .nothing_unsaved = nothing_unsaved && !patched});
}

}  // namespace

Result<void> sync_in_place(PyFitsFile& self) {
    UpdateSession::Operation op = self.lock_operation();
    VEXLO_ASSIGN_OR_RETURN(const SyncDone done, vexlo::sync_in_place(op));
    show_restamped(self, done.generation, done.restamped);
    return {};
}

namespace {

// What the core's rebinding after a rewrite (rebind_list) asks of the slots `st` wrote.
RebindHooks rebind_hooks(PyFitsFile& self, SaveState& st) {
    RebindHooks h;
    // The list follows the new file's: the empty primary HDU put in front is one of its HDUs
    // from now on, and each pending slot reads its HDU there.
    h.relist = [&self, &st](const Relisting& relist, const RewriteDone& done) {
        std::shared_ptr<const FitsFile> reopened = done.fresh;
        {
            auto lock = lock_mutex(self.slot_mutex);
            std::vector<HduSlot>& entries = self.slots.entries;
            if (relist.empty_primary) {
                entries.insert(entries.begin(), PendingHdu{0});
                self.built_prefix = 0;
            }
            for (std::size_t i = 0; i < st.snapshot.size(); ++i) {
                const std::size_t at = relist.index[i];
                if (at >= entries.size()) break;
                if (auto* pending = std::get_if<PendingHdu>(&entries[at])) pending->index = at;
            }
            self.slots.source.swap(reopened);
        }
        // The old scan is let go outside the lock, and without the interpreter's: the last hold
        // on the scan of a replaced file closes it (let_go_of_read_files).
        without_gil([&] { reopened.reset(); });
    };
    h.facts = [&self, &st](std::size_t i, std::size_t index, const RewriteDone& done) {
        PyImageHdu& image = *image_state(std::get<nb::object>(st.snapshot[i]));
        return rebind_facts(image, *done.fresh, index, *self.session, st.own.get());
    };
    // Images read from a file look up -TAB tables in the file as it now stands, as pending
    // slots do; every image written shows the header the file holds.
    h.rebind_image = [&self, &st](std::size_t i, Rebind what, std::size_t index, bool stored_copied,
                                  const RewriteDone& done) {
        PyImageHdu& image = *image_state(std::get<nb::object>(st.snapshot[i]));
        image.change_place(tab_moved_place(image.place(), done.fresh));
        rebind_after_rewrite(image, what, done.fresh, index, self.session, done.generation,
                             *st.routes[i].view, stored_copied);
        show_written_header(image, *done.fresh, index, self.session.get(),
                            st.routes[i].header_edits);
        // The file holds the header as the save took it, unless a tile-compressed image's
        // table stands for it.
        if (!image.compressed()) {
            self.session->note_header_stored(image.header.record, st.routes[i].header_edits);
        }
    };
    // Every other object shows the sums stamped; a table's rows and random groups are the new
    // file's.
    h.rebind_other = [&self, &st](std::size_t i, std::size_t index, const RewriteDone& done) {
        const nb::object& obj = std::get<nb::object>(st.snapshot[i]);
        show_written_sums(obj, *done.fresh, index, st.routes[i].header_edits);
        if (const PyHeader* header = st.routes[i].header) {
            self.session->note_header_stored(header->record, st.routes[i].header_edits);
        }
        note_table_stored(obj, done.fresh, index);
        note_groups_stored(obj, done.fresh, index);
    };
    return h;
}

// Whether an image's array differs from what this session last saved of it. Every image whose
// array is in memory is compared, whenever it was handed out: an array kept from before an
// earlier flush may have been changed since. The digests taken stay in `views` for the
// rewrite that follows.
bool any_array_changed(PyFitsFile& self, SaveViews& views) {
    std::vector<nb::object> loaded;
    for (const HduSlot& slot : self.snapshot_slots()) {
        if (const auto* obj = std::get_if<nb::object>(&slot)) loaded.push_back(*obj);
    }
    for (const nb::object& obj : loaded) {
        PyImageHdu* image = image_state(obj);
        if (image && !unchanged_for_flush(*image, *self.session, &view_of(views, image->cache))) {
            return true;
        }
    }
    return false;
}

// The callbacks of a save of `self`; `nothing_unsaved`: a rewrite for a writeto onto the own
// path by a file object that held no unsaved edit.
SaveHooks save_hooks(PyFitsFile& self, SaveState& st, bool nothing_unsaved = false) {
    SaveHooks hooks;
    st.rewriting = true;
    hooks.array_changed = [&self, &st] { return any_array_changed(self, st.views); };
    hooks.unsaved = [&self, nothing_unsaved](bool patched) {
        return rewrite_unsaved(self, patched, nothing_unsaved);
    };
    hooks.list = list_hooks(
        self, st,
        {"FitsFile.flush: backing file dropped before persist", "FitsFile.flush: source HDU "});
    // The slots are taken once the patches are synced: the list the rewrite writes is the one
    // it rebinds, as no other operation of the file falls between.
    hooks.list.take = [&self, &st, take = hooks.list.take] {
        st.snapshot = self.snapshot_slots();
        if (st.snapshot.empty()) {
            raise(PyExc_ValueError, "FitsFile.flush: refusing to rewrite a file with zero HDUs");
        }
        return take();
    };
    hooks.show_synced = [&self](const SyncDone& synced) {
        show_restamped(self, synced.generation, synced.restamped);
    };
    hooks.rebind = rebind_hooks(self, st);
    return hooks;
}

// Lets go of what a save held of the files it read, its route findings and the scan of the
// own file, without the interpreter lock: once a rewrite replaced that file, the last hold on
// its scan closes it, and the system frees the replaced file's blocks then. None of it is a
// Python object.
void let_go_of_read_files(SaveState& st) {
    without_gil([&] {
        st.routes.clear();
        st.own.reset();
    });
}

// The file's own path, which a save rewrites.
const std::string& own_path(PyFitsFile& self) {
    if (!self.source_path) {
        raise(PyExc_ValueError,
              "FitsFile.flush: cannot rewrite an in-memory file; use writeto(path)");
    }
    return *self.source_path;
}

// writeto onto the file's own path: a rewrite whatever is pending. A file object that held no
// unsaved edit says so when the rewrite is refused, and is left holding none, so that its
// close() has nothing to save or refuse.
void writeto_own_path(PyFitsFile& self) {
    UpdateSession& session = *self.session;
    UpdateSession::Operation op = self.lock_operation();
    SaveState st;
    const bool nothing_unsaved =
        !session.has_edits() && !session.has_patches() && !any_array_changed(self, st.views);
    session.note_edit();
    try {
        unwrap(rewrite_and_rebind(op, own_path(self), self.checksums,
                                  save_hooks(self, st, nothing_unsaved)));
    } catch (...) {
        if (nothing_unsaved) session.take_edits();
        throw;
    }
    let_go_of_read_files(st);
}

}  // namespace

void flush_if_needed(PyFitsFile& self) {
    if (!self.updating()) return;
    // The save is the core's, from the look at what is pending to the rebinding.
    UpdateSession::Operation op = self.lock_operation();
    SaveState st;
    unwrap(save_file(op, own_path(self), self.checksums, save_hooks(self, st)));
    let_go_of_read_files(st);
}

namespace {

// ---- writeto ---------------------------------------------------------------------------------

std::optional<std::string> canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// Where `path` would lie once made: its directory resolved, its own name kept.
std::optional<std::string> canonical_place(const std::string& path) {
    const std::filesystem::path p(path);
    const std::optional<std::string> dir =
        canonical(p.has_parent_path() ? p.parent_path().string() : std::string("."));
    if (!dir || !p.has_filename()) return std::nullopt;
    return (std::filesystem::path(*dir) / p.filename()).string();
}

[[noreturn]] void raise_exists(const std::string& path) {
    raise(PyExc_FileExistsError, "FitsFile.writeto: " + utf8_lossy(path) +
                                     " already exists; pass overwrite=True to replace");
}

constexpr auto kWritetoSig = signature("FitsFile.writeto()", kPath, kOverwrite);
nb::object file_writeto(PyFitsFile& self, const Args& p) {
    const std::string path = p.get(kPath);
    const bool overwrite = p.get(kOverwrite);
    const std::optional<std::string> resolved = self.source_path ? canonical(path) : std::nullopt;
    if (resolved && *resolved == *self.source_path) {
        if (self.read_only) raise(PyExc_ValueError, kReadOnly);
        if (!overwrite) raise_exists(path);
        writeto_own_path(self);
        return nb::none();
    }
    if (!overwrite && path_exists(path)) raise_exists(path);
    std::vector<HduSlot> snapshot = self.snapshot_slots();
    if (snapshot.empty()) {
        raise(PyExc_ValueError, "FitsFile.writeto: refusing to write a file with zero HDUs");
    }
    // The file's own path, its file deleted since: the copy saves every edit where the file
    // was, and is forced to disk as a save there is. A copy to another path forces nothing to
    // disk, like `write`.
    const bool own_gone = self.updating() && self.source_path && !resolved &&
                          canonical_place(path) == *self.source_path;
    SaveState st;
    st.snapshot = std::move(snapshot);
    WrittenCopy copy = write_elsewhere(
        self, st, path,
        {"FitsFile.writeto: backing file dropped before write", "FitsFile.writeto: source HDU "},
        own_gone);
    if (own_gone) {
        // Every edit is written there: nothing is left for close() to save. What each image's
        // record says was saved is the rebinding's, as after a rewrite.
        self.session->take_edits();
        // The file written is the object's own from now on: its later saves and patches go
        // there, not refused as another writer's, and its list and objects read it, as after
        // a rewrite, so that what a patch writes there is what they read and save. It was
        // scanned and opened for patching once, before its rename.
        UpdateSession::Operation op = self.lock_operation();
        const WrittenList written = copy.written;
        const RewriteDone done = adopt_written_file(op, std::move(copy));
        rebind_list(rebind_hooks(self, st), written, done);
    }
    let_go_of_read_files(st);
    return nb::none();
}
constexpr auto kWritetoDoc = method_doc<kWritetoSig>(
    "Write every HDU, with all in-memory edits, to `path` (onto the file itself in mode\n"
    "'update' with overwrite=True). The new file is renamed into place only when complete.");
constexpr MethodDef<PyFitsFile> kWriteto{kWritetoDoc, file_writeto};

// ---- list edits ------------------------------------------------------------------------------

// Marks the file before anything else is checked, so that a failing edit still forces the
// next rewrite and invalidates every patch binding.
void begin_edit(PyFitsFile& self) {
    if (self.read_only) raise(PyExc_ValueError, kReadOnly);
    self.session->note_list_edit();
}

// The object a slot stores: an HDU object itself, or a new one built from a builder. An HDU
// object that enters a file carries that file's session from then on, so that its later edits
// reach the next flush.
nb::object promote_to_hdu(PyFitsFile& self, nb::handle value) {
    nb::object out;
    if (image_state(value) != nullptr || table_info(value)) {
        out = nb::borrow(value);
    } else if (const std::optional<BuilderRef> builder = builder_of(value)) {
        // Any builder is the HDU a file written with it shows: an image (tile-compressed or
        // not) its physical values, saved from the builder's stored pixels while unchanged; a
        // table its columns and rows.
        out = hdu_object_in_memory(*builder->header, builder->data);
    } else {
        raise(PyExc_TypeError,
              "expected an ImageHdu / BinTable / AsciiTable instance or a builder");
    }
    // An HDU of a file opened read-only is this file object's to edit once put into it, as a
    // builder is: its header takes edits and its array is handed out writable. The file it
    // came from saves nothing, so nothing of it changes there.
    const bool editable = !self.read_only;
    if (editable) {
        if (PyImageHdu* image = image_state(out)) {
            image->read_only = false;
            image->header.read_only = false;
            const nb::object array = cached_array(*image->cache);
            if (array.is_valid() && !nb::cast<bool>(array.attr("flags").attr("writeable"))) {
                array.attr("setflags")(nb::arg("write") = true);
            }
        } else if (const std::optional<TableInfo> table = table_info(out)) {
            attach_table_session(out, table->header->session, true);
        }
    }
    if (self.updating()) {
        if (PyImageHdu* image = image_state(out)) {
            image->change_place(taken_place(image->place(), self.session));
            image->header.session = self.session;
            // An image of another file keeps what that file's holders last saw of it: its
            // stored bytes are read from there only while no other writer changed them.
            const FitsFile* file = stored_file(*image);
            const std::shared_ptr<const FitsFile> own = source_of(self);
            self.session->hold(image->cache, file != nullptr && file != own.get()
                                                 ? std::shared_ptr<const SeenStamp>(file->seen)
                                                 : nullptr);
        } else {
            attach_table_session(out, self.session);
        }
        // A header edit is pending for every file that holds the HDU.
        if (const PyHeader* header = header_handle(out.attr("header"))) {
            header->add_holder(self.session);
        }
    }
    return out;
}

constexpr auto kValue = required<nb::handle>("value");
constexpr auto kAppendSig = signature("FitsFile.append()", kValue);
nb::object file_append(PyFitsFile& self, const Args& p) {
    nb::handle value = p.get(kValue);
    begin_edit(self);
    nb::object obj = promote_to_hdu(self, value);
    auto lock = lock_mutex(self.slot_mutex);
    self.slots.entries.emplace_back(std::move(obj));
    return nb::none();
}
constexpr auto kAppendDoc = method_doc<kAppendSig>("Add an HDU (or a builder) at the end.");
constexpr MethodDef<PyFitsFile> kAppend{kAppendDoc, file_append};

constexpr auto kIndex = required<std::int64_t>("i");
constexpr auto kInsertSig = signature("FitsFile.insert()", kIndex, kValue);
nb::object file_insert(PyFitsFile& self, const Args& p) {
    const std::int64_t i = p.get(kIndex);
    nb::handle value = p.get(kValue);
    begin_edit(self);
    nb::object obj = promote_to_hdu(self, value);
    auto lock = lock_mutex(self.slot_mutex);
    const auto n = static_cast<std::int64_t>(self.slots.entries.size());
    const std::int64_t at = i < 0 ? std::max<std::int64_t>(i + n, 0) : std::min(i, n);
    self.slots.entries.emplace(self.slots.entries.begin() + at, std::move(obj));
    return nb::none();
}
constexpr auto kInsertDoc =
    method_doc<kInsertSig>("Insert an HDU (or a builder) before position `i`.");
constexpr MethodDef<PyFitsFile> kInsert{kInsertDoc, file_insert};

constexpr auto kAddChecksumsSig = signature("FitsFile.add_checksums()");
nb::object file_add_checksums(PyFitsFile& self, const Args&) {
    self.checksums = true;
    self.session->note_edit();
    return nb::none();
}
constexpr auto kAddChecksumsDoc = method_doc<kAddChecksumsSig>(
    "Stamp CHECKSUM and DATASUM into every HDU written by later flushes and writeto.");
constexpr MethodDef<PyFitsFile> kAddChecksums{kAddChecksumsDoc, file_add_checksums};

constexpr auto kItemSig = signature("FitsFile.__setitem__()", kIndex);

}  // namespace

namespace {

// The file object no longer lists `obj` (deleted or replaced), and no other slot of its list
// holds it: it lets go of the HDU at once, so that it neither counts as its holder (the
// header another holder may show, the taken file it checks) nor saves for its edits. The
// object acts from then on for the open file object that still holds it, the last to take it
// up, if any. Slot lock not held.
void let_go_of(PyFitsFile& self, nb::handle obj) {
    if (!self.updating() || !obj.is_valid()) return;
    {
        auto lock = lock_mutex(self.slot_mutex);
        for (const HduSlot& slot : self.slots.entries) {
            const auto* held = std::get_if<nb::object>(&slot);
            if (held != nullptr && held->is(obj)) return;
        }
    }
    PyImageHdu* image = image_state(obj);
    const std::optional<TableInfo> table = image ? std::nullopt : table_info(obj);
    const PyHeader* header = image ? &image->header : table ? table->header : nullptr;
    if (image) self.session->let_go(image->cache);
    if (header == nullptr) return;
    self.session->let_go(header->record);
    std::shared_ptr<UpdateSession> next;
    for (std::shared_ptr<UpdateSession>& holder : UpdateSession::holders(header->record)) {
        if (!holder->is_closed()) next = std::move(holder);
    }
    if (header->session != self.session) return;
    if (image) {
        image->header.session = next;
        image->change_place(let_go_place(image->place(), self.session.get(), next));
    } else {
        attach_table_session(obj, next);
    }
}

}  // namespace

void file_set_item(PyFitsFile& self, PyObject* key, PyObject* value) {
    PyObject* const args[] = {key};
    const Args parsed = parse_args(kItemSig, args, 1, nullptr);
    const std::int64_t i = parsed.get(kIndex);
    begin_edit(self);
    nb::object obj;
    if (value != nullptr) obj = promote_to_hdu(self, value);
    nb::object released;  // dropped after the lock
    auto lock = lock_mutex(self.slot_mutex);
    const std::optional<std::uint64_t> at = wrap_index(i, self.slots.entries.size());
    if (!at) {
        lock.unlock();
        raise(PyExc_IndexError, "HDU index " + std::to_string(i) + " out of range");
    }
    HduSlot& slot = self.slots.entries[*at];
    if (auto* held = std::get_if<nb::object>(&slot)) released = std::move(*held);
    if (value != nullptr) {
        slot = std::move(obj);
    } else {
        self.slots.entries.erase(self.slots.entries.begin() + static_cast<std::ptrdiff_t>(*at));
    }
    lock.unlock();
    let_go_of(self, released);
}

void add_update_methods(nb::handle cls) {
    add_method<PyFitsFile, kWriteto>(cls);
    add_method<PyFitsFile, kAppend>(cls);
    add_method<PyFitsFile, kInsert>(cls);
    add_method<PyFitsFile, kAddChecksums>(cls);
}

}  // namespace vexlo::py
