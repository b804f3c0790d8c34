"""Sections of tile-compressed images: decoded from the tiles they touch alone, each equal bit
for bit to the same key of `data` (every algorithm, quantised floats with and without dither,
scaling and BLANK, edge tiles smaller than ZTILE, steps and negative indexes, three axes), for
files written by vexlo, fitsio and astropy."""

import math

import numpy as np
import pytest

import vexlo
from hooks import T, needs_hooks, split_passes  # noqa: F401  (a fixture)

SHAPE = (70, 55)  # rows, columns: tiles of 16 x 10 leave smaller tiles at both far edges
TILE = [16, 10]  # rows, columns (fitsio's and astropy's order)

KEYS = [
    (5, 7),  # one pixel
    (-1, -2),  # one pixel of the last tile, counted from the end
    (20,),  # a row
    (slice(None), 11),  # a column, through every tile row
    (slice(14, 40), slice(8, 33)),  # a block across tile borders
    (slice(64, None), slice(50, None)),  # the corner tile, smaller than ZTILE both ways
    (slice(None, None, 3), slice(2, None, 7)),  # steps
    (slice(1, 60, 17), -9),  # a step larger than a tile
    (slice(-20, -3), slice(-12, None, 5)),  # negative bounds with a step
    (slice(10, 5),),  # empty
]


def image(dtype, seed=5):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "f":
        a = rng.normal(100, 10, SHAPE).astype(dtype)
        a[3, 4] = np.nan
        a[40, :12] = 0.0  # zeros take the SUBTRACTIVE_DITHER_2 sentinel
        return a
    return rng.integers(0, 2000, SHAPE).astype(dtype)


def vexlo_files(tmp_path):
    out = []
    for dtype in ("int16", "uint16", "int32"):
        p = tmp_path / f"vexlo_gzip1_{dtype}.fits"
        vexlo.write(str(p), [vexlo.compressed_image(image(dtype), tile_shape=TILE)])
        out.append(p)
    if T is None:
        return out
    options = [
        ("int32", dict(compression="GZIP_2")),
        ("int16", dict(compression="RICE_1")),
        ("float32", dict(compression="RICE_1", dither="SUBTRACTIVE_DITHER_1")),
        ("float32", dict(compression="GZIP_1", dither="SUBTRACTIVE_DITHER_2", dither_seed=9)),
        ("float64", dict(compression="RICE_1", dither="NO_DITHER")),
    ]
    for n, (dtype, o) in enumerate(options):
        p = tmp_path / f"vexlo_{n}_{o['compression']}_{dtype}.fits"
        vexlo.write(str(p), [T.compress_tiles(image(dtype), tile_shape=TILE, **o)])
        out.append(p)
    return out


def fitsio_files(tmp_path):
    fitsio = pytest.importorskip("fitsio")
    out = []
    for compress in ("GZIP", "GZIP_2", "RICE", "PLIO", "HCOMPRESS"):
        p = tmp_path / f"fitsio_{compress}.fits"
        fitsio.write(str(p), image("int32"), compress=compress, tile_dims=TILE)
        out.append(p)
    for qmethod in ("SUBTRACTIVE_DITHER_1", "SUBTRACTIVE_DITHER_2", "NO_DITHER"):
        p = tmp_path / f"fitsio_float_{qmethod}.fits"
        fitsio.write(str(p), image("float32"), compress="RICE", tile_dims=TILE, qmethod=qmethod)
        out.append(p)
    # The file means 10 + 2 * stored, with BLANK marking undefined pixels.
    stored = image("int16")
    stored[30, 20] = -999
    cards = [{"name": "BSCALE", "value": 2.0}, {"name": "BZERO", "value": 10.0},
             {"name": "BLANK", "value": -999}]
    p = tmp_path / "fitsio_scaled_blank.fits"
    fitsio.write(str(p), stored, compress="RICE", tile_dims=TILE, header=cards)
    out.append(p)
    return out


def astropy_files(tmp_path):
    fits = pytest.importorskip("astropy.io.fits")
    out = []
    for kind in ("NOCOMPRESS", "GZIP_1", "PLIO_1", "HCOMPRESS_1"):
        p = tmp_path / f"astropy_{kind}.fits"
        hdu = fits.CompImageHDU(image("int16"), compression_type=kind, tile_shape=TILE)
        fits.HDUList([fits.PrimaryHDU(), hdu]).writeto(p)
        out.append(p)
    for dtype in ("uint16", "float64"):
        p = tmp_path / f"astropy_{dtype}.fits"
        hdu = fits.CompImageHDU(image(dtype), compression_type="RICE_1", tile_shape=TILE)
        fits.HDUList([fits.PrimaryHDU(), hdu]).writeto(p)
        out.append(p)
    return out


