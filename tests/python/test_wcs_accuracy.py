"""Sky positions where precision is easily lost: reference points a hair from a celestial pole,
the far branch of a perspective projection, the fold of a polynomial projection, a legacy
rotation between axes in different units, the face centres of the three cube projections. Each
answer is checked against astropy.wcs, and near the poles and face centres also against the
formulas redone in long double or to 50 digits."""

import functools
import warnings

import numpy as np
import pytest

import vexlo
from fits_bytes import card
from wcs_peers import astropy_wcs_of, separation_deg


def text_of(cards):
    return "".join(card(k, v) for k, v in cards.items())


def world_of(cards, pixels):
    return vexlo.Wcs(vexlo.Header.fromstring(text_of(cards))).pixel_to_world(pixels)


def astropy_world(cards, pixels):
    peer = astropy_wcs_of(text_of(cards))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return peer.all_pix2world(pixels, 0)


# --- reference points near a celestial pole ------------------------------------------------------

# Projections whose fiducial point is off the native pole, with their native latitude theta0.
OFF_POLE = {"CAR": 0.0, "CEA": 0.0, "MER": 0.0, "SFL": 0.0, "PAR": 0.0, "MOL": 0.0, "AIT": 0.0,
            "CYP": 0.0, "BON": 0.0, "PCO": 0.0, "HPX": 0.0, "TSC": 0.0, "QSC": 0.0, "COE": 45.0,
            "COP": 45.0}
NEAR_POLE_PIXELS = np.random.default_rng(7).uniform(0, 40, (60, 2))


def near_pole(code, crval2):
    cards = dict(NAXIS=2, NAXIS1=40, NAXIS2=40, CTYPE1="RA---" + code, CTYPE2="DEC--" + code,
                 CRPIX1=1.0, CRPIX2=1.0, CDELT1=-1.0, CDELT2=1.0, CRVAL1=30.0, CRVAL2=crval2)
    if code in ("COE", "COP", "BON"):
        cards["PV2_1"] = 45.0
    if code == "COO":
        cards["PV2_1"] = -30.5
    return cards


def turned_along_meridian(world, lon0, angle):
    """The sky points `world` (degrees) turned by `angle` degrees about the axis perpendicular to
    the meridian lon0, in long double: the motion that slides a reference point along its
    meridian and keeps the sky around it as it is."""
    d2r = np.arccos(np.longdouble(-1)) / 180
    lon = (world[:, 0].astype(np.longdouble) - np.longdouble(lon0)) * d2r
    lat = world[:, 1].astype(np.longdouble) * d2r
    x, y, z = np.cos(lat) * np.cos(lon), np.cos(lat) * np.sin(lon), np.sin(lat)
    t = np.longdouble(angle) * d2r
    x, z = x * np.cos(t) - z * np.sin(t), x * np.sin(t) + z * np.cos(t)
    out = np.empty_like(world)
    out[:, 0] = ((np.arctan2(y, x) / d2r + np.longdouble(lon0)) % 360).astype(float)
    out[:, 1] = (np.arctan2(z, np.hypot(x, y)) / d2r).astype(float)
    return out


@pytest.mark.parametrize("code", list(OFF_POLE))
@pytest.mark.parametrize("pole", [1.0, -1.0])
@pytest.mark.parametrize("offset", [1e-6, 1e-7, 1e-8, 1e-9, 1e-10, 1e-11, 1e-12])
def test_reference_point_near_a_pole_agrees_with_the_rotation_in_long_double(code, pole, offset):
    # With the default native pole, moving the reference point along its meridian turns the
    # whole sky about the axis perpendicular to that meridian, as long as it stays on the same
    # side of the fiducial latitude. A reference latitude 30 degrees from the pole and the
    # fiducial latitude is computed without loss; the near-pole one must match it turned.
    crval2 = pole * (90.0 - offset)
    base = OFF_POLE[code] + 15.0 if pole > 0 else OFF_POLE[code] - 30.0
    ours = world_of(near_pole(code, crval2), NEAR_POLE_PIXELS)
    reference = turned_along_meridian(world_of(near_pole(code, base), NEAR_POLE_PIXELS), 30.0,
                                      crval2 - base)
    both = ~np.isnan(ours[:, 0]) & ~np.isnan(reference[:, 0])
    assert both.sum() > 30
    assert separation_deg(ours[both], reference[both]).max() < 1e-9


# Closer to a pole than 1e-12 degree long double no longer holds the distance, and the south
# pole, where pi minus a tiny angle rounds to pi, is the hard side. The rotation is redone to 50
# digits: native coordinates from the sky of a reference point well away from the pole, turned
# back exactly, then turned by the exact rotation of the reference point a hair from it.
HAIR_OFFSETS = [1e-12, 1e-13, 4e-14, 3e-14, 1e-14, 1e-15, 1e-16]
# A conic whose fiducial latitude is south of the equator as well.
HAIR_CODES = dict(OFF_POLE, COO=-30.5)
HAIR_PIXELS = NEAR_POLE_PIXELS[:20]


def fifty_digits():
    """An mpmath context working to 50 digits (the test is skipped without mpmath)."""
    mp = pytest.importorskip("mpmath").MPContext()
    mp.dps = 50
    return mp


def exact_rotation(mp, crval2, latpole, theta0):
    """(phi_p, delta_p, alpha_p) in radians for the reference point (30, crval2) at native
    (0, theta0) with the default LONPOLE: of the two native poles the one nearest LATPOLE (90
    when not given), the root w - a on an exact tie; and the latitude of the other root."""
    d2r = mp.pi / 180
    delta0, t0 = mp.mpf(crval2) * d2r, mp.mpf(theta0) * d2r
    phi_p = mp.mpf(0) if crval2 >= theta0 else mp.pi
    w = mp.atan2(mp.sin(t0), mp.cos(t0) * mp.cos(phi_p))
    a = mp.acos(mp.sin(delta0))

    def wrap(r):
        return r - 2 * mp.pi if r > mp.pi else (r + 2 * mp.pi if r <= -mp.pi else r)

    plus, minus = wrap(w + a), wrap(w - a)
    bound = mp.pi / 2 + mp.mpf("1e-12")
    target = mp.mpf(latpole) * d2r if latpole is not None else mp.pi / 2
    if abs(plus) <= bound and abs(minus) <= bound:
        nearer_plus = abs(plus - target) < abs(minus - target) - mp.mpf("1e-40")
        delta_p, other = (plus, minus) if nearer_plus else (minus, plus)
    else:
        delta_p, other = (plus, minus) if abs(plus) <= bound else (minus, plus)
    if abs(crval2) == 90.0:
        # At the pole itself the native pole's longitude is CRVAL1, the orientation it gives.
        return (phi_p, delta_p, 30 * d2r), other
    x = mp.sin(t0) * mp.cos(delta_p) - mp.cos(t0) * mp.sin(delta_p) * mp.cos(phi_p)
    y = mp.cos(t0) * mp.sin(phi_p)
    return (phi_p, delta_p, 30 * d2r - mp.atan2(y, x)), other


def exact_turn(mp, lon, lat, pole_lon, pole_lat, origin):
    """(lon, lat) in degrees seen from the frame whose pole lies at (pole_lon, pole_lat) and
    whose longitudes start at `origin` (radians): with the native pole (alpha_p, delta_p) and
    phi_p it turns celestial coordinates into native ones, with (phi_p, delta_p) and alpha_p
    native into celestial."""
    d2r = mp.pi / 180
    d, t = mp.mpf(lon) * d2r - pole_lon, mp.mpf(lat) * d2r
    y = -mp.cos(t) * mp.sin(d)
    x = mp.sin(t) * mp.cos(pole_lat) - mp.cos(t) * mp.sin(pole_lat) * mp.cos(d)
    s = mp.sin(t) * mp.sin(pole_lat) + mp.cos(t) * mp.cos(pole_lat) * mp.cos(d)
    return (origin + mp.atan2(y, x)) / d2r, mp.asin(s) / d2r


@functools.lru_cache(maxsize=None)
def native_of_hair_pixels(code, pole):
    """Native coordinates in degrees of HAIR_PIXELS (None where the projection has no point),
    from the sky of a reference point 15 or 30 degrees from the fiducial latitude."""
    mp = fifty_digits()
    theta0 = HAIR_CODES[code]
    base = theta0 + 15.0 if pole > 0 else theta0 - 30.0
    (phi_p, delta_p, alpha_p), _ = exact_rotation(mp, base, None, theta0)
    sky = world_of(near_pole(code, base), HAIR_PIXELS)
    return tuple(None if np.isnan(lon) else exact_turn(mp, lon, lat, alpha_p, delta_p, phi_p)
                 for lon, lat in sky)


