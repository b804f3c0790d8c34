/*
 * Decodes one HCOMPRESS_1 tile into big-endian integer pixels. hcompress_decode checks the
 * destination size, the magic bytes and the header fields, then decode_as reads the sum and the
 * bit-plane counts, decodes the four quadrants bit plane by bit plane with dodecode, applies the
 * signs, multiplies by the scale and undoes the H-transform, smoothing on the way when asked.
 * Coefficients are int32 for 1- and 2-byte pixels and int64 for wider ones, kept in the caller's
 * HcompressScratch so that its buffers can be reused from tile to tile. One WorkPoll is consulted
 * between stretches of every pass, and a stop becomes an interrupted error.
 */
#include "compression/hcompress.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "data/dispatch.hpp"
#include "data/pixel.hpp"
#include "util/interrupt.hpp"

namespace vexlo {

namespace {

// The one error a stop turns into: Error::interrupted, not a data error.
std::unexpected<Error> stopped() {
    return std::unexpected(Error::interrupted());
}

// A tile's decode asks whether to stop once per kPollStretch coefficients worked on. Each pass
// runs in stretches of about this many (whole rows where it works by rows) and asks between
// them, so that its inner loops stay plain loops with no test of their own.

// Runs `body(from, to)` over [0, n) in stretches of kPollStretch, counting each on `poll`; false
// when told to stop.
template <class Body>
bool over_stretches(std::size_t n, WorkPoll& poll, Body&& body) {
    for (std::size_t from = 0; from < n;) {
        // Comparing n - from avoids overflowing from + kPollStretch. The last stretch is the
        // remainder: n = 10 with a stretch of 4 gives [0,4), [4,8), [8,10).
        const std::size_t to = n - from > kPollStretch ? from + kPollStretch : n;
        body(from, to);
        // The stretch has already run when poll says stop, so the caller gets partly done work and
        // must discard it.
        if (poll(to - from)) return false;
        from = to;
    }
    return true;
}

// Runs `row(i)` for i = first, first + step, ... below end, each worth `units` coefficients, in
// stretches of rows worth about kPollStretch, counting each on `poll`; false when told to stop.
template <class Row>
bool over_rows(int first, int end, int step, std::uint64_t units, WorkPoll& poll, Row&& row) {
    // Rows per stretch, at least one; units of 0 are counted as 1 so the division is defined.
    const std::int64_t rows =
        static_cast<std::int64_t>(kPollStretch / std::max<std::uint64_t>(units, 1));
    // The span counts indices, not rows: 3 rows with step 2 span 6, covering from, from + 2 and
    // from + 4.
    const std::int64_t span = std::max<std::int64_t>(rows, 1) * step;
    for (std::int64_t from = first; from < end;) {
        // Worked in int64 so that from + span cannot overflow int before the clamp to end.
        const auto to = static_cast<int>(std::min<std::int64_t>(end, from + span));
        for (auto i = static_cast<int>(from); i < to; i += step)
            row(i);
        // Rows in [from, to) rounded up: from 0 to 5 with step 2 is (5 + 1) / 2 = 3 rows (0, 2,
        // 4), charged 3 * units.
        if (poll(units * static_cast<std::uint64_t>((to - from + step - 1) / step))) return false;
        from = to;
    }
    return true;
}

std::unexpected<Error> refuse(std::string msg) {
    return std::unexpected(Error::data(std::move(msg)));
}

std::string truncated(std::size_t need, std::size_t offset, std::size_t len) {
    return "HCOMPRESS_1 payload truncated: need " + std::to_string(need) + " bytes at offset " +
           std::to_string(offset) + " of " + std::to_string(len);
}

// Wrapping arithmetic in the coefficient width (signed overflow is undefined in C++).
template <class T>
T wadd(T a, T b) {
    using U = std::make_unsigned_t<T>;
    // The unsigned sum wraps modulo 2^bits and the conversion back is modular, so
    // wadd<int32_t>(INT32_MAX, 1) is INT32_MIN.
    return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}
template <class T>
T wsub(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}
template <class T>
T wmul(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
}

// The smallest k with 2^k >= n (n >= 1).
int ceil_log2(std::uint64_t n) {
    // bit_width(n - 1) counts the bits of n - 1: n = 5 gives bit_width(4) = 3 (8 >= 5), n = 4
    // gives bit_width(3) = 2, and n = 1 gives 0.
    return n <= 1 ? 0 : static_cast<int>(std::bit_width(n - 1));
}

// Bits most significant first. A read past the end records the failure and yields zeros; the
// callers check `failed` at the end of each bounded step.
struct BitInput {
    // The whole tile payload; pos indexes it and starts past the header where decode_as sets it.
    ByteSpan bytes;
    std::size_t pos = 0;
    // The low `bits` bits are the unread ones; older bits above them are cut off by the mask in
    // take.
    std::uint32_t buffer = 0;
    int bits = 0;
    // Sticky once set; fail_pos keeps the offset of the first read that ran out.
    bool failed = false;
    std::size_t fail_pos = 0;

