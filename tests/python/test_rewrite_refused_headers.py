"""A header edit that leaves a table unreadable is refused by every write that would save it
(flush, close, writeto, setval) with the message the reader gives for such a table: the file
stays as it was and, in update mode, the edit stays pending until it is undone."""

import numpy as np
import pytest

import vexlo
from fits_bytes import Col, ascii_table_hdu, bintable_hdu, card, primary_hdu

# ext, keyword, the value that breaks the table, the value it had
EDITS = {
    # A 1J column no longer fits the 10-byte rows of 1I + 1D.
    "bintable-wider-column": (1, "TFORM1", "J", "1I"),
    # Field 2 starting inside field 1.
    "ascii-overlapping-field": (2, "TBCOL2", 2, 4),
}


def source(path):
    table = bintable_hdu([Col("A", "1I", np.array([1, 2, 3], ">i2")),
                          Col("B", "1D", np.array([0.5, 1.5, 2.5], ">f8"))], 3, extname="BIN")
    ascii = ascii_table_hdu([("N", "I3", 3, {}), ("NAME", "A4", 4, {})],
                            ["  1abcd", " 22efgh"], extname="TXT")
    path.write_bytes(primary_hdu() + table + ascii)
    return path


def reader_message(tmp_path, ext, key, value, original):
    """What vexlo says when it reads a file holding the edited header."""
    raw = source(tmp_path / "probe.fits").read_bytes()
    broken = raw.replace(card(key, original).encode(), card(key, value).encode(), 1)
    assert broken != raw
    path = tmp_path / "broken.fits"
    path.write_bytes(broken)
    with pytest.raises(vexlo.FitsError) as e:
        vexlo.open(str(path))[ext]
    return str(e.value)


def check_readable(path):
    with vexlo.open(str(path)) as f:
        np.testing.assert_array_equal(f[1]["A"], [1, 2, 3])
        assert list(f[2]["NAME"]) == ["abcd", "efgh"]
    fitsio = pytest.importorskip("fitsio")
    np.testing.assert_array_equal(fitsio.read(str(path), ext=1)["A"], [1, 2, 3])
    fits = pytest.importorskip("astropy.io.fits")
    with fits.open(str(path)) as hdus:
        hdus.verify("exception")
        assert hdus[2].data["NAME"].tolist() == ["abcd", "efgh"]


def edited(path, ext, key, value, action):
    """`path` opened for update with card `key` of HDU `ext` set to `value`, and the save
    `action` names (writeto-other writes other.fits beside it)."""
    f = vexlo.open(str(path), mode="update")
    f[ext].header[key] = value
    return f, save_call(f, action, path, path.parent / "other.fits")


def save_call(f, action, path, other):
    """The save `action` names, of file object `f` opened on `path`."""
    return {
        "flush": f.flush,
        "close": f.close,
        "writeto-self": lambda: f.writeto(str(path), overwrite=True),
        "writeto-other": lambda: f.writeto(str(other)),
    }[action]


@pytest.mark.parametrize("edit", EDITS.values(), ids=EDITS.keys())
@pytest.mark.parametrize("action", ["flush", "close", "writeto-self", "writeto-other"])
def test_update_mode_refuses_and_keeps_the_edit_pending(tmp_path, edit, action):
    ext, key, value, original = edit
    message = reader_message(tmp_path, ext, key, value, original)
    path = source(tmp_path / "f.fits")
    before = path.read_bytes()
    f, save = edited(path, ext, key, value, action)
    other = tmp_path / "other.fits"
    # Refused again: the edit is still pending. A close is refused once and closes the handle
    # even so, as Python's own files do.
    for _ in range(1 if action == "close" else 2):
        with pytest.raises(vexlo.FitsError) as e:
            save()
        assert str(e.value) == message
        assert path.read_bytes() == before
        assert not other.exists()
        assert sorted(p.name for p in tmp_path.iterdir()) == ["broken.fits", "f.fits",
                                                              "probe.fits"]
    if action == "close":
        assert f.close() is None
        assert path.read_bytes() == before
    assert f[ext].header[key] == value
    f[ext].header[key] = original
    f.close()
    check_readable(path)


@pytest.mark.parametrize("edit", EDITS.values(), ids=EDITS.keys())
def test_setval_refuses_and_leaves_the_file(tmp_path, edit):
    ext, key, value, original = edit
    message = reader_message(tmp_path, ext, key, value, original)
    path = source(tmp_path / "f.fits")
    before = path.read_bytes()
    with pytest.raises(vexlo.FitsError) as e:
        vexlo.setval(str(path), key, value, ext=ext)
    assert str(e.value) == message
    assert path.read_bytes() == before
    check_readable(path)


# A header edit the reader takes, but which no longer describes the table's rows: saved, the
# file would read wrong here and be refused by other readers. Each is refused by the save with
# a FitsError naming the card.
# ext, keyword, the value that breaks the table, the card named, a value that mends it
ROW_EDITS = {
    # 1K -> E: the columns take 28 of the 32 bytes of each row.
    "bintable-narrower-column": (1, "TFORM1", "E", "TFORM1", "1K"),
    # The V and X columns left out of the rows.
    "bintable-fewer-columns": (1, "TFIELDS", 1, "TFIELDS", 3),
    # Six elements in a field of four.
    "bintable-tdim-beyond-repeat": (1, "TDIM3", "(3,2)", "TDIM3", "(2,2)"),
    # The heap starting past the end of the data.
    "bintable-theap-beyond-data": (1, "THEAP", 200, "THEAP", 96),
    # The 4-character field moved one byte past the end of its 7-byte rows.
    "ascii-field-beyond-row": (2, "TBCOL2", 5, "TBCOL2", 4),
}