@pytest.mark.parametrize("code", list(HAIR_CODES))
@pytest.mark.parametrize("pole", [1.0, -1.0])
@pytest.mark.parametrize("offset", HAIR_OFFSETS)
@pytest.mark.parametrize("latpole", [None, 90.0, 0.0, -90.0])
def test_reference_point_a_hair_from_a_pole_agrees_with_the_rotation_to_50_digits(
        code, pole, offset, latpole):
    mp = fifty_digits()
    crval2 = pole * (90.0 - offset)
    theta0 = HAIR_CODES[code]
    (phi_p, delta_p, alpha_p), other = exact_rotation(mp, crval2, latpole, theta0)
    reference = np.array([[np.nan, np.nan] if n is None else
                          [float(v) for v in exact_turn(mp, n[0], n[1], phi_p, delta_p, alpha_p)]
                          for n in native_of_hair_pixels(code, pole)])
    reference[:, 0] %= 360.0
    cards = near_pole(code, crval2)
    if latpole is not None:
        cards["LATPOLE"] = latpole
    wcs = vexlo.Wcs(vexlo.Header.fromstring(text_of(cards)))
    ours = wcs.pixel_to_world(HAIR_PIXELS)
    assert np.array_equal(np.isnan(ours[:, 0]), np.isnan(reference[:, 0]))
    both = ~np.isnan(ours[:, 0])
    assert both.sum() >= 10
    assert separation_deg(ours[both], reference[both]).max() < 1e-9
    # The header written records this native pole, nearer to it than to the other one (at the
    # pole itself the two coincide), and read back picks it again.
    written = wcs.to_header()
    latpole_written = mp.mpf(written["LATPOLE"]) * mp.pi / 180
    if abs(crval2) < 90.0:
        assert abs(latpole_written - delta_p) < abs(latpole_written - other)
    again = vexlo.Wcs(written).pixel_to_world(HAIR_PIXELS)
    assert separation_deg(again[both], reference[both]).max() < 1e-9


def test_car_a_hair_from_the_south_pole_keeps_its_orientation():
    # Native pole b = 2.5e-16 rad south of the equator: the sky below the reference pixel lies
    # on the meridian 180, not on 0.
    cards = dict(NAXIS=2, NAXIS1=100, NAXIS2=200, CTYPE1="RA---CAR", CTYPE2="DEC--CAR",
                 CRPIX1=50.5, CRPIX2=60.5, CD1_1=-1e-3, CD2_2=1e-3, CRVAL1=0.0,
                 CRVAL2=-89.99999999999999, LATPOLE=-90.0)
    wcs = vexlo.Wcs(vexlo.Header.fromstring(text_of(cards)))
    sky = wcs.pixel_to_world(np.array([[49.5, 159.5]]))
    assert separation_deg(sky, np.array([[180.0, -89.9]]))[0] < 1e-9
    assert wcs.to_header()["LATPOLE"] == pytest.approx(-1.4210854715202004e-14, rel=1e-9)


def test_reference_point_near_the_north_pole_reproduces_the_known_position():
    world = world_of(near_pole("CAR", 89.9999999), np.array([[10.0, 5.0]]))
    np.testing.assert_allclose(world[0], [273.2598, 78.8310], atol=5e-5)


@pytest.mark.parametrize("code", ["CAR", "AIT", "COE", "HPX"])
@pytest.mark.parametrize("pole", [1.0, -1.0])
@pytest.mark.parametrize("offset", [1e-6, 1e-9, 1e-12])
def test_description_near_a_pole_survives_its_written_header(code, pole, offset):
    # The header records the native pole's latitude as LATPOLE; read back, it must pick the
    # same one of two roots that may lie only a hair apart.
    wcs = vexlo.Wcs(vexlo.Header.fromstring(text_of(near_pole(code, pole * (90.0 - offset)))))
    again = vexlo.Wcs(wcs.to_header())
    ours = wcs.pixel_to_world(NEAR_POLE_PIXELS)
    back = again.pixel_to_world(NEAR_POLE_PIXELS)
    assert np.array_equal(np.isnan(ours[:, 0]), np.isnan(back[:, 0]))
    both = ~np.isnan(ours[:, 0])
    assert separation_deg(ours[both], back[both]).max() < 1e-9


# astropy treats a reference point within about 1e-9 degree of a pole as the pole itself: in
# the north its image then turns by 180 degrees at that threshold rather than at the pole, in
# the south it is off by about the distance to the pole. Between 1e-6 and 1e-8 from the south
# pole it loses digits as the naive formula does. Elsewhere it is exact.
ASTROPY_EXACT = [(1.0, 1e-6), (1.0, 1e-7), (1.0, 1e-8), (-1.0, 1e-10), (-1.0, 1e-11),
                 (-1.0, 1e-12)]


@pytest.mark.parametrize("code", ["CAR", "CEA", "SFL", "AIT", "COE", "HPX", "TSC", "QSC"])
@pytest.mark.parametrize("pole,offset", ASTROPY_EXACT)
def test_reference_point_near_a_pole_agrees_with_astropy(code, pole, offset):
    cards = near_pole(code, pole * (90.0 - offset))
    ours = world_of(cards, NEAR_POLE_PIXELS)
    theirs = astropy_world(cards, NEAR_POLE_PIXELS)
    assert np.array_equal(np.isnan(ours[:, 0]), np.isnan(theirs[:, 0]))
    both = ~np.isnan(ours[:, 0])
    assert separation_deg(ours[both], theirs[both]).max() < 1e-9


@pytest.mark.parametrize("code,theta_a,crval2,lonpole", [
    ("COE", 45.0, 45.0 + 1e-7, 30.0),
    ("COE", 45.0, 45.0 + 1e-9, 30.0),
    ("COO", -30.0, -30.0 + 3e-7, 200.0),
    ("COD", 60.0, 60.0 - 1e-8, -75.0),
])
def test_native_pole_a_hair_from_the_celestial_pole_keeps_the_reference_point(
        code, theta_a, crval2, lonpole):
    # The reference pixel maps to CRVAL exactly, whatever LONPOLE says; a native pole near the
    # celestial one (CRVAL2 near theta_a) needs its longitude to the last digit for that.
    cards = dict(NAXIS=2, NAXIS1=40, NAXIS2=40, CTYPE1="RA---" + code, CTYPE2="DEC--" + code,
                 CRPIX1=20.0, CRPIX2=20.0, CDELT1=-1.0, CDELT2=1.0, CRVAL1=30.0, CRVAL2=crval2,
                 PV2_1=theta_a, LONPOLE=lonpole)
    reference = world_of(cards, np.array([[19.0, 19.0]]))
    assert separation_deg(reference, np.array([[30.0, crval2]]))[0] < 1e-11


# --- the legacy rotation between axes in different units -----------------------------------------

UNIT_SCALES = {"deg": 1.0, "arcmin": 1 / 60.0, "arcsec": 1 / 3600.0, "rad": 57.29577951308232}


@pytest.mark.parametrize("lon_unit,lat_unit", [("arcmin", "deg"), ("deg", "arcsec"),
                                               ("arcsec", "arcmin"), ("rad", "deg"),
                                               ("arcmin", "arcmin")])
@pytest.mark.parametrize("crota", [30.0, -120.0, 7.5])
def test_rotation_between_axes_in_different_units_agrees_with_degrees(lon_unit, lat_unit, crota):
    # One description written twice: in the given units and in degrees.
    in_degrees = dict(NAXIS=2, NAXIS1=100, NAXIS2=100, CTYPE1="RA---TAN", CTYPE2="DEC--TAN",
                      CRPIX1=50.0, CRPIX2=50.0, CDELT1=-0.1, CDELT2=0.1, CRVAL1=10.0, CRVAL2=20.0,
                      CROTA2=crota)
    lon, lat = UNIT_SCALES[lon_unit], UNIT_SCALES[lat_unit]
    in_units = dict(in_degrees, CUNIT1=lon_unit, CUNIT2=lat_unit, CDELT1=-0.1 / lon,
                    CDELT2=0.1 / lat, CRVAL1=10.0 / lon, CRVAL2=20.0 / lat)
    pixels = np.random.default_rng(3).uniform(0, 99, (50, 2))
    expected = world_of(in_degrees, pixels)
    ours = world_of(in_units, pixels)  # celestial values come back in degrees
    assert separation_deg(ours, expected).max() < 1e-9
    assert separation_deg(expected, astropy_world(in_degrees, pixels)).max() < 1e-9
    back = vexlo.Wcs(vexlo.Header.fromstring(text_of(in_units))).world_to_pixel(ours)
    assert np.abs(back - pixels).max() < 1e-8


def test_rotation_with_arcminutes_on_the_longitude_axis_agrees_with_astropy():
    cards = dict(NAXIS=2, NAXIS1=100, NAXIS2=100, CTYPE1="RA---TAN", CTYPE2="DEC--TAN",
                 CUNIT1="arcmin", CDELT1=-6.0, CRVAL1=600.0, CDELT2=0.1, CRVAL2=20.0,
                 CRPIX1=50.0, CRPIX2=50.0, CROTA2=30.0)
    pixels = np.array([[0.0, 0.0], [99.0, 0.0], [30.0, 70.0]])
    ours = world_of(cards, pixels)
    theirs = astropy_world(cards, pixels)
    np.testing.assert_allclose(ours[0], [17.0077, 18.0799], atol=5e-5)
    assert separation_deg(ours, theirs).max() < 1e-9


