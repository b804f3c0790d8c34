// The rewrite of a file object's file, every step in one place, the way the append is built
// (hdu/append): the bindings hand in how each HDU of the new file is written and what a
// refusal says became of the edits; the steps, their order, what is checked before the rename
// and what is given back on failure are here.
//
// Steps, in order, all under the file object's operation lock:
//   1. (mode "update") the file's writer turn, held to the end, so that no patch comes in
//      until the save ends; the patches written in place are synced.
//   2. the new file written beside the file through the slot writer, and forced to disk.
//   3. the new file opened for reading, and in mode "update" for patching, before it replaces
//      the old one: a file that would not reopen is never renamed into place.
//   4. (mode "update") the updater's generation moves on, so that a patch that comes later
//      falls back to the array instead of writing into the file this rewrite replaces (or one
//      another writer changed); then the last look at the old file, under its advisory lock
//      held to the rename: another writer's change, or an HDU put behind the last one,
//      refuses the save. A failure before this step leaves the old file as this file object
//      last left it, and the patches bound to it go on writing into it.
//   5. the rename (the directory forced to disk after it); the updater rebound to the new
//      file, which moves its generation on once more.
// A failure at any step leaves the old file as it was (the temporary file is removed) and the
// session's edits pending (note_edit), so that a later save tries again. Blocking steps (the
// syncs, the opens, the rename) run through the session hooks' wait, which lets go of what
// others may need meanwhile.
//
// writeto to another path (write_copy) takes steps 2, 3 and 5 of these, the same functions:
// the list written beside the target, forced to disk only when asked, scanned before the
// rename, and the scan handed back, so that nothing opens the file again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "hdu/checksum.hpp"
#include "hdu/update_session.hpp"
#include "hdu/update_write.hpp"
#include "hdu/writer.hpp"
#include "io/file.hpp"
#include "io/replace.hpp"
#include "io/updater.hpp"

