"""Images that cross HDU lists and files in update mode: builders put into a file object read,
patch and save as the image a file written with them shows; an image kept by a second file is
saved there from what that file holds, not from its source as another writer left it; an array
edit made while a save writes it is saved by the next save; a refused section assignment leaves
nothing behind; an image in two places of one file is patched in both; an array given to `data`
is what the file reads back. Every file is read back by astropy (strictly verified), fitsio and
vexlo."""

import os
import re
import threading
import time

import numpy as np
import pytest

import vexlo
from array_samples import set_in_place
from fits_bytes import card, header_bytes, padded, primary_hdu, with_sums
from fits_read import fitsverify, split
from hooks import needs_hooks, paused_image_reads

fits = pytest.importorskip("astropy.io.fits")
fitsio = pytest.importorskip("fitsio")


def check_file(path, want):
    """HDU k of `path` holds want[k] (None: not looked at) as astropy, fitsio and vexlo read it,
    NaN where want has NaN."""
    with fits.open(path) as hl:
        hl.verify("exception")
        assert len(hl) == len(want)
        for k, a in enumerate(want):
            if a is not None:
                np.testing.assert_array_equal(hl[k].data, a, err_msg=f"astropy HDU {k}")
    with fitsio.FITS(path) as f:
        for k, a in enumerate(want):
            if a is not None:
                np.testing.assert_array_equal(f[k].read(), a, err_msg=f"fitsio HDU {k}")
    with vexlo.open(path) as f:
        assert len(f) == len(want)
        for k, a in enumerate(want):
            if a is not None:
                np.testing.assert_array_equal(f[k].data, a, err_msg=f"vexlo HDU {k}")


def write(path, *arrays):
    vexlo.write(str(path), [vexlo.image(np.asarray(a), primary=k == 0)
                            for k, a in enumerate(arrays)])
    return str(path)


# ---- builders put into a file object ---------------------------------------------------------

ZERO = np.zeros(2, np.int16)

# (builder, the values a file written with it reads back)
BUILDERS = {
    "uint16": (lambda: vexlo.image(np.array([[7484, 60862]], np.uint16), primary=False),
               np.array([[7484, 60862]], np.uint16)),
    "uint32": (lambda: vexlo.image(np.array([[5, 2**32 - 1]], np.uint32), primary=False),
               np.array([[5, 2**32 - 1]], np.uint32)),
    "uint64": (lambda: vexlo.image(np.array([[5, 2**40]], np.uint64), primary=False),
               np.array([[5, 2**40]], np.uint64)),
    "int8": (lambda: vexlo.image(np.array([[-100, 100]], np.int8), primary=False),
             np.array([[-100, 100]], np.int8)),
    "scaled by cards": (lambda: vexlo.image(np.array([[1, 2]], np.int16),
                                            {"BSCALE": 2.0, "BZERO": 10.0}, primary=False),
                        np.array([[12.0, 14.0]], np.float32)),
    "blank": (lambda: vexlo.image(np.array([[-32768, 4]], np.int16), {"BLANK": -32768},
                                  primary=False),
              np.array([[np.nan, 4.0]], np.float32)),
}


def put(f, how, builder):
    if how == "append":
        f.append(builder)
    elif how == "insert":
        f.insert(1, builder)
    else:
        f.append(vexlo.image(np.ones(3, np.int32), primary=False))
        f[1] = builder


@pytest.mark.parametrize("how", ["append", "insert", "replace"])
@pytest.mark.parametrize("kind", sorted(BUILDERS))
def test_a_builder_put_into_a_handle_is_the_image_it_describes(tmp_path, kind, how):
    make, values = BUILDERS[kind]
    p = write(tmp_path / "a.fits", ZERO)
    f = vexlo.open(p, mode="update")
    put(f, how, make())
    np.testing.assert_array_equal(f[1].data, values)
    assert f[1].data.dtype == values.dtype
    f.flush()
    np.testing.assert_array_equal(f[1].data, values)
    # A patch and an edit of the array are written through the builder's own scaling (6 is a
    # value every one of them stores exactly).
    patched = values.copy()
    patched[0, 0] = 6
    f[1].section[0, 0] = 6
    np.testing.assert_array_equal(f[1].data, patched)
    f.close()
    check_file(p, [ZERO, patched])


@pytest.mark.parametrize("kind", sorted(BUILDERS))
def test_a_builder_unchanged_is_saved_as_written(tmp_path, kind):
    make, values = BUILDERS[kind]
    direct = str(tmp_path / "direct.fits")
    vexlo.write(direct, [vexlo.image(ZERO), make()])
    p = write(tmp_path / "a.fits", ZERO)
    with vexlo.open(p, mode="update") as f:
        f.append(make())
        f[1].data  # looked at, not changed
    with open(direct, "rb") as a, open(p, "rb") as b:
        assert a.read() == b.read()


def test_an_array_edit_of_a_builder_image_is_saved(tmp_path):
    p = write(tmp_path / "a.fits", ZERO)
    with vexlo.open(p, mode="update") as f:
        f.append(vexlo.image(np.array([7484, 60862], np.uint16), primary=False))
        f[1].data[1] = 9
    check_file(p, [ZERO, np.array([7484, 9], np.uint16)])


def test_a_builder_in_a_file_object_made_in_memory(tmp_path):
    f = vexlo.FitsFile()
    f.append(vexlo.image(ZERO))
    f.append(BUILDERS["uint16"][0]())
    np.testing.assert_array_equal(f[1].data, BUILDERS["uint16"][1])
    q = str(tmp_path / "q.fits")
    f.writeto(q)
    check_file(q, [ZERO, BUILDERS["uint16"][1]])


