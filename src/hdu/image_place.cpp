/*
 * Each function builds a new ImagePlace, mostly by copying the current one and changing only the
 * fields its transition names. Earlier records therefore stay valid for whoever still holds them.
 * settle_binding is the one function that acts on a session: it drops a binding that the new place
 * no longer carries.
 */
#include "hdu/image_place.hpp"

#include <utility>

namespace vexlo {

ImagePlace read_place(PixelSource pixels, std::shared_ptr<UpdateSession> session, bool bound) {
    ImagePlace p;
    p.tab_file = pixels.file;
    p.pixel_source = std::move(pixels);
    // bound is copied from session before session is moved on the next line; in the other order,
    // bound would be left empty.
    if (bound) p.bound = session;
    p.session = std::move(session);
    return p;
}

ImagePlace tiles_place(TileSource tiles, std::shared_ptr<UpdateSession> session) {
    ImagePlace p;
    p.tab_file = tiles.file;
    p.tiles = std::move(tiles);
    p.session = std::move(session);
    return p;
}

ImagePlace built_place() {
    return {};
}

ImagePlace taken_place(const ImagePlace& now, std::shared_ptr<UpdateSession> holder) {
    ImagePlace p = now;
    p.session = std::move(holder);
    return p;
}

ImagePlace let_go_place(const ImagePlace& now, const UpdateSession* leaving,
                        std::shared_ptr<UpdateSession> next) {
    ImagePlace p = now;
    // Only a place held by the leaving session switches; a place held by another session is copied
    // unchanged.
    if (p.session.get() == leaving) p.session = std::move(next);
    return p;
}

ImagePlace dropped_place(const ImagePlace& now) {
    ImagePlace p = now;
    // session and tab_file remain, so the image still belongs to its file object and still loads
    // -TAB tables from it.
    p.pixel_source.reset();
    p.tiles.reset();
    p.bound.reset();
    return p;
}

ImagePlace tab_moved_place(const ImagePlace& now, std::shared_ptr<const FitsFile> fresh) {
    ImagePlace p = now;
    // A place without a tab_file, such as a built one, stays without one.
    if (p.tab_file) p.tab_file = std::move(fresh);
    return p;
}

ImagePlace rebound_place(const ImagePlace& now, Rebind what, std::shared_ptr<const FitsFile> file,
                         std::size_t index, std::shared_ptr<UpdateSession> session) {
    ImagePlace p = now;
    switch (what) {
        case Rebind::Nothing:
            break;
        case Rebind::CompressedTable:
            // Its tiles, decoded or not, now lie there; the tiles kept for sections are of the
            // old table, and the cache forgets them when first asked for the new one.
            if (p.tiles) {
                p.tiles->file = std::move(file);
                p.tiles->hdu_index = index;
            }
            break;
        case Rebind::ReadFromNew:
            // A place that reads no plain pixels, whether built, dropped or tiles-only, is left as
            // it was.
            if (!p.pixel_source) break;
            p.tiles.reset();
            p.pixel_source = PixelSource{std::move(file), index};
            p.bound = std::move(session);
            break;
        case Rebind::SavedHere:
            p.tiles.reset();
            break;
        case Rebind::ArrayOnly:
            p = dropped_place(now);
            break;
    }
    return p;
}

ImagePlace decoded_place(const ImagePlace& now) {
    ImagePlace p = now;
    p.tiles.reset();
    return p;
}

void settle_binding(const ImagePlace& before, const ImagePlace& after,
                    const std::shared_ptr<const void>& image) {
    // Unbinds only when the old place was bound and the new place names another session or none.
    if (before.bound && before.bound != after.bound) before.bound->unbind(image);
}

}  // namespace vexlo
