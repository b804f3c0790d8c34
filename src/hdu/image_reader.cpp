#include "hdu/image_reader.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "util/checked.hpp"
#include "util/digest.hpp"
#include "util/interrupt.hpp"
#include "util/parallel.hpp"
#include "util/text.hpp"

namespace vexlo {

namespace {

// Stored bytes read and converted per step: small enough to stay in cache between the read
// and the conversion, a whole number of pixels of every type.
constexpr std::size_t kPixelChunk = std::size_t{1} << 18;
// Below this many stored bytes per part a thread does not repay its start.
constexpr std::size_t kMinBytesPerPart = std::size_t{8} << 20;

std::atomic<ChunkPause> g_chunk_pause{nullptr};

template <class T>
std::span<T> typed(std::span<std::uint8_t> bytes) {
    return {reinterpret_cast<T*>(bytes.data()), bytes.size() / sizeof(T)};
}

// Stored big-endian pixels `stored` as values in `form` into `out` (one element per pixel);
// `stored` may be `out` itself when both have the same width.
Result<void> convert_pixels(Bitpix bitpix, const Scaling& scaling, PhysicalForm form,
                            ByteSpan stored, std::span<std::uint8_t> out) {
    switch (form) {
        case PhysicalForm::Stored:
            if (stored.data() != out.data() && !stored.empty()) {
                std::memcpy(out.data(), stored.data(), stored.size());
            }
            return swap_be_in_place(bitpix, out);
        case PhysicalForm::Offset:
            return decode_offset_be_into(bitpix, stored, out);
        case PhysicalForm::F32:
            return physical_values_into(bitpix, stored, scaling, typed<float>(out));
        case PhysicalForm::F64:
            break;
    }
    return physical_values_into(bitpix, stored, scaling, typed<double>(out));
}

// Whether values in `form` are made from stored bytes where they lie (the physical
// conversions read and write different buffers).
bool same_width_form(PhysicalForm form) {
    return form == PhysicalForm::Stored || form == PhysicalForm::Offset;
}

// All pixels of `src` converted chunk by chunk into `dest`, whose size the caller checked. A
// large image is split into runs of chunks over the cores. Bytes in memory are converted where
// they lie; a file's bytes are read into the destination itself for the stored and offset
// forms, else through one chunk of scratch per run.
// The digests of a destination's chunks (util/digest), each taken by the part that wrote the
// whole chunk right after writing it, while it is still in cache; `done` marks those taken, so
// that the caller takes the few that straddle two parts.
struct ChunkDigests {
    std::span<std::uint64_t> chunks;
    std::span<std::uint8_t> done;
};

// Digests the chunks of `dest` from `next` on that lie wholly below `end`; returns the next.
std::size_t digest_written(ChunkDigests& d, ByteSpan dest, std::size_t next, std::size_t end) {
    while (next < d.done.size()) {
        const std::size_t at = next * kDigestChunk;
        const std::size_t n = std::min(kDigestChunk, dest.size() - at);
        if (at + n > end) break;
        d.chunks[next] = digest64(dest.subspan(at, n));
        d.done[next] = 1;
        ++next;
    }
    return next;
}

Result<void> convert_over_chunks(const DataSource& src, Bitpix bitpix, const Scaling& scaling,
                                 PhysicalForm form, std::span<std::uint8_t> dest,
                                 ChunkDigests* digests = nullptr) {
    const std::uint64_t width = bytes_per_pixel(bitpix);
    const std::uint64_t out_width = physical_width(bitpix, form);
    const std::uint64_t len = src.size();
    const bool in_place = same_width_form(form);
    const std::uint64_t chunks = (len + kPixelChunk - 1) / kPixelChunk;
    const std::size_t parts = parts_for(
        static_cast<std::size_t>(std::min<std::uint64_t>(len, SIZE_MAX)), kMinBytesPerPart);
    return run_ranges(
        parts, chunks, [&](std::size_t, std::uint64_t first, std::uint64_t count) -> Result<void> {
            std::unique_ptr<std::uint8_t[]> scratch;
            // The first chunk of the digest that starts within this part's output.
            const auto out_begin = static_cast<std::size_t>(first * kPixelChunk / width * out_width);
            std::size_t next = (out_begin + kDigestChunk - 1) / kDigestChunk;
            StopPoll stop;
            for (std::uint64_t c = first; c < first + count; ++c) {
                if (stop()) return fail(Error::interrupted());
                const std::uint64_t at = c * kPixelChunk;
                const auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(kPixelChunk, len - at));
                const std::span<std::uint8_t> out =
                    dest.subspan(static_cast<std::size_t>(at / width * out_width),
                                 static_cast<std::size_t>(n / width * out_width));
                ByteSpan stored;
                if (const std::optional<ByteSpan> in_memory = src.view(at, n)) {
                    stored = *in_memory;
                } else if (in_place) {
                    VEXLO_TRY(src.read(at, out));
                    stored = out;
                } else {
                    if (!scratch) {
                        scratch.reset(new (std::nothrow) std::uint8_t[kPixelChunk]);
                        if (!scratch) return fail(Error::out_of_memory());
                    }
                    const std::span<std::uint8_t> part(scratch.get(), n);
                    VEXLO_TRY(src.read(at, part));
                    stored = part;
                }
                VEXLO_TRY(convert_pixels(bitpix, scaling, form, stored, out));
                if (digests != nullptr) {
                    const auto end = static_cast<std::size_t>(out.data() + out.size() - dest.data());
                    next = digest_written(*digests, dest, next, end);
                }
                if (const ChunkPause pause = g_chunk_pause.load(std::memory_order_relaxed)) {
                    pause(at + n, len);
                }
            }
            return {};
        });
}

}  // namespace