# --- the zenithal perspective projection on both sides of mu = -1 --------------------------------

AZP_MU = [-5.0, -3.7, -2.5, -1.6, -1.2, -1.05, -0.95, -0.5, 0.0, 0.4, 1.0, 2.0, 3.0]


def azp(mu, gamma):
    return dict(NAXIS=2, NAXIS1=100, NAXIS2=100, CTYPE1="RA---AZP", CTYPE2="DEC--AZP",
                CRPIX1=1.0, CRPIX2=1.0, CDELT1=1.0, CDELT2=1.0, CRVAL1=0.0, CRVAL2=90.0,
                PV2_1=mu, PV2_2=gamma)


@pytest.mark.parametrize("mu", AZP_MU)
@pytest.mark.parametrize("gamma", [0.0, 25.0, -40.0, 70.0])
def test_azp_agrees_with_astropy_and_maps_back(mu, gamma):
    cards = azp(mu, gamma)
    pixels = np.random.default_rng(4).uniform(-60, 60, (400, 2))
    ours = world_of(cards, pixels)
    theirs = astropy_world(cards, pixels)
    assert np.array_equal(np.isnan(ours[:, 0]), np.isnan(theirs[:, 0]))
    both = ~np.isnan(ours[:, 0])
    assert both.sum() >= 4
    assert separation_deg(ours[both], theirs[both]).max() < 1e-9
    back = vexlo.Wcs(vexlo.Header.fromstring(text_of(cards))).world_to_pixel(ours[both])
    assert np.abs(back - pixels[both]).max() < 1e-7


def test_azp_beyond_mu_minus_one_takes_the_latitude_near_the_pole():
    world = world_of(azp(-2.5, 0.0), np.array([[0.0, 2.0]]))
    assert abs(world[0, 1] - 87.999) < 1e-3


# --- the zenithal polynomial projection up to its fold -------------------------------------------

R2D = 57.29577951308232


@pytest.mark.parametrize("p1,p3", [(1.0, -0.05), (0.8, -0.1), (1.0, -0.2)])
def test_zpn_answers_every_radius_below_its_fold(p1, p3):
    # R = p1 z + p3 z^3 turns over at z^2 = -p1 / (3 p3): radii a hair below that maximum
    # belong to points just inside the fold.
    fold = np.sqrt(-p1 / (3.0 * p3))
    r_max = (p1 * fold + p3 * fold**3) * R2D
    cards = dict(NAXIS=2, NAXIS1=100, NAXIS2=100, CTYPE1="RA---ZPN", CTYPE2="DEC--ZPN",
                 CRPIX1=1.0, CRPIX2=1.0, CDELT1=1.0, CDELT2=1.0, CRVAL1=0.0, CRVAL2=90.0,
                 PV2_1=p1, PV2_3=p3)
    below = np.geomspace(1e-13, 1e-3, 120)
    angle = np.random.default_rng(1).uniform(0, 2 * np.pi, below.size)
    radius = r_max * (1 - below)
    pixels = np.column_stack([radius * np.sin(angle), radius * np.cos(angle)])
    ours = world_of(cards, pixels)
    assert not np.isnan(ours).any()
    # Each answer lies inside the fold and maps back to its plane point.
    assert (90.0 - ours[:, 1] <= fold * R2D + 1e-9).all()
    back = vexlo.Wcs(vexlo.Header.fromstring(text_of(cards))).world_to_pixel(ours)
    assert np.abs(back - pixels).max() < 1e-9
    # Where the latitude is well determined by the radius, astropy gives the same point.
    theirs = astropy_world(cards, pixels)
    assert not np.isnan(theirs).any()
    sure = below >= 1e-5
    assert separation_deg(ours[sure], theirs[sure]).max() < 1e-9
    # Past the fold nothing is answered.
    beyond = np.array([[0.0, r_max * (1 + 1e-9)], [r_max * 1.01, 0.0]])
    assert np.isnan(world_of(cards, beyond)).all()


# PV2_1.. of ZPN sets where Newton's method from rho / P1 steps across the fold for part of the
# plane, to a root past it or below the pole, while the root on the invertible branch exists.
ZPN_FOLD_JUMPING = {
    "sextic": [1.0, 0.69, 0.01, 0.18, -0.93, -0.51],
    "quintic": [1.0, 0.13, 0.85, -0.08, -0.45],
}


@pytest.mark.parametrize("name", ZPN_FOLD_JUMPING)
def test_zpn_where_newton_jumps_the_fold_agrees_with_astropy(name):
    cards = dict(NAXIS=2, NAXIS1=100, NAXIS2=100, CTYPE1="RA---ZPN", CTYPE2="DEC--ZPN",
                 CRPIX1=1.0, CRPIX2=1.0, CDELT1=-1.0, CDELT2=1.0, CRVAL1=0.0, CRVAL2=90.0)
    cards.update({f"PV2_{m}": v for m, v in enumerate(ZPN_FOLD_JUMPING[name], start=1)})
    grid = np.linspace(-80.0, 80.0, 161)
    pixels = np.stack(np.meshgrid(grid, grid), axis=-1).reshape(-1, 2)
    wcs = vexlo.Wcs(vexlo.Header.fromstring(text_of(cards)))
    ours = wcs.pixel_to_world(pixels)
    theirs = astropy_world(cards, pixels)
    assert np.array_equal(np.isnan(ours[:, 0]), np.isnan(theirs[:, 0]))
    both = ~np.isnan(ours[:, 0])
    assert both.sum() > 2000
    assert separation_deg(ours[both], theirs[both]).max() < 1e-9
    back = wcs.world_to_pixel(ours[both])
    assert np.abs(back - pixels[both]).max() < 1e-9


def zpn_cards(coefficients, crval=(0.0, 90.0)):
    cards = dict(NAXIS=2, NAXIS1=100, NAXIS2=100, CTYPE1="RA---ZPN", CTYPE2="DEC--ZPN",
                 CRPIX1=1.0, CRPIX2=1.0, CDELT1=1.0, CDELT2=1.0, CRVAL1=crval[0],
                 CRVAL2=crval[1])
    cards.update({f"PV2_{m}": float(v) for m, v in enumerate(coefficients)})
    return cards


def random_zpn_coefficients(rng):
    """P0 (mostly 0), P1 > 0 and up to six more terms, shrinking with their power: some sets
    are monotonic over the sphere, many turn over somewhere."""
    degree = rng.integers(2, 8)
    p0 = 0.0 if rng.random() < 0.7 else rng.uniform(-0.05, 0.05)
    higher = rng.uniform(-1.0, 1.0, degree - 1) / np.arange(2, degree + 1)
    return np.concatenate([[p0, rng.uniform(0.3, 1.5)], higher])


def test_zpn_gives_no_sky_point_past_its_fold():
    # R = z - z^2 + 0.3 z^3 turns over at 43.53 deg of zenith distance, where R = 18.0 deg.
    cards = zpn_cards([0.0, 1.0, -1.0, 0.3])
    wcs = vexlo.Wcs(vexlo.Header.fromstring(text_of(cards)))
    assert np.isnan(wcs.pixel_to_world(np.array([[0.0, 18.1], [-12.0, 14.0]]))).all()
    with pytest.raises(vexlo.FitsError, match=r"ZPN: R = 18\.1 lies outside the radii from 0 "
                                              r"to 17\.9\d* that the projection reaches before "
                                              r"it folds at theta = 46\.4697\d\d deg"):
        wcs.pixel_to_world([0.0, 18.1])
    assert np.isnan(astropy_world(cards, np.array([[0.0, 18.1]]))).all()
    # Just inside the largest radius the branch has its point.
    inside = wcs.pixel_to_world([0.0, 17.9])
    assert wcs.world_to_pixel(inside) == pytest.approx([0.0, 17.9], abs=1e-9)


def test_zpn_sky_points_of_random_polynomials_map_back_to_their_pixels():
    rng = np.random.default_rng(20261212)
    answered = refused = 0
    for _ in range(80):
        cards = zpn_cards(random_zpn_coefficients(rng))
        wcs = vexlo.Wcs(vexlo.Header.fromstring(text_of(cards)))
        radius = rng.uniform(0.0, 200.0, 1500)
        angle = rng.uniform(0.0, 2.0 * np.pi, radius.size)
        pixels = np.column_stack([radius * np.sin(angle), radius * np.cos(angle)])
        ours = wcs.pixel_to_world(pixels)
        given = ~np.isnan(ours[:, 0])
        # Every sky point given is one the forward maps back onto its own pixel.
        back = wcs.world_to_pixel(ours[given])
        error = np.abs(back - pixels[given]).max(axis=1) / (1.0 + radius[given])
        assert (error < 1e-9).all(), (cards, pixels[given][~(error < 1e-9)])
        # astropy answers and refuses the same pixels, with the same points.
        theirs = astropy_world(cards, pixels)
        assert np.array_equal(given, ~np.isnan(theirs[:, 0])), cards
        assert separation_deg(ours[given], theirs[given]).max(initial=0.0) < 1e-6, cards
        answered += given.sum()
        refused += (~given).sum()
    # The sets reach past their folds often enough for the refusals to be tried.
    assert answered > 40000 and refused > 3000, (answered, refused)