def bits(a):
    a = np.asarray(a)
    return a.view(f"u{a.dtype.itemsize}") if a.dtype.kind == "f" else a


def data_of(path):
    with vexlo.open(str(path)) as f:
        return f[1].data


def assert_sections_equal_data(path):
    data = data_of(path)
    for key in KEYS:
        # A file opened afresh, so that the section is not taken from a decoded array.
        with vexlo.open(str(path)) as f:
            got = f[1].section[key]
        want = data[key]
        assert type(got) is type(want), (path.name, key)
        assert np.shape(got) == np.shape(want), (path.name, key)
        assert np.asarray(got).dtype == np.asarray(want).dtype, (path.name, key)
        assert np.array_equal(bits(got), bits(want)), (path.name, key)
        if isinstance(got, np.ndarray):
            assert not got.flags.writeable, (path.name, key)  # as the array it stands for


@pytest.mark.parametrize("writer", [vexlo_files, fitsio_files, astropy_files],
                         ids=["vexlo", "fitsio", "astropy"])
def test_sections_equal_the_same_key_of_data(tmp_path, writer, split_passes):
    for path in writer(tmp_path):
        assert_sections_equal_data(path)


def test_a_section_after_data_and_data_after_a_section(tmp_path):
    path = fitsio_files(tmp_path)[2]  # RICE_1
    key = (slice(14, 40), slice(8, 33))
    with vexlo.open(str(path)) as f:
        hdu = f[1]
        first = hdu.section[key]
        data = hdu.data
        assert np.array_equal(first, data[key])
        assert np.array_equal(hdu.section[key], data[key])


def corrupt_tail_tiles(path, tiles):
    """Overwrites the payloads of the last `tiles` tiles of HDU 1 with bytes no codec takes."""
    fits = pytest.importorskip("astropy.io.fits")
    with fits.open(str(path), disable_image_compression=True) as f:
        payloads = [bytes(np.asarray(p).tobytes()) for p in f[1].data["COMPRESSED_DATA"][-tiles:]]
    raw = bytearray(path.read_bytes())
    for payload in payloads:
        at = raw.find(payload)
        assert at > 0 and raw.find(payload, at + 1) < 0
        raw[at:at + len(payload)] = b"\xff" * len(payload)
    path.write_bytes(bytes(raw))


@pytest.mark.parametrize("compress", ["GZIP", "RICE"])
def test_only_the_touched_tiles_are_read(tmp_path, compress):
    fitsio = pytest.importorskip("fitsio")
    path = tmp_path / "c.fits"
    fitsio.write(str(path), image("int32"), compress=compress, tile_dims=TILE)
    want = data_of(path)
    corrupt_tail_tiles(path, 2)
    with vexlo.open(str(path)) as f:
        hdu = f[1]  # reading the header decodes nothing
        for key in KEYS[:1] + KEYS[4:5]:
            assert np.array_equal(hdu.section[key], want[key])
        with pytest.raises(vexlo.FitsError) as whole:
            hdu.data
        # The corner tile is among the broken ones: a section over it fails as `data` does.
        with pytest.raises(vexlo.FitsError) as part:
            hdu.section[-1, -1]
        assert str(part.value) == str(whole.value)


@needs_hooks
def test_a_small_section_reads_a_small_part_of_the_file(tmp_path):
    fitsio = pytest.importorskip("fitsio")
    path = tmp_path / "c.fits"
    fitsio.write(str(path), image("int32"), compress="GZIP", tile_dims=TILE)
    with vexlo.open(str(path)) as f:
        hdu = f[1]
        before = T.file_bytes_read()
        hdu.section[5, 7]
        read = T.file_bytes_read() - before
        hdu.data
        whole = T.file_bytes_read() - before - read
    assert 0 < read * 10 < whole