// ---- whole images ----

std::uint64_t physical_width(Bitpix bitpix, PhysicalForm form) {
    switch (form) {
        case PhysicalForm::F32:
            return sizeof(float);
        case PhysicalForm::F64:
            return sizeof(double);
        case PhysicalForm::Stored:
        case PhysicalForm::Offset:
            break;
    }
    return bytes_per_pixel(bitpix);
}

namespace {

// Whether `dest` holds exactly one value in `form` per pixel of `src`.
Result<void> read_image_checked(const DataSource& src, Bitpix bitpix, PhysicalForm form,
                                std::span<std::uint8_t> dest) {
    const std::uint64_t len = src.size();
    const std::uint64_t pixels = len / bytes_per_pixel(bitpix);
    const std::uint64_t out_width = physical_width(bitpix, form);
    if (form == PhysicalForm::Stored || form == PhysicalForm::Offset) {
        VEXLO_TRY(src.check_destination(dest.size()));
    } else if (dest.size() / out_width != pixels || dest.size() % out_width != 0) {
        return fail(Error::data("read_physical_into: destination holds " +
                                str(dest.size() / out_width) + " values, data section has " +
                                str(pixels)));
    }
    return {};
}

}  // namespace

Result<void> read_image_into(const DataSource& src, Bitpix bitpix, const Scaling& scaling,
                             PhysicalForm form, std::span<std::uint8_t> dest) {
    VEXLO_TRY(read_image_checked(src, bitpix, form, dest));
    return convert_over_chunks(src, bitpix, scaling, form, dest);
}

