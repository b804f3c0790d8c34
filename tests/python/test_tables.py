"""vexlo.BinTable and vexlo.AsciiTable: column forms, row dicts, the record array, indexing
rules, error texts and the repr, on hand-built files and on files from another writer."""

import json
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import vexlo
from fits_bytes import Col, ascii_table_hdu, bintable_hdu, card, write_file
from hooks import split_passes  # noqa: F401  (a fixture)

DATA = Path(__file__).resolve().parent.parent / "data"


def open_table(path, index=1):
    return vexlo.open(str(path))[index]


def bintable(tmp_path, cols, nrows, **kw):
    return open_table(write_file(tmp_path / "t.fits", bintable_hdu(cols, nrows, **kw)))


def ascii_table(tmp_path, fields, rows, **kw):
    return open_table(write_file(tmp_path / "a.fits", ascii_table_hdu(fields, rows, **kw)))


def be(values, dtype):
    return np.asarray(values, dtype=np.dtype(dtype).newbyteorder(">"))


def strings(values, width):
    return np.array([v.encode("ascii").ljust(width, b"\0")[:width] for v in values], f"S{width}")


def is_frozen(array):
    return not array.flags.writeable and not array.flags.aligned


# --- Column forms -------------------------------------------------------------------------------


def test_scalar_columns_are_frozen_arrays_or_lists(tmp_path):
    t = bintable(
        tmp_path,
        [
            Col("L", "L", np.frombuffer(b"TF\0t", "u1")),
            Col("B", "B", be([0, 255, 7, 1], "u1")),
            Col("SB", "B", be([0, 255, 128, 127], "u1"), tzero=-128),
            Col("I", "I", be([-3, 2, 1, 0], "i2")),
            Col("J", "J", be([1, -2, 3, 2**31 - 1], "i4")),
            Col("K", "K", be([2**62, -1, 0, 5], "i8")),
            Col("E", "E", be([0.1, 1.5, -2, 3], "f4")),
            Col("D", "D", be([0.1, 1e300, -2, 3], "f8")),
            Col("S", "J", be([1, 2, 3, -7], "i4"), tscal=0.5, tzero=10.0, tnull=-7),
            Col("A", "6A", strings(["ab  ", "abcdef", "", "x\0\0"], 6)),
        ],
        4,
    )
    assert t.column("L") == [True, False, None, True]
    assert t["A"] == ["ab", "abcdef", "", "x"]
    expected = {
        "B": ("int64", [0, 255, 7, 1]),
        "SB": ("int64", [-128, 127, 0, -1]),
        "I": ("int64", [-3, 2, 1, 0]),
        "J": ("int64", [1, -2, 3, 2**31 - 1]),
        "K": ("int64", [2**62, -1, 0, 5]),
        "E": ("float64", [float(np.float32(0.1)), 1.5, -2, 3]),
        "D": ("float64", [0.1, 1e300, -2, 3]),
    }
    for name, (dtype, values) in expected.items():
        column = t[name]
        assert type(column) is np.ndarray, name
        assert column.dtype == dtype and column.shape == (4,), name
        assert column.tolist() == values, name
        assert is_frozen(column), name
    scaled = t["S"]
    assert scaled.dtype == "float64" and is_frozen(scaled)
    assert scaled[:3].tolist() == [10.5, 11.0, 11.5] and math.isnan(scaled[3])
    assert t.row(0) == {
        "L": True, "B": 0, "SB": -128, "I": -3, "J": 1, "K": 2**62,
        "E": float(np.float32(0.1)), "D": 0.1, "S": 10.5, "A": "ab",
    }
    assert t.row(2)["L"] is None
    assert type(t.row(0)["E"]) is float and type(t.row(0)["B"]) is int


def test_integer_nulls_give_masked_arrays(tmp_path):
    t = bintable(
        tmp_path,
        [
            Col("N", "J", be([5, 6, -1, 8], "i4"), tnull=-1),
            Col("F", "J", be([5, 6, -1, 8], "i4")),
            Col("L", "L", np.frombuffer(b"T\0FT", "u1")),
        ],
        4,
    )
    masked = t["N"]
    assert isinstance(masked, np.ma.MaskedArray) and masked.dtype == "int64"
    assert masked.mask.tolist() == [False, False, True, False]
    assert masked.data.tolist() == [5, 6, 0, 8]
    assert not masked.flags.writeable
    assert type(t["F"]) is np.ndarray and t["F"].tolist() == [5, 6, -1, 8]
    assert t.row(2)["N"] is None and t.row(3)["N"] == 8
    records = t.data
    assert records["N"].tolist() == [5, 6, 0, 8]
    assert records["L"].tolist() == [True, False, False, True]
    assert is_frozen(records)


