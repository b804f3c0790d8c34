"""What each kind of value a column builder takes becomes: the column type written (TFORM) and
the values read back by vexlo, astropy (after verify("exception")) and fitsio, compared bit for
bit (-0.0 and NaN included, integers apart from floats); and the values refused, with their
texts. Text given as bytes is text, 64-bit integers in variable-length rows stay exact, a
column needs a name, and an image without pixels is not tile-compressed."""

import struct
import warnings

import numpy as np
import pytest

import vexlo
from fits_read import read

NAN = float("nan")
I64_MIN, I64_MAX = -(2**63), 2**63 - 1


def canon(x):
    """A value as the readers give it, in a form that tells -0.0 from 0.0, NaN from a number,
    an integer from a float and trailing blanks from none (a character field is blank-filled)."""
    if isinstance(x, (bytes, np.bytes_)):
        return x.decode("ascii").rstrip()
    if isinstance(x, str):
        return x.rstrip()
    if isinstance(x, (bool, np.bool_)):
        return ("b", bool(x))
    if isinstance(x, (int, np.integer)):
        return ("i", int(x))
    if isinstance(x, (float, np.floating)):
        return ("f", struct.pack(">d", float(x)).hex())
    if isinstance(x, np.ndarray) and x.ndim == 0:
        return canon(x[()])
    return tuple(canon(e) for e in x)


def read_all(path):
    """(TFORM1, TDIM1, column "c" by vexlo, by astropy, by fitsio)."""
    fits = pytest.importorskip("astropy.io.fits")
    fitsio = pytest.importorskip("fitsio")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # astropy's notes on variable-length columns
        with fits.open(path) as hdus:
            hdus.verify("exception")
            header = hdus[1].header
            astropy_values = canon(hdus[1].data["c"])
    with vexlo.open(str(path)) as f:
        vexlo_values = canon(f[1]["c"])
    with warnings.catch_warnings():
        # fitsio notes that a variable-length column's TFORM gives no maximum length, which
        # the FITS rules leave optional.
        warnings.filterwarnings("ignore", message="Column '.*': No maximum size")
        fitsio_values = canon(fitsio.read(str(path), ext=1)["c"])
    return header["TFORM1"], header.get("TDIM1"), vexlo_values, astropy_values, fitsio_values