namespace vexlo {

// The steps of a rewrite, or of a copy to another path, that only the disk can refuse: the
// real ones unless a test hands in one that fails, to see that failure leave the file and the
// session as they were.
struct RewriteDisk {
    // Step 2: the new file forced to disk (nothing for a copy that is not forced).
    Result<void> (*sync)(ReplacingFile& file) = [](ReplacingFile& file) { return file.sync(); };
    // Step 3 (mode "update", or a copy to be adopted): the new file, as `scan` found it, opened
    // for patching.
    Result<FitsUpdater> (*open_updater)(const std::string& path,
                                        const FitsFile& scan) = &FitsUpdater::open;
    // Step 5: the rename.
    Result<void> (*commit)(ReplacingFile& file) = [](ReplacingFile& file) { return file.commit(); };
};

struct RewriteHooks {
    // Writes every HDU of the new file, in order, through `writer` over `out`.
    std::function<Result<void>(FitsWriter& writer, BufWriter& out)> write_slots;
    // What a refused step says became of the edits; `patched`: pixels patched in place were
    // written to the file but not yet synced.
    std::function<std::string(bool patched)> unsaved;
    RewriteDisk disk;
};

// Gives the session its edits back unless what it guards got through, so that they stay
// pending for a later save: a rewrite, and whatever the bindings do after its rename (the
// rebinding of their objects to the new file). Also when an exception passes through. A null
// session: nothing to give back.
struct GiveBackEdits {
    UpdateSession* session = nullptr;
    bool done = false;
    explicit GiveBackEdits(UpdateSession* s) : session(s) {}
    GiveBackEdits(const GiveBackEdits&) = delete;
    GiveBackEdits& operator=(const GiveBackEdits&) = delete;
    ~GiveBackEdits() {
        if (!done && session != nullptr) session->note_edit();
    }
};

struct RewriteDone {
    // The new file as scanned, in place at the path.
    std::shared_ptr<const FitsFile> fresh;
    // Mode "update": the generation whose patches step 1 synced, the cards it restamped, and
    // the updater's generation now, bound to the new file.
    std::uint64_t synced_generation = 0;
    std::vector<RestampedCards> restamped;
    std::uint64_t generation = 0;
};

// What a save that only synced the patches written in place did.
struct SyncDone {
    // The updater's generation whose patches were synced: the HDU objects bound at it are the
    // ones that patched, and show the restamped cards.
    std::uint64_t generation = 0;
    // The sums restamped by the sync, which the file now holds.
    std::vector<RestampedCards> restamped;
};

// The save of a file object (mode "update") whose only changes since its last save are pixels
// patched in place: under the file's writer turn, the patches forced to disk, the sums of
// their HDUs restamped, and the session told they are synced. The caller holds the operation
// `op`, and has it back afterwards. With nothing patched since the last sync there is nothing
// to make durable and nothing is checked (another writer may have replaced, grown or removed
// the file meanwhile): an empty SyncDone. A refused sync leaves the patches pending.
Result<SyncDone> sync_in_place(UpdateSession::Operation& op);

// How a file object's list is copied to another path (writeto).
struct CopyHow {
    // Forced to disk before the rename (writeto onto the path of the own deleted file, which a
    // save there is) or not (a copy elsewhere, like `write`).
    Durability durability = Durability::Unforced;
    // Sums stamped into every HDU.
    bool checksums = false;
    // The copy becomes the file object's own file (adopt_written_file): in mode "update" it is
    // opened for patching too, before the rename, so that a copy the updater would refuse is
    // never put in place.
    bool to_adopt = false;
    RewriteDisk disk;
};

// What a copy wrote.
struct WrittenCopy {
    WrittenList written;
    // The file written, scanned before the rename and in place at the target now (its `path`
    // the target's); none for a target written directly (a device or a pipe: nothing is
    // renamed, and nothing reads it back).
    std::shared_ptr<const FitsFile> fresh;
    // With `to_adopt` in mode "update": the file written, opened for patching on that scan.
    std::optional<FitsUpdater> updater;
};

// Writes the list of the file object whose operation `op` the caller holds to `target`, not
// its own file: written beside the target through write_list over `list` (told whether
// another writer changed the own file since the object last looked), forced to disk as
// `how.durability` says, scanned (and opened for patching, see CopyHow::to_adopt), and renamed
// over the target. A failure at any step leaves the target as it was, or absent, and no
// temporary file.
Result<WrittenCopy> write_copy(UpdateSession::Operation& op, const std::string& target,
                               const CopyHow& how, const ListHooks& list);

// A file object (mode "update") whose own file was deleted wrote its whole list to the file's
// path anew (write_copy with `to_adopt`): that file is its file from now on. The updater opened
// on the copy's scan takes it over (FitsUpdater::rebind: its stamp is the one later saves and
// patches take as their own, and the generation moves on, so bindings to the deleted file go
// stale). Returns the scan and the generation, for the caller to rebind its list and objects
// to the new file as after a rewrite (rebind_list), so that they read what their patches
// write. The caller holds `op`. Outside update mode, nothing.
RewriteDone adopt_written_file(UpdateSession::Operation& op, WrittenCopy&& copy);

// Rewrites the file at `path` of the file object whose operation `op` the caller holds (its
// session updating or not), stamping sums into every HDU when `checksums`.
Result<RewriteDone> rewrite_file(UpdateSession::Operation& op, const std::string& path,
                                 bool checksums, const RewriteHooks& hooks);

// ---- the rebinding after a rewrite -------------------------------------------------------------

// What the rebinding after a rewrite asks of the bindings, slot `i` being the slot written at
// `i` of the list (write_list's), `done` the rewrite's new file in place.
struct RebindHooks {
    // The file object's list follows the new file's, as planned, and reads `done.fresh`.
    std::function<void(const Relisting& relist, const RewriteDone& done)> relist;
    // Slot i's image, now HDU `index` of the new file: the facts plan_rebind needs but
    // `kept_compressed` and `several_places`.
    std::function<RebindFacts(std::size_t i, std::size_t index, const RewriteDone& done)> facts;
    // Slot i's image rebound to HDU `index` as `what` says; `stored_copied`: its stored pixels
    // were copied there (streamed, not written from its array).
    std::function<void(std::size_t i, Rebind what, std::size_t index, bool stored_copied,
                       const RewriteDone& done)>
        rebind_image;
    // Slot i, a table or random groups, now HDU `index` of the new file.
    std::function<void(std::size_t i, std::size_t index, const RewriteDone& done)> rebind_other;
};

// Once a rewrite's new file is in place: the new list laid out (plan_relisting, over the images
// `written` names per slot) and each object rebound to where `written` put it, each image as
// plan_rebind says.
void rebind_list(const RebindHooks& hooks, const WrittenList& written, const RewriteDone& done);

// ---- the save entry ----------------------------------------------------------------------------

// What a save asks of the bindings, each only when the save gets there.
struct SaveHooks {
    // Whether an array handed out differs from what the session last saved of it (a costly
    // look: the arrays are hashed): asked only when no pending edit decided the save already.
    std::function<bool()> array_changed;
    // What a rewrite asks of the slots it writes (write_list).
    ListHooks list;
    // What a refused step of a rewrite says became of the edits (RewriteHooks::unsaved).
    std::function<std::string(bool patched)> unsaved;
    RewriteDisk disk;
    // The patches' sync, on its own or as a rewrite's first step, restamped these cards: the
    // HDU objects that patched show them.
    std::function<void(const SyncDone& synced)> show_synced;
    // Once a rewrite's new file is in place: the slot list and the objects rebound to it
    // (rebind_list). What fails or throws here gives the edits back, so that the next save
    // rewrites again.
    RebindHooks rebind;
};

// The save of a file object's file `path` (mode "update"; nothing otherwise), the one entry of
// flush() and close(): what is pending in its session decides (plan_save) between nothing, the
// sync of the patches written in place (sync_in_place) and a rewrite (rewrite_file) followed
// by the rebinding, stamping sums into every HDU when `checksums`; a rewrite writes the list
// through write_list, asking the slots what `hooks.list` answers. The caller holds `op`
// throughout, so that no other operation of the file falls between the look at what is
// pending, the rewrite and the rebinding.
Result<SaveAction> save_file(UpdateSession::Operation& op, const std::string& path, bool checksums,
                             const SaveHooks& hooks);

// A rewrite of the file whatever is pending (writeto onto the file's own path), followed by
// the rebinding, as save_file runs one. It takes the pending edits: once it got through,
// nothing is left for the next save.
Result<void> rewrite_and_rebind(UpdateSession::Operation& op, const std::string& path,
                                bool checksums, const SaveHooks& hooks);

}  // namespace vexlo
