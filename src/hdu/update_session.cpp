#include "hdu/update_session.hpp"

#include <algorithm>

#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include "util/digest.hpp"
#include "util/parallel.hpp"

namespace vexlo {

namespace {

SessionHooks hooks;

// A guard given up (no session) or outside update mode takes no lock: the misuse is reported,
// and the process stops should the hook return.
void check_usable(const UpdateSession* session, const char* what) {
    if (session != nullptr && session->updating()) return;
    if (hooks.misuse != nullptr) hooks.misuse(what);
    std::abort();
}

}  // namespace

Result<std::uint64_t> array_bytes_digest(ByteSpan bytes) {
    if (!digested_by_chunks(bytes.size())) return digest64(bytes);
    const std::size_t n = digest_chunk_count(bytes.size());
    std::vector<std::uint64_t> chunks;
    try {
        chunks.resize(n + 1);
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
    VEXLO_TRY(run_ranges(parts_for(n, 8), n, [&](std::size_t, std::uint64_t first,
                                                 std::uint64_t count) -> Result<void> {
        for (std::uint64_t k = first; k < first + count; ++k) {
            const std::size_t at = static_cast<std::size_t>(k) * kDigestChunk;
            chunks[k] = digest64(bytes.subspan(at, std::min(kDigestChunk, bytes.size() - at)));
        }
        return {};
    }));
    return digest_of_chunks(chunks, bytes.size());
}

void set_session_hooks(SessionHooks given) { hooks = given; }
const SessionHooks& session_hooks() { return hooks; }

UpdateSession::Operation UpdateSession::operation(Wait wait) {
    Operation op;
    op.session_ = this;
    op.lock_ = lock(operation_, wait);
    return op;
}

void UpdateSession::close_file() {
    if (!updating()) return;
    operation().updater()->close_file();
}

namespace {

bool same_owner(const std::weak_ptr<const void>& a, const std::shared_ptr<const void>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

void UpdateSession::note_saved(const std::shared_ptr<const void>& image, Saved saved) {
    const std::lock_guard held(entries_mutex_);
    std::erase_if(entries_, [](const Entry& e) { return e.image.expired(); });
    for (Entry& e : entries_) {
        if (same_owner(e.image, image)) {
            e.saved = std::move(saved);
            return;
        }
    }
    entries_.push_back(Entry{image, std::move(saved)});
}

std::optional<UpdateSession::Saved> UpdateSession::saved(
    const std::shared_ptr<const void>& image) const {
    const std::lock_guard held(entries_mutex_);
    for (const Entry& e : entries_) {
        if (same_owner(e.image, image)) return e.saved;
    }
    return std::nullopt;
}

void UpdateSession::forget_saved(const std::shared_ptr<const void>& image) {
    const std::lock_guard held(entries_mutex_);
    std::erase_if(entries_, [&](const Entry& e) {
        return e.image.expired() || same_owner(e.image, image);
    });
}

UpdateSession::Operation lock_operation(UpdateSession* session) {
    if (session == nullptr) return {};
    return session->operation();
}

OperationPair lock_operations(UpdateSession* first, UpdateSession* second) {
    OperationPair ops;
    if (second == first) second = nullptr;
    if (first != nullptr && second != nullptr && std::less<>{}(second, first)) {
        ops.second = second->operation();
        ops.first = first->operation();
    } else {
        ops.first = lock_operation(first);
        ops.second = lock_operation(second);
    }
    return ops;
}

template <class Above>
UpdateSession::UpdaterAccess<Above>::UpdaterAccess(Above&& above, Wait wait)
    : above_(std::move(above)) {
    UpdateSession* session = above_.session();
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
        file = session.updater_->identity();
    }
    Turn turn;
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
    turn_ = WriterTurn();
    return std::move(operation_);
}

Lent<UpdateSession::Operation, UpdateSession::Turn> lend_writer_turn(UpdateSession::Operation& op,
                                                                     UpdateSession::Wait wait) {
    return {op, std::move(op).writer_turn(wait)};
}

template class UpdateSession::UpdaterAccess<UpdateSession::Operation>;
template class UpdateSession::UpdaterAccess<UpdateSession::Turn>;

}  // namespace vexlo
