#include "wcs/projection/projection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexlo {
namespace {

constexpr double kD2R = 0.017453292519943295;

using Params = std::vector<ProjParam>;

Projection make(const std::string& code, const Params& params = {}) {
    auto p = Projection::from_code(code, params);
    EXPECT_TRUE(p.has_value()) << code << ": " << (p ? "" : p.error().msg);
    return p.value_or(Projection{});
}

// Reproducible uniform numbers in [lo, hi) (xorshift64).
struct Uniform {
    std::uint64_t state;
    double operator()(double lo, double hi) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return lo + (hi - lo) * static_cast<double>(state >> 11) / 9007199254740992.0;
    }
};

// Angle between two native directions, in degrees.
double separation(double phi1, double th1, double phi2, double th2) {
    const auto vec = [](double phi, double th, double out[3]) {
        out[0] = std::cos(th * kD2R) * std::cos(phi * kD2R);
        out[1] = std::cos(th * kD2R) * std::sin(phi * kD2R);
        out[2] = std::sin(th * kD2R);
    };
    double a[3], b[3];
    vec(phi1, th1, a);
    vec(phi2, th2, b);
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return 2.0 * std::asin(std::sqrt(dx * dx + dy * dy + dz * dz) / 2.0) / kD2R;
}

struct RoundTripCase {
    const char* code;
    Params params;
    double min_theta;  // the grid stays above this latitude
    double tolerance;  // degrees
};

// Every projection maps a grid of native points to the plane and back to the same point.
TEST(Projection, EveryProjectionRoundTripsItsDomain) {
    const std::optional<double> none;
    const std::vector<RoundTripCase> cases = {
        {"AZP", {none, 2.0, 30.0}, -90, 1e-10},
        // mu < -1: only a cap around the pole maps, and the inverse must pick the cap's root.
        {"AZP", {none, -2.5}, -90, 1e-10},
        {"AZP", {none, -1.5}, -90, 1e-10},
        {"AZP", {none, -4.0, 20.0}, -90, 1e-10},
        {"SZP", {none, 2.0, 180.0, 60.0}, -90, 1e-10},
        {"TAN", {}, -90, 1e-10},
        {"STG", {}, -90, 1e-10},
        {"SIN", {}, -90, 1e-7},  // acos loses digits near the horizon
        {"SIN", {none, 0.2, 0.1}, -90, 1e-7},
        {"ARC", {}, -90, 1e-10},
        {"ZPN", {0.05, 0.975, -0.807, 0.337, -0.065, 0.01, 0.003, -0.001}, 10, 1e-9},
        {"ZEA", {}, -90, 1e-10},
        {"AIR", {none, 45.0}, -80, 1e-9},
        {"CYP", {none, 1.0, 0.7071067811865476}, -90, 1e-10},
        {"CEA", {none, 0.5}, -90, 1e-9},
        {"CAR", {}, -90, 1e-10},
        {"MER", {}, -90, 1e-10},
        {"SFL", {}, -90, 1e-10},
        {"PAR", {}, -90, 1e-10},
        {"MOL", {}, -90, 1e-9},
        {"AIT", {}, -90, 1e-10},
        {"COP", {none, 45.0, 25.0}, -90, 1e-10},
        {"COE", {none, -45.0, 25.0}, -90, 1e-9},
        {"COD", {none, 45.0, 25.0}, -90, 1e-10},
        {"COO", {none, 45.0, 25.0}, -90, 1e-10},
        {"COO", {none, -30.0}, -90, 1e-10},
        {"BON", {none, 45.0}, -90, 1e-10},
        {"PCO", {}, -90, 1e-9},
        {"TSC", {}, -90, 1e-10},
        {"CSC", {}, -90, 0.01},  // the published polynomials are approximate inverses
        {"QSC", {}, -90, 1e-9},
        {"HPX", {}, -90, 1e-9},
        {"XPH", {}, -90, 1e-9},
    };
    const double phis[] = {-179.5, -135, -100, -45, -10, 0, 10, 44, 91, 135, 170};
    const double thetas[] = {-85, -60, -41, -10, 0, 10, 30, 50, 70, 89};
    for (const RoundTripCase& c : cases) {
        const Projection p = make(c.code, c.params);
        int mapped = 0;
        for (double th : thetas) {
            if (th < c.min_theta) continue;
            for (double phi : phis) {
                auto xy = p.forward(phi, th);
                if (!xy) continue;
                ++mapped;
                auto back = p.inverse(xy->a, xy->b);
                ASSERT_TRUE(back.has_value())
                    << c.code << " (" << phi << ", " << th << "): " << back.error().msg;
                EXPECT_LT(separation(phi, th, back->a, back->b), c.tolerance)
                    << c.code << " (" << phi << ", " << th << ") came back as (" << back->a << ", "
                    << back->b << ")";
            }
        }
        EXPECT_GE(mapped, 30) << c.code;
    }
}

// ZEA and AIT also project from a native direction without angles; the plane point must be
// the angle kernel's to within rounding everywhere, the poles, the reference point and the
// edge of the map (phi = 180) included.
TEST(Projection, DirectionFormsAgreeWithTheAngleKernels) {
    struct Form {
        const char* code;
        bool (*direction)(const NativeDirection&, Point2&);
    };
    const Form forms[] = {{"ZEA", zea_forward_direction}, {"AIT", ait_forward_direction}};
    std::vector<std::pair<double, double>> points = {
        {0.0, 90.0},           {0.0, -90.0},         {180.0, 0.0}, {-180.0, 0.0},
        {179.9999999, 1.0},    {-179.9999999, -1.0}, {0.0, 0.0},   {90.0, 1e-9},
        {1e-12, 89.999999999}, {45.0, -89.9},        {-0.0, 30.0}, {180.0, 89.0},
        {-90.0, -45.0},
    };
    Uniform uniform{88172645463325252ULL};
    for (int i = 0; i < 20000; ++i)
        points.emplace_back(uniform(-180.0, 180.0), uniform(-90.0, 90.0));
    for (const Form& form : forms) {
        const Projection p = make(form.code);
        double worst = 0.0;
        for (const auto& [phi, theta] : points) {
            const NativeDirection d{std::sin(theta * kD2R),
                                    std::cos(theta * kD2R) * std::sin(phi * kD2R),
                                    std::cos(theta * kD2R) * std::cos(phi * kD2R)};
            Point2 fused;
            if (!form.direction(d, fused)) {
                EXPECT_LT(theta, -89.0) << form.code;  // only next to the south pole of ZEA
                continue;
            }
            const Result<Point2> angles = p.forward(phi, theta);
            ASSERT_TRUE(angles) << form.code << " " << phi << "," << theta;
            worst =
                std::max({worst, std::fabs(fused.a - angles->a), std::fabs(fused.b - angles->b)});
        }
        // Plane units are degrees: 1e-12 degrees is far below a micro-arcsecond.
        EXPECT_LT(worst, 1e-12) << form.code;
    }
}

