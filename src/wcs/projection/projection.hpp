// Map projections between native spherical coordinates (phi, theta) and the projection
// plane (x, y), all in degrees. A projection is a small immutable value: its code and the
// constants derived from its parameters once, at construction.
//
// Per-point work goes through kernels that return a status code and never format text, so a
// batch can pick its two kernels once and run them over every point; the single-point
// forward/inverse build the error message from the status only when a point fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace vexlo {

// The projections, in the order of their codes (the order is part of the interface). Each row:
// the code's enumerator, its three-letter name, its family (whose file holds the set-up and the
// kernels), the native latitude of its fiducial point when the header gives none (the native
// pole, the equator, or the conic's theta_a), the stem of its two kernels (STEM_forward and
// STEM_inverse, declared in families.hpp and defined in the family's file) and how the
// inverse's answers are checked:
// - Own: the inverse kernel refuses the plane points off its map itself;
// - InRange: answers outside the native ranges are refused, or moved to the seam or the pole
//   they project back onto (for inverses exact wherever the longitude is in range);
// - OnMap: as InRange, and the answer must also project back onto its plane point (for
//   inverses whose formulas reach beyond the map and land on some other point of the sphere).
//
// Adding a projection: a row here, its kernels and set-up in its family's file, its parameter
// slots in families.hpp; the enum, the names, the kernel table, the family's set-up and the
// default fiducial latitude are generated from the row, and static assertions in
// projection.cpp check the rows. Its parameters' PV cards are listed in Projection::pv_cards,
// and any new way a point can fail is a ProjStatus with its message in Projection::fault,
// whose switch has no default.
#define VEXLO_PROJECTIONS(X)                          \
    X(Azp, "AZP", Zenithal, Pole, azp, Own)           \
    X(Szp, "SZP", Zenithal, Pole, szp, Own)           \
    X(Tan, "TAN", Zenithal, Pole, tan, Own)           \
    X(Stg, "STG", Zenithal, Pole, stg, Own)           \
    X(Sin, "SIN", Zenithal, Pole, sin, Own)           \
    X(Arc, "ARC", Zenithal, Pole, arc, OnMap)         \
    X(Zpn, "ZPN", Zenithal, Pole, zpn, Own)           \
    X(Zea, "ZEA", Zenithal, Pole, zea, Own)           \
    X(Air, "AIR", Zenithal, Pole, air, Own)           \
    X(Cyp, "CYP", Cylindrical, Equator, cyp, OnMap)   \
    X(Cea, "CEA", Cylindrical, Equator, cea, OnMap)   \
    X(Car, "CAR", Cylindrical, Equator, car, OnMap)   \
    X(Mer, "MER", Cylindrical, Equator, mer, InRange) \
    X(Sfl, "SFL", Cylindrical, Equator, sfl, OnMap)   \
    X(Par, "PAR", Cylindrical, Equator, par, OnMap)   \
    X(Mol, "MOL", Cylindrical, Equator, mol, OnMap)   \
    X(Ait, "AIT", Cylindrical, Equator, ait, InRange) \
    X(Cop, "COP", Conic, ThetaA, cop, OnMap)          \
    X(Coe, "COE", Conic, ThetaA, coe, OnMap)          \
    X(Cod, "COD", Conic, ThetaA, cod, OnMap)          \
    X(Coo, "COO", Conic, ThetaA, coo, InRange)        \
    X(Bon, "BON", Polyconic, Equator, bon, OnMap)     \
    X(Pco, "PCO", Polyconic, Equator, pco, OnMap)     \
    X(Tsc, "TSC", Quadcube, Equator, tsc, Own)        \
    X(Csc, "CSC", Quadcube, Equator, csc, Own)        \
    X(Qsc, "QSC", Quadcube, Equator, qsc, Own)        \
    X(Hpx, "HPX", Quadcube, Equator, hpx, OnMap)      \
    X(Xph, "XPH", Quadcube, Pole, xph, Own)

enum class ProjectionCode : std::uint8_t {
#define VEXLO_PROJECTION_ENUM(CODE, ...) CODE,
    VEXLO_PROJECTIONS(VEXLO_PROJECTION_ENUM)
#undef VEXLO_PROJECTION_ENUM
};

#define VEXLO_PROJECTION_COUNT(...) +1
inline constexpr std::size_t kProjectionCount = 0 VEXLO_PROJECTIONS(VEXLO_PROJECTION_COUNT);
#undef VEXLO_PROJECTION_COUNT

