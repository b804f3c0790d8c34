// The decisions of an update session, as pure functions of what the bindings found: what a
// save does, how each HDU is written by a rewrite, whether a section patch goes into the file,
// and what a rewrite rebinds. Each is table-tested in C++; the bindings gather the facts
// (hashing arrays, reading headers), the costly ones only when a planner asks for them, and
// carry the decision out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexlo {

// ---- the save --------------------------------------------------------------------------------

enum class SaveAction : std::uint8_t {
    Nothing,  // nothing changed since the last save: nothing is checked or written
    Sync,     // only pixels patched in place: forced to disk, their sums re-stamped
    Rewrite,  // a full rewrite through a temporary file renamed over the file
};

struct SaveFacts {
    bool closed = false;         // the handle was closed: there is nothing left to save
    bool modified = false;       // a header, HDU-list or `data` assignment edit is pending
    bool array_changed = false;  // an array differs from what this session last saved of it
    bool patched = false;        // a section patch was written in place since the last sync
};

SaveAction plan_save(const SaveFacts& facts);

// ---- the route of each HDU through a rewrite ---------------------------------------------------

enum class Route : std::uint8_t {
    CopyStored,          // an HDU never built, or one whose header and data are as stored
                         // (only read): its stored header and data, byte for byte
    StoredBehindHeader,  // an image's stored data, unchanged, behind its current cards: from
                         // the file being rewritten when it holds them (held_here), else from
                         // the file the image reads
    KeepCompressed,      // a decoded tile-compressed image, unchanged: its stored table
    RestoreScaled,       // an integer image read as floating point through its scaling, whose
                         // values all store exactly: its stored integers with the changed
                         // values put back, in its stored type
    DecodedAsRead,       // a decoded tile-compressed image whose array is as decoded: its
                         // decoded pixels behind its current cards
    Encode,              // the HDU object encoded from memory
    Refused,             // stored bytes it needs lie in a file another writer changed, not
                         // checked to be its own there (stored_as_scanned), and memory does
                         // not hold them: the save refuses, naming that file
};

// A fact that costs to gather (hashing or comparing an array, converting its values): unknown
// until the planner reaches it and asks for it, never assumed either way.
enum class RouteFact : std::uint8_t {
    None,
    CompressedUnchanged,  // compressed_unchanged
    HeldHere,             // held_here
    PixelsUnchanged,      // pixels_unchanged
    ValuesStoreExactly,   // values_store_exactly
    ArrayAsDecoded,       // array_as_decoded
    HeaderAsStored,       // header_as_stored
    RowsAsStored,         // rows_as_stored
    StoredAsScanned,      // stored_as_scanned
};

struct RouteFacts {
    bool pending = false;  // a slot never built
    bool primary = false;  // written as the primary HDU
    // A decoded tile-compressed image, and whether its cards and array are as decoded.
    bool compressed = false;
    std::optional<bool> compressed_unchanged = std::nullopt;
    // The file being rewritten holds the image's stored pixels, copied there by its last save,
    // and the image is unchanged since: they are copied from there.
    std::optional<bool> held_here = std::nullopt;
    // An image read from a file with pixels there (no axis of 0).
    bool stored_pixels = false;
    // An image read from a file that stores no data for it (NAXIS = 0), its `data` never
    // assigned: it has nothing to encode, so only its header can have changed.
    bool stored_empty = false;
    // Its current cards declare exactly as many data bytes as are stored.
    bool header_declares_stored = false;
    // Its array is in memory (a table's rows read whole), read from the file object's own file (the
    // one a rewrite replaces, or that writeto copies), and that file was changed by another writer
    // since the object last looked (writeto only: a rewrite of a changed file is refused before).
    // An array in memory is the image's pixels: the stored bytes it was read from stand for it
    // only in the object's own file, unchanged, since another file may have been patched by
    // another writer meanwhile; and what the own file holds of the image is not copied from it
    // once it changed.
    bool array_in_memory = false;
    bool read_from_own_file = false;
    bool own_file_changed = false;
    // Its array was never read, or is as it was when read or last saved there.
    std::optional<bool> pixels_unchanged = std::nullopt;
    // Its stored pixels are integers its current scaling reads as floating point.
    bool read_scaled = false;
    // Its array has the stored shape and the type it was read in, the scaling is the one it
    // was read with, and every value stores exactly as an integer under it.
    std::optional<bool> values_store_exactly = std::nullopt;
    // It keeps the pixels a tile-compressed image decoded to, or has tiles not decoded yet.
    bool decoded = false;
    // Its array (decoded now if need be) still holds what was decoded.
    std::optional<bool> array_as_decoded = std::nullopt;
    // A table or random groups whose data the object's own file holds, where it read them or
    // where the last save wrote them (neither's data is ever changed in memory). Another
    // file's copy is never taken for them: another writer may have changed it unseen.
    bool own_file_holds_table = false;
    // Once another writer changed the own file: whether the file still holds, byte for byte,
    // the rows the object holds (array_in_memory: its rows were read whole).
    std::optional<bool> rows_as_stored = std::nullopt;
    // The file its stored bytes lie in (the own file for a slot never built; the file an
    // image's pixels or tiles are read from; a table's) was changed by another writer since
    // its holders last saw it (the own file also once own_file_changed: a change in place
    // followed by a removal leaves a stamp a removal alone gives): what the open's scan found
    // there may have moved or been rewritten. Its stored bytes are then copied, or read for an
    // encoding, only once stored_as_scanned; anything else is written from memory, or refused.
    bool stored_changed = false;
    // Whether that file still holds, where its scan found it, the HDU found there: the header
    // bytes there as scanned, the data section within the file (FitsFile::still_holds).
    std::optional<bool> stored_as_scanned = std::nullopt;
    // Its stored bytes lie in another file object's file (an image taken into or from another
    // file object): once another writer changed that file they are not read, but for a copy,
    // checked, of the table a tile-compressed image's array in memory was decoded from.
    bool taken = false;
    // Where its stored data lie (the held copy, the file it reads, a table's file), the
    // stored header is, byte for byte, the one it would be written with in this place: the
    // HDU is copied whole, its sums as they were (a stale sum stays stale).
    std::optional<bool> header_as_stored = std::nullopt;
    // CHECKSUM and DATASUM asked of every HDU written (add_checksums).
    bool checksums_asked = false;
    // The HDU object carries them (as read): the values it was read with describe other
    // bytes once anything of it changes. An HDU copied whole keeps its own, still true.
    bool carries_checksums = false;
};

