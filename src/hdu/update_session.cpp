/*
 * Keeps each session's records of the images and headers its file holds, the process-wide registry
 * of which sessions hold each one, and the lock guards that order a file object's work. The calls
 * hold, bind and note_saved first write the session's entry under entries_mutex_, and then
 * register the session in the holder registry under the registry's own mutex; the two locks are
 * never held together. An edit reaches every holder through the registry: SharedEdit takes all
 * their operation locks in address order, and EditMark marks each holder pending at the edit's
 * start and again at its end. The guards go down only in one order: Operation, then Turn, then
 * UpdaterAccess.
 */
#include "hdu/update_session.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "util/digest.hpp"
#include "util/parallel.hpp"

namespace vexlo {

namespace {

// Process-wide, set by set_session_hooks and read here with no lock, so it must be set before any
// session exists.
SessionHooks hooks;

// Null by default; EditMark calls it only when a test has stored one.
std::atomic<EditPause> g_edit_pause{nullptr};
// Counts only operation locks found held by another thread; an uncontended lock adds nothing.
std::atomic<std::uint64_t> g_operation_waits{0};

// A guard given up (no session) or outside update mode takes no lock: the misuse is reported,
// and the process stops should the hook return.
void check_usable(const UpdateSession* session, const char* what) {
    // Returns only for a non-null session in update mode; otherwise the misuse hook runs, and the
    // process aborts if the hook returns or there is none.
    if (session != nullptr && session->updating()) return;
    if (hooks.misuse != nullptr) hooks.misuse(what);
    std::abort();
}

}  // namespace

// A size that digested_by_chunks rejects is hashed in one call; a larger one is hashed chunk by
// chunk in parallel, and the chunk digests are then combined together with the total size.
Result<std::uint64_t> array_bytes_digest(ByteSpan bytes) {
    if (!digested_by_chunks(bytes.size())) return digest64(bytes);
    const std::size_t n = digest_chunk_count(bytes.size());
    std::vector<std::uint64_t> chunks;
    try {
        // A failed allocation comes back as an error result instead of an exception.
        chunks.resize(n + 1);
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
    // Each worker writes only the chunk slots of its own range, so the shared vector needs no
    // lock.
    VEXLO_TRY(run_ranges(parts_for(n, 8), n, [&](std::size_t, std::uint64_t first,
                                                 std::uint64_t count) -> Result<void> {
        for (std::uint64_t k = first; k < first + count; ++k) {
            // Chunk k starts at k * kDigestChunk and the last chunk is cut short: for a size of
            // 2.5 chunks, n is 3 and chunk 2 covers the last half chunk.
            const std::size_t at = static_cast<std::size_t>(k) * kDigestChunk;
            chunks[k] = digest64(bytes.subspan(at, std::min(kDigestChunk, bytes.size() - at)));
        }
        return {};
    }));
    return digest_of_chunks(chunks, bytes.size());
}

PatchBinding patch_binding(const FitsFile& file, std::size_t index, std::uint64_t generation,
                           const Header& header) {
    // Starts with no target, so an index past the file's last HDU, or a header that patch_target
    // refuses, gives a binding that takes no patch.
    PatchBinding binding{index, generation, std::nullopt};
    if (index < file.len()) {
        Result<PatchTarget> found = patch_target(header, index, file.spans[index].data_len);
        if (found) binding.target = std::move(*found);
    }
    return binding;
}

PatchBinding patch_binding(const FitsFile& file, std::size_t index, std::uint64_t generation) {
    // For an index out of range an empty header stands in, and the overload's own bounds check
    // then leaves the binding without a target.
    const Result<Header> header =
        index < file.len() ? file.header(index) : Result<Header>(Header());
    if (!header) return PatchBinding{index, generation, std::nullopt};
    return patch_binding(file, index, generation, *header);
}

void set_session_hooks(SessionHooks given) { hooks = given; }
const SessionHooks& session_hooks() { return hooks; }

UpdateSession::Operation UpdateSession::operation(Wait wait) {
    Operation op;
    op.session_ = this;
    // Tries the lock first, so only contention is counted and goes through the handed wait; since
    // the mutex is recursive, a thread that already holds it gets it at once.
    op.lock_ = std::unique_lock(operation_, std::try_to_lock);
    if (!op.lock_.owns_lock()) {
        g_operation_waits.fetch_add(1);
        op.lock_ = lock(operation_, wait);
    }
    return op;
}

void UpdateSession::note_list_edit() {
    note_edit();
    // Takes a fresh operation and then the updater; the recursive operation lock lets a caller
    // that already holds its operation call this.
    if (updating()) operation().updater()->bump_generation();
}

// The flags are cleared before any lock is taken. The generation bump and the file close then wait
// for the operation lock, so an operation in flight finishes first. The updater itself stays, so
// updating() still reports true.
void UpdateSession::close() {
    closed_.store(true);
    modified_.store(false);
    patched_.store(false);
    if (!updating()) return;
    auto up = operation().updater();
    up->bump_generation();
    up->close_file();
}

namespace {

bool same_owner(const std::weak_ptr<const void>& a, const std::shared_ptr<const void>& b) {
    // Two pointers have the same owner when neither orders before the other. An expired weak_ptr
    // keeps its owner identity, so a new object at a reused address never matches it.
    return !a.owner_before(b) && !b.owner_before(a);
}

// The row of `image` in a map keyed by image address whose rows name their image; null when
// the row there is missing or of a dead image that had the same address.
template <class Map>
auto find_row(Map& rows, const std::shared_ptr<const void>& image)
    -> decltype(&rows.begin()->second) {
    // Shared by the session entries and the registry rows, since both are keyed by address and
    // hold the image as `image`.
    const auto found = rows.find(image.get());
    if (found == rows.end() || !same_owner(found->second.image, image)) return nullptr;
    return &found->second;
}

// Which sessions hold each image, reached from the image: the one list of them, written when
// a session makes its record of an image. Rows are found by the image's address and checked
// against its owner, since a dead image's address may be taken again.
struct HolderRow {
    std::weak_ptr<const void> image;
    std::vector<std::weak_ptr<UpdateSession>> sessions;
};

struct HolderRegistry {
    // A leaf lock: taken alone, never with a session's entries.
    std::mutex mutex;
    std::unordered_map<const void*, HolderRow> rows;
    // The number of rows after the last sweep of dead images: the next sweep comes once the
    // rows have doubled, so that sweeping costs a constant share of the insertions.
    std::size_t swept = 0;
};

// A function-local static, built on first use with thread-safe initialization.
HolderRegistry& registry() {
    static HolderRegistry r;
    return r;
}

}  // namespace

UpdateSession::Entry& UpdateSession::entry(const std::shared_ptr<const void>& image, bool& made) {
    // A hit returns at once. Sweeping happens only on a miss, once the map has grown past 2 *
    // swept_ + 64: with 100 entries left after the last sweep, the next sweep runs at 265.
    if (Entry* found = find_row(entries_, image)) return *found;
    if (entries_.size() > 2 * swept_ + 64) {
        std::erase_if(entries_, [](const auto& e) { return e.second.image.expired(); });
        swept_ = entries_.size();
    }
    // `made` is only ever set here, so callers start it at false.
    made = true;
    // A dead image's entry at the same address is replaced.
    Entry& e = entries_[image.get()];
    // Every field is reset, so a saved record or binding left by a dead image at the same address
    // does not carry over to the new one.
    e = Entry{image, std::nullopt, std::nullopt, nullptr, std::nullopt};
    return e;
}

void UpdateSession::note_header_stored(const std::shared_ptr<const void>& header,
                                       std::uint64_t edits) {
    // `made` is not used here, so this call alone never registers the session as a holder;
    // hold_shared does that.
    bool made = false;
    const std::lock_guard held(entries_mutex_);
    entry(header, made).header_stored_at = edits;
}

bool UpdateSession::header_stored(const std::shared_ptr<const void>& header,
                                  const EditCount& edits) const {
    std::optional<std::uint64_t> at;
    {
        const std::lock_guard held(entries_mutex_);
        if (const Entry* e = find_row(entries_, header)) at = e->header_stored_at;
    }
    // The recorded count is copied under the lock and compared after the lock is released.
    return at && edits.unchanged_since(*at);
}

void UpdateSession::note_holding(const std::shared_ptr<const void>& image, bool made,
                                 bool unless_listed) {
    // Only a newly made entry registers, so re-recording an image adds no second listing of this
    // session.
    if (!made) return;
    HolderRegistry& r = registry();
    const std::lock_guard held(r.mutex);
    // Same growth rule as the entries: dead images are swept once the rows pass 2 * swept + 64.
    if (r.rows.size() > 2 * r.swept + 64) {
        std::erase_if(r.rows, [](const auto& row) { return row.second.image.expired(); });
        r.swept = r.rows.size();
    }
    HolderRow& row = r.rows[image.get()];
    // A row left by a dead image at the same address is replaced with an empty one.
    if (!same_owner(row.image, image)) row = HolderRow{image, {}};
    std::erase_if(row.sessions, [](const std::weak_ptr<UpdateSession>& s) { return s.expired(); });
    // hold_shared always passes made = true, so this check is what keeps its repeated calls from
    // listing the session twice.
    if (unless_listed && std::ranges::any_of(row.sessions, [&](const auto& s) {
            return !s.owner_before(weak_from_this()) && !weak_from_this().owner_before(s);
        })) {
        return;
    }
    row.sessions.push_back(weak_from_this());
}

void UpdateSession::hold_shared(const std::shared_ptr<const void>& held) {
    note_holding(held, true, true);
}

void UpdateSession::hold(const std::shared_ptr<const void>& image,
                         std::shared_ptr<const SeenStamp> taken_from) {
    bool made = false;
    {
        const std::lock_guard held(entries_mutex_);
        Entry& e = entry(image, made);
        // A null `taken_from` leaves any stamp recorded earlier in place.
        if (taken_from) e.taken_from = std::move(taken_from);
    }
    note_holding(image, made);
}

void UpdateSession::let_go(const std::shared_ptr<const void>& held) {
    {
        // The entry goes first, under its lock, and that lock is released before the registry lock
        // is taken, so the two leaf locks never nest.
        const std::lock_guard entries(entries_mutex_);
        const auto found = entries_.find(held.get());
        if (found != entries_.end() && same_owner(found->second.image, held)) entries_.erase(found);
    }
    HolderRegistry& r = registry();
    const std::lock_guard rows(r.mutex);
    HolderRow* row = find_row(r.rows, held);
    if (row == nullptr) return;
    const std::weak_ptr<const UpdateSession> self = weak_from_this();
    // Removes this session's listing, and also any sessions that have since died.
    std::erase_if(row->sessions, [&](const std::weak_ptr<UpdateSession>& s) {
        return s.expired() || (!s.owner_before(self) && !self.owner_before(s));
    });
}

std::shared_ptr<const SeenStamp> UpdateSession::taken_from(
    const std::shared_ptr<const void>& image) const {
    const std::lock_guard held(entries_mutex_);
    const Entry* e = find_row(entries_, image);
    return e != nullptr ? e->taken_from : nullptr;
}

std::vector<std::shared_ptr<UpdateSession>> UpdateSession::holders(
    const std::shared_ptr<const void>& image) {
    std::vector<std::shared_ptr<UpdateSession>> out;
    HolderRegistry& r = registry();
    const std::lock_guard held(r.mutex);
    const HolderRow* row = find_row(r.rows, image);
    if (row == nullptr) return out;
    for (const std::weak_ptr<UpdateSession>& s : row->sessions) {
        // Sessions that have died are skipped; the rest keep the order in which they registered.
        if (std::shared_ptr<UpdateSession> session = s.lock()) out.push_back(std::move(session));
    }
    return out;
}

void UpdateSession::note_saved(const std::shared_ptr<const void>& image, Saved saved) {
    bool made = false;
    {
        const std::lock_guard held(entries_mutex_);
        // Replaces the whole previous record.
        entry(image, made).saved = std::move(saved);
    }
    note_holding(image, made);
}

std::optional<UpdateSession::Saved> UpdateSession::saved(
    const std::shared_ptr<const void>& image) const {
    const std::lock_guard held(entries_mutex_);
    const Entry* e = find_row(entries_, image);
    return e ? e->saved : std::nullopt;
}

void UpdateSession::forget_saved(const std::shared_ptr<const void>& image) {
    const std::lock_guard held(entries_mutex_);
    if (Entry* e = find_row(entries_, image)) e->saved.reset();
}

void UpdateSession::bind(const std::shared_ptr<const void>& image, PatchBinding binding) {
    bool made = false;
    {
        const std::lock_guard held(entries_mutex_);
        entry(image, made).binding = std::move(binding);
    }
    note_holding(image, made);
}

std::optional<PatchBinding> UpdateSession::binding(const std::shared_ptr<const void>& image) const {
    const std::lock_guard held(entries_mutex_);
    const Entry* e = find_row(entries_, image);
    return e ? e->binding : std::nullopt;
}

void UpdateSession::unbind(const std::shared_ptr<const void>& image) {
    const std::lock_guard held(entries_mutex_);
    if (Entry* e = find_row(entries_, image)) e->binding.reset();
}

void saved_facts(const std::optional<UpdateSession::Saved>& saved,
                 const std::shared_ptr<const void>& source, std::size_t index, ArrayFacts& facts) {
    // Checked in order: a digest or own_array means Array; otherwise stored means StoredPixels;
    // otherwise NoPixels.
    facts.same_source = false;
    if (!saved) {
        facts.saved = LastSaved::Never;
    } else if (saved->digest || saved->own_array) {
        facts.saved = LastSaved::Array;
    } else if (saved->stored) {
        facts.saved = LastSaved::StoredPixels;
        // A null source never counts as the same. An expired source file locks to null, so it
        // never matches a live source either.
        facts.same_source = source && saved->index == index && saved->source_file.lock() == source;
    } else {
        facts.saved = LastSaved::NoPixels;
    }
}

bool rewrite_saves_own_array(Rebind what) {
    return what == Rebind::ReadFromNew || what == Rebind::ArrayOnly;
}

std::optional<UpdateSession::Saved> saved_by_rewrite(const RewrittenImage& image) {
    // These two outcomes record nothing, so the session keeps no record for them from this
    // rewrite.
    if (image.what == Rebind::Nothing || image.what == Rebind::CompressedTable) {
        return std::nullopt;
    }
    UpdateSession::Saved saved;
    saved.digest = image.digest;
    saved.own_array = image.own_array;
    // Not in memory, its stored pixels were copied: the file holds them as they are there now.
    if (!saved.digest && !saved.own_array && image.source_file) {
        saved.stored = true;
        saved.source_file = image.source_file;
        saved.index = image.source_index;
    }
    // `held` is recorded whenever stored pixels were copied, whether or not the record is a
    // digest, own_array or stored one.
    if (image.stored_copied) {
        saved.held = image.written;
        saved.held_index = image.index;
    }
    return saved;
}

void mark_other_holders(const std::shared_ptr<const void>& image, const UpdateSession* written) {
    // What they saved of the image is no longer the image.
    for (const std::shared_ptr<UpdateSession>& other : UpdateSession::holders(image)) {
        // With `written` null, no session is skipped, so every holder forgets its record.
        if (other.get() == written) continue;
        other->forget_saved(image);
        other->note_edit();
    }
}

void note_edit_by_holders(const std::shared_ptr<const void>& held) {
    // Walked under the registry's lock, allocating nothing: an edit's mark ends in a
    // destructor. Noting an edit takes no lock.
    HolderRegistry& r = registry();
    // note_edit is a single atomic store, so the walk takes no lock besides the registry's.
    const std::lock_guard rows(r.mutex);
    if (const HolderRow* row = find_row(r.rows, held)) {
        for (const std::weak_ptr<UpdateSession>& s : row->sessions) {
            if (const std::shared_ptr<UpdateSession> holder = s.lock()) holder->note_edit();
        }
    }
}

bool held_elsewhere(const std::shared_ptr<const void>& held, const UpdateSession* own) {
    return std::ranges::any_of(UpdateSession::holders(held), [&](const auto& holder) {
        // Holders whose file object is closed do not count.
        return holder.get() != own && !holder->is_closed();
    });
}

void follow_copied_pixels(const std::shared_ptr<const void>& image, const UpdateSession* rewriting,
                          const std::shared_ptr<const void>& before, std::size_t before_index,
                          const std::shared_ptr<const void>& now, std::size_t now_index) {
    for (const std::shared_ptr<UpdateSession>& other : UpdateSession::holders(image)) {
        if (other.get() == rewriting) continue;
        std::optional<UpdateSession::Saved> saved = other->saved(image);
        // Only records that point at exactly `before` and `before_index` follow the pixels; any
        // other record stays as it was.
        if (!saved || !saved->stored || saved->index != before_index ||
            saved->source_file.lock() != before) {
            continue;
        }
        saved->source_file = now;
        saved->index = now_index;
        other->note_saved(image, std::move(*saved));
    }
}

UpdateSession::Operation lock_operation(UpdateSession* session) {
    if (session == nullptr) return {};
    return session->operation();
}

std::vector<const RestampedCards*> restamped_shown(
    std::span<const std::optional<PatchBinding>> bindings, std::uint64_t generation,
    std::span<const RestampedCards> restamped) {
    std::vector<const RestampedCards*> out(bindings.size(), nullptr);
    if (restamped.empty()) return out;
    // Keyed by HDU index; if two card sets share an index, emplace keeps the first.
    std::unordered_map<std::size_t, const RestampedCards*> by_index;
    for (const RestampedCards& cards : restamped)
        by_index.emplace(cards.index, &cards);
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const std::optional<PatchBinding>& b = bindings[i];
        // Example: bindings [{hdu 3, gen 7}, none, {hdu 5, gen 6}], generation 7, and cards for
        // HDU 3 give [&cards3, null, null].
        if (!b || b->generation != generation) continue;
        if (const auto found = by_index.find(b->hdu_index); found != by_index.end()) {
            out[i] = found->second;
        }
    }
    return out;
}

OperationPair lock_operations(UpdateSession* first, UpdateSession* second) {
    OperationPair ops;
    // The same session named twice is locked once, through `first`.
    if (second == first) second = nullptr;
    // std::less gives a total order on pointers, so the lower address is always locked first. The
    // else branch covers `first` being lower, or either one being null.
    if (first != nullptr && second != nullptr && std::less<>{}(second, first)) {
        ops.second = second->operation();
        ops.first = first->operation();
    } else {
        ops.first = lock_operation(first);
        ops.second = lock_operation(second);
    }
    return ops;
}

SharedEdit SharedEdit::lock(std::shared_ptr<const void> held, std::shared_ptr<UpdateSession> own) {
    SharedEdit edit;
    edit.held_ = std::move(held);
    edit.own_ = std::move(own);
    const auto listed = [&edit](const std::shared_ptr<UpdateSession>& s) {
        return std::ranges::binary_search(edit.sessions_, s, std::less<>{});
    };
    for (;;) {
        std::vector<std::shared_ptr<UpdateSession>> sessions = UpdateSession::holders(edit.held_);
        // `own` is locked even when it does not hold `held`.
        if (edit.own_) sessions.push_back(edit.own_);
        std::ranges::sort(sessions, std::less<>{});
        sessions.erase(std::ranges::unique(sessions).begin(), sessions.end());
        edit.sessions_ = std::move(sessions);
        // Held by no file object: nothing to order against.
        if (edit.sessions_.empty()) return edit;
        for (const std::shared_ptr<UpdateSession>& s : edit.sessions_)
            edit.operations_.push_back(s->operation());
        // Checked after the locks are held. Only a holder that is missing from the sorted list
        // forces another round; a holder that let go meanwhile does not.
        if (std::ranges::all_of(UpdateSession::holders(edit.held_), listed)) return edit;
        // A file object took it up meanwhile: every lock goes back, to be taken again in order
        // with that one's.
        while (!edit.operations_.empty())
            edit.operations_.pop_back();
    }
}

EditMark::EditMark(const SharedEdit& edit, EditCount& count) : edit_(&edit), count_(&count) {
    // under_way is raised before any holder is marked, so unchanged_since reports false for as
    // long as the edit runs.
    count_->under_way_.fetch_add(1);
    // The holders now are the sessions locked, `own` among them.
    for (const std::shared_ptr<UpdateSession>& s : edit.sessions_)
        s->note_edit();
    if (const EditPause pause = g_edit_pause.load()) pause();
}

EditMark::~EditMark() {
    // ended moves on before under_way drops, the reverse of the order in which unchanged_since
    // reads them. The holders are then looked up again, so a session that took `held` up during
    // the edit is marked too.
    count_->ended_.fetch_add(1);
    if (edit_->own_) edit_->own_->note_edit();
    if (edit_->held_) note_edit_by_holders(edit_->held_);
    count_->under_way_.fetch_sub(1);
}

void pause_edits_for_tests(EditPause pause) {
    g_edit_pause.store(pause);
}

std::uint64_t operation_waits_for_tests() {
    return g_operation_waits.load();
}

template <class Above>
UpdateSession::UpdaterAccess<Above>::UpdaterAccess(Above&& above, Wait wait)
    : above_(std::move(above)) {
    UpdateSession* session = above_.session();
    // The guard above is moved in first; a misuse is reported before any attempt to lock the
    // updater.
    check_usable(session, "updater outside update mode");
    lock_ = lock(session->updater_mutex_, wait);
}

UpdateSession::Turn UpdateSession::Operation::writer_turn(Wait wait) && {
    check_usable(session_, "writer turn outside update mode");
    UpdateSession& session = *session_;
    FileIdentity file;
    {
        // The updater is locked only to read whose file it has open, and unlocked before the
        // turn is waited for.
        const std::unique_lock held = lock(session.updater_mutex_, wait);
        // Only the file identity is read under the updater lock. The lock is released before the
        // turn is waited for, because the turn ranks above the updater.
        file = session.updater_->identity();
    }
    Turn turn;
    // This operation is left empty from here on; the turn owns it.
    turn.operation_ = std::move(*this);
    if (wait == Wait::Handed) {
        hooks.wait([&] { turn.turn_ = wait_for_turn(file); });
    } else {
        turn.turn_ = wait_for_turn(file);
    }
    return turn;
}

UpdateSession::UpdaterAccess<UpdateSession::Operation> UpdateSession::Operation::updater(
    Wait wait) && {
    return {std::move(*this), wait};
}

UpdateSession::UpdaterAccess<UpdateSession::Turn> UpdateSession::Turn::updater(Wait wait) && {
    return {std::move(*this), wait};
}

UpdateSession::Operation UpdateSession::Turn::release() && {
    // The writer turn is dropped before the operation is handed back.
    turn_ = WriterTurn();
    return std::move(operation_);
}

Lent<UpdateSession::Operation, UpdateSession::Turn> lend_writer_turn(UpdateSession::Operation& op,
                                                                     UpdateSession::Wait wait) {
    // The move empties `op`; the Lent's destructor puts the released operation back into it.
    return {op, std::move(op).writer_turn(wait)};
}

// The constructor is defined in this file, so both guard types are instantiated here.
template class UpdateSession::UpdaterAccess<UpdateSession::Operation>;
template class UpdateSession::UpdaterAccess<UpdateSession::Turn>;

}  // namespace vexlo