@pytest.mark.parametrize("patch", [True, False], ids=["patched", "unchanged"])
def test_a_file_object_made_in_memory_shows_the_file_its_writeto_wrote(tmp_path, patch):
    """A scaled tile-compressed builder patched with a value its scaling stores is written from
    its decoded pixels; the file object then shows the header written, as an update handle
    does after its rewrite, and writes the same again. One left unchanged stays compressed,
    its scaling shown as it was."""
    f = vexlo.FitsFile()
    f.append(vexlo.compressed_image(np.array([[1, 2], [3, 4]], np.int16),
                                    header={"BSCALE": 2.0, "BZERO": 10.0}))
    if patch:
        f[0].section[0, 0] = 6
    q, r = str(tmp_path / "q.fits"), str(tmp_path / "r.fits")
    f.writeto(q)
    want = np.array([[6.0 if patch else 12.0, 14.0], [16.0, 18.0]])
    with vexlo.open(q) as back:
        stored = {k: back[1].header.get(k) for k in ("BITPIX", "BSCALE", "BZERO")}
    assert len(f) == 2
    assert {k: f[1].header.get(k) for k in ("BITPIX", "BSCALE", "BZERO")} == stored
    if not patch:
        assert stored == {"BITPIX": 16, "BSCALE": 2.0, "BZERO": 10.0}
    np.testing.assert_array_equal(f[1].data, want)
    f.writeto(r)
    check_file(q, [None, want])
    check_file(r, [None, want])


def test_a_tile_compressed_builder_put_into_a_handle_is_a_compressed_image(tmp_path):
    values = np.arange(6, dtype=np.int16).reshape(2, 3)
    p = write(tmp_path / "a.fits", ZERO)
    f = vexlo.open(p, mode="update")
    f.append(vexlo.compressed_image(values))
    assert type(f[1]).__name__ == "ImageHdu"
    np.testing.assert_array_equal(f[1].data, values)
    f.flush()
    np.testing.assert_array_equal(f[1].data, values)
    f[0].header["SEEN"] = 1
    f.close()
    check_file(p, [ZERO, values])
    # Saved again by the rewrite, still compressed.
    with fits.open(p) as hl:
        assert isinstance(hl[1], fits.CompImageHDU) and hl[0].header["SEEN"] == 1


def test_an_image_object_made_with_scaling_cards_holds_its_values(tmp_path):
    hdu = vexlo.ImageHdu(np.array([[1, 2]], np.int16), {"BSCALE": 2, "BZERO": 10, "X": 1})
    assert "BSCALE" not in hdu.header and "BZERO" not in hdu.header
    p = write(tmp_path / "a.fits", ZERO)
    with vexlo.open(p, mode="update") as f:
        f.append(hdu)
        np.testing.assert_array_equal(f[1].data, [[1, 2]])
    check_file(p, [ZERO, np.array([[1, 2]], np.int16)])


# A table builder in a file object is the table a reopened file shows: its columns and rows.
TABLE_BUILDERS = {
    "bintable": lambda: vexlo.bintable({"a": np.arange(3, dtype=np.int32),
                                        "b": np.array([1.5, 2.5, 3.5])}),
    "ascii_table": lambda: vexlo.ascii_table({"a": np.arange(3, dtype=np.int32),
                                              "b": np.array([1.5, 2.5, 3.5])}),
}


def shown_table(t):
    return t.column_names, t.n_rows, [np.asarray(t[name]).tolist() for name in t.column_names]


@pytest.mark.parametrize("holder", ["new file object", "update handle"])
@pytest.mark.parametrize("kind", sorted(TABLE_BUILDERS))
def test_a_table_builder_in_a_file_object_shows_its_columns(tmp_path, kind, holder):
    direct = str(tmp_path / "direct.fits")
    vexlo.write(direct, [vexlo.image(ZERO), TABLE_BUILDERS[kind]()])
    with vexlo.open(direct) as f:
        want = shown_table(f[1])
    assert want[0] == ["a", "b"] and want[1] == 3
    p = str(tmp_path / "a.fits")
    if holder == "update handle":
        write(p, ZERO)
        f = vexlo.open(p, mode="update")
    else:
        f = vexlo.FitsFile()
        f.append(vexlo.image(ZERO))
    f.append(TABLE_BUILDERS[kind]())
    assert shown_table(f[1]) == want
    if holder == "update handle":
        f.flush()
    else:
        f.writeto(p)
    assert shown_table(f[1]) == want
    f.close()
    with vexlo.open(p) as g:
        assert shown_table(g[1]) == want
    with open(direct, "rb") as a, open(p, "rb") as b:
        assert a.read() == b.read()
    with fits.open(p) as hl:
        hl.verify("exception")
        assert hl[1].data["a"].tolist() == [0, 1, 2]
    assert fitsio.read(p, ext=1)["b"].tolist() == [1.5, 2.5, 3.5]


# A tile-compressed image put first is written as `vexlo.write` writes it: behind an empty
# primary HDU, kept compressed, never decoded into the primary.
COMPRESSED = np.arange(64 * 64, dtype=np.int32).reshape(64, 64) % 7


def first_compressed(tmp_path, how):
    """A file object whose first HDU is a tile-compressed image, put there `how`, and the
    path its save writes."""
    p = str(tmp_path / "a.fits")
    if how == "new file object":
        f = vexlo.FitsFile()
        f.append(vexlo.compressed_image(COMPRESSED))
        return f, p
    if how == "inserted read HDU":
        src = str(tmp_path / "src.fits")
        vexlo.write(src, [vexlo.compressed_image(COMPRESSED)])
        write(p, ZERO)
        f = vexlo.open(p, mode="update")
        f.insert(0, vexlo.open(src)[1])
        del f[1]
        return f, p
    write(p, ZERO)
    f = vexlo.open(p, mode="update")
    f[0] = vexlo.compressed_image(COMPRESSED)
    return f, p


@pytest.mark.parametrize("how", ["new file object", "inserted read HDU", "replaced primary"])
def test_a_compressed_image_first_is_written_as_write_writes_it(tmp_path, how):
    direct = str(tmp_path / "direct.fits")
    vexlo.write(direct, [vexlo.compressed_image(COMPRESSED)])
    f, p = first_compressed(tmp_path, how)
    np.testing.assert_array_equal(f[0].data, COMPRESSED)
    if how == "new file object":
        f.writeto(p)
    f.close()
    assert os.path.getsize(p) == os.path.getsize(direct)
    check_file(p, [None, COMPRESSED])
    with fits.open(p) as hl:
        assert hl[0].header["NAXIS"] == 0
        assert isinstance(hl[1], fits.CompImageHDU)
    with vexlo.open(p) as g:
        assert g[0].header["NAXIS"] == 0


# ---- an image kept by a second file ----------------------------------------------------------

