/*
 * Reads and evaluates TNX distortion surfaces stored in WAT header strings. read_wat_string joins
 * the numbered string cards of one prefix into a single text. Tnx::from_wat takes the quoted
 * lngcor and latcor bodies from that text, and TnxSurface::parse tokenizes each body into a
 * function type, orders, a cross-term mode, a normalization box and coefficients. Each surface is
 * a sum of coefficient times basis-in-xi times basis-in-eta over the (i, j) pairs the cross-term
 * mode allows. Parse and evaluation walk those pairs in the same j-major order, so the k-th
 * coefficient belongs to the k-th visited pair. Tnx::forward adds both corrections, and
 * Tnx::inverse undoes them by Newton iteration using the surface gradients.
 */
#include "wcs/distortion/tnx.hpp"

#include <array>
#include <cmath>
#include <new>

#include "util/cast.hpp"
#include "util/number.hpp"

namespace vexlo {

namespace {

// Upper bound on ni and nj. It also sizes the basis arrays in eval_with_gradient, which is why
// parse must reject larger orders.
constexpr std::uint32_t kMaxTerms = 20;

// Used only in the count-mismatch error. None and any value outside the listed cases both give
// "None".
std::string_view cross_name(TnxCrossTerm c) {
    switch (c) {
        case TnxCrossTerm::Full:
            return "Full";
        case TnxCrossTerm::Half:
            return "Half";
        case TnxCrossTerm::None:
            break;
    }
    return "None";
}

// Whether the walk visits (i, j).
bool visits(TnxCrossTerm cross, std::uint32_t i, std::uint32_t j, std::uint32_t order) {
    // Row j == 0 is always present. With ni = nj = 3 (order 3), Full visits 9 pairs. Half keeps i
    // + j < 3 and visits 3 + 2 + 1 = 6. None keeps row 0 and column 0 and visits 3 + 1 + 1 = 5.
    if (j == 0) return true;
    switch (cross) {
        case TnxCrossTerm::Full:
            return true;
        case TnxCrossTerm::None:
            return i == 0;
        case TnxCrossTerm::Half:
            return i + j < order;
    }
    return false;
}

// Splits at spaces, tabs, newlines, form feeds and carriage returns. pos persists across calls, so
// each next() returns the following token, or nothing once only blanks remain.
struct Tokens {
    std::string_view text;
    std::size_t pos = 0;