# value, TFORM1, TDIM1, the values every reader gives (rows).
BINTABLE = [
    # Text given as bytes is text, never numbers.
    ("S array", np.array([b"abc", b"de"]), "3A", None, ["abc", "de"]),
    ("S array, NULs at the end", np.array([b"ab\0", b"c"], "S4"), "2A", None, ["ab", "c"]),
    ("list of bytes", [b"abc", b"de"], "3A", None, ["abc", "de"]),
    ("bytes and str", [b"ab", "c", np.bytes_(b"d")], "2A", None, ["ab", "c", "d"]),
    ("bytearray", [bytearray(b"xy")], "2A", None, ["xy"]),
    ("2-D S array", np.array([[b"a", b"bc"], [b"d", b""]]), "4A", "(2,2)",
     [("a", "bc"), ("d", "")]),
    ("rows of bytes", [[b"a"], [b"bb"]], "2A", "(2,1)", [("a",), ("bb",)]),
    ("U array", np.array(["ab", "c"]), "2A", None, ["ab", "c"]),
    ("U array of digits", np.array(["1.5", "2"]), "3A", None, ["1.5", "2"]),
    ("2-D U array of digits", np.array([["1.5"], ["2"]]), "3A", "(3,1)", [("1.5",), ("2",)]),
    # 64-bit integers in variable-length rows: a 1PK column, exact.
    ("int64 rows", [np.array([2**53 + 1, I64_MIN, I64_MAX]), np.array([], np.int64)], "1PK",
     None, [[2**53 + 1, I64_MIN, I64_MAX], []]),
    ("int64 rows of small values", [np.array([1, -2]), np.array([3])], "1PK", None,
     [[1, -2], [3]]),
    ("int64 rows beside narrower ones", [np.array([2**62]), np.array([-7], np.int16)], "1PK",
     None, [[2**62], [-7]]),
    ("uint64 rows up to 2**63 - 1", [np.array([I64_MAX, 0], np.uint64)], "1PK", None,
     [[I64_MAX, 0]]),
    ("2-D uint64 array", np.array([[1, 2]], np.uint64), "1PK", None, [[1, 2]]),
    ("uint64 2**63, a double", [np.array([2**63], np.uint64)], "1PD", None, [[2.0**63]]),
    # An empty row holds no value: whatever its dtype, it fits the column the others make.
    ("int64 row beside an empty float64 row", [np.array([5], np.int64), np.array([], np.float64)],
     "1PK", None, [[5], []]),
    ("empty float32 row before uint64 rows",
     [np.array([], np.float32), np.array([2**62], np.uint64)], "1PK", None, [[], [2**62]]),
    ("int64 rows a double holds, beside floats", [np.array([5]), [0.5]], "1PD", None,
     [[5.0], [0.5]]),
    ("Python ints a double holds", [[2**53, -(2**53)], [3]], "1PD", None,
     [[2.0**53, -(2.0**53)], [3.0]]),
    ("Python ints beyond 2**53", [[2**53 + 1], [3, True]], "1PK", None, [[2**53 + 1], [3, 1]]),
    ("Python ints at the extremes", [[I64_MIN, I64_MAX]], "1PK", None, [[I64_MIN, I64_MAX]]),
    ("NumPy integer scalars", [[np.int64(2**60 + 1)]], "1PK", None, [[2**60 + 1]]),
    ("Python int beyond 64 bits, a double", [[2**64]], "1PD", None, [[2.0**64]]),
    ("int16 rows", [np.array([1, -2], np.int16)], "1PD", None, [[1.0, -2.0]]),
    # Floating-point values read back as stored: -0.0 stays -0.0, NaN stays NaN.
    ("float64", np.array([-0.0, NAN, 1.0]), "1D", None, [-0.0, NAN, 1.0]),
    ("float32", np.array([-0.0, NAN], np.float32), "1E", None, [-0.0, NAN]),
    ("2-D float64", np.array([[-0.0, 1.0], [2.0, -0.0]]), "2D", None,
     [(-0.0, 1.0), (2.0, -0.0)]),
    ("2-D float32", np.array([[-0.0, NAN]], np.float32), "2E", None, [(-0.0, NAN)]),
    ("list of floats", [-0.0, 1.5], "1D", None, [-0.0, 1.5]),
    ("float rows", [[-0.0, NAN], []], "1PD", None, [[-0.0, NAN], []]),
    ("int64 at the extremes", np.array([I64_MIN, I64_MAX]), "1K", None, [I64_MIN, I64_MAX]),
    ("list of ints", [I64_MIN, 2**53 + 1], "1K", None, [I64_MIN, 2**53 + 1]),
    # NumPy makes doubles of ints that fit no integer type together: kept when exact.
    ("Python ints beyond 2**63 - 1 a double holds", [2**63, -(2**62)], "1D", None,
     [2.0**63, -(2.0**62)]),
    ("ints a double holds beside a float", [2**53, 0.5, True], "1D", None, [2.0**53, 0.5, 1.0]),
    # And of ints beyond 64 bits, or beyond the signed range alone, NumPy makes objects or
    # uint64: as exact or refused.
    ("Python int 2**63, a double", [2**63], "1D", None, [2.0**63]),
    ("Python int beyond 64 bits a double holds, beside a float", [2**64, 1.5], "1D", None,
     [2.0**64, 1.5]),
    ("Python ints beyond 64 bits beside NumPy numbers",
     [-(2**70), np.float32(0.5), np.uint64(7), np.True_], "1D", None,
     [-(2.0**70), 0.5, 7.0, 1.0]),
    # Long doubles a double holds are those doubles.
    ("long double array a double holds", np.array([1.5, 2.0, -0.0, NAN], np.longdouble), "1D",
     None, [1.5, 2.0, -0.0, NAN]),
    ("long double scalars a double holds", [np.longdouble(-3), 0.25], "1D", None, [-3.0, 0.25]),
    ("long double array of no rows", np.zeros(0, np.longdouble), "1D", None, []),
    # A column of no rows has the kind its dtype gives one with rows.
    ("U array of no rows", np.zeros(0, "U3"), "1A", None, []),
    ("2-D U array of no rows", np.zeros((0, 2), "U3"), "2A", "(1,2)", []),
    ("float32 array of no rows", np.zeros(0, np.float32), "1E", None, []),
    ("2-D float16 array", np.zeros((1, 2), np.float16), "1PD", None, [[0.0, 0.0]]),
    # A 2-D array of another number type: variable-length rows holding every value.
    ("2-D int8 array", np.array([[-128, 127]], np.int8), "1PD", None, [[-128.0, 127.0]]),
    ("2-D uint32 array", np.array([[2**32 - 1, 0]], np.uint32), "1PD", None,
     [[2.0**32 - 1, 0.0]]),
    ("2-D float16 array of values", np.array([[65504, -2**-24]], np.float16), "1PD", None,
     [[65504.0, -(2.0**-24)]]),
    ("2-D long double array a double holds", np.array([[0.5, np.nan]], np.longdouble), "1PD",
     None, [[0.5, NAN]]),
    # A 2-D array of a column dtype: a fixed repeat count.
    ("2-D int32", np.array([[-2**31, 2**31 - 1]], np.int32), "2J", None, [(-2**31, 2**31 - 1)]),
    ("2-D bool", np.array([[True, False]]), "2L", None, [(True, False)]),
]