// AIT's inverse also gives a native direction without angles: on the map it is the direction
// of the angle kernel's (phi, theta) to within rounding, and it declines every point off the
// map, leaving the status to the angle kernel.
TEST(Projection, AitInverseDirectionAgreesWithTheAngleKernel) {
    const Projection p = make("AIT");
    Uniform uniform{2463534242ULL};
    double worst = 0.0;
    int on_map = 0;
    for (int i = 0; i < 40000; ++i) {
        const double px = uniform(-240.0, 240.0);
        const double py = uniform(-120.0, 120.0);
        NativeDirection d;
        const bool fused = ait_inverse_direction(px, py, d);
        const Result<Point2> angles = p.inverse(px, py);
        ASSERT_EQ(fused, angles.has_value()) << px << "," << py;
        if (!fused) continue;
        ++on_map;
        const double phi = angles->a * kD2R;
        const double theta = angles->b * kD2R;
        worst = std::max({worst, std::fabs(d.sin_theta - std::sin(theta)),
                          std::fabs(d.cos_cos_phi - std::cos(theta) * std::cos(phi)),
                          std::fabs(d.cos_sin_phi - std::cos(theta) * std::sin(phi))});
    }
    EXPECT_GT(on_map, 10000);
    EXPECT_LT(worst, 1e-13);
    NativeDirection pole;
    ASSERT_TRUE(ait_inverse_direction(0.0, std::sqrt(2.0) * 57.29577951308232 * (1 - 1e-15), pole));
    EXPECT_NEAR(pole.sin_theta, 1.0, 1e-12);
}

TEST(Projection, CodesAreCaseInsensitiveAndUnknownOnesAreQuotedAsGiven) {
    EXPECT_EQ(make("tan").code, ProjectionCode::Tan);
    EXPECT_EQ(make("Tan").code, ProjectionCode::Tan);
    for (const char* bad : {"TANX", "TA", "ABC"}) {
        auto p = Projection::from_code(bad, {});
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error().kind, Error::Kind::Wcs);
        EXPECT_EQ(p.error().msg, std::string("unknown projection code `") + bad + "`");
    }
}

// The codes in their order with the native latitude of the fiducial point each takes when the
// header gives none: 90 for the zenithal projections and XPH, theta_a for the conics (given as
// 30 here), 0 for the rest.
TEST(Projection, EveryCodeIsFoundByItsNameInOrderWithItsFiducialLatitude) {
    struct Case {
        const char* name;
        double theta0;
    };
    const Case cases[] = {
        {"AZP", 90.0}, {"SZP", 90.0}, {"TAN", 90.0}, {"STG", 90.0}, {"SIN", 90.0}, {"ARC", 90.0},
        {"ZPN", 90.0}, {"ZEA", 90.0}, {"AIR", 90.0}, {"CYP", 0.0},  {"CEA", 0.0},  {"CAR", 0.0},
        {"MER", 0.0},  {"SFL", 0.0},  {"PAR", 0.0},  {"MOL", 0.0},  {"AIT", 0.0},  {"COP", 30.0},
        {"COE", 30.0}, {"COD", 30.0}, {"COO", 30.0}, {"BON", 0.0},  {"PCO", 0.0},  {"TSC", 0.0},
        {"CSC", 0.0},  {"QSC", 0.0},  {"HPX", 0.0},  {"XPH", 90.0},
    };
    ASSERT_EQ(std::size(cases), kProjectionCount);
    for (std::size_t i = 0; i < kProjectionCount; ++i) {
        const auto code = static_cast<ProjectionCode>(i);
        EXPECT_EQ(projection_name(code), cases[i].name) << i;
        // ZPN needs a coefficient; the conics theta_a, BON theta_1 (both PV_1).
        const std::string name = cases[i].name;
        const bool needs_pv1 = name == "ZPN" || name == "BON" || name.rfind("CO", 0) == 0;
        const Projection p = make(name, needs_pv1 ? Params{std::nullopt, 30.0} : Params{});
        EXPECT_EQ(p.code, code) << cases[i].name;
        EXPECT_EQ(p.default_theta0(), cases[i].theta0) << cases[i].name;
        EXPECT_NE(p.forward_kernel(), nullptr) << cases[i].name;
        EXPECT_NE(p.inverse_kernel(), nullptr) << cases[i].name;
    }
}

TEST(Projection, SetUpRefusesBadParameters) {
    const std::optional<double> none;
    struct Case {
        const char* code;
        Params params;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"AZP", {none, -1.0}, "AZP: PV2_1 (mu) = -1 is singular"},
        {"AZP", {none, -1.0 + 1e-13}, "AZP: PV2_1 (mu) = -1 is singular"},
        {"AZP", {none, 0.0, -90.0}, "AZP: |PV2_2 (gamma)| = 90 >= 90deg"},
        {"SZP", {none, 0.0, 0.0, -91.0}, "SZP: |PV2_3 (theta_c)| = 91 > 90deg"},
        {"ZPN", {0.0, 0.0, 0.0}, "ZPN: all polynomial coefficients are zero"},
        {"ZPN", {}, "ZPN: all polynomial coefficients are zero"},
        {"AIR", {none, -91.0}, "AIR: PV2_1 (theta_b) = -91 outside [-90deg, 90deg]"},
        {"CYP", {none, 0.0, 0.0}, "CYP: mu + lambda = 0 is singular"},
        {"CEA", {none, 0.0}, "CEA: PV2_1 (lambda) = 0 out of (0,1]"},
        {"CEA", {none, 1.5}, "CEA: PV2_1 (lambda) = 1.5 out of (0,1]"},
        {"COP", {}, "conic projection requires PV2_1 (theta_a)"},
        {"COE", {none, 95.0}, "conic: |PV2_1 (theta_a)| = 95 > 90deg"},
        {"COD", {none, 80.0, 20.0}, "conic: theta_a +/- eta falls outside [-90deg, 90deg]"},
        {"COP", {none, 0.0}, "COP: theta_a = 0 is singular"},
        {"COE", {none, 0.0}, "COE: theta_a = 0 is singular"},
        {"COD", {none, 0.0}, "COD: theta_a = 0 is singular"},
        {"COO", {none, 0.0}, "COO: theta_a = 0 is singular"},
        {"COO", {none, 1e-13, 5.0}, "COO: theta_a = 0 is singular"},
        {"COO", {none, 90.0}, "COO: |theta_a| = 90deg (cone degenerates to a plane)"},
        {"BON", {}, "BON: PV2_1 (theta_1) is required"},
        {"BON", {none, 0.0}, "BON: theta_1 = 0 -- use SFL instead"},
        {"BON", {none, -95.0}, "BON: |theta_1| = 95 > 90deg"},
        {"HPX", {none, -1.0}, "HPX: H and K must be positive"},
    };
    for (const Case& c : cases) {
        auto p = Projection::from_code(c.code, c.params);
        ASSERT_FALSE(p.has_value()) << c.message;
        EXPECT_EQ(p.error().kind, Error::Kind::Wcs);
        EXPECT_EQ(p.error().msg, c.message);
    }
}

