// The update session of one file object: what it has open for patching, what is dirty, and
// the locks that order its operations, the way a database pager owns what is on disk and what
// is dirty for its connection. Every file object has one; only one opened for update has an
// updater in it. The bindings hand in, once for the process (set_session_hooks), how a thread
// waits for a lock (they let go of the interpreter lock, since the holder may need it to
// finish) and what a misuse of a guard does.
//
// Maintainer's note: a change to how a file object locks goes here, in this header and its
// .cpp, and nowhere else. The order below is the only one. Each lock is reached only through
// the guard of the lock above it (UpdateSession -> Operation -> Turn -> UpdaterAccess), and a
// guard is made only by giving up the guard above it: for good (`std::move(op).writer_turn()`),
// or lent for the life of the guard below (`lend_writer_turn(op)`, `lend_updater(turn)`),
// which leaves it empty until the guard below ends and gives it back. So while a lock is held
// no guard above it is at hand to take a lock above it again or out of order: the methods
// that go down are `&&`-qualified and the guards cannot be copied, which the C++ tests check
// at compile time. A guard used after it was given up holds nothing, and its methods report a
// misuse (through the hooks) instead of waiting on a lock its own thread holds. Code elsewhere
// never names the mutexes. A new lock gets its level in the list and a guard that only the
// guard above it hands out.
//
// Lock order, outermost first:
//   1. operation    UpdateSession::operation(). Recursive, one per file object: a method call
//                   on the file or on one of its objects holds it from start to end, so that
//                   threads sharing a file see its operations one after another.
//   2. writer turn  Operation::writer_turn(). One per file on disk, for the whole process
//                   (io/writer_turn.hpp): held by a rewrite, a patch or a sync of the file.
//   3. updater      Operation::updater() or Turn::updater(): the updater's records,
//                   generation and read-write descriptor (mode "update" only).
// Beneath these lie the leaf locks of the bindings, each taken alone (a file object's slot
// list, a header, an image's array cache). Every wait goes through the handed-in wait.
//
// The operation lock is recursive, so the types cannot see one thing: code holding the
// updater must not call back into the file object, which would take the operation again and
// then the updater through a new guard.
//
// No thread waits for an operation while it holds another. A patch through an image that was
// put into another file object is an operation of both files: lock_operations() takes the two
// together, the session at the lower address first, so two threads patching across the same
// pair in opposite roles cannot each hold one and wait for the other.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hdu/checksum.hpp"
#include "hdu/image_patch.hpp"
#include "hdu/update_plan.hpp"
#include "io/file.hpp"
#include "io/updater.hpp"
#include "io/writer_turn.hpp"

namespace vexlo {

// What the bindings hand a session: how to wait for a lock held elsewhere (`around_wait` runs
// `block`, a blocking call, letting go of whatever the holder may need meanwhile; none: block
// as is) and what a guard used after it was given up, or outside update mode, does instead of
// taking a lock (it must not return: the bindings raise; with none the process stops, as for
// any broken invariant).
struct SessionHooks {
    void (*around_wait)(void* ctx, void (*block)(void*)) = nullptr;
    void (*misuse)(const char* what) = nullptr;

