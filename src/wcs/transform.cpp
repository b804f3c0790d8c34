// Pixel to world and back: one point at a time through the whole pipeline, or many points
// with the per-description set-up (projection kernels, matrices, rotation) done once.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/interrupt.hpp"
#include "util/parallel.hpp"
#include "wcs/wcs.hpp"

namespace vexlo {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every -TAB axis spec must belong to a loaded group. The check compares the number of specs with
// the total number of axes across all groups, so two specs and no groups give "2 unresolved",
// while two specs in one two-axis group pass.
Result<void> check_tab_resolved(const Wcs& w) {
    std::size_t grouped = 0;
    for (const TabGroup& g : w.tab_groups)
        grouped += g.wcs_axes.size();
    const std::size_t specs = w.tab_specs.size();
    if (grouped == specs) return {};
    // If more axes are grouped than there are specs, the count reported is 0 rather than a wrapped
    // unsigned difference.
    const std::size_t missing = specs > grouped ? specs - grouped : 0;
    return std::unexpected(Error::wcs("WCS has " + std::to_string(missing) +
                                      " unresolved -TAB axis spec(s); call FitsFile::wcs() or "
                                      "Wcs::resolve_tab() to load them"));
}

// Why one point failed: the status of the failing step and what its message quotes. Batches
// only look at the status; single points turn it into text.
struct PointFault {
    // The projection step's status. It stays Ok unless the projection step itself failed, and
    // fault_error reads it only after every other field is found clear.
    ProjStatus status = ProjStatus::Ok;
    // Set only on a projection failure. The forward pipeline stores the plane (x, y) in u and v
    // and the native angles in detail; the inverse pipeline stores the native angles in u and v
    // and the plane point in detail.
    double u = 0.0;
    double v = 0.0;
    Point2 detail;
    // Set by a failed TNX, TPV or SIP inverse, and also by the DSS plate inverse, which reports
    // its iteration status through this same field.
    NewtonStatus newton = NewtonStatus::Ok;
    const char* label = "";  // the distortion whose inverse failed
    DssStatus dss = DssStatus::Ok;
    const SpectralAxis* spectral = nullptr;  // the spectral axis that failed
    SpectralFault spectral_fault;
    bool tab = false;  // a lookup-table step failed
    TabFault tab_fault;
};

// Checks the fault fields in a fixed order. The DSS test comes before the Newton test because a
// failed plate inverse fills both fields, and its message is the one that should take the Newton
// status as detail.
Error fault_error(const Wcs& w, const PointFault& f) {
    if (f.tab) return Error::wcs(tab_message(f.tab_fault));
    if (f.spectral) return Error::wcs(f.spectral->message(f.spectral_fault));
    if (f.dss != DssStatus::Ok) return Error::wcs(dss_message(f.dss, f.newton));
    if (f.newton != NewtonStatus::Ok) return Error::wcs(newton_message(f.label, f.newton));
    return Error::wcs(w.celestial->projection.fault(f.status, f.u, f.v, f.detail));
}

// The plane distortions after the matrix: TPV replaces (xi, eta) by its two polynomials, TNX
// adds its correction surfaces (a block holds at most one of the two).
inline void distort_plane(const CelestialBlock& b, double& xi, double& eta) {
    // Both polynomials read the original (xi, eta), so the results go into temporaries before
    // either input is overwritten.
    if (b.tpv) {
        const double x = b.tpv->t1.eval(xi, eta);
        const double y = b.tpv->t2.eval(xi, eta);
        xi = x;
        eta = y;
    }
    if (b.tnx) b.tnx->forward(xi, eta);
}

// Undoes distort_plane; false with the fault filled when an inverse does not converge.
inline bool undistort_plane(const CelestialBlock& b, double& xi, double& eta, PointFault& fault) {
    // Undoes the steps in the reverse of distort_plane's order: TNX first, then TPV.
    if (b.tnx) {
        const NewtonStatus st = b.tnx->inverse(xi, eta);
        if (st != NewtonStatus::Ok) {
            fault.newton = st;
            fault.label = "TNX";
            return false;
        }
    }
    if (b.tpv) {
        const NewtonStatus st = b.tpv->inverse(xi, eta);
        if (st != NewtonStatus::Ok) {
            fault.newton = st;
            fault.label = "TPV";
            return false;
        }
    }
    return true;
}

// The polynomials are in the image's own pixel offsets (x before y), whichever of the two
// axes carries the longitude: a latitude-first image must not see u and v exchanged.
inline std::pair<std::size_t, std::size_t> sip_axes(const CelestialBlock& b) {
    // For example, with lon = 1 and lat = 0 this gives (0, 1), so SIP still sees pixel axis 0 as u
    // and axis 1 as v.
    return {std::min(b.pair.lon, b.pair.lat), std::max(b.pair.lon, b.pair.lat)};
}

// Inverts SIP in place on the offsets. On failure it records the status and the "SIP" label that
// newton_message quotes.
inline bool undistort_sip(const Sip& sip, double& u, double& v, PointFault& fault) {
    const NewtonStatus st = sip.inverse(u, v);
    if (st == NewtonStatus::Ok) return true;
    fault.newton = st;
    fault.label = "SIP";
    return false;
}

// How a point goes between the plane and the sky: the gnomonic projection both ways, ZEA
// from the sky and AIT both ways work from the rotation's native direction, without the native
// angles; every other projection (and a step that the direction form leaves) through its
// angle kernels.
enum class SkyPath : std::uint8_t { Angles, Tan, Zea, Ait };

// Only TAN, ZEA and AIT get a direction-form path; every other projection code takes the generic
// angle kernels.
inline SkyPath sky_path(const Projection& p) {
    if (p.code == ProjectionCode::Tan) return SkyPath::Tan;
    if (p.code == ProjectionCode::Zea) return SkyPath::Zea;
    if (p.code == ProjectionCode::Ait) return SkyPath::Ait;
    return SkyPath::Angles;
}

// Carries the path as a compile-time value, so a generic lambda can pass decltype(tag)::value as a
// template argument.
template <SkyPath kPath>
using SkyPathTag = std::integral_constant<SkyPath, kPath>;

// f(SkyPathTag<path>{}) for a path known only at run time: the switch runs once per call,
// and what f does with the path is compiled for each.
template <class F>
decltype(auto) visit_sky_path(SkyPath path, F&& f) {
    // Angles, and any value outside the four named cases, falls through to the Angles call after
    // the switch.
    switch (path) {
        case SkyPath::Tan:
            return std::forward<F>(f)(SkyPathTag<SkyPath::Tan>{});
        case SkyPath::Zea:
            return std::forward<F>(f)(SkyPathTag<SkyPath::Zea>{});
        case SkyPath::Ait:
            return std::forward<F>(f)(SkyPathTag<SkyPath::Ait>{});
        case SkyPath::Angles:
            break;
    }
    return std::forward<F>(f)(SkyPathTag<SkyPath::Angles>{});
}

// Plane coordinates (degrees, fiducial offset included) to the sky. Both the single-point and
// the batch paths call this with the same path, so they give the same values.
template <SkyPath kPath>
inline ProjStatus plane_to_sky(const Projection& p, ProjKernel inverse, const CelestialRotation& r,
                               double x, double y, Point2& sky, Point2& native) {
    // The gnomonic inverse cannot fail here, so native is left untouched and the status is always
    // Ok.
    if constexpr (kPath == SkyPath::Tan) {
        sky = r.tan_plane_to_celestial(x, y);
        return ProjStatus::Ok;
    } else {
        // AIT first tries the direction form. When ait_inverse_direction declines, control falls
        // through to the angle kernel below.
        if constexpr (kPath == SkyPath::Ait) {
            NativeDirection d;
            if (ait_inverse_direction(x, y, d)) {
                sky = r.native_direction_to_celestial(d);
                return ProjStatus::Ok;
            }
        }
        // The kernel fills the native angles, and the rotation runs only when the kernel
        // succeeded. On failure, native still holds whatever the kernel left there for the fault
        // message.
        const ProjStatus st = inverse(p, x, y, native);
        if (st == ProjStatus::Ok) sky = r.native_to_celestial(native.a, native.b);
        return st;
    }
}

// Runs plane_to_sky with a path chosen at run time. This is the single-point entry, so its values
// match the batch kernels, which fix the path at compile time.
ProjStatus plane_to_sky_by(SkyPath path, const Projection& p, ProjKernel inverse,
                           const CelestialRotation& r, double x, double y, Point2& sky,
                           Point2& native) {
    return visit_sky_path(path, [&](auto tag) {
        return plane_to_sky<decltype(tag)::value>(p, inverse, r, x, y, sky, native);
    });
}

template <SkyPath kPath>
inline ProjStatus sky_to_plane(const Projection& p, ProjKernel forward, const CelestialRotation& r,
                               double lon, double lat, Point2& plane, Point2& native) {
    // A point that celestial_to_tan_plane rejects gives TanHemisphere. The native angles are
    // computed only so the fault message can quote them.
    if constexpr (kPath == SkyPath::Tan) {
        if (r.celestial_to_tan_plane(lon, lat, plane)) return ProjStatus::Ok;
        native = r.celestial_to_native(lon, lat);
        return ProjStatus::TanHemisphere;
    } else {
        // ZEA and AIT try the direction form first. If it reports no result, the native angles and
        // the generic forward kernel take over.
        if constexpr (kPath == SkyPath::Zea || kPath == SkyPath::Ait) {
            const NativeDirection d = r.celestial_to_native_direction(lon, lat);
            const bool done = kPath == SkyPath::Zea ? zea_forward_direction(d, plane)
                                                    : ait_forward_direction(d, plane);
            if (done) return ProjStatus::Ok;
        }
        native = r.celestial_to_native(lon, lat);
        return forward(p, native.a, native.b, plane);
    }
}

// sky_to_plane for a path chosen at run time: a single point takes the batch's own path, so
// the two give the same values.
ProjStatus sky_to_plane_by(SkyPath path, const Projection& p, ProjKernel forward,
                           const CelestialRotation& r, double lon, double lat, Point2& plane,
                           Point2& native) {
    return visit_sky_path(path, [&](auto tag) {
        return sky_to_plane<decltype(tag)::value>(p, forward, r, lon, lat, plane, native);
    });
}

// The forward pipeline of one point of naxis values into s.output; false on a failed step.
bool forward_steps(const Wcs& w, std::span<const double> pixel, TransformScratch& s,
                   PointFault& fault) {
    // The first loop converts the 0-based input to a 1-based pixel and subtracts crpix. For
    // example, pixel 0 with crpix 1 gives offset 0.
    const std::size_t n = w.naxis();
    const LinearTransform& t = w.linear;
    for (std::size_t k = 0; k < n; ++k) {
        s.pixel1[k] = pixel[k] + 1.0;
        s.offsets[k] = s.pixel1[k] - t.crpix[k];
    }
    // SIP works on the raw pixel offsets, before the matrix is applied.
    if (w.celestial && w.celestial->sip) {
        const auto [first, second] = sip_axes(*w.celestial);
        const auto [u, v] = w.celestial->sip->forward(s.offsets[first], s.offsets[second]);
        s.offsets[first] = u;
        s.offsets[second] = v;
    }
    // The matrix is n×n in row-major order. intermediate keeps the bare product for the spectral
    // and celestial steps, while output adds crval for the linear axes.
    for (std::size_t k = 0; k < n; ++k) {
        double sum = 0.0;
        for (std::size_t j = 0; j < n; ++j)
            sum += t.matrix[k * n + j] * s.offsets[j];
        s.intermediate[k] = sum;
        s.output[k] = t.crval[k] + sum;
    }
    // Each spectral axis rewrites its own output slot from the intermediate value. The first
    // failure stops the point and names that axis in the fault.
    for (const SpectralAxis& a : w.spectral) {
        if (!a.forward(s.intermediate[a.axis], s.output[a.axis], fault.spectral_fault)) {
            fault.spectral = &a;
            return false;
        }
    }
    // For each lookup-table group, the linear outputs of its axes are gathered, transformed in
    // place by tab_forward, and scattered back. gather must hold m values, which fit_tab
    // guarantees.
    for (const TabGroup& g : w.tab_groups) {
        const std::size_t m = g.wcs_axes.size();
        for (std::size_t c = 0; c < m; ++c)
            s.gather[c] = s.output[g.wcs_axes[c]];
        if (!tab_forward(g, std::span<double>(s.gather.data(), m), s.tab_work, fault.tab_fault)) {
            fault.tab = true;
            return false;
        }
        for (std::size_t c = 0; c < m; ++c)
            s.output[g.wcs_axes[c]] = s.gather[c];
    }
    // The plate uses the 1-based pixel, not the SIP or matrix offsets, and overwrites the linear
    // values left in the celestial slots.
    if (w.celestial && w.dss) {
        // The plate maps the 1-based pixel straight to the sky.
        const std::size_t lon = w.celestial->pair.lon;
        const std::size_t lat = w.celestial->pair.lat;
        w.dss->pixel_to_sky(s.pixel1[lon], s.pixel1[lat], s.output[lon], s.output[lat]);
    } else if (w.celestial) {
        const CelestialBlock& b = *w.celestial;
        // The scales turn the intermediate values of the two celestial axes into the plane
        // coordinates (xi, eta).
        double xi = b.lon_scale * s.intermediate[b.pair.lon];
        double eta = b.lat_scale * s.intermediate[b.pair.lat];
        distort_plane(b, xi, eta);
        // The fiducial offset is added after the plane distortions and just before the sky step;
        // inverse_steps subtracts it in the mirror position.
        const double x = xi + b.fiducial_offset.a;
        const double y = eta + b.fiducial_offset.b;
        Point2 native;
        Point2 sky;
        const ProjKernel kernel = b.projection.inverse_kernel();
        const ProjStatus st = plane_to_sky_by(sky_path(b.projection), b.projection, kernel,
                                              b.rotation, x, y, sky, native);
        if (st != ProjStatus::Ok) {
            fault.status = st;
            fault.u = x;
            fault.v = y;
            fault.detail = native;
            return false;
        }
        s.output[b.pair.lon] = sky.a;
        s.output[b.pair.lat] = sky.b;
    }
    return true;
}

// The inverse pipeline of one point of naxis world values into s.output (0-based pixels).
bool inverse_steps(const Wcs& w, std::span<const double> world, TransformScratch& s,
                   PointFault& fault) {
    // The inverse starts from world − crval. Spectral, lookup-table and celestial axes then
    // overwrite their own slots.
    const std::size_t n = w.naxis();
    const LinearTransform& t = w.linear;
    for (std::size_t k = 0; k < n; ++k)
        s.intermediate[k] = world[k] - t.crval[k];
    for (const SpectralAxis& a : w.spectral) {
        if (!a.inverse(world[a.axis], s.intermediate[a.axis], fault.spectral_fault)) {
            fault.spectral = &a;
            return false;
        }
    }
    for (const TabGroup& g : w.tab_groups) {
        const std::size_t m = g.wcs_axes.size();
        for (std::size_t c = 0; c < m; ++c)
            s.gather[c] = world[g.wcs_axes[c]];
        if (!tab_inverse(g, std::span<double>(s.gather.data(), m), s.tab_work, fault.tab_fault)) {
            fault.tab = true;
            return false;
        }
        // tab_inverse returns the linear values the forward step had gathered, which still include
        // crval, so crval is subtracted here to match the other intermediate values.
        for (std::size_t c = 0; c < m; ++c)
            s.intermediate[g.wcs_axes[c]] = s.gather[c] - t.crval[g.wcs_axes[c]];
    }
    // The plate's solution as a 1-based pixel. It replaces the celestial outputs at the end, after
    // the matrix has run on the other axes.
    double plate[2] = {0.0, 0.0};
    const bool by_plate = w.celestial && w.dss;
    if (by_plate) {
        const std::size_t lon = w.celestial->pair.lon;
        const std::size_t lat = w.celestial->pair.lat;
        fault.dss = w.dss->sky_to_pixel(world[lon], world[lat], plate[0], plate[1], fault.newton);
        if (fault.dss != DssStatus::Ok) return false;
        // Zeroing both celestial slots keeps them from feeding the matrix inverse, so the other
        // axes get no contribution from them.
        s.intermediate[lon] = 0.0;
        s.intermediate[lat] = 0.0;
    } else if (w.celestial) {
        const CelestialBlock& b = *w.celestial;
        const double lon = world[b.pair.lon];
        const double lat = world[b.pair.lat];
        Point2 native;
        Point2 plane;
        const ProjKernel kernel = b.projection.forward_kernel();
        const ProjStatus st = sky_to_plane_by(sky_path(b.projection), b.projection, kernel,
                                              b.rotation, lon, lat, plane, native);
        if (st != ProjStatus::Ok) {
            fault.status = st;
            fault.u = native.a;
            fault.v = native.b;
            fault.detail = plane;
            return false;
        }
        // The fiducial offset is removed before the plane distortions are undone, the mirror of
        // the forward order.
        double xi = plane.a - b.fiducial_offset.a;
        double eta = plane.b - b.fiducial_offset.b;
        if (!undistort_plane(b, xi, eta, fault)) return false;
        s.intermediate[b.pair.lon] = xi / b.lon_scale;
        s.intermediate[b.pair.lat] = eta / b.lat_scale;
    }
    // Applies the stored inverse matrix (row-major, n×n) to give pixel offsets, before SIP is
    // undone.
    for (std::size_t k = 0; k < n; ++k) {
        double sum = 0.0;
        for (std::size_t j = 0; j < n; ++j)
            sum += t.inverse[k * n + j] * s.intermediate[j];
        s.offsets[k] = sum;
    }
    // Skipped with a plate: the plate already gave the celestial pixels, and they overwrite these
    // slots below.
    if (w.celestial && w.celestial->sip && !by_plate) {
        const auto [first, second] = sip_axes(*w.celestial);
        if (!undistort_sip(*w.celestial->sip, s.offsets[first], s.offsets[second], fault)) {
            return false;
        }
    }
    // Returns to 0-based pixels. For example, crpix 1 with offset 0 gives pixel 0.
    for (std::size_t k = 0; k < n; ++k)
        s.output[k] = t.crpix[k] + s.offsets[k] - 1.0;
    if (by_plate) {
        s.output[w.celestial->pair.lon] = plate[0] - 1.0;
        s.output[w.celestial->pair.lat] = plate[1] - 1.0;
    }
    return true;
}

// Everything the two-axis celestial batches need, copied out of the description once.
struct CelestialView {
    const Projection* projection;
    const CelestialRotation* rotation;
    ProjKernel forward;
    ProjKernel inverse;
    double crpix[2];
    // The 2×2 matrix and its inverse are row-major, so element [2k + j] multiplies offset j into
    // row k.
    double matrix[4];
    double inverse_matrix[4];
    std::size_t lon;
    std::size_t lat;
    double lon_scale;
    double lat_scale;
    double x0;
    double y0;
    // The block is used for the TPV and TNX steps. sip is null when the block has no SIP.
    const CelestialBlock* block;
    const Sip* sip;
};

// The fast two-axis path is used only with exactly two axes, no lookup-table specs or groups, a
// celestial block, no plate, lon and lat distinct and in {0, 1}, and matrix and crpix sizes that
// fit. Anything else returns nullopt, and the caller falls back to the per-point pipeline.
std::optional<CelestialView> celestial_view(const Wcs& w) {
    if (w.naxis() != 2 || !w.tab_specs.empty() || !w.tab_groups.empty() || !w.celestial || w.dss) {
        return std::nullopt;
    }
    const CelestialBlock& b = *w.celestial;
    // Together with naxis == 2, this requires lon and lat to be 0 and 1 in one order or the other.
    if (b.pair.lon == b.pair.lat || b.pair.lon > 1 || b.pair.lat > 1) return std::nullopt;
    const LinearTransform& t = w.linear;
    if (t.matrix.size() != 4 || t.inverse.size() != 4 || t.crpix.size() != 2) return std::nullopt;
    CelestialView v{};
    v.projection = &b.projection;
    v.rotation = &b.rotation;
    v.forward = b.projection.forward_kernel();
    v.inverse = b.projection.inverse_kernel();
    for (int k = 0; k < 2; ++k)
        v.crpix[k] = t.crpix[k];
    for (int k = 0; k < 4; ++k) {
        v.matrix[k] = t.matrix[k];
        v.inverse_matrix[k] = t.inverse[k];
    }
    v.lon = b.pair.lon;
    v.lat = b.pair.lat;
    v.lon_scale = b.lon_scale;
    v.lat_scale = b.lat_scale;
    v.x0 = b.fiducial_offset.a;
    v.y0 = b.fiducial_offset.b;
    v.block = &b;
    v.sip = b.sip ? &*b.sip : nullptr;
    return v;
}

// The two-axis pipeline over whole arrays; the choice of distortions is made once per batch
// through the template flags, so the loop carries no per-point dispatch beyond the kernels.
template <bool kSip, bool kPlane, SkyPath kPath>
void celestial_forward_batch(const CelestialView& v, std::span<const double> in,
                             std::span<double> out) {
    // Any odd trailing value is ignored here; both batch callers refuse odd lengths first.
    const std::size_t points = in.size() / 2;
    for (std::size_t i = 0; i < points; ++i) {
        // The same 1-based offset from crpix as forward_steps.
        double o0 = (in[2 * i] + 1.0) - v.crpix[0];
        double o1 = (in[2 * i + 1] + 1.0) - v.crpix[1];
        if constexpr (kSip) {
            const auto [u, w] = v.sip->forward(o0, o1);
            o0 = u;
            o1 = w;
        }
        double x[2];
        // The additions run in the same order as forward_steps' sum, which starts at 0.0, so the
        // products agree with the single-point path.
        x[0] = 0.0 + v.matrix[0] * o0 + v.matrix[1] * o1;
        x[1] = 0.0 + v.matrix[2] * o0 + v.matrix[3] * o1;
        // x is indexed by pixel axis. crval is not added, since the celestial values come from the
        // rotation.
        double xi = v.lon_scale * x[v.lon];
        double eta = v.lat_scale * x[v.lat];
        if constexpr (kPlane) distort_plane(*v.block, xi, eta);
        Point2 native;
        Point2 sky;
        // A failed projection step turns both values of the point into NaN, and the loop moves on.
        if (plane_to_sky<kPath>(*v.projection, v.inverse, *v.rotation, xi + v.x0, eta + v.y0, sky,
                                native) != ProjStatus::Ok) {
            out[2 * i] = kNaN;
            out[2 * i + 1] = kNaN;
            continue;
        }
        // The results go to the world slots of lon and lat, which may be swapped relative to the
        // pixel order.
        out[2 * i + v.lon] = sky.a;
        out[2 * i + v.lat] = sky.b;
    }
}

template <bool kSip, bool kPlane, SkyPath kPath>
void celestial_inverse_batch(const CelestialView& v, std::span<const double> in,
                             std::span<double> out) {
    const std::size_t points = in.size() / 2;
    for (std::size_t i = 0; i < points; ++i) {
        Point2 native;
        Point2 plane;
        // Filled only as a by-product of the undistort calls and then dropped. A batch reports a
        // failure only as NaN.
        PointFault fault;
        // After a failed projection step the arithmetic below still runs, but && skips the
        // distortion inverses and the results are replaced by NaN.
        bool ok = sky_to_plane<kPath>(*v.projection, v.forward, *v.rotation, in[2 * i + v.lon],
                                      in[2 * i + v.lat], plane, native) == ProjStatus::Ok;
        double xi = plane.a - v.x0;
        double eta = plane.b - v.y0;
        if constexpr (kPlane) ok = ok && undistort_plane(*v.block, xi, eta, fault);
        double x[2];
        x[v.lon] = xi / v.lon_scale;
        x[v.lat] = eta / v.lat_scale;
        double o[2];
        o[0] = 0.0 + v.inverse_matrix[0] * x[0] + v.inverse_matrix[1] * x[1];
        o[1] = 0.0 + v.inverse_matrix[2] * x[0] + v.inverse_matrix[3] * x[1];
        if constexpr (kSip) ok = ok && undistort_sip(*v.sip, o[0], o[1], fault);
        if (!ok) {
            out[2 * i] = kNaN;
            out[2 * i + 1] = kNaN;
            continue;
        }
        // Converts back to 0-based pixels, exactly as inverse_steps does.
        out[2 * i] = v.crpix[0] + o[0] - 1.0;
        out[2 * i + 1] = v.crpix[1] + o[1] - 1.0;
    }
}

using BatchKernel = void (*)(const CelestialView&, std::span<const double>, std::span<double>);

// The pointer to one instantiation for a direction, distortion set and projection path, fixed at
// compile time.
template <bool kForward, bool kSip, bool kPlane, SkyPath kPath>
constexpr BatchKernel kBatchKernel = kForward ? celestial_forward_batch<kSip, kPlane, kPath>
                                              : celestial_inverse_batch<kSip, kPlane, kPath>;

// The kernel for the view's distortions and projection, in one direction, chosen once per
// batch.
template <bool kForward>
BatchKernel pick_kernel(const CelestialView& v) {
    // Any plane distortion counts: TPV or TNX selects the kPlane variant.
    const bool plane = v.block->tpv.has_value() || v.block->tnx.has_value();
    return visit_sky_path(sky_path(*v.projection), [&](auto tag) {
        constexpr SkyPath kPath = decltype(tag)::value;
        // The index is 2 for SIP plus 1 for a plane distortion. For example, SIP with neither TPV
        // nor TNX selects entry 2: kSip true, kPlane false.
        static constexpr BatchKernel kTable[4] = {
            kBatchKernel<kForward, false, false, kPath>, kBatchKernel<kForward, false, true, kPath>,
            kBatchKernel<kForward, true, false, kPath>, kBatchKernel<kForward, true, true, kPath>};
        return kTable[(v.sip ? 2 : 0) + (plane ? 1 : 0)];
    });
}

// Points transformed between two polls of the stop (util/interrupt): a few milliseconds at
// most, even through the slowest steps.
constexpr std::size_t kPointsPerStep = 4096;

// Large batches are split over the machine's cores. Each point's result depends on that point
// alone, so the split changes no value.
Result<void> run_split(BatchKernel kernel, const CelestialView& v, std::span<const double> in,
                       std::span<double> out) {
    // Parts are sized so that none has fewer than 32768 points; parts_for chooses the count from
    // this minimum.
    constexpr std::size_t kMinPointsPerPart = std::size_t{1} << 15;
    const std::size_t points = in.size() / 2;
    const std::size_t parts = parts_for(points, kMinPointsPerPart);
    return run_ranges(parts, points,
                      [&](std::size_t, std::uint64_t first, std::uint64_t count) -> Result<void> {
                          // In steps, between which the stop is asked.
                          StopPoll stop;
                          // Each range is processed in steps of kPointsPerStep points, and the
                          // stop is polled before every step, the first included.
                          for (std::uint64_t p = first; p < first + count; p += kPointsPerStep) {
                              if (stop()) return fail(Error::interrupted());
                              // Values sit two per point. For example, with first 0 and count
                              // 5000, the steps cover values 0–8191, then 8192 onward for 904
                              // points (1808 values).
                              const auto at = static_cast<std::size_t>(2 * p);
                              const auto n = static_cast<std::size_t>(
                                  2 * std::min<std::uint64_t>(kPointsPerStep, first + count - p));
                              kernel(v, in.subspan(at, n), out.subspan(at, n));
                          }
                          return {};
                      });
}

using PointSteps = bool (*)(const Wcs&, std::span<const double>, TransformScratch&, PointFault&);

// The general path: one point at a time through the full pipeline, with a single scratch reused
// for all points.
Result<void> transform_batch(const Wcs& w, std::span<const double> in, std::span<double> out,
                             std::string_view kind, PointSteps steps) {
    const std::size_t n = w.naxis();
    // Checked before the modulo below, which would otherwise divide by zero.
    if (n == 0) return std::unexpected(Error::wcs("WCS has no axes"));
    // For example, n = 3 with 7 values is refused before any point is transformed.
    if (in.size() % n != 0) {
        return std::unexpected(Error::wcs("expected a whole multiple of " + std::to_string(n) +
                                          " " + std::string(kind) + " coordinates, got " +
                                          std::to_string(in.size())));
    }
    VEXLO_TRY(check_tab_resolved(w));
    const std::size_t points = in.size() / n;
    // Scratch allocation can throw, and the throw is turned into an out-of-memory error rather
    // than escaping.
    std::optional<TransformScratch> scratch;
    try {
        scratch.emplace(n);
        scratch->fit_tab(w);
    } catch (const std::bad_alloc&) {
        return std::unexpected(
            Error::out_of_memory(Error::wcs("cannot allocate the work buffers of a batch")));
    }
    StopPoll stop;
    for (std::size_t p = 0; p < points; ++p) {
        // The stop is polled at points 0, 4096, 8192 and so on.
        if (p % kPointsPerStep == 0 && stop()) return fail(Error::interrupted());
        const std::size_t i = p * n;
        PointFault fault;
        const bool ok = steps(w, in.subspan(i, n), *scratch, fault);
        // A failed point fills its whole row of n values with NaN; otherwise the row is copied
        // from scratch.
        for (std::size_t k = 0; k < n; ++k)
            out[i + k] = ok ? scratch->output[k] : kNaN;
    }
    return {};
}

// Wraps allocation so that bad_alloc becomes an out-of-memory Result naming the count.
Result<std::vector<double>> allocate(std::size_t count) {
    try {
        return std::vector<double>(count);
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error::out_of_memory(
            Error::wcs("cannot allocate " + std::to_string(count) + " coordinates")));
    }
}