    // Drops the unread bits, so the next read starts on the byte at pos.
    void restart() {
        buffer = 0;
        bits = 0;
    }
    bool fetch() {
        if (pos >= bytes.size()) {
            if (!failed) fail_pos = pos;
            failed = true;
            return false;
        }
        buffer = (buffer << 8) | bytes[pos++];
        bits += 8;
        return true;
    }
    // A single fetch suffices because callers take at most 4 bits and fetch adds 8. On failure it
    // returns 0 and consumes nothing. With 1011 unread, take(3) returns 101 and leaves one bit.
    unsigned take(int n) {
        if (bits < n && !fetch()) return 0;
        bits -= n;
        return (buffer >> bits) & ((1u << n) - 1);
    }
    unsigned nybble() { return take(4); }
    unsigned bit() { return take(1); }

    // The prefix code for 4-bit values.
    unsigned code() {
        // Three bits below 4 give a power of two (010 gives 4); otherwise more bits are read: 1001
        // gives 5, 11010 gives 6, and only 11111 reads a sixth bit, 111110 giving 0 and 111111
        // giving 14.
        unsigned c = take(3);
        if (c < 4) return 1u << c;  // 000 001 010 011 -> 1 2 4 8
        c = (c << 1) | bit();
        switch (c) {
            case 8:
                return 3;
            case 9:
                return 5;
            case 10:
                return 10;
            case 11:
                return 12;
            case 12:
                return 15;
            default:
                break;
        }
        c = (c << 1) | bit();
        switch (c) {
            case 26:
                return 6;
            case 27:
                return 7;
            case 28:
                return 9;
            case 29:
                return 11;
            case 30:
                return 13;
            default:
                return bit() ? 14 : 0;
        }
    }

