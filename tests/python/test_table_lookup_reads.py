"""What a binary table's lookup reads. A table of any column kind is looked up from its header
alone; a row reads that row and the heap arrays it points at, a scalar numeric, logical or
text column the rows block by block, any other column the data section once. Whatever is read
later gives the values, the errors and the written files a read from memory gives."""

import gzip

import fitsio
import numpy as np
import pytest
from astropy.io import fits

import vexlo
from fits_bytes import (Col, bintable_hdu, card, header_bytes, padded, primary_hdu,
                        write_file)
from fits_read import read
from hooks import T, needs_hooks, split_passes  # noqa: F401  (a fixture)
from rewrites import edit_in_update_mode, set_keyword, writeto_after_lookup

ROWS = 40


def be(values, dtype):
    return np.asarray(values, dtype=np.dtype(dtype).newbyteorder(">"))


def numeric_cols():
    r = np.random.default_rng(5)
    ints = r.integers(-30000, 30000, ROWS)
    return [
        Col("D", "D", be(r.standard_normal(ROWS), "f8")),
        Col("E", "E", be(r.standard_normal(ROWS), "f4")),
        Col("ES", "E", be(r.standard_normal(ROWS), "f4"), tscal=0.1, tzero=3.0),
        Col("K", "K", be(r.integers(-(2**62), 2**62, ROWS), "i8")),
        # Integer TZERO, scale 1: the exact sum, a scaled column all the same.
        Col("KZ", "K", be(r.integers(-(2**62), 2**62, ROWS), "i8"), tzero=12345),
        Col("J", "J", be(np.where(np.arange(ROWS) % 7 == 3, -1, ints), "i4"), tnull=-1),
        Col("I", "I", be(ints, "i2")),
        Col("IS", "I", be(ints, "i2"), tscal=0.5, tzero=-2.0, tnull=int(ints[2])),
        Col("UI", "I", be(ints, "i2"), tzero=32768),
        Col("B", "B", be(r.integers(0, 256, ROWS), "u1")),
        Col("SB", "B", be(r.integers(0, 256, ROWS), "u1"), tzero=-128),
        Col("V", "3J", be(r.integers(-9, 9, (ROWS, 3)), "i4")),
        Col("C", "C", be(r.standard_normal((ROWS, 2)), "f4")),
        Col("M", "M", be(r.standard_normal((ROWS, 2)), "f8")),
        Col("X", "5X", be(r.integers(0, 256, ROWS), "u1")),
    ]


def row_size(cols):
    return sum(c.values.dtype.itemsize * int(np.prod(c.values.shape[1:])) for c in cols)


@pytest.fixture
def numeric(tmp_path):
    return write_file(tmp_path / "numeric.fits", bintable_hdu(numeric_cols(), ROWS))


def same(a, b):
    """Equal values, bit for bit for floats (NaN included), masks alike."""
    a, b = np.ma.getdata(a), np.ma.getdata(b)
    if isinstance(a, np.ndarray) and a.dtype.kind == "f":
        return a.dtype == np.asarray(b).dtype and np.array_equal(a.view("u8" if a.itemsize == 8
                                                                        else "u4"),
                                                                 np.asarray(b).view(
                                                                     "u8" if a.itemsize == 8
                                                                     else "u4"))
    return np.array_equal(np.asarray(a), np.asarray(b))


def row_values_equal(x, y):
    if isinstance(x, float):
        return isinstance(y, float) and (x == y or (np.isnan(x) and np.isnan(y)))
    if isinstance(x, (np.ndarray, np.ma.MaskedArray)):
        return (type(x) is type(y) and same(x, y)
                and np.array_equal(np.ma.getmaskarray(x), np.ma.getmaskarray(y)))
    return x == y and type(x) is type(y)


def held_table(path, name):
    """The table at `path` with its data section read whole first, by every column at once
    (column `name` is not a scalar numeric one): its rows and columns are then decoded from
    memory."""
    t = vexlo.open(str(path))[1]
    assert name in t.to_dict()
    return t