@pytest.mark.parametrize("read_first", [False, True])
def test_a_second_file_keeps_the_image_it_saved(tmp_path, read_first):
    p = write(tmp_path / "p.fits", np.zeros(4, np.int16))
    q = write(tmp_path / "q.fits", np.ones(1, np.int16))
    f = vexlo.open(p, mode="update")
    g = vexlo.open(q, mode="update")
    if read_first:
        f[0].data
    g.append(f[0])
    g.flush()
    # Another writer patches the source file afterwards.
    with vexlo.open(p, mode="update") as f2:
        f2[0].section[0] = 7
    g[0].header["X"] = 1
    g.close()
    check_file(q, [np.ones(1, np.int16), np.zeros(4, np.int16)])
    f.close()


def test_a_patch_through_the_source_reaches_the_second_file(tmp_path):
    p = write(tmp_path / "p.fits", np.zeros(4, np.int16))
    q = write(tmp_path / "q.fits", np.ones(1, np.int16))
    f = vexlo.open(p, mode="update")
    g = vexlo.open(q, mode="update")
    g.append(f[0])
    g.flush()
    f[0].section[1] = 3
    f.close()
    g.close()
    want = np.array([0, 3, 0, 0], np.int16)
    check_file(p, [want])
    check_file(q, [np.ones(1, np.int16), want])


# How the source's file object had the image when the second file saved it: not read, read, or
# edited (its array then differs from the source file until the source saves it), scaled too.
REWRITTEN_SOURCE = {
    "unread": (None, {}),
    "read": ("read", {}),
    "edited": ("edit", {}),
    "edited, scaled": ("edit", {"BSCALE": 1.0, "BZERO": 1.0}),
}


@pytest.mark.parametrize("case", REWRITTEN_SOURCE)
def test_a_rewrite_of_the_source_leaves_the_second_file_its_image(tmp_path, case):
    # The source's rewrite moves the image into a new file; a third writer then patches it
    # there: the second file, saving again, still holds what it saved, never the patched pixels.
    look, cards = REWRITTEN_SOURCE[case]
    p = str(tmp_path / "p.fits")
    vexlo.write(p, [vexlo.image(np.zeros(2, np.int16)),
                    vexlo.image(np.arange(6, dtype=np.int16), cards, primary=False)])
    q = write(tmp_path / "q.fits", np.ones(1, np.int16))
    f = vexlo.open(p, mode="update")
    g = vexlo.open(q, mode="update")
    if look == "read":
        f[1].data
    elif look == "edit":
        f[1].data[5] = 50
    g.append(f[1])
    g.flush()
    f[0].header["X"] = 1
    f.flush()
    with vexlo.open(p, mode="update") as third:
        third[1].section[0:3] = 77
    g[0].header["Y"] = 1
    g.close()
    f.close()
    kept = np.arange(6) + (1 if cards else 0)  # the values read are physical ones
    if look == "edit":
        kept[5] = 50
    check_file(q, [np.ones(1, np.int16), kept])
    check_file(p, [np.zeros(2, np.int16), np.concatenate([[77, 77, 77], kept[3:]])])


# ---- another writer changes the file an image was taken from ------------------------------------

SRC_IMAGE = np.arange(12, dtype=np.int16).reshape(3, 4)

# The image the source holds: its cards, and whether it is tile-compressed.
TAKEN_KINDS = {
    "plain": ({}, False),
    "scaled": ({"BSCALE": 2.0, "BZERO": 10.0}, False),
    "blank": ({"BLANK": -1}, False),
    "compressed": ({}, True),
}


def source_file(path, kind):
    cards, compressed = TAKEN_KINDS[kind]
    hdu = (vexlo.compressed_image(SRC_IMAGE, header=cards) if compressed
           else vexlo.image(SRC_IMAGE, cards, primary=False))
    vexlo.write(str(path), [vexlo.image(np.zeros(2, np.int16)), hdu])


def source_values(kind):
    """The values a read of the source's image of `kind` gives."""
    cards = TAKEN_KINDS[kind][0]
    if kind == "blank":
        return np.where(SRC_IMAGE == -1, np.nan, SRC_IMAGE)
    return SRC_IMAGE * cards.get("BSCALE", 1) + cards.get("BZERO", 0)


# The physical value another writer puts at [0, 0]: stored exactly by every kind's scaling.
OTHER_VALUE = 100


def third_handle_patch(path):
    with vexlo.open(str(path), mode="update") as third:
        third[1].section[0, 0] = OTHER_VALUE
        if third[1].header.get("ZIMAGE") or "ZBITPIX" in third[1].header:
            third[1].data[0, 0] = OTHER_VALUE


def astropy_patch(path):
    with fits.open(path, mode="update", scale_back=True) as hl:
        hl[1].data[0, 0] = OTHER_VALUE


def raw_rewrite_in_place(path):
    """Another process's new content for the file (written by astropy beside it) written over
    the old bytes of the same file, its times put back: where the length stays, only the
    change time tells."""
    new = str(path) + ".new"
    with fits.open(path, memmap=False, scale_back=True) as hl:
        hl[1].data[0, 0] = OTHER_VALUE
        hl.writeto(new)
    st = os.stat(path)
    with open(new, "rb") as fh:
        body = fh.read()
    os.remove(new)
    with open(path, "r+b") as fh:
        fh.write(body)
        fh.truncate(len(body))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


OTHER_WRITERS = {
    "third handle": third_handle_patch,
    "astropy update mode": astropy_patch,
    "raw rewrite, times put back": raw_rewrite_in_place,
}


def settle():
    time.sleep(0.03)


def assert_every_save_refused(fb, b, before_b, changed, tmp_path):
    """Every save of `fb` (its file `b`, holding an image taken from a changed file) refuses
    with `changed`, writes no copy, and leaves `b` as it was: an int16 pair of ones."""
    with pytest.raises(vexlo.FitsError, match=changed):
        fb.flush()
    with pytest.raises(vexlo.FitsError, match=changed):
        fb.writeto(str(tmp_path / "copy.fits"))
    assert not (tmp_path / "copy.fits").exists()
    with pytest.raises(vexlo.FitsError, match=changed):
        fb.close()
    assert b.read_bytes() == before_b
    check_file(str(b), [np.ones(2, np.int16)])


