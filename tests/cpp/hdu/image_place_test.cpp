#include "hdu/image_place.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "compression/tile_cache.hpp"

namespace vexlo {
namespace {

// What a place says, by identity: where it reads pixels or tiles (file and HDU), which session
// it patches through, where -TAB tables come from and which session holds it.
struct Shape {
    const FitsFile* pixels = nullptr;
    std::size_t pixel_index = 0;
    const FitsFile* tiles = nullptr;
    std::size_t tile_index = 0;
    const UpdateSession* bound = nullptr;
    const FitsFile* tab = nullptr;
    const UpdateSession* session = nullptr;
    bool operator==(const Shape&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Shape& s) {
    return os << "{pixels " << s.pixels << "#" << s.pixel_index << ", tiles " << s.tiles << "#"
              << s.tile_index << ", bound " << s.bound << ", tab " << s.tab << ", session "
              << s.session << "}";
}

Shape shape_of(const ImagePlace& p) {
    Shape s;
    if (p.pixel_source) {
        s.pixels = p.pixel_source->file.get();
        s.pixel_index = p.pixel_source->hdu_index;
    }
    if (p.tiles) {
        s.tiles = p.tiles->file.get();
        s.tile_index = p.tiles->hdu_index;
    }
    s.bound = p.bound.get();
    s.tab = p.tab_file.get();
    s.session = p.session.get();
    return s;
}

enum class Kind { Built, ReadPlain, ReadTiles, Taken, Dropped };

const char* name(Kind k) {
    switch (k) {
        case Kind::Built:
            return "built";
        case Kind::ReadPlain:
            return "read plain";
        case Kind::ReadTiles:
            return "read tiles";
        case Kind::Taken:
            return "taken";
        case Kind::Dropped:
            return "dropped";
    }
    return "";
}

const std::vector<Kind> kKinds = {Kind::Built, Kind::ReadPlain, Kind::ReadTiles, Kind::Taken,
                                  Kind::Dropped};

// The file an image was read from (`read`, its pixels HDU 1, its tiles HDU 2) through the
// session `reader`, the file a rewrite put in its place (`fresh`), and the session of another
// file object (`holder`) it can be taken into.
struct World {
    std::shared_ptr<const FitsFile> read = std::make_shared<const FitsFile>();
    std::shared_ptr<const FitsFile> fresh = std::make_shared<const FitsFile>();
    std::shared_ptr<UpdateSession> reader = std::make_shared<UpdateSession>();
    std::shared_ptr<UpdateSession> holder = std::make_shared<UpdateSession>();
    std::shared_ptr<const CompressedImageHdu> table = std::make_shared<const CompressedImageHdu>();
    std::shared_ptr<TileCache> kept = std::make_shared<TileCache>();