    // Reports one byte needed at the first offset that ran out.
    std::string error() const { return truncated(1, fail_pos, bytes.size()); }
};

// Spreads the codes of the half-size level over nx x ny and replaces each set bit by a code
// read from the stream.
void expand_quadtree_codes(std::vector<std::uint8_t>& s, int nx, int ny, BitInput& in) {
    // The cx x cy codes of the coarser level, row-major with cy per row, become 2 x 2 blocks of
    // single bits in an nx x ny grid with ny per row; bit 3 is the upper-left cell and cells
    // beyond the grid edge are dropped. `s` must already hold nx * ny entries; qtree_decode sizes
    // it for the finest level.
    const int cx = (nx + 1) / 2;
    const int cy = (ny + 1) / 2;
    // Backwards, so no code is overwritten before it moves.
    for (int i = cx - 1; i >= 0; --i) {
        for (int j = cy - 1; j >= 0; --j) {
            const std::uint8_t c = s[static_cast<std::size_t>(i) * cy + j];
            const std::size_t k = static_cast<std::size_t>(2 * i) * ny + 2 * j;
            const bool right = 2 * j + 1 < ny;
            const bool below = 2 * i + 1 < nx;
            if (below && right) s[k + ny + 1] = c & 1;
            if (below) s[k + ny] = (c >> 1) & 1;
            if (right) s[k + 1] = (c >> 2) & 1;
            s[k] = (c >> 3) & 1;
        }
    }
    // Codes are read for the set cells from the highest index down, and the stream must hold them
    // in that order.
    for (std::size_t k = static_cast<std::size_t>(nx) * ny; k-- > 0;) {
        if (s[k] != 0) s[k] = static_cast<std::uint8_t>(in.code());
    }
}

template <class T>
Result<void> qtree_decode(T* a, int ny, int nqx, int nqy, int nbits, BitInput& in,
                          std::vector<std::uint8_t>& scratch, WorkPoll& poll) {
    // An empty quadrant reads nothing from the stream.
    if (nqx == 0 || nqy == 0) return {};
    // Quadtree depth: a 5 x 3 quadrant gives log2n = 3.
    const int log2n = ceil_log2(static_cast<std::uint64_t>(std::max(nqx, nqy)));
    const int sx = (nqx + 1) / 2;
    const int sy = (nqy + 1) / 2;
    // One 4-bit code per 2 x 2 block: a 5 x 3 quadrant has 3 x 2 = 6.
    scratch.assign(static_cast<std::size_t>(sx) * sy, 0);
    using U = std::make_unsigned_t<T>;
    constexpr int kBits = sizeof(T) * 8;
    // Planes from the most significant down; each ORs its bit into the coefficients it marks.
    for (int b = nbits - 1; b >= 0; --b) {
        // Format 0 stores every block code as a plain nybble, 0xF codes them as a quadtree, and
        // any other value is refused.
        const unsigned format = in.nybble();
        if (format == 0) {
            for (auto& c : scratch)
                c = static_cast<std::uint8_t>(in.nybble());
        } else if (format == 0xF) {
            scratch[0] = static_cast<std::uint8_t>(in.code());
            if (scratch[0] == 0) continue;  // an empty plane: nothing below it is coded
            // Grows the code grid level by level to sx x sy. For 5 x 3 (log2n 3, c from 8): k = 1
            // gives 2 x 1, k = 2 gives 3 x 2, the size of scratch.
            int nx = 1, nyy = 1, nfx = nqx, nfy = nqy;
            std::int64_t c = std::int64_t{1} << log2n;
            for (int k = 1; k < log2n; ++k) {
                c >>= 1;
                nx *= 2;
                nyy *= 2;
                if (nfx <= c) {
                    --nx;
                } else {
                    nfx -= c;
                }
                if (nfy <= c) {
                    --nyy;
                } else {
                    nfy -= c;
                }
                expand_quadtree_codes(scratch, nx, nyy, in);
                if (in.failed) return refuse(in.error());
                if (poll(static_cast<std::uint64_t>(nx) * static_cast<std::uint64_t>(nyy))) {
                    return stopped();
                }
            }
        } else if (!in.failed) {
            char hex[9];  // up to eight hex digits and the terminator
            std::snprintf(hex, sizeof hex, "%X", format);
            return refuse(std::string("HCOMPRESS_1 qtree_decode: bad format code 0x") + hex);
        }
        // Also catches a run-out during the plain nybbles of format 0.
        if (in.failed) return refuse(in.error());
        // One code per 2x2 block of the quadrant; bit 3 is the block's upper-left element.
        const U plane = U{1} << (b % kBits);
        const bool done =
            over_rows(0, nqx, 2, 2 * static_cast<std::uint64_t>(nqy), poll, [&](int i) {
                for (int j = 0; j < nqy; j += 2) {
                    const unsigned code = scratch[static_cast<std::size_t>(i / 2) * sy + j / 2];
                    T* p = a + static_cast<std::size_t>(i) * ny + j;
                    auto set = [&](T* q, unsigned bit) {
                        if (code & bit) *q = static_cast<T>(static_cast<U>(*q) | plane);
                    };
                    set(p, 8);
                    // Odd quadrant sizes leave the last block without its right or lower cells,
                    // which are skipped.
                    if (j + 1 < nqy) set(p + 1, 4);
                    if (i + 1 < nqx) set(p + ny, 2);
                    if (i + 1 < nqx && j + 1 < nqy) set(p + ny + 1, 1);
                }
            });
        if (!done) return stopped();
    }
    return {};
}

template <class T>
Result<void> dodecode(std::vector<T>& a, int nx, int ny, const std::uint8_t nbits[3],
                      BitInput& in, std::vector<std::uint8_t>& codes, WorkPoll& poll) {
    // The tile is nx x ny row-major with ny per row, split into four quadrants: nx2 x ny2 at the
    // origin, nx2 x ny/2 to its right, nx/2 x ny2 below it and nx/2 x ny/2 at the corner. For 5 x
    // 3 that is 3 x 2, 3 x 1, 2 x 2 and 2 x 1, 15 in all.
    const int nx2 = (nx + 1) / 2;
    const int ny2 = (ny + 1) / 2;
    in.restart();
    T* base = a.data();
    VEXLO_TRY(qtree_decode(base, ny, nx2, ny2, nbits[0], in, codes, poll));
    VEXLO_TRY(qtree_decode(base + ny2, ny, nx2, ny / 2, nbits[1], in, codes, poll));
    VEXLO_TRY(qtree_decode(base + static_cast<std::size_t>(nx2) * ny, ny, nx / 2, ny2, nbits[1],
                           in, codes, poll));
    VEXLO_TRY(qtree_decode(base + static_cast<std::size_t>(nx2) * ny + ny2, ny, nx / 2, ny / 2,
                           nbits[2], in, codes, poll));
    // A zero nybble must end the four quadtrees.
    const unsigned end = in.nybble();
    if (in.failed) return refuse(in.error());
    if (end != 0) return refuse("HCOMPRESS_1 dodecode: bad bit plane values");
    // The sign bits begin on the next whole byte, so the rest of the current one is dropped.
    in.restart();
    // One sign bit per nonzero coefficient in array order, 1 negating it; zeros take no bit.
    const bool done = over_stretches(a.size(), poll, [&](std::size_t from, std::size_t to) {
        // A copy of the reader, which the coefficients' stores cannot alias, keeps its state in
        // registers through the loop.
        BitInput bits = in;
        for (T* v = base + from; v != base + to; ++v) {
            if (*v != 0 && bits.bit()) *v = wsub(T{0}, *v);
        }
        in = bits;
    });
    if (!done) return stopped();
    if (in.failed) return refuse(in.error());
    return {};
}

// Moves the first (n + 1) / 2 of n elements (step `stride`) to the even places and the rest
// to the odd places.
template <class T>
void unshuffle(T* a, int n, std::size_t stride, std::vector<T>& tmp) {
    // Gathers the n strided values into tmp, which must hold n. With n = 5, a b c d e becomes a d
    // b e c.
    for (int k = 0; k < n; ++k)
        tmp[k] = a[k * stride];
    const int half = (n + 1) / 2;
    for (int k = 0; k < half; ++k)
        a[2 * k * stride] = tmp[k];
    for (int k = half; k < n; ++k)
        a[(2 * (k - half) + 1) * stride] = tmp[k];
}

template <class T>
T clamp_abs(T s, T smax) {
    // Limits s to [-smax, smax].
    return std::max(std::min(s, smax), wsub(T{0}, smax));
}

// False when told to stop on the way.
template <class T>
bool smooth_pass(T* a, int nxtop, int nytop, int ny, int scale, WorkPoll& poll) {
    // scale / 2: scales 2 and 3 give 1; below 2 there is nothing to smooth.
    const T smax = static_cast<T>(scale >> 1);
    if (smax <= 0) return true;
    const auto row = static_cast<std::uint64_t>(nytop);
    auto at = [&](int i, int j) -> T& { return a[static_cast<std::size_t>(i) * ny + j]; };
    // Slopes along the rows, then along the columns.
    auto slope = [&](T hm, T h0, T hp, T& target) {
        // Changes target only where h0 lies strictly between hm and hp: then dmin < dmax,
        // otherwise both are 0. target moves toward diff / 8 by at most smax, with diff held to 4
        // times the smaller one-sided slope.
        T diff = wsub(hp, hm);
        const T dmax = wmul(std::max(std::min(wsub(hp, h0), wsub(h0, hm)), T{0}), T{4});
        const T dmin = wmul(std::min(std::max(wsub(hp, h0), wsub(h0, hm)), T{0}), T{4});
        if (dmin < dmax) {
            diff = std::max(std::min(diff, dmax), dmin);
            T s = wsub(diff, wmul(T{8}, target));
            // Division by 8 rounded toward zero: 9 gives 1 and -9 gives (-9 + 7) >> 3 = -1.
            s = s >= 0 ? static_cast<T>(s >> 3) : static_cast<T>(wadd(s, T{7}) >> 3);
            target = wadd(target, clamp_abs(s, smax));
        }
    };
    // Even rows from 2 to nxtop - 3, so that i + 2 stays inside; the odd row i + 1 is adjusted.
    const bool along_rows = over_rows(2, nxtop - 2, 2, row, poll, [&](int i) {
        for (int j = 0; j < nytop; j += 2)
            slope(at(i - 2, j), at(i, j), at(i + 2, j), at(i + 1, j));
    });
    if (!along_rows) return false;
    // Every even row, with columns j from 2 below nytop - 2; the odd column j + 1 is adjusted.
    const bool along_columns = over_rows(0, nxtop, 2, row, poll, [&](int i) {
        for (int j = 2; j < nytop - 2; j += 2)
            slope(at(i, j - 2), at(i, j), at(i, j + 2), at(i, j + 1));
    });
    if (!along_columns) return false;
    // The odd-odd coefficient is set from the four diagonal neighbours, with the bound times 16
    // and the step divided by 64 toward zero.
    return over_rows(2, nxtop - 2, 2, row, poll, [&](int i) {
        for (int j = 2; j < nytop - 2; j += 2) {
            const T hmm = at(i - 2, j - 2), hpm = at(i + 2, j - 2);
            const T hmp = at(i - 2, j + 2), hpp = at(i + 2, j + 2), h0 = at(i, j);
            T diff = wsub(wsub(wadd(hpp, hmm), hmp), hpm);
            const T hx2 = wmul(T{2}, at(i + 1, j));
            const T hy2 = wmul(T{2}, at(i, j + 1));
            T m1 = std::min(wsub(wsub(std::max(wsub(hpp, h0), T{0}), hx2), hy2),
                            wsub(wadd(std::max(wsub(h0, hpm), T{0}), hx2), hy2));
            T m2 = std::min(wadd(wsub(std::max(wsub(h0, hmp), T{0}), hx2), hy2),
                            wadd(wadd(std::max(wsub(hmm, h0), T{0}), hx2), hy2));
            const T dmax = wmul(std::min(m1, m2), T{16});
            m1 = std::max(wsub(wsub(std::min(wsub(hpp, h0), T{0}), hx2), hy2),
                          wsub(wadd(std::min(wsub(h0, hpm), T{0}), hx2), hy2));
            m2 = std::max(wadd(wsub(std::min(wsub(h0, hmp), T{0}), hx2), hy2),
                          wadd(wadd(std::min(wsub(hmm, h0), T{0}), hx2), hy2));
            const T dmin = wmul(std::max(m1, m2), T{16});
            if (dmin < dmax) {
                diff = std::max(std::min(diff, dmax), dmin);
                T& target = at(i + 1, j + 1);
                T s = wsub(diff, wmul(T{64}, target));
                s = s >= 0 ? static_cast<T>(s >> 6) : static_cast<T>(wadd(s, T{63}) >> 6);
                target = wadd(target, clamp_abs(s, smax));
            }
        }
    });
}

// False when told to stop on the way.
template <class T>
bool inverse_h_transform(std::vector<T>& arr, int nx, int ny, bool smooth, int scale,
                         std::vector<T>& tmp, WorkPoll& poll) {
    // Each level doubles the active corner toward nx x ny, unshuffles its rows and columns so that
    // each 2 x 2 block holds a sum and three differences, then turns the blocks into the four
    // values of the finer level.
    const int log2n = ceil_log2(static_cast<std::uint64_t>(std::max(nx, ny)));
    // A single coefficient is the pixel itself: there is no level to undo, and rounding it
    // with the masks of a level that does not exist would clear it.
    if (log2n == 0) return true;
    T* a = arr.data();
    auto at = [&](int i, int j) -> T& { return a[static_cast<std::size_t>(i) * ny + j]; };
    // For log2n = 3: bit0 4, bit1 8, bit2 16, and mask2 = -16 clears the low four bits.
    T bit0 = static_cast<T>(T{1} << (log2n - 1));
    T bit1 = static_cast<T>(bit0 << 1);
    T bit2 = static_cast<T>(bit0 << 2);
    T mask0 = wsub(T{0}, bit0), mask1 = wsub(T{0}, bit1), mask2 = wsub(T{0}, bit2);
    // Adding half the bit before masking rounds to the nearest multiple, ties away from zero: with
    // bit 16, 8 becomes 16, -8 becomes -16 and -7 becomes 0.
    T prnd0 = bit0 >> 1, prnd1 = bit1 >> 1, prnd2 = bit2 >> 1;
    T nrnd0 = prnd0 - 1, nrnd1 = prnd1 - 1, nrnd2 = prnd2 - 1;
    int shift = 1;
    auto round = [](T v, T prnd, T nrnd, T mask) {
        return static_cast<T>(wadd(v, v >= 0 ? prnd : nrnd) & mask);
    };
    a[0] = round(a[0], prnd2, nrnd2, mask2);

    // unshuffle's buffer must hold the longest side.
    tmp.resize(static_cast<std::size_t>(std::max(nx, ny)));
    // For 5 x 3 (log2n 3) the corner grows 2 x 1, then 3 x 2, then 5 x 3.
    int nxtop = 1, nytop = 1, nxf = nx, nyf = ny;
    std::int64_t c = std::int64_t{1} << log2n;
    for (int k = log2n - 1; k >= 0; --k) {
        c >>= 1;
        nxtop <<= 1;
        nytop <<= 1;
        if (nxf <= c) {
            --nxtop;
        } else {
            nxf -= c;
        }
        if (nyf <= c) {
            --nytop;
        } else {
            nyf -= c;
        }
        // The last level gives negative values no rounding offset and divides by 4 instead of 2.
        if (k == 0) {
            nrnd0 = 0;
            shift = 2;
        }
        const bool rows_done = over_rows(0, nxtop, 1, static_cast<std::uint64_t>(nytop), poll,
                                         [&](int i) { unshuffle(&at(i, 0), nytop, 1, tmp); });
        if (!rows_done) return false;
        const bool columns_done = over_rows(
            0, nytop, 1, static_cast<std::uint64_t>(nxtop), poll,
            [&](int j) { unshuffle(&at(0, j), nxtop, static_cast<std::size_t>(ny), tmp); });
        if (!columns_done) return false;
        // Smoothing runs on every level, after the unshuffle and before the blocks are rebuilt.
        if (smooth && scale >= 2 && !smooth_pass(a, nxtop, nytop, ny, scale, poll)) return false;

        // An odd side leaves a last row or column without a partner, handled apart below.
        const int oddx = nxtop % 2, oddy = nytop % 2;
        auto adjust = [&](T h0, T low) { return h0 >= 0 ? wsub(h0, low) : wadd(h0, low); };
        const bool pairs_done =
            over_rows(0, nxtop - oddx, 2, 2 * static_cast<std::uint64_t>(nytop), poll, [&](int i) {
                for (int j = 0; j < nytop - oddy; j += 2) {
                    T h0 = at(i, j);
                    // hx and hy are rounded at bit1 and hc at bit0; their low bits are folded into
                    // h0 before the four pixels are formed and shifted.
                    T hx = round(at(i + 1, j), prnd1, nrnd1, mask1);
                    T hy = round(at(i, j + 1), prnd1, nrnd1, mask1);
                    const T hc = round(at(i + 1, j + 1), prnd0, nrnd0, mask0);
                    const T lowbit0 = hc & bit0;
                    hx = hx >= 0 ? wsub(hx, lowbit0) : wadd(hx, lowbit0);
                    hy = hy >= 0 ? wsub(hy, lowbit0) : wadd(hy, lowbit0);
                    const T lowbit1 = (hc ^ hx ^ hy) & bit1;
                    h0 = (h0 >= 0 || lowbit0 != 0) ? wsub(wadd(h0, lowbit0), lowbit1)
                                                   : wadd(h0, lowbit1);
                    at(i + 1, j + 1) = static_cast<T>(wadd(wadd(h0, hx), wadd(hy, hc)) >> shift);
                    at(i + 1, j) = static_cast<T>(wsub(wadd(h0, hx), wadd(hy, hc)) >> shift);
                    at(i, j + 1) = static_cast<T>(wadd(wsub(h0, hx), wsub(hy, hc)) >> shift);
                    at(i, j) = static_cast<T>(wadd(wsub(wsub(h0, hx), hy), hc) >> shift);
                }
                // The last column pairs each value only with the one below it.
                if (oddy) {
                    const int j = nytop - 1;
                    const T hx = round(at(i + 1, j), prnd1, nrnd1, mask1);
                    const T lowbit1 = hx & bit1;
                    const T h0 = adjust(at(i, j), lowbit1);
                    at(i + 1, j) = static_cast<T>(wadd(h0, hx) >> shift);
                    at(i, j) = static_cast<T>(wsub(h0, hx) >> shift);
                }
            });
        if (!pairs_done) return false;
        // The last row pairs values only along the row; the corner, in neither pair, is only
        // shifted.
        if (oddx) {
            const int i = nxtop - 1;
            for (int j = 0; j < nytop - oddy; j += 2) {
                const T hy = round(at(i, j + 1), prnd1, nrnd1, mask1);
                const T lowbit1 = hy & bit1;
                const T h0 = adjust(at(i, j), lowbit1);
                at(i, j + 1) = static_cast<T>(wadd(h0, hy) >> shift);
                at(i, j) = static_cast<T>(wsub(h0, hy) >> shift);
            }
            if (oddy) at(i, nytop - 1) = static_cast<T>(at(i, nytop - 1) >> shift);
        }
        // Every bit, mask and rounding value moves down one bit for the next, finer level.
        bit2 = bit1;
        bit1 = bit0;
        bit0 = bit0 >> 1;
        mask1 = mask0;
        mask0 = mask0 >> 1;
        prnd1 = prnd0;
        prnd0 = prnd0 >> 1;
        nrnd1 = nrnd0;
        nrnd0 = prnd0 - 1;
    }
    (void)bit2;
    return true;
}

// The coefficient array and the line buffer of T in `s`.
template <class T>
std::pair<std::vector<T>&, std::vector<T>&> arrays_of(HcompressScratch& s) {
    // int32 arrays for narrow pixels, int64 for wide; references, so assign reuses the kept
    // capacity.
    if constexpr (std::is_same_v<T, std::int32_t>) {
        return {s.narrow, s.narrow_line};
    } else {
        return {s.wide, s.wide_line};
    }
}

template <class T>
Result<void> decode_as(ByteSpan input, std::size_t pos, int nx, int ny, std::int32_t stream_scale,
                       bool smooth, std::uint32_t width, std::span<std::uint8_t> out,
                       HcompressScratch& scratch) {
    // No underflow: hcompress_decode has read 14 bytes, so pos <= size. Next come the 8-byte sum
    // and 3 plane counts.
    if (input.size() - pos < 8) return refuse(truncated(8, pos, input.size()));
    const std::int64_t total = load_be_i64(input.data() + pos);
    pos += 8;
    if (input.size() - pos < 3) return refuse(truncated(3, pos, input.size()));
    const std::uint8_t nbits[3] = {input[pos], input[pos + 1], input[pos + 2]};
    pos += 3;

    auto [a, line] = arrays_of<T>(scratch);
    // A failed allocation becomes an out_of_memory error carrying the tile size.
    try {
        a.assign(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny), T{0});
        line.reserve(static_cast<std::size_t>(std::max(nx, ny)));
        // Bounds the codes of every bit plane's quadtree (a quarter of each quadrant).
        scratch.codes.reserve(static_cast<std::size_t>((nx + 3) / 4) * ((ny + 3) / 4));
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error::out_of_memory(
            Error::data("HCOMPRESS_1 tile of " + std::to_string(nx) + "x" + std::to_string(ny) +
                        " pixels does not fit in memory")));
    }
    BitInput in{input};
    in.pos = pos;
    // One poll for the whole tile, shared by every pass.
    WorkPoll poll(kPollStretch);
    VEXLO_TRY(dodecode(a, nx, ny, nbits, in, scratch.codes, poll));
    // The sum replaces whatever the first quadtree left at a[0]; for int32 the cast keeps its low
    // 32 bits.
    a[0] = static_cast<T>(total);
    // Scales 0 and 1 leave the coefficients as they are.
    if (stream_scale > 1) {
        const auto by = static_cast<T>(stream_scale);
        T* base = a.data();
        const bool done = over_stretches(a.size(), poll, [&](std::size_t from, std::size_t to) {
            for (T* v = base + from; v != base + to; ++v)
                *v = wmul(*v, by);
        });
        if (!done) return stopped();
    }
    // Smoothing uses the stream's scale, which hcompress_decode has checked against the caller's.
    if (!inverse_h_transform(a, nx, ny, smooth, stream_scale, line, poll)) return stopped();