# Polynomials without a linear term (P1 = 0): the slope is zero at the pole, and the radius
# at the reference pixel is exactly P0. (name, coefficients)
ZPN_FLAT_AT_THE_POLE = [
    ("z^2", [0.0, 0.0, 1.0]),
    ("z^2 - 2/3 z^3, folding at 1 rad", [0.0, 0.0, 1.0, -2.0 / 3.0]),
]


@pytest.mark.parametrize("name,coefficients", ZPN_FLAT_AT_THE_POLE,
                         ids=[case[0] for case in ZPN_FLAT_AT_THE_POLE])
def test_zpn_flat_at_the_pole_maps_its_reference_pixel_and_back(name, coefficients):
    cards = zpn_cards(coefficients, crval=(30.0, 40.0))
    wcs = vexlo.Wcs(vexlo.Header.fromstring(text_of(cards)))
    # With no slope at the pole a radius of rounding size is a zenith distance of its root.
    assert wcs.pixel_to_world([0.0, 0.0]) == pytest.approx([30.0, 40.0], abs=1e-10)
    world = np.array([[30.0, 40.0], [31.0, 41.5], [28.5, 39.0], [30.0, 20.0], [45.0, 55.0]])
    pixels = wcs.world_to_pixel(world)
    assert not np.isnan(pixels).any()
    assert separation_deg(wcs.pixel_to_world(pixels), world).max() < 1e-9


def test_zpn_refuses_the_reference_pixel_when_the_pole_lies_beyond_its_radius():
    # R = 1e-4 + z reaches no radius below 1e-4 rad: the root for the reference pixel lies
    # 1e-4 rad below the pole, far past the rounding the inverse forgives there.
    cards = zpn_cards([1e-4, 1.0])
    assert np.isnan(world_of(cards, np.array([[0.0, 0.0]]))).all()
    # A root within rounding of the pole is the pole.
    near = zpn_cards([1e-12, 1.0])
    assert world_of(near, np.array([[0.0, 0.0]]))[0, 1] == pytest.approx(90.0, abs=1e-9)


# Where the sky points that map back end: (name, coefficients, points answered, points
# refused as past a fold). R' is named where its roots are the point.
ZPN_BRANCH_ENDS = [
    # R falls through zero at 1 rad (theta 32.70 deg): past it the radius is negative and
    # the point would land across the pole, on the pixel of a point between it and the zero.
    ("1 - z", [1.0, -1.0], [[0.0, 60.0], [120.0, 33.0]], [[0.0, -85.9437], [10.0, 32.0]]),
    # R' = (1 - z)^4 never changes sign: rounding near 1 rad makes no fold.
    ("R' = (1 - z)^4", [0.0, 1.0, -2.0, 2.0, -1.0, 0.2], [[0.0, 30.0], [45.0, -60.0]], []),
    # R' = (z - 0.25)^2 (1 - z), zero but no change of sign at 0.25 rad: the fold is at 1 rad.
    ("R' = (z - 0.25)^2 (1 - z)", [0.0, 0.0625, -0.28125, 0.5, -0.25], [[0.0, 60.0]],
     [[0.0, 30.0]]),
    ("R' = (z - 0.25)^2 (z - 1)", [0.1, -0.0625, 0.28125, -0.5, 0.25], [[0.0, 60.0]],
     [[0.0, 30.0]]),
    # A constant R puts no point but the pole anywhere.
    ("constant", [1.0, 0.0], [], [[0.0, 60.0], [0.0, 0.0]]),
]


@pytest.mark.parametrize("name,coefficients,answered,refused", ZPN_BRANCH_ENDS,
                         ids=[case[0] for case in ZPN_BRANCH_ENDS])
def test_zpn_maps_the_sky_up_to_where_r_turns_over_or_falls_through_zero(
        name, coefficients, answered, refused):
    wcs = vexlo.Wcs(vexlo.Header.fromstring(text_of(zpn_cards(coefficients))))
    for world in answered:
        # Where R' is as small as (1 - z)^4 near 1 rad, the radius fixes z only to some 1e-9
        # deg; the pixel is still that of the point given back.
        pixel = wcs.world_to_pixel(world)
        back = wcs.pixel_to_world(pixel)
        assert separation_deg(np.array([back]), np.array([world])).max() < 1e-7, world
        assert wcs.world_to_pixel(back) == pytest.approx(pixel, abs=1e-9), world
    for world in refused:
        with pytest.raises(vexlo.FitsError, match=r"ZPN: theta = .* lies past the fold at "):
            wcs.world_to_pixel(world)
    if refused:
        assert np.isnan(wcs.world_to_pixel(np.array(refused))).all()


@pytest.mark.parametrize("coefficients", [[0.2, 1.0], [0.05, 0.975, -0.807, 0.337], [0.4, -0.3]])
def test_zpn_pixels_just_off_the_pole_circle_give_only_points_that_map_back(coefficients):
    # The pole lies on the circle of radius P0; just off it, on the side no sky point reaches,
    # the root lies above the pole: a point across the pole, whose pixel is on the far side of
    # the circle. Only the pole itself is answered there, where its pixel is that close.
    wcs = vexlo.Wcs(vexlo.Header.fromstring(text_of(zpn_cards(coefficients))))
    pole = coefficients[0] * R2D
    side = -1.0 if coefficients[1] > 0 else 1.0
    off = np.geomspace(1e-16, 1e-9, 50)
    radius = pole * (1.0 + side * off)
    angle = np.random.default_rng(7).uniform(0.0, 2.0 * np.pi, off.size)
    pixels = np.column_stack([radius * np.sin(angle), radius * np.cos(angle)])
    ours = wcs.pixel_to_world(pixels)
    given = ~np.isnan(ours[:, 0])
    # Off by rounding, or by 1e-11 rad at most: the pole. Further: nothing.
    assert given[off < 1e-14].all() and not given[coefficients[0] * off > 2e-11].any()
    assert np.abs(ours[given, 1] - 90.0).max() < 1e-12
    back = wcs.world_to_pixel(ours[given])
    assert np.abs(np.hypot(back[:, 0], back[:, 1]) - pole).max() < 1e-9


def test_zpn_answers_a_point_where_newton_lands_below_the_pole():
    cards = dict(NAXIS=2, NAXIS1=100, NAXIS2=100, CTYPE1="RA---ZPN", CTYPE2="DEC--ZPN",
                 CRPIX1=1.0, CRPIX2=1.0, CDELT1=-1.0, CDELT2=1.0, CRVAL1=0.0, CRVAL2=90.0)
    cards.update({f"PV2_{m}": v for m, v in enumerate(ZPN_FOLD_JUMPING["sextic"], start=1)})
    sky = vexlo.Wcs(vexlo.Header.fromstring(text_of(cards))).pixel_to_world([0.0, 43.2984])
    assert sky[1] == pytest.approx(56.6878, abs=1e-4)



# A polynomial whose largest radius, rounded to a double, lies 5e-19 rad past the radius the
# polynomial reaches: the plane point there is the fold itself.
ZPN_AT_THE_FOLD = [0.0, 0.6879005983967544, 0.3112073236746227, 0.07182648320876633,
                   0.030757264960600095, 0.012414398911844038, 0.013684480459026085,
                   0.00022597567857483936, -0.0073255630693987005, -0.6757031865764742]


def test_zpn_plane_point_at_the_fold_maps_back():
    cards = dict(zpn_cards(ZPN_AT_THE_FOLD), CRPIX1=0.0, CRPIX2=0.0)
    wcs = vexlo.Wcs(vexlo.Header.fromstring(text_of(cards)))
    pixel = [-31.948850427177884, 26.358287279042354]
    sky = wcs.pixel_to_world(pixel, 1)
    assert sky == pytest.approx([50.4769, 41.9755], abs=1e-4)
    assert wcs.world_to_pixel(sky, 1) == pytest.approx(pixel, abs=1e-12)


def zpn_first_fold(mp, coefficients):
    """The first zenith distance in (0, pi] where R turns over, to 50 digits; None for a
    polynomial that keeps rising (or falling) up to pi."""
    c = [mp.mpf(float(v)) for v in coefficients]

    def slope(z):
        return mp.fsum(m * c[m] * z ** (m - 1) for m in range(1, len(c)))

    derivative = np.polynomial.polynomial.polyder(np.asarray(coefficients, float))
    roots = np.polynomial.polynomial.polyroots(derivative) if len(derivative) > 1 else []
    for r in sorted(r.real for r in roots if abs(r.imag) < 1e-9 and 0.0 < r.real <= np.pi):
        z = mp.findroot(slope, mp.mpf(r))
        step = mp.mpf("1e-7")
        if slope(z - step) * slope(z + step) < 0:
            return z
    return None