    // Runs `block` as `around_wait` says.
    template <class F>
    void wait(F&& block) const {
        if (around_wait == nullptr) {
            block();
            return;
        }
        using Fn = std::remove_reference_t<F>;
        around_wait(static_cast<void*>(&block), [](void* c) { (*static_cast<Fn*>(c))(); });
    }
};

// Sets the hooks every session uses from then on; called once, before any session exists.
void set_session_hooks(SessionHooks hooks);
const SessionHooks& session_hooks();

// The result of `step`, a blocking step of a save (a sync, an open, a copy, the rename), run
// through the session hooks' wait.
template <class F>
auto blocking(F&& step) -> decltype(step()) {
    std::optional<decltype(step())> out;
    session_hooks().wait([&] { out.emplace(step()); });
    return std::move(*out);
}

// What an array held at one moment, without a copy of it: a digest of its bytes in C order,
// with its shape and its element type (byte order included, as the bindings spell it).
struct ArrayDigest {
    std::uint64_t bytes = 0;
    std::vector<std::int64_t> shape;
    std::string dtype;
    bool operator==(const ArrayDigest&) const = default;
};

// The digest of an array's bytes (ArrayDigest::bytes), by chunks as digest64 takes them
// (util/digest), over the cores: a save that compares a large array hashes it whole. A read
// takes it on the way instead (read_image_into).
Result<std::uint64_t> array_bytes_digest(ByteSpan bytes);

// A lazily read image's binding to its file's updater, kept in the session's record of the
// image: HDU `hdu_index` of the updater's file as it held it at `generation`. Stale once the
// updater's generation has moved on (a list edit, a rewrite or close), and a patch through it
// then falls back to the in-memory array. Which scan of the file the image reads its stored
// pixels from is the image's own record, not this one.
struct PatchBinding {
    std::size_t hdu_index = 0;
    std::uint64_t generation = 0;
    // The image as the file held it at that generation; none when it takes no patch.
    std::optional<PatchTarget> target;
};

// The binding of HDU `index` of `file`, the scan of the updater's file at `generation`, for an
// image whose header there is `header`: with its target when it is an image a patch can write
// into (patch_target), else with none.
PatchBinding patch_binding(const FitsFile& file, std::size_t index, std::uint64_t generation,
                           const Header& header);
// The same, with the header as `file` holds it (none that parses: no target).
PatchBinding patch_binding(const FitsFile& file, std::size_t index, std::uint64_t generation);

// How many edits an HDU's header took, and whether one is under way. A session records the
// count at which its file stores the header (UpdateSession::note_header_stored), and a save
// shows the header it wrote only while the count is still the one it took before copying it
// (unchanged_since). Only an edit's mark moves it (EditMark, below).
class EditCount {
  public:
    // The edits ended so far.
    std::uint64_t now() const { return ended_.load(); }
    // Whether no edit is under way and none ended since the count read `taken`. Asked under the
    // lock the edits change the header under, it tells whether what was copied at `taken` is
    // what the header holds.
    bool unchanged_since(std::uint64_t taken) const {
        // Read in the order opposite to the one an edit ends in (the count moved on, then no
        // longer under way): an edit seen ended is seen counted.
        return under_way_.load() == 0 && ended_.load() == taken;
    }

  private:
    friend class EditMark;
    std::atomic<std::uint64_t> ended_{0};
    std::atomic<std::uint64_t> under_way_{0};
};

class UpdateSession : public std::enable_shared_from_this<UpdateSession> {
  public:
    class Operation;
    class Turn;
    template <class Above>
    class UpdaterAccess;

    // How a wait goes: through the handed-in wait, or plain, by a caller that already let go of
    // what the handed-in wait would.
    enum class Wait : std::uint8_t { Handed, Plain };

    // A file opened read-only, or one made in memory: no updater.
    UpdateSession() = default;
    // Mode "update", over the updater opened on the file.
    explicit UpdateSession(FitsUpdater updater) : updater_(std::move(updater)) {}

    // ---- what is pending ----
    // An edit only a rewrite saves (a header, an HDU-list or a `data` assignment edit, and one
    // a failed save gives back): the next save rewrites the file. With none, a save still
    // compares the arrays handed out with what they were when read or last saved.
    void note_edit() { modified_.store(true); }
    // A save begins: the edits pending until now are its own (a failed one gives them back
    // with note_edit()).
    bool take_edits() { return modified_.exchange(false); }
    // Whether edits are pending, without taking them (a writeto onto the own path asks).
    bool has_edits() const { return modified_.load(); }
    // A section patch was written into the file in place: the next save syncs it.
    void note_patch() { patched_.store(true); }
    bool has_patches() const { return patched_.load(); }
    // The patches written so far are on disk.
    void note_synced() { patched_.store(false); }
    bool is_closed() const { return closed_.load(); }

    bool updating() const { return updater_.has_value(); }

    // A list edit (an HDU appended, inserted, replaced or deleted): an edit pending, and every
    // patch binding made before is stale (the updater's generation moves on), so that a patch
    // through an image falls back to its array until a rewrite binds it again.
    void note_list_edit();

    // The handle is closed, whatever its save did: nothing is pending or saved any more, every
    // patch binding is stale, and the updater's file is closed once an operation in flight
    // ends, so that nothing holds the file open for writing, whatever HDU objects still share
    // this session.
    void close();

    // Takes the operation lock for one operation of the file.
    Operation operation(Wait wait = Wait::Handed);