// COO with theta_a = 0 used to build and then return non-finite coordinates as success.
TEST(Projection, CooNearZeroThetaAStillWorks) {
    const Projection p = make("COO", {std::nullopt, 1e-6});
    auto xy = p.forward(10.0, 5.0);
    ASSERT_TRUE(xy.has_value());
    EXPECT_TRUE(std::isfinite(xy->a) && std::isfinite(xy->b));
}

TEST(Projection, DefaultsOfTheParameters) {
    // CYP: mu = 1 and lambda = 1 when not given.
    const Projection cyp = make("CYP");
    const auto cards = cyp.pv_cards();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0], (std::pair<std::int32_t, double>(1, 1.0)));
    EXPECT_EQ(cards[1], (std::pair<std::int32_t, double>(2, 1.0)));
    // CYP with mu = lambda = 1 is the equal-spaced cylinder scaled on y: y = 2 R tan(theta/2).
    auto xy = cyp.forward(30.0, 40.0);
    ASSERT_TRUE(xy.has_value());
    EXPECT_DOUBLE_EQ(xy->a, 30.0);
    EXPECT_NEAR(xy->b, 2.0 * 57.29577951308232 * std::tan(20.0 * kD2R), 1e-12);

    // SZP with no parameters is TAN in the upper hemisphere.
    const Projection szp = make("SZP");
    const Projection tan = make("TAN");
    auto a = szp.forward(33.0, 40.0);
    auto b = tan.forward(33.0, 40.0);
    ASSERT_TRUE(a && b);
    EXPECT_NEAR(a->a, b->a, 1e-12);
    EXPECT_NEAR(a->b, b->b, 1e-12);

    // HPX: H and K given as 0 behave as 4 and 3.
    const Projection hpx0 = make("HPX", {std::nullopt, 0.0, 0.0});
    EXPECT_EQ(hpx0.pv_cards()[0].second, 4.0);
    EXPECT_EQ(hpx0.pv_cards()[1].second, 3.0);
    auto top = hpx0.forward(0.0, 90.0);
    ASSERT_TRUE(top.has_value());
    EXPECT_DOUBLE_EQ(top->b, 90.0 * 4.0 / 4.0);

    // ZPN's cards stop at the last non-zero coefficient.
    const Projection zpn = make("ZPN", {0.0, 1.0, 0.0, 0.5, 0.0, 0.0});
    const auto zc = zpn.pv_cards();
    ASSERT_EQ(zc.size(), 4u);
    EXPECT_EQ(zc[3], (std::pair<std::int32_t, double>(3, 0.5)));
    EXPECT_TRUE(make("TAN").pv_cards().empty());
}

struct DomainCase {
    const char* code;
    Params params;
    bool forward;
    double u;
    double v;
    const char* message;
};