@pytest.mark.parametrize("value,tform,tdim,rows", [c[1:] for c in BINTABLE],
                         ids=[c[0] for c in BINTABLE])
def test_bintable_values(tmp_path, value, tform, tdim, rows):
    path = tmp_path / "t.fits"
    vexlo.write(path, [vexlo.bintable({"c": value})])
    got_tform, got_tdim, *readers = read_all(path)
    assert (got_tform, got_tdim) == (tform, tdim)
    for got in readers:
        assert got == canon(rows)


# A 2-D array of no rows of a type that makes variable-length rows: the column its rows would
# make. fitsio reads no variable-length column of a table without rows: the header only.
@pytest.mark.parametrize("dtype,tform", [(np.uint64, "1PK"), (np.int64, "2K"), (np.int8, "1PD"),
                                         (np.float16, "1PD"), (np.uint16, "1PD")])
def test_bintable_2d_arrays_of_no_rows(tmp_path, dtype, tform):
    fits = pytest.importorskip("astropy.io.fits")
    fitsio = pytest.importorskip("fitsio")
    path = tmp_path / "t.fits"
    vexlo.write(path, [vexlo.bintable({"c": np.zeros((0, 2), dtype)})])
    with fits.open(path) as hdus:
        hdus.verify("exception")
        assert hdus[1].header["TFORM1"] == tform and len(hdus[1].data["c"]) == 0
    assert fitsio.read_header(str(path), ext=1)["TFORM1"] == tform
    with vexlo.open(str(path)) as f:
        assert len(f[1]["c"]) == 0