    // ---- per image, the record of what this session's file holds of it ----
    // An image is named by an object it shares with all its views (the bindings' array
    // cache); a record goes with the image, one per image and session. An image put into two
    // files is saved by each on its own: what one of them wrote says nothing of the other.
    // The sessions that have a record of an image are the files that hold it (it was read
    // from them or put into them): a patch written into one of them leaves the others to save
    // it (holders()). The bindings read the record and keep no copy of it.
    //
    // What this session's file holds of an image: the array of `digest`; or the image's own
    // array (`own_array`), whose digest the image keeps itself (see below); or, for an image
    // whose array was not in memory, the pixels stored as HDU `index` of `source_file` then
    // (`stored`); or, with none of these, no pixels. Where the save copied the image's stored
    // pixels, `held` is the file it wrote, which holds them as HDU `held_index`: while the
    // image is unchanged, a later save copies them from there, never again from a file that
    // another writer may have changed since.
    //
    // An image keeps one digest of its own beside its array: its array as handed out or as
    // last saved into the file it reads from. It cannot live here, since an image that no
    // session saved needs it too (decoded from a file object opened read-only, or read and not
    // saved yet). The session whose file the image reads from, once it saved the array there
    // (a rewrite it reads from, a patch), records `own_array` instead of a copy of that digest,
    // so there is one digest to keep; `digest` is for a file the image does not read from.
    struct Saved {
        std::optional<ArrayDigest> digest;
        bool own_array = false;
        bool stored = false;
        std::weak_ptr<const void> source_file;
        std::size_t index = 0;
        std::weak_ptr<const FitsFile> held;
        std::size_t held_index = 0;
    };
    // An HDU's header is held through the same registry, keyed by the header's shared record
    // (hold_shared): it tells which files an edit of it is pending for (note_edit_by_holders,
    // held_elsewhere below), with no list kept beside the header.
    //
    // Records that this session's file holds `image`, with nothing saved or bound yet; one
    // taken from another file (put into this file object from there) with that file's record
    // of what its holders last saw of it, `taken_from`, which only that file's own writes move
    // on: every read of the image's stored bytes for this file checks the file against it.
    void hold(const std::shared_ptr<const void>& image,
              std::shared_ptr<const SeenStamp> taken_from = nullptr);
    // Records that this session's file holds `held`, a part of an HDU with no record of its
    // own (its header): in the registry of holders alone, as cheaply as a list beside it.
    void hold_shared(const std::shared_ptr<const void>& held);
    // This session's file object no longer lists `held` (an image, or a header held through
    // hold_shared): its record and its place among the holders go at once, so that it neither
    // counts as a holder of what it dropped nor saves, checks or rebinds for it. Nothing when
    // it did not hold it.
    void let_go(const std::shared_ptr<const void>& held);
    // What this session took `image` from (see hold); none for an image of its own file, one
    // built in memory, or one it does not hold.
    std::shared_ptr<const SeenStamp> taken_from(const std::shared_ptr<const void>& image) const;
    // The sessions holding `image`, in the order they took it up.
    static std::vector<std::shared_ptr<UpdateSession>> holders(
        const std::shared_ptr<const void>& image);

    // Notes what this session's file now holds for `image`.
    void note_saved(const std::shared_ptr<const void>& image, Saved saved);
    // What this session last saved for `image`; none when it never saved it.
    std::optional<Saved> saved(const std::shared_ptr<const void>& image) const;
    // Forgets what this session saved for `image`: the image changed through another file
    // (a patch written there), so what this file holds of it is no longer the image. The file
    // still holds the image.
    void forget_saved(const std::shared_ptr<const void>& image);

    // Where an image read lazily from this session's file lies in it, which a patch through
    // any view of the image writes into (see PatchBinding); a rewrite that moves the image
    // rebinds it here. None for an image that was never read from this file.
    void bind(const std::shared_ptr<const void>& image, PatchBinding binding);
    std::optional<PatchBinding> binding(const std::shared_ptr<const void>& image) const;
    // The file no longer holds the image's stored pixels (a rewrite wrote its array in
    // another type or shape): a patch has nowhere to go, and the record keeps no binding.
    void unbind(const std::shared_ptr<const void>& image);