TEST(Projection, PointsOutsideTheDomainAreRefusedWithTheirReason) {
    const std::optional<double> none;
    const double r0 = 57.29577951308232;
    const std::vector<DomainCase> cases = {
        {"TAN", {}, true, 0.0, 0.0, "TAN: theta <= 0 lies in the unprojected hemisphere"},
        {"TAN", {}, true, 0.0, -10.0, "TAN: theta <= 0 lies in the unprojected hemisphere"},
        {"STG", {}, true, 0.0, -90.0, "STG: theta = -90deg is the singular point"},
        {"AZP",
         {none, 2.0},
         true,
         0.0,
         -40.0,
         "AZP: theta = -40 is beyond the fold at asin(-1/mu) = -30.000000 deg for mu = 2; the "
         "projection is two-valued there"},
        {"SZP", {}, true, 0.0, 0.0, "SZP: denominator vanishes"},
        {"SZP",
         {},
         true,
         0.0,
         -10.0,
         "SZP: theta = -10 lies on the hidden branch -- the plane point it maps to belongs to "
         "theta = 10.000000 deg instead"},
        {"AZP",
         {none, -0.5},
         true,
         10.0,
         0.0,
         "AZP: theta = 0, phi = 10 projects to a negative radius, i.e. behind the projection "
         "point"},
        {"AZP",
         {none, 2.0},
         false,
         10.0 * r0,
         0.0,
         "AZP: argument out of range -- point not on the sphere"},
        // Neither root a latitude: the tilted plane reaches past the sphere's image.
        {"AZP",
         {none, -1.05, 25.0},
         false,
         5.23499898,
         52.20869085,
         "AZP: argument out of range -- point not on the sphere"},
        {"SZP",
         {none, 2.0, 180.0, 60.0},
         false,
         0.0,
         -200.0,
         "SZP: ray misses the unit sphere -- point outside the projection"},
        {"SIN", {}, false, r0 + 1e-8, 0.0, "SIN: x^2+y^2 > R_0^2"},
        {"SIN", {none, 0.3, 0.2}, false, 100.0, 100.0, "SIN: outside the projection disc"},
        {"ZPN",
         {0.0, 1.0, -0.5},
         false,
         40.0,
         0.0,
         "ZPN: Newton iteration failed to converge (polynomial may be non-monotonic at this "
         "point)"},
        {"ZPN",
         {0.0, 1.0},
         false,
         300.0,
         0.0,
         "ZPN: solved zeta out of [0, pi] -- input is outside the projection's valid range"},
        // R = zeta - zeta^2 + 0.3 zeta^3 turns over at R = 17.996 deg; Newton finds the root
        // of a larger radius past the fold, which is another sky point's.
        {"ZPN",
         {0.0, 1.0, -1.0, 0.3},
         false,
         0.0,
         18.1,
         "ZPN: R = 18.1 lies outside the radii from 0 to 17.99619297558876 that the projection "
         "reaches before it folds at theta = 46.469708 deg"},
        {"CYP", {none, 2.0, 1.0}, false, 0.0, 120.3, "CYP: argument out of range"},
        {"COE", {none, 45.0}, false, 0.0, -1000.0, "COE: |sintheta| > 1 (outside range)"},
        {"SIN", {}, true, 0.0, -1.0, "SIN: the point lies in the unprojected hemisphere"},
        {"ZEA", {}, false, 2.0 * r0 * 1.000000002, 0.0, "ZEA: outside disk"},
        {"AIR",
         {},
         true,
         0.0,
         -89.9995,
         "AIR: theta = -89.9995 lies past the fold at -89.999000 deg, where R turns over and "
         "stops being invertible"},
        {"AIR", {}, true, 0.0, -90.0, "AIR: south pole maps to infinity"},
        {"AIR",
         {none, -90.0},
         true,
         0.0,
         -60.0,
         "AIR: theta = -60 lies past the fold at -36.414621 deg, where R turns over and stops "
         "being invertible"},
        // R = zeta - 0.1 zeta^3 turns over where 1 - 0.3 zeta^2 = 0, zeta = 104.607303 deg.
        {"ZPN",
         {0.0, 1.0, 0.0, -0.1},
         true,
         0.0,
         -30.0,
         "ZPN: theta = -30 lies past the fold at -14.607303 deg, where R turns over and stops "
         "being invertible"},
        // A slope that changes sign within the first step of the search: R = zeta - 2e4 zeta^2.
        {"ZPN",
         {0.0, 1.0, -2e4},
         true,
         0.0,
         89.99,
         "ZPN: theta = 89.99 lies past the fold at 89.998568 deg, where R turns over and stops "
         "being invertible"},
        // R = zeta - 0.1 is negative up to 0.1 rad: the point would land across the pole.
        {"ZPN",
         {-0.1, 1.0},
         true,
         30.0,
         89.0,
         "ZPN: theta = 89 projects to a negative radius, which would put it across the pole on "
         "another point's pixel"},
        {"MER", {}, true, 0.0, 89.999999999999, "MER: |theta| -> 90deg diverges"},
        {"CYP", {none, -1.0, 2.0}, true, 0.0, 0.0, "CYP: mu + cos theta = 0 (diverges)"},
        {"CEA", {}, false, 0.0, 58.0, "CEA: |lambday| > R_0"},
        {"PAR", {}, false, 0.0, 91.0, "PAR: |y| > 90deg"},
        {"MOL", {}, false, 0.0, 82.0, "MOL: |y| out of range"},
        {"AIT", {}, false, 0.0, 115.0, "AIT: outside the projection ellipse"},
        {"COP",
         {none, 45.0},
         true,
         0.0,
         -45.0,
         "COP: theta = -45 is -90 deg from theta_a = 45; the projection is defined only for "
         "|theta - theta_a| < 90"},
        {"TSC", {}, false, 0.0, 135.0001, "TSC: (0, 135.0001) is outside the cube layout"},
        {"CSC", {}, false, 400.0, 0.0, "CSC: (400, 0) is outside the cube layout"},
        {"QSC", {}, false, -50.0, 0.0, "QSC: (-50, 0) is outside the cube layout"},
        {"HPX", {}, false, 0.0, 80.0, "HPX: outside the projection"},
        {"XPH", {}, false, 0.0, 300.0, "XPH: outside the projection"},
        // Beside a facet: the plane point belongs to no longitude of its quadrant.
        {"XPH", {}, false, 28.0, -95.5, "XPH: outside the projection"},
    };
    for (const DomainCase& c : cases) {
        const Projection p = make(c.code, c.params);
        auto r = c.forward ? p.forward(c.u, c.v) : p.inverse(c.u, c.v);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().kind, Error::Kind::Wcs);
        EXPECT_EQ(r.error().msg, c.message);
    }
}

TEST(Projection, ZpnMapsUpToItsFoldAndOnlyThere) {
    // Monotonic polynomials keep the whole sphere; one that turns over stops at its fold.
    EXPECT_TRUE(make("ZPN", {0.0, 1.0, 0.0, 0.1}).forward(0.0, -89.0).has_value());
    EXPECT_TRUE(make("ZPN", {0.0, 1.0}).forward(30.0, -90.0).has_value());
    // R' = 1 - 0.6 zeta^2 + 0.05 zeta^4 has its first root at zeta^2 = 6 - sqrt(16) = 2; the
    // second, at zeta^2 = 10, lies past pi.
    const Projection p = make("ZPN", {0.0, 1.0, 0.0, -0.2, 0.0, 0.01});
    const double fold = 90.0 - std::sqrt(2.0) * 57.29577951308232;
    EXPECT_TRUE(p.forward(10.0, fold + 1e-6).has_value());
    EXPECT_FALSE(p.forward(10.0, fold - 1e-6).has_value());
    // A point just inside still maps back to itself.
    auto plane = p.forward(10.0, fold + 1e-3);
    ASSERT_TRUE(plane.has_value());
    auto back = p.inverse(plane->a, plane->b);
    ASSERT_TRUE(back.has_value());
    EXPECT_NEAR(back->b, fold + 1e-3, 1e-6);
}

