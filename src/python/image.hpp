// vexlo.ImageHdu: an image HDU whose pixels are read from the opened file on the first access
// to `data` (straight into the NumPy array when no scaling applies) and then kept in a cache
// that the HDU shares with its sections; or an image built in memory from a NumPy array, by
// the constructor or by assigning to `data`. Reading, building and the Python class are in
// image.cpp; what update mode asks of an image (how a save sees its array, whether it changed,
// what is written for it and recorded afterwards) in image_update.cpp.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/pixel.hpp"
#include "data/scaling.hpp"
#include "hdu/compressed_image.hpp"
#include "hdu/image.hpp"
#include "hdu/image_place.hpp"
#include "hdu/owned.hpp"
#include "hdu/update_plan.hpp"
#include "header/header.hpp"
#include "io/file.hpp"
#include "python/file_session.hpp"
#include "python/header.hpp"
#include "util/bytes.hpp"

namespace vexlo::py {

namespace nb = nanobind;

// The digest of `array` as it is now; nothing when it cannot be taken (not an array).
std::optional<ArrayDigest> array_digest(nb::handle array);
// The same for a C-ordered array whose bytes' digest is already known.
std::optional<ArrayDigest> array_digest(nb::handle array, std::uint64_t bytes);

// The decoded pixels of a tile-compressed image whose values are floating point only through
// its header (user scaling or BLANK), kept so that while its array is unchanged it is written
// back with its own pixel type and scaling instead of as floats.
struct DecodedPixels {
    Bytes stored;                     // big-endian, as decoded
    Scaling scaling;                  // what the decoded header made of them
    std::vector<std::uint64_t> axes;  // NAXIS1 first
    std::optional<ArrayDigest> digest;  // of the array as decoded from them
};

// The pixel array of one image HDU once it exists, shared by the HDU and its sections. The
// mutex is held only while the reference is read or swapped, never while reading the file or
// calling NumPy.
//
// Whether the caller changed the array is judged against the array itself as it was handed
// out (read from the file or decoded) or last saved (written by a rewrite, or patched into
// the file through a section), never against the file as it is now: another writer's later
// change of the file is not this array's, and must neither count as an edit nor be undone.
struct ArrayCache {
    std::mutex mutex;
    nb::object array;  // empty while not read
    // The image's own digest of its array: as last handed out, or saved into the file it
    // reads from; empty for an array the file does not hold (one built in memory, or assigned
    // to `data`, until a rewrite writes it). The one copy: the record of the session whose
    // file holds this array says so (UpdateSession::Saved::own_array) and reads it here.
    std::optional<ArrayDigest> own;
    // Set for good once `data` is assigned: the pixels in the file are no longer this image's,
    // so a read begun before the assignment (which holds its own copy of the place) neither
    // reads them nor puts them back into the cache.
    bool source_dropped = false;
    // Handed out frozen by a read-only file object: no digest is taken on the read of stored
    // pixels (a decoded tile-compressed image's is digested). Without a digest, while it stays
    // read-only it counts as unchanged if it still equals the stored pixels (its caller may
    // have made it writable, changed it and frozen it again); once saved it has a digest.
    bool frozen = false;
    // A scaled tile-compressed image's pixels as decoded with the array, which a section may
    // decode before the HDU does.
    std::shared_ptr<const DecodedPixels> decoded;
};

// A new reference to the cached array, or an empty object.
nb::object cached_array(ArrayCache& cache);
// The assignment to `data`: replaces the cached array, marks the file's pixels as dropped,
// and hands back the previous array for a caller that must release it later (outside a
// borrow of the HDU object, say).
nb::object swap_cached_array(ArrayCache& cache, nb::object array);
// Stores `array` unless another array got there first or the file's pixels were dropped
// meanwhile; returns the array that stays (empty when there is none).
// `bytes_digest`, when known, is the digest of the array's bytes taken as it was read.
nb::object store_first_array(ArrayCache& cache, nb::object array, bool frozen,
                             std::optional<std::uint64_t> bytes_digest = std::nullopt);
// True once an assignment to `data` dropped the pixels of the file.
bool source_dropped(ArrayCache& cache);
// An image's array as one save sees it: the array and its digest, taken at most once and
// before any byte of the array is written, so that the save's checks compare one digest and
// the save records what it wrote; an edit made while the bytes are written then differs from
// it and is saved by the next save, never taken for saved.
struct SaveView {
    bool taken = false;
    nb::object array;                   // empty: no array in memory when taken
    std::optional<ArrayDigest> digest;  // none when it could not be taken
    // Whether that array equals the stored pixels, once a check compared them.
    std::optional<bool> as_stored;
};
// Takes the view of `cache` (once).
SaveView& take_view(ArrayCache& cache, SaveView& view);
// A view taken while the image had no array in memory sees the array read since (during this
// save) as it was read: its own digest, taken as it was read.
void view_read_array(ArrayCache& cache, SaveView& view);
// The digest of `array` for a check: the view's when it is of this very array, else a fresh
// one (which the view keeps when it was not taken yet).
std::optional<ArrayDigest> digest_for_check(nb::handle array, SaveView* view);
// A patch through `session`, the session of the file the image reads from, wrote `array`
// into that file (`digest` taken of it before its bytes were written): unless another array
// was put in meanwhile, it is the image's own array again, and the session's record says its
// file holds it (replacing what it said before).
void note_patch_saved(const std::shared_ptr<ArrayCache>& cache, UpdateSession& session,
                      nb::handle array, std::optional<ArrayDigest> digest);
struct PyImageHdu;
// Whether the cached array is as it was last handed out or saved: true without an array,
// false for one never saved or whose digest cannot be taken (as plan_array_check says, with
// no stored pixels at hand).
bool array_unchanged(ArrayCache& cache);

// The current place of one image (hdu/image_place), shared by the HDU object and every section
// of it, so that what a rewrite, an assignment to `data` or putting the image into another file
// object changes is seen by all of them at once. A place is never changed once made: a change
// puts the next one in (PyImageHdu::change_place), with the interpreter lock held, so that a
// read, which lets the lock go, holds the place it took with one reference for as long as it
// reads.
struct PlaceCell {
    std::shared_ptr<const ImagePlace> now = nowhere();
    // The place of an image built in memory, one for all of them.
    static const std::shared_ptr<const ImagePlace>& nowhere();
};

// The state behind one vexlo.ImageHdu.
struct PyImageHdu {
    std::vector<std::uint64_t> axes;  // NAXIS1 first; empty when NAXIS = 0
    std::shared_ptr<PlaceCell> place_cell = std::make_shared<PlaceCell>();
    PyHeader header;
    std::shared_ptr<ArrayCache> cache = std::make_shared<ArrayCache>();
    bool read_only = false;
    // A tile-compressed image whose table carried CHECKSUM or DATASUM (its decoded header
    // has neither): it is written with fresh ones, as any HDU read with them.
    bool stored_checksums = false;
    Bitpix pixel_type = Bitpix::U8;
    // Who is using the Python object right now: a count of readers, or -1 while the `data`
    // setter holds it. Touched only with the interpreter lock held.
    int borrow = 0;