WIDE = "which a 1PK column (signed 64-bit integers) cannot hold"
BINTABLE_REFUSED = [
    ("NUL inside", np.array([b"a\0b"]),
     "character columns are restricted to ASCII 32-126 (Standard Sec.7.2.5); found byte 0x00"),
    ("not ASCII", [b"caf\xc3\xa9"],
     "character columns are restricted to ASCII 32-126 (Standard Sec.7.2.5); found byte 0xC3"),
    ("uint64 beyond both", [np.array([2**64 - 1], np.uint64)],
     "variable-length row 0 holds the integer 18446744073709551615, which neither a 1PD column "
     "(doubles) holds exactly nor a 1PK column (signed 64-bit integers) holds; readers apply no "
     "unsigned offset to variable-length arrays"),
    ("int64 beyond 2**53 beside floats", [np.array([2**53 + 1]), [0.5]],
     "variable-length row 0 holds the integer 9007199254740993, which a 1PD column (doubles) "
     "cannot hold exactly, and variable-length row 1 holds the floating-point value 0.5, " + WIDE),
    ("Python ints beyond 2**53 beside floats", [[2**53 + 1], [0.5]],
     "variable-length row 0 holds the integer 9007199254740993, which a 1PD column (doubles) "
     "cannot hold exactly, and variable-length row 1 holds the floating-point value 0.5, " + WIDE),
    ("float32 row beside int64 beyond 2**53", [np.array([0.25, 1], np.float32),
                                               np.array([2**53 + 1])],
     "variable-length row 1 holds the integer 9007199254740993, which a 1PD column (doubles) "
     "cannot hold exactly, and variable-length row 0 holds the floating-point value 0.25, "
     + WIDE),
    ("a row of both", [[0.5, 2**53 + 1]],
     "variable-length row 0 holds the integer 9007199254740993, which a double cannot hold "
     "exactly, beside values that only a double holds"),
    ("a row of both, the integer first", [[2**53 + 1, 0.5]],
     "variable-length row 0 holds the integer 9007199254740993, which a double cannot hold "
     "exactly, beside values that only a double holds"),
    ("a row of both, the integer after a small one", [[3], [-5, -(2**53) - 1, 0.5]],
     "variable-length row 1 holds the integer -9007199254740993, which a double cannot hold "
     "exactly, beside values that only a double holds"),
    ("Python int beyond both", [[1], [2**70 + 1]],
     "variable-length row 1 holds the integer 1180591620717411303425, which neither a double nor "
     "a signed 64-bit integer holds exactly"),
    # A list of numbers NumPy makes doubles of: exact or refused, as variable-length rows are.
    ("Python ints beyond 2**53 beside 2**63", [2**63, 2**53 + 1],
     "row 1 holds the integer 9007199254740993, which a double cannot hold exactly, beside "
     "values that only a double holds"),
    ("a float beside an int beyond 2**53", [0.5, 2**53 + 1],
     "row 1 holds the integer 9007199254740993, which a double cannot hold exactly, beside "
     "values that only a double holds"),
    ("int64 and uint64 scalars", (np.int64(5), np.uint64(2**64 - 1)),
     "row 1 holds the integer 18446744073709551615, which neither a double nor a signed 64-bit "
     "integer holds exactly"),
    ("Python int beyond 2**63 - 1 a double rounds", [2**63 + 1],
     "row 0 holds the integer 9223372036854775809, which neither a double nor a signed 64-bit "
     "integer holds exactly"),
    ("Python int beyond 64 bits a double rounds, beside a float", [1.5, 2**64 + 1],
     "row 1 holds the integer 18446744073709551617, which neither a double nor a signed 64-bit "
     "integer holds exactly"),
    ("Python int beyond the doubles", [2**64, 10**400],
     "row 1 holds the integer 1" + "0" * 400 + ", which neither a double nor a signed 64-bit "
     "integer holds exactly"),
    ("an int beyond 2**53 beside one beyond 64 bits", [2**64, 2**53 + 1],
     "row 1 holds the integer 9007199254740993, which a double cannot hold exactly, beside "
     "values that only a double holds"),
]


@pytest.mark.parametrize("value,text", [c[1:] for c in BINTABLE_REFUSED],
                         ids=[c[0] for c in BINTABLE_REFUSED])
def test_bintable_refusals(value, text):
    with pytest.raises(ValueError) as e:
        vexlo.bintable({"c": value})
    assert type(e.value) is ValueError
    assert str(e.value).startswith("bintable column c: ValueError: " + text)


# A long double a double rounds, in a 2-D array (variable-length rows) or in rows, is refused
# naming its row, as integers a double rounds are.
LONG = np.longdouble(1) + np.longdouble(2) ** -60