// Radii a hair below the largest one the polynomial reaches belong to points just inside the
// fold, where the slope nearly vanishes: each is answered, inside the fold, and maps back.
TEST(Projection, ZpnAnswersRadiiJustBelowItsFold) {
    const Projection p = make("ZPN", {0.0, 1.0, 0.0, -0.05});
    const double fold = std::sqrt(1.0 / 0.15);
    const double r_max = (fold - 0.05 * fold * fold * fold) * 57.29577951308232;
    for (double below = 1e-13; below < 1e-3; below *= 1.7) {
        const double r = r_max * (1.0 - below);
        auto native = p.inverse(0.3 * r, -std::sqrt(0.91) * r);
        ASSERT_TRUE(native.has_value()) << below << ": " << native.error().msg;
        EXPECT_GE(native->b, 90.0 - fold * 57.29577951308232 - 1e-9) << below;
        auto plane = p.forward(native->a, native->b);
        ASSERT_TRUE(plane.has_value()) << below << ": " << plane.error().msg;
        EXPECT_NEAR(std::hypot(plane->a, plane->b), r, 1e-11) << below;
    }
}

// Sets where Newton's method from rho / P1 steps across the fold for part of the plane and
// lands on a root past it or below the pole: every radius the branch reaches is still answered,
// on the branch, and maps back to its plane point.
TEST(Projection, ZpnAnswersEveryRadiusItsBranchReaches) {
    const std::vector<Params> sets = {{0.0, 1.0, 0.69, 0.01, 0.18, -0.93, -0.51},
                                      {0.0, 1.0, 0.13, 0.85, -0.08, -0.45}};
    for (const Params& pv : sets) {
        const Projection p = make("ZPN", pv);
        // The radius of the fold: the forward projection answers up to it.
        double r_max = 0.0;
        for (double theta = 90.0; p.forward(0.0, theta).has_value(); theta -= 0.01)
            r_max = std::hypot(p.forward(0.0, theta)->a, p.forward(0.0, theta)->b);
        ASSERT_GT(r_max, 40.0);
        for (double r = 0.25; r < r_max; r += 0.25) {
            for (double angle : {0.0, 0.7, 2.0, 3.9, 5.5}) {
                const double x = r * std::sin(angle);
                const double y = -r * std::cos(angle);
                auto native = p.inverse(x, y);
                ASSERT_TRUE(native.has_value()) << r << ": " << native.error().msg;
                auto plane = p.forward(native->a, native->b);
                ASSERT_TRUE(plane.has_value()) << r << ": " << plane.error().msg;
                EXPECT_NEAR(plane->a, x, 1e-9) << r;
                EXPECT_NEAR(plane->b, y, 1e-9) << r;
            }
        }
    }
    // A point where the plain iteration ends below the pole; astropy gives 56.6878.
    auto native = make("ZPN", sets[0]).inverse(-0.0, 43.2984);
    ASSERT_TRUE(native.has_value()) << native.error().msg;
    EXPECT_NEAR(native->b, 56.6878, 1e-4);
}

// The plane point below lies a fraction of a unit of rounding past the largest radius the
// polynomial reaches: its sky point is the fold itself, which the forward maps back. Points a
// rounding past the fold are the fold too; further past the forward refuses them.
TEST(Projection, ZpnFoldItselfMapsBothWays) {
    const Projection p = make(
        "ZPN", {0.0, 0.6879005983967544, 0.3112073236746227, 0.07182648320876633,
                0.030757264960600095, 0.012414398911844038, 0.013684480459026085,
                0.00022597567857483936, -0.0073255630693987005, -0.6757031865764742});
    const double x = -31.948850427177884, y = 26.358287279042354;
    auto fold = p.inverse(x, y);
    ASSERT_TRUE(fold.has_value()) << fold.error().msg;
    EXPECT_NEAR(fold->b, 41.975536, 1e-6);
    auto plane = p.forward(fold->a, fold->b);
    ASSERT_TRUE(plane.has_value()) << plane.error().msg;
    EXPECT_NEAR(plane->a, x, 1e-12);
    EXPECT_NEAR(plane->b, y, 1e-12);
    for (double past : {1e-14, 3e-14, 1e-13, 1e-12}) {
        auto near = p.forward(fold->a, fold->b - past);
        ASSERT_TRUE(near.has_value()) << past << ": " << near.error().msg;
        auto back = p.inverse(near->a, near->b);
        ASSERT_TRUE(back.has_value()) << past << ": " << back.error().msg;
        EXPECT_NEAR(back->b, fold->b, 1e-12) << past;
    }
    EXPECT_FALSE(p.forward(fold->a, fold->b - 1e-9).has_value());
}

// R' of this polynomial dips below zero and recovers within 3.7e-4 rad, between zeta =
// 1.2688006 and 1.2691706 rad: the fold is the first of the two roots, however close they
// lie. The fold at theta = 17.303080662, its radius of 79.686074039140 deg, the smallest
// radius past it (79.686074038069 at theta = 17.281880) and the root below were computed
// with mpmath to 50 digits (findroot on R' and on R - rho).
TEST(Projection, ZpnFindsAFoldInANarrowDipOfItsSlope) {
    const Projection p =
        make("ZPN", {0.0, 3.1983208153066256, -2.3815522434381284, 0.5193099828905174,
                     0.03946913088357038, 0.001095142789950407, 1.4691172150848583e-05,
                     3.7338223415018736e-06, 3.797506870909468e-08});
    EXPECT_TRUE(p.forward(30.0, 17.3031).has_value());
    auto past = p.forward(30.0, 17.303);
    ASSERT_FALSE(past.has_value());
    EXPECT_NE(past.error().msg.find("lies past the fold at 17.303081 deg"), std::string::npos)
        << past.error().msg;
    // A radius the branch does not reach has its roots past the fold only.
    for (double r : {79.6860741, 79.687, 79.8}) {
        auto native = p.inverse(0.0, -r);
        ASSERT_FALSE(native.has_value()) << r << " gave theta " << native->b;
        EXPECT_NE(native.error().msg.find("folds at theta = 17.303081 deg"), std::string::npos)
            << native.error().msg;
    }
    // One between the smallest radius past the fold and the fold's has three roots, at theta
    // 17.3114947, 17.2910937 and 17.2748531: the branch's is the first.
    auto native = p.inverse(0.0, -79.6860740385);
    ASSERT_TRUE(native.has_value()) << native.error().msg;
    EXPECT_NEAR(native->b, 17.3114947, 1e-5);
}

