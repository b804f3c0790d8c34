// The update mode of vexlo.ImageHdu: how a save sees an image's array (SaveView), whether the
// array changed since the file last held it (the facts plan_array_check asks for and the one
// comparison it names), what the save writes for an image and the facts its route is planned
// from, and what a save or a patch records and rebinds afterwards. Reading and building images
// is in image.cpp.
#include "python/image.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "hdu/builders.hpp"
#include "hdu/checksum.hpp"
#include "hdu/load.hpp"
#include "hdu/update_plan.hpp"
#include "python/arrays.hpp"
#include "python/builders.hpp"
#include "python/errors.hpp"
#include "python/method.hpp"
#include "python/module.hpp"
#include "python/pixels.hpp"
#include "util/try.hpp"

namespace vexlo::py {

// --- The array as a save sees it --------------------------------------------------------------

SaveView& take_view(ArrayCache& cache, SaveView& view) {
    if (view.taken) return view;
    view.taken = true;
    view.array = cached_array(cache);
    if (view.array.is_valid()) view.digest = array_digest(view.array);
    return view;
}

// A view taken while the image had no array in memory sees the array read since (during this
// save) as it was read: its own digest, taken as it was read.
void view_read_array(ArrayCache& cache, SaveView& view) {
    if (view.array.is_valid()) return;
    view.array = cached_array(cache);
    if (view.array.is_valid()) {
        auto lock = lock_mutex(cache.mutex);
        view.digest = cache.own;
    }
}

std::optional<ArrayDigest> digest_for_check(nb::handle array, SaveView* view) {
    if (view != nullptr && view->taken && view->array.is(array)) return view->digest;
    std::optional<ArrayDigest> digest = array_digest(array);
    if (view != nullptr && !view->taken) {
        view->taken = true;
        view->array = nb::borrow(array);
        view->digest = digest;
    }
    return digest;
}

namespace {

// Takes `digest`, of `array` before its bytes were written or patched, as the image's own
// unless another array was put in meanwhile; whether it was taken with a digest.
bool take_own_digest(ArrayCache& cache, nb::handle array,
                     const std::optional<ArrayDigest>& digest) {
    auto lock = lock_mutex(cache.mutex);
    if (!array.is_valid() || !cache.array.is(array)) return false;
    cache.own = digest;
    // Saved with a digest: from now on a change is found by it, whatever the flags say.
    if (digest) cache.frozen = false;
    return digest.has_value();
}

}  // namespace

void note_patch_saved(const std::shared_ptr<ArrayCache>& cache, UpdateSession& session,
                      nb::handle array, std::optional<ArrayDigest> digest) {
    if (!take_own_digest(*cache, array, digest)) return;
    UpdateSession::Saved saved;
    saved.own_array = true;
    session.note_saved(cache, std::move(saved));
}

namespace {

// What plan_array_check needs to know of an image, gathered without hashing anything, with
// the array and the digests a check compares.
struct GatheredArray {
    ArrayFacts facts;
    nb::object array;
    std::optional<ArrayDigest> own;    // the image's own, as handed out or last saved
    std::optional<ArrayDigest> saved;  // what the session asked about last saved
};

GatheredArray gather_cache(ArrayCache& cache) {
    GatheredArray g;
    ArrayFacts& f = g.facts;
    {
        auto lock = lock_mutex(cache.mutex);
        g.array = cache.array;
        g.own = cache.own;
        f.frozen = cache.frozen;
        f.source_dropped = cache.source_dropped;
    }
    f.in_memory = g.array.is_valid();
    f.own_digest = g.own.has_value();
    if (f.frozen && f.in_memory) {
        f.writeable = nb::cast<bool>(g.array.attr("flags").attr("writeable"));
    }
    return g;
}

// Carries out the check (with the save's view of the array, when a save asks); a digest that
// cannot be taken counts as a change.
bool passes(ArrayCheck check, const GatheredArray& g, const std::function<bool()>& stored,
            SaveView* view = nullptr) {
    switch (check) {
        case ArrayCheck::Unchanged:
            return true;
        case ArrayCheck::Changed:
            return false;
        case ArrayCheck::SavedDigest: {
            const std::optional<ArrayDigest> now = digest_for_check(g.array, view);
            return now && now == g.saved;
        }
        case ArrayCheck::OwnDigest: {
            const std::optional<ArrayDigest> now = digest_for_check(g.array, view);
            return now && now == g.own;
        }
        case ArrayCheck::StoredPixels:
            return stored && stored();
    }
    return false;
}

}  // namespace

bool array_unchanged(ArrayCache& cache) {
    GatheredArray g = gather_cache(cache);
    g.facts.from_file = true;
    // No stored pixels are at hand here: a frozen array without a digest is not known to
    // hold them.
    return passes(plan_array_check(g.facts), g, {});
}

// --- What a save writes and records -----------------------------------------------------------

RebindFacts rebind_facts(PyImageHdu& hdu, const FitsFile& file, std::size_t index,
                         const UpdateSession& session, const FitsFile* replaced) {
    RebindFacts facts{.image = true};
    facts.has_array = cached_array(*hdu.cache).is_valid();
    facts.tiles_here = hdu.place().tiles && hdu.place().tiles->file.get() == replaced;
    facts.held_elsewhere = held_elsewhere(hdu.cache, &session);
    facts.read_here = hdu.place().pixel_source && hdu.place().bound.get() == &session;
    if (facts.read_here) {
        // Written in the type and shape it is read in, the new file stores it as it is read.
        const Result<Header> h = file.header(index);
        const auto bitpix = h ? h->bitpix() : Result<std::int64_t>(0);
        const auto axes = h ? h->axes() : Result<std::vector<std::uint64_t>>();
        facts.same_layout =
            bitpix && *bitpix == bitpix_value(hdu.pixel_type) && axes && *axes == hdu.axes;
    }
    return facts;
}

void rebind_after_rewrite(PyImageHdu& hdu, Rebind what, std::shared_ptr<const FitsFile> file,
                          std::size_t index, const std::shared_ptr<UpdateSession>& session,
                          std::uint64_t generation, SaveView& view, bool stored_copied) {
    if (what == Rebind::Nothing) return;
    // Kept compressed, its tiles, decoded or not, now lie there; written otherwise, it is a
    // plain image from then on. ReadFromNew: the new file holds the array as read, which is
    // read from there, and a section patch (its sections share the place) goes straight into
    // it again. ArrayOnly: written in another type or shape (floats for a scaled image whose
    // changed values no longer store as its integers, a reshaped array), the stored bytes it
    // was read from are no longer its pixels; it is an image of its array, as one built in
    // memory, and its sections stop patching too (the session forgets its binding).
    const ImagePlace before = hdu.place();
    if (what == Rebind::ReadFromNew) {
        if (stored_copied) {
            follow_copied_pixels(hdu.cache, session.get(), before.pixel_source->file,
                                 before.pixel_source->hdu_index, file, index);
        }
        session->bind(hdu.cache, patch_binding(*file, index, generation));
    }
    hdu.change_place(rebound_place(before, what, file, index, session));
    if (what == Rebind::CompressedTable) return;
    // What the new file holds is the array as the save saw it before writing it; one read
    // during the save (never in memory before) as it was read, its own digest.
    view_read_array(*hdu.cache, view);
    RewrittenImage written;
    written.what = what;
    written.stored_copied = stored_copied;
    written.index = index;
    if (rewrite_saves_own_array(what)) {
        written.own_array = take_own_digest(*hdu.cache, view.array, view.digest);
    } else if (view.array.is_valid()) {
        written.digest = view.digest;
    }
    if (hdu.place().pixel_source) {
        written.source_file = hdu.place().pixel_source->file;
        written.source_index = hdu.place().pixel_source->hdu_index;
    }
    written.written = std::move(file);
    if (std::optional<UpdateSession::Saved> saved = saved_by_rewrite(written)) {
        session->note_saved(hdu.cache, std::move(*saved));
    }
}

void show_written_header(PyImageHdu& hdu, const FitsFile& file, std::size_t index,
                         const UpdateSession* own, std::uint64_t taken) {
    if (hdu.compressed()) return;
    SharedHeader& record = *hdu.header.record;
    // Held by another file too, its place and type there may differ: it shows only the sums
    // stamped here.
    if (held_elsewhere(hdu.header.record, own)) {
        const RestampedCards cards = cards_in(index, file.headers[index]);
        auto lock = lock_header(record);
        if (record.edits.unchanged_since(taken)) take_restamped_cards(record.header, cards);
        return;
    }
    Result<Header> written = file.header(index);
    // The file was read back whole before it replaced the old one: a header that does not
    // parse now is left as the object had it.
    if (!written) return;
    const Result<std::int64_t> bitpix = written->bitpix();
    {
        // An edit that came while the save wrote is the object's header now, and the next
        // save's.
        auto lock = lock_header(record);
        if (!record.edits.unchanged_since(taken)) return;
        record.header = std::move(*written);
    }
    if (!bitpix || *bitpix == bitpix_value(hdu.pixel_type)) return;
    const nb::object array = cached_array(*hdu.cache);
    if (array.is_valid()) hdu.pixel_type = dtype_code(array);
}

namespace {

// The facts of an image, and with `session` what that session last saved of it.
GatheredArray gather_image(PyImageHdu& hdu, const UpdateSession* session) {
    GatheredArray g = gather_cache(*hdu.cache);
    ArrayFacts& f = g.facts;
    f.from_file = hdu.place().pixel_source.has_value();
    if (hdu.compressed()) {
        f.compressed = true;
        f.cards_as_decoded = hdu.header.snapshot().bytes() == hdu.place().tiles->cards;
    }
    const std::optional<UpdateSession::Saved> saved =
        session ? session->saved(hdu.cache) : std::nullopt;
    saved_facts(saved, hdu.place().pixel_source ? hdu.place().pixel_source->file : nullptr,
                hdu.place().pixel_source ? hdu.place().pixel_source->hdu_index : 0, f);
    if (saved) g.saved = saved->own_array ? g.own : saved->digest;
    return g;
}

bool image_unchanged(PyImageHdu& hdu, const GatheredArray& g, SaveView* view) {
    // Only a save asks, so only a save pays for comparing a frozen array with the stored
    // pixels, and once: its view keeps the answer for the array it saw.
    const auto stored = [&] {
        if (view != nullptr && !view->taken) take_view(*hdu.cache, *view);
        const bool seen = view != nullptr && view->array.is(g.array);
        if (seen && view->as_stored) return *view->as_stored;
        const bool same = compare_with_source(hdu);
        if (seen) view->as_stored = same;
        return same;
    };
    return passes(plan_array_check(g.facts), g, stored, view);
}

}  // namespace

bool compressed_unchanged(PyImageHdu& hdu, SaveView* view) {
    if (!hdu.compressed()) return false;
    return image_unchanged(hdu, gather_image(hdu, nullptr), view);
}

bool unchanged_for_flush(PyImageHdu& hdu, const UpdateSession& session, SaveView* view) {
    return image_unchanged(hdu, gather_image(hdu, &session), view);
}

std::optional<Header> stored_image_header(PyImageHdu& hdu, bool primary) {
    const std::optional<PixelSource>& src = hdu.place().pixel_source;
    if (!src) return std::nullopt;
    // An image with no pixels has a stored header only where it has no axes (NAXIS = 0) and
    // the file stores no data for it: one with an axis of 0 is written with NAXIS = 0.
    if (!has_pixels(hdu.axes) &&
        (!hdu.axes.empty() || src->file->spans[src->hdu_index].data_len != 0)) {
        return std::nullopt;
    }
    Header out = header_with_shape(primary ? Header::new_primary() : Header::new_image_extension(),
                                   hdu.axes, hdu.pixel_type);
    merge_user_header(out, hdu.header.snapshot());
    return out;
}

namespace {

// The decoded pixels of a tile-compressed image whose array still holds what was decoded;
// nothing otherwise.
std::shared_ptr<const DecodedPixels> decoded_as_read(PyImageHdu& hdu, SaveView* view) {
    // A tile-compressed image not decoded yet is decoded now: its pixels are written. Decoded
    // during the save, it is seen as decoded, without hashing it again.
    if (hdu.place().tiles) {
        load_data(hdu);
        if (view != nullptr && view->taken) view_read_array(*hdu.cache, *view);
    }
    std::shared_ptr<const DecodedPixels> decoded;
    {
        auto lock = lock_mutex(hdu.cache->mutex);
        decoded = hdu.cache->decoded;
    }
    if (!decoded || source_dropped(*hdu.cache)) return nullptr;
    const nb::object array = cached_array(*hdu.cache);
    if (!array.is_valid()) return nullptr;
    // Decoded arrays are digested as they decode, frozen or not.
    if (!decoded->digest || digest_for_check(array, view) != decoded->digest) return nullptr;
    return decoded;
}

// The stored pixels of an integer image read as floating point through its scaling, with its
// changed values put back as the integers they store exactly as under that scaling: unchanged
// pixels keep their stored integers. Nothing when the array or the scaling no longer fit the
// stored pixels, or a value does not store exactly.
std::optional<Bytes> restored_scaled_pixels(PyImageHdu& hdu, const Header& stored_header) {
    const PixelSource& src = *hdu.place().pixel_source;
    const nb::object array = cached_array(*hdu.cache);
    if (!array.is_valid() || array_axes(array) != hdu.axes) return std::nullopt;
    const Scaling scaling = read_image_scaling(stored_header);
    const PhysicalForm form = physical_form(hdu.pixel_type, scaling);
    // The stored integers mean the array's values only under the scaling they were read with.
    const Result<Header> read_with = src.file->header(src.hdu_index);
    if (!read_with && read_with.error().is_out_of_memory()) to_fits_error(read_with.error());
    if (!read_with || read_image_scaling(*read_with) != scaling) return std::nullopt;
    if (nb::str(array.attr("dtype").attr("name")).c_str() !=
        physical_dtype_name(hdu.pixel_type, form)) {
        return std::nullopt;
    }
    // The stored pixels are read, and the values restored into them, without the interpreter
    // lock: the file is held here, and each slice of doubles is a copy of this save's own.
    const std::shared_ptr<const FitsFile> file = src.file;
    const std::size_t index = src.hdu_index;
    Bytes pixels = unwrap(without_gil([&]() -> Result<Bytes> {
        VEXLO_ASSIGN_OR_RETURN(const DataSource source, DataSource::of_file(*file, index));
        return source.copy();
    }));
    // The values go through as doubles a slice at a time: a double copy of the whole image
    // would cost more than the image itself.
    const nb::object flat = array.attr("reshape")(-1);
    const std::size_t n = nb::len(flat);
    const std::size_t size = bytes_per_pixel(hdu.pixel_type);
    if (pixels.size() != n * size) return std::nullopt;
    constexpr std::size_t kSlice = std::size_t{1} << 16;
    for (std::size_t from = 0; from < n; from += kSlice) {
        const std::size_t count = std::min(kSlice, n - from);
        const nb::object part = flat[nb::slice(from, from + count)];
        const nb::object values = numpy_module().attr("ascontiguousarray")(part, "float64");
        Py_buffer view;
        if (PyObject_GetBuffer(values.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
            throw nb::python_error();
        }
        const std::span<const double> doubles(static_cast<const double*>(view.buf), count);
        Result<bool> kept = without_gil([&] {
            return restore_stored_values(
                hdu.pixel_type, scaling, doubles,
                std::span<std::uint8_t>(pixels.data() + from * size, count * size));
        });
        PyBuffer_Release(&view);
        // Out of memory is raised rather than taken for a value that does not store exactly.
        if (!unwrap(std::move(kept))) return std::nullopt;
    }
    return pixels;
}

}  // namespace

bool pixels_unchanged(PyImageHdu& hdu, SaveView* view) {
    GatheredArray g = gather_image(hdu, nullptr);
    // Judged against the stored pixels it reads, whatever it was decoded from.
    g.facts.compressed = false;
    return image_unchanged(hdu, g, view);
}

void image_route_facts(PyImageHdu& hdu, RouteFacts& facts, ImageRouteData& data) {
    facts.compressed = hdu.compressed();
    {
        auto lock = lock_mutex(hdu.cache->mutex);
        facts.decoded = hdu.place().tiles.has_value() || hdu.cache->decoded != nullptr;
    }
    data.header = stored_image_header(hdu, facts.primary);
    if (!data.header) return;
    const PixelSource& src = *hdu.place().pixel_source;
    facts.stored_pixels = has_pixels(hdu.axes);
    facts.stored_empty = !facts.stored_pixels;
    facts.header_declares_stored = header_declares_stored(*src.file, src.hdu_index, *data.header);
    facts.read_scaled = integers_read_scaled(hdu.pixel_type, read_image_scaling(*data.header));
}

void gather_route_fact(PyImageHdu& hdu, RouteFact which, RouteFacts& facts, ImageRouteData& data,
                       SaveView* view) {
    switch (which) {
        case RouteFact::CompressedUnchanged:
            facts.compressed_unchanged = compressed_unchanged(hdu, view);
            return;
        case RouteFact::PixelsUnchanged:
            facts.pixels_unchanged = pixels_unchanged(hdu, view);
            return;
        case RouteFact::ValuesStoreExactly:
            data.restored = restored_scaled_pixels(hdu, *data.header);
            facts.values_store_exactly = data.restored.has_value();
            return;
        case RouteFact::ArrayAsDecoded:
            data.decoded = decoded_as_read(hdu, view);
            facts.array_as_decoded = data.decoded != nullptr;
            return;
        case RouteFact::HeldHere:
        case RouteFact::HeaderAsStored:
        case RouteFact::RowsAsStored:
        case RouteFact::StoredAsScanned:
        case RouteFact::None:
            break;
    }
    raise(PyExc_SystemError, "ImageHdu: a route fact the image cannot tell was asked");
}

OwnedHdu image_for_route(PyImageHdu& hdu, Route route, bool primary, ImageRouteData& data) {
    switch (route) {
        case Route::RestoreScaled:
            return OwnedHdu{std::move(*data.header), std::move(*data.restored)};
        case Route::DecodedAsRead: {
            const DecodedPixels& d = *data.decoded;
            // The decoded pixels are held by the save and never change: copied without the lock.
            OwnedHdu out{unwrap(image_header(hdu.pixel_type, d.axes, primary)),
                         without_gil([&] { return d.stored; })};
            merge_user_header(out.header, hdu.header.snapshot());
            return out;
        }
        // The copies of stored bytes are streamed by the save, never held here.
        case Route::CopyStored:
        case Route::StoredBehindHeader:
        case Route::KeepCompressed:
        case Route::Encode:
        case Route::Refused:
            break;
    }
    Header copy = hdu.header.snapshot();
    const nb::object array = load_data(hdu);
    if (array.is_valid()) return encode_image_array(array, primary, std::move(copy));
    OwnedHdu out{primary ? Header::new_primary() : Header::new_image_extension(), Bytes()};
    merge_user_header(out.header, copy);
    return out;
}

}  // namespace vexlo::py