def test_per_row_columns(tmp_path):
    heap = be([1, 2, 3], "i4").tobytes()
    t = bintable(
        tmp_path,
        [
            Col("V3", "3D", be([[1, 2, 3], [4, 5, 6]], "f8")),
            Col("X12", "12X", np.array([[0b10100000, 0b00010000], [0xFF, 0xF0]], "u1")),
            Col("P", "1PJ", be([[0, 0], [3, 0]], "i4")),
            Col("U", "I", be([-32768, 32767], "i2"), tzero=32768),
            Col("UN", "2I", be([[-32767, 0], [5, 6]], "i2"), tzero=32768, tnull=0),
            Col("C", "2C", be([[1, 2, 3, 4], [5, 6, 7, 8]], "f4")),
            Col("M", "M", be([[1, -1], [0.5, 2]], "f8")),
            Col("L2", "2L", np.frombuffer(b"T\0FF", "u1").reshape(2, 2)),
            Col("J2", "2J", be([[1, -9], [3, 4]], "i4"), tnull=-9),
        ],
        2,
        heap=heap,
    )
    assert [a.tolist() for a in t["V3"]] == [[1, 2, 3], [4, 5, 6]]
    bits = t["X12"]
    assert bits[0].dtype == bool and len(bits[0]) == 12
    assert bits[0].tolist() == [True, False, True] + [False] * 8 + [True]
    assert bits[1].tolist() == [True] * 12
    vla = t["P"]
    assert vla[0].dtype == "int64" and vla[0].tolist() == []
    assert vla[1].tolist() == [1, 2, 3]
    unsigned = t["U"]
    assert [u.dtype for u in unsigned] == [np.uint64, np.uint64]
    assert [u.tolist() for u in unsigned] == [[0], [65535]]
    un = t["UN"]
    assert isinstance(un[1], np.ndarray) and un[1].tolist() == [32773, 32774]
    assert isinstance(un[0], np.ma.MaskedArray) and un[0].dtype == np.uint64
    assert un[0].mask.tolist() == [False, True] and un[0].data.tolist() == [1, 0]
    assert t["C"] == [[(1.0, 2.0), (3.0, 4.0)], [(5.0, 6.0), (7.0, 8.0)]]
    assert t["M"] == [[(1.0, -1.0)], [(0.5, 2.0)]]
    assert t["L2"] == [[True, None], [False, False]]
    j2 = t["J2"]
    assert isinstance(j2[0], np.ma.MaskedArray) and j2[0].mask.tolist() == [False, True]
    assert type(j2[1]) is np.ndarray and j2[1].tolist() == [3, 4]
    # A whole column of per-row entries is a plain list whose arrays stay writable.
    assert type(t["V3"]) is list and t["V3"][0].flags.writeable
    row = t.row(1)
    assert row["V3"].tolist() == [4, 5, 6] and row["P"].tolist() == [1, 2, 3]
    assert row["C"] == [(5.0, 6.0), (7.0, 8.0)]
    records = t.data
    assert records["V3"].dtype == object and records["V3"][1].tolist() == [4, 5, 6]
    assert records["C"][0] == [(1.0, 2.0), (3.0, 4.0)]


def test_tdim_reshapes_rows(tmp_path):
    six = be([[0, 1, 2, 3, 4, 5]], "f4")
    cases = [
        ("(3,2)", (2, 3), list(range(6))),
        ("(4,2)", (6,), list(range(6))),  # more dimensions than elements: stays 1-D
        ("(2,2)", (2, 2), list(range(4))),  # fewer: cut to the first four
        ("(6)", (6,), list(range(6))),
    ]
    for tdim, shape, values in cases:
        t = bintable(tmp_path, [Col("V", "6E", six, tdim=tdim)], 1)
        cell = t["V"][0]
        assert cell.dtype == np.float32 and cell.shape == shape, tdim
        assert cell.ravel().tolist() == values, tdim
    t = bintable(
        tmp_path,
        [
            Col("S2", "10A", strings(["abcdefghij"], 10), tdim="(5,2)"),
            Col("S3", "30A", strings(["aaaaabbbbbcccccdddddeeeeefffff"], 30), tdim="(5,2,3)"),
            Col("I6", "6J", be([[1, 2, 3, 4, 5, -1]], "i4"), tdim="(3,2)", tnull=-1),
        ],
        1,
    )
    assert t["S2"] == [["abcde", "fghij"]]
    s3 = t["S3"][0]
    assert isinstance(s3, np.ndarray) and s3.shape == (3, 2)
    assert s3.tolist() == [["aaaaa", "bbbbb"], ["ccccc", "ddddd"], ["eeeee", "fffff"]]
    masked = t["I6"][0]
    assert isinstance(masked, np.ma.MaskedArray) and masked.shape == (2, 3)
    assert masked.mask.tolist() == [[False, False, False], [False, False, True]]


def test_returned_objects_are_independent(tmp_path):
    t = bintable(
        tmp_path,
        [Col("V", "2J", be([[1, 2], [3, 4]], "i4")), Col("J", "J", be([1, 2], "i4"))],
        2,
    )
    first = t["V"]
    first[0][0] = 99
    first.append("junk")
    assert t["V"][0].tolist() == [1, 2] and len(t["V"]) == 2
    with pytest.raises(ValueError):
        t["J"][0] = 5
    copy = t["J"].copy()
    copy[0] = 5
    assert t["J"].tolist() == [1, 2]
    assert t["J"] is not t["J"]


def test_zero_rows_and_zero_columns(tmp_path):
    t = bintable(
        tmp_path,
        [Col("J", "J", be([], "i4")), Col("A", "4A", np.zeros(0, "S4"))],
        0,
    )
    assert len(t) == 0 and t.n_rows == 0
    assert t.column("J") == [] and t["A"] == [] and t.to_dict() == {"J": [], "A": []}
    assert t[:] == []
    with pytest.raises(IndexError, match=r"^row 0 out of range \(n_rows = 0\)$"):
        t.row(0)
    empty = bintable(tmp_path, [], 3)
    assert empty.column_names == [] and len(empty) == 3
    assert empty.row(1) == {} and empty.to_dict() == {}
    with pytest.raises((IndexError, ValueError)):  # NumPy's own refusal of no arrays
        empty.data


def test_heap_of_a_table_without_rows_is_not_taken_for_the_next_header(tmp_path):
    from fits_images import image_hdu

    table = bintable_hdu([Col("V", "1PB(3)", np.zeros((0, 2), ">i4"))], 0, heap=b"\x07" * 3,
                         extname="EMPTY")
    after = image_hdu(np.arange(3, dtype=">i2"), cards=[card("EXTNAME", "AFTER")])
    path = write_file(tmp_path / "t.fits", table, after)
    f = vexlo.open(path)
    assert len(f) == 3
    assert f["EMPTY"].n_rows == 0 and f["EMPTY"].column("V") == []
    assert f["AFTER"].data.tolist() == [0, 1, 2]
    # As other readers see it.
    fits = pytest.importorskip("astropy.io.fits")
    with fits.open(path) as hdus:
        assert len(hdus) == 3 and hdus["AFTER"].data.tolist() == [0, 1, 2]