// A polynomial that falls from P0 at the pole: the radius P0 is the pole's, the end of the
// branch, in every direction, also when its plane point rounds a little past it.
TEST(Projection, ZpnPoleOfAFallingPolynomialMapsBack) {
    const std::vector<Params> sets = {
        {1.5973976372763055, -0.48690884163011805, -0.08904837446362528},
        {0.4, -0.3, 0.0, 0.02},
    };
    for (const Params& pv : sets) {
        const Projection p = make("ZPN", pv);
        for (double phi = -180.0; phi < 180.0; phi += 7.5) {
            auto plane = p.forward(phi, 90.0);
            ASSERT_TRUE(plane.has_value()) << plane.error().msg;
            for (double scale : {1.0, 1.0 + 0x1p-52, 1.0 + 0x1p-50, 1.0 - 0x1p-52}) {
                auto native = p.inverse(plane->a * scale, plane->b * scale);
                ASSERT_TRUE(native.has_value())
                    << *pv[0] << " phi " << phi << " scale " << scale << ": "
                    << native.error().msg;
                EXPECT_NEAR(native->b, 90.0, 1e-9) << *pv[0] << " phi " << phi;
            }
        }
        // Further past it nothing is answered.
        EXPECT_FALSE(p.inverse(0.0, -*pv[0] * 57.29577951308232 * (1.0 + 1e-9)).has_value());
    }
}

// Radii up to the rounding forgiven beyond R(pi) of a polynomial rising to the south pole are
// the pole itself, not a point past it, which lies the other way round the sphere.
TEST(Projection, ZpnRadiiJustPastTheSouthPoleAreThePole) {
    const Projection p = make("ZPN", {0.0, 1.0, 0.05});
    const double pi = 3.141592653589793;
    const double r_pi = (pi + 0.05 * pi * pi) * 57.29577951308232;
    for (double past : {0.0, 1e-13, 1e-12, 1e-11, 1e-10, 3e-10}) {
        const double r = r_pi * (1.0 + past);
        auto native = p.inverse(0.6 * r, -0.8 * r);
        ASSERT_TRUE(native.has_value()) << past << ": " << native.error().msg;
        EXPECT_GE(native->b, -90.0) << past;
        EXPECT_NEAR(native->b, -90.0, 1e-9) << past;
    }
    EXPECT_FALSE(p.inverse(0.0, r_pi * (1.0 + 1e-8)).has_value());
}

// Where the branch that maps back ends: at a fold where R truly turns over, at a zero that a
// falling R passes through, or nowhere; never where rounding alone makes R' dip below zero.
// Each set maps every point down to `last_theta` and back, and refuses those below it.
TEST(Projection, ZpnBranchEndsWhereRTurnsOverOrFallsThroughZero) {
    struct Case {
        const char* what;
        Params pv;
        double last_theta;  // -90: the whole sphere
    };
    const double fold_at_1_rad = 90.0 - 57.29577951308232;
    const std::vector<Case> cases = {
        // R = 1 - zeta is negative past 1 rad: those points would land across the pole on
        // the pixels of points between it and the zero.
        {"1 - zeta", {1.0, -1.0}, fold_at_1_rad},
        // R' = (1 - zeta)^4 >= 0 touches zero at 1 rad, where rounding gives it either sign.
        {"R' = (1 - zeta)^4", {0.0, 1.0, -2.0, 2.0, -1.0, 0.2}, -90.0},
        // R' = (zeta - 0.25)^2 (1 - zeta): a double root at 0.25 rad, exactly zero at the turn
        // of R' there, and a fold at 1 rad; rising and falling.
        {"R' = (zeta - 0.25)^2 (1 - zeta)", {0.0, 0.0625, -0.28125, 0.5, -0.25}, fold_at_1_rad},
        {"R' = (zeta - 0.25)^2 (zeta - 1)", {0.1, -0.0625, 0.28125, -0.5, 0.25}, fold_at_1_rad},
    };
    for (const Case& c : cases) {
        const Projection p = make("ZPN", c.pv);
        for (double theta = 89.5; theta > -90.0; theta -= 0.5) {
            auto plane = p.forward(30.0, theta);
            if (theta < c.last_theta - 1e-6) {
                ASSERT_FALSE(plane.has_value()) << c.what << " theta " << theta;
                EXPECT_NE(plane.error().msg.find("lies past the fold at 32.704220 deg"),
                          std::string::npos)
                    << c.what << ": " << plane.error().msg;
                continue;
            }
            ASSERT_TRUE(plane.has_value())
                << c.what << " theta " << theta << ": " << plane.error().msg;
            auto native = p.inverse(plane->a, plane->b);
            ASSERT_TRUE(native.has_value())
                << c.what << " theta " << theta << ": " << native.error().msg;
            auto back = p.forward(native->a, native->b);
            ASSERT_TRUE(back.has_value()) << c.what << " theta " << theta;
            EXPECT_NEAR(back->a, plane->a, 1e-9) << c.what << " theta " << theta;
            EXPECT_NEAR(back->b, plane->b, 1e-9) << c.what << " theta " << theta;
        }
    }
}

// A constant R has no point that maps back but the pole: every other point is refused, not
// put on the circle of radius P0.
TEST(Projection, ZpnOfAConstantMapsOnlyThePole) {
    const Projection p = make("ZPN", {1.0, 0.0});
    EXPECT_TRUE(p.forward(0.0, 90.0).has_value());
    for (double theta : {89.0, 60.0, 0.0, -90.0})
        EXPECT_FALSE(p.forward(0.0, theta).has_value()) << theta;
}

// Where P0 is not zero the pole lies on a circle of radius P0. A pixel just off that circle on
// the side no sky point reaches (inside it for a rising R, outside for a falling one) has a
// root a little above the pole, theta over 90: a point across the pole, which maps to the far
// side of the circle. It is answered only as the pole, when that maps back (off the circle by
// rounding, or by 1e-11 rad at most); every answer lies on the sphere's own side of the pole.
TEST(Projection, ZpnPixelsJustOffThePoleCircleAnswerOnlyWhatMapsBack) {
    const std::vector<Params> sets = {{0.2, 1.0}, {0.05, 0.975, -0.807, 0.337}, {0.4, -0.3}};
    for (const Params& pv : sets) {
        const Projection p = make("ZPN", pv);
        const double pole = *pv[0] * 57.29577951308232;
        const double off = *pv[1] > 0.0 ? -1.0 : 1.0;  // towards where no point lies
        for (double by : {0.0, 0x1p-52, 1e-14, 1e-12, 1e-11, 1e-10, 5e-10}) {
            const double r = pole * (1.0 + off * by);
            auto native = p.inverse(0.6 * r, -0.8 * r);
            if (by <= 1e-14) {
                ASSERT_TRUE(native.has_value()) << *pv[0] << " by " << by;
            }
            if (by >= 5e-10) {
                EXPECT_FALSE(native.has_value()) << *pv[0] << " by " << by;
            }
            if (!native) continue;
            EXPECT_LE(native->b, 90.0) << *pv[0] << " by " << by;
            auto plane = p.forward(native->a, native->b);
            ASSERT_TRUE(plane.has_value());
            EXPECT_NEAR(plane->a, 0.6 * r, 1e-9) << *pv[0] << " by " << by;
            EXPECT_NEAR(plane->b, -0.8 * r, 1e-9) << *pv[0] << " by " << by;
        }
    }
}

