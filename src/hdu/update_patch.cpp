#include "hdu/update_patch.hpp"

#include "hdu/image_patch.hpp"
#include "hdu/update_plan.hpp"
#include "util/try.hpp"

namespace vexlo {

namespace {

// An unflushed scaling or pixel type edit makes the header's encoding disagree with what the
// file stores: only a rewrite can apply it.
bool same_scaling(const InPlacePatch& patch) {
    const std::optional<PatchTarget>& target = patch.binding.target;
    return target && target->bitpix == patch.bitpix && target->scaling == patch.scaling;
}

// What becomes of a patch admit_patch does not let through (nothing for one it does); `same`
// is what the file check found, when the file was looked at.
std::optional<PatchDone> not_written(PatchAdmission admission,
                                     const std::optional<Result<void>>& same) {
    switch (admission) {
        case PatchAdmission::Write:
            return std::nullopt;
        case PatchAdmission::Refused:
            if (!same) return PatchDone{};
            return PatchDone{PatchOutcome::Refused, same->error()};
        case PatchAdmission::FallbackUnbound:
        case PatchAdmission::FallbackStale:
        case PatchAdmission::FallbackScaling:
            break;
    }
    return PatchDone{};
}

Result<void> write_runs(FitsUpdater& up, InPlacePatch& patch) {
    const std::size_t index = patch.binding.hdu_index;
    const PatchTarget& target = *patch.binding.target;
    if (is_scaled(patch.form)) {
        return write_section_physical(up, index, target, patch.starts, patch.counts,
                                      patch.physical);
    }
    if (patch.form == PhysicalForm::Offset) {
        VEXLO_TRY(offset_to_stored_in_place(patch.bitpix, patch.values));
    }
    return write_section(up, index, target, patch.starts, patch.counts, patch.bitpix, patch.values);
}

}  // namespace

PatchDone patch_in_place(OperationPair& ops, InPlacePatch& patch) {
    const UpdateSession* bound = patch.session.get();
    UpdateSession::Operation* through = bound == nullptr                ? nullptr
                                        : ops.first.session() == bound  ? &ops.first
                                        : ops.second.session() == bound ? &ops.second
                                                                        : nullptr;
    // Bound: one of the files locked is the one the binding writes to. Otherwise nothing is
    // locked or looked at, and no patch can be written without the lock.
    if (through == nullptr) {
        return not_written(admit_patch({.bound = false}), std::nullopt).value_or(PatchDone{});
    }
    // A rewrite of the file by another file object of this process cannot rename a new file
    // over it between the check below and the write.
    auto turn = lend_writer_turn(*through, UpdateSession::Wait::Plain);
    auto access = lend_updater(*turn, UpdateSession::Wait::Plain);
    FitsUpdater& up = *access;
    PatchFacts facts{.bound = true};
    facts.current = up.generation() == patch.binding.generation;
    facts.in_range = patch.binding.hdu_index < up.hdu_count();
    facts.same_scaling = same_scaling(patch);
    // The file is looked at only for a patch that would otherwise be written; a file not
    // looked at never counts as unchanged.
    std::optional<Result<void>> same;
    if (facts.current && facts.in_range && facts.same_scaling) same = up.check_not_replaced({});
    facts.file_unchanged = same && same->has_value();
    if (std::optional<PatchDone> out = not_written(admit_patch(facts), same)) return *out;
    // The next save of the file the binding writes to syncs what is written now, also the
    // runs before a failing one.
    patch.session->note_patch();
    Result<void> done = write_runs(up, patch);
    if (done) return PatchDone{PatchOutcome::Written, std::nullopt};
    return PatchDone{PatchOutcome::Failed, std::move(done.error())};
}

}  // namespace vexlo