    // ---- per HDU header, whether this session's file stores it as shown ----
    // Whether an HDU's header changed is kept from the edits themselves: a header (its shared
    // record) carries a count of its edits (EditCount, below), and the session records the
    // count at which its file stored the header as shown (read from there, or written there by
    // its rewrite). A later edit, by any holder, moves the count on, so that the record no
    // longer speaks for it. What only shows the file's cards (sums restamped, sums another
    // holder stamped) is no edit. A save takes a header whose record holds, in an unchanged
    // own file, as stored without comparing bytes; without a record (taken from elsewhere, or
    // edited) it compares.
    void note_header_stored(const std::shared_ptr<const void>& header, std::uint64_t edits);
    // Whether the session's record says its file stores `header` as `edits` counts it now:
    // false when there is no record, a later edit came, or one is under way.
    bool header_stored(const std::shared_ptr<const void>& header, const EditCount& edits) const;

    // Locks `mutex` (one of the locks above, or a leaf lock of the bindings), waiting as
    // `wait` says on contention.
    template <class Mutex>
    static std::unique_lock<Mutex> lock(Mutex& mutex, Wait wait = Wait::Handed) {
        std::unique_lock<Mutex> held(mutex, std::try_to_lock);
        if (held.owns_lock()) return held;
        if (wait == Wait::Handed) {
            session_hooks().wait([&] { held.lock(); });
        } else {
            held.lock();
        }
        return held;
    }

  private:
    std::atomic<bool> modified_{false};
    std::atomic<bool> patched_{false};
    std::atomic<bool> closed_{false};

    struct Entry {
        std::weak_ptr<const void> image;
        std::optional<Saved> saved;
        std::optional<PatchBinding> binding;
        std::shared_ptr<const SeenStamp> taken_from;
        // A header's: the count of its edits at which this session's file stored it.
        std::optional<std::uint64_t> header_stored_at;
    };
    // The entry of `image`, made when missing (then `made` is set); entries_mutex_ held.
    Entry& entry(const std::shared_ptr<const void>& image, bool& made);
    // Makes the entry of `image` known to holders() once made; entries_mutex_ not held. With
    // `unless_listed`, nothing when this session is listed already.
    void note_holding(const std::shared_ptr<const void>& image, bool made,
                      bool unless_listed = false);

    // A leaf lock: taken alone, for the entries only (never with the registry of holders).
    mutable std::mutex entries_mutex_;
    // Keyed by the image's address and checked against its owner, since a dead image's
    // address may be taken again: a save binds and looks up every image of a file, so one
    // look-up must not cost the number of images.
    std::unordered_map<const void*, Entry> entries_;
    // The number of entries after the last sweep of dead images: the next sweep comes once
    // they have doubled, so that sweeping costs a constant share of the insertions.
    std::size_t swept_ = 0;
    std::recursive_mutex operation_;
    std::mutex updater_mutex_;
    // Set at construction, never replaced; its file is closed by close().
    std::optional<FitsUpdater> updater_;
};

// The operation lock, held while this lives. An empty one (no session, or given up to a guard
// below) holds nothing.
class UpdateSession::Operation {
  public:
    Operation() = default;
    // The guard moved from is left empty: no lock and no session to take the next lock from.
    Operation(Operation&& other) noexcept
        : session_(std::exchange(other.session_, nullptr)), lock_(std::move(other.lock_)) {}
    Operation& operator=(Operation&& other) noexcept {
        session_ = std::exchange(other.session_, nullptr);
        lock_ = std::move(other.lock_);
        return *this;
    }

    UpdateSession* session() const { return session_; }

    // The writer turn of the file the updater has open (mode "update" only), which holds this
    // operation from now on.
    Turn writer_turn(Wait wait = Wait::Handed) &&;
    // The updater, locked (mode "update" only), which holds this operation from now on.
    UpdaterAccess<Operation> updater(Wait wait = Wait::Handed) &&;

  private:
    friend class UpdateSession;
    UpdateSession* session_ = nullptr;
    std::unique_lock<std::recursive_mutex> lock_;
};

// The writer turn of the session's file, held while this lives, with the operation it was
// taken in.
class UpdateSession::Turn {
  public:
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&&) noexcept = default;

    UpdateSession* session() const { return operation_.session(); }

    // The updater, locked, which holds this turn from now on.
    UpdaterAccess<Turn> updater(Wait wait = Wait::Handed) &&;
    // Gives the turn back and the operation to the caller.
    Operation release() &&;

  private:
    friend class UpdateSession::Operation;
    Turn() = default;
    Operation operation_;  // declared first: released last
    WriterTurn turn_;
};