@pytest.mark.skipif(LONG == 1, reason="long double is a double here")
@pytest.mark.parametrize("value,row", [
    (np.array([[0.5, 1], [0.5, LONG]]), 1),
    ([[0.5], [np.float32(2)], [LONG]], 2),
    ([[np.array(LONG)]], 0),
], ids=["2-D array", "rows of NumPy numbers", "row of an array of no dimensions"])
def test_bintable_refuses_long_doubles_a_double_rounds(value, row):
    with pytest.raises(ValueError) as e:
        vexlo.bintable({"c": value})
    assert str(e.value) == (f"bintable column c: ValueError: variable-length row {row} holds "
                            f"{LONG!s}, which a double cannot hold exactly")


# A long double a double rounds in a column (not variable-length rows) is refused naming its
# row too.
@pytest.mark.skipif(LONG == 1, reason="long double is a double here")
@pytest.mark.parametrize("value,row", [
    (np.array([0.5, LONG, 2]), 1),
    (np.array([LONG, 2])[::-1], 1),
    (np.array([LONG], np.dtype(np.longdouble).newbyteorder()), 0),
    ([LONG, 0.5], 0),
    ([2**64, np.float32(0.5), LONG], 2),
], ids=["array", "strided array", "swapped array", "list", "list beside an int beyond 64 bits"])
def test_bintable_refuses_long_doubles_in_a_column(value, row):
    with pytest.raises(ValueError) as e:
        vexlo.bintable({"c": value})
    assert str(e.value) == (f"bintable column c: ValueError: row {row} holds {LONG!s}, which a "
                            f"double cannot hold exactly")


# A column of no rows is refused as one with rows is: its dtype decides, not its items.
@pytest.mark.parametrize("dtype", ["i1", "u2", "u4", "u8", "f2", "c16", "M8[s]"])
@pytest.mark.parametrize("shape", [(2,), (0,)], ids=["rows", "no rows"])
def test_bintable_refuses_a_dtype_whatever_its_rows(dtype, shape):
    with pytest.raises(ValueError) as e:
        vexlo.bintable({"c": np.zeros(shape, dtype)})
    assert str(e.value).startswith("bintable column c: TypeError: bintable: unsupported column "
                                   "type")


# A complex number is no real one: variable-length rows of them are refused, not written as
# their real parts (NumPy's complex64 is no Python complex, yet float() takes it with only a
# warning).
COMPLEX_ROWS = [
    ("2-D array", np.zeros((2, 2), np.complex128)),
    ("2-D array of no rows", np.zeros((0, 2), np.complex64)),
    ("2-D complex64 array", np.ones((4, 2), np.complex64) * (1 + 2j)),
    ("2-D complex64 array of real values", np.ones((1, 2), np.complex64)),
    ("rows of complex64 arrays", [np.array([1 + 2j], np.complex64), np.array([0.5], np.float32)]),
    ("rows of NumPy complex", [[np.complex128(1 + 2j)], [0.5]]),
    ("rows of complex64", [[0.5, np.complex64(1 + 2j)]]),
    ("rows of complex arrays of no dimensions", [[np.array(1 + 2j, np.complex64)]]),
    ("rows of complex", [[1j]]),
]


@pytest.mark.parametrize("value", [c[1] for c in COMPLEX_ROWS], ids=[c[0] for c in COMPLEX_ROWS])
def test_bintable_refuses_rows_of_complex_numbers(value):
    with pytest.raises(ValueError) as e, warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        vexlo.bintable({"c": value})
    assert not seen  # nothing was taken as a real number on the way to the refusal
    assert str(e.value).startswith("bintable column c: TypeError: bintable: unsupported column "
                                   "type")


def plain_zero(rows):
    return [0.0 if isinstance(r, float) and r == 0 else r for r in rows]


def as_doubles(rows):
    return [float(r) if isinstance(r, int) else r for r in rows]


