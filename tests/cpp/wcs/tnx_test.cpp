/*
 * Checks the TNX and ZPX distortion surfaces: how WAT card pieces are padded and joined into one
 * string, how that text parses into a surface whose function type, orders, cross term, bounds and
 * coefficients decide its value, which faults stop parsing, and that gradients and the inverse
 * agree with the values. Each test builds cards, reads them into a Wcs, a Tnx or a TnxSurface, and
 * checks parsed fields or maps points pixel to world and back. The ZPX case reuses the TNX cards
 * and adds PV2 terms.
 */
#include "wcs/distortion/tnx.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "wcs/wcs.hpp"
#include "wcs_fixture.hpp"

namespace vexlo {
namespace {

using testing::kv;
using testing::wcs_error;
using testing::wcs_of;

// A TNX or ZPX description at (CRVAL1, CRVAL2) = (150, 2) with these WAT cards.
Header tnx_header(const std::string& code, const std::vector<std::string>& wat) {
    // CRPIX 500, 400 sits in the middle of the 0 to 1000 by 0 to 800 pixel range the round trip
    // samples, and the CD terms give 1e-4 degrees a pixel with RA growing leftward; the WAT cards
    // go after these, so every test shares the same base.
    std::vector<std::string> cards = {kv("NAXIS", "2"),
                                      kv("CTYPE1", "'RA---" + code + "'"),
                                      kv("CTYPE2", "'DEC--" + code + "'"),
                                      kv("CRPIX1", "500"),
                                      kv("CRPIX2", "400"),
                                      kv("CRVAL1", "150"),
                                      kv("CRVAL2", "2"),
                                      kv("CD1_1", "-1e-4"),
                                      kv("CD2_2", "1e-4")};
    cards.insert(cards.end(), wat.begin(), wat.end());
    return testing::header_of_cards(cards);
}

TEST(Tnx, PowerSeriesWorkedExample) {
    // The lngcor text reads as function type 3, orders 2 and 2, cross term 2 and bounds -1 to 1 on
    // both axes, then three coefficients; the test expects the leading 3 to be stored as
    // function_type 2.
    const Header h = tnx_header(
        "TNX", {kv("WAT1_001", "'wtype=tnx axtype=ra lngcor = \"3. 2. 2. 2. -1. 1. -1. 1. '"),
                kv("WAT1_002", "'0.5 0.1 0.2\"'")});
    const Wcs w = wcs_of(h);
    ASSERT_TRUE(w.celestial && w.celestial->tnx && w.celestial->tnx->lngcor);
    // Only WAT1 carries a surface, so latcor stays empty.
    EXPECT_FALSE(w.celestial->tnx->latcor);
    const TnxSurface& s = *w.celestial->tnx->lngcor;
    EXPECT_EQ(s.function_type, 2);
    EXPECT_EQ(s.cross_term, TnxCrossTerm::Half);
    EXPECT_EQ(s.coefficients, (std::vector<double>{0.5, 0.1, 0.2}));
    // With bounds -1 to 1 the normalised inputs equal the raw ones, so the value is 0.5 + 0.03 -
    // 0.14 = 0.39.
    EXPECT_DOUBLE_EQ(s.eval(0.3, -0.7), 0.5 + 0.1 * 0.3 + 0.2 * -0.7);
}

TEST(Tnx, WatCardsArePaddedTo68CharactersConcatenatedAndStopAtTheFirstGap) {
    // A card value drops the trailing blanks of its piece: padding restores them, so "2." and
    // "5" stay two tokens. A full 68-character piece is joined with nothing between, as IRAF
    // breaks its pieces anywhere, inside numbers too.
    const std::string full = "latcor = \"3. 2. 1. 0. -1. 1. -1. 1. 0.000000000000000000000000000001";
    ASSERT_EQ(full.size(), 68u);
    const Header split = testing::header_of_cards(
        {kv("WAT2_001", "'latcor = \"3. 2. 1. 0. -1. 1. -1. 1. 2.'"), kv("WAT2_002", "'5\"'"),
         kv("WAT3_001", "'" + full + "'"), kv("WAT3_002", "'25 4.\"'"), kv("WAT1_001", "'a'"),
         kv("WAT1_003", "'b'")});
    // Mirrors the reader: each piece is blank-filled to 68 characters before joining.
    const auto padded = [](std::string piece) {
        piece.resize(68, ' ');
        return piece;
    };
    EXPECT_EQ(read_wat_string(split, "WAT2_"),
              padded("latcor = \"3. 2. 1. 0. -1. 1. -1. 1. 2.") + padded("5\""));
    // WAT1_002 is absent, so the join stops after WAT1_001 and WAT1_003 is never read.
    EXPECT_EQ(read_wat_string(split, "WAT1_"), padded("a"));
    // With no WAT4 piece at all the result is empty, not an empty string.
    EXPECT_FALSE(read_wat_string(split, "WAT4_"));
    // With no first string, only the WAT2 text feeds the parse; both the outer result and the Tnx
    // it holds must be present.
    auto tnx = Tnx::from_wat(std::nullopt, read_wat_string(split, "WAT2_"));
    ASSERT_TRUE(tnx && *tnx);
    // Two coefficients, 2 and 5 (not one 2.5): latcor = 2 + 5 xi.
    EXPECT_DOUBLE_EQ((*tnx)->latcor->eval(0.1, 0.2), 2.5);
    // One coefficient split across the cards: 1.25e-30, then 4.
    auto joined = Tnx::from_wat(std::nullopt, read_wat_string(split, "WAT3_"));
    ASSERT_TRUE(joined && *joined);
    // The full piece ends in 1e-30 written out and the next begins with 25, so the joined token is
    // 1.25e-30.
    EXPECT_EQ((*joined)->latcor->coefficients, (std::vector<double>{1.25e-30, 4.0}));
}

TEST(Tnx, WatPiecesAreNumberedInThreeDigits) {
    // Pieces 1 to 101: WAT1_001, WAT1_010, WAT1_100 and the rest, joined in their order.
    std::vector<std::string> cards;
    std::string want;
    for (int n = 1; n <= 101; ++n) {
        std::string key = std::to_string(n);
        // Left-pads with zeros to three digits: 7 becomes 007 and 101 stays 101.
        key.insert(0, 3 - key.size(), '0');
        cards.push_back(kv("WAT1_" + key, "'" + std::to_string(n) + "'"));
        std::string piece = std::to_string(n);
        piece.resize(68, ' ');
        want += piece;
    }
    // All 101 pieces are present, so the join has to run from two-digit to three-digit numbers
    // without a gap.
    EXPECT_EQ(read_wat_string(testing::header_of_cards(cards), "WAT1_"), want);
}

TEST(Tnx, SurfaceTextFaults) {
    // The messages show the token order: function type, x order, y order, cross term, four bounds,
    // then coefficients. Orders of 0 and 21 are both rejected, equal lower and upper bounds make a
    // degenerate interval, and orders 2 by 2 expect 3 coefficients with no or half cross terms and
    // 4 with full ones.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"4. 2. 2. 0. -1 1 -1 1", "TNX: unknown function_type 4"},
        {"1. 0. 2. 0.", "TNX: implausible orders ni=0, nj=2"},
        {"1. 2. 21. 0.", "TNX: implausible orders ni=2, nj=21"},
        {"1. 2. 2. 3. -1 1 -1 1", "TNX: unknown cross_term 3"},
        {"1. 2.", "TNX: missing token nj"},
        {"1. x 2.", "TNX: bad ni: invalid float literal"},
        {"1. 2. 2. 0. 1 1 -1 1", "TNX: degenerate normalization interval"},
        {"1. 2. 2. 0. -1 1 -1 1 1 2 3 q", "TNX: bad coeff q: invalid float literal"},
        {"1. 2. 2. 2. -1 1 -1 1 1 2 3 4",
         "TNX: coefficient count 4 != expected 3 for ni=2, nj=2, cross=Half"},
        {"1. 2. 2. 0. -1 1 -1 1 1 2",
         "TNX: coefficient count 2 != expected 3 for ni=2, nj=2, cross=None"},
        {"1. 2. 2. 1. -1 1 -1 1 1 2 3",
         "TNX: coefficient count 3 != expected 4 for ni=2, nj=2, cross=Full"},
    };
    for (const auto& [text, message] : cases) {
        auto s = TnxSurface::parse(text);
        ASSERT_FALSE(s.has_value()) << text;
        // Each case must fail with exactly this message.
        EXPECT_EQ(s.error().msg, message);
    }
    // A parse fault stops the whole description.
    EXPECT_EQ(wcs_error(tnx_header("TNX", {kv("WAT1_001", "'lngcor = \"4. 1. 1. 0.\"'")})),
              "TNX: unknown function_type 4");
}

TEST(Tnx, GradientsMatchDifferencesForEveryBasis) {
    // One text for each of function types 1, 2 and 3, with full, half and no cross terms; 12, 9
    // and 6 coefficients fit orders 4 by 3 full (ni times nj), 4 by 3 half, and 3 by 4 none (ni +
    // nj - 1). The narrow bounds scale the inputs, so the gradient must include that factor.
    for (const char* text :
         {"1. 4. 3. 1. -0.1 0.2 -0.3 0.1 1 2 3 4 5 6 7 8 9 10 11 12",
          "2. 4. 3. 2. -0.1 0.2 -0.3 0.1 1 2 3 4 5 6 7 8 9", "3. 3. 4. 0. -1 1 -1 1 1 2 3 4 5 6"}) {
        auto s = TnxSurface::parse(text);
        ASSERT_TRUE(s) << s.error().msg;
        // Both x and y lie inside every bound set used here, and central differences with step
        // 1e-6 stay well within the 1e-5 tolerance.
        const double x = 0.07, y = -0.13, h = 1e-6;
        double v, dx, dy;
        s->eval_with_gradient(x, y, v, dx, dy);
        EXPECT_NEAR(dx, (s->eval(x + h, y) - s->eval(x - h, y)) / (2 * h), 1e-5) << text;
        EXPECT_NEAR(dy, (s->eval(x, y + h) - s->eval(x, y - h)) / (2 * h), 1e-5) << text;
    }
    // Chebyshev T2(x) = 2x^2 - 1 at the normalised x.
    auto t2 = TnxSurface::parse("1. 3. 1. 0. -1 1 -1 1 0 0 1");
    ASSERT_TRUE(t2);
    EXPECT_DOUBLE_EQ(t2->eval(0.5, 0.0), -0.5);
}

TEST(Tnx, ConstantSurfaceIsUndoneInOneStepAndHeadersWithoutSurfacesAreTheirProjection) {
    Tnx tnx;
    // A constant lngcor of 0.25 under orders 1 by 1; no latcor is set.
    tnx.lngcor = *TnxSurface::parse("1. 1. 1. 0. -1 1 -1 1 0.25");
    double xi = 1.0, eta = 2.0;
    // A constant shift is removed exactly: xi 1.0 loses 0.25, and eta, with no latcor, is
    // untouched.
    ASSERT_EQ(tnx.inverse(xi, eta), NewtonStatus::Ok);
    EXPECT_EQ(xi, 0.75);
    EXPECT_EQ(eta, 2.0);

    // WAT cards with neither lngcor nor latcor text give a celestial pair with no Tnx, so the
    // header maps as its plain projection.
    const Wcs bare = wcs_of(tnx_header("TNX", {kv("WAT1_001", "'wtype=tnx axtype=ra'")}));
    ASSERT_TRUE(bare.celestial);
    EXPECT_FALSE(bare.celestial->tnx);
}

TEST(Tnx, TnxAndZpxRoundTrip) {
    const std::vector<std::string> wat = {
        kv("WAT1_001", "'wtype=tnx axtype=ra lngcor = \"1. 3. 3. 2. -0.06 0.06 -0.05 0.05 1e-4'"),
        kv("WAT1_002", "' 2e-4 -3e-4 5e-5 1e-4 -2e-5\"'"),
        kv("WAT2_001", "'wtype=tnx axtype=dec latcor = \"2. 3. 3. 1. -0.06 0.06 -0.05 0.05'"),
        kv("WAT2_002", "' -1e-4 3e-4 1e-5 2e-4 -1e-4 4e-5 3e-5 -2e-5 1e-5\"'")};
    // The same WAT surfaces serve both codes; ZPX adds PV2_1 and PV2_3 terms to the projection
    // itself.
    for (const char* code : {"TNX", "ZPX"}) {
        std::vector<std::string> zpn;
        if (std::string(code) == "ZPX") zpn = {kv("PV2_1", "1.0"), kv("PV2_3", "0.2")};
        std::vector<std::string> cards = wat;
        cards.insert(cards.end(), zpn.begin(), zpn.end());
        const Wcs w = wcs_of(tnx_header(code, cards));
        ASSERT_TRUE(w.celestial && w.celestial->tnx) << code;
        std::vector<double> pixels;
        for (int k = 0; k < 50; ++k) {
            // Fifty points scattered by fmod over 0 to 1000 in x and 0 to 800 in y.
            pixels.push_back(std::fmod(k * 37.3, 1000.0));
            pixels.push_back(std::fmod(k * 53.9, 800.0));
        }
        const auto world = w.pixel_to_world_batch(pixels);
        ASSERT_TRUE(world);
        const auto back = w.world_to_pixel_batch(*world);
        ASSERT_TRUE(back);
        // Every point must come back within 1e-6 pixel, so the inverse has to undo the surface as
        // well as the projection.
        for (std::size_t i = 0; i < pixels.size(); ++i)
            EXPECT_NEAR((*back)[i], pixels[i], 1e-6) << code << " " << i;
        // The correction moves points: the same header without it lands elsewhere.
        const Wcs plain = wcs_of(tnx_header(code, zpn));
        const auto plain_world = plain.pixel_to_world_batch(pixels);
        ASSERT_TRUE(plain_world);
        // Index 1 is the latitude of pixel (0, 0); a gap above 1e-5 degrees shows the surfaces
        // changed the mapping.
        EXPECT_GT(std::fabs((*plain_world)[1] - (*world)[1]), 1e-5) << code;
    }
}

}  // namespace
}  // namespace vexlo