def eager_copy(path, tmp_path):
    """The same table with a sound L column appended, its data section read whole first."""
    cols = numeric_cols() + [Col("L", "L", np.frombuffer(b"TF" * (ROWS // 2), "u1"))]
    return held_table(write_file(tmp_path / "eager.fits", bintable_hdu(cols, ROWS)), "L")


@needs_hooks
def test_lookup_of_a_table_that_cannot_fail_reads_none_of_its_data(numeric):
    f = vexlo.open(str(numeric))
    before = T.file_bytes_read()
    t = f[1]
    assert T.file_bytes_read() == before
    assert t.n_rows == ROWS and "D" in t.column_names
    assert repr(t).startswith("BinTable(")
    before = T.file_bytes_read()
    t.row(5)
    assert T.file_bytes_read() - before == row_size(numeric_cols())
    # A scalar column reads the rows, a block at a time, and holds none of them.
    data = ROWS * row_size(numeric_cols())
    before = T.file_bytes_read()
    t["K"]
    assert T.file_bytes_read() - before == data
    # A second one is read with every scalar column not asked for yet, in one pass (and one
    # more for the null flags of J); they are then handed out without a read, once.
    before = T.file_bytes_read()
    t["D"]
    assert T.file_bytes_read() - before == 2 * data
    before = T.file_bytes_read()
    e = t["E"]
    assert T.file_bytes_read() == before
    again = t["E"]
    assert again is not e and same(again, e)
    assert T.file_bytes_read() - before == data
    # Every column at once, some of them not scalar: the data section is read once (padded to
    # whole blocks), for every column, scalar ones included, and every row after it.
    padded = -(-data // 2880) * 2880
    before = T.file_bytes_read()
    t.to_dict()
    assert T.file_bytes_read() - before == padded
    before = T.file_bytes_read()
    t["V"]
    t.row(7)
    t["K"]
    assert T.file_bytes_read() == before


def every_kind_cols():
    """A table of text, logical, variable-length and numeric columns, its heap (each row's
    1PJ array of 1 to 4 elements right after the previous row's), and each row's count."""
    counts = np.arange(ROWS) % 4 + 1
    offsets = np.concatenate(([0], np.cumsum(counts)[:-1])) * 4
    heap = be(np.arange(counts.sum()) * 3 - 50, "i4").tobytes()
    cols = [
        Col("NAME", "8A", np.array([f"star{r:04d}".encode() for r in range(ROWS)], "S8")),
        Col("GOOD", "L", np.frombuffer(bytes(b"TF\0"[r % 3] for r in range(ROWS)), "u1")),
        Col("HITS", "1PJ(4)", be(np.stack([counts, offsets], axis=1), "i4")),
        Col("FLAGS", "3L", np.frombuffer(b"TFT" * ROWS, "u1").reshape(ROWS, 3)),
        Col("MAG", "D", be(np.arange(ROWS) / 4, "f8")),
    ]
    return cols, heap, counts


def every_kind_row(r, counts):
    first = int(counts[:r].sum())
    return {"NAME": f"star{r:04d}", "GOOD": [True, False, None][r % 3],
            "HITS": (np.arange(first, first + counts[r]) * 3 - 50).tolist(),
            "FLAGS": [True, False, True], "MAG": r / 4}


def plain_row(row):
    return {k: v.tolist() if isinstance(v, np.ndarray) else v for k, v in row.items()}


@needs_hooks
def test_lookup_of_a_table_of_every_column_kind_reads_none_of_its_data(tmp_path):
    cols, heap, counts = every_kind_cols()
    path = write_file(tmp_path / "kinds.fits", bintable_hdu(cols, ROWS, heap=heap))
    data = ROWS * row_size(cols) + len(heap)
    padded = -(-data // 2880) * 2880
    # Opening the file and building the table read its headers alone.
    before = T.file_bytes_read()
    f = vexlo.open(str(path))
    t = f[1]
    assert T.file_bytes_read() - before == path.stat().st_size - padded
    # A row reads its bytes and the heap array its descriptor points at, nothing else.
    before = T.file_bytes_read()
    assert plain_row(t.row(5)) == every_kind_row(5, counts)
    assert T.file_bytes_read() - before == row_size(cols) + 4 * counts[5]
    before = T.file_bytes_read()
    assert [plain_row(r) for r in t[2:4]] == [every_kind_row(r, counts) for r in (2, 3)]
    assert T.file_bytes_read() - before == 2 * row_size(cols) + 4 * (counts[2] + counts[3])
    before = T.file_bytes_read()
    assert plain_row(t[-1]) == every_kind_row(ROWS - 1, counts)
    assert T.file_bytes_read() - before == row_size(cols) + 4 * counts[-1]
    # A whole text or logical column reads the rows, a block at a time, and holds none of them.
    before = T.file_bytes_read()
    assert t["NAME"] == [f"star{r:04d}" for r in range(ROWS)]
    assert t["GOOD"] == [[True, False, None][r % 3] for r in range(ROWS)]
    assert T.file_bytes_read() - before == 2 * ROWS * row_size(cols)
    # A variable-length column reads the data section once (padded to whole blocks);
    # everything after it comes from memory.
    before = T.file_bytes_read()
    assert [v.tolist() for v in t["HITS"]] == [every_kind_row(r, counts)["HITS"]
                                               for r in range(ROWS)]
    assert T.file_bytes_read() - before == padded
    before = T.file_bytes_read()
    assert plain_row(t.row(7)) == every_kind_row(7, counts)
    assert t.to_dict()["GOOD"] == [[True, False, None][r % 3] for r in range(ROWS)]
    assert T.file_bytes_read() == before


@pytest.mark.usefixtures("split_passes")
def test_rows_of_every_column_kind_read_alike_from_the_file_and_from_memory(tmp_path):
    cols, heap, counts = every_kind_cols()
    path = write_file(tmp_path / "kinds.fits", bintable_hdu(cols, ROWS, heap=heap))
    lazy = vexlo.open(str(path))[1]
    held = held_table(path, "NAME")
    for r in (0, 1, 5, ROWS - 1, -2):
        got, want = lazy.row(r), held.row(r)
        assert list(got) == list(want) == [c.name for c in cols]
        for n in got:
            assert row_values_equal(got[n], want[n]), (r, n)
        assert plain_row(got) == every_kind_row(r % ROWS, counts)
    assert repr(lazy) == repr(held)
    # Both read the peers' values.
    peer = fitsio.read(str(path), ext=1, vstorage="object")
    assert lazy["NAME"] == [str(s) for s in peer["NAME"]]
    assert [v.tolist() for v in lazy["HITS"]] == [v.tolist() for v in peer["HITS"]]


def test_slices_read_rows_a_block_at_a_time_as_rows_one_by_one(tmp_path):
    # Rows of 32 KiB: a slice of 20 rows spans three blocks of the rows read together; a bad
    # logical byte in row 13 fails the slices that hold it, and no other.
    n, width = 20, 32 * 1024
    counts = np.arange(n) % 3
    offsets = np.concatenate(([0], np.cumsum(counts)[:-1])) * 8
    flags = bytearray(b"TF" * (n // 2))
    cols = [
        Col("T", f"{width}A", np.array([f"row{r}".encode() for r in range(n)], f"S{width}")),
        Col("V", "1PD(2)", be(np.stack([counts, offsets], axis=1), "i4")),
        Col("L", "L", np.frombuffer(bytes(flags), "u1")),
    ]
    heap = be(np.arange(counts.sum()) / 4, "f8").tobytes()
    path = write_file(tmp_path / "wide.fits", bintable_hdu(cols, n, heap=heap))
    t = vexlo.open(str(path))[1]
    one_by_one = [plain_row(t.row(r)) for r in range(n)]
    assert one_by_one[5] == {"T": "row5", "V": [1.0, 1.25], "L": False}
    for key in (slice(0, n), slice(3, 17), slice(8, 9), slice(None, None, 3),
                slice(None, None, -1)):
        assert [plain_row(r) for r in t[key]] == one_by_one[key], key
    held = held_table(path, "T")
    assert [plain_row(r) for r in held[0:n]] == one_by_one

    flags[13] = ord("?")
    cols[2] = Col("L", "L", np.frombuffer(bytes(flags), "u1"))
    bad = vexlo.open(str(write_file(tmp_path / "bad.fits", bintable_hdu(cols, n, heap=heap))))[1]
    assert [plain_row(r) for r in bad[0:13]] == one_by_one[:13]
    assert [plain_row(r) for r in bad[14:]] == one_by_one[14:]
    for key in (slice(0, n), slice(12, 14), slice(None, None, -1)):
        with pytest.raises(vexlo.FitsError, match="BINTABLE col 3: invalid L byte 0x3f"):
            bad[key]


@needs_hooks
def test_text_and_logical_columns_read_block_after_block_as_an_eager_read(tmp_path):
    # Rows of 2 KiB: a column spans blocks of some 1000 rows, a short last one included. A bad
    # cell in a later block fails the column as a read from memory fails it, and a column
    # read after it still reads whole.
    n, width = 5003, 2000
    r = np.arange(n)
    flags = np.frombuffer(bytes(b"TF\0"[k % 3] for k in range(n)), "u1")
    names = np.array([f"star{k:05d}".encode() for k in range(n)], "S9")
    pad = np.array([b"x" * (k % 7) for k in range(n)], f"S{width}")

    def table(path, good, name):
        cols = [Col("NAME", "9A", name), Col("GOOD", "L", good), Col("PAD", f"{width}A", pad),
                Col("K", "K", be(r, "i8"))]
        return write_file(path, bintable_hdu(cols, n))

    path = table(tmp_path / "wide.fits", flags, names)
    t = vexlo.open(str(path))[1]
    before = T.file_bytes_read()
    got = {c: t[c] for c in ("NAME", "GOOD", "PAD")}
    assert T.file_bytes_read() - before == 3 * n * (9 + 1 + width + 8)
    eager = held_table(path, "NAME")
    for c, values in got.items():
        assert values == eager[c], c
    assert got["NAME"] == [f"star{k:05d}" for k in range(n)]
    assert got["GOOD"] == [[True, False, None][k % 3] for k in range(n)]

    bad_flags = flags.copy()
    bad_flags[4700] = ord("?")
    bad_names = names.copy()
    bad_names[4800] = b"star\xff"
    bad = table(tmp_path / "bad.fits", bad_flags, bad_names)
    # The same file gzipped is held in memory whole.
    held = tmp_path / "bad.fits.gz"
    held.write_bytes(gzip.compress(bad.read_bytes()))
    for column, message in (("GOOD", "BINTABLE col 2: invalid L byte 0x3f"),
                            ("NAME", "BINTABLE col 1: A field is not valid UTF-8")):
        for source in (bad, held):
            with pytest.raises(vexlo.FitsError, match=message):
                vexlo.open(str(source))[1][column]
    lazy = vexlo.open(str(bad))[1]
    with pytest.raises(vexlo.FitsError):
        lazy["GOOD"]
    assert lazy["PAD"] == got["PAD"]


@pytest.mark.usefixtures("split_passes")
def test_rows_and_columns_read_later_match_an_eager_read(numeric, tmp_path):
    lazy = vexlo.open(str(numeric))[1]
    eager = eager_copy(numeric, tmp_path)
    names = [c.name for c in numeric_cols()]
    # Rows first, while the lazy table has read no column.
    for r in (0, 2, 3, 5, ROWS - 1, -1):
        got, want = lazy.row(r), eager.row(r)
        assert list(got) == names
        for n in names:
            assert row_values_equal(got[n], want[n]), (r, n)
    # The repr's lines of cells (the eager table has one more column to count).
    assert repr(lazy).splitlines()[2:] == repr(eager).splitlines()[2:]
    for n in names:
        x, y = lazy[n], eager[n]
        if isinstance(x, list):
            assert len(x) == len(y) and all(row_values_equal(a, b) for a, b in zip(x, y))
        else:
            assert type(x) is type(y) and same(x, y), n
            assert np.array_equal(np.ma.getmaskarray(x), np.ma.getmaskarray(y))
    # Once the data is read, rows come from it alike.
    for r in (1, 5):
        assert all(row_values_equal(lazy.row(r)[n], eager.row(r)[n]) for n in names)
    with pytest.raises(IndexError, match=r"row 40 out of range \(n_rows = 40\)"):
        lazy.row(ROWS)


@pytest.mark.parametrize("name", ["D", "E", "ES", "K", "KZ", "J", "I", "IS", "UI", "B", "SB"])
def test_scalar_columns_match_the_peers(numeric, name):
    got = vexlo.open(str(numeric))[1][name]
    col = next(c for c in numeric_cols() if c.name == name)
    raw = fitsio.read(str(numeric), ext=1, columns=[name])[name]
    if name == "KZ":
        # astropy cannot scale 64-bit integers by an offset; the exact sum is made here.
        want = np.array([float(int(v) + 12345) for v in col.values.astype("i8")])
    else:
        with fits.open(numeric) as h:
            want = np.asarray(h[1].data[name], "f8")
    nulls = np.asarray(col.values) == col.cards["tnull"] if "tnull" in col.cards else None
    # Unsigned integers read as one array per row.
    values = np.ma.getdata(got) if name != "UI" else np.concatenate(got)
    if nulls is not None and values.dtype.kind == "i":
        assert np.array_equal(np.ma.getmaskarray(got), nulls)
    elif nulls is not None:
        assert np.array_equal(np.isnan(values), nulls)
    keep = ~nulls if nulls is not None else np.ones(ROWS, bool)
    assert np.allclose(values[keep].astype("f8"), want[keep], rtol=1e-6, atol=0)
    if "tzero" not in col.cards and "tscal" not in col.cards:
        assert np.array_equal(values[keep], raw[keep].astype(values.dtype))


def test_row_of_a_gzip_file_and_its_columns(numeric, tmp_path):
    gz = tmp_path / "numeric.fits.gz"
    gz.write_bytes(gzip.compress(numeric.read_bytes()))
    t = vexlo.open(str(gz))[1]
    ref = vexlo.open(str(numeric))[1]
    assert all(row_values_equal(t.row(7)[n], ref.row(7)[n]) for n in t.column_names)
    assert same(t["ES"], ref["ES"]) and same(t["K"], ref["K"])


def test_columns_read_after_the_file_is_closed(numeric):
    f = vexlo.open(str(numeric))
    t = f[1]
    f.close()
    assert t.row(3)["K"] == int(fitsio.read(str(numeric), ext=1, rows=[3])["K"][0])
    assert same(t["D"], fitsio.read(str(numeric), ext=1, columns=["D"])["D"].astype("f8"))


@pytest.mark.parametrize("rewrite", [set_keyword, edit_in_update_mode, writeto_after_lookup])
def test_rewrites_of_an_unread_table_keep_its_bytes(numeric, rewrite):
    stored = read(numeric)[1].data
    data = fitsio.read(str(numeric), ext=1)
    out = rewrite(numeric, 1)
    assert read(out)[1].data == stored
    with fits.open(out) as h:
        h.verify("exception")
        if rewrite is not writeto_after_lookup:
            assert h[1].header["OBSERVER"] == "someone"
        assert np.array_equal(h[1].data["K"], data["K"])
    assert fitsio.read(str(out), ext=1).tobytes() == data.tobytes()
    t = vexlo.open(str(out))[1]
    assert same(t["KZ"], vexlo.open(str(numeric))[1]["KZ"])


def test_a_lookup_in_update_mode_then_a_flush_keeps_the_old_rows_readable(numeric):
    stored = read(numeric)[1].data
    data = fitsio.read(str(numeric), ext=1)
    with vexlo.open(str(numeric), mode="update") as f:
        t = f[1]
        t.header["OBSERVER"] = "someone"
        f.flush()
        # The table reads the data it was looked up with, from the file it came from.
        assert t.row(2)["K"] == int(data["K"][2])
        assert np.array_equal(np.asarray(t["K"]), data["K"].astype("i8"))
    assert read(numeric)[1].data == stored
    with fits.open(numeric) as h:
        h.verify("exception")
        assert h[1].header["OBSERVER"] == "someone"
        assert np.array_equal(h[1].data["D"], data["D"])
    assert fitsio.read(str(numeric), ext=1).tobytes() == data.tobytes()


def test_header_errors_still_fail_the_lookup(tmp_path):
    hdu = bintable_hdu([Col("K", "K", be(np.arange(4), "i8"))], 4,
                       extra=[card("THEAP", 1)])
    path = write_file(tmp_path / "theap.fits", hdu)
    with pytest.raises(vexlo.FitsError, match=r"THEAP=1 must lie within"):
        vexlo.open(str(path))[1]


@pytest.mark.usefixtures("split_passes")
def test_a_large_unread_table_reads_block_after_block_as_an_eager_one(tmp_path):
    rows = 3 * 4096 + 77  # several blocks of rows in every part, a short last one
    r = np.arange(rows)
    cols = [
        Col("J", "J", be(np.where(r % 5000 == 4999, -7, r), "i4"), tnull=-7),
        Col("E", "E", be(r * 0.25, "f4"), tscal=0.5),
        Col("I", "I", be(r % 1000, "i2"), tscal=2.0, tnull=999),
        Col("K", "K", be(r << 20, "i8")),
    ]
    lazy_path = write_file(tmp_path / "lazy.fits", bintable_hdu(cols, rows))
    eager_cols = cols + [Col("L", "L", np.full(rows, ord("T"), "u1"))]
    eager_path = write_file(tmp_path / "eager.fits", bintable_hdu(eager_cols, rows))
    lazy, eager = vexlo.open(str(lazy_path))[1], held_table(eager_path, "L")
    by_name = {n: lazy[n] for n in ("J", "E", "I", "K")}
    whole = lazy.to_dict()
    for n in ("J", "E", "I", "K"):
        want = eager[n]
        for got in (by_name[n], whole[n]):
            assert type(got) is type(want) and same(got, want), n
            assert np.array_equal(np.ma.getmaskarray(got), np.ma.getmaskarray(want)), n
    assert int(np.ma.count_masked(whole["J"])) == rows // 5000
    assert int(np.isnan(whole["I"]).sum()) == len([x for x in r if x % 1000 == 999])


def large_table(path, rows):
    """A table of `rows` rows of scalar numeric columns, its bytes laid out by NumPy (a row
    loop would take seconds), and the stored values of its columns."""
    r = np.random.default_rng(rows)
    values = {
        "D": r.standard_normal(rows),
        "E": r.standard_normal(rows).astype("f4"),
        "K": r.integers(-(2**62), 2**62, rows),
        "J": np.where(np.arange(rows) % 9973 == 17, -5, r.integers(-9, 2**31 - 1, rows)),
        "I": r.integers(-(2**15), 2**15, rows),
        "B": r.integers(0, 256, rows),
    }
    forms = {"D": ">f8", "E": ">f4", "K": ">i8", "J": ">i4", "I": ">i2", "B": "u1"}
    table = np.empty(rows, [(n, forms[n]) for n in values])
    for n, v in values.items():
        table[n] = v
    cards = [card("XTENSION", "BINTABLE"), card("BITPIX", 8), card("NAXIS", 2),
             card("NAXIS1", table.dtype.itemsize), card("NAXIS2", rows), card("PCOUNT", 0),
             card("GCOUNT", 1), card("TFIELDS", len(values))]
    for k, n in enumerate(values, start=1):
        cards += [card(f"TTYPE{k}", n), card(f"TFORM{k}", n)]
    cards.append(card("TNULL4", -5))
    path.write_bytes(primary_hdu() + header_bytes(cards) + padded(table.tobytes()))
    return values


# Row counts that put a column's 8-byte elements just below the size from which its array
# gets memory of its own, at that size, a whole number of huge pages, and past them by a short
# and by a long tail (one such array's last bytes lie on the last page it holds).
LARGE_ROWS = [(4 << 20) // 8 - 1, (4 << 20) // 8, (6 << 20) // 8, (4 << 20) // 8 + 5,
              (6 << 20) // 8 - 3]


@pytest.mark.usefixtures("split_passes")
@pytest.mark.parametrize("rows", LARGE_ROWS)
def test_large_columns_hold_every_stored_value(tmp_path, rows):
    path = tmp_path / "large.fits"
    values = large_table(path, rows)
    f = vexlo.open(str(path))
    whole = f[1].to_dict()
    t = f[1]
    by_name = {n: t[n] for n in values}
    f.close()
    del f, t
    nulls = values["J"] == -5
    for n, v in values.items():
        want = v.astype("f8" if v.dtype.kind == "f" else "i8")
        for got in (whole[n], by_name[n]):
            assert got.flags.writeable is False and len(got) == rows
            if n == "J":
                assert np.array_equal(np.ma.getmaskarray(got), nulls)
                assert np.array_equal(np.ma.getdata(got), np.where(nulls, 0, want))
            else:
                assert got.dtype == want.dtype and same(got, want), n
    # The arrays keep their memory when nothing else refers to it.
    copy = np.array(whole["D"][-3:])
    del by_name
    assert same(whole["D"][-3:], copy) and same(whole["D"][-3:], values["D"][-3:])


@needs_hooks
def test_columns_decoded_ahead_are_bounded_by_the_size_of_the_rows(tmp_path):
    # Twelve int16 columns: 24 bytes a row, while each column comes back as 8-byte values, so
    # a pass decodes at most six columns ahead of the one asked for (twice the row), not all
    # eleven.
    cols = [Col(f"C{k}", "I", be(np.arange(ROWS) * (k + 1) - 7, "i2")) for k in range(12)]
    path = write_file(tmp_path / "wide.fits", bintable_hdu(cols, ROWS))
    data = ROWS * row_size(cols)
    t = vexlo.open(str(path))[1]
    reads = []
    for k in range(12):
        before = T.file_bytes_read()
        got = t[f"C{k}"]
        reads.append(T.file_bytes_read() - before)
        assert np.array_equal(got, np.arange(ROWS) * (k + 1) - 7)
    # C0 alone; C1 with C2-C7 ahead; C8 with C9-C11.
    assert reads == [data, data, 0, 0, 0, 0, 0, 0, data, 0, 0, 0]
