"""After a save a file object shows what its file holds: one HDU object per HDU of the file,
each header as the file stores it (the cards of its place, the type and scaling its pixels
were written in, the sums stamped). An HDU that was only read is copied as stored, byte for
byte: its CHECKSUM and DATASUM are re-stamped only when its bytes change, so a stale sum
stays stale."""

import os

import numpy as np
import pytest

import vexlo
from fits_bytes import card, padded
from fits_images import image_hdu, random_groups_file, stored
from fits_read import checksums_verify, ones_complement_sum, read, split

SCALED = {"BSCALE": 2.0, "BZERO": 1.0}
VALUES = np.arange(12, dtype=np.int16).reshape(3, 4)
PHYSICAL = VALUES * 2.0 + 1.0


def read_by_peers(path):
    """The file as astropy (verify "exception") and fitsio read it: per HDU, its header's
    keywords and its data (None for none)."""
    fits = pytest.importorskip("astropy.io.fits")
    fitsio = pytest.importorskip("fitsio")
    with fits.open(str(path)) as hdus:
        hdus.verify("exception")
        by_astropy = [(list(h.header.keys()), None if h.data is None else np.array(h.data))
                      for h in hdus]
    with fitsio.FITS(str(path)) as hdus:
        by_fitsio = [(hdu.read_header().keys(), hdu.read() if hdu.has_data() else None)
                     for hdu in hdus]
    assert len(by_astropy) == len(by_fitsio)
    return by_astropy, by_fitsio


def assert_shows_file(f, path):
    """The object's list and headers are a fresh open's of its file, card for card."""
    stored = read(path)
    assert len(f) == len(stored)
    with vexlo.open(str(path)) as fresh:
        for i, hdu in enumerate(stored):
            assert bytes(f[i].header) == hdu.header_bytes, i
            assert bytes(fresh[i].header) == hdu.header_bytes, i


def scaled_file(path, primary):
    """An int16 image read through BSCALE 2, BZERO 1, at HDU 0 or at HDU 1."""
    image = vexlo.image(VALUES, header=SCALED, primary=primary)
    hdus = [image] if primary else [vexlo.image(np.zeros(2, np.uint8)), image]
    vexlo.write(str(path), hdus)
    return 0 if primary else 1


def two_images(path):
    vexlo.write(str(path), [vexlo.image(VALUES), vexlo.image(np.ones(5, np.float32),
                                                            primary=False)])


TABLE = {"a": np.arange(3, dtype=np.int32)}


# Each: (a file object, its path to save to, an HDU object taken before the save, what that
# object's header holds after it, its place afterwards, how many HDUs the file has then).
def scaled_edit(tmp_path, primary):
    path = tmp_path / "f.fits"
    at = scaled_file(path, primary)
    f = vexlo.open(str(path), mode="update")
    held = f[at]
    held.data[0, 0] += 1  # 2.0: no integer stores it under BSCALE 2, BZERO 1
    return f, path, held, {"BITPIX": -32, "BSCALE": None, "BZERO": None}, at, at + 1


def primary_moved(tmp_path):
    path = tmp_path / "f.fits"
    two_images(path)
    f = vexlo.open(str(path), mode="update")
    held = f[0]
    f.insert(0, vexlo.image(np.zeros(2, np.int16)))
    return f, path, held, {"XTENSION": "IMAGE", "PCOUNT": 0, "SIMPLE": None}, 1, 3


def primary_builder_put_later(tmp_path):
    path = tmp_path / "f.fits"
    two_images(path)
    f = vexlo.open(str(path), mode="update")
    f.append(vexlo.image(np.zeros(2, np.int16)))
    return f, path, f[2], {"XTENSION": "IMAGE", "GCOUNT": 1, "EXTEND": None}, 2, 3


def extension_builder_first(tmp_path):
    path = tmp_path / "f.fits"
    two_images(path)
    f = vexlo.open(str(path), mode="update")
    f[0] = vexlo.image(np.zeros(2, np.int16), primary=False)
    return f, path, f[0], {"SIMPLE": True, "XTENSION": None, "PCOUNT": None}, 0, 2


def table_inserted_first(tmp_path):
    path = tmp_path / "f.fits"
    two_images(path)
    f = vexlo.open(str(path), mode="update")
    f.insert(0, vexlo.bintable(TABLE))
    return f, path, f[0], {"XTENSION": "BINTABLE", "NAXIS2": 3}, 1, 4


def table_set_first(tmp_path):
    path = tmp_path / "f.fits"
    two_images(path)
    f = vexlo.open(str(path), mode="update")
    f[0] = vexlo.ascii_table({"name": ["a", "bb", "ccc"]})
    return f, path, f[0], {"XTENSION": "TABLE", "NAXIS2": 3}, 1, 3