# value, TFORM1, the fields as written (blanks stripped), the values read. vexlo reads every
# number of an ASCII table as a double, and fitsio reads a -0.0 field as +0.0; both read the
# largest 64-bit integers inexactly (fitsio wraps 2**63 - 1 around), so that case is read by
# astropy alone.
ASCII = [
    ("list of bytes", [b"ab", b"c"], "A2", ["ab", "c"], ["ab", "c"]),
    ("S array", np.array([b"ab", b"c"]), "A2", ["ab", "c"], ["ab", "c"]),
    ("bytes and None", [b"x", None], "A1", ["x", ""], ["x", ""]),
    ("U array of digits", np.array(["1.5", "2"]), "A3", ["1.5", "2"], ["1.5", "2"]),
    ("doubles", [-0.0, 1.5], "D25.17", ["-0.00000000000000000D0", "1.50000000000000000D0"],
     [-0.0, 1.5]),
    ("float32", np.array([-0.0, 2.0], np.float32), "E24.16",
     ["-0.0000000000000000E0", "2.0000000000000000E0"], [-0.0, 2.0]),
    ("ints near 2**53", [-(2**53), 2**53], "I18", ["-9007199254740992", "9007199254740992"],
     [-(2**53), 2**53]),
    ("int64 at the extremes", [I64_MIN, I64_MAX], "I21",
     ["-9223372036854775808", "9223372036854775807"], [I64_MIN, I64_MAX]),
    # The double read back is the float32 value itself.
    ("float32 at its extremes", np.array([3.4028235e38, 0.1], np.float32), "E24.16",
     ["3.4028234663852886E38", "1.0000000149011612E-1"],
     [3.4028234663852886e38, 0.10000000149011612]),
    # A column of no rows has the kind its dtype gives (a list of none, NumPy's float64).
    ("int8 array of no rows", np.zeros(0, np.int8), "I2", [], []),
    ("uint64 array of no rows", np.zeros(0, np.uint64), "I2", [], []),
    ("float32 array of no rows", np.zeros(0, np.float32), "E24.16", [], []),
    ("bool array of no rows", np.zeros(0, bool), "D25.17", [], []),
    ("list of no items", [], "D25.17", [], []),
    ("U array of no rows", np.zeros(0, "U3"), "A1", [], []),
]


@pytest.mark.parametrize("value,tform,fields,rows", [c[1:] for c in ASCII],
                         ids=[c[0] for c in ASCII])
def test_ascii_table_values(tmp_path, value, tform, fields, rows):
    path = tmp_path / "a.fits"
    vexlo.write(path, [vexlo.ascii_table({"c": value})])
    assert [f.strip() for f in read(path)[1].ascii_fields()["c"]] == fields
    if not rows and tform[0] != "A":
        # astropy reads no numeric field of a table without rows (its padding of the fields
        # takes the maximum of no widths): the header and the other readers only.
        fits = pytest.importorskip("astropy.io.fits")
        fitsio = pytest.importorskip("fitsio")
        with fits.open(path) as hdus:
            hdus.verify("exception")
            assert hdus[1].header["TFORM1"] == tform
        with vexlo.open(str(path)) as f:
            assert list(f[1]["c"]) == []
        assert len(fitsio.read(str(path), ext=1)) == 0
        return
    got_tform, _, vexlo_values, astropy_values, fitsio_values = read_all(path)
    assert got_tform == tform
    assert astropy_values == canon(rows)
    if I64_MAX not in rows:
        assert vexlo_values == canon(as_doubles(rows))
        assert fitsio_values == canon(plain_zero(rows))


