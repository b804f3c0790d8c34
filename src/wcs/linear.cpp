/*
 * Builds n-axis linear transforms, each holding a reference pixel, a reference value, an n x n
 * matrix and its inverse. The CD, PC plus CDELT and CROTA forms each check their sizes and reduce
 * their inputs to one matrix. They then pass it to make, which stores it together with the inverse
 * from invert_matrix. Matrices are row-major, with element [i][j] at i*n + j.
 */
#include "wcs/linear.hpp"

#include <cmath>
#include <new>
#include <string>
#include <utility>

#include "util/number.hpp"

namespace vexlo {

namespace {

std::string num(std::size_t v) {
    return std::to_string(v);
}

}  // namespace

// Inverts a row-major n x n matrix by Gauss-Jordan elimination with partial pivoting on the
// augmented block [A | I]; once the left half is the identity, the right half is the inverse. For
// example, [[2, 0], [0, 4]] yields [[0.5, 0], [0, 0.25]].
Result<std::vector<double>> invert_matrix(const std::vector<double>& values, std::size_t n) {
    // A NaN or infinity is reported by row pos / n and column pos % n; in a 3 x 3 matrix, element
    // 5 is shown as [1][2].
    for (std::size_t pos = 0; pos < values.size(); ++pos) {
        if (!std::isfinite(values[pos])) {
            return std::unexpected(Error::wcs("linear matrix element [" + num(pos / n) + "][" +
                                              num(pos % n) + "] is not finite (" +
                                              format_real_plain(values[pos]) + ")"));
        }
    }
    // Each augmented row is 2n wide: the matrix row, then the matching identity row.
    const std::size_t w = 2 * n;
    std::vector<double> aug;
    std::vector<double> out;
    // Allocation failure is caught here, so a huge axis count becomes an out-of-memory error
    // instead of an exception.
    try {
        aug.assign(n * w, 0.0);
        out.resize(n * n);
    } catch (const std::bad_alloc&) {
        return std::unexpected(
            Error::out_of_memory(Error::wcs("linear matrix of " + num(n) + " axes is too large")));
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j)
            aug[i * w + j] = values[i * n + j];
        aug[i * w + n + i] = 1.0;
    }
    for (std::size_t c = 0; c < n; ++c) {
        // The row at or below c with the largest magnitude in column c becomes the pivot, which
        // keeps the divisor as large as possible.
        std::size_t pivot = c;
        double best = std::fabs(aug[c * w + c]);
        for (std::size_t r = c + 1; r < n; ++r) {
            const double m = std::fabs(aug[r * w + c]);
            if (m > best) {
                best = m;
                pivot = r;
            }
        }
        // A column whose best remaining entry is below 1e-300 has no usable pivot, so the whole
        // matrix is reported singular.
        if (best < 1e-300)
            return std::unexpected(Error::wcs("linear matrix is singular (cannot invert)"));
        if (pivot != c) {
            for (std::size_t k = 0; k < w; ++k)
                std::swap(aug[c * w + k], aug[pivot * w + k]);
        }
        // Scaling the pivot row makes the pivot exactly 1 before it clears column c in the other
        // rows.
        const double inv = 1.0 / aug[c * w + c];
        for (std::size_t k = 0; k < w; ++k)
            aug[c * w + k] *= inv;
        // Elimination covers rows above as well as below the pivot, so no back-substitution is
        // needed afterwards.
        for (std::size_t r = 0; r < n; ++r) {
            if (r == c) continue;
            const double f = aug[r * w + c];
            if (f == 0.0) continue;
            for (std::size_t k = 0; k < w; ++k)
                aug[r * w + k] -= f * aug[c * w + k];
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j)
            out[i * n + j] = aug[i * w + n + j];
    }
    return out;
}