// Angles are taken in degrees and the result is returned in radians. The atan2 form of the
// great-circle distance stays accurate both for tiny separations and near the antipode.
double angular_distance(double a1, double d1, double a2, double d2) {
    constexpr double kD2R = 0.017453292519943295;
    const double r1 = d1 * kD2R;
    const double r2 = d2 * kD2R;
    const double dl = (a2 - a1) * kD2R;
    const double c = std::cos(r1) * std::sin(r2) - std::sin(r1) * std::cos(r2) * std::cos(dl);
    const double s = std::sin(dl) * std::cos(r2);
    return std::atan2(std::sqrt(c * c + s * s),
                      std::cos(r2) * std::cos(r1) * std::cos(dl) + std::sin(r2) * std::sin(r1));
}

}  // namespace

// The buffers grow to fit the largest group of w but never shrink, so a scratch reused across
// descriptions keeps its largest size.
void TransformScratch::fit_tab(const Wcs& w) {
    std::size_t largest = 0;
    for (const TabGroup& g : w.tab_groups)
        largest = std::max(largest, g.wcs_axes.size());
    if (gather.size() < largest) gather.resize(largest);
    if (tab_work.size() < tab_work_size(largest)) tab_work.resize(tab_work_size(largest));
}

Result<void> Wcs::forward_point(std::span<const double> pixel, TransformScratch& s) const {
    if (pixel.size() != naxis()) {
        return std::unexpected(Error::wcs("expected " + std::to_string(naxis()) +
                                          " pixel coordinates, got " +
                                          std::to_string(pixel.size())));
    }
    // Needed because the caller's scratch may have been sized for another description with smaller
    // lookup-table groups.
    s.fit_tab(*this);
    PointFault fault;
    if (!forward_steps(*this, pixel, s, fault)) return std::unexpected(fault_error(*this, fault));
    return {};
}