@pytest.mark.parametrize("writer", OTHER_WRITERS.values(), ids=OTHER_WRITERS.keys())
@pytest.mark.parametrize("source", ["update", "readonly"])
@pytest.mark.parametrize("kind", TAKEN_KINDS)
def test_an_image_taken_from_a_file_another_writer_changed_is_refused(tmp_path, kind, source,
                                                                       writer):
    """An image put into a second file object, unread, after which another writer changes its
    source in place: reading it, and every save of the second file that would copy its stored
    bytes, refuse with a FitsError naming the source; the second file stays as it was, and the
    source as the other writer left it."""
    a, b = tmp_path / "a.fits", tmp_path / "b.fits"
    source_file(a, kind)
    write(b, np.ones(2, np.int16))
    before_b = b.read_bytes()
    settle()
    fa = vexlo.open(str(a), mode=source)
    fb = vexlo.open(str(b), mode="update")
    # A section made before the image was taken reads it as taken too.
    early = fa[1].section
    fb.append(fa[1])
    settle()
    inode = os.stat(a).st_ino
    writer(a)
    want = source_values(kind)
    with vexlo.open(str(a)) as check:
        assert check[1].data[0, 0] == OTHER_VALUE
        np.testing.assert_array_equal(check[1].data.ravel()[1:], want.ravel()[1:])
    if os.stat(a).st_ino != inode:
        # A writer that put a new file in place left the one taken from as it was: the
        # second file saves the image as taken.
        fb.close()
        check_file(str(b), [np.ones(2, np.int16), want])
        fa.close()
        return
    changed = f"{a} was changed by another writer"
    with pytest.raises(vexlo.FitsError, match=changed):
        fb[1].section[0:1, 0:2]
    with pytest.raises(vexlo.FitsError, match=changed):
        early[0:1, 0:2]
    with pytest.raises(vexlo.FitsError, match=changed):
        fb[1].data
    assert_every_save_refused(fb, b, before_b, changed, tmp_path)
    fa.close()


@pytest.mark.parametrize("how", ["append", "insert"])
@pytest.mark.parametrize("kind", TAKEN_KINDS)
def test_an_image_put_again_into_its_own_file_object_is_not_taken(tmp_path, kind, how):
    """An image of a file object's own file put into it a second time is taken from no other
    file, even one whose place holds no binding (a tile-compressed one): after another writer
    appended to the file, the refused rewrite offers writeto, the image reads as the file holds
    it, and writeto saves it in both places."""
    a = tmp_path / "a.fits"
    source_file(a, kind)
    settle()
    f = vexlo.open(str(a), mode="update")
    if how == "append":
        f.append(f[1])
    else:
        f.insert(1, f[1])
    vexlo.append(str(a), np.ones(3, np.uint8))
    with pytest.raises(vexlo.FitsError, match=r"\(writeto can still save them elsewhere\)"):
        f.flush()
    want = source_values(kind)
    np.testing.assert_array_equal(f[2].data, want)
    copy = str(tmp_path / "copy.fits")
    f.writeto(copy)
    check_file(copy, [np.zeros(2, np.int16), want, want])
    with pytest.raises(vexlo.FitsError, match="were not saved to it"):
        f.close()
    check_file(str(a), [np.zeros(2, np.int16), want, np.ones(3, np.uint8)])


# An image whose stored bytes a read of its pixels takes in several chunks (1 MiB of int16).
LARGE_IMAGE = (np.arange(512 * 1024, dtype=np.int32) % 30011).astype(np.int16).reshape(512, 1024)


@needs_hooks
@pytest.mark.parametrize("source", ["update", "readonly"])
@pytest.mark.parametrize("cards", [{}, {"BSCALE": 2.0, "BZERO": 10.0}], ids=["plain", "scaled"])
def test_a_taken_image_whose_source_changes_while_its_pixels_are_read_is_refused(tmp_path, cards,
                                                                                  source):
    """An image taken from `a` into the file object of `b`, whose pixels are being read when
    another writer changes the rest of them in `a` in place (the read paused after its first
    chunk): the read raises the taken file's refusal rather than handing out an array half old
    and half new, keeps nothing of it, and `b` saves nothing of it."""
    a, b = tmp_path / "a.fits", tmp_path / "b.fits"
    vexlo.write(str(a), [vexlo.image(np.zeros(2, np.int16)),
                         vexlo.image(LARGE_IMAGE, cards, primary=False)])
    write(b, np.ones(2, np.int16))
    before_b = b.read_bytes()
    with fits.open(a) as hl:
        start = hl[1].fileinfo()["datLoc"]
    fa = vexlo.open(str(a), mode=source)
    fb = vexlo.open(str(b), mode="update")
    fb.append(fa[1])
    settle()
    pauses = []

    def other_writer(done, length):
        pauses.append((done, length))
        if len(pauses) > 1:
            return
        # Every stored byte not read yet turned into another, the file's length kept.
        with open(a, "r+b") as fh:
            fh.seek(start + done)
            rest = fh.read(length - done)
            fh.seek(start + done)
            fh.write(bytes(x ^ 0xFF for x in rest))

    changed = f"{a} was changed by another writer since an HDU was taken from it"
    with paused_image_reads(other_writer):
        with pytest.raises(vexlo.FitsError, match=changed):
            fb[1].data
    # The pause came between two chunks of this image's read.
    done, length = pauses[0]
    assert length == LARGE_IMAGE.nbytes and 0 < done < length and len(pauses) > 1, pauses
    # Nothing of the torn read is kept: the next read and every save refuse alike.
    with pytest.raises(vexlo.FitsError, match=changed):
        fb[1].data
    assert_every_save_refused(fb, b, before_b, changed, tmp_path)
    fa.close()


