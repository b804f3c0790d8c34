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
    constexpr std::size_t kPart = std::size_t{1} << 20;
    if (bytes.size() <= 4 * kPart) return digest64(bytes);
    const std::size_t n = (bytes.size() + kPart - 1) / kPart;
    std::vector<std::uint64_t> parts;
    try {
        // The byte count closes the list, so arrays of different lengths never share it.
        parts.resize(n + 1);
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
    VEXLO_TRY(run_ranges(parts_for(n, 8), n, [&](std::size_t, std::uint64_t first,
                                                 std::uint64_t count) -> Result<void> {
        for (std::uint64_t k = first; k < first + count; ++k) {
            const std::size_t at = static_cast<std::size_t>(k) * kPart;
            parts[k] = digest64(bytes.subspan(at, std::min(kPart, bytes.size() - at)));
        }
        return {};
    }));
    parts[n] = bytes.size();
    return digest64(ByteSpan(reinterpret_cast<const std::uint8_t*>(parts.data()),
                             parts.size() * sizeof(std::uint64_t)));
}

void set_session_hooks(SessionHooks given) { hooks = given; }
const SessionHooks& session_hooks() { return hooks; }

UpdateSession::Operation UpdateSession::operation(Wait wait) {
    Operation op;
    op.session_ = this;
    op.lock_ = lock(operation_, wait);
    return op;
}

namespace {

bool same_owner(const std::weak_ptr<const void>& a, const std::shared_ptr<const void>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

void UpdateSession::note_saved(const std::shared_ptr<const void>& image, ArrayDigest digest) {
    const std::lock_guard held(entries_mutex_);
    std::erase_if(entries_, [](const Entry& e) { return e.image.expired(); });
    for (Entry& e : entries_) {
        if (same_owner(e.image, image)) {
            e.digest = std::move(digest);
            return;
        }
    }
    entries_.push_back(Entry{image, std::move(digest)});
}

std::optional<ArrayDigest> UpdateSession::saved(const std::shared_ptr<const void>& image) const {
    const std::lock_guard held(entries_mutex_);
    for (const Entry& e : entries_) {
        if (same_owner(e.image, image)) return e.digest;
    }
    return std::nullopt;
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