struct RoutePlan {
    Route route = Route::Encode;
    // Stamped afresh; the stored data's sum is computed as it streams past.
    bool stamp = false;
    // Not None: the route waits on this fact; gather it and plan again.
    RouteFact needs = RouteFact::None;
    // A copy from a file another writer changed, checked to hold the HDU as scanned: checked
    // again once copied, so that a change during the copy is caught too.
    bool checked = false;
    bool operator==(const RoutePlan&) const = default;
};

// The route of an HDU object, or the costly fact it waits on.
RoutePlan plan_route(const RouteFacts& facts);

// ---- the places of a rewrite's HDUs --------------------------------------------------------

// Whether a stored HDU, its file's primary one (`stored_primary`) or not, can be copied as
// stored into a place that is (`primary`) or is not the primary HDU's: a stored primary HDU's
// header does not serve in an extension's place, nor the reverse.
inline bool stored_serves_place(bool stored_primary, bool primary) {
    return stored_primary == primary;
}

enum class Placing : std::uint8_t {
    AsIs,
    // A pending slot whose place changed between primary and extension: built, then written
    // as an object (a stored primary HDU cannot be copied into an extension's place, nor the
    // reverse).
    Build,
    // The first slot, which is not written as the primary HDU (a table, or a tile-compressed
    // image, which is kept a table as `write` keeps it): an empty primary HDU is written
    // before it.
    AfterEmptyPrimary,
};

struct PlacingFacts {
    bool first = false;    // the first slot of the list
    bool pending = false;  // a slot never built
    bool stored_primary = false;  // pending: stored as the primary HDU of its file
    // Built: an image or random groups, which can be the primary HDU.
    bool primary_capable = false;
    // Built: a tile-compressed image.
    bool compressed = false;
};

Placing plan_placing(const PlacingFacts& facts);

// ---- a section patch -------------------------------------------------------------------------

enum class PatchAdmission : std::uint8_t {
    Write,            // into the file, in place
    FallbackUnbound,  // the image takes no patch here (none of the files locked is its own)
    FallbackStale,    // a list edit or close came since the binding was made
    FallbackScaling,  // an unsaved edit of the scaling or the pixel type: only a rewrite applies
    Refused,          // the file is no longer the one opened: the patch is refused
};

struct PatchFacts {
    bool bound = false;         // the image's binding names a file locked for this patch
    bool current = false;       // the binding's generation is the updater's
    bool in_range = false;      // the HDU is one of the updater's
    bool same_scaling = false;  // the header's scaling and type are the stored ones
    bool file_unchanged = false;  // the file is as the updater last left it
};

PatchAdmission admit_patch(const PatchFacts& facts);

// ---- what a rewrite rebinds ------------------------------------------------------------------

enum class Rebind : std::uint8_t {
    Nothing,          // an HDU that is not an image, or one of this file whose stored bytes
                      // are no longer its pixels and that has no array
    CompressedTable,  // kept compressed: its table is now the new file's
    ReadFromNew,      // reads from the new file and patches into it from now on
    SavedHere,        // the new file holds its array, but it keeps reading where it did
    ArrayOnly,        // its stored bytes are no longer its pixels: an image of its array
};

