// A section assignment written into a file in place, the steps in the order update mode runs
// them: the file's writer turn and then its updater taken, the patch admitted (admit_patch) on
// what they show, the session told of the patch before any byte goes in, and the runs written.
// The bindings convert the key and the values into an InPlacePatch, and raise or fall back to
// the image's array as the outcome says.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "data/pixel.hpp"
#include "data/scaling.hpp"
#include "error.hpp"
#include "hdu/update_session.hpp"
#include "util/bytes.hpp"

namespace vexlo {

struct InPlacePatch {
    // The session of the file the image's binding writes into (not necessarily the section's
    // own file object), and its record of where the image lies there.
    std::shared_ptr<UpdateSession> session;
    PatchBinding binding;
    std::vector<std::uint64_t> starts;  // NAXIS1 first
    std::vector<std::uint64_t> counts;
    // How the image's header encodes its pixels now (a patch goes in only while that is what
    // the file stores), and the values in that form: native-order integers of `bitpix` as
    // given (`values`, offset ones still offset), or for a scaled form physical values as
    // doubles (`physical`).
    PhysicalForm form = PhysicalForm::Stored;
    Bitpix bitpix = Bitpix::U8;
    Scaling scaling;
    Bytes values;
    std::vector<double> physical;
};

enum class PatchOutcome : std::uint8_t {
    Written,   // in the file, to be synced by its next save
    Fallback,  // not admitted: the image's array takes the assignment and a rewrite saves it
    Failed,    // a write failed (the runs before it are in the file): `error` refuses it
    Refused,   // the file is no longer the one opened: `error` refuses it
};

struct PatchDone {
    PatchOutcome outcome = PatchOutcome::Fallback;
    std::optional<Error> error;
};

// Writes `patch` into its session's file through whichever of `ops` holds that file's
// operation; none does (the image's binding names no file locked for this assignment): a
// fallback, nothing locked or looked at. The locks are waited for plainly: the caller has let
// go of what others may need meanwhile. An offset form's values are turned into stored ones in
// `patch.values` on the way.
PatchDone patch_in_place(OperationPair& ops, InPlacePatch& patch);

}  // namespace vexlo