Result<LinearTransform> LinearTransform::make(std::vector<double> crpix, std::vector<double> crval,
                                              std::vector<double> matrix) {
    const std::size_t n = crpix.size();
    if (crval.size() != n) {
        return std::unexpected(Error::wcs("linear transform: crpix has " + num(n) +
                                          " entries but crval has " + num(crval.size())));
    }
    // The inverse is computed once at construction; a singular or non-finite matrix makes
    // construction fail.
    VEXLO_ASSIGN_OR_RETURN(std::vector<double> inverse, invert_matrix(matrix, n));
    LinearTransform t;
    t.crpix = std::move(crpix);
    t.crval = std::move(crval);
    t.matrix = std::move(matrix);
    t.inverse = std::move(inverse);
    t.n = n;
    return t;
}

Result<LinearTransform> LinearTransform::from_pc_cdelt(std::vector<double> crpix,
                                                       std::vector<double> crval,
                                                       std::vector<double> cdelt,
                                                       std::vector<double> pc) {
    const std::size_t n = crpix.size();
    if (cdelt.size() != n || pc.size() != n * n || crval.size() != n) {
        return std::unexpected(Error::wcs(
            "PC dimensions inconsistent: crpix=" + num(n) + ", crval=" + num(crval.size()) +
            ", cdelt=" + num(cdelt.size()) + ", pc=" + num(pc.size())));
    }
    // Row i of PC is scaled by CDELT i, giving CD = diag(CDELT) PC. For example, CDELT (-0.001,
    // 0.001) with an identity PC gives CD diag(-0.001, 0.001).
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j)
            pc[i * n + j] = cdelt[i] * pc[i * n + j];
    }
    return make(std::move(crpix), std::move(crval), std::move(pc));
}

Result<LinearTransform> LinearTransform::from_cd(std::vector<double> crpix,
                                                 std::vector<double> crval,
                                                 std::vector<double> cd) {
    const std::size_t n = crpix.size();
    if (cd.size() != n * n || crval.size() != n) {
        return std::unexpected(Error::wcs("CD dimensions inconsistent: crpix=" + num(n) +
                                          ", crval=" + num(crval.size()) +
                                          ", cd=" + num(cd.size())));
    }
    return make(std::move(crpix), std::move(crval), std::move(cd));
}

Result<LinearTransform> LinearTransform::from_crota(std::vector<double> crpix,
                                                    std::vector<double> crval,
                                                    std::vector<double> cdelt, std::size_t lon,
                                                    std::size_t lat, double crota,
                                                    double lat_to_lon) {
    const std::size_t n = crpix.size();
    // Both indices address PC rows and columns, so they must be distinct axes below n.
    if (lon >= n || lat >= n || lon == lat) {
        return std::unexpected(Error::wcs("CROTA: rotated axis pair (" + num(lon) + ", " +
                                          num(lat) + ") is not valid for " + num(n) + " axes"));
    }
    if (cdelt.size() != n) {
        return std::unexpected(Error::wcs("CROTA dimensions inconsistent: crpix=" + num(n) +
                                          ", cdelt=" + num(cdelt.size())));
    }
    // Both CDELT values of the pair are divisors below, through r and then through sin(rho) / r.
    for (const std::size_t axis : {lon, lat}) {
        if (cdelt[axis] == 0.0) {
            return std::unexpected(Error::wcs("CDELT" + num(axis + 1) +
                                              " = 0 with CROTA (Sec.8.2: the value must not be "
                                              "zero)"));
        }
    }
    std::vector<double> pc(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        pc[i * n + i] = 1.0;
    const double rho = crota * 0.017453292519943295;
    // r cancels the CDELT scaling applied later, so CD[lon][lat] = -CDELT[lat] lat_to_lon sin(rho)
    // and CD[lat][lon] = CDELT[lon] sin(rho) / lat_to_lon. With crota 0 the PC stays the identity,
    // and all other axes always keep identity rows.
    const double r = cdelt[lat] * lat_to_lon / cdelt[lon];
    pc[lon * n + lon] = std::cos(rho);
    pc[lon * n + lat] = -r * std::sin(rho);
    pc[lat * n + lon] = std::sin(rho) / r;
    pc[lat * n + lat] = std::cos(rho);
    return from_pc_cdelt(std::move(crpix), std::move(crval), std::move(cdelt), std::move(pc));
}

}  // namespace vexlo