UPDATES = {
    "scaled-edit-primary": lambda p: scaled_edit(p, True),
    "scaled-edit-extension": lambda p: scaled_edit(p, False),
    "primary-moved-to-extension": primary_moved,
    "primary-builder-put-later": primary_builder_put_later,
    "extension-builder-first": extension_builder_first,
    "table-inserted-first": table_inserted_first,
    "table-set-first": table_set_first,
}


def assert_header_holds(header, cards):
    for key, value in cards.items():
        if value is None:
            assert key not in header, key
        else:
            assert header[key] == value, key


@pytest.mark.parametrize("save", ["flush", "close"])
@pytest.mark.parametrize("case", UPDATES.values(), ids=UPDATES.keys())
def test_after_a_save_the_handle_shows_what_the_file_holds(tmp_path, case, save):
    f, path, held, cards, place, count = case(tmp_path)
    getattr(f, save)()
    assert_header_holds(held.header, cards)
    assert len(f) == count
    assert f[place] is held
    assert bytes(held.header) == read(path)[place].header_bytes
    by_astropy, by_fitsio = read_by_peers(path)
    assert len(by_astropy) == count
    if save == "close":
        return
    assert_shows_file(f, path)
    # Taking the file's cards is no edit: a second flush writes nothing.
    inode = os.stat(path).st_ino
    f.flush()
    assert os.stat(path).st_ino == inode
    # The handle goes on from what it shows: an edit of the object is saved over it.
    held.header["OBSERVER"] = "someone"
    f.close()
    with vexlo.open(str(path)) as g:
        assert len(g) == count and g[place].header["OBSERVER"] == "someone"
        assert_header_holds(g[place].header, cards)
    read_by_peers(path)


def test_a_scaled_image_saved_as_floats_reads_and_saves_as_floats(tmp_path):
    path = tmp_path / "f.fits"
    at = scaled_file(path, False)
    expected = PHYSICAL.astype(np.float32)
    expected[0, 0] += 1
    with vexlo.open(str(path), mode="update") as f:
        held = f[at]
        held.data[0, 0] += 1
        f.flush()
        assert held.data.dtype == np.float32
        np.testing.assert_array_equal(held.data, expected)
        # Now floating point in the file, it takes what its scaling could not store.
        held.data[1, 1] = 0.25
        expected[1, 1] = 0.25
    with vexlo.open(str(path)) as g:
        assert g[at].header["BITPIX"] == -32
        np.testing.assert_array_equal(g[at].data, expected)
    by_astropy, by_fitsio = read_by_peers(path)
    np.testing.assert_array_equal(by_astropy[at][1], expected)
    np.testing.assert_array_equal(by_fitsio[at][1], expected)


# A file object made in memory has no file of its own: writeto's file is what it shows.
MEMORY = {
    "table-first": ([lambda: vexlo.bintable(TABLE), lambda: vexlo.image(VALUES)],
                    {"XTENSION": "BINTABLE"}, 1, 3),
    "ascii-table-first": ([lambda: vexlo.ascii_table({"name": ["a"]})],
                          {"XTENSION": "TABLE"}, 1, 2),
    "extension-builder-first": ([lambda: vexlo.image(VALUES, primary=False)],
                                {"SIMPLE": True, "XTENSION": None}, 0, 1),
    "primary-builder-second": ([lambda: vexlo.image(VALUES), lambda: vexlo.image(VALUES)],
                               {"XTENSION": "IMAGE", "SIMPLE": None}, 1, 2),
}


@pytest.mark.parametrize("case", MEMORY.values(), ids=MEMORY.keys())
def test_writeto_of_a_file_made_in_memory_shows_the_file_written(tmp_path, case):
    builders, cards, place, count = case
    f = vexlo.FitsFile()
    for make in builders:
        f.append(make())
    held = f[place - (count - len(builders))]
    path = tmp_path / "out.fits"
    f.writeto(str(path))
    assert len(f) == count and f[place] is held
    assert_header_holds(held.header, cards)
    assert_shows_file(f, path)
    read_by_peers(path)
    # Written again, it gives the same file.
    again = tmp_path / "again.fits"
    f.writeto(str(again))
    assert again.read_bytes() == path.read_bytes()


def test_writeto_of_a_scaled_builder_edited_in_memory_shows_floats(tmp_path):
    f = vexlo.FitsFile()
    f.append(vexlo.image(VALUES, header=SCALED))
    f[0].data[0, 0] += 1
    path = tmp_path / "out.fits"
    f.writeto(str(path))
    assert_header_holds(f[0].header, {"BITPIX": -32, "BSCALE": None, "BZERO": None})
    assert_shows_file(f, path)
    expected = PHYSICAL.astype(np.float32)
    expected[0, 0] += 1
    np.testing.assert_array_equal(read_by_peers(path)[0][0][1], expected)