// The updater, its mutex held while this lives, with the guard it was taken through.
template <class Above>
class UpdateSession::UpdaterAccess {
  public:
    UpdaterAccess(UpdaterAccess&&) noexcept = default;
    UpdaterAccess& operator=(UpdaterAccess&&) noexcept = default;

    FitsUpdater& operator*() const { return *above_.session()->updater_; }
    FitsUpdater* operator->() const { return &**this; }

    // Unlocks the updater and gives the guard above back to the caller.
    Above release() && {
        lock_ = {};
        return std::move(above_);
    }

  private:
    friend class UpdateSession::Operation;
    friend class UpdateSession::Turn;
    UpdaterAccess(Above&& above, Wait wait);
    Above above_;  // declared first: released last
    std::unique_lock<std::mutex> lock_;
};

// A guard made from the guard above it, lent for as long as this lives: the guard above is
// empty meanwhile and whole again afterwards. `*` and `->` reach the guard below, or, for the
// updater's, the updater itself.
template <class Above, class Lower>
class Lent {
  public:
    Lent(Above& above, Lower&& lower) : above_(&above), lower_(std::move(lower)) {}
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    ~Lent() { *above_ = std::move(lower_).release(); }

    decltype(auto) operator*() {
        if constexpr (requires { *lower_; }) {
            return *lower_;
        } else {
            return (lower_);
        }
    }
    auto operator->() { return &**this; }

  private:
    Above* above_;
    Lower lower_;
};

// The writer turn, lent `op` until it ends.
Lent<UpdateSession::Operation, UpdateSession::Turn> lend_writer_turn(
    UpdateSession::Operation& op, UpdateSession::Wait wait = UpdateSession::Wait::Handed);

// The updater, locked and lent `above` (an operation or a turn) until it ends.
template <class Above>
Lent<Above, UpdateSession::UpdaterAccess<Above>> lend_updater(
    Above& above, UpdateSession::Wait wait = UpdateSession::Wait::Handed) {
    return {above, std::move(above).updater(wait)};
}

// The operation lock of `session`; an empty operation without one (an object that belongs to
// no file opened for update).
UpdateSession::Operation lock_operation(UpdateSession* session);

// ---- what a session's record of an image says, and what a rewrite records in it ----------

// What `saved`, a session's record of what its file holds of an image, tells plan_array_check
// (ArrayFacts::saved and same_source) of an image that reads its stored pixels from HDU
// `index` of `source` (none: it reads from no file): stored pixels saved from there are the
// ones it still reads.
void saved_facts(const std::optional<UpdateSession::Saved>& saved,
                 const std::shared_ptr<const void>& source, std::size_t index, ArrayFacts& facts);

// What a rewrite knows of an image it wrote as HDU `index` of `written`, once rebound as
// `what` (plan_rebind) says.
struct RewrittenImage {
    Rebind what = Rebind::Nothing;
    // The digest of the array the save saw and wrote: none when it was not in memory, or
    // when it was taken as the image's own instead (`own_array`).
    std::optional<ArrayDigest> digest;
    // The array the save saw and wrote is the image's own now (rewrite_saves_own_array, and
    // the image's own record took it): the record says so rather than copy its digest.
    bool own_array = false;
    // Where the image reads its stored pixels after the rebind; none: from no file.
    std::shared_ptr<const void> source_file;
    std::size_t source_index = 0;
    // The rewrite copied the image's stored pixels into the new file.
    bool stored_copied = false;
    std::shared_ptr<const FitsFile> written;
    std::size_t index = 0;
};

// Whether the array a rewrite wrote also counts as saved in the image's own record of its
// array (the bindings' array cache): it reads from the new file, or from no file any more. An
// image that keeps reading from another file is saved by the rewriting session only: what
// that file holds of it is still what it held.
bool rewrite_saves_own_array(Rebind what);

// What the rewriting session records as saved of the image: its array as the save saw it (or
// that its own array is saved); not in memory, its stored pixels where they lie now; and where it
// copied them, the file it wrote, which later saves copy them from while the image is unchanged.
// None: the session records nothing (an image not rebound, or kept compressed).
std::optional<UpdateSession::Saved> saved_by_rewrite(const RewrittenImage& image);

// A patch was written into the file of `written` only (none: the image changed in memory):
// every other session holding `image` forgets what it saved of it and saves it next time.
void mark_other_holders(const std::shared_ptr<const void>& image, const UpdateSession* written);

