"""A header edit never puts a card before or among the cards that must open the header of its
kind (SIMPLE or XTENSION, BITPIX, NAXIS, the NAXISn, then PCOUNT and GCOUNT for extensions and
TFIELDS for tables): a position or an anchor there places the card right after them. So every
save (close, writeto) gives a file whose every HDU the peers read."""

import numpy as np
import pytest

import vexlo
from fits_read import fitsverify

IMAGE = np.arange(12, dtype=np.int16).reshape(3, 4)
ROWS = np.array([1, 2, 3], dtype=np.int32)
TILED = (np.arange(40 * 30, dtype=np.int16).reshape(40, 30) * 37) % 1000 - 300


def vexlo_tables(path):
    vexlo.write(str(path), [vexlo.image(IMAGE), vexlo.bintable({"N": ROWS}, extname="T"),
                            vexlo.image(IMAGE * 2, primary=False)])


def astropy_tables(path):
    fits = pytest.importorskip("astropy.io.fits")
    fits.HDUList([fits.PrimaryHDU(IMAGE),
                  fits.BinTableHDU.from_columns([fits.Column(name="N", format="J", array=ROWS)],
                                                name="T"),
                  fits.ImageHDU(IMAGE * 2)]).writeto(path)


def vexlo_tiled(path):
    vexlo.write(str(path), [vexlo.image(IMAGE), vexlo.compressed_image(TILED, extname="SCI"),
                            vexlo.image(IMAGE * 2, primary=False)])


def astropy_tiled(path):
    fits = pytest.importorskip("astropy.io.fits")
    fits.HDUList([fits.PrimaryHDU(IMAGE), fits.CompImageHDU(TILED, name="SCI"),
                  fits.ImageHDU(IMAGE * 2)]).writeto(path)


SOURCES = [vexlo_tables, astropy_tables, vexlo_tiled, astropy_tiled]

# Each edit adds UK01 = 1 at a place among the opening cards of the HDU's header.
EDITS = {
    "insert-0": lambda h: h.insert(0, "UK01", 1),
    "insert-3": lambda h: h.insert(3, "UK01", 1),
    "insert-before-NAXIS1": lambda h: h.insert("NAXIS1", "UK01", 1),
    "insert-after-NAXIS1": lambda h: h.insert("NAXIS1", "UK01", 1, after=True),
    "set-before-NAXIS": lambda h: h.set("UK01", 1, before="NAXIS"),
    "set-after-BITPIX": lambda h: h.set("UK01", 1, after="bitpix"),
}


def opening_cards(keys):
    """How many cards open a header with these keywords: counted from the front while they
    are the ones its kind requires."""
    first = keys[0]
    allowed = {"BITPIX", "NAXIS"}
    if first == "XTENSION":
        allowed |= {"PCOUNT", "GCOUNT", "TFIELDS"}
    n = 1
    while n < len(keys) and (keys[n] in allowed or
                             (keys[n].startswith("NAXIS") and keys[n][5:].isdigit())):
        n += 1
    return n


def after_the_opening_cards(keys, opening):
    # An image's writer puts its own cards (EXTEND among them) first, so UK01 may come later.
    assert opening_cards(keys) == opening, keys
    assert keys.index("UK01") >= opening, keys


def check_peers(path, ext, opening):
    """Every reader lists all three HDUs; the edited HDU opens with its opening cards, UK01
    after them, and each reader finds UK01's value."""
    with vexlo.open(str(path)) as f:
        assert len(f) == 3
        assert f[ext].header["UK01"] == 1
        after_the_opening_cards(f[ext].header.keys(), opening)
    fits = pytest.importorskip("astropy.io.fits")
    with fits.open(str(path)) as hdus:
        hdus.verify("exception")
        assert len(hdus) == 3
        after_the_opening_cards(list(hdus[ext].header.keys()), opening)
        assert hdus[ext].header["UK01"] == 1
    fitsio = pytest.importorskip("fitsio")
    with fitsio.FITS(str(path)) as f:
        assert len(f) == 3
        assert f[ext].read_header()["UK01"] == 1
    fitsverify(path)


@pytest.mark.parametrize("source", SOURCES, ids=[s.__name__ for s in SOURCES])
@pytest.mark.parametrize("edit", EDITS.values(), ids=EDITS.keys())
@pytest.mark.parametrize("save", ["close", "writeto"])
def test_cards_placed_among_the_opening_cards_go_right_after_them(tmp_path, source, edit, save):
    for ext in range(3):
        path = tmp_path / f"{ext}.fits"
        source(path)
        out = tmp_path / f"{ext}-out.fits" if save == "writeto" else path
        with vexlo.open(str(path), mode="update") as f:
            h = f[ext].header
            keys = h.keys()
            opening = opening_cards(keys)
            edit(h)
            # In memory as in the file: the card is the first after the opening cards, which
            # stay as they were.
            assert h.keys() == keys[:opening] + ["UK01"] + keys[opening:]
            if save == "writeto":
                f.writeto(str(out))
        check_peers(out, ext, opening)
        if save == "writeto":
            check_peers(path, ext, opening)


def test_appended_and_later_cards_keep_their_places(tmp_path):
    path = tmp_path / "t.fits"
    vexlo_tables(path)
    with vexlo.open(str(path), mode="update") as f:
        h = f[1].header
        keys = h.keys()
        h["UK09"] = 9
        h.insert(9, "UK08", 8)
        h.set("UK07", 7, before="TTYPE1")
        assert h.keys() == keys[:8] + ["UK07", keys[8], "UK08"] + keys[9:] + ["UK09"]
    with vexlo.open(str(path)) as f:
        assert len(f) == 3
        assert f[1].header.keys() == keys[:8] + ["UK07", keys[8], "UK08"] + keys[9:] + ["UK09"]
    fitsverify(path)


def test_a_free_header_takes_any_position():
    h = vexlo.Header({"NAXIS": 2, "B": 1})
    h.insert(0, "A", 1)
    h.set("C", 3, before="NAXIS")
    assert h.keys() == ["A", "C", "NAXIS", "B"]