    // The pixel width is chosen once per tile; the store loop has no dispatch.
    bool done = true;
    // P has the width of the pixel; the conversion keeps the coefficient's low bytes.
    VEXLO_TRY(visit_integer_width(width, [&](auto tag) {
        using P = typename decltype(tag)::type;
        const T* src = a.data();
        std::uint8_t* dst = out.data();
        done = over_stretches(a.size(), poll, [&](std::size_t from, std::size_t to) {
            // out holds npix * sizeof(P) bytes and a holds npix coefficients, so every store is in
            // range.
            std::uint8_t* d = dst + from * sizeof(P);
            for (const T* v = src + from; v != src + to; ++v, d += sizeof(P))
                store_be<P>(d, static_cast<P>(*v));
        });
    }));
    if (!done) return stopped();
    return {};
}

}  // namespace

// Reserves only the arrays decode_as will use for this width: int32 ones for 1 and 2 bytes, int64
// ones above.
void HcompressScratch::reserve(std::uint32_t width, std::uint64_t npix, std::uint64_t side) {
    const auto n = static_cast<std::size_t>(npix);
    const auto longest = static_cast<std::size_t>(std::min(side, npix));
    if (width <= 2) {
        narrow.reserve(n);
        narrow_line.reserve(longest);
    } else {
        wide.reserve(n);
        wide_line.reserve(longest);
    }
    // Every quadrant's codes take a quarter of it, rounded up along each side.
    codes.reserve(n / 16 + (n + 1) / 4 + 2);
}

