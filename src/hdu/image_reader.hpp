// The one image reader: stored image pixels to host values, for an image still in its file
// and for one already in memory alike.
//
// Maintainer's note: a change of how image pixels are read or scaled goes here. This file
// owns BITPIX, the choice of physical form (stored, standard offset, single or double
// precision), BZERO/BSCALE/BLANK, reading sections and the split of large reads over the
// cores; the per-element arithmetic it applies is data/scaling and data/pixel, and how a
// section becomes byte runs is hdu/section_plan. It reaches the stored bytes through
// hdu/data_source (held bytes or a file's data section alike), and hdu/image and the Python
// bindings call the functions below instead of decoding pixels themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "data/pixel.hpp"
#include "data/scaling.hpp"
#include "error.hpp"
#include "hdu/data_source.hpp"
#include "hdu/section_plan.hpp"
#include "util/bytes.hpp"

namespace vexlo {

// The element size of physical values of pixel type `bitpix` held in `form`.
std::uint64_t physical_width(Bitpix bitpix, PhysicalForm form);

// All pixels of `src` (pixel type `bitpix`) into `dest` as values in `form` under `scaling`:
// host-order stored values, the values under the type's standard offset, or physical values
// in single or double precision. `dest` holds exactly one element per pixel. A large image is
// read and converted chunk by chunk over the cores, each chunk converted while it is still in
// cache.
Result<void> read_image_into(const DataSource& src, Bitpix bitpix, const Scaling& scaling,
                             PhysicalForm form, std::span<std::uint8_t> dest);

// The same read, which also returns the digest of `dest` (digest64 by chunks, util/digest),
// each chunk digested by the part that wrote it while it is still in cache.
Result<std::uint64_t> read_image_digested(const DataSource& src, Bitpix bitpix,
                                          const Scaling& scaling, PhysicalForm form,
                                          std::span<std::uint8_t> dest);

// Host-order stored values (or with `offset_form` the values under the standard offset) of
// all pixels into `dest`, whose length must equal the section's.
Result<void> read_pixels_into(const DataSource& src, Bitpix bitpix, bool offset_form,
                              std::span<std::uint8_t> dest);
// Physical values under `scaling` of all pixels into `dest`, one element per pixel.
Result<void> read_physical_into(const DataSource& src, Bitpix bitpix, const Scaling& scaling,
                                std::span<float> dest);
Result<void> read_physical_into(const DataSource& src, Bitpix bitpix, const Scaling& scaling,
                                std::span<double> dest);

// For tests only: `pause` is called after each chunk of a whole-image read above is read and
// converted, with the stored bytes done so far and the read's whole length, so that a test can
// change a file between two chunks of one read; none (the default) stops nothing. The chunk
// loop looks at it once per chunk, never per pixel.
using ChunkPause = void (*)(std::uint64_t done, std::uint64_t len);
void pause_image_chunks_for_tests(ChunkPause pause);

// ---- sections ----
// A section is planned once, by plan_section (hdu/section_plan) against the data section's
// length, so that a caller can refuse a bad read before allocating its destination; the reads
// below walk the plan's runs, one read per NAXIS1 run.

// The stored (big-endian) bytes of a planned section into `dest`, whose length must equal the
// section's.
Result<void> read_section_into(const DataSource& src, const SectionPlan& plan,
                               std::span<std::uint8_t> dest);
// The same bytes in a new buffer.
Result<Bytes> read_section_bytes(const DataSource& src, const SectionPlan& plan);
// The same, the section start/shape (NAXIS1 first) of an image with the given axes and pixel
// type planned against `src` first.
Result<Bytes> read_section_bytes(const DataSource& src, std::span<const std::uint64_t> axes,
                                 std::span<const std::uint64_t> start,
                                 std::span<const std::uint64_t> shape, Bitpix bitpix);
// The section's values in `form` under `scaling` into `dest` (one element per pixel of the
// section), each exactly as a read of the whole image gives it.
Result<void> read_section_values_into(const DataSource& src, const SectionPlan& plan,
                                      const Scaling& scaling, PhysicalForm form,
                                      std::span<std::uint8_t> dest);

}  // namespace vexlo