# ---- HDUs only read are copied as stored ----------------------------------------------------


def source(path):
    """Six HDUs with sums: an int16 primary, a float image, a scaled image, a binary table, an
    ASCII table and a tile-compressed image. Every CHECKSUM but the primary's is made stale
    (its value changed in place), and the table's DATASUM too (a data byte changed): a save
    that stamps any of them afresh shows. Returns the stale DATASUM's HDU."""
    vexlo.write(str(path), [
        vexlo.image(VALUES),
        vexlo.image(np.linspace(0.0, 1.0, 10, dtype=np.float32), primary=False),
        vexlo.image(VALUES, header=SCALED, primary=False),
        vexlo.bintable({"x": np.arange(3.0), "n": np.array([1, 2, 3], np.int32)}),
        vexlo.ascii_table({"name": ["a", "bb", "ccc"]}),
        vexlo.compressed_image(VALUES, tile_shape=[1, 4]),
    ], checksums=True)
    raw = bytearray(path.read_bytes())
    start = 0
    for k, hdu in enumerate(split(bytes(raw))):
        if k > 0:
            at = start + hdu.header_bytes.index(b"CHECKSUM= '") + len(b"CHECKSUM= '")
            raw[at:at + 16] = b"AAAAAAAAAAAAAAAA"
        if k == 3:
            raw[start + len(hdu.header_bytes) + 2] ^= 0x10  # within the first row's x
        start += len(hdu.header_bytes) + len(hdu.padded)
    path.write_bytes(bytes(raw))
    return 3


READS = {
    "nothing": lambda f: None,
    "image-data": lambda f: f[1].data,
    "scaled-image-data": lambda f: f[2].data,
    "table-row": lambda f: f[3].row(0),
    "table-column": lambda f: f[3]["n"],
    "ascii-column": lambda f: f[4]["name"],
    "compressed-data": lambda f: f[5].data,
    "headers": lambda f: [f[i].header["NAXIS"] for i in range(6)],
    "everything": lambda f: [f[1].data, f[2].data, f[3].row(0), f[4]["name"], f[5].data],
}


# Each save edits the header of HDU `edited` (the primary unless told) first.


def save_close(f, path, tmp_path, edited=0):
    f[edited].header["X"] = 1
    f.close()
    return path


def save_twice(f, path, tmp_path, edited=0):
    # The second save copies what the first one wrote: the objects now stand for the new file.
    f[edited].header["X"] = 1
    f.flush()
    f[edited].header["X"] = 2
    f.close()
    return path


def writeto_elsewhere(f, path, tmp_path, edited=0):
    f[edited].header["X"] = 1
    out = tmp_path / "copy.fits"
    f.writeto(str(out))
    f.close()
    return out


SAVES = [save_close, save_twice, writeto_elsewhere]


@pytest.mark.parametrize("save", SAVES, ids=[s.__name__ for s in SAVES])
@pytest.mark.parametrize("reads", READS.values(), ids=READS.keys())
def test_an_hdu_only_read_is_copied_byte_for_byte(tmp_path, reads, save):
    path = tmp_path / "f.fits"
    stale = source(path)
    before = read(path)
    with vexlo.open(str(path)) as f:
        sums = [(s["checksum_ok"], s["datasum_ok"]) for s in f.verify_checksums()]
    expected = [(k == 0, k != stale) for k in range(len(sums))]
    assert sums == expected
    f = vexlo.open(str(path), mode="update")
    reads(f)
    out = save(f, path, tmp_path)
    after = read(out)
    assert len(after) == len(before)
    for k in range(1, len(before)):
        assert after[k].header_bytes == before[k].header_bytes, k
        assert after[k].padded == before[k].padded, k
    assert after[0]["X"] in (1, 2) and checksums_verify(after[0])
    with vexlo.open(str(out)) as g:
        sums = [(s["checksum_ok"], s["datasum_ok"]) for s in g.verify_checksums()]
        np.testing.assert_array_equal(g[2].data, PHYSICAL)
        np.testing.assert_array_equal(g[5].data, VALUES)
    # The edited HDU's sums are stamped afresh, every stale one stays stale.
    assert sums == expected
    by_astropy, by_fitsio = read_by_peers(out)
    np.testing.assert_array_equal(by_astropy[2][1], PHYSICAL)
    np.testing.assert_array_equal(by_fitsio[5][1], VALUES)