Result<void> Wcs::inverse_point(std::span<const double> world, TransformScratch& s) const {
    if (world.size() != naxis()) {
        return std::unexpected(Error::wcs("expected " + std::to_string(naxis()) +
                                          " world coordinates, got " +
                                          std::to_string(world.size())));
    }
    s.fit_tab(*this);
    PointFault fault;
    if (!inverse_steps(*this, world, s, fault)) return std::unexpected(fault_error(*this, fault));
    return {};
}

// forward_point does not check the lookup-table specs itself, so this entry does so before
// building its scratch.
Result<std::vector<double>> Wcs::pixel_to_world(std::span<const double> pixel) const {
    VEXLO_TRY(check_tab_resolved(*this));
    TransformScratch s(naxis());
    s.fit_tab(*this);
    VEXLO_TRY(forward_point(pixel, s));
    // The output buffer is moved out; the scratch is dropped right after.
    return std::move(s.output);
}

Result<std::vector<double>> Wcs::world_to_pixel(std::span<const double> world) const {
    VEXLO_TRY(check_tab_resolved(*this));
    TransformScratch s(naxis());
    s.fit_tab(*this);
    VEXLO_TRY(inverse_point(world, s));
    return std::move(s.output);
}

Result<void> Wcs::pixel_to_world_batch(std::span<const double> in, std::span<double> out) const {
    // When the two-axis view applies, the batch goes through the split compiled kernels; otherwise
    // it runs the general per-point loop.
    if (const auto view = celestial_view(*this)) {
        // The general path performs its own multiple-of-naxis check, but the fast path needs this
        // one.
        if (in.size() % 2 != 0) {
            return std::unexpected(
                Error::wcs("expected a whole multiple of 2 pixel coordinates, got " +
                           std::to_string(in.size())));
        }
        return run_split(pick_kernel<true>(*view), *view, in, out);
    }
    return transform_batch(*this, in, out, "pixel", forward_steps);
}