    // A lazy image over a loaded image record: its axes and pixel type, the header handle
    // and the read-only flag; the caller adds the pixel source, session and file.
    static PyImageHdu from_file_hdu(const ImageHdu& image, PyHeader header, bool read_only);

    // An in-memory image from a decoded tile-compressed image: the physical values of an
    // ordinary image with the same header (the same dtype, scaling and BLANK rules as the
    // lazy read), frozen when `read_only`.
    static PyImageHdu from_decoded(ImageHdu&& image, bool read_only);

    // A tile-compressed image of a file over its table's record (`tiles.table`), not decoded,
    // held through `session`: the header its decoding gives is built now (and its errors
    // raised), the pixels on first use. The caller adds the header's session.
    static PyImageHdu from_tiles(TileSource tiles, std::shared_ptr<UpdateSession> session,
                                 bool read_only);

    const ImagePlace& place() const { return *place_cell->now; }
    // Puts in `next`, a transition of the current place (hdu/image_place), and keeps the
    // session's record of the binding with it.
    void change_place(ImagePlace next);
    // Whether the image is a tile-compressed image of a file, kept as its table.
    bool compressed() const { return place().tiles.has_value(); }

    // Calls on an image of a file opened for update are operations of that file.
    UpdateSession::Operation lock_operation() {
        return vexlo::lock_operation(place().session.get());
    }
};

// A copy of `header` whose BITPIX, NAXIS and NAXISn describe `axes` and `pixel_type`
// (surplus NAXISn removed as far as they run on without a gap).
Header header_with_shape(const Header& header, std::span<const std::uint64_t> axes,
                         Bitpix pixel_type);

// The same shape cards written into the HDU's live header, under its lock; for the current
// `pixel_type`. A card that cannot be written stays as it was. Part of an edit of the header
// (the caller's EditMark counts it).
void sync_header_shape(PyImageHdu& hdu, std::span<const std::uint64_t> axes);

// The operation locks an assignment to the image's `data` holds: its cards change, so it is an
// edit of its header (PyHeader::lock_for_edit), and an operation of the file object holding the
// image.
SharedEdit lock_for_data_edit(const PyImageHdu& hdu);

// The setter of ImageHdu.data, under `locks` (lock_for_data_edit): marks the owning file
// modified, then `None` empties the image (NAXIS = 0) and an array-like becomes the HDU's array
// (not copied), its dtype the pixel type and its shape the axes. Either way the HDU stops
// reading from the file. A refused value (TypeError of the coercion or of the dtype) leaves the
// HDU as it was. Returns the array the HDU held before, for the caller to release.
nb::object set_data(PyImageHdu& hdu, const SharedEdit& locks, nb::handle value);

// What gathering an image's route facts found, which writing it by its route then uses.
struct ImageRouteData {
    std::optional<Header> header;   // its current cards, written over its stored pixels
    std::optional<Bytes> restored;  // RestoreScaled: the stored integers, changed values put back
    std::shared_ptr<const DecodedPixels> decoded;  // DecodedAsRead: what it decoded to
};

// The facts plan_route needs of this image that cost nothing, put into `facts` (whose `primary`
// says its place); the costly ones stay unknown until the planner asks for them.
void image_route_facts(PyImageHdu& hdu, RouteFacts& facts, ImageRouteData& data);

// Gathers the costly fact `which` into `facts`, with the save's view of the array. HeldHere is
// not the image's to tell: the rewrite that would copy from its own file does.
void gather_route_fact(PyImageHdu& hdu, RouteFact which, RouteFacts& facts,
                       ImageRouteData& data, SaveView* view);

// The finished HDU for writing this image by `route` (one that writes from memory; the save
// streams the routes that copy stored bytes) as the first HDU of a file (`primary`) or as an
// extension: a copy of the current header with the structural cards of what is written, its
// unsigned/signed-byte offset cards and the copied cards merged in; an image without pixels
// becomes an empty HDU with NAXIS = 0.
OwnedHdu image_for_route(PyImageHdu& hdu, Route route, bool primary, ImageRouteData& data);

// Whether the cached array (if any) still equals the pixels stored in the file: true without
// an array, false for an image without a file behind it; any failure gives false. This is
// ImageHdu.data_matches_source(); a flush does not ask it (see ArrayCache).
bool compare_with_source(PyImageHdu& hdu);

// What plan_rebind needs to know of this image after the rewrite by `session` of `replaced`
// wrote it as HDU `index` of `file` (whether it was kept compressed, and in how many places,
// the rebinding knows).
RebindFacts rebind_facts(PyImageHdu& hdu, const FitsFile& file, std::size_t index,
                         const UpdateSession& session, const FitsFile* replaced);

// Carries out `what` after the rewrite by `session` wrote this image as HDU `index` of `file`,
// whose updater is now at `generation`: its array is noted as saved by `session`, and an image
// read from that file and stored as it is read reads from the new file and patches into it
// from then on (plan_rebind says which).
void rebind_after_rewrite(PyImageHdu& hdu, Rebind what, std::shared_ptr<const FitsFile> file,
                          std::size_t index, const std::shared_ptr<UpdateSession>& session,
                          std::uint64_t generation, SaveView& view, bool stored_copied);

// After a save wrote this image as HDU `index` of `file`, the file object's own file: the image
// shows the header the file holds (the cards of its place, the type and scaling it was
// written in, the sums stamped), without counting as edited. Written in another pixel type
// than it read (floating point for values its scaling could not store), it is an image of its
// array's type from then on. A tile-compressed image kept as its table shows its image's cards;
// one another open file object (not `own`) holds too shows only the sums stamped. `taken` is
// the header's count of edits the save took before it copied the header: an edit under way or
// ended since leaves the header as that edit made it (EditCount::unchanged_since), pending.
void show_written_header(PyImageHdu& hdu, const FitsFile& file, std::size_t index,
                         const UpdateSession* own, std::uint64_t taken);

// Whether a flush of the file object with `session` finds this image unchanged: its header
// cards (for a decoded tile-compressed image) and its array are as this session last saved
// them, or, never saved by it, as they were handed out from the file they were read from,
// whatever the file holds now. An image built in memory that this session never wrote is
// changed while it has pixels.
bool unchanged_for_flush(PyImageHdu& hdu, const UpdateSession& session,
                         SaveView* view = nullptr);

// Whether a decoded tile-compressed image can be written as its table's stored bytes: neither
// its cards nor its array changed and `data` was never assigned. False for any other image,
// and when the digest cannot be taken.
bool compressed_unchanged(PyImageHdu& hdu, SaveView* view = nullptr);

// Whether the image's array (if any) is as it was handed out or last saved from the file it
// reads from (array_unchanged); a frozen one also still equals the stored pixels.
bool pixels_unchanged(PyImageHdu& hdu, SaveView* view = nullptr);

// The header an image read from the file is written with when its stored bytes are copied
// unchanged: the current cards over the shape and kind (primary or extension) of its place;
// nothing when the image has no stored pixels to copy (no file, no axes, or an axis of 0).
std::optional<Header> stored_image_header(PyImageHdu& hdu, bool primary);

// The header an image's coordinate description is read from, by ImageHdu.wcs and FitsFile.wcs
// alike: the current cards with the shape of the image as it would be written (its array's
// shape once it has one), since an image built in memory keeps its shape in its array.
Header wcs_header(PyImageHdu& hdu);

// The pixel array, reading it on first use (direct or scaled; a tile-compressed image decoded
// whole), frozen for a read-only file and cached; an empty object when the image has no pixels
// or no source.
nb::object load_data(PyImageHdu& hdu);

// The same read for a section (over a copy of the place taken for it, and the section's own
// axes); never marks the file's data as accessed. Nothing once `data` was assigned after the
// section was made.
struct ImageFields {
    const std::vector<std::uint64_t>& axes;
    const ImagePlace& place;
    const PyHeader& header;
    const std::shared_ptr<ArrayCache>& cache;
    bool read_only;
    Bitpix pixel_type;
    // The file of an image taken from it into another file object: checked unchanged before
    // and after its stored bytes are read, and nothing read is kept when it changed.
    const FitsFile* taken = nullptr;
};
nb::object load_full_array(const ImageFields& fields);

// The file an image's stored bytes are read from: its tiles', its pixels' or its compressed
// table's; none for an image built in memory or given an array.
const FitsFile* stored_file(const PyImageHdu& hdu);

// Whether an image at `place` (an HDU or a section of it, whose array cache is `cache`) was
// taken into another file object from the file it reads (UpdateSession::hold): the session
// holding it then is not the one it was read through, and that session's record says so.
// Images of the file they were read from are told without a lookup.
inline bool is_taken(const ImagePlace& place, const std::shared_ptr<ArrayCache>& cache) {
    return place.session && place.session != place.bound && place.session->taken_from(cache);
}
inline bool is_taken(const PyImageHdu& hdu) {
    return is_taken(hdu.place(), hdu.cache);
}

// The fields of an image or of a section of it, over `place`.
template <class Image>
ImageFields fields_of(const Image& s, const ImagePlace& place) {
    return {s.axes, place, s.header, s.cache, s.read_only, s.pixel_type};
}

// An array's shape reversed into NAXIS order.
std::vector<std::uint64_t> array_axes(nb::handle array);

// The axes in NAXIS order: the cached array's shape reversed, or the recorded axes.
std::vector<std::uint64_t> axes_from_array(ArrayCache& cache,
                                           std::span<const std::uint64_t> recorded);

// A new vexlo.ImageHdu object over `state`.
nb::object make_image_object(PyImageHdu&& state);

// The state of a vexlo.ImageHdu object, or nullptr for any other object.
PyImageHdu* image_state(nb::handle obj);

}  // namespace vexlo::py