# A table of no rows reads back with the kinds it was written with, as one with rows does:
# text columns as lists of str and an ASCII table's numbers as float64 arrays (a binary
# table's columns of no rows are all empty lists), and `data` keeps an ASCII table's text as
# text. astropy reads no numeric field of an ASCII table without rows: its header only.
@pytest.mark.parametrize("builder,tforms", [
    (vexlo.bintable, {"u": "1A", "s": "1A", "f": "1D", "i": "1J", "l": "1PD"}),
    (vexlo.ascii_table, {"u": "A1", "s": "A1", "f": "D25.17", "i": "I2", "l": "D25.17"}),
], ids=["bintable", "ascii_table"])
def test_tables_of_no_rows_keep_their_kinds(tmp_path, builder, tforms):
    fits = pytest.importorskip("astropy.io.fits")
    fitsio = pytest.importorskip("fitsio")
    path = tmp_path / "t.fits"
    columns = {"u": np.zeros(0, "U3"), "s": np.zeros(0, "S2"), "f": np.zeros(0),
               "i": np.zeros(0, np.int32), "l": []}
    vexlo.write(path, [builder(columns)])
    names = list(columns)
    keys = [f"TFORM{n}" for n in range(1, len(names) + 1)]
    with fits.open(path) as hdus:
        hdus.verify("exception")
        assert [hdus[1].header[k] for k in keys] == list(tforms.values())
        assert hdus[1].header["NAXIS2"] == 0
    header = fitsio.read_header(str(path), ext=1)
    assert [header[k].strip() for k in keys] == list(tforms.values())
    assert len(fitsio.read(str(path), ext=1, columns=["u"])) == 0
    with vexlo.open(str(path)) as f:
        table = f[1]
        assert [table.header[k] for k in keys] == list(tforms.values())
        for got in (table.to_dict(), {n: table[n] for n in names}):
            assert list(got) == names
            for name, column in got.items():
                if name in ("u", "s") or builder is vexlo.bintable:
                    assert type(column) is list and column == [], name
                else:
                    assert isinstance(column, np.ndarray) and column.dtype == np.float64, name
                    assert column.shape == (0,)
        if builder is vexlo.ascii_table:
            data = table.data
            assert len(data) == 0
            assert [data.dtype[n].kind for n in names] == ["U", "U", "f", "f", "f"]


def test_bytes_are_no_sequence_of_numbers_in_an_ascii_table():
    with pytest.raises(TypeError) as e:
        vexlo.ascii_table({"c": b"ab"})
    assert "unsupported value type" in str(e.value)


def test_ascii_table_text_given_as_bytes_keeps_the_refusals_of_str():
    with pytest.raises(ValueError) as e:
        vexlo.ascii_table({"c": [b"caf\xc3\xa9"]})
    assert str(e.value) == ("character columns are restricted to ASCII 32-126 (Standard "
                            "Sec.7.2.5); found byte 0xC3 in \"caf\u00e9\"")


ASCII_REFUSED = [
    # Readers take an I field as a signed 64-bit integer.
    ("uint64 beyond 2**63 - 1", np.array([2**64 - 1], np.uint64),
     "row 0 holds the integer 18446744073709551615, which an I field cannot hold (readers take "
     "it as a signed 64-bit integer)"),
    ("Python int beyond 2**63 - 1", [2**63 + 1, 5],
     "row 0 holds the integer 9223372036854775809, which an I field cannot hold"),
    ("Python int of 100 bits", [10**30 + 1],
     "row 0 holds the integer 1000000000000000000000000000001, which an I field cannot hold"),
    ("an int beyond 2**53 beside a float", [0.5, 2**53 + 1],
     "row 1 holds the integer 9007199254740993, which a double cannot hold exactly, beside "
     "values that only a double holds"),
]
ASCII_UNSUPPORTED = [
    # Complex numbers are no reals, with rows or without.
    ("complex array", np.array([1 + 2j, 3])),
    ("complex array of no rows", np.zeros(0, np.complex128)),
    ("datetime array of no rows", np.zeros(0, "M8[s]")),
]


@pytest.mark.parametrize("value", [c[1] for c in ASCII_UNSUPPORTED],
                         ids=[c[0] for c in ASCII_UNSUPPORTED])
def test_ascii_table_unsupported_values(value):
    with pytest.raises(TypeError) as e:
        vexlo.ascii_table({"c": value})
    assert str(e.value).startswith('ascii_table column "c": unsupported value type')


@pytest.mark.parametrize("value,text", [c[1:] for c in ASCII_REFUSED],
                         ids=[c[0] for c in ASCII_REFUSED])
def test_ascii_table_refusals(value, text):
    with pytest.raises(ValueError) as e:
        vexlo.ascii_table({"c": value})
    assert type(e.value) is ValueError
    assert str(e.value).startswith('ascii_table column "c": ' + text)


# vexlo finds a column by its name read back, without the blanks around it: names equal but
# for those are one name to it (astropy and fitsio refuse such a table).
@pytest.mark.parametrize("first,second", [("a ", "a"), (" a", "a"), ("a", "  a  ")],
                         ids=["blank after", "blank before", "blanks around"])