@pytest.mark.parametrize("read", [False, True], ids=["unread", "read"])
@pytest.mark.parametrize("refused", ["source", "taker"])
def test_a_refused_rewrite_offers_writeto_only_while_writeto_can_save(tmp_path, refused, read):
    """An image of `a` put into the file object of `b`, then another writer appends to `a`
    (and, for the taker's own save to be refused, to `b`): the refused rewrite of the file
    object `refused` names offers writeto only where writeto saves, which needs the image's
    array in memory, as its stored bytes lie in the changed `a`."""
    pixels = np.arange(12, dtype=np.int16).reshape(3, 4)
    a, b = write(tmp_path / "a.fits", pixels), write(tmp_path / "b.fits", ZERO)
    fa = vexlo.open(a, mode="update")
    fb = vexlo.open(b, mode="update")
    fb.append(fa[0])
    if read:
        fa[0].data
    vexlo.append(a, np.ones(3, np.uint8))
    handle = fa if refused == "source" else fb
    if refused == "taker":
        vexlo.append(b, np.ones(3, np.uint8))
    handle[0].header["MINE"] = 1
    with pytest.raises(vexlo.FitsError) as info:
        handle.flush()
    text = str(info.value)
    assert "were not saved to it" in text
    assert ("(writeto can still save them elsewhere)" in text) == read, text
    copy = str(tmp_path / "copy.fits")
    changed = f"{a} was changed by another writer"
    if read:
        handle.writeto(copy)
        check_file(copy, [pixels] if refused == "source" else [ZERO, pixels])
    else:
        with pytest.raises(vexlo.FitsError, match=changed):
            handle.writeto(copy)
        assert not os.path.exists(copy)
    with pytest.raises(vexlo.FitsError, match="were not saved to it"):
        handle.close()
    if refused == "taker":
        fa.close()
    elif read:
        fb.close()
        check_file(b, [ZERO, pixels])
    else:
        with pytest.raises(vexlo.FitsError, match=changed):
            fb.close()


@pytest.mark.parametrize("kind", TAKEN_KINDS)
def test_an_image_taken_from_a_file_changed_only_by_its_own_handle_is_saved(tmp_path, kind):
    """The source's own patches and rewrite are no other writer's: the second file saves the
    image as its source holds it."""
    a, b = tmp_path / "a.fits", tmp_path / "b.fits"
    source_file(a, kind)
    write(b, np.ones(2, np.int16))
    fa = vexlo.open(str(a), mode="update")
    fb = vexlo.open(str(b), mode="update")
    fb.append(fa[1])
    settle()
    if not TAKEN_KINDS[kind][1]:
        fa[1].section[0, 1] = 50
    fa[0].header["X"] = 1
    fa.flush()
    settle()
    shown = np.array(fb[1].data)
    fb.close()
    fa.close()
    check_file(str(b), [np.ones(2, np.int16), shown])
    with vexlo.open(str(a)) as check:
        np.testing.assert_array_equal(check[1].data, shown)


# What another writer does to the second file's status (its content left as it was).
STATUS_CHANGES = {
    "touch": lambda p: os.utime(p),
    "chmod": lambda p: os.chmod(p, 0o640),
}


@pytest.mark.parametrize("change", STATUS_CHANGES.values(), ids=STATUS_CHANGES.keys())
@pytest.mark.parametrize("read", [False, True], ids=["unread", "read"])
@pytest.mark.parametrize("origin", ["file", "builder"])
@pytest.mark.parametrize("kind", TAKEN_KINDS)
def test_a_file_object_whose_image_another_took_and_saved_took_nothing_from_that_file(
        tmp_path, kind, origin, read, change):
    """An image of a file object's own (read from its file, or a builder put into it) that a
    second file object took, read or not, and rewrote into its own file: another writer's
    change of that second file is nothing to the first, which took nothing from it, and whose
    save writes the image as it holds it."""
    a, b = tmp_path / "a.fits", tmp_path / "b.fits"
    want = source_values(kind)
    if origin == "file":
        source_file(a, kind)
    else:
        write(a, ZERO)
    write(b, ZERO)
    fa = vexlo.open(str(a), mode="update")
    if origin == "builder":
        cards, compressed = TAKEN_KINDS[kind]
        fa.append(vexlo.compressed_image(SRC_IMAGE, header=cards) if compressed
                  else vexlo.image(SRC_IMAGE, cards, primary=False))
    fb = vexlo.open(str(b), mode="update")
    fb.append(fa[1])
    if read:
        np.testing.assert_array_equal(fb[1].data, want)
    fb[0].header["GROW"] = 1
    fb.flush()
    settle()
    change(str(b))
    fa[0].header["MINE"] = 2
    fa.flush()
    fa.close()
    fb.close()
    for path, key in [(a, "MINE"), (b, "GROW")]:
        check_file(str(path), [ZERO, want])
        with fits.open(path) as hl:
            assert key in hl[0].header
            assert isinstance(hl[1], fits.CompImageHDU) == TAKEN_KINDS[kind][1]


@pytest.mark.parametrize("read", [False, True], ids=["unread", "read"])
def test_a_tile_compressed_image_one_file_object_alone_took_moves_into_its_file(tmp_path, read):
    """A tile-compressed image of a file opened read-only, taken into one file object only,
    which rewrote it into its own file: its tiles are that file's from then on, so another
    writer's later touch of the file it came from is nothing to the object's saves."""
    s, t = tmp_path / "s.fits", tmp_path / "t.fits"
    source_file(s, "compressed")
    write(t, ZERO)
    want = source_values("compressed")
    h = vexlo.open(str(s))[1]
    if read:
        np.testing.assert_array_equal(h.data, want)
    f = vexlo.open(str(t), mode="update")
    f.append(h)
    f.flush()
    settle()
    os.utime(s)
    f[0].header["X"] = 1
    f.flush()
    f.writeto(str(tmp_path / "copy.fits"))
    f.close()
    for path in (t, tmp_path / "copy.fits"):
        check_file(str(path), [ZERO, want])
        with fits.open(path) as hl:
            assert hl[0].header["X"] == 1 and isinstance(hl[1], fits.CompImageHDU)


def descriptors_on(path):
    """What the descriptors of this process open on a file that is or was at `path` lead to
    (Linux): the path, or the path and " (deleted)"."""
    out = []
    for n in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{n}")
        except OSError:
            continue
        if target in (str(path), f"{path} (deleted)"):
            out.append(target)
    return out


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc/self/fd")
@pytest.mark.parametrize("kind", TAKEN_KINDS)
def test_an_image_another_file_object_holds_moves_with_its_own_files_rewrite(tmp_path, kind):
    """An image of a file object's own file that a second file object holds too moves into the
    new file with its file object's rewrite, a tile-compressed one's tiles with it: nothing
    keeps the replaced file open, and the second file object saves it from the new one."""
    a, b = tmp_path / "a.fits", tmp_path / "b.fits"
    source_file(a, kind)
    write(b, ZERO)
    fa = vexlo.open(str(a), mode="update")
    fb = vexlo.open(str(b), mode="update")
    fb.append(fa[1])
    fa[0].header["X"] = 1
    fa.flush()
    assert f"{a} (deleted)" not in descriptors_on(a)
    want = source_values(kind)
    fb.close()
    fa.close()
    check_file(str(b), [ZERO, want])
    check_file(str(a), [ZERO, want])