// The pole of a polynomial with P0 > 0 lies on the circle of radius P0, and its pixel's radius
// rounds to either side of it. Inside the circle, where no sky point lies, the root is above
// the pole, and Newton's method started at rho / P1 may run past the fold to another root: the
// pixel is still the pole's, in every direction.
TEST(Projection, ZpnPoleOnItsCircleMapsBackInEveryDirection) {
    const std::vector<Params> sets = {
        {0.3, 0.5, -0.5},
        {0.527, 0.236, -0.334, 0.333, 0.076, -0.106},
        {0.904, 0.251, -0.775, 0.247, -0.136, 0.158},
    };
    for (const Params& pv : sets) {
        const Projection p = make("ZPN", pv);
        for (int tenth = 0; tenth <= 3600; ++tenth) {
            const double phi = tenth / 10.0;
            auto plane = p.forward(phi, 90.0);
            ASSERT_TRUE(plane.has_value()) << *pv[0] << " phi " << phi;
            for (double scale : {1.0, 1.0 - 0x1p-53, 1.0 - 0x1p-52}) {
                auto native = p.inverse(plane->a * scale, plane->b * scale);
                ASSERT_TRUE(native.has_value())
                    << *pv[0] << " phi " << phi << " scale " << scale << ": " << native.error().msg;
                EXPECT_NEAR(native->b, 90.0, 1e-12) << *pv[0] << " phi " << phi;
            }
        }
    }
}

// Where R is negative a point has no pixel of its own: its radius would put it across the
// pole, on the pixel of a point there. Each set is refused below `start` (the zenith distance,
// radians, where R rises through zero) and maps back to itself from there to its fold.
TEST(Projection, ZpnRefusesPointsWhereRIsNegative) {
    struct Case {
        const char* what;
        Params pv;
        double start;
        double end;  // the last zenith distance tried, inside the fold or pi
    };
    const std::vector<Case> cases = {
        {"zeta - 0.1", {-0.1, 1.0}, 0.1, 3.14},
        // R = -0.2 + zeta - zeta^2 / 2 rises through zero at 1 - sqrt(0.6) and folds at 1.
        {"-0.2 + zeta - zeta^2 / 2", {-0.2, 1.0, -0.5}, 1.0 - std::sqrt(0.6), 0.99},
    };
    for (const Case& c : cases) {
        const Projection p = make("ZPN", c.pv);
        for (double zeta = 0.0; zeta <= c.end; zeta += 0.01) {
            const double theta = 90.0 - zeta / kD2R;
            auto plane = p.forward(123.0, theta);
            if (zeta < c.start - 1e-9) {
                ASSERT_FALSE(plane.has_value()) << c.what << " zeta " << zeta;
                EXPECT_NE(plane.error().msg.find("projects to a negative radius"),
                          std::string::npos)
                    << plane.error().msg;
                continue;
            }
            ASSERT_TRUE(plane.has_value()) << c.what << " zeta " << zeta;
            auto native = p.inverse(plane->a, plane->b);
            ASSERT_TRUE(native.has_value()) << c.what << " zeta " << zeta;
            // The circle where R is zero all maps to the origin, and comes back as one point.
            if (zeta > c.start + 1e-9) {
                EXPECT_LT(separation(native->a, native->b, 123.0, theta), 1e-9)
                    << c.what << " zeta " << zeta;
            }
            auto again = p.forward(native->a, native->b);
            ASSERT_TRUE(again.has_value()) << c.what << " zeta " << zeta;
            EXPECT_NEAR(again->a, plane->a, 1e-12) << c.what << " zeta " << zeta;
            EXPECT_NEAR(again->b, plane->b, 1e-12) << c.what << " zeta " << zeta;
        }
        // The plane's origin is the circle where R is zero, which maps back to the origin.
        auto zero = p.inverse(0.0, 0.0);
        ASSERT_TRUE(zero.has_value()) << c.what;
        EXPECT_NEAR(90.0 - zero->b, c.start / kD2R, 1e-9) << c.what;
        auto origin = p.forward(zero->a, zero->b);
        ASSERT_TRUE(origin.has_value()) << c.what << ": " << origin.error().msg;
        EXPECT_LT(std::hypot(origin->a, origin->b), 1e-12) << c.what;
    }
}

// Both kinds of zero of R end the sky alike: where R falls through zero (P0 > 0, the end of the
// branch) and where it rises through it (P0 < 0, its start), the side where R is negative is
// refused beyond the rounding of R and of the point's zenith distance, however steep R is
// there, and the other side maps back to itself. Each case is a falling R; its negative is the
// rising R with the same zero.
TEST(Projection, ZpnRefusesTheNegativeSideOfEitherKindOfZeroAlike) {
    struct Case {
        const char* what;
        Params pv;
        double zero;  // radians
    };
    const std::vector<Case> cases = {
        {"0.1 - 1e4 zeta", {0.1, -1e4}, 1e-5},
        {"0.5 - zeta", {0.5, -1.0}, 0.5},
        {"0.75 - zeta^2", {0.75, 0.0, -1.0}, std::sqrt(0.75)},
    };
    for (const Case& c : cases) {
        Params rising;
        for (const ProjParam& v : c.pv)
            rising.push_back(-*v);
        // The way from the zero towards negative R: past a falling zero, short of a rising.
        for (const double negative : {1.0, -1.0}) {
            const Projection p = make("ZPN", negative > 0.0 ? c.pv : rising);
            const std::string what = std::string(negative > 0.0 ? "" : "minus ") + c.what;
            for (double by : {3e-14, 1e-13, 5e-13, 9e-13}) {
                const double off = 90.0 - (c.zero + negative * by) / kD2R;
                auto refused = p.forward(123.0, off);
                ASSERT_FALSE(refused.has_value()) << what << " by " << by;
                EXPECT_NE(refused.error().msg.find("projects to a negative radius"),
                          std::string::npos)
                    << what << ": " << refused.error().msg;
                const double on = 90.0 - (c.zero - negative * by) / kD2R;
                auto plane = p.forward(123.0, on);
                ASSERT_TRUE(plane.has_value()) << what << " by " << by;
                auto native = p.inverse(plane->a, plane->b);
                ASSERT_TRUE(native.has_value()) << what << " by " << by;
                EXPECT_LT(separation(native->a, native->b, 123.0, on), 1e-9)
                    << what << " by " << by;
            }
            // Within rounding of the zero a point is the zero itself, at the origin.
            for (double by : {-1e-16, 0.0, 1e-16}) {
                auto plane = p.forward(123.0, 90.0 - (c.zero + by) / kD2R);
                ASSERT_TRUE(plane.has_value()) << what << " by " << by;
                EXPECT_LT(std::hypot(plane->a, plane->b), 1e-9) << what << " by " << by;
            }
        }
    }
}