# Keys that reach corners of the tile walker the keys above leave alone, each on an image of
# its own (shape in NumPy's order, tiles in FITS order, NAXIS1 first):
WALKER_CASES = {
    # A step of 2 along NAXIS1 within tiles: only a step of 1 is one run of neighbours.
    "step 2 along NAXIS1": ("i2", (16, 24), [8, 8], (slice(3, 9), slice(1, 20, 2))),
    # Three axes: once NAXIS2 is done within a tile, the walk resumes on NAXIS3 from the
    # first index the section takes there, not from the tile's first row.
    "three axes": ("i4", (4, 12, 10), [4, 4, 2], (slice(0, 3), slice(2, 11), slice(1, 9))),
    "three axes, steps": ("i4", (4, 12, 10), [4, 4, 2],
                          (slice(1, 4, 2), slice(3, 12, 3), slice(0, 10, 4))),
    # A negative step takes NumPy's answer over the whole image.
    "negative step": ("i2", (16, 24), [8, 8], (slice(None, None, -1), 2)),
    "negative step on NAXIS1": ("i2", (16, 24), [8, 8], (slice(2, 11), slice(20, 3, -3))),
}


@pytest.mark.parametrize("case", list(WALKER_CASES))
def test_tile_walker_cases_equal_the_same_key_of_the_image(tmp_path, case, split_passes):
    dtype, shape, tile, key = WALKER_CASES[case]
    pixels = np.random.default_rng(11).integers(-30000, 30000, shape).astype(dtype)
    path = tmp_path / "c.fits"
    vexlo.write(str(path), [vexlo.compressed_image(pixels, tile_shape=tile)])
    with vexlo.open(str(path)) as f:
        got = f[1].section[key]
    assert got.dtype == pixels.dtype
    np.testing.assert_array_equal(got, pixels[key])


def test_a_scaled_section_of_an_update_handle_shares_the_image_array(tmp_path):
    # Scaled pixels of an image that can be edited are read whole, as a plain image's are, so
    # that the section is a view of `data`: writing into it edits the image.
    stored = np.arange(16 * 24, dtype="i2").reshape(16, 24)
    path = tmp_path / "c.fits"
    vexlo.write(str(path), [vexlo.compressed_image(stored, {"BSCALE": 2.0, "BZERO": 10.0},
                                                   tile_shape=[8, 8])])
    with vexlo.open(str(path), mode="update") as f:
        view = f[1].section[0:2, 0:2]
        np.testing.assert_array_equal(view, 10 + 2 * stored[0:2, 0:2])
        view[0, 0] = 99
        assert f[1].data[0, 0] == 99


# --- Tiles kept for sections cut again ----------------------------------------------------------

def stamp_image(shape=(60, 45)):
    return (np.arange(shape[0] * shape[1], dtype=np.int32).reshape(shape) * 7919) % 65521 - 3000


def write_tiled(path, values, tile_shape):
    """`values` GZIP_1-compressed in tiles of `tile_shape` (NAXIS1 first) as HDU 1."""
    vexlo.write(str(path), [vexlo.compressed_image(values, tile_shape=tile_shape)])
    return path


def decoded_by(step):
    """What `step()` returns and how many tiles vexlo decoded for it."""
    before = T.tiles_decoded()
    got = step()
    return got, T.tiles_decoded() - before


@needs_hooks
def test_a_stamp_cut_again_decodes_no_tile(tmp_path):
    values = stamp_image()
    # Tiles of 20 x 15 pixels (columns x rows): the stamp below lies across four of them.
    path = write_tiled(tmp_path / "c.fits", values, [20, 15])
    key = (slice(13, 17), slice(18, 23))
    with vexlo.open(str(path)) as f:
        section = f[1].section
        counts = []
        for _ in range(4):
            got, n = decoded_by(lambda: section[key])
            assert np.array_equal(got, values[key])
            counts.append(n)
        # Its tiles are decoded a second time, kept then, and taken from there after.
        assert counts == [4, 4, 0, 0]
        # Another section of the image, of another key within those tiles, shares them.
        got, n = decoded_by(lambda: f[1].section[16, 19:21])
        assert n == 0 and np.array_equal(got, values[16, 19:21])
        # A key reaching a tile not kept decodes that tile alone.
        got, n = decoded_by(lambda: f[1].section[14, 18:42])
        assert n == 1 and np.array_equal(got, values[14, 18:42])