def test_writeto_of_a_handle_whose_image_another_file_took_refuses_a_changed_source(tmp_path):
    """The source's own writeto copies an image another file object took from it only while no
    other writer changed it there."""
    a = tmp_path / "a.fits"
    source_file(a, "plain")
    b = write(tmp_path / "b.fits", np.ones(2, np.int16))
    fa = vexlo.open(str(a), mode="update")
    fb = vexlo.open(b, mode="update")
    fb.append(fa[1])
    settle()
    third_handle_patch(a)
    with pytest.raises(vexlo.FitsError, match=f"{a} was changed by another writer"):
        fa.writeto(str(tmp_path / "copy.fits"))
    assert not (tmp_path / "copy.fits").exists()
    with pytest.raises(vexlo.FitsError, match=f"{a} was changed by another writer"):
        fb.close()
    fa.close()


# ---- an edit while a save writes -------------------------------------------------------------

def flush_editing_when_written(f, path, size, edit, poll=0.0005):
    """`f.flush()` of the file at `path` while another thread calls `edit()` once another file
    in its directory (the save's temporary file) holds `size` bytes, or after 60 s; then a
    second flush and `close()`."""
    directory, saved = os.path.split(path)
    done = threading.Event()

    def edit_when_written():
        deadline = time.monotonic() + 60
        while not done.is_set() and time.monotonic() < deadline:
            for name in os.listdir(directory):
                if name != saved:
                    try:
                        if os.path.getsize(os.path.join(directory, name)) >= size:
                            edit()
                            return
                    except OSError:
                        pass
            time.sleep(poll)
        edit()

    t = threading.Thread(target=edit_when_written)
    t.start()
    f.flush()
    done.set()
    t.join(60)
    assert not t.is_alive()
    f.flush()
    f.close()


def test_an_array_edit_made_while_a_save_writes_is_saved_later(tmp_path):
    p = str(tmp_path / "big.fits")
    vexlo.write(p, [vexlo.image(np.zeros((4096, 4096), np.float32))])  # 64 MiB
    full = os.path.getsize(p)
    f = vexlo.open(p, mode="update")
    a = f[0].data
    f[0].header["EDIT"] = 1
    a[5, 5] = 1
    # Once the temporary file holds the whole image, the save is past encoding it.
    flush_editing_when_written(f, p, full, lambda: a.__setitem__((0, 0), 42))
    with vexlo.open(p) as g:
        assert g[0].data[0, 0] == 42 and g[0].data[5, 5] == 1


def test_an_array_edit_between_two_places_of_an_image_is_saved_to_both(tmp_path):
    # The edit lands while the first place is written (its first pixel already is) and before
    # the second is: the file then holds it in the second place only, and the next save must
    # find the array changed and write it into both.
    p = str(tmp_path / "two.fits")
    vexlo.write(p, [vexlo.image(np.zeros(1, np.int16)),
                    vexlo.image(np.zeros((2048, 4096), np.float32), primary=False)])  # 32 MiB
    half_place = os.path.getsize(p) // 2
    f = vexlo.open(p, mode="update")
    f.append(f[1])
    f.flush()
    a = f[1].data
    f[0].header["EDIT"] = 1
    flush_editing_when_written(f, p, half_place, lambda: a.__setitem__((0, 0), 42),
                               poll=0.0002)
    with vexlo.open(p) as g:
        assert g[1].data[0, 0] == 42 and g[2].data[0, 0] == 42


# ---- a section assignment that raised ----------------------------------------------------------

@pytest.mark.parametrize("value", [1e9, np.nan])
def test_a_refused_section_assignment_leaves_nothing_to_save(tmp_path, value):
    p = str(tmp_path / "s.fits")
    stored = np.arange(4, dtype=np.int16)
    vexlo.write(p, [vexlo.image(stored, {"BSCALE": 0.5, "BZERO": 10})])
    before = open(p, "rb").read()
    f = vexlo.open(p, mode="update")
    d = f[0].data
    with pytest.raises(vexlo.FitsError):
        f[0].section[0] = value
    np.testing.assert_array_equal(d, stored * 0.5 + 10)
    f.close()
    assert open(p, "rb").read() == before


# ---- one image in two places of its file ---------------------------------------------------------

TWO_PLACES = {
    "int16": ({}, np.zeros(3, np.int16), 5),
    "scaled": ({"BSCALE": 2.0, "BZERO": 10.0}, np.zeros(3, np.int16), 20),
    "uint32": ({}, np.zeros(3, np.uint32), 2**32 - 2),
}


@pytest.mark.parametrize("how", ["append", "insert"])
@pytest.mark.parametrize("kind", sorted(TWO_PLACES))
def test_a_patch_reaches_both_places_of_an_image(tmp_path, kind, how):
    cards, values, new = TWO_PLACES[kind]
    p = str(tmp_path / "t.fits")
    vexlo.write(p, [vexlo.image(np.zeros(1, np.int16)),
                    vexlo.image(values, cards, primary=False)])
    f = vexlo.open(p, mode="update")
    x = f[1]
    if how == "append":
        f.append(x)
    else:
        f.insert(1, x)
    f.flush()
    x.section[0] = new
    f.close()
    want = x.data.copy()
    assert want[0] == new
    check_file(p, [np.zeros(1, np.int16), want, want])


# ---- an array given to `data` ---------------------------------------------------------------------