    std::optional<std::string_view> next() {
        const auto blank = [](char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
        };
        while (pos < text.size() && blank(text[pos]))
            ++pos;
        if (pos >= text.size()) return std::nullopt;
        const std::size_t start = pos;
        while (pos < text.size() && !blank(text[pos]))
            ++pos;
        return text.substr(start, pos - start);
    }
};

// Reports an exhausted stream differently from a token that parse_decimal rejects, and names the
// field in either error.
Result<double> next_number(Tokens& t, std::string_view name) {
    const std::optional<std::string_view> token = t.next();
    if (!token) return std::unexpected(Error::wcs("TNX: missing token " + std::string(name)));
    const std::optional<double> v = parse_decimal(*token);
    if (!v) {
        return std::unexpected(
            Error::wcs("TNX: bad " + std::string(name) + ": invalid float literal"));
    }
    return *v;
}

// The basis values at x and, when wanted, their derivatives.
void basis(std::uint8_t type, double x, std::uint32_t n, double* b, double* d) {
    // b[k] is the k-th basis function at x and d[k] its derivative; a null d skips derivatives.
    // Type 0 uses the Chebyshev recurrence, type 1 the Legendre one, and any other type plain
    // powers x^k. At x = 0.5, type 0 gives 1, 0.5, then 2*0.5*0.5 - 1 = -0.5. b and d need max(n,
    // 1) entries.
    b[0] = 1.0;
    if (d) d[0] = 0.0;
    if (n < 2) return;
    b[1] = x;
    if (d) d[1] = 1.0;
    for (std::uint32_t k = 2; k < n; ++k) {
        if (type == 0) {
            b[k] = 2.0 * x * b[k - 1] - b[k - 2];
            // Differentiates the recurrence by the product rule.
            if (d) d[k] = 2.0 * x * d[k - 1] + 2.0 * b[k - 1] - d[k - 2];
        } else if (type == 1) {
            const double kk = k;
            b[k] = ((2.0 * kk - 1.0) * x * b[k - 1] - (kk - 1.0) * b[k - 2]) / kk;
            if (d) {
                d[k] = ((2.0 * kk - 1.0) * (x * d[k - 1] + b[k - 1]) - (kk - 1.0) * d[k - 2]) / kk;
            }
        } else {
            b[k] = b[k - 1] * x;
            if (d) d[k] = static_cast<double>(k) * b[k - 1];
        }
    }
}

}  // namespace

// Reads the fields in a fixed order: function type, ni, nj, cross term, the four bounds, then
// every remaining token as a coefficient.
Result<TnxSurface> TnxSurface::parse(std::string_view text) {
    Tokens t{text};
    TnxSurface s;
    VEXLO_ASSIGN_OR_RETURN(const double ft, next_number(t, "function_type"));
    const std::int32_t type = saturating_cast<std::int32_t>(ft);
    if (type < 1 || type > 3) {
        return std::unexpected(Error::wcs("TNX: unknown function_type " + std::to_string(type)));
    }
    VEXLO_ASSIGN_OR_RETURN(const double ni_d, next_number(t, "ni"));
    VEXLO_ASSIGN_OR_RETURN(const double nj_d, next_number(t, "nj"));
    const std::int32_t ni = saturating_cast<std::int32_t>(ni_d);
    const std::int32_t nj = saturating_cast<std::int32_t>(nj_d);
    if (ni < 1 || ni > static_cast<std::int32_t>(kMaxTerms) || nj < 1 ||
        nj > static_cast<std::int32_t>(kMaxTerms)) {
        return std::unexpected(Error::wcs("TNX: implausible orders ni=" + std::to_string(ni) +
                                          ", nj=" + std::to_string(nj)));
    }
    VEXLO_ASSIGN_OR_RETURN(const double ct_d, next_number(t, "cross_term"));
    const std::int32_t cross = saturating_cast<std::int32_t>(ct_d);
    if (cross < 0 || cross > 2) {
        return std::unexpected(Error::wcs("TNX: unknown cross_term " + std::to_string(cross)));
    }
    VEXLO_ASSIGN_OR_RETURN(s.xi_min, next_number(t, "xi_min"));
    VEXLO_ASSIGN_OR_RETURN(s.xi_max, next_number(t, "xi_max"));
    VEXLO_ASSIGN_OR_RETURN(s.eta_min, next_number(t, "eta_min"));
    VEXLO_ASSIGN_OR_RETURN(s.eta_max, next_number(t, "eta_max"));
    // Written as a negated < so that NaN bounds are rejected too. This also keeps a zero-width
    // interval away from the division in eval_with_gradient.
    if (!(s.xi_min < s.xi_max) || !(s.eta_min < s.eta_max)) {
        return std::unexpected(Error::wcs("TNX: degenerate normalization interval"));
    }
    // Stored 0-based, so 0, 1 and 2 select the Chebyshev, Legendre and power bases in basis.
    s.function_type = static_cast<std::uint8_t>(type - 1);
    s.ni = static_cast<std::uint32_t>(ni);
    s.nj = static_cast<std::uint32_t>(nj);
    s.cross_term = static_cast<TnxCrossTerm>(cross);
    std::size_t found = 0;
    while (const std::optional<std::string_view> token = t.next()) {
        const std::optional<double> v = parse_decimal(*token);
        if (!v) {
            return std::unexpected(
                Error::wcs("TNX: bad coeff " + std::string(*token) + ": invalid float literal"));
        }
        // At most 400 are ever wanted; beyond that only the count matters.
        if (found < kMaxTerms * kMaxTerms) s.coefficients.push_back(*v);
        ++found;
    }
    // Counts the pairs with the same visits rule that evaluation uses, so an accepted surface has
    // exactly one coefficient per visited pair. Surplus tokens beyond 400 still fail here, because
    // expected never exceeds 400.
    const std::uint32_t order = std::max(s.ni, s.nj);
    std::size_t expected = 0;
    for (std::uint32_t j = 0; j < s.nj; ++j)
        for (std::uint32_t i = 0; i < s.ni; ++i)
            expected += visits(s.cross_term, i, j, order) ? 1 : 0;
    if (found != expected) {
        return std::unexpected(Error::wcs(
            "TNX: coefficient count " + std::to_string(found) + " != expected " +
            std::to_string(expected) + " for ni=" + std::to_string(s.ni) +
            ", nj=" + std::to_string(s.nj) + ", cross=" + std::string(cross_name(s.cross_term))));
    }
    return s;
}

void TnxSurface::eval_with_gradient(double xi, double eta, double& value, double& dxi,
                                    double& deta) const {
    double x = xi;
    double y = eta;
    double sx = 1.0;
    double sy = 1.0;
    // The Chebyshev and Legendre types map the box onto [-1, 1], and sx and sy carry the
    // chain-rule factor back to xi and eta. With xi_min 0, xi_max 4 and xi 3: x = (6 - 4) / 4 =
    // 0.5 and sx = 2 / 4 = 0.5. The power basis uses xi and eta unscaled.
    if (function_type != 2) {
        x = (2.0 * xi - (xi_min + xi_max)) / (xi_max - xi_min);
        y = (2.0 * eta - (eta_min + eta_max)) / (eta_max - eta_min);
        sx = 2.0 / (xi_max - xi_min);
        sy = 2.0 / (eta_max - eta_min);
    }
    // Zero-filled arrays of kMaxTerms entries. They are large enough because parse bounds ni and
    // nj by the same value.
    std::array<double, kMaxTerms> bx{}, by{}, dx{}, dy{};
    basis(function_type, x, ni, bx.data(), dx.data());
    basis(function_type, y, nj, by.data(), dy.data());
    const std::uint32_t order = std::max(ni, nj);
    double sum = 0.0;
    double sum_x = 0.0;
    double sum_y = 0.0;
    std::size_t k = 0;
    for (std::uint32_t j = 0; j < nj; ++j) {
        for (std::uint32_t i = 0; i < ni; ++i) {
            // Follows the same visit order as the count in parse, so k stays in step with the
            // coefficients.
            if (!visits(cross_term, i, j, order)) continue;
            const double c = coefficients[k++];
            sum += c * bx[i] * by[j];
            sum_x += c * dx[i] * by[j];
            sum_y += c * bx[i] * dy[j];
        }
    }
    value = sum;
    dxi = sx * sum_x;
    deta = sy * sum_y;
}

// Returns the value only; the gradient is computed and discarded.
double TnxSurface::eval(double xi, double eta) const {
    double value, dxi, deta;
    eval_with_gradient(xi, eta, value, dxi, deta);
    return value;
}

namespace {

// The text between the two double quotes that follow the first `key` in `text`.
std::optional<std::string_view> wat_quoted_value(std::string_view text, std::string_view key) {
    // Matches the first occurrence of key anywhere in text. An absent key or an unclosed quote
    // yields nothing rather than an error.
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t open = text.find('"', at + key.size());
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return text.substr(open + 1, close - open - 1);
}

Result<std::optional<TnxSurface>> surface_of(const std::optional<std::string>& text,
                                             std::string_view key) {
    // Missing text or a missing key means no surface. Only a malformed body is an error.
    if (!text) return std::optional<TnxSurface>();
    const std::optional<std::string_view> body = wat_quoted_value(*text, key);
    if (!body) return std::optional<TnxSurface>();
    VEXLO_ASSIGN_OR_RETURN(TnxSurface s, TnxSurface::parse(*body));
    return std::optional<TnxSurface>(std::move(s));
}

}  // namespace

Result<std::optional<Tnx>> Tnx::from_wat(const std::optional<std::string>& lon_text,
                                         const std::optional<std::string>& lat_text) {
    Tnx tnx;
    VEXLO_ASSIGN_OR_RETURN(tnx.lngcor, surface_of(lon_text, "lngcor"));
    VEXLO_ASSIGN_OR_RETURN(tnx.latcor, surface_of(lat_text, "latcor"));
    // With neither surface present, the caller gets an empty optional instead of an identity Tnx.
    if (!tnx.lngcor && !tnx.latcor) return std::optional<Tnx>();
    return std::optional<Tnx>(std::move(tnx));
}

void Tnx::forward(double& xi, double& eta) const {
    // Both corrections are evaluated at the incoming point before either coordinate changes, so
    // the order of the two additions does not matter.
    const double l = lngcor ? lngcor->eval(xi, eta) : 0.0;
    const double b = latcor ? latcor->eval(xi, eta) : 0.0;
    xi += l;
    eta += b;
}

NewtonStatus Tnx::inverse(double& xi, double& eta) const {
    const double t1 = xi;
    const double t2 = eta;
    // The model returns the forward map (the identity plus each present surface) and its Jacobian
    // (the identity matrix plus the surface gradients), so Newton looks for the point whose
    // forward image is (t1, t2).
    const auto model = [this](double x, double y) {
        NewtonEval e{x, y, 1.0, 0.0, 0.0, 1.0};
        double v, dx, dy;
        if (lngcor) {
            lngcor->eval_with_gradient(x, y, v, dx, dy);
            e.f1 += v;
            e.d1u += dx;
            e.d1v += dy;
        }
        if (latcor) {
            latcor->eval_with_gradient(x, y, v, dx, dy);
            e.f2 += v;
            e.d2u += dx;
            e.d2v += dy;
        }
        return e;
    };
    // The fourth argument is 1 plus the target's absolute coordinates; for a target of (2, -3) it
    // is 6. xi and eta receive the result.
    return newton_inverse(model, t1, t2, 1.0 + std::fabs(t1) + std::fabs(t2), xi, eta);
}

std::optional<std::string> read_wat_string(const Header& header, std::string_view prefix) {
    // IRAF cuts the text into pieces of 68 characters anywhere, inside numbers too; a card
    // value loses the trailing blanks of its piece, so each is padded back before joining.
    constexpr std::size_t kPiece = 68;
    std::optional<std::string> joined;
    // Reads prefix001 upward and stops at the first card that is missing or not a string, so a gap
    // ends the text. With no first card, the result is empty rather than an empty string.
    for (int n = 1; n <= 999; ++n) {
        // Three digits, zero-padded (WAT2_001).
        const char digits[] = {static_cast<char>('0' + n / 100),
                               static_cast<char>('0' + n / 10 % 10),
                               static_cast<char>('0' + n % 10)};
        const auto card = header.get(std::string(prefix) + std::string(digits, 3));
        const std::optional<Value> v = card ? card->value() : std::nullopt;
        if (!v || !v->is(Value::Kind::String)) break;
        if (!joined) joined.emplace();
        *joined += v->text;
        // A piece of 68 or more characters is appended unchanged.
        if (v->text.size() < kPiece) joined->append(kPiece - v->text.size(), ' ');
    }
    return joined;
}

}  // namespace vexlo