Result<std::uint64_t> read_image_digested(const DataSource& src, Bitpix bitpix,
                                          const Scaling& scaling, PhysicalForm form,
                                          std::span<std::uint8_t> dest) {
    if (!digested_by_chunks(dest.size())) {
        VEXLO_TRY(read_image_into(src, bitpix, scaling, form, dest));
        return digest64(dest);
    }
    const std::size_t n = digest_chunk_count(dest.size());
    std::vector<std::uint64_t> chunks;
    std::vector<std::uint8_t> done;
    try {
        chunks.resize(n + 1);
        done.resize(n);
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
    ChunkDigests digests{std::span(chunks).first(n), done};
    VEXLO_TRY(read_image_checked(src, bitpix, form, dest));
    VEXLO_TRY(convert_over_chunks(src, bitpix, scaling, form, dest, &digests));
    // The chunks that straddle two parts.
    for (std::size_t k = 0; k < n; ++k) {
        if (done[k] != 0) continue;
        const std::size_t at = k * kDigestChunk;
        chunks[k] = digest64(ByteSpan(dest).subspan(at, std::min(kDigestChunk, dest.size() - at)));
    }
    return digest_of_chunks(chunks, dest.size());
}

Result<void> read_pixels_into(const DataSource& src, Bitpix bitpix, bool offset_form,
                              std::span<std::uint8_t> dest) {
    return read_image_into(src, bitpix, Scaling{},
                           offset_form ? PhysicalForm::Offset : PhysicalForm::Stored, dest);
}

Result<void> read_physical_into(const DataSource& src, Bitpix bitpix, const Scaling& scaling,
                                std::span<float> dest) {
    return read_image_into(src, bitpix, scaling, PhysicalForm::F32,
                           {reinterpret_cast<std::uint8_t*>(dest.data()), dest.size_bytes()});
}

Result<void> read_physical_into(const DataSource& src, Bitpix bitpix, const Scaling& scaling,
                                std::span<double> dest) {
    return read_image_into(src, bitpix, scaling, PhysicalForm::F64,
                           {reinterpret_cast<std::uint8_t*>(dest.data()), dest.size_bytes()});
}

void pause_image_chunks_for_tests(ChunkPause pause) {
    g_chunk_pause.store(pause, std::memory_order_relaxed);
}

// ---- sections ----

Result<void> read_section_into(const DataSource& src, const SectionPlan& plan,
                               std::span<std::uint8_t> dest) {
    VEXLO_TRY(check_size("read_section_into: destination", dest.size(), "section",
                         plan.byte_len()));
    const auto run = static_cast<std::size_t>(plan.run_len());
    std::size_t written = 0;
    StopPoll stop;
    return plan.for_each_run(0, [&](std::uint64_t pos) -> Result<void> {
        if (stop()) return fail(Error::interrupted());
        VEXLO_TRY(src.read(pos, dest.subspan(written, run)));
        written += run;
        return {};
    });
}

Result<Bytes> read_section_bytes(const DataSource& src, const SectionPlan& plan) {
    try {
        Bytes out(static_cast<std::size_t>(plan.byte_len()));
        VEXLO_TRY(read_section_into(src, plan, out));
        return out;
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
}

Result<Bytes> read_section_bytes(const DataSource& src, std::span<const std::uint64_t> axes,
                                 std::span<const std::uint64_t> start,
                                 std::span<const std::uint64_t> shape, Bitpix bitpix) {
    VEXLO_ASSIGN_OR_RETURN(const SectionPlan plan,
                           plan_section(axes, start, shape, bitpix, src.size()));
    return read_section_bytes(src, plan);
}

Result<void> read_section_values_into(const DataSource& src, const SectionPlan& plan,
                                      const Scaling& scaling, PhysicalForm form,
                                      std::span<std::uint8_t> dest) {
    if (same_width_form(form)) {
        // Read into place, then converted where it lies.
        VEXLO_TRY(read_section_into(src, plan, dest));
        return read_image_into(DataSource::of_memory(dest), plan.bitpix(), scaling, form, dest);
    }
    VEXLO_ASSIGN_OR_RETURN(const Bytes stored, read_section_bytes(src, plan));
    return read_image_into(DataSource::of_memory(stored), plan.bitpix(), scaling, form, dest);
}

}  // namespace vexlo