struct RebindFacts {
    bool image = false;
    bool kept_compressed = false;
    // Read from the file this rewrite replaces (not one it was put into later, nor built in
    // memory).
    bool read_here = false;
    // Written in the type and shape it is read in.
    bool same_layout = false;
    bool has_array = false;
    // Written into more than one place of the file: a patch can go into one place only, so
    // the image does not patch into the new file.
    bool several_places = false;
    // A tile-compressed image's: its tiles lie in the file this rewrite replaces.
    bool tiles_here = false;
    // Another open file object holds the image too.
    bool held_elsewhere = false;
};

Rebind plan_rebind(const RebindFacts& facts);

// ---- where a rewrite's slots lie in the new file ---------------------------------------------

struct Relisting {
    // An empty primary HDU was put in front (plan_placing): the list gains a pending slot that
    // reads HDU 0 of the new file, ahead of the rest.
    bool empty_primary = false;
    // Per slot of the list written: its HDU index in the new file, which a pending slot reads
    // from now on and an object is rebound to.
    std::vector<std::size_t> index;
    // Per slot: for an image, the number of places of the new file it was written to (a patch
    // can go into one place only); 0 for any other slot.
    std::vector<std::size_t> places;
    bool operator==(const Relisting&) const = default;
};

// The list of a rewrite's new file from the list it wrote: `images` names, per slot, the image
// object written there (the same name wherever the same image lies; null for a pending slot,
// a table or random groups), `padded` whether an empty primary HDU went in front.
Relisting plan_relisting(std::span<const void* const> images, bool padded);

// ---- whether an image's array changed --------------------------------------------------------

// What tells whether an image's array is as a file holds it: a verdict, or the comparison
// the bindings must make (the arrays and their digests are theirs).
enum class ArrayCheck : std::uint8_t {
    Unchanged,
    Changed,
    SavedDigest,   // its digest against the one this session last saved of it
    OwnDigest,     // its digest against its own, taken as it was handed out or last saved
    StoredPixels,  // the array against the stored pixels it was read from
};

// What a session last saved of an image.
enum class LastSaved : std::uint8_t {
    Never,         // nothing: the image is judged against the file it reads from
    Array,         // its array, with a digest
    StoredPixels,  // its stored pixels, copied while its array was not in memory
    NoPixels,      // an image without pixels
};

struct ArrayFacts {
    bool in_memory = false;  // its array was read or assigned
    LastSaved saved = LastSaved::Never;
    bool same_source = false;  // saved as stored pixels: the image still reads those
    bool from_file = false;    // it reads its pixels from a file
    // Decoded from a tile-compressed table, which is written as stored while nothing of the
    // image changed: its cards as decoded, `data` never assigned, its array as decoded.
    bool compressed = false;
    bool cards_as_decoded = false;
    bool source_dropped = false;  // `data` was assigned: the file's pixels are no longer its
    bool own_digest = false;      // its array has a digest of its own
    // Handed out frozen by a read-only file object, and writable now (its caller may have
    // changed it and frozen it again).
    bool frozen = false;
    bool writeable = false;
};

ArrayCheck plan_array_check(const ArrayFacts& facts);

// ---- whether writeto can still save ----------------------------------------------------------

struct WritetoFacts {
    // The file writeto copies what memory does not hold from can still be read to the end of
    // its HDUs (FitsFile::still_whole): one cut short by another writer lost what it would copy.
    bool source_whole = false;
    // A refused rewrite speaks for the file object's whole list, which writeto saves. A refused
    // section patch speaks for its own image alone, whose array holds the patch, so that no
    // stored byte of it is read again: it knows no file object's list, and the writeto of a list
    // holding another image that cannot be read says so itself.
    bool whole_list = false;
};

// Whether writeto can still save what a refused rewrite or section patch left in memory: the
// file it copies from is whole and, for a whole list, no image without its array in memory
// would have to be read from a file another writer changed since the image was taken into or
// from another file object, which writeto refuses. `stored_read_refused` tells the latter; it
// looks at those files, so it is asked only when the rest leaves the answer open.
bool writeto_can_save(const WritetoFacts& facts, const std::function<bool()>& stored_read_refused);

// ---- what a refused save says became of the edits ----------------------------------------------

struct UnsavedFacts {
    bool rewriting = false;  // the refused save was a rewrite, not only a sync of patches
    bool patched = false;    // a rewrite's: patches written in place were not synced yet
    bool patch = false;        // a refused section patch instead of a save
    bool array_holds = false;  // a patch's: the image's array took it instead
    // The file read can still be read to the end of its HDUs, so writeto can still save the
    // edits elsewhere (one cut short lost what it would copy).
    bool source_whole = false;
    // A rewrite asked for by writeto onto the file's own path by a file object that held no
    // unsaved edit: nothing of it was lost, and nothing was written.
    bool nothing_unsaved = false;
};

// The account that ends a refusal: the pixels patched in place are in the file already (only
// not forced to disk), while what only a rewrite saves stays in memory; a refused patch is
// held by the image's array when its stored pixels could still be read. writeto is offered
// only while it can work.
std::string unsaved_account(const UnsavedFacts& facts);

}  // namespace vexlo