// The file whose set-up a projection's parameters go through.
enum class ProjectionFamily : std::uint8_t { Zenithal, Cylindrical, Conic, Polyconic, Quadcube };

// The native latitude of the fiducial point when the header gives none: 90, 0, or the conic's
// own theta_a (PV{lat}_1).
enum class FiducialLatitude : std::uint8_t { Pole, Equator, ThetaA };

// The three-letter name of a code ("TAN").
std::string_view projection_name(ProjectionCode code);

// Why one point could not be mapped. Ok is the only success.
enum class ProjStatus : std::uint8_t {
    Ok,
    AzpFold,
    AzpDenominator,
    AzpBehind,
    AzpDegenerate,
    AzpOffSphere,
    SzpMiss,
    SzpNoRoot,
    SzpDenominator,
    SzpHidden,
    TanHemisphere,
    StgSingular,
    SinHemisphere,
    SinBeyondRadius,
    SinOutsideDisc,
    SinNoRoot,
    ZpnRange,
    ZpnFold,
    ZpnNegative,
    ZpnBeyondFold,
    ZpnNoConvergence,
    ZeaOutside,
    AirSouthPole,
    AirFold,
    AirRadius,
    CypDiverges,
    CypRange,
    CeaRange,
    MerDiverges,
    SflPole,
    ParRange,
    ParDenominator,
    MolRange,
    AitDenominator,
    AitOutside,
    AitDegenerate,
    CopRange,
    CoeGamma,
    CoeRange,
    CooNegative,
    BonZero,
    PcoNoConvergence,
    CubeOutside,
    HpxOutside,
    XphOutside,
    OffMap,
};

// Two doubles: (x, y) or (phi, theta). On a failed step `a` may carry the one computed value
// that the message quotes (the SZP hidden-branch latitude); nothing else is promised.
struct Point2 {
    double a = 0.0;
    double b = 0.0;
};

// A native direction as the rotation gives it, without angles: sin(theta), and cos(theta)
// times sin(phi) and cos(phi).
struct NativeDirection {
    double sin_theta = 0.0;
    double cos_sin_phi = 0.0;
    double cos_cos_phi = 0.0;
};

// The forward projections that can work from a direction instead of the native angles, with
// no trigonometry: the same plane point as the angle kernels to within rounding. False where
// the direction form is not reliable (ZEA next to the native south pole); the angle kernel
// then answers.
bool zea_forward_direction(const NativeDirection& d, Point2& out);
bool ait_forward_direction(const NativeDirection& d, Point2& out);
// The inverse the same way: the native direction of an AIT plane point on the map. False off
// the map and on its edge, where the angle kernel gives the status.
bool ait_inverse_direction(double x, double y, NativeDirection& out);

// One projection parameter PV{lat}_m: given with a value, or not given.
using ProjParam = std::optional<double>;

struct Projection;
using ProjKernel = ProjStatus (*)(const Projection& p, double u, double v, Point2& out);

struct Projection {
    ProjectionCode code = ProjectionCode::Tan;
    // The variant's stored values; each family file names the slots it uses.
    std::array<double, 8> v{};
    // ZPN's coefficients P0 ... P(zpn_len - 1), trimmed at construction.
    std::array<double, 21> zpn{};
    std::uint8_t zpn_len = 0;

    // The projection of a three-letter code (any case) with parameters PV_0, PV_1, ...; a
    // shorter list leaves the later parameters not given.
    static Result<Projection> from_code(std::string_view code, std::span<const ProjParam> params);

    Result<Point2> forward(double phi, double theta) const;
    Result<Point2> inverse(double x, double y) const;
    // The PV{lat}_m cards that describe the variant, in increasing m.
    std::vector<std::pair<std::int32_t, double>> pv_cards() const;
    // The native latitude of the fiducial point (degrees) when the header gives none.
    double default_theta0() const;

    // The per-point kernels of this projection, chosen once per batch.
    ProjKernel forward_kernel() const;
    ProjKernel inverse_kernel() const;

    // The message of a failed step, from its status, the step's two inputs (phi, theta
    // forward; x, y inverse) and what the kernel left in `out`.
    std::string fault(ProjStatus status, double u, double v, const Point2& out) const;
};

}  // namespace vexlo