@pytest.mark.parametrize("cards", [{"BSCALE": 0.5, "BZERO": 10}, {"BLANK": 7}])
@pytest.mark.parametrize("dtype", [np.int16, np.int32, np.uint16, np.float32])
def test_an_array_given_to_data_is_what_the_file_reads(tmp_path, cards, dtype):
    p = str(tmp_path / "d.fits")
    vexlo.write(p, [vexlo.image(np.zeros((2, 3), np.int16), cards)])
    new = np.full((2, 3), 7, dtype)
    with vexlo.open(p, mode="update") as f:
        f[0].data = new
        h = f[0].header
        assert "BLANK" not in h and h.get("BSCALE", 1.0) == 1.0
        np.testing.assert_array_equal(f[0].data, new)
    check_file(p, [new])
    with vexlo.open(p) as g:
        assert g[0].data.dtype == new.dtype


@pytest.mark.parametrize("how", ["assigned", "in place"])
def test_a_reshaped_image_patches_where_it_now_lies(tmp_path, how):
    # Same pixel type, new shape: the new file stores it in another layout than it was read in.
    p = str(tmp_path / "r.fits")
    vexlo.write(p, [vexlo.image(np.arange(6, dtype=np.int16).reshape(2, 3))])
    f = vexlo.open(p, mode="update")
    if how == "assigned":
        f[0].data = f[0].data.reshape(3, 2)
    else:
        set_in_place(f[0].data, "shape", (3, 2))
    f.flush()
    f[0].section[2, 1] = 99
    f.close()
    want = np.arange(6, dtype=np.int16).reshape(3, 2)
    want[2, 1] = 99
    check_file(p, [want])


# ---- an HDU dropped from the file object that took it ----------------------------------------

@pytest.mark.parametrize("drop", ["delete", "replace"])
def test_a_file_object_that_dropped_an_image_no_longer_holds_it(tmp_path, drop):
    """Once B deleted or replaced the image it took from A, B is no holder of it: A's header
    of it shows the cards A's file stores after a data assignment, A's edits and another
    writer's touch of B's file leave B nothing to save, and B closes quietly."""
    a = write(tmp_path / "a.fits", ZERO, np.arange(3, dtype=np.int16))
    b = write(tmp_path / "b.fits", ZERO)
    fa = vexlo.open(a, mode="update")
    fb = vexlo.open(b, mode="update")
    fb.append(fa[1])
    if drop == "delete":
        del fb[1]
    else:
        fb[1] = vexlo.image(np.array([9], np.int16), primary=False)
    fb.flush()
    b_saved = open(b, "rb").read()
    b_inode = os.stat(b).st_ino

    fa[1].data = np.array([1, 2**32 - 1, 3], np.uint32)
    fa[0].header["Q"] = 1
    fa.flush()
    with vexlo.open(a) as back:
        stored = back[1].header
        assert (stored["BITPIX"], stored["BZERO"]) == (32, 2**31)
    shown = fa[1].header
    assert (shown["BITPIX"], shown.get("BZERO")) == (32, 2**31)
    # A's edits, and another writer touching B's file, are nothing B has to save.
    fa[1].header["R"] = 2
    fa.flush()
    os.utime(b, (1, 1))
    fb.flush()
    fb.close()
    fa.close()
    assert open(b, "rb").read() == b_saved and os.stat(b).st_ino == b_inode
    check_file(a, [ZERO, np.array([1, 2**32 - 1, 3], np.uint32)])
    check_file(b, [ZERO] if drop == "delete" else [ZERO, np.array([9], np.int16)])


def test_an_image_appended_twice_and_deleted_once_is_still_held(tmp_path):
    # Only the last place of an image in the list lets it go: an edit through the place left
    # is saved by the taking file object.
    a = write(tmp_path / "a.fits", ZERO, np.arange(3, dtype=np.int16))
    b = write(tmp_path / "b.fits", ZERO)
    with vexlo.open(a, mode="update") as fa, vexlo.open(b, mode="update") as fb:
        fb.append(fa[1])
        fb.append(fa[1])
        del fb[1]
        fb.flush()
        fa[1].header["K"] = 5
    with vexlo.open(b) as back:
        assert back[1].header["K"] == 5
    check_file(b, [ZERO, np.arange(3, dtype=np.int16)])


# ---- an HDU of a read-only file put into a file object ----------------------------------------

@pytest.mark.parametrize("read_first", [False, True], ids=["unread", "read"])
def test_an_hdu_of_a_read_only_file_is_the_taking_file_objects_to_edit(tmp_path, read_first):
    """Put into a file object opened for update, an HDU of a file opened read-only takes
    section, array and header edits there, as a builder does; its own file stays as it was."""
    image = np.arange(6, dtype=np.int16).reshape(2, 3)
    a = tmp_path / "a.fits"
    vexlo.write(str(a), [vexlo.image(ZERO), vexlo.image(image, primary=False),
                         vexlo.bintable({"x": np.arange(2, dtype=np.int32)})])
    a_bytes = a.read_bytes()
    b = write(tmp_path / "b.fits", ZERO)
    fa = vexlo.open(str(a))
    if read_first:
        assert not fa[1].data.flags.writeable
    with vexlo.open(b, mode="update") as f:
        f.append(fa[1])
        f.append(fa[2])
        f[1].section[0, 1] = 5
        f[1].data[1, 0] = 4
        f[1].header["K"] = 1
        f[2].header["T"] = "t"
    fa.close()
    assert a.read_bytes() == a_bytes
    want = image.copy()
    want[0, 1] = 5
    want[1, 0] = 4
    check_file(b, [ZERO, want, None])
    with vexlo.open(b) as back:
        assert back[1].header["K"] == 1 and back[2].header["T"] == "t"
        assert back[2].data["x"].tolist() == [0, 1]


@pytest.mark.parametrize("rewritten", [False, True], ids=["as opened", "after a rewrite"])
def test_an_image_taken_from_a_file_appended_to_is_refused_saying_what_was_found(tmp_path,
                                                                                  rewritten):
    """An append leaves the HDU's stored bytes as they were, but the stamp cannot tell an
    append from a change in place: the refusal stands, and says only what was found. It names
    the file by its path, also once a rewrite renamed it into place from a temporary name."""
    a, b = tmp_path / "a.fits", tmp_path / "b.fits"
    write(a, ZERO, np.arange(3, dtype=np.int16))
    write(b, ZERO)
    fa = vexlo.open(str(a), mode="update" if rewritten else "readonly")
    if rewritten:
        fa[0].header["X"] = 1
        fa.flush()
    with vexlo.open(str(b), mode="update") as fb:
        fb.append(fa[1])
        settle()
        vexlo.append(str(a), np.ones(2, np.int16))
        with pytest.raises(vexlo.FitsError) as refused:
            fb[1].data
        message = str(refused.value)
        assert message.startswith(
            f"i/o error: {a} was changed by another writer since an HDU was taken from it; ")
        assert message.endswith("were not read, as they may no longer be the ones taken")
        del fb[1]
    fa.close()
    check_file(str(b), [ZERO])