Result<void> Wcs::world_to_pixel_batch(std::span<const double> in, std::span<double> out) const {
    if (const auto view = celestial_view(*this)) {
        if (in.size() % 2 != 0) {
            return std::unexpected(
                Error::wcs("expected a whole multiple of 2 world coordinates, got " +
                           std::to_string(in.size())));
        }
        return run_split(pick_kernel<false>(*view), *view, in, out);
    }
    return transform_batch(*this, in, out, "world", inverse_steps);
}

// The output has the same length as the input. Allocation failure comes back as an error, not a
// throw.
Result<std::vector<double>> Wcs::pixel_to_world_batch(std::span<const double> in) const {
    VEXLO_ASSIGN_OR_RETURN(std::vector<double> out, allocate(in.size()));
    VEXLO_TRY(pixel_to_world_batch(in, std::span<double>(out)));
    return out;
}

Result<std::vector<double>> Wcs::world_to_pixel_batch(std::span<const double> in) const {
    VEXLO_ASSIGN_OR_RETURN(std::vector<double> out, allocate(in.size()));
    VEXLO_TRY(world_to_pixel_batch(in, std::span<double>(out)));
    return out;
}

// Every non-celestial axis is held at crpix − 1, its 0-based reference pixel. Three probes are
// taken: (px, py), one pixel along the longitude's pixel axis, and one along the latitude's.
Result<std::pair<double, double>> Wcs::pixel_scale_at(double px, double py) const {
    if (!pair) return std::unexpected(Error::wcs("pixel_scale_at: WCS has no celestial pair"));
    const std::size_t n = naxis();
    std::vector<double> base(n);
    for (std::size_t k = 0; k < n; ++k)
        base[k] = linear.crpix[k] - 1.0;
    double sky[3][2];
    const double probes[3][2] = {{px, py}, {px + 1.0, py}, {px, py + 1.0}};
    for (int i = 0; i < 3; ++i) {
        base[pair->lon] = probes[i][0];
        base[pair->lat] = probes[i][1];
        VEXLO_ASSIGN_OR_RETURN(const std::vector<double> world, pixel_to_world(base));
        sky[i][0] = world[pair->lon];
        sky[i][1] = world[pair->lat];
    }
    // Radians to arcseconds: 1e-4 degrees, for example, gives 0.36.
    const auto arcsec = [](double rad) { return rad / 0.017453292519943295 * 3600.0; };
    return std::make_pair(arcsec(angular_distance(sky[0][0], sky[0][1], sky[1][0], sky[1][1])),
                          arcsec(angular_distance(sky[0][0], sky[0][1], sky[2][0], sky[2][1])));
}