def poly_at(mp, ascending, x):
    """The polynomial of `ascending` coefficients at x, summed term by term (mpmath's polyval
    takes its coefficients in an order that changed between its releases)."""
    return mp.fsum(c * x**m for m, c in enumerate(ascending))


def check_both_ways_at_the_fold(mp, coefficients, angles, counts, sky_slack=1e-5):
    """Plane points next to the radius of a polynomial's fold and sky points next to the fold
    itself, in the directions `angles`: what is answered maps back, every radius the branch
    reaches is answered, and none past it by more than rounding. Sky points come back within
    `sky_slack` degrees (None: as far as R stays within the rounding forgiven at the fold,
    for folds too flat for a fixed bound). Adds to `counts`."""
    fold = zpn_first_fold(mp, coefficients)
    if fold is None:
        return
    wcs = vexlo.Wcs(vexlo.Header.fromstring(text_of(zpn_cards(coefficients))))
    exact = [mp.mpf(float(v)) for v in coefficients]
    r_fold = float(mp.degrees(poly_at(mp, exact, fold)))
    # The fold is a largest radius where R rises from the pole, a smallest where it falls.
    way = 1.0 if poly_at(mp, exact, fold) > exact[0] else -1.0
    # The rounding of R there is relative to the sizes of its terms, not to R itself.
    terms_rad = mp.fsum(abs(c) * fold**m for m, c in enumerate(exact))
    terms = float(mp.degrees(terms_rad))
    # A few units of rounding either side of the boundary, further out on both sides, and
    # past it by far more than rounding (some 45,000 units of the terms' rounding).
    ulps = np.arange(-6, 7)
    far = np.array([-1e-9, 1e-9, 1e-6])
    radius = np.concatenate([r_fold * (1.0 + way * np.concatenate([ulps * 2.0**-52, far])),
                             r_fold + way * np.array([1e-11, 1e-10]) * terms])
    past = way * (radius - r_fold)
    radius = np.repeat(radius, angles.size)
    past = np.repeat(past, angles.size)
    turn = np.tile(angles, radius.size // angles.size)
    pixels = np.column_stack([radius * np.sin(turn), radius * np.cos(turn)])
    ours = wcs.pixel_to_world(pixels)
    given = ~np.isnan(ours[:, 0])
    back = wcs.world_to_pixel(ours[given])
    assert np.abs(back - pixels[given]).max(initial=0.0) < 1e-9 * (1.0 + abs(r_fold)), (
        coefficients, pixels[given][np.isnan(back[:, 0])])
    assert given[past <= 0.0].all(), (coefficients, radius[(past <= 0.0) & ~given])
    assert not given[past >= 1e-11 * terms].any(), (coefficients,
                                                    radius[(past >= 1e-11 * terms) & given])
    counts["pixels_answered"] += given.sum()
    counts["pixels_refused"] += (~given).sum()
    # Sky points next to the fold.
    past = np.concatenate([ulps * 1e-14, far])
    lat = np.repeat(90.0 - float(mp.degrees(fold)) - past, angles.size)
    world = np.column_stack([np.degrees(np.tile(angles, past.size)), lat])
    plane = wcs.world_to_pixel(world)
    given = ~np.isnan(plane[:, 0])
    again = wcs.pixel_to_world(plane[given])
    assert not np.isnan(again).any(), (coefficients, world[given][np.isnan(again[:, 0])])
    # Next to the fold the radius fixes the zenith distance to the root of its rounding.
    if sky_slack is None:
        curvature = abs(mp.diff(lambda z: poly_at(mp, exact, z), fold, 2))
        sky_slack = float(mp.degrees(mp.sqrt(2e-13 * terms_rad / curvature)))
    assert separation_deg(again, world[given]).max(initial=0.0) < sky_slack, coefficients
    assert np.abs(wcs.world_to_pixel(again) - plane[given]).max(initial=0.0) < 1e-9 * (
        1.0 + abs(r_fold))
    counts["sky_answered"] += given.sum()
    counts["sky_refused"] += (~given).sum()


def test_zpn_answers_at_its_fold_map_back_both_ways():
    mp = fifty_digits()
    rng = np.random.default_rng(4812)
    angles = rng.uniform(0.0, 2.0 * np.pi, 8)
    counts = dict(pixels_answered=0, pixels_refused=0, sky_answered=0, sky_refused=0)
    for _ in range(300):
        check_both_ways_at_the_fold(mp, random_zpn_coefficients(rng), angles, counts)
    # Both sides of the boundary are tried, in both directions.
    assert min(counts.values()) > 200, counts


def cancelling_zpn_coefficients(mp, rng):
    """A random polynomial that turns over, scaled by 100 to 10,000 and shifted by P0 so that
    its radius at the fold is 0.05 to 0.5 rad, a small part of its terms' sizes there: R
    rises from a negative P0 to its fold, or (half of the sets) falls from a large P0 to it.
    None when the polynomial drawn does not turn over."""
    q = random_zpn_coefficients(rng)
    fold = zpn_first_fold(mp, q)
    scale = 10.0 ** rng.uniform(2.0, 4.0)
    at_fold = rng.uniform(0.05, 0.5)
    way = 1.0 if rng.random() < 0.5 else -1.0
    if fold is None:
        return None
    q_fold = poly_at(mp, [mp.mpf(float(v)) for v in q], fold)
    coefficients = way * scale * q
    coefficients[0] = float(way * scale * (mp.mpf(float(q[0])) - q_fold) + at_fold)
    return coefficients


def test_zpn_answers_at_the_fold_of_polynomials_whose_terms_cancel():
    # There the terms' sizes are hundreds to many thousands of times R itself: the radii
    # forgiven past the fold follow the rounding of those terms, and a polynomial that falls to
    # its fold is forgiven the same.
    mp = fifty_digits()
    rng = np.random.default_rng(5507)
    angles = rng.uniform(0.0, 2.0 * np.pi, 8)
    counts = dict(pixels_answered=0, pixels_refused=0, sky_answered=0, sky_refused=0)
    for _ in range(120):
        coefficients = cancelling_zpn_coefficients(mp, rng)
        if coefficients is not None:
            check_both_ways_at_the_fold(mp, coefficients, angles, counts)
    assert min(counts.values()) > 200, counts


def dipping_zpn_coefficients(rng):
    """A polynomial whose slope R' = k ((z - c)^2 - w^2) (1 + t z) dips below zero between
    c - w and c + w and recovers: a dip 2e-5 to 6e-4 rad wide, somewhere in (0.3, 3) rad."""
    k, c, t = rng.uniform(0.5, 3.0), rng.uniform(0.3, 3.0), rng.uniform(-0.3, 0.5)
    w = 10.0 ** rng.uniform(-5.0, np.log10(3e-4))
    P = np.polynomial.Polynomial
    slope = k * (P([-c, 1.0]) ** 2 - w * w) * P([1.0, t])
    return slope.integ().coef


def test_zpn_finds_a_fold_in_a_narrow_dip_of_its_slope():
    # Past the first root of R' two more sky points share each radius near the fold's: the
    # fold is that root however close the next one lies.
    mp = fifty_digits()
    rng = np.random.default_rng(9155)
    angles = rng.uniform(0.0, 2.0 * np.pi, 8)
    counts = dict(pixels_answered=0, pixels_refused=0, sky_answered=0, sky_refused=0)
    for _ in range(60):
        check_both_ways_at_the_fold(mp, dipping_zpn_coefficients(rng), angles, counts,
                                    sky_slack=None)
    assert min(counts.values()) > 200, counts


# --- ZPN where R starts off the origin: the pole's circle, negative radii ------------------------

# P0 > 0, and R rises from the circle of the pole to an early fold, so that Newton's method
# started at rho / P1 runs past the fold. (name, coefficients)
ZPN_POLE_ON_A_CIRCLE = [
    ("0.3 + 0.5 z - 0.5 z^2", [0.3, 0.5, -0.5]),
    ("quintic from 0.527", [0.527, 0.236, -0.334, 0.333, 0.076, -0.106]),
    ("quintic from 0.904", [0.904, 0.251, -0.775, 0.247, -0.136, 0.158]),
]


@pytest.mark.parametrize("name,coefficients", ZPN_POLE_ON_A_CIRCLE,
                         ids=[case[0] for case in ZPN_POLE_ON_A_CIRCLE])
def test_zpn_pole_maps_back_from_every_azimuth(name, coefficients):
    # The pole's pixels lie on the circle of radius P0, each rounding inside or outside it;
    # inside lies no other sky point, and every one of them is the pole's.
    mp = fifty_digits()
    wcs = vexlo.Wcs(vexlo.Header.fromstring(text_of(zpn_cards(coefficients))))
    azimuth = np.arange(3601) / 10.0
    pole = np.column_stack([azimuth, np.full(azimuth.size, 90.0)])
    pixels = wcs.world_to_pixel(pole)
    circle = float(mp.degrees(mp.mpf(coefficients[0])))
    assert np.abs(np.hypot(pixels[:, 0], pixels[:, 1]) - circle).max() < 1e-13 * circle
    back = wcs.pixel_to_world(pixels)
    assert not np.isnan(back[:, 0]).any(), azimuth[np.isnan(back[:, 0])]
    assert np.abs(back[:, 1] - 90.0).max() < 1e-12


# R negative near the pole, rising through zero: (name, coefficients).
ZPN_NEGATIVE_NEAR_THE_POLE = [
    ("z - 0.1", [-0.1, 1.0]),
    ("-0.2 + z - z^2 / 2, folding at 1 rad", [-0.2, 1.0, -0.5]),
    ("-0.05 + 0.8 z + 0.1 z^2 - 0.05 z^3", [-0.05, 0.8, 0.1, -0.05]),
]


@pytest.mark.parametrize("name,coefficients", ZPN_NEGATIVE_NEAR_THE_POLE,
                         ids=[case[0] for case in ZPN_NEGATIVE_NEAR_THE_POLE])
def test_zpn_gives_no_pixel_to_a_point_whose_radius_is_negative(name, coefficients):
    # A negative radius would put the point across the pole, on the pixel of another point:
    # such points are refused, and every pixel given is the point's own, at its radius to 50
    # digits, and maps back to it.
    mp = fifty_digits()
    exact = [mp.mpf(float(v)) for v in coefficients]
    fold = zpn_first_fold(mp, coefficients) or mp.pi
    wcs = vexlo.Wcs(vexlo.Header.fromstring(text_of(zpn_cards(coefficients))))
    lon, lat = np.meshgrid(np.arange(0.0, 360.0, 7.5), np.arange(-90.0, 90.001, 0.25))
    sky = np.column_stack([lon.ravel(), lat.ravel()])
    zeta = [(90 - mp.mpf(v)) * mp.pi / 180 for v in sky[:, 1]]
    radius = np.array([float(mp.degrees(poly_at(mp, exact, z))) for z in zeta])
    inside = np.array([z < fold - mp.mpf("1e-9") for z in zeta])
    pixels = wcs.world_to_pixel(sky)
    given = ~np.isnan(pixels[:, 0])
    assert not given[radius < -1e-12].any(), sky[given & (radius < -1e-12)]
    assert given[inside & (radius > 1e-12)].all()
    assert np.abs(np.hypot(pixels[given, 0], pixels[given, 1]) - radius[given]).max() < 1e-12
    back = wcs.pixel_to_world(pixels[given])
    assert separation_deg(back, sky[given]).max() < 1e-9
    # The reference pixel is the circle where R rises through zero, and maps back to itself.
    zero = mp.findroot(lambda z: poly_at(mp, exact, z), -exact[0] / exact[1])
    origin = wcs.pixel_to_world([0.0, 0.0])
    assert origin[1] == pytest.approx(90.0 - float(mp.degrees(zero)), abs=1e-12)
    assert wcs.world_to_pixel(origin) == pytest.approx([0.0, 0.0], abs=1e-12)
    # Refused alone, a point says why; the pole is such a point too.
    for world in ([30.0, 89.0], [0.0, 90.0]):
        with pytest.raises(vexlo.FitsError, match=r"ZPN: theta = .* projects to a negative "
                                                  r"radius, which would put it across the "
                                                  r"pole on another point's pixel"):
            wcs.world_to_pixel(world)
    assert np.isnan(wcs.world_to_pixel(np.array([[30.0, 89.0], [0.0, 90.0]]))).all()


def zpn_own_pixel_check(mp, wcs, exact, world):
    """Maps the sky points `world` (degrees) of a ZPN description with reference point (0, 90)
    to pixels and checks each pixel given against R to 50 digits. A pixel given is the point's
    own: R along the point's direction, to within the rounding of R's terms and of the point's
    position (some 100 units of a latitude's rounding, 2e-14 rad, times R'). It maps back to a
    sky point whose pixel it is, and that point is the one given, as far as the pixel's own
    rounding fixes it: next to the origin a few units of rounding of the pixel turn its
    direction. A point whose R is negative beyond that slack is refused, as its radius puts it
    across the pole on another point's pixel; one whose R is positive beyond it is answered.
    Returns which points were given."""
    zeta = [(90 - mp.mpf(float(v))) * mp.pi / 180 for v in world[:, 1]]
    radius = np.array([float(mp.degrees(poly_at(mp, exact, z))) for z in zeta])
    slope = np.array([float(mp.fsum(m * c * z ** (m - 1) for m, c in enumerate(exact) if m))
                      for z in zeta])
    terms = np.array([float(mp.fsum(abs(c) * z**m for m, c in enumerate(exact))) for z in zeta])
    slack = np.degrees(2e-14 * np.abs(slope) + 2e-15 * terms) + 1e-15
    pixels = wcs.world_to_pixel(world)
    given = ~np.isnan(pixels[:, 0])
    assert not given[radius < -slack].any(), world[given & (radius < -slack)]
    assert given[radius > slack].all(), world[~given & (radius > slack)]
    # With the reference point at the pole, phi = lon + 180: the direction (-sin lon, cos lon).
    lon = np.radians(world[:, 0])
    own = radius[:, None] * np.column_stack([-np.sin(lon), np.cos(lon)])
    off = np.hypot(*(pixels - own).T)
    assert (off[given] <= slack[given]).all(), (world[given & (off > slack)],
                                                off[given & (off > slack)])
    back = wcs.pixel_to_world(pixels[given])
    assert not np.isnan(back).any(), world[given][np.isnan(back[:, 0])]
    assert np.abs(wcs.world_to_pixel(back) - pixels[given]).max(initial=0.0) < 1e-9
    noise = 1e-15  # degrees: a few units of rounding of the pixel
    turn = np.minimum(np.pi, noise / np.maximum(np.hypot(*pixels[given].T), 1e-300))
    z = np.array([float(v) for v in zeta])[given]
    bound = 1e-9 + np.degrees(np.sin(z) * turn + np.radians(noise) / np.abs(slope[given]))
    assert (separation_deg(back, world[given]) <= bound).all(), world[given][
        separation_deg(back, world[given]) > bound]
    return given


# Sky points 5e-13 rad either side of where R passes through zero, falling from P0 > 0 (the end
# of the branch) or rising from P0 < 0 (its start), on the side R is negative (refused) or
# positive (answered): (name, coefficients, latitude, answered). R is 5e-9 rad from zero beside
# the steep zero, 5e-13 beside the other; each radius is refused or answered at both kinds.
ZPN_BESIDE_A_ZERO = [
    ("0.1 - 1e4 z, past its zero", [0.1, -1e4], 89.99942704217622, False),
    ("0.1 - 1e4 z, short of its zero", [0.1, -1e4], 89.99942704223352, True),
    ("-0.1 + 1e4 z, short of its zero", [-0.1, 1e4], 89.99942704223352, False),
    ("-0.1 + 1e4 z, past its zero", [-0.1, 1e4], 89.99942704217622, True),
    ("0.5 - z, past its zero", [0.5, -1.0], 61.35211024343019, False),
    ("0.5 - z, short of its zero", [0.5, -1.0], 61.35211024348749, True),
    ("-0.5 + z, short of its zero", [-0.5, 1.0], 61.35211024348749, False),
    ("-0.5 + z, past its zero", [-0.5, 1.0], 61.35211024343019, True),
]


@pytest.mark.parametrize("name,coefficients,lat,answered", ZPN_BESIDE_A_ZERO,
                         ids=[case[0] for case in ZPN_BESIDE_A_ZERO])
def test_zpn_beside_a_zero_of_r_gives_a_point_only_its_own_pixel(name, coefficients, lat,
                                                                  answered):
    mp = fifty_digits()
    exact = [mp.mpf(float(v)) for v in coefficients]
    wcs = vexlo.Wcs(vexlo.Header.fromstring(text_of(zpn_cards(coefficients))))
    world = np.column_stack([[30.0, 123.0, 250.0], np.full(3, lat)])
    given = zpn_own_pixel_check(mp, wcs, exact, world)
    assert given.all() if answered else not given.any()
    if not answered:
        with pytest.raises(vexlo.FitsError, match=r"ZPN: theta = .* projects to a negative "
                                                  r"radius, which would put it across the "
                                                  r"pole on another point's pixel"):
            wcs.world_to_pixel(world[0])


def zpn_through_zero(mp, rng):
    """A polynomial s (q(z) - q(z0)), q rising up to past z0, or its negative: R rises through
    zero at z0 from a negative P0, where its branch starts, or falls through it from a positive
    P0, where its branch ends. z0 runs from 1e-5 to 2.5 rad and the scale s from 0.1 to 1e4.
    Returns the coefficients and the zero, to 50 digits, of their doubles."""
    q = random_zpn_coefficients(rng)
    q[0] = 0.0
    fold = zpn_first_fold(mp, q)
    end = min(float(fold) if fold is not None else np.pi, 2.5)
    z0 = 10.0 ** rng.uniform(-5.0, np.log10(0.9 * end))
    scale = 10.0 ** rng.uniform(-1.0, 4.0) * (1.0 if rng.random() < 0.5 else -1.0)
    coefficients = scale * q
    coefficients[0] = -scale * np.polynomial.polynomial.polyval(z0, q)
    exact = [mp.mpf(float(v)) for v in coefficients]
    zero = mp.findroot(lambda z: poly_at(mp, exact, z), mp.mpf(z0))
    return coefficients, exact, zero


def test_zpn_next_to_a_zero_of_random_polynomials_gives_only_the_points_own_pixels():
    # Sky points from 2e-16 to 1e-10 rad either side of the zero, where the radius changes
    # sign: the side where it is negative is refused beyond R's rounding, the other answered.
    mp = fifty_digits()
    rng = np.random.default_rng(7262)
    steps = np.array([0.0, 2e-16, 1e-15, 4e-15, 1e-14, 3e-14, 1e-13, 5e-13, 1e-12, 3e-12, 1e-10])
    offsets = np.concatenate([-steps[1:], steps])
    angles = rng.uniform(0.0, 360.0, 4)
    given = refused = 0
    for _ in range(60):
        coefficients, exact, zero = zpn_through_zero(mp, rng)
        wcs = vexlo.Wcs(vexlo.Header.fromstring(text_of(zpn_cards(coefficients))))
        lat = np.array([float(90 - mp.degrees(zero + mp.mpf(float(d)))) for d in offsets])
        world = np.column_stack([np.tile(angles, lat.size), np.repeat(lat, angles.size)])
        answered = zpn_own_pixel_check(mp, wcs, exact, world)
        given += answered.sum()
        refused += (~answered).sum()
    # Both sides of both kinds of zero are tried.
    assert given > 1500 and refused > 1500, (given, refused)


# The reference pixel, at the origin of the plane, with the reference point (30, 40) a hair
# from where R is zero: (name, coefficients, answered). Where R is negative at the pole and
# stays so, the pole has no pixel and the origin no sky point.
ZPN_REFERENCE_PIXEL = [
    ("1e-12 + z", [1e-12, 1.0], True),
    ("1e-12 - z", [1e-12, -1.0], True),
    ("-1e-12 + z", [-1e-12, 1.0], True),
    ("-1e-12 - z", [-1e-12, -1.0], False),
]


@pytest.mark.parametrize("name,coefficients,answered", ZPN_REFERENCE_PIXEL,
                         ids=[case[0] for case in ZPN_REFERENCE_PIXEL])
def test_zpn_reference_pixel_answers_only_a_point_that_maps_back(name, coefficients, answered):
    wcs = vexlo.Wcs(vexlo.Header.fromstring(text_of(zpn_cards(coefficients, crval=(30.0, 40.0)))))
    sky = wcs.pixel_to_world(np.array([[0.0, 0.0]]))[0]
    if not answered:
        assert np.isnan(sky).all(), sky
        assert np.isnan(wcs.world_to_pixel(np.array([[30.0, 40.0]]))).all()
        with pytest.raises(vexlo.FitsError, match=r"ZPN: "):
            wcs.pixel_to_world([0.0, 0.0])
        return
    # A point 1e-12 rad from the pole, whose pixel is the reference pixel.
    assert sky == pytest.approx([30.0, 40.0], abs=1e-9)
    assert wcs.world_to_pixel(sky) == pytest.approx([0.0, 0.0], abs=1e-9)


# Polynomials whose terms at the fold are thousands of times R there: (name, coefficients).
ZPN_CANCELLING_AT_THE_FOLD = [
    ("rising from -499.7 to 0.3 at 1 rad", [-499.7, 1000.0, -500.0]),
    ("falling from 703.786 to 0.25 at 1.07 rad", [703.786, -1200.0, 400.0, 100.0]),
]


@pytest.mark.parametrize("name,coefficients", ZPN_CANCELLING_AT_THE_FOLD,
                         ids=[case[0] for case in ZPN_CANCELLING_AT_THE_FOLD])
def test_zpn_forgives_only_rounding_past_the_fold_of_cancelling_terms(name, coefficients):
    # Radii up to the fold's are answered; past it by a few units of rounding of the terms a
    # radius is the fold's own, by more it belongs to no sky point the forward maps back.
    mp = fifty_digits()
    exact = [mp.mpf(float(v)) for v in coefficients]
    fold = zpn_first_fold(mp, coefficients)
    at_fold = poly_at(mp, exact, fold)
    r_fold = float(mp.degrees(at_fold))
    terms = float(mp.degrees(mp.fsum(abs(c) * fold**m for m, c in enumerate(exact))))
    assert terms > 5000 * r_fold
    way = 1.0 if at_fold > exact[0] else -1.0
    inside = np.concatenate([-r_fold * np.array([1e-6, 1e-9, 1e-12]),
                             -np.arange(0, 5) * 2.0**-52 * r_fold])
    past = np.array([1e-14, 3e-14, 8e-14, 1e-12, 1e-10]) * terms
    offsets = np.concatenate([inside, past])
    angle = np.random.default_rng(11).uniform(0.0, 2.0 * np.pi, 16)
    radius = np.repeat(r_fold + way * offsets, angle.size)
    turn = np.tile(angle, offsets.size)
    pixels = np.column_stack([radius * np.sin(turn), radius * np.cos(turn)])
    wcs = vexlo.Wcs(vexlo.Header.fromstring(text_of(zpn_cards(coefficients))))
    ours = wcs.pixel_to_world(pixels)
    given = ~np.isnan(ours[:, 0])
    is_past = np.repeat(offsets > 0.0, angle.size)
    assert given[~is_past].all(), radius[~is_past & ~given]
    assert not given[is_past].any(), radius[is_past & given]
    # What is answered lies inside the fold and maps back within the rounding of the terms.
    assert (90.0 - ours[given, 1] <= float(mp.degrees(fold)) + 1e-9).all()
    back = wcs.world_to_pixel(ours[given])
    assert np.abs(back - pixels[given]).max() < 1e-14 * terms


# --- the quadrilateralized spherical cube next to its face centres -------------------------------

# With the reference point at (0, 0) and theta0 = 0, the sky and the native sphere coincide and
# the six face centres lie at these pixels (0-based) and sky points.
QSC_CARDS = dict(NAXIS=2, NAXIS1=360, NAXIS2=180, CTYPE1="RA---QSC", CTYPE2="DEC--QSC",
                 CRPIX1=1.0, CRPIX2=1.0, CDELT1=1.0, CDELT2=1.0, CRVAL1=0.0, CRVAL2=0.0)
QSC_FACES = {0: ((0.0, 90.0), (0.0, 90.0)), 1: ((0.0, 0.0), (0.0, 0.0)),
             2: ((90.0, 0.0), (90.0, 0.0)), 3: ((180.0, 0.0), (180.0, 0.0)),
             4: ((270.0, 0.0), (270.0, 0.0)), 5: ((0.0, -90.0), (0.0, -90.0))}
QSC_OFFSETS = np.geomspace(1e-11, 1e-3, 9)
QSC_DIRECTIONS = np.array([0.3, 1.9, 3.5, 5.0])


def qsc_exact_inverse(mp, face, x, y):
    """The sky point (degrees) of a QSC pixel on `face`, from the formulas to 50 digits, where
    1 - zeta loses nothing however close to the face centre."""
    cx, cy = QSC_FACES[face][0]
    X, Y = (mp.mpf(x) - cx) / 45, (mp.mpf(y) - cy) / 45
    direct = abs(X) > abs(Y)
    major, minor = (X, Y) if direct else (Y, X)
    w = mp.radians(15 * minor / major)
    omega = mp.sin(w) / (mp.cos(w) - 1 / mp.sqrt(2))
    tau = 1 + omega**2
    z = major**2 * (1 - 1 / mp.sqrt(1 + tau))
    big = mp.sqrt((2 - z) * z / tau) * (1 if major >= 0 else -1)
    # Face coordinates (zeta, xi, eta), then the face table read backwards.
    zeta, xi, eta = (1 - z, big, omega * big) if direct else (1 - z, omega * big, big)
    l, m, n = [(-eta, xi, zeta), (zeta, xi, eta), (-xi, zeta, eta), (-zeta, -xi, eta),
               (xi, -zeta, eta), (eta, xi, -zeta)][face]
    return [float(mp.degrees(mp.atan2(m, l))), float(mp.degrees(mp.atan2(n, mp.hypot(l, m))))]


def qsc_exact_forward(mp, face, lon, lat):
    """The pixel of a sky point next to the centre of `face`, from the formulas to 50 digits."""
    th, ph = mp.radians(mp.mpf(lat)), mp.radians(mp.mpf(lon))
    l, m, n = mp.cos(th) * mp.cos(ph), mp.cos(th) * mp.sin(ph), mp.sin(th)
    zeta, xi, eta = [(n, m, -l), (l, m, n), (m, -l, n), (-l, -m, n), (-m, l, n), (-n, m, l)][face]

    def major_minor(a, b):
        w = b / a
        tau = 1 + w * w
        big = mp.sign(a) * mp.sqrt((1 - zeta) / (1 - 1 / mp.sqrt(1 + tau)))
        return big, big / 15 * mp.degrees(mp.atan(w) - mp.asin(w / mp.sqrt(2 * tau)))

    if abs(xi) >= abs(eta):
        X, Y = major_minor(xi, eta)
    else:
        Y, X = major_minor(eta, xi)
    cx, cy = QSC_FACES[face][0]
    return [float(cx + 45 * X), float(cy + 45 * Y)]


@pytest.mark.parametrize("face", QSC_FACES)
def test_qsc_next_to_a_face_centre_keeps_every_digit(face):
    mp = fifty_digits()
    wcs = vexlo.Wcs(vexlo.Header.fromstring(text_of(QSC_CARDS)))
    (px, py), (lon, lat) = QSC_FACES[face]
    offsets = np.repeat(QSC_OFFSETS, QSC_DIRECTIONS.size)
    turn = np.tile(QSC_DIRECTIONS, QSC_OFFSETS.size)
    # Pixel to sky: pixels from 1e-11 to 1e-3 deg off the centre.
    pixels = np.column_stack([px + offsets * np.cos(turn), py + offsets * np.sin(turn)])
    ours = wcs.pixel_to_world(pixels)
    exact = np.array([qsc_exact_inverse(mp, face, x, y) for x, y in pixels])
    assert separation_deg(ours, exact).max() < 1e-12
    if face not in (0, 5):
        # astropy keeps the digits here; next to the polar faces' centres it loses them itself
        # (a pixel 1e-7 deg off face 0's centre lands on the pole).
        assert separation_deg(ours, astropy_world(QSC_CARDS, pixels)).max() < 1e-12
    # Sky to pixel: sky points 1e-11 to 1e-3 deg off the centre.
    if face in (0, 5):
        world = np.column_stack([np.degrees(turn), lat - np.sign(lat) * offsets])
    else:
        world = np.column_stack([lon + offsets * np.cos(turn), lat + offsets * np.sin(turn)])
    back = wcs.world_to_pixel(world)
    exact = np.array([qsc_exact_forward(mp, face, a, b) for a, b in world])
    assert np.abs(back - exact).max() < 1e-12
    peer = astropy_wcs_of(text_of(QSC_CARDS))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = peer.all_world2pix(world, 0)
    assert np.abs(back - theirs).max() < 1e-12


# --- TSC and CSC next to their face centres ------------------------------------------------------

# Face values (zeta, xi, eta) of a direction (l, m, n) on each face, and the direction of face
# values: the face table read both ways.
def cube_face_values(face, l, m, n):
    return [(n, m, -l), (l, m, n), (m, -l, n), (-l, -m, n), (-m, l, n), (-n, m, l)][face]


def cube_direction(face, zeta, xi, eta):
    return [(-eta, xi, zeta), (zeta, xi, eta), (-xi, zeta, eta), (-zeta, -xi, eta),
            (xi, -zeta, eta), (eta, xi, -zeta)][face]


# CSC's published forward (gamma*, M, Gamma, Omega1, C00, C10, C01, C20, C11, C02, D0, D1) and
# inverse (P[i][j], the power of the first argument first) polynomials.
CSC_FORWARD = ["1.37484847732", "0.004869491981", "-0.13161671474", "-0.159596235474",
               "0.141189631152", "0.0809701286525", "-0.281528535557", "-0.178251207466",
               "0.15384112876", "0.106959469314", "0.0759196200467", "-0.0217762490699"]
CSC_INVERSE = [
    ["-0.27292696", "-0.02819452", "0.2705816", "-0.6044156", "0.93412077", "-0.63915306",
     "0.14381585"],
    ["-0.07629969", "-0.01471565", "-0.56800938", "1.50880086", "-1.4160192", "0.52032238"],
    ["-0.22797056", "0.48051512", "0.30803317", "-0.93678576", "0.33887446"],
    ["0.54852384", "-1.74114454", "0.98938102", "0.08693841"],
    ["-0.62930065", "1.71547508", "-0.83180469"],
    ["0.25795794", "-0.53022337"],
    ["0.02584375"],
]


def csc_chi(mp, a, b):
    g, big_m, gamma, omega1, c00, c10, c01, c20, c11, c02, d0, d1 = map(mp.mpf, CSC_FORWARD)
    a2, b2 = a * a, b * b
    inner = c00 + c10 * a2 + c01 * b2 + c20 * a2 * a2 + c11 * a2 * b2 + c02 * b2 * b2
    return (a * g + a2 * a * (1 - g)
            + a * b2 * (1 - a2) * (gamma + (big_m - gamma) * a2 + (1 - b2) * inner)
            + a2 * a * (1 - a2) * (omega1 - (1 - a2) * (d0 + d1 * a2)))


def csc_series(mp, u, v):
    return mp.fsum(mp.mpf(p) * u**i * v**j for i, row in enumerate(CSC_INVERSE)
                   for j, p in enumerate(row))


def cube_exact_inverse(mp, code, face, x, y):
    """The sky point (degrees) of a TSC or CSC pixel on `face`, to 50 digits."""
    cx, cy = QSC_FACES[face][0]
    X, Y = (mp.mpf(x) - cx) / 45, (mp.mpf(y) - cy) / 45
    if code == "CSC":
        X, Y = (X + X * (1 - X * X) * csc_series(mp, X * X, Y * Y),
                Y + Y * (1 - Y * Y) * csc_series(mp, Y * Y, X * X))
    l, m, n = cube_direction(face, 1, X, Y)
    return [float(mp.degrees(mp.atan2(m, l))), float(mp.degrees(mp.atan2(n, mp.hypot(l, m))))]


def cube_exact_forward(mp, code, face, lon, lat):
    """The pixel of a sky point next to the centre of `face` for TSC or CSC, to 50 digits."""
    th, ph = mp.radians(mp.mpf(lat)), mp.radians(mp.mpf(lon))
    zeta, xi, eta = cube_face_values(face, mp.cos(th) * mp.cos(ph), mp.cos(th) * mp.sin(ph),
                                     mp.sin(th))
    a, b = xi / zeta, eta / zeta
    if code == "CSC":
        a, b = csc_chi(mp, a, b), csc_chi(mp, b, a)
    cx, cy = QSC_FACES[face][0]
    return [float(cx + 45 * a), float(cy + 45 * b)]


def cube_cards(code):
    return dict(QSC_CARDS, CTYPE1="RA---" + code, CTYPE2="DEC--" + code)


@pytest.mark.parametrize("face", QSC_FACES)
@pytest.mark.parametrize("code", ["TSC", "CSC"])
def test_tsc_and_csc_next_to_a_face_centre_keep_every_digit(code, face):
    mp = fifty_digits()
    wcs = vexlo.Wcs(vexlo.Header.fromstring(text_of(cube_cards(code))))
    (px, py), (lon, lat) = QSC_FACES[face]
    offsets = np.repeat(QSC_OFFSETS, QSC_DIRECTIONS.size)
    turn = np.tile(QSC_DIRECTIONS, QSC_OFFSETS.size)
    pixels = np.column_stack([px + offsets * np.cos(turn), py + offsets * np.sin(turn)])
    ours = wcs.pixel_to_world(pixels)
    exact = np.array([cube_exact_inverse(mp, code, face, x, y) for x, y in pixels])
    assert separation_deg(ours, exact).max() < 1e-12
    if face in (0, 5):
        world = np.column_stack([np.degrees(turn), lat - np.sign(lat) * offsets])
    else:
        world = np.column_stack([lon + offsets * np.cos(turn), lat + offsets * np.sin(turn)])
    back = wcs.world_to_pixel(world)
    exact = np.array([cube_exact_forward(mp, code, face, a, b) for a, b in world])
    assert np.abs(back - exact).max() < 1e-12
    if code == "TSC" and face not in (0, 5):
        # astropy keeps the digits off the polar faces (it loses them next to their centres).
        assert separation_deg(ours, astropy_world(cube_cards(code), pixels)).max() < 1e-12


def test_tsc_a_hair_below_the_pole_gives_its_exact_latitude():
    # The pixel 1.35e-7 below face 0's centre is the direction (1.35e-7 / 45, 0, 1).
    y = 90.0 - 1.35e-7
    mp = fifty_digits()
    exact = 90 - mp.degrees(mp.atan((90 - mp.mpf(y)) / 45))
    sky = world_of(cube_cards("TSC"), np.array([[0.0, y]]))[0]
    assert abs(sky[1] - float(exact)) < 1e-13
    assert 90.0 - sky[1] == pytest.approx(1.7188733853924696e-7, rel=1e-6)