@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "tile-compressed"])
def test_an_image_whose_source_another_writer_spoiled_is_refused_before_it_is_decoded(
        tmp_path, compressed):
    # The taken file is looked at before its bytes are read or decoded: bytes another writer
    # overwrote are refused as that writer's change, never decoded into another failure.
    a, b = tmp_path / "a.fits", tmp_path / "b.fits"
    image = np.arange(48, dtype=np.int16).reshape(6, 8)
    vexlo.write(str(a), [vexlo.image(ZERO),
                         vexlo.compressed_image(image) if compressed
                         else vexlo.image(image, primary=False)])
    write(b, ZERO)
    fa = vexlo.open(str(a))
    with vexlo.open(str(b), mode="update") as fb:
        fb.append(fa[1])
        settle()
        raw = bytearray(a.read_bytes())
        start = 2880 + raw[2880:].index(b"END" + b" " * 77) // 2880 * 2880 + 2880
        raw[start:] = b"\xff" * (len(raw) - start)
        a.write_bytes(bytes(raw))
        with pytest.raises(vexlo.FitsError, match=f"{a} was changed by another writer"):
            fb[1].data
        del fb[1]
    fa.close()
    check_file(str(b), [ZERO])


@pytest.mark.parametrize("look", ["header", "never", "data"])
def test_writeto_after_another_writer_edited_a_header_in_place_writes_what_is_shown_or_refuses(
        tmp_path, look):
    # Another writer put a card into an image's header in place (the file's length and times
    # kept): the file no longer holds the HDU the file object found there, so its stored
    # pixels are not copied under any header. With its array in memory, writeto writes the
    # header shown over it; otherwise writeto refuses, naming the file, and writes nothing.
    # Never the other writer's card.
    a, q = tmp_path / "a.fits", tmp_path / "q.fits"
    write(a, ZERO, np.arange(3, dtype=np.int16))
    f = vexlo.open(str(a), mode="update")
    if look == "never":
        with vexlo.open(str(a)) as first:
            shown = list(first[1].header.keys())
    else:
        shown = list(f[1].header.keys())
        if look == "data":
            f[1].data
    raw = bytearray(a.read_bytes())
    end = 2880 + raw[2880:].index(b"END" + b" " * 77)
    before = os.stat(a)
    raw[end:end + 160] = b"HISTORY another writer".ljust(80) + b"END".ljust(80)
    a.write_bytes(bytes(raw))
    os.utime(a, ns=(before.st_atime_ns, before.st_mtime_ns))
    if look != "data":
        with pytest.raises(vexlo.FitsError, match=re.escape(str(a)) + " was changed by another "
                           "writer since this file object read it: HDU 1 is no longer there"):
            f.writeto(str(q))
        assert not q.exists()
        return
    f.writeto(str(q))
    f[0].header["Y"] = 0
    with pytest.raises(vexlo.FitsError, match="changed by another writer"):
        f.close()
    assert b"HISTORY another writer" in a.read_bytes()
    with vexlo.open(str(q)) as back:
        assert list(back[1].header.keys()) == shown
        assert "HISTORY" not in back[1].header
    check_file(str(q), [ZERO, np.arange(3, dtype=np.int16)])
    with fits.open(q) as hdus:
        assert "HISTORY" not in hdus[1].header


@pytest.mark.parametrize("saved_first", [False, True], ids=["read", "saved-first"])
@pytest.mark.parametrize("look", ["object", "header", "data"])
def test_an_hdu_another_file_object_saved_with_its_own_sums_is_copied_as_stored(
        tmp_path, look, saved_first):
    """An image held by two file objects shows the sums the other one stamped when it saved
    (no edit of it): the first file object, saving an edit of another HDU, copies the image
    byte for byte as its own file stores it, sums worded by another writer included, rather
    than stamping them afresh for a header it takes as changed; also when its own file holds
    the image as its last rewrite copied it there."""
    a, b = tmp_path / "a.fits", tmp_path / "b.fits"
    image = header_bytes([card("XTENSION", "IMAGE"), card("BITPIX", 16), card("NAXIS", 1),
                          card("NAXIS1", 3), card("PCOUNT", 0), card("GCOUNT", 1)])
    a.write_bytes(primary_hdu()
                  + with_sums(image + padded(np.array([1, 2, 3], ">i2").tobytes()),
                              "summed elsewhere"))
    vexlo.write(str(b), [vexlo.image(np.zeros(2, "i2"))])
    before = split(a.read_bytes())
    with vexlo.open(str(a), mode="update") as fa, vexlo.open(str(b), mode="update") as fb:
        if look == "header":
            fa[1].header["NAXIS1"]
        elif look == "data":
            fa[1].data
        if saved_first:
            fa[0].header["FIRST"] = 1
            fa.flush()
        fb.add_checksums()
        fb.append(fa[1])
        fb.flush()
        # What the other file object stamped is shown, worded as it words it.
        assert fa[1].header["CHECKSUM"] == vexlo.getval(str(b), "CHECKSUM", ext=1)
        fa[0].header["EDITED"] = 1
    after = split(a.read_bytes())
    assert after[0]["EDITED"] == 1
    assert after[1].header_bytes == before[1].header_bytes
    assert after[1].padded == before[1].padded
    fits = pytest.importorskip("astropy.io.fits")
    fitsio = pytest.importorskip("fitsio")
    for path in (a, b):
        with fits.open(path, checksum=True) as hdus:
            hdus.verify("exception")
            assert hdus[1].data.tolist() == [1, 2, 3]
        assert fitsio.read(str(path), ext=1).tolist() == [1, 2, 3]
        with vexlo.open(str(path)) as back:
            assert back[1].data.tolist() == [1, 2, 3]
            assert all(r["checksum_ok"] is not False for r in back.verify_checksums())
        fitsverify(path)