@needs_hooks
def test_the_two_tiles_used_last_are_kept_whatever_their_size(tmp_path):
    # Three square tiles of int32, each just more than the memory an image keeps of other
    # tiles: stamps cut in turn from two of them are answered from both, as they are from one;
    # a third tile drops the one used least recently.
    side = math.isqrt(T.tile_cache_budget() // 4) + 1
    mid = side // 2
    values = np.zeros((3 * side, side), np.int32)
    for t in range(3):
        stamp = t + np.arange(100).reshape(10, 10)
        values[side * t + mid:side * t + mid + 10, mid:mid + 10] = stamp
    path = write_tiled(tmp_path / "c.fits", values, [side, side])
    stamps = {t: (slice(side * t + mid + 5, side * t + mid + 7), slice(mid, mid + 5))
              for t in range(3)}
    with vexlo.open(str(path)) as f:
        section = f[1].section
        counts = []
        for t in [0, 1, 0, 1, 0, 1, 0, 2, 2, 0, 1]:
            got, n = decoded_by(lambda: section[stamps[t]])
            assert np.array_equal(got, values[stamps[t]])
            counts.append(n)
        assert counts == [1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 1]


def cut_twice(section, key):
    section[key]
    return section[key]


def test_kept_tiles_never_outlive_a_change_of_the_image(tmp_path):
    values = stamp_image()
    key = (slice(13, 17), slice(18, 23))
    path = write_tiled(tmp_path / "c.fits", values, [20, 15])
    with vexlo.open(str(path), mode="update") as f:
        section = f[1].section
        assert np.array_equal(cut_twice(section, key), values[key])
        # A section assignment goes into the image's array, which sections read from then on.
        section[14, 19:22] = [1, 2, 3]
        want = values.copy()
        want[14, 19:22] = [1, 2, 3]
        assert np.array_equal(section[key], want[key])
        assert np.array_equal(f[1].section[key], want[key])
    # Written by the rewrite; a new file object decodes it afresh.
    for read in (vexlo.getdata, fitsio_read, astropy_read):
        assert np.array_equal(read(path, 1), want)
    with vexlo.open(str(path), mode="update") as f:
        section = f[1].section
        assert np.array_equal(cut_twice(section, key), want[key])
        # An array assigned to `data` is the image.
        f[1].data = -want
        assert np.array_equal(section[key], -want[key])
    for read in (vexlo.getdata, fitsio_read, astropy_read):
        assert np.array_equal(read(path, 1), -want)


def test_kept_tiles_of_an_image_moved_by_a_rewrite(tmp_path):
    values = stamp_image()
    key = (slice(13, 17), slice(18, 23))
    path = write_tiled(tmp_path / "c.fits", values, [20, 15])
    with vexlo.open(str(path), mode="update") as f:
        section = f[1].section
        assert np.array_equal(cut_twice(section, key), values[key])
        # Cards enough to grow the header: the file is rewritten, the table moved into it.
        for i in range(60):
            f[1].header[f"NOTE{i}"] = "x" * 60
        f.flush()
        moved = f[1].section
        assert np.array_equal(cut_twice(moved, key), values[key])
        assert np.array_equal(section[key], values[key])
        assert np.array_equal(moved[3:50:7, ::4], values[3:50:7, ::4])
    for read in (vexlo.getdata, fitsio_read, astropy_read):
        assert np.array_equal(read(path, 1), values)


def test_threads_cutting_stamps_out_of_one_image(tmp_path):
    import threading

    values = stamp_image((90, 80))
    path = write_tiled(tmp_path / "c.fits", values, [20, 15])
    rng = np.random.default_rng(3)
    corners = [(int(r), int(c)) for r, c in zip(rng.integers(0, 86, 400), rng.integers(0, 73, 400))]
    with vexlo.open(str(path)) as f:
        section = f[1].section
        wrong = []

        def cut(k):
            for r, c in corners[k::8] * 3:
                if not np.array_equal(section[r:r + 4, c:c + 7], values[r:r + 4, c:c + 7]):
                    wrong.append((r, c))

        threads = [threading.Thread(target=cut, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert wrong == []


def fitsio_read(path, ext):
    return pytest.importorskip("fitsio").read(str(path), ext=ext)


def astropy_read(path, ext):
    fits = pytest.importorskip("astropy.io.fits")
    with fits.open(str(path)) as hdus:
        hdus.verify("exception")
        return hdus[ext].data.copy()