// `held` (an image or an HDU's header) was edited: every session holding it has an edit
// pending, which only a rewrite saves.
void note_edit_by_holders(const std::shared_ptr<const void>& held);

// Whether a session other than `own` whose file object is not closed holds `held` too.
bool held_elsewhere(const std::shared_ptr<const void>& held, const UpdateSession* own);

// The rewrite by `rewriting` copied the stored pixels of `image` from HDU `before_index` of
// `before` into HDU `now_index` of `now`. The other sessions that saved those stored pixels
// (its array not in memory) find them unchanged there: their records follow the pixels, so
// that they still take the image as unchanged and copy it from the file they hold, never from
// the new file once another writer changes it.
void follow_copied_pixels(const std::shared_ptr<const void>& image, const UpdateSession* rewriting,
                          const std::shared_ptr<const void>& before, std::size_t before_index,
                          const std::shared_ptr<const void>& now, std::size_t now_index);

// Which objects show the cards a sync restamped: per object, its patch binding to the
// session's file (none for an object not bound there), and the cards of its HDU when it was
// bound at `generation`, the generation whose patches the sync made durable (the objects that
// patched); null for every other. Linear in the objects and the cards.
std::vector<const RestampedCards*> restamped_shown(
    std::span<const std::optional<PatchBinding>> bindings, std::uint64_t generation,
    std::span<const RestampedCards> restamped);

// The operation locks of two file objects, taken together in the fixed order above.
struct OperationPair {
    UpdateSession::Operation first;   // of `first`
    UpdateSession::Operation second;  // of `second`; empty when it is `first` or none
};
OperationPair lock_operations(UpdateSession* first, UpdateSession* second);

// ---- an edit of what several file objects hold ---------------------------------------------
//
// An HDU's header may be held by several file objects (read from one, put into others, the
// first one closed or not), and an edit of it, through whichever object it was reached, is an
// operation of every one of them: each holder's save comes wholly before it or wholly after
// it, never between its first change and its last, so that the header a save copies is the
// one it shows afterwards. The edit holds the operation lock of every session holding the
// header (SharedEdit), and marks each one pending as it begins and again as it ends
// (EditMark): a save that took the first mark (the same thread's, within the edit, or one of a
// file object that took the header up after the locks were taken) leaves the second for the
// next save. The count of the header's edits moves on as the edit ends, and only there.

// The operation locks an edit of `held` holds: those of every session holding it and of `own`,
// the file object it was reached through (none: none), taken in address order like
// lock_operations, and taken again with any session that took `held` up while they were waited
// for. An edit of something no file object holds takes none.
class SharedEdit {
  public:
    SharedEdit(const SharedEdit&) = delete;
    SharedEdit& operator=(const SharedEdit&) = delete;
    SharedEdit(SharedEdit&&) noexcept = default;
    SharedEdit& operator=(SharedEdit&&) noexcept = default;

    static SharedEdit lock(std::shared_ptr<const void> held, std::shared_ptr<UpdateSession> own);

  private:
    friend class EditMark;
    SharedEdit() = default;
    std::shared_ptr<const void> held_;
    std::shared_ptr<UpdateSession> own_;
    // Kept alive while their operations are held; the operations are released first.
    std::vector<std::shared_ptr<UpdateSession>> sessions_;
    std::vector<UpdateSession::Operation> operations_;
};

// One edit under a SharedEdit, from its mark to its end: made, the edit is under way and every
// holder (and the file object it came through) has an edit pending; gone, the header's count of
// edits moves on, every holder (one that took the header up meanwhile included) has it pending
// again, and it is no longer under way. It must end before its SharedEdit ends or moves.
class EditMark {
  public:
    EditMark(const SharedEdit& edit, EditCount& count);
    EditMark(const EditMark&) = delete;
    EditMark& operator=(const EditMark&) = delete;
    ~EditMark();

  private:
    const SharedEdit* edit_;
    EditCount* count_;
};

// For tests only: `pause` is called by every edit once it is marked (EditMark made), before
// it changes anything, so that a test can run another thread's save meanwhile; none (the
// default) stops nothing. `operation_waits_for_tests` counts the operation locks a thread found
// held by another and waited for, so that a test can tell that thread has reached its wait.
using EditPause = void (*)();
void pause_edits_for_tests(EditPause pause);
std::uint64_t operation_waits_for_tests();

}  // namespace vexlo