@pytest.mark.parametrize("ext", [1, 3], ids=["image", "bintable"])
def test_an_hdu_read_then_edited_is_stamped_afresh(tmp_path, ext):
    # Its header changed, so did its bytes: a stale sum is stamped afresh too.
    path = tmp_path / "f.fits"
    source(path)
    with vexlo.open(str(path), mode="update") as f:
        READS["everything"](f)
        f[ext].header["OBSERVER"] = "someone"
        f[3].header["OBSERVER"] = "someone"
    after = read(path)
    assert checksums_verify(after[ext]) and checksums_verify(after[3])
    read_by_peers(path)


# ---- random groups ----------------------------------------------------------------------------

GROUPS = stored(np.arange(3 * (2 + 4)), "i2")  # 3 groups of 2 parameters and 2 x 2 values


def groups_source(path):
    """Random groups whose sums carry comments, the CHECKSUM stale and the DATASUM true, then
    an image extension."""
    datasum = str(ones_complement_sum(padded(GROUPS.tobytes())))
    random_groups_file(path, GROUPS, pcount=2, axes=[2, 2], gcount=3, cards=[
        card("PTYPE1", "U"), card("PTYPE2", "V"), card("EXTEND", True),
        card("CHECKSUM", "AAAAAAAAAAAAAAAA", "HDU checksum, made stale"),
        card("DATASUM", datasum, "data unit checksum"),
    ])
    path.write_bytes(path.read_bytes() + image_hdu(stored(VALUES, "i2")))
    return path


def assert_groups_read_back(path):
    """vexlo, astropy (verify "exception") and fitsio read the groups and the image as written.
    fitsio reads random groups as an image without values: its header is checked."""
    with vexlo.open(str(path)) as g:
        groups = g[0]
        assert (groups.n_groups, groups.n_params, groups.data_per_group) == (3, 2, 4)
        values = np.concatenate([np.concatenate(groups.group(i)) for i in range(3)])
        np.testing.assert_array_equal(values, GROUPS)
        np.testing.assert_array_equal(g[1].data, VALUES)
    fits = pytest.importorskip("astropy.io.fits")
    fitsio = pytest.importorskip("fitsio")
    with fits.open(str(path)) as hdus:
        hdus.verify("exception")
        assert hdus[0].data.tobytes() == GROUPS.tobytes()
        np.testing.assert_array_equal(hdus[1].data, VALUES)
    with fitsio.FITS(str(path)) as hdus:
        header = hdus[0].read_header()
        assert (header["GROUPS"], header["PCOUNT"], header["GCOUNT"]) == (True, 2, 3)
        np.testing.assert_array_equal(hdus[1].read(), VALUES)


GROUPS_READS = {
    "nothing": lambda f: None,
    "one-group": lambda f: f[0].group(1),
    "counts-and-header": lambda f: (len(f[0]), f[0].n_params, f[0].header["PCOUNT"]),
    "every-group": lambda f: [f[0].group(i) for i in range(3)],
}


@pytest.mark.parametrize("save", SAVES, ids=[s.__name__ for s in SAVES])
@pytest.mark.parametrize("reads", GROUPS_READS.values(), ids=GROUPS_READS.keys())
def test_random_groups_only_read_are_copied_byte_for_byte(tmp_path, reads, save):
    path = groups_source(tmp_path / "g.fits")
    before = read(path)
    f = vexlo.open(str(path), mode="update")
    reads(f)
    out = save(f, path, tmp_path, edited=1)
    after = read(out)
    assert after[0].header_bytes == before[0].header_bytes
    assert after[0].padded == before[0].padded
    assert after[1]["X"] in (1, 2)
    with vexlo.open(str(out)) as g:
        sums = g.verify_checksums()[0]
    assert (sums["checksum_ok"], sums["datasum_ok"]) == (False, True)
    assert_groups_read_back(out)


GROUPS_EDITS = {
    "header": lambda f: f[0].header.__setitem__("OBSERVER", "someone"),
    "add-checksums": lambda f: f.add_checksums(),
}


@pytest.mark.parametrize("edit", GROUPS_EDITS.values(), ids=GROUPS_EDITS.keys())
@pytest.mark.parametrize("reads", GROUPS_READS.values(), ids=GROUPS_READS.keys())
def test_random_groups_whose_bytes_change_are_stamped_afresh(tmp_path, reads, edit):
    # A header edit, or sums asked of every HDU: the stale sum is stamped afresh too.
    path = groups_source(tmp_path / "g.fits")
    with vexlo.open(str(path), mode="update") as f:
        reads(f)
        edit(f)
    after = read(path)
    assert checksums_verify(after[0])
    assert after[0].get("OBSERVER") == ("someone" if edit is GROUPS_EDITS["header"] else None)
    assert after[0].data == GROUPS.tobytes()
    assert_groups_read_back(path)
