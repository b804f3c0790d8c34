#include "hdu/update_save.hpp"

#include <functional>
#include <optional>
#include <utility>

#include "hdu/update_plan.hpp"
#include "util/try.hpp"

namespace vexlo {

namespace {

using LentTurn = Lent<UpdateSession::Operation, UpdateSession::Turn>;

// A refused step's error, with what became of the edits (`unsaved`, built only now that the
// step failed, and once the updater is given back: the account asks the bindings) after "; ".
Error with_unsaved(Error error, const std::string& unsaved) {
    if (!unsaved.empty()) error.msg += "; " + unsaved;
    return error;
}

// The patches written in place synced under the writer turn `turn`; a file changed by another
// writer is refused with `unsaved()` as the account of the edits.
template <class Unsaved>
Result<SyncDone> sync_under_turn(UpdateSession& session, LentTurn& turn, const Unsaved& unsaved) {
    SyncDone done;
    Result<void> same;
    {
        auto up = lend_updater(*turn);
        same = blocking([&] { return up->check_not_replaced({}); });
        if (same) {
            VEXLO_ASSIGN_OR_RETURN(done.restamped, blocking([&] { return sync_patches(*up, {}); }));
            done.generation = up->generation();
        }
    }
    if (!same) return fail(with_unsaved(std::move(same.error()), unsaved()));
    // Patches run under the operation lock the caller holds: none came in since the sync.
    session.note_synced();
    return done;
}

// Step 1: the patches written in place synced.
Result<void> sync_first(UpdateSession& session, LentTurn& turn, const RewriteHooks& hooks,
                        RewriteDone& done) {
    const bool patched = session.has_patches();
    VEXLO_ASSIGN_OR_RETURN(SyncDone synced,
                           sync_under_turn(session, turn, [&] { return hooks.unsaved(patched); }));
    done.synced_generation = synced.generation;
    done.restamped = std::move(synced.restamped);
    return {};
}

using WriteSlots = std::function<Result<void>(FitsWriter& writer, BufWriter& out)>;

// Step 2: the new file written beside its target through `write_slots`, and forced to disk
// when its durability asks.
Result<void> write_beside(ReplacingFile& file, bool checksums, const WriteSlots& write_slots,
                          const RewriteDisk& disk) {
    {
        BufWriter out = file.writer();
        FitsWriter writer = FitsWriter::borrowing(out, 0, checksums);
        VEXLO_TRY(write_slots(writer, out));
        // What is left in the buffer, written as the slots' own bytes were: a pipe may block.
        VEXLO_TRY(blocking([&] { return std::move(writer).finish(); }));
    }
    return blocking([&] { return disk.sync(file); });
}

// Step 3: the new file reopened before it replaces anything, and with `for_update` opened for
// patching too; the descriptors stay valid through the rename. Its scan is named `path`, its
// name once renamed into place.
struct Reopened {
    std::shared_ptr<const FitsFile> fresh;
    std::optional<FitsUpdater> updater;
};
Result<Reopened> reopen_written(const ReplacingFile& file, const std::string& path, bool for_update,
                                const RewriteDisk& disk) {
    const std::string& written = file.writing_path();
    VEXLO_ASSIGN_OR_RETURN(FitsFile scanned,
                           blocking([&] { return FitsFile::open(written, true); }));
    scanned.path = path;
    Reopened out;
    out.fresh = std::make_shared<const FitsFile>(std::move(scanned));
    if (for_update) {
        VEXLO_ASSIGN_OR_RETURN(FitsUpdater opened,
                               blocking([&] { return disk.open_updater(written, *out.fresh); }));
        out.updater.emplace(std::move(opened));
    }
    return out;
}

// Step 5: the rename (the directory forced to disk after it when the file was).
Result<void> rename_into_place(ReplacingFile& file, const RewriteDisk& disk) {
    return blocking([&] { return disk.commit(file); });
}

// Whether another writer changed the file object's own file (mode "update") since it last
// looked. A file that cannot be looked at counts as changed: its arrays are then written from
// memory, which is always right.
bool own_file_changed(UpdateSession::Operation& op) {
    UpdateSession* session = op.session();
    if (session == nullptr || !session->updating()) return false;
    return !lend_updater(op)->check_not_replaced({}).has_value();
}

// Whether `target` is another name of the file object's own file (a hard link of it, mode
// "update"), and if so whether another writer left that file as the object last saw it.
struct OwnName {
    bool own = false;
    bool unchanged = false;
};
OwnName names_own_file(UpdateSession::Operation& op, const std::string& target) {
    UpdateSession* session = op.session();
    if (session == nullptr || !session->updating()) return {};
    const Result<std::optional<FileIdentity>> named = path_identity(target);
    auto up = lend_updater(op);
    if (!named || !*named || **named != up->identity()) return {};
    return {true, up->check_not_replaced({}).has_value()};
}

}  // namespace

Result<SyncDone> sync_in_place(UpdateSession::Operation& op) {
    UpdateSession* session = op.session();
    if (session == nullptr || !session->updating() || !session->has_patches()) return SyncDone{};
    LentTurn turn = lend_writer_turn(op);
    return sync_under_turn(*session, turn, [] { return unsaved_account({}); });
}

Result<WrittenCopy> write_copy(UpdateSession::Operation& op, const std::string& target,
                               const CopyHow& how, const ListHooks& list) {
    const bool own_changed = own_file_changed(op);
    const UpdateSession* session = op.session();
    const bool for_update = how.to_adopt && session != nullptr && session->updating();
    // Opening a pipe waits for its reader.
    Result<ReplacingFile> made =
        blocking([&] { return ReplacingFile::create(target, true, how.durability); });
    if (!made) {
        return fail(
            with_unsaved(std::move(made.error()),
                         "nothing was written there, and this file object keeps its edits"));
    }
    ReplacingFile file = std::move(*made);
    WrittenCopy copy;
    VEXLO_TRY(write_beside(
        file, how.checksums,
        [&](FitsWriter& writer, BufWriter& out) -> Result<void> {
            VEXLO_ASSIGN_OR_RETURN(copy.written, write_list(list, own_changed, writer, out));
            return {};
        },
        how.disk));
    // A device or a pipe, written directly, is not read back: there is no rename to keep back,
    // and reading it would take what someone else reads or block on it.
    if (file.writes_beside() || for_update) {
        VEXLO_ASSIGN_OR_RETURN(Reopened reopened,
                               reopen_written(file, target, for_update, how.disk));
        copy.fresh = std::move(reopened.fresh);
        copy.updater = std::move(reopened.updater);
    }
    const OwnName own_name = names_own_file(op, target);
    VEXLO_TRY(rename_into_place(file, how.disk));
    // The rename took that name from the own file: its own doing, not another writer's.
    if (own_name.own) lend_updater(op)->note_own_unlink(own_name.unchanged);
    return copy;
}

RewriteDone adopt_written_file(UpdateSession::Operation& op, WrittenCopy&& copy) {
    UpdateSession* session = op.session();
    RewriteDone done;
    if (session == nullptr || !session->updating() || !copy.updater) return done;
    LentTurn turn = lend_writer_turn(op);
    done.fresh = std::move(copy.fresh);
    auto up = lend_updater(*turn);
    up->rebind(std::move(*copy.updater));
    done.generation = up->generation();
    // What was patched into the deleted file is in the copy written: nothing is left to sync.
    session->note_synced();
    return done;
}

Result<RewriteDone> rewrite_file(UpdateSession::Operation& op, const std::string& path,
                                 bool checksums, const RewriteHooks& hooks) {
    UpdateSession* session = op.session();
    GiveBackEdits give_back{session};
    const bool updating = session != nullptr && session->updating();
    RewriteDone done;
    // Held from the sync to the end: no other rewrite, append or patch of the file in this
    // process falls between.
    std::optional<LentTurn> turn;
    if (updating) {
        turn.emplace(op, std::move(op).writer_turn());
        VEXLO_TRY(sync_first(*session, *turn, hooks, done));
    }

    // Step 2: the new file beside the old one, on disk.
    Result<ReplacingFile> made = ReplacingFile::create(path, true, Durability::Synced);
    // The patches are synced: what the refusal leaves unsaved is the rest.
    if (!made) return fail(with_unsaved(std::move(made.error()), hooks.unsaved(false)));
    ReplacingFile file = std::move(*made);
    VEXLO_TRY(write_beside(file, checksums, hooks.write_slots, hooks.disk));

    // Step 3: reopened before it replaces anything.
    VEXLO_ASSIGN_OR_RETURN(Reopened reopened, reopen_written(file, path, updating, hooks.disk));
    done.fresh = std::move(reopened.fresh);
    FileLock held;
    if (updating) {
        // Step 4: the last look at the old file, its lock held to the rename. The generation
        // moves on with it, so that a patch after the save (renamed over the old file, or
        // refused for another writer's change) falls back to the array; a save refused before
        // it left the file the patches bind to as it was.
        Result<FileLock> locked = [&] {
            auto up = lend_updater(**turn);
            up->bump_generation();
            return blocking([&] { return up->lock_unchanged({}); });
        }();
        if (!locked) return fail(with_unsaved(std::move(locked.error()), hooks.unsaved(false)));
        held = std::move(*locked);
    }

    // Step 5: the rename, then the updater follows the file.
    VEXLO_TRY(rename_into_place(file, hooks.disk));
    held = FileLock();
    if (updating) {
        auto up = lend_updater(**turn);
        up->rebind(std::move(*reopened.updater));
        done.generation = up->generation();
    }
    give_back.done = true;
    return done;
}

void rebind_list(const RebindHooks& hooks, const WrittenList& written, const RewriteDone& done) {
    const std::size_t n = written.routes.size();
    const std::vector<const void*>& images = written.images;
    const Relisting relist = plan_relisting(images, written.padded);
    hooks.relist(relist, done);
    for (std::size_t i = 0; i < n; ++i) {
        const std::optional<Route> route = written.routes[i];
        if (!route) continue;  // never built: the relaid list reads it from the new file
        const std::size_t index = relist.index[i];
        if (images[i] == nullptr) {
            hooks.rebind_other(i, index, done);
            continue;
        }
        RebindFacts facts = hooks.facts(i, index, done);
        facts.kept_compressed = route == Route::KeepCompressed;
        // An image written into more than one place patches into none of them.
        facts.several_places = relist.places[i] > 1;
        const bool stored_copied = route == Route::CopyStored || route == Route::StoredBehindHeader;
        hooks.rebind_image(i, plan_rebind(facts), index, stored_copied, done);
    }
}

Result<void> rewrite_and_rebind(UpdateSession::Operation& op, const std::string& path,
                                bool checksums, const SaveHooks& hooks) {
    // The rewrite saves every pending edit: they are its own from here, and given back when it
    // fails, so that a later save has nothing left to do (writeto onto the own path).
    if (UpdateSession* session = op.session()) session->take_edits();
    WrittenList written;
    RewriteHooks rewrite{.write_slots = [&](FitsWriter& writer, BufWriter& out) -> Result<void> {
                             VEXLO_ASSIGN_OR_RETURN(written,
                                                    write_list(hooks.list, false, writer, out));
                             return {};
                         },
                         .unsaved = hooks.unsaved,
                         .disk = hooks.disk};
    VEXLO_ASSIGN_OR_RETURN(const RewriteDone done, rewrite_file(op, path, checksums, rewrite));
    GiveBackEdits give_back{op.session()};
    hooks.show_synced(SyncDone{done.synced_generation, done.restamped});
    rebind_list(hooks.rebind, written, done);
    give_back.done = true;
    return {};
}

Result<SaveAction> save_file(UpdateSession::Operation& op, const std::string& path, bool checksums,
                             const SaveHooks& hooks) {
    UpdateSession* session = op.session();
    if (session == nullptr || !session->updating()) return SaveAction::Nothing;
    SaveFacts facts{.closed = session->is_closed(), .modified = session->take_edits()};
    facts.patched = session->has_patches();
    // The arrays are hashed only when nothing else has decided yet.
    if (!facts.closed && !facts.modified) facts.array_changed = hooks.array_changed();
    const SaveAction action = plan_save(facts);
    switch (action) {
        case SaveAction::Nothing:
            break;
        case SaveAction::Sync: {
            VEXLO_ASSIGN_OR_RETURN(const SyncDone synced, sync_in_place(op));
            hooks.show_synced(synced);
            break;
        }
        case SaveAction::Rewrite:
            VEXLO_TRY(rewrite_and_rebind(op, path, checksums, hooks));
            break;
    }
    return action;
}

}  // namespace vexlo