IDS = np.array([1, 2, 3], ">i8")
XS = np.array([0.5, 1.5, 2.5], ">f8")
VS = np.arange(12, dtype=">f4").reshape(3, 4)


def rows_source(path):
    # 32-byte rows (1K, 1D, 4E) and a heap of 8 bytes; the ASCII table as in source().
    table = bintable_hdu([Col("ID", "1K", IDS), Col("X", "1D", XS), Col("V", "4E", VS)], 3,
                         heap=bytes(8), extname="BIN")
    ascii = ascii_table_hdu([("N", "I3", 3, {}), ("NAME", "A4", 4, {})],
                            ["  1abcd", " 22efgh"], extname="TXT")
    path.write_bytes(primary_hdu() + table + ascii)
    return path


def check_rows(path, renamed="ID", ids=IDS):
    """The saved file reads the source's values in vexlo, fitsio and astropy."""
    with vexlo.open(str(path)) as f:
        np.testing.assert_array_equal(f[1][renamed], ids)
        np.testing.assert_array_equal(f[1]["X"], XS)
        np.testing.assert_array_equal(np.reshape(f[1]["V"], (3, -1)), VS)
        np.testing.assert_array_equal(f[2]["N"], [1, 22])
        assert list(f[2]["NAME"]) == ["abcd", "efgh"]
    fitsio = pytest.importorskip("fitsio")
    rows = fitsio.read(str(path), ext=1)
    np.testing.assert_array_equal(rows[renamed], ids)
    np.testing.assert_array_equal(rows["X"], XS)
    np.testing.assert_array_equal(np.reshape(rows["V"], (3, -1)), VS)
    assert [s.strip() for s in fitsio.read(str(path), ext=2)["NAME"]] == ["abcd", "efgh"]
    fits = pytest.importorskip("astropy.io.fits")
    with fits.open(str(path)) as hdus:
        hdus.verify("exception")
        np.testing.assert_array_equal(hdus[1].data[renamed], ids)
        np.testing.assert_array_equal(np.reshape(hdus[1].data["V"], (3, -1)), VS)
        assert hdus[2].data["NAME"].tolist() == ["abcd", "efgh"]


@pytest.mark.parametrize("edit", ROW_EDITS.values(), ids=ROW_EDITS.keys())
@pytest.mark.parametrize("action", ["flush", "close", "writeto-self", "writeto-other"])
def test_columns_that_no_longer_describe_the_rows_are_refused(tmp_path, edit, action):
    ext, key, value, named, mended = edit
    path = rows_source(tmp_path / "f.fits")
    before = path.read_bytes()
    f, save = edited(path, ext, key, value, action)
    other = tmp_path / "other.fits"
    # Refused again: the edit is still pending. A close is refused once and closes the handle.
    for _ in range(1 if action == "close" else 2):
        with pytest.raises(vexlo.FitsError, match=f"\\b{named}\\b"):
            save()
        assert path.read_bytes() == before
        assert [p.name for p in tmp_path.iterdir()] == ["f.fits"]
    if action == "close":
        assert f.close() is None
        assert path.read_bytes() == before
    assert f[ext].header[key] == value
    f[ext].header[key] = mended
    if action == "writeto-other":
        f.writeto(str(other))
        check_rows(other)
        f.close()
    else:
        f.close()
        check_rows(path)


@pytest.mark.parametrize("edit", ROW_EDITS.values(), ids=ROW_EDITS.keys())
def test_setval_refuses_columns_that_no_longer_describe_the_rows(tmp_path, edit):
    ext, key, value, named, _ = edit
    path = rows_source(tmp_path / "f.fits")
    before = path.read_bytes()
    with pytest.raises(vexlo.FitsError, match=f"\\b{named}\\b"):
        vexlo.setval(str(path), key, value, ext=ext)
    assert path.read_bytes() == before
    check_rows(path)


def test_in_memory_file_refuses_a_narrower_column(tmp_path):
    f = vexlo.FitsFile()
    f.append(vexlo.bintable({"ID": IDS.astype(np.int64), "X": XS.astype(np.float64)}))
    f[0].header["TFORM1"] = "J"
    with pytest.raises(vexlo.FitsError, match=r"\bTFORM1\b"):
        f.writeto(str(tmp_path / "m.fits"))
    assert list(tmp_path.iterdir()) == []


# Column edits that keep the rows described are saved as ever.
@pytest.mark.parametrize("key, value, renamed, ids", [
    ("TTYPE1", "NUMBER", "NUMBER", IDS),
    # The same 8 bytes of each row read as doubles.
    ("TFORM1", "D", "ID", IDS.view(">f8")),
    ("TDIM3", "(2,2)", "ID", IDS),
])
def test_column_edits_that_keep_the_rows_are_saved(tmp_path, key, value, renamed, ids):
    path = rows_source(tmp_path / "f.fits")
    with vexlo.open(str(path), mode="update") as f:
        f[1].header[key] = value
    with vexlo.open(str(path)) as f:
        assert f[1].header[key] == value
    check_rows(path, renamed, ids)