    ImagePlace start(Kind k) const {
        switch (k) {
            case Kind::Built:
                return built_place();
            case Kind::ReadPlain:
                return read_place(PixelSource{read, 1}, reader, true);
            case Kind::ReadTiles: {
                TileSource t;
                t.file = read;
                t.hdu_index = 2;
                t.table = table;
                t.cards = Bytes{1, 2, 3};
                t.kept = kept;
                return tiles_place(std::move(t), reader);
            }
            case Kind::Taken:
                return taken_place(start(Kind::ReadPlain), holder);
            case Kind::Dropped:
                return dropped_place(start(Kind::ReadPlain));
        }
        return {};
    }
};

// What is not in a Shape goes along unchanged wherever it is kept: the table, cards and kept
// tiles of the tiles.
void expect_carried(const ImagePlace& before, const ImagePlace& after, const std::string& what) {
    if (before.tiles && after.tiles) {
        EXPECT_EQ(after.tiles->table, before.tiles->table) << what;
        EXPECT_EQ(after.tiles->cards, before.tiles->cards) << what;
        EXPECT_EQ(after.tiles->kept, before.tiles->kept) << what;
    }
}

TEST(ImagePlace, IsMadeReadPlainReadAsTilesOrBuiltInMemory) {
    const World w;
    const Shape plain{.pixels = w.read.get(),
                      .pixel_index = 1,
                      .bound = w.reader.get(),
                      .tab = w.read.get(),
                      .session = w.reader.get()};
    EXPECT_EQ(shape_of(w.start(Kind::ReadPlain)), plain);
    // Read without a binding (a whole HDU loaded, or a file not opened for update).
    Shape unbound = plain;
    unbound.bound = nullptr;
    EXPECT_EQ(shape_of(read_place(PixelSource{w.read, 1}, w.reader, false)), unbound);
    EXPECT_EQ(shape_of(read_place(PixelSource{w.read, 1}, nullptr, true)),
              (Shape{.pixels = w.read.get(), .pixel_index = 1, .tab = w.read.get()}));
    const ImagePlace tiles = w.start(Kind::ReadTiles);
    EXPECT_EQ(shape_of(tiles), (Shape{.tiles = w.read.get(),
                                      .tile_index = 2,
                                      .tab = w.read.get(),
                                      .session = w.reader.get()}));
    EXPECT_EQ(tiles.tiles->kept, w.kept);
    EXPECT_EQ(shape_of(w.start(Kind::Built)), Shape{});
}

// Each transition from each kind of place.
TEST(ImagePlace, TransitionsFromEveryKindOfPlace) {
    const World w;
    const Shape built{};
    const Shape plain = shape_of(w.start(Kind::ReadPlain));
    const Shape tiles = shape_of(w.start(Kind::ReadTiles));
    const Shape taken{.pixels = w.read.get(),
                      .pixel_index = 1,
                      .bound = w.reader.get(),
                      .tab = w.read.get(),
                      .session = w.holder.get()};
    const Shape dropped{.tab = w.read.get(), .session = w.reader.get()};
    ASSERT_EQ(shape_of(w.start(Kind::Taken)), taken);
    ASSERT_EQ(shape_of(w.start(Kind::Dropped)), dropped);

    const auto with = [](Shape s, auto change) {
        change(s);
        return s;
    };
    const auto held_by = [&](Shape s, const UpdateSession* session) {
        return with(s, [&](Shape& x) { x.session = session; });
    };
    const auto tab_at = [&](Shape s, const FitsFile* tab) {
        return with(s, [&](Shape& x) { x.tab = tab; });
    };
    const UpdateSession* holder = w.holder.get();

    struct Case {
        const char* transition;
        std::function<ImagePlace(const ImagePlace&)> apply;
        std::vector<Shape> want;  // one per kind, in the order of kKinds
    };
    const std::vector<Case> cases = {
        // Put into another file object: held there, reading and patching where it did.
        {"taken",
         [&](const ImagePlace& p) { return taken_place(p, w.holder); },
         {held_by(built, holder), held_by(plain, holder), held_by(tiles, holder), taken,
          held_by(dropped, holder)}},
        // The file object it was read through lets go of it; another one still holds it.
        {"let go by the reader",
         [&](const ImagePlace& p) { return let_go_place(p, w.reader.get(), w.holder); },
         {built, held_by(plain, holder), held_by(tiles, holder), taken, held_by(dropped, holder)}},
        // The one it was taken into lets go of it, and no open one holds it any more.
        {"let go by the holder",
         [&](const ImagePlace& p) { return let_go_place(p, w.holder.get(), nullptr); },
         {built, plain, tiles, held_by(taken, nullptr), dropped}},
        // `data` assigned: nothing stored is its pixels; its -TAB tables stay where they were.
        {"dropped",
         [&](const ImagePlace& p) { return dropped_place(p); },
         {built, dropped, dropped, held_by(dropped, holder), dropped}},
        {"-TAB file moved on",
         [&](const ImagePlace& p) { return tab_moved_place(p, w.fresh); },
         {built, tab_at(plain, w.fresh.get()), tab_at(tiles, w.fresh.get()),
          tab_at(taken, w.fresh.get()), tab_at(dropped, w.fresh.get())}},
        // Written from its decoded pixels as a plain image.
        {"written decoded",
         [&](const ImagePlace& p) { return decoded_place(p); },
         {built, plain, dropped, taken, dropped}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.want.size(), kKinds.size()) << c.transition;
        for (std::size_t k = 0; k < kKinds.size(); ++k) {
            const std::string what = std::string(c.transition) + " from " + name(kKinds[k]);
            const ImagePlace before = w.start(kKinds[k]);
            const ImagePlace after = c.apply(before);
            EXPECT_EQ(shape_of(after), c.want[k]) << what;
            expect_carried(before, after, what);
            // A transition gives a new place and leaves the one it was given as it was.
            EXPECT_EQ(shape_of(before), shape_of(w.start(kKinds[k]))) << what;
        }
    }
}

// What a rewrite by the reader's session, which wrote the image as HDU 5 of the fresh file,
// makes of each kind of place, by what plan_rebind chose.
TEST(ImagePlace, RebindingByEveryChoiceFromEveryKindOfPlace) {
    const World w;
    const Shape built{};
    const Shape plain = shape_of(w.start(Kind::ReadPlain));
    const Shape tiles = shape_of(w.start(Kind::ReadTiles));
    const Shape taken = shape_of(w.start(Kind::Taken));
    const Shape dropped = shape_of(w.start(Kind::Dropped));
    Shape plain_new = plain;
    plain_new.pixels = w.fresh.get();
    plain_new.pixel_index = 5;
    Shape taken_new = taken;
    taken_new.pixels = w.fresh.get();
    taken_new.pixel_index = 5;
    Shape tiles_new = tiles;
    tiles_new.tiles = w.fresh.get();
    tiles_new.tile_index = 5;
    Shape taken_dropped = dropped;
    taken_dropped.session = w.holder.get();
    const Shape tiles_gone{.tab = w.read.get(), .session = w.reader.get()};

    struct Case {
        Rebind what;
        std::vector<Shape> want;  // one per kind, in the order of kKinds
    };
    const std::vector<Case> cases = {
        {Rebind::Nothing, {built, plain, tiles, taken, dropped}},
        {Rebind::CompressedTable, {built, plain, tiles_new, taken, dropped}},
        // Only an image that reads stored pixels moves to the new file (plan_rebind never asks
        // it of one that does not); it patches through the rewriting session from then on.
        {Rebind::ReadFromNew, {built, plain_new, tiles, taken_new, dropped}},
        {Rebind::SavedHere, {built, plain, tiles_gone, taken, dropped}},
        {Rebind::ArrayOnly, {built, dropped, tiles_gone, taken_dropped, dropped}},
    };
    for (const Case& c : cases) {
        for (std::size_t k = 0; k < kKinds.size(); ++k) {
            const std::string what =
                "rebind " + std::to_string(static_cast<int>(c.what)) + " from " + name(kKinds[k]);
            const ImagePlace before = w.start(kKinds[k]);
            const ImagePlace after = rebound_place(before, c.what, w.fresh, 5, w.reader);
            EXPECT_EQ(shape_of(after), c.want[k]) << what;
            expect_carried(before, after, what);
        }
    }
}

// The session's record of the binding goes with the place: a transition that leaves the image
// no longer bound to the reader's session leaves that session with no binding for it, and one
// that keeps it bound keeps the binding.
TEST(ImagePlace, SessionKeepsABindingOnlyWhileThePlaceIsBoundToIt) {
    const World w;
    struct Case {
        const char* transition;
        std::function<ImagePlace(const ImagePlace&)> apply;
        bool still_bound;
    };
    const std::vector<Case> cases = {
        {"taken", [&](const ImagePlace& p) { return taken_place(p, w.holder); }, true},
        {"let go", [&](const ImagePlace& p) { return let_go_place(p, w.reader.get(), w.holder); },
         true},
        {"-TAB file moved on", [&](const ImagePlace& p) { return tab_moved_place(p, w.fresh); },
         true},
        {"dropped", [&](const ImagePlace& p) { return dropped_place(p); }, false},
        {"rebind ReadFromNew",
         [&](const ImagePlace& p) {
             return rebound_place(p, Rebind::ReadFromNew, w.fresh, 5, w.reader);
         },
         true},
        {"rebind SavedHere",
         [&](const ImagePlace& p) {
             return rebound_place(p, Rebind::SavedHere, w.fresh, 5, w.reader);
         },
         true},
        {"rebind ArrayOnly",
         [&](const ImagePlace& p) {
             return rebound_place(p, Rebind::ArrayOnly, w.fresh, 5, w.reader);
         },
         false},
    };
    for (const Case& c : cases) {
        const auto image = std::make_shared<int>(0);
        w.reader->bind(image, PatchBinding{1, 7, std::nullopt});
        const ImagePlace before = w.start(Kind::ReadPlain);
        const ImagePlace after = c.apply(before);
        settle_binding(before, after, image);
        EXPECT_EQ(w.reader->binding(image).has_value(), c.still_bound) << c.transition;
        EXPECT_EQ(after.bound == w.reader, c.still_bound) << c.transition;
        // What else the session records of the image stays: it still holds it.
        EXPECT_EQ(UpdateSession::holders(image).size(), 1U) << c.transition;
        w.reader->let_go(image);
    }
    // A place bound to no session touches no record.
    const auto image = std::make_shared<int>(0);
    w.holder->bind(image, PatchBinding{1, 7, std::nullopt});
    const ImagePlace tiles = w.start(Kind::ReadTiles);
    settle_binding(tiles, dropped_place(tiles), image);
    EXPECT_TRUE(w.holder->binding(image).has_value());
    w.holder->let_go(image);
}

}  // namespace
}  // namespace vexlo
