// Where an image's stored bytes lie and which file object holds it: one record per image, never
// changed once made. Every change is a named transition that gives the next record from the
// current one; the bindings publish the new record to the HDU object and its sections at once.
//
// The kinds of place: built in memory (nothing stored), read plain from a file, read as tiles of
// a tile-compressed image, taken into another file object than the one it was read through,
// and dropped (the stored bytes are no longer its pixels).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "data/scaling.hpp"
#include "hdu/compressed_image.hpp"
#include "hdu/update_plan.hpp"
#include "hdu/update_session.hpp"
#include "io/file.hpp"
#include "util/bytes.hpp"

namespace vexlo {

// Decoded tiles kept for sections (compression/tile_cache). Compression sits above this layer:
// the record only carries the cache from one copy of a place to the next, so a declaration is
// all it needs; the bindings, which decode tiles, make it.
class TileCache;

// Where a lazily read image reads its pixels: the opened file and the HDU's position in it.
// Their shape is the image's own (its axes change only with an assignment to `data`, which
// drops the stored pixels), so the place keeps none.
struct PixelSource {
    std::shared_ptr<const FitsFile> file;
    std::size_t hdu_index = 0;
};

// A tile-compressed image of a file, decoded on first use: the table's record over its layout
// alone (no tile read), its place in the file, the scaling of the image header its decoding
// gives, and the cards of that header as built. While the pixels still equal what the table
// decodes to and the cards are unchanged, the image is written as the table's stored bytes, so
// looking at a compressed image never costs the file its compression; the cards go with the
// tiles, since a place without tiles has no table to write. The tiles sections decoded last
// are kept in `kept`, shared by the copies of the place; it holds tiles of the table at `file`
// and `hdu_index` only, and forgets them when asked for another.
struct TileSource {
    std::shared_ptr<const FitsFile> file;
    std::size_t hdu_index = 0;
    std::shared_ptr<const CompressedImageHdu> table;
    Scaling scaling;
    std::shared_ptr<TileCache> kept;  // never null in a place
    Bytes cards;
};

struct ImagePlace {
    std::optional<PixelSource> pixel_source;
    std::optional<TileSource> tiles;
    // Mode "update": the session of the file the image was read from, whose record of the
    // image (UpdateSession::binding) says where a section write goes into that file; none for
    // an image that does not patch (built in memory, or its stored bytes dropped). Which file
    // that record binds is the session's to say; this names the session that has it.
    std::shared_ptr<UpdateSession> bound;
    std::shared_ptr<const FitsFile> tab_file;  // where -TAB lookup tables are loaded from
    // The session of the file object holding the image, in mode "update" only: the one it was
    // read through, or the last it was put into.
    std::shared_ptr<UpdateSession> session;
};

// ---- made ----

// An image read from a file through `session` (none outside mode "update"); `bound` when
// that session's record binds it for patches. Its -TAB tables come from the same file.
ImagePlace read_place(PixelSource pixels, std::shared_ptr<UpdateSession> session, bool bound);
// A tile-compressed image of a file, decoded on first use, through `session`.
ImagePlace tiles_place(TileSource tiles, std::shared_ptr<UpdateSession> session);
// An image built in memory, or decoded and held by its array: nothing stored, no file object.
ImagePlace built_place();

// ---- what a file object does with it ----

// Put into the file object of `holder` (mode "update"): that session holds it from now on; it
// still reads (and patches) where it did.
ImagePlace taken_place(const ImagePlace& now, std::shared_ptr<UpdateSession> holder);
// The file object of `leaving` no longer lists it: the image acts for `next` (the last open
// file object still holding it, or none) if it acted for `leaving`.
ImagePlace let_go_place(const ImagePlace& now, const UpdateSession* leaving,
                        std::shared_ptr<UpdateSession> next);
// `data` was assigned: the stored bytes are no longer its pixels. It reads, patches and
// decodes nothing from its file, though its -TAB tables are still loaded from there.
ImagePlace dropped_place(const ImagePlace& now);

// ---- what a save does with it ----

// A rewrite put `fresh` in place of the file: -TAB tables are looked up there, for an image
// that looked them up in a file at all.
ImagePlace tab_moved_place(const ImagePlace& now, std::shared_ptr<const FitsFile> fresh);
// A rewrite by `session` wrote the image as HDU `index` of `file`, and plan_rebind chose
// `what`:
//   Nothing          as it was;
//   CompressedTable  its tiles are the new file's table;
//   ReadFromNew      reads its pixels from the new file (no longer from tiles), bound to
//                    `session` (whose record the caller binds there); as it was when it reads
//                    no stored pixels, which plan_rebind never moves;
//   SavedHere        keeps reading where it did, no longer from tiles;
//   ArrayOnly        its stored bytes are no longer its pixels, and it does not patch.
ImagePlace rebound_place(const ImagePlace& now, Rebind what, std::shared_ptr<const FitsFile> file,
                         std::size_t index, std::shared_ptr<UpdateSession> session);
// A tile-compressed image written from its decoded pixels as a plain image: its array is its
// pixels, no longer the table's tiles.
ImagePlace decoded_place(const ImagePlace& now);

// ---- the session's record kept with it ----

// After `image` (the object that names it to sessions) moved from place `before` to `after`:
// a session `before` was bound to that `after` is not keeps no binding for it, so the session's
// record never says the image patches where its place says it does not.
void settle_binding(const ImagePlace& before, const ImagePlace& after,
                    const std::shared_ptr<const void>& image);

}  // namespace vexlo