Result<std::vector<double>> Wcs::footprint() const {
    const std::size_t n = naxis();
    // Beyond 16 axes the corner count 2^n becomes too large, so such descriptions are refused.
    if (n > 16) {
        return std::unexpected(Error::wcs("footprint: " + std::to_string(n) +
                                          " axes would need 2^" + std::to_string(n) +
                                          " corners; the limit is 16 axes"));
    }
    if (!pixel_shape) {
        return std::unexpected(
            Error::wcs("footprint: this WCS carries no image shape (fitted, or "
                       "a header without NAXISn cards)"));
    }
    // Only axes that have a shape entry vary; any further axis stays at its reference pixel crpix
    // − 1.
    const std::size_t k = std::min(n, pixel_shape->size());
    for (std::size_t j = 0; j < k; ++j) {
        if ((*pixel_shape)[j] == 0) {
            return std::unexpected(Error::wcs("footprint: image has a zero-length axis"));
        }
    }
    // There are 2^k corners: for example, four for a two-axis image.
    const std::size_t corners = std::size_t{1} << k;
    std::vector<double> pixels(corners * n);
    for (std::size_t c = 0; c < corners; ++c) {
        // Gray code: c = 0..3 gives g = 0, 1, 3, 2, and bit j of g picks 0 or the last pixel on
        // axis j. A 100×200 image thus gives (0,0), (99,0), (99,199), (0,199), walking around the
        // rectangle.
        const std::size_t g = c ^ (c >> 1);
        for (std::size_t j = 0; j < n; ++j) {
            double v = linear.crpix[j] - 1.0;
            if (j < k) v = ((g >> j) & 1u) ? static_cast<double>((*pixel_shape)[j] - 1) : 0.0;
            pixels[c * n + j] = v;
        }
    }
    // A corner that fails to transform comes back as a row of NaN, not as an error.
    return pixel_to_world_batch(pixels);
}

}  // namespace vexlo