def test_duplicate_and_missing_names(tmp_path):
    t = bintable(
        tmp_path,
        [
            Col("X", "J", be([1, 2], "i4")),
            Col("X", "D", be([0.5, 1.5], "f8")),
            Col(None, "J", be([3, 4], "i4")),
            Col(None, "J", be([5, 6], "i4")),
        ],
        2,
    )
    assert t.column_names == ["X", "X", "", ""]
    assert t["X"].dtype == "int64" and t["X"].tolist() == [1, 2]
    assert list(t.to_dict()) == ["X", ""]
    assert t.to_dict()["X"].tolist() == [1, 2] and t.to_dict()[""].tolist() == [3, 4]
    assert t.row(1) == {"X": 1.5, "": 6}


def test_undecodable_tile_compressed_image_fails_when_its_pixels_are_read(tmp_path):
    # The carrier table opens and the image's header is built from it; its tile ("abc" is no
    # gzip stream) fails when the pixels are asked for, whole or in part, each time.
    hdu = bintable_hdu(
        [Col("COMPRESSED_DATA", "1PB", be([[3, 0]], "i4"))],
        1,
        heap=b"abc",
        extra=[
            card("ZIMAGE", True),
            card("ZBITPIX", 16),
            card("ZNAXIS", 1),
            card("ZNAXIS1", 3),
            card("ZCMPTYPE", "GZIP_1"),
        ],
    )
    path = write_file(tmp_path / "t.fits", hdu)
    f = vexlo.open(str(path))
    hdu = f[1]
    assert type(hdu) is vexlo.ImageHdu and hdu.axes == [3]
    reads = [lambda: hdu.data, lambda: hdu.section[1:2], lambda: hdu.section[::2]]
    for read in reads + reads:
        with pytest.raises(vexlo.FitsError, match="tile gzip inflate failed"):
            read()


@pytest.mark.usefixtures("split_passes")
def test_decoding_error_fails_the_reads_that_meet_it(tmp_path):
    path = write_file(
        tmp_path / "bad.fits",
        bintable_hdu(
            [Col("J", "J", be([1, 2, 3], "i4")), Col("L", "L", np.frombuffer(b"TFX", "u1"))], 3
        ),
    )
    t = vexlo.open(str(path))[1]
    for _ in range(2):
        assert t.row(1) == {"J": 2, "L": False}
        for read in (lambda: t["L"], lambda: t.row(2), lambda: t.to_dict()):
            with pytest.raises(vexlo.FitsError, match="BINTABLE col 2: invalid L byte 0x58"):
                read()