@pytest.mark.parametrize("builder,who", [(vexlo.bintable, "BinTableBuilder"),
                                         (vexlo.ascii_table, "AsciiTableBuilder")],
                         ids=["bintable", "ascii_table"])
def test_names_readers_cannot_tell_apart_are_refused(builder, who, first, second):
    with pytest.raises(vexlo.FitsError) as e:
        builder({"x": [1.5, 2.5], first: [1, 2], second: ["x", "y"]})
    assert str(e.value) == (f"data: {who}: columns 2 (`{first}`) and 3 (`{second}`) have names "
                            "readers cannot tell apart (they differ only in blanks around them)")


# Case and blanks inside tell names apart, for every reader.
@pytest.mark.parametrize("builder", [vexlo.bintable, vexlo.ascii_table],
                         ids=["bintable", "ascii_table"])
def test_names_that_differ_inside_or_in_case_are_apart(tmp_path, builder):
    path = tmp_path / "names.fits"
    names = ["a b", "ab", "AB", "a_b"]
    vexlo.write(path, [builder(dict(zip(names, [[1, 2], ["x", "y"], [3, 4], [0.5, 1.5]])))])
    fits = pytest.importorskip("astropy.io.fits")
    fitsio = pytest.importorskip("fitsio")
    with fits.open(path) as hdus:
        hdus.verify("exception")
        assert [list(hdus[1].data[n]) for n in ("ab", "AB", "a_b")] == [["x", "y"], [3, 4],
                                                                         [0.5, 1.5]]
    got = fitsio.read(str(path), ext=1)
    assert [list(got[n]) for n in ("ab", "AB")] == [["x", "y"], [3, 4]]
    with vexlo.open(str(path)) as f:
        assert f[1].column_names == names
        columns = f[1].to_dict()
        assert [list(columns[n]) for n in ("ab", "AB")] == [["x", "y"], [3, 4]]


# A blank TTYPEn reads as an empty field name, and astropy opens neither such a table nor one
# without TTYPEn: every column needs a name.
@pytest.mark.parametrize("build,text", [
    (lambda: vexlo.bintable({"": np.arange(2)}),
     "data: BinTableBuilder: column 1 needs a name (TTYPE1 would be blank, and readers cannot "
     "open such a table)"),
    (lambda: vexlo.bintable({"a": [[1.0]], "  ": [[2.0]]}),
     "data: BinTableBuilder: column 2 needs a name (TTYPE2 would be blank, and readers cannot "
     "open such a table)"),
    (lambda: vexlo.ascii_table({"a": [1], "": [2]}),
     "data: AsciiTableBuilder: column 2 needs a name (TTYPE2 would be blank, and readers cannot "
     "open such a table)"),
], ids=["bintable", "bintable, blanks", "ascii_table"])
def test_columns_need_a_name(build, text):
    with pytest.raises(vexlo.FitsError) as e:
        build()
    assert str(e.value) == text


def test_names_with_blanks_inside_are_names(tmp_path):
    path = tmp_path / "n.fits"
    vexlo.write(path, [vexlo.bintable({" a": np.arange(2), "c": np.arange(2.0)})])
    assert read_all(path)[2] == canon([0.0, 1.0])
    with vexlo.open(str(path)) as f:
        assert f[1].column_names == ["a", "c"]


@pytest.mark.parametrize("shape,tile_shape,axis", [
    ((5, 0), None, 1),
    ((0, 3), None, 2),
    ((2, 0, 3), [3, 1, 1], 2),
], ids=["first axis", "last axis", "middle axis, tiles given"])
def test_compressed_image_without_pixels_is_refused(shape, tile_shape, axis):
    with pytest.raises(vexlo.FitsError) as e:
        vexlo.compressed_image(np.zeros(shape, np.float32), tile_shape=tile_shape)
    assert str(e.value) == (f"data: compress_image_to_hdu: cannot compress an image without "
                            f"pixels (NAXIS{axis} = 0): there is no pixel to tile")