TEST(Projection, AirRefusesRadiiBeyondItsFold) {
    const Projection p = make("AIR", {std::nullopt, 45.0});
    auto r = p.inverse(1e8, 0.0);
    ASSERT_FALSE(r.has_value());
    const std::string& m = r.error().msg;
    EXPECT_EQ(m.rfind("AIR: R = 100000000 exceeds ", 0), 0u) << m;
    const std::string tail = ", the largest radius this projection reaches before it folds";
    ASSERT_GT(m.size(), tail.size());
    EXPECT_EQ(m.substr(m.size() - tail.size()), tail);
    EXPECT_TRUE(p.inverse(1e6, 0.0).has_value());
}

TEST(Projection, BoundaryPointsInsideTheTolerances) {
    const double r0 = 57.29577951308232;
    auto sin_edge = make("SIN").inverse(r0 + 1e-10, 0.0);
    ASSERT_TRUE(sin_edge.has_value());
    EXPECT_EQ(sin_edge->b, 0.0);
    auto zea_edge = make("ZEA").inverse(2.0 * r0, 0.0);
    ASSERT_TRUE(zea_edge.has_value());
    EXPECT_NEAR(zea_edge->b, -90.0, 1e-12);
    for (const char* cube : {"TSC", "CSC", "QSC"}) {
        auto top = make(cube).inverse(0.0, 135.00000004);
        ASSERT_TRUE(top.has_value()) << cube;
        EXPECT_GT(top->b, 0.0) << cube;
    }
    // TAN at the origin: theta 90 and phi = atan2(+0, -0) = 180.
    auto origin = make("TAN").inverse(0.0, 0.0);
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(origin->b, 90.0);
    EXPECT_EQ(origin->a, 180.0);
    auto ait0 = make("AIT").inverse(0.0, 0.0);
    ASSERT_TRUE(ait0.has_value());
    EXPECT_EQ(ait0->a, 0.0);
    EXPECT_EQ(ait0->b, 0.0);
    auto pco = make("PCO").inverse(12.0, 0.0);
    ASSERT_TRUE(pco.has_value());
    EXPECT_EQ(pco->a, 12.0);
    EXPECT_NEAR(pco->b, 0.0, 1e-12);
    auto arc = make("ARC").forward(0.0, -90.0);
    ASSERT_TRUE(arc.has_value());
    EXPECT_NEAR(arc->b, -180.0, 1e-12);
    auto tan45 = make("TAN").forward(0.0, 45.0);
    ASSERT_TRUE(tan45.has_value());
    EXPECT_NEAR(tan45->b, -r0, 1e-12);
}

// XPH normalises longitudes outside [-180, 180) before it picks the quadrant, so a longitude
// and the same longitude plus or minus a turn map to one plane point.
TEST(Projection, XphNormalisesTheLongitude) {
    const Projection p = make("XPH");
    for (double phi : {-170.0, -100.0, -30.0, 0.0, 45.0, 120.0}) {
        for (double th : {-60.0, -20.0, 10.0, 50.0, 80.0}) {
            auto a = p.forward(phi, th);
            auto b = p.forward(phi + 360.0, th);
            auto c = p.forward(phi - 720.0, th);
            ASSERT_TRUE(a && b && c);
            EXPECT_NEAR(a->a, b->a, 1e-9) << phi << " " << th;
            EXPECT_NEAR(a->b, b->b, 1e-9) << phi << " " << th;
            EXPECT_NEAR(a->a, c->a, 1e-9) << phi << " " << th;
            EXPECT_NEAR(a->b, c->b, 1e-9) << phi << " " << th;
            auto back = p.inverse(b->a, b->b);
            ASSERT_TRUE(back.has_value());
            EXPECT_LT(separation(phi, th, back->a, back->b), 1e-9);
            EXPECT_GE(back->a, -180.0);
            EXPECT_LT(back->a, 180.0);
        }
    }
    // 180 is treated as -180.
    auto at180 = p.forward(180.0, 30.0);
    auto atm180 = p.forward(-180.0, 30.0);
    ASSERT_TRUE(at180 && atm180);
    EXPECT_EQ(at180->a, atm180->a);
    EXPECT_EQ(at180->b, atm180->b);
}

// With the projection point below the plane (zp < 0) the inverse used to return phi turned by
// 180 degrees.
TEST(Projection, SzpInverseKeepsTheQuadrantWhenZpIsNegative) {
    const std::optional<double> none;
    for (const Params& params : {Params{none, 2.0, 30.0, -90.0}, Params{none, 3.0, 0.0, -60.0}}) {
        const Projection p = make("SZP", params);
        int mapped = 0;
        for (double phi : {-150.0, -60.0, 0.0, 20.0, 100.0}) {
            for (double th : {20.0, 45.0, 70.0, 85.0}) {
                auto xy = p.forward(phi, th);
                if (!xy) continue;
                ++mapped;
                auto back = p.inverse(xy->a, xy->b);
                ASSERT_TRUE(back.has_value());
                EXPECT_LT(separation(phi, th, back->a, back->b), 1e-9)
                    << phi << " " << th << " -> " << back->a << " " << back->b;
            }
        }
        EXPECT_GE(mapped, 10);
    }
}

}  // namespace
}  // namespace vexlo