@pytest.mark.usefixtures("split_passes")
def test_long_tables_decode_across_row_blocks(tmp_path):
    n = 10_000
    ids = np.arange(n, dtype=">i4")
    ids[9_000] = -5
    logic = np.frombuffer((b"TF" * (n // 2)), "u1").copy()
    logic[4_100] = 0
    t = bintable(
        tmp_path,
        [
            Col("ID", "J", ids, tnull=-5),
            Col("L", "L", logic),
            Col("E", "E", (np.arange(n) / 4).astype(">f4")),
            Col("S", "I", np.arange(n, dtype=">i2"), tscal=2.0, tzero=1.0),
            Col("K", "K", (np.arange(n) * -3).astype(">i8")),
        ],
        n,
    )
    masked = t["ID"]
    assert masked.mask.sum() == 1 and masked.mask[9_000] and masked.data[9_000] == 0
    assert masked.data[9_001] == 9_001 and masked.data[4_095:4_098].tolist() == [4095, 4096, 4097]
    logicals = t["L"]
    assert logicals[4_100] is None and logicals.count(None) == 1
    assert logicals[4_099] is False and logicals[4_101] is False and logicals[9_998] is True
    assert t["E"].tolist() == (np.arange(n) / 4).tolist()
    assert t["S"].tolist() == (np.arange(n) * 2.0 + 1.0).tolist()
    assert t["K"].tolist() == (np.arange(n) * -3).tolist()
    whole = t.to_dict()
    assert whole["ID"].mask.tolist() == masked.mask.tolist()
    for name in ("ID", "E", "S", "K"):
        assert whole[name].tolist() == t[name].tolist()


@pytest.mark.usefixtures("split_passes")
def test_first_failing_column_is_reported(tmp_path):
    # Column 1 fails only in its last row, column 2 already in its first: a whole-table read
    # names column 1, a row the first bad cell it meets.
    n = 5_000
    first = np.full(n, ord("T"), "u1")
    first[-1] = ord("?")
    second = np.full(n, ord("F"), "u1")
    second[0] = ord("!")
    path = write_file(
        tmp_path / "bad.fits",
        bintable_hdu([Col("A", "L", first), Col("B", "L", second)], n),
    )
    t = vexlo.open(str(path))[1]
    for read in (t.to_dict, lambda: t.data, lambda: vexlo.getdata(str(path), 1),
                 lambda: t.row(n - 1)):
        with pytest.raises(vexlo.FitsError, match="BINTABLE col 1: invalid L byte 0x3f"):
            read()
    with pytest.raises(vexlo.FitsError, match="BINTABLE col 2: invalid L byte 0x21"):
        t.row(0)


def claim_rows(hdu, n_rows):
    hdu = bytearray(hdu)
    for key, value in (("NAXIS1", 0), ("NAXIS2", n_rows)):
        at = hdu.find(key.ljust(8).encode() + b"=")
        hdu[at:at + 80] = card(key, value).encode()
    return bytes(hdu)


# Zero-width columns let NAXIS2 claim rows that no byte backs: such a column keeps its one
# value once, so the table costs the same whatever its row count.
ZERO_WIDTH = {
    "0J": (lambda n: claim_rows(bintable_hdu([Col("Z", "0J", np.zeros(0, ">i4"))], 0), n),
           lambda v: isinstance(v, np.ndarray) and v.size == 0),
    "0A": (lambda n: claim_rows(bintable_hdu([Col("Z", "0A", np.zeros(0, "S1"))], 0), n),
           lambda v: v == ""),
    "A0": (lambda n: claim_rows(ascii_table_hdu([("Z", "A0", 0, {})], []), n),
           lambda v: v == ""),
}


@pytest.mark.parametrize("n_rows", [10**12, 10**15])
@pytest.mark.parametrize("form", sorted(ZERO_WIDTH))
def test_zero_width_columns_keep_no_row_storage(tmp_path, form, n_rows):
    make, is_value = ZERO_WIDTH[form]
    path = write_file(tmp_path / "zero.fits", make(n_rows))
    t = vexlo.open(str(path))[1]
    assert len(t) == n_rows and t.column_names == ["Z"]
    assert is_value(t.row(0)["Z"]) and is_value(t.row(-1)["Z"])
    assert f"{n_rows} rows" in repr(t)
    # A list of every row is another matter: it cannot be made.
    with pytest.raises(MemoryError):
        t.column("Z")


CHILD_TABLE_PEAK = """
import resource, sys
import vexlo
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = vexlo.open(sys.argv[1])[1]
print(len(t), (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


@pytest.mark.parametrize("form", sorted(ZERO_WIDTH))
def test_zero_width_table_memory_does_not_follow_its_row_count(tmp_path, form):
    # 10**8 rows of nothing once cost gigabytes; the peak is measured in a fresh process.
    path = write_file(tmp_path / "zero.fits", ZERO_WIDTH[form][0](10**8))
    r = subprocess.run([sys.executable, "-c", CHILD_TABLE_PEAK, str(path)], capture_output=True,
                       text=True, timeout=120,
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, sys.path))))
    assert r.returncode == 0, r.stderr
    rows, peak_mib = map(int, r.stdout.split())
    assert rows == 10**8 and peak_mib < 16


def test_table_without_columns_may_claim_any_row_count(tmp_path):
    hdu = bytearray(bintable_hdu([], 0))
    at = hdu.find(b"NAXIS2  =")
    hdu[at:at + 80] = card("NAXIS2", 10**15).encode()
    t = open_table(write_file(tmp_path / "none.fits", bytes(hdu)))
    assert len(t) == 10**15 and t.column_names == []
    assert t.row(-1) == {}
    assert repr(t) == "BinTable(1000000000000000 rows \u00d7 0 cols)"


# Every call on tables whose rows hold no byte, in a child process: a pass that walked the
# rows would run for days, and the child is given up on long before that.
NO_BYTES_CHILD = """
import json, sys
import vexlo
none, zero_j, zero_e, zero_a, stray, ascii_none = sys.argv[1:]
out = {}
def call(name, f):
    try:
        out[name] = f()
    except Exception as e:
        out[name] = type(e).__name__
call("none", lambda: vexlo.open(none)[1].to_dict())
call("ascii", lambda: vexlo.open(ascii_none)[1].to_dict())
for name, path in (("0J", zero_j), ("0A", zero_a)):
    call(name, lambda: vexlo.open(path)[1].to_dict())
    call(name + " row", lambda: list(vexlo.open(path)[1].row(-1)))
call("diff", lambda: vexlo.diff(zero_j, zero_e, max_diffs=2).report().splitlines()[-4:])
call("same", lambda: vexlo.diff(none, stray).report().count("data differences"))
print(json.dumps(out))
"""


@pytest.mark.parametrize("n_rows", [10**15, 2**63 - 1])
def test_tables_without_row_bytes_answer_at_once(tmp_path, n_rows):
    def table(name, cols, extra=()):
        return str(write_file(tmp_path / name, claim_rows(bintable_hdu(cols, 0, extra=extra),
                                                          n_rows)))

    paths = [
        table("none.fits", []),
        table("j.fits", [Col("Z", "0J", np.zeros(0, ">i4"))]),
        table("e.fits", [Col("Z", "0E", np.zeros(0, ">f4"))]),
        table("a.fits", [Col("Z", "0A", np.zeros(0, "S1"))]),
        # A column card with no column: the data are compared, and hold nothing.
        table("stray.fits", [], extra=[card("TFORM1", "1J")]),
        str(write_file(tmp_path / "ascii.fits", claim_rows(ascii_table_hdu([], []), n_rows))),
    ]
    r = subprocess.run([sys.executable, "-c", NO_BYTES_CHILD, *paths], capture_output=True,
                       text=True, timeout=120,
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, sys.path))))
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["none"] == {} and out["ascii"] == {}
    # A list of every row of a zero-width column cannot be made; the row itself can.
    assert out["0J"] == out["0A"] == "MemoryError"
    assert out["0J row"] == out["0A row"] == ["Z"]
    # 0J against 0E differs in every row: two shown, every one counted.
    assert out["diff"] == [
        f"  data differences ({n_rows} total):",
        "    Z[0]: a=[] b=[]",
        "    Z[1]: a=[] b=[]",
        f"    ... {n_rows - 2} more not shown",
    ]
    assert out["same"] == 0


def test_slice_of_rows_no_list_can_hold_fails_at_once(tmp_path):
    # 2**62 row dicts cannot be listed: the slice refuses before building any.
    hdu = bytearray(bintable_hdu([], 0))
    at = hdu.find(b"NAXIS2  =")
    hdu[at:at + 80] = card("NAXIS2", 2**62).encode()
    t = open_table(write_file(tmp_path / "none.fits", bytes(hdu)))
    with pytest.raises(MemoryError):
        t[::-1]
    assert t[-2:] == [{}, {}] and t[5:2:-2] == [{}, {}]


# An empty heap array is the empty value of the column's element type, as every other row of
# the column is of that type: (TFORM, the elements of a row of two, extra cards, what the
# empty row is, its repr text).
EMPTY_VLA_CASES = [
    ("1PD", be([1.5, 2.5], "f8"), {}, np.float64, "vla<f64[0]>"),
    ("1PE", be([1.5, 2.5], "f4"), {}, np.float32, "vla<f32[0]>"),
    ("1PJ", be([1, 2], "i4"), {}, np.int64, "vla<i64[0]>"),
    ("1PJ", be([1, 2], "i4"), {"tscal": 2.0}, np.float64, "vla<f64[0]>"),
    ("1PK", be([1, 2], "i8"), {}, np.int64, "vla<i64[0]>"),
    ("1PK", be([1, 2], "i8"), {"tzero": 2**63}, np.uint64, "vla<u64[0]>"),
    ("1PX", np.array([0xA0, 0x80], "u1"), {}, np.bool_, "vla<bits[0]>"),
    ("1PL", np.frombuffer(b"TF", "u1"), {}, list, "vla<bool[0]>"),
    ("1PA", np.frombuffer(b"ab", "u1"), {}, str, 'vla<"">'),
    ("1PC", be([1, 2, 3, 4], "f4"), {}, list, "vla<c64[0]>"),
    ("1PM", be([1, 2, 3, 4], "f8"), {}, list, "vla<c128[0]>"),
    ("1QD", be([1.5, 2.5], "f8"), {}, np.float64, "vla<f64[0]>"),
]


@pytest.mark.parametrize("tform, elements, cards, empty, text", EMPTY_VLA_CASES)
def test_empty_variable_length_rows_keep_the_element_type(tmp_path, tform, elements, cards,
                                                         empty, text):
    n = 9 if tform == "1PX" else 2  # bits are counted, not bytes
    descriptors = be([[n, 0], [0, 0], [0, 10**6]], "i8" if tform[1] == "Q" else "i4")
    t = bintable(tmp_path, [Col("V", tform, descriptors, **cards)], 3,
                 heap=elements.tobytes())
    column = t["V"]
    for entries in (column, [t.row(r)["V"] for r in range(3)], list(t.data["V"])):
        full, *empties = entries
        for e in empties:
            # The same kind of object as a full row, of no elements.
            assert type(e) is type(full) and len(e) == 0
            if isinstance(full, np.ndarray):
                assert e.dtype == full.dtype == empty and e.shape == (0,)
            else:
                assert type(e) is empty
    assert [line.strip() for line in repr(t).split("\n")[4:]] == [text, text]


def test_sixty_four_bit_columns_under_an_integer_tzero_round_once(tmp_path):
    # K under TZERO 2^62 (scaled: not the unsigned convention): each value is the exact sum
    # rounded once, as Python's integers give it, in a column and in a heap array alike.
    # Rounding the stored value to double first is one unit in the last place off for some.
    rng = np.random.default_rng(29)
    values = rng.integers(-(2**63), 2**63, 1000, dtype=np.int64)
    values[:3] = [-(2**63), 2**63 - 1, -1]
    null = int(values[10])
    zero = 2**62
    heap = be(values, "i8").tobytes()
    t = bintable(
        tmp_path,
        [Col("K", "K", be(values, "i8"), tzero=zero, tnull=null),
         Col("V", "1PK", be([[len(values), 0]] * len(values), "i4"), tzero=zero)],
        len(values),
        heap=heap,
    )
    exact = [float(int(v) + zero) for v in values]
    column = t["K"]
    assert column.dtype == np.float64
    assert np.array_equal(column, [math.nan if int(v) == null else x
                                   for v, x in zip(values, exact)], equal_nan=True)
    assert t["V"][0].tolist() == exact and t.row(5)["V"].tolist() == exact
    twice = values.astype(np.float64) + np.float64(zero)
    assert np.count_nonzero(twice != exact) > 0


# Stored 1, 2, 3 in E and D columns under TZERO alone, TSCAL alone and both, with the values
# they read: stored * TSCAL + TZERO, an offset under a scale of 1 included.
SCALED_FLOATS = [
    ({"tzero": 10.0}, [11.0, 12.0, 13.0]),
    ({"tscal": 2.5}, [2.5, 5.0, 7.5]),
    ({"tscal": 0.5, "tzero": -10.0}, [-9.5, -9.0, -8.5]),
]


@pytest.mark.parametrize("writer", ["cards", "astropy"])
@pytest.mark.parametrize("cards, physical", SCALED_FLOATS)
def test_float_columns_read_their_scale_and_offset(tmp_path, writer, cards, physical):
    fits = pytest.importorskip("astropy.io.fits")
    path = tmp_path / "t.fits"
    kinds = (("D", "f8"), ("E", "f4"))
    if writer == "cards":
        write_file(path, bintable_hdu([Col(n, n, be([1, 2, 3], dt), **cards) for n, dt in kinds],
                                      3))
    else:
        # astropy stores (physical - TZERO) / TSCAL: the values 1, 2, 3 again.
        columns = [fits.Column(name=n, format=n, array=np.array(physical, dt),
                               bscale=cards.get("tscal"), bzero=cards.get("tzero"))
                   for n, dt in kinds]
        fits.BinTableHDU.from_columns(columns).writeto(path)
    t = vexlo.open(str(path))[1]
    with fits.open(path) as hdus:
        for name, _ in kinds:
            assert hdus[1].data[name].tolist() == physical  # the oracle reads the same
            assert t[name].tolist() == physical
            assert t.to_dict()[name].tolist() == physical
            assert [t.row(r)[name] for r in range(3)] == physical


# --- Indexing and members -----------------------------------------------------------------------


@pytest.fixture
def five(tmp_path):
    return bintable(
        tmp_path,
        [Col("RA", "D", be([0, 1, 2, 3, 4], "f8")), Col("ID", "J", be([10, 11, 12, 13, 14], "i4"))],
        5,
        extname="SCI",
    )


def test_row_index_rules(five):
    assert five.row(-1) == five.row(4) == {"RA": 4.0, "ID": 14}
    assert five.row(-5)["ID"] == 10 and five.row(r=2)["ID"] == 12
    assert five[-1] == five.row(-1) and five[True] == five.row(1) and five[False]["ID"] == 10
    assert five[np.int16(3)]["ID"] == 13
    for bad, shown in [(5, 5), (-6, -6), (2**63 - 1, 2**63 - 1), (-(2**63), -(2**63))]:
        with pytest.raises(IndexError) as e:
            five.row(bad)
        assert e.value.args == (f"row {shown} out of range (n_rows = 5)",)
        with pytest.raises(IndexError):
            five[bad]
    with pytest.raises(OverflowError):
        five.row(2**70)
    with pytest.raises(TypeError) as e:
        five.row(1.5)
    assert str(e.value) == "argument 'r': 'float' object cannot be interpreted as an integer"
    with pytest.raises(TypeError, match=r"^BinTable.row\(\) missing 1 required positional"):
        five.row()
    with pytest.raises(TypeError, match=r"^BinTable.column\(\) got an unexpected keyword"):
        five.column(nme="RA")


def test_slices(five):
    assert [r["ID"] for r in five[1:3]] == [11, 12]
    assert [r["ID"] for r in five[::-1]] == [14, 13, 12, 11, 10]
    assert [r["ID"] for r in five[-2:]] == [13, 14]
    assert [r["ID"] for r in five[::2]] == [10, 12, 14]
    assert five[10:20] == []
    with pytest.raises(ValueError):
        five[::0]


def test_key_kinds_and_names(five):
    message = "BinTable index must be a column name (str), a row index (int), or a slice"
    for key in [1.5, (0, 1), None, b"RA"]:
        with pytest.raises(KeyError) as e:
            five[key]
        assert e.value.args == (message,)
    # An integer beyond 64 bits is a row index all the same, refused as row() refuses it.
    for key in [2**63, 2**70, -(2**63) - 1]:
        with pytest.raises(OverflowError) as by_row:
            five.row(key)
        with pytest.raises(OverflowError) as by_key:
            five[key]
        assert by_key.value.args == by_row.value.args
    with pytest.raises(KeyError) as e:
        five["ra"]
    assert e.value.args == ('no column "ra"',)
    with pytest.raises(KeyError) as e:
        five.column('a"b\\\n\t\x01')
    assert e.value.args == ('no column "a\\"b\\\\\\n\\t\\u{1}"',)
    assert "RA" in five and "ra" not in five and "" not in five
    with pytest.raises(TypeError) as e:
        1 in five
    assert str(e.value) == "argument 'name': 'int' object is not an instance of 'str'"
    with pytest.raises(TypeError) as e:
        five.column(1)
    assert str(e.value) == "argument 'name': 'int' object is not an instance of 'str'"

    class Name(str):
        pass

    assert five[Name("ID")].tolist() == [10, 11, 12, 13, 14]


def test_members(five):
    assert len(five) == 5 and five.n_rows == 5
    assert five.column_names == ["RA", "ID"] and five.column_names is not five.column_names
    assert list(five) == five.column_names
    it = iter(five)
    assert next(it) == "RA"
    assert five.column("ID").tolist() == five["ID"].tolist()
    d = five.to_dict()
    assert list(d) == ["RA", "ID"] and d["RA"].dtype == "float64" and is_frozen(d["RA"])
    header = five.header
    assert isinstance(header, vexlo.Header) and header is not five.header
    assert header["EXTNAME"] == "SCI" and header["NAXIS2"] == 5
    records = five.data
    assert isinstance(records, np.recarray) and records.dtype.names == ("RA", "ID")
    assert records.ID.tolist() == [10, 11, 12, 13, 14] and is_frozen(records)
    assert records is not five.data


def test_class_properties():
    for cls, doc in [
        (vexlo.BinTable, "Binary table HDU (``BINTABLE``)."),
        (vexlo.AsciiTable, "ASCII ``TABLE`` HDU."),
    ]:
        assert cls.__module__ == "vexlo"
        assert cls.__doc__.splitlines()[0] == doc
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        assert cls.row.__text_signature__ == "($self, r)"
        assert cls.column.__text_signature__ == "($self, name)"
        assert cls.to_dict.__text_signature__ == "($self)"
        assert cls.column.__doc__ == "Column accessor; equivalent to ``table[name]``."
        assert cls.header.__doc__ == "The HDU header."
        assert cls.n_rows.__doc__ == "Number of rows in the table."
        assert cls.column_names.__doc__ == "List of column names in declaration order."
        assert not hasattr(cls, "__setitem__") and not hasattr(cls, "__delitem__")
    assert vexlo.BinTable.data.__doc__.splitlines()[0] == (
        "Pre-decoded columns assembled into one numpy structured"
    )
    assert vexlo.AsciiTable.data.__doc__.splitlines()[0] == (
        "Every column assembled into one numpy structured array, one"
    )


def test_tables_need_no_numpy_until_an_array_is_asked_for(tmp_path):
    path = write_file(
        tmp_path / "t.fits",
        bintable_hdu(
            [
                Col("J", "J", be([1, 2], "i4")),
                Col("A", "2A", strings(["a", "b"], 2)),
                Col("C", "C", be([[1, 2], [3, 4]], "f4")),
                Col("L", "2L", np.frombuffer(b"TFFT", "u1").reshape(2, 2)),
            ],
            2,
        ),
    )
    code = (
        "import sys, vexlo\n"
        f"t = vexlo.open({str(path)!r})[1]\n"
        "assert t.row(1) == {'J': 2, 'A': 'b', 'C': [(3.0, 4.0)], 'L': [False, True]}\n"
        "assert t['A'] == ['a', 'b'] and t['C'][0] == [(1.0, 2.0)] and repr(t)\n"
        "assert 'numpy' not in sys.modules\n"
        "t['J']\n"
        "assert 'numpy' in sys.modules\n"
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr


# --- ASCII tables -------------------------------------------------------------------------------


@pytest.mark.usefixtures("split_passes")
def test_ascii_columns(tmp_path):
    t = ascii_table(
        tmp_path,
        [
            ("NAME", "A8", 8, {}),
            ("N", "I10", 10, {"tnull": "-999"}),
            ("Z", "I5", 5, {"tzero": 100.0}),
            ("F", "F8.2", 8, {}),
        ],
        [
            "ab      " + "         7" + "    1" + "    1.25",
            "m33     " + "  -999    " + "     " + "  -2.5  ",
            "x       " + "       -20" + "   -3" + "        ",
        ],
        extname="CAT",
    )
    assert t.column_names == ["NAME", "N", "Z", "F"] and len(t) == 3
    assert t["NAME"] == ["ab      ", "m33     ", "x       "]
    n = t["N"]
    assert n.dtype == "float64" and is_frozen(n)
    assert n[0] == 7.0 and math.isnan(n[1]) and n[2] == -20.0
    assert t["Z"].tolist() == [101.0, 100.0, 97.0]
    assert t["F"].tolist() == [1.25, -2.5, 0.0]
    row = t.row(1)
    assert row["NAME"] == "m33     " and math.isnan(row["N"]) and type(row["Z"]) is float
    assert [r["NAME"] for r in t[::-1]] == ["x       ", "m33     ", "ab      "]
    records = t.data
    assert records.dtype.names == ("NAME", "N", "Z", "F") and is_frozen(records)
    assert records["NAME"].tolist() == ["ab      ", "m33     ", "x       "]
    assert t.header["EXTNAME"] == "CAT"
    for key in [2.0, (1,)]:
        with pytest.raises(KeyError) as e:
            t[key]
        assert e.value.args == (
            "AsciiTable index must be a column name (str), a row index (int), or a slice",
        )
    with pytest.raises(OverflowError):
        t[2**64]
    with pytest.raises(IndexError, match=r"^row -4 out of range \(n_rows = 3\)$"):
        t[-4]
    with pytest.raises(TypeError, match=r"^AsciiTable.row\(\) takes 1 positional argument"):
        t.row(1, 2)
    assert repr(t) == "\n".join(
        [
            'AsciiTable("CAT", 3 rows × 4 cols)',
            "  NAME  N        Z        F      ",
            "  str   float64  float64  float64",
            "  ab          7      101     1.25",
            "  m33       NaN      100     -2.5",
            "  x         -20       97        0",
        ]
    )


@pytest.mark.usefixtures("split_passes")
def test_ascii_without_rows_and_with_bad_fields(tmp_path):
    t = ascii_table(tmp_path, [("NAME", "A4", 4, {}), ("N", "I3", 3, {})], [])
    # A text column of no rows is still text.
    assert type(t["NAME"]) is list and t["NAME"] == []
    assert t["N"].dtype == "float64" and t["N"].shape == (0,)
    assert len(t) == 0 and repr(t) == "AsciiTable(0 rows × 2 cols)"
    path = write_file(
        tmp_path / "bad.fits",
        ascii_table_hdu([("F", "F8.2", 8, {})], ["    1.25", "  abc   "]),
    )
    with pytest.raises(vexlo.FitsError, match="ASCII table row 1 col 1: not a real"):
        vexlo.open(str(path))[1]


# --- repr ---------------------------------------------------------------------------------------


def test_repr_example(tmp_path):
    t = bintable(
        tmp_path,
        [
            Col("ID", "J", be([1, 2, 0], "i4"), tnull=0),
            Col("NAME", "8A", strings(["alpha", "beta", "gamma"], 8)),
            Col("FLUX", "D", be([1.5, 0.0001, 2500000], "f8")),
        ],
        3,
        extname="CAT",
    )
    assert repr(t) == (
        'BinTable("CAT", 3 rows × 3 cols)\n'
        "  ID     NAME   FLUX     \n"
        "  int64  str    float64  \n"
        "      1  alpha        1.5\n"
        "      2  beta   1.0000e-4\n"
        "     --  gamma   2.5000e6"
    )


def test_repr_titles_and_overflow_lines(tmp_path):
    no_name = bintable(tmp_path, [Col("J", "J", be([1], "i4"))], 1)
    assert repr(no_name).splitlines()[0] == "BinTable(1 rows × 1 cols)"
    blank = bintable(tmp_path, [Col("J", "J", be([1], "i4"))], 1, extname="   ")
    assert repr(blank).splitlines()[0] == "BinTable(1 rows × 1 cols)"
    assert repr(bintable(tmp_path, [Col("J", "J", be([], "i4"))], 0, extname="E")) == (
        'BinTable("E", 0 rows × 1 cols)'
    )
    assert repr(bintable(tmp_path, [], 4)) == "BinTable(4 rows × 0 cols)"

    wide = bintable(tmp_path, [Col(f"C{i}", "B", be([i], "u1")) for i in range(7)], 1)
    lines = repr(wide).split("\n")
    assert lines[1] == "  " + "  ".join(f"C{i}   " for i in range(6)) + "  … +1 more cols"
    assert lines[2] == "  " + "  ".join(["int64"] * 6)
    assert lines[3] == "  " + "  ".join(f"{i:>5}" for i in range(6))

    tall = bintable(tmp_path, [Col("L", "L", np.frombuffer(b"TF\0TTTTF", "u1"))], 8)
    assert repr(tall).split("\n")[1:] == [
        "  L    ",
        "  bool ",
        "   True",
        "  False",
        "     --",
        "   True",
        "   True",
        "  … 3 more rows",
    ]


def test_repr_cell_texts(tmp_path):
    heap = be([0.5, 1.5], "f8").tobytes()
    t = bintable(
        tmp_path,
        [
            Col("S", "13A", strings(["abcdefghijklm", " xy "], 13)),
            Col("V", "6E", be([range(6), range(6)], "f4"), tdim="(3,2)"),
            Col("W", "6E", be([range(6), range(6)], "f4")),
            Col("P", "1PD", be([[2, 0], [0, 0]], "i4")),
            Col("X", "16X", np.zeros((2, 2), "u1")),
            Col("G", "D", be([math.nan, -math.inf], "f8")),
        ],
        2,
        heap=heap,
    )
    lines = repr(t).split("\n")
    # Widths count bytes and padding counts characters: "×" and "…" widen their columns.
    assert lines[1:] == [
        "  S                V          W       P            X         G      ",
        "  str              object     object  object       object    float64",
        "  abcdefghijkl…     f32[3×2]  f32[6]  vla<f64[2]>  bits[16]      NaN",
        "  xy                f32[3×2]  f32[6]  vla<f64[0]>  bits[16]     -inf",
    ]

    floats = [1.5, 100, 0, -0.0, 1234567, 0.0001, math.inf, 0.001, 999999.5, -2.25e-7]
    texts = ["1.5", "100", "0", "-0", "1.2346e6", "1.0000e-4", "inf", "0.001", "999999.5",
             "-2.2500e-7"]
    cols = [Col(f"F{i}", "D", be([x], "f8")) for i, x in enumerate(floats)]
    # Negative zero through scaling: 0 × -1 + -0.0.
    cols[3] = Col("F3", "J", be([0], "i4"), tscal=-1.0, tzero=-0.0)
    shown = []
    for start in range(0, len(cols), 6):
        g = bintable(tmp_path, cols[start:start + 6], 1)
        shown += repr(g).split("\n")[3].split()
    assert shown == texts


def test_repr_per_row_and_string_arrays(tmp_path):
    t = bintable(
        tmp_path,
        [
            Col("L", "2L", np.frombuffer(b"TF", "u1").reshape(1, 2)),
            Col("U", "I", be([1], "i2"), tzero=32768),
            Col("C", "M", be([[1, 2]], "f8")),
            Col("SA", "6A", strings(["abcdef"], 6), tdim="(3,2)"),
            Col("SB", "12A", strings(["abcdefghijkl"], 12), tdim="(2,3,2)"),
            Col("SC", "1A", strings(["q"], 1), tdim="(1,1)"),
        ],
        1,
    )
    assert repr(t).split("\n")[3].split() == [
        "bool[2]", "u64[1]", "c128[1]", "str[2]", "str[3×2]", "str[1]"
    ]


# --- Files written by another FITS writer -------------------------------------------------------


def test_interop_binary_table():
    expected = json.loads((DATA / "interop_expected.json").read_text())["bintable.fits.gz"][1]
    t = open_table(DATA / "bintable.fits.gz")
    assert t.n_rows == expected["n_rows"] and t.header["EXTNAME"] == expected["EXTNAME"]
    assert set(t.column_names) == set(expected["columns"])
    for name, want in expected["columns"].items():
        column = t[name]
        if isinstance(column, np.ma.MaskedArray):
            # The other writer reads the sentinel itself where this module masks it.
            column = column.filled(t.header[f"TNULL{t.column_names.index(name) + 1}"])
        if isinstance(want, dict):
            values = np.array([np.asarray(v) for v in column], dtype=float)
            if values.ndim == 2 and values.shape[1] == 1 and len(want["shape"]) == 1:
                values = values[:, 0]  # one-element arrays per row where the other has scalars
            assert list(values.shape) == want["shape"], name
            assert int(np.isnan(values).sum()) == want["nan"], name
            assert values.sum() == pytest.approx(want["sum"], rel=1e-12, abs=1e-12), name
        else:
            got = []
            for v in column:
                if isinstance(v, np.ndarray):
                    v = v.tolist()
                elif isinstance(v, list) and v and isinstance(v[0], tuple):
                    (v,) = [list(c) for c in v]  # one complex element per cell
                got.append(v)
            assert got == want, name
    assert isinstance(t["NUL"], np.ma.MaskedArray) and t["NUL"].mask.sum() == 2


def test_interop_ascii_table():
    expected = json.loads((DATA / "interop_expected.json").read_text())["ascii_table.fits"][1]
    t = open_table(DATA / "ascii_table.fits")
    assert t.n_rows == expected["n_rows"] and t.header["EXTNAME"] == expected["EXTNAME"]
    assert set(t.column_names) == set(expected["columns"])
    for name, want in expected["columns"].items():
        column = t[name]
        if isinstance(want, dict):
            assert column.dtype == "float64" and list(column.shape) == want["shape"], name
            assert int(np.isnan(column).sum()) == want["nan"], name
            assert column.sum() == pytest.approx(want["sum"], rel=1e-12), name
        else:
            # Field texts keep their blanks here; the other writer trims them.
            assert [s.rstrip() for s in column] == want, name
            assert len({len(s) for s in column}) == 1, name