Result<void> hcompress_decode(ByteSpan input, std::uint32_t width, std::uint64_t npix,
                              std::int32_t scale, bool smooth, std::span<std::uint8_t> out,
                              HcompressScratch& scratch) {
    // The width also picks the coefficient type below.
    if (width != 1 && width != 2 && width != 4 && width != 8) {
        return refuse("HCOMPRESS_1 only supports 1/2/4/8-byte integer pixels, got bp=" +
                      std::to_string(width));
    }
    std::uint64_t need = 0;
    // npix * width must fit in 64 bits before it is compared with the destination.
    if (__builtin_mul_overflow(npix, std::uint64_t{width}, &need)) {
        return refuse("HCOMPRESS_1 destination size overflows usize");
    }
    if (out.size() != need) {
        return refuse("HCOMPRESS_1 destination is " + std::to_string(out.size()) +
                      " bytes, expected " + std::to_string(need));
    }
    // With no pixels nothing is read, so even an empty input succeeds.
    if (npix == 0) return {};

    // Header: magic, nx, ny, scale.
    if (input.size() < 2) return refuse(truncated(2, 0, input.size()));
    if (input[0] != 0xDD || input[1] != 0x99) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X %02X", input[0], input[1]);
        return refuse(std::string("HCOMPRESS_1 bad magic bytes ") + hex + " (expected DD 99)");
    }
    std::size_t pos = 2;
    // nx, ny and scale, big-endian, after the two magic bytes: 14 bytes in all.
    std::int32_t fields[3] = {};
    for (std::int32_t& f : fields) {
        if (input.size() - pos < 4) return refuse(truncated(4, pos, input.size()));
        f = load_be_i32(input.data() + pos);
        pos += 4;
    }
    const std::int32_t nx = fields[0], ny = fields[1], stream_scale = fields[2];
    if (nx <= 0 || ny <= 0) {
        return refuse("HCOMPRESS_1 declares non-positive dimensions " + std::to_string(nx) + "x" +
                      std::to_string(ny));
    }
    const std::int64_t product = std::int64_t{nx} * ny;  // both below 2^31: no overflow
    // The stream must describe exactly the tile the caller expects.
    if (static_cast<std::uint64_t>(product) != npix) {
        return refuse("HCOMPRESS_1 payload describes " + std::to_string(nx) + "x" +
                      std::to_string(ny) + " = " + std::to_string(product) +
                      " pixels, tile expects " + std::to_string(npix));
    }
    // A caller scale of 0 accepts whatever scale the stream declares.
    if (scale != 0 && scale != stream_scale) {
        return refuse("HCOMPRESS_1 SCALE mismatch: ZVALn says " + std::to_string(scale) +
                      ", payload says " + std::to_string(stream_scale));
    }
    // Same split as arrays_of: 1- and 2-byte pixels decode in int32, 4 and 8 in int64.
    if (width <= 2)
        return decode_as<std::int32_t>(input, pos, nx, ny, stream_scale, smooth, width, out,
                                       scratch);
    return decode_as<std::int64_t>(input, pos, nx, ny, stream_scale, smooth, width, out, scratch);
}

}  // namespace vexlo
