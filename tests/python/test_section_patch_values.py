"""Values patched through a section in update mode are cast by NumPy first: whatever NumPy refuses
is refused with NumPy's own exception, and nothing is written. What NumPy casts without a word
but would store wrapped (int64 70000 into int16, -1 into uint8 or into an offset uint16, NaN in
an array cast to integers) or what does not fit the scaled type is refused with FitsError, again
with nothing written. Everything else lands in the file as the readers see it."""

import warnings

import numpy as np
import pytest

import vexlo

# (name, stored array dtype, extra header cards, dtype the patch casts the value to)
ENCODINGS = [
    ("int16", "i2", None, "i2"),
    ("uint8", "u1", None, "u1"),
    ("int32", "i4", None, "i4"),
    ("float32", "f4", None, "f4"),
    ("offset-uint16", "u2", None, "u2"),
    ("offset-int8", "i1", None, "i1"),
    ("scaled-int16", "i2", {"BSCALE": 0.5, "BZERO": 1.0}, "f8"),
    ("blank-int16", "i2", {"BLANK": -32768}, "f8"),
]

VALUES = [
    ("int-70000", 70000),
    ("int-minus-1", -1),
    ("nan", np.nan),
    ("inf", np.inf),
    ("np-int64-70000", np.int64(70000)),
    ("np-int64-minus-1", np.int64(-1)),
    ("int64-array-70000", np.array([70000, 1], "i8")),
    ("int64-array-minus-1", np.array([-1, 1], "i8")),
    ("uint64-array-huge", np.array([2**64 - 1, 1], "u8")),
    ("float-1e10", 1e10),
    ("float-array-1e10", np.array([1e10, 1.0])),
    ("float-array-nan", np.array([np.nan, 1.0])),
    ("float-2.5", 2.5),
    ("int-3", 3),
    ("bool", True),
    ("text-number", "12"),
    ("text", "abc"),
    ("complex", 1j),
    ("none", None),
    ("misfit-shape", [1, 2, 3]),
]

KEY = (0, slice(0, 2))
REGION = (2,)


def numpy_cast(value, dtype):
    """The region's buffer after NumPy's assignment of `value`, or NumPy's exception."""
    buffer = np.empty(REGION, dtype)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            buffer[()] = value
    except Exception as e:  # NumPy's own refusal is the one expected
        return None, e
    return buffer, None


def round_away(x):
    return np.trunc(x + np.copysign(0.5, x))


def expected_pixels(value, stored, header, cast):
    """The physical values the patch stores from the cast buffer, or None when the patch must
    refuse them: integers that do not fit the stored type as given (wrapped by NumPy's cast),
    and scaled values whose stored integer does not fit or that are NaN without BLANK."""
    header = header or {}
    if cast == "f8":
        scale, zero = header.get("BSCALE", 1.0), header.get("BZERO", 0.0)
        limits = np.iinfo(stored)
        out = []
        for x in cast_buffer(value, cast):
            if np.isnan(x):
                if "BLANK" not in header:
                    return None
                out.append(np.nan)
                continue
            s = round_away((x - zero) / scale)
            if not (limits.min <= s <= limits.max):
                return None
            out.append(s * scale + zero)
        return np.array(out)
    buffer = cast_buffer(value, cast)
    if np.dtype(cast).kind == "f":
        return buffer
    given = np.broadcast_to(np.asarray(value), REGION)
    limits = np.iinfo(cast)
    if given.dtype.kind in "iu":
        if any(not (limits.min <= int(v) <= limits.max) for v in given):
            return None
    elif given.dtype.kind == "f":
        if any(np.isnan(v) or not (limits.min - 1 < v < limits.max + 1) for v in given):
            return None
    return buffer


def cast_buffer(value, cast):
    buffer, error = numpy_cast(value, cast)
    assert error is None
    return buffer


def write_image(path, stored, header):
    start = np.arange(6, dtype=stored).reshape(2, 3)
    vexlo.write(path, [vexlo.image(start, header=header)])
    return vexlo.getdata(path)


def check_readers(path, expected):
    np.testing.assert_array_equal(vexlo.getdata(path), expected)
    fits = pytest.importorskip("astropy.io.fits")
    with fits.open(path) as hdus:
        hdus.verify("exception")
        np.testing.assert_array_equal(hdus[0].data, expected)
    fitsio = pytest.importorskip("fitsio")
    header = fitsio.read_header(str(path))
    raw = fitsio.read(str(path)).astype("f8")
    if "BLANK" in header:  # fitsio hands BLANK back as the stored integer
        raw[raw == header["BLANK"]] = np.nan
    np.testing.assert_array_equal(raw, np.asarray(expected, "f8"))


def check_outcome(path, before, start, numpy_error, pixels):
    if numpy_error is not None or pixels is None:
        assert path.read_bytes() == before
        return
    expected = start.copy()
    expected[KEY] = pixels
    check_readers(path, expected)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("value", [v for _, v in VALUES], ids=[n for n, _ in VALUES])
@pytest.mark.parametrize("name, stored, header, cast", ENCODINGS, ids=[e[0] for e in ENCODINGS])
@pytest.mark.parametrize("loaded", [False, True], ids=["lazy", "loaded"])
def test_patch_value_raises_as_numpy_then_refuses_wrapped_values(
        tmp_path, name, stored, header, cast, value, loaded):
    p = tmp_path / "a.fits"
    start = write_image(p, stored, header)
    before = p.read_bytes()
    _, numpy_error = numpy_cast(value, cast)
    pixels = None if numpy_error else expected_pixels(value, stored, header, cast)
    with vexlo.open(p, mode="update") as f:
        if loaded:
            f[0].data
        if numpy_error is not None:
            with pytest.raises(type(numpy_error)) as e:
                f[0].section[KEY] = value
            assert type(e.value) is type(numpy_error)
            assert str(e.value) == str(numpy_error)
        elif pixels is None:
            with pytest.raises(vexlo.FitsError):
                f[0].section[KEY] = value
        else:
            f[0].section[KEY] = value
        # The patch is in the file at once, and a refusal left the file as it was.
        check_outcome(p, before, start, numpy_error, pixels)
        # Values NumPy refuses, would have wrapped or that do not store are refused before the
        # cached array takes them.
        if loaded and (numpy_error is not None or pixels is None):
            np.testing.assert_array_equal(f[0].data, start)
    if not loaded:  # nothing else changed, so closing writes nothing more
        check_outcome(p, before, start, numpy_error, pixels)


NUMPY_REFUSALS = [
    pytest.param(stored, header, cast, value, id=f"{e}-{v}")
    for e, stored, header, cast in ENCODINGS
    for v, value in VALUES
    if numpy_cast(value, cast)[1] is not None
]


@pytest.mark.parametrize("stored, header, cast, value", NUMPY_REFUSALS)
def test_numpy_refusals_match_the_in_memory_section(tmp_path, stored, header, cast, value):
    # An image in memory assigns through its array of physical values; what NumPy refuses
    # there is refused by the patch with the same exception type.
    p = tmp_path / "a.fits"
    physical = write_image(p, stored, header)
    hdu = vexlo.ImageHdu(physical.copy())
    in_memory = numpy_cast(value, physical.dtype)[1]
    assert in_memory is not None
    with pytest.raises(type(in_memory)):
        hdu.section[KEY] = value
    with vexlo.open(p, mode="update") as f:
        with pytest.raises(type(in_memory)):
            f[0].section[KEY] = value


def test_named_cases_give_the_named_errors(tmp_path):
    # The cases named when this was mended, spelled out beside the table above.
    p = tmp_path / "a.fits"
    write_image(p, "i2", None)
    before = p.read_bytes()
    with vexlo.open(p, mode="update") as f:
        with pytest.raises(OverflowError):
            f[0].section[0, 0:2] = 70000
        with pytest.raises(ValueError):
            f[0].section[0, 0:2] = np.nan
        with pytest.raises(vexlo.FitsError, match="outside the range of i16"):
            f[0].section[0, 0:2] = np.array([70000, 1], "i8")
    assert p.read_bytes() == before


# Every place an image's pixels can be when a section is assigned takes the values a patch into
# its file takes, and refuses the same ones the same way, the array left as it was: each kind
# makes a file object holding the image `vexlo.image(start, header=header)` describes and gives
# it, the index of the image there, and a save that returns the path and index written.
def _in_file(tmp_path, start, header):
    p = tmp_path / "in.fits"
    vexlo.write(p, [vexlo.image(start, header=header)])
    f = vexlo.open(p, mode="update")
    return f, 0, lambda: (f.close(), (p, 0))[1]


def _builder_in_new_file(tmp_path, start, header):
    f = vexlo.FitsFile()
    f.append(vexlo.image(start, header=header))
    out = tmp_path / "out.fits"
    return f, 0, lambda: (f.writeto(out), (out, 0))[1]


def _builder_in_update_handle(tmp_path, start, header):
    p = tmp_path / "base.fits"
    vexlo.write(p, [vexlo.image(np.zeros(3, "i2"))])
    f = vexlo.open(p, mode="update")
    f.append(vexlo.image(start, header=header))
    return f, 1, lambda: (f.close(), (p, 1))[1]


def _pending_append(tmp_path, start, header):
    # The append makes the next save a rewrite, so the section takes no patch in place.
    f, i, _ = _in_file(tmp_path, start, header)
    f.append(vexlo.image(np.zeros(3, "i2")))
    return f, i, lambda: (f.close(), (tmp_path / "in.fits", 0))[1]


def _data_assigned(tmp_path, start, header):
    f, i, save = _in_file(tmp_path, start, header)
    f[0].data = f[0].data.copy()
    return f, i, save


def _compressed_built(tmp_path, start, header):
    f = vexlo.FitsFile()
    f.append(vexlo.compressed_image(start, header=header))
    out = tmp_path / "out.fits"
    return f, 0, lambda: (f.writeto(out), (out, -1))[1]


def _compressed_read(tmp_path, start, header):
    p = tmp_path / "c.fits"
    vexlo.write(p, [vexlo.compressed_image(start, header=header)])
    f = vexlo.open(p, mode="update")
    return f, 1, lambda: (f.close(), (p, 1))[1]


IMAGE_KINDS = [
    ("in-file", _in_file),
    ("builder-new-file", _builder_in_new_file),
    ("builder-update-handle", _builder_in_update_handle),
    ("pending-append", _pending_append),
    ("data-assigned", _data_assigned),
    ("compressed-built", _compressed_built),
    ("compressed-read", _compressed_read),
]

KIND_ENCODINGS = ENCODINGS + [
    ("offset-uint64", "u8", None, "u8"),
    ("scaled-int16-2-10", "i2", {"BSCALE": 2.0, "BZERO": 10.0}, "f8"),
]

KIND_VALUES = VALUES + [
    ("float-1e30", 1e30),
    ("float-80010", 80010.0),
    ("int64-array-70000-alone", np.array([70000], "i8")),
]


def _saved_matches(path, index, expected, bitpix, header, compressed):
    """The saved image reads as `expected` with every reader, in the type and scaling it had
    (`bitpix` None: not looked at)."""
    with vexlo.open(path) as f:
        hdu = f[index]
        np.testing.assert_array_equal(hdu.data, expected)
        if bitpix is not None:
            assert hdu.header["BITPIX"] == bitpix
            for key, value in (header or {}).items():
                assert hdu.header[key] == value
    fits = pytest.importorskip("astropy.io.fits")
    with fits.open(path) as hdus:
        hdus.verify("exception")
        np.testing.assert_array_equal(hdus[index].data, expected)
    if expected.dtype == np.uint64 and (compressed or expected.max() > np.iinfo(np.int64).max):
        return  # fitsio reads neither values beyond int64 nor tile-compressed uint64
    fitsio = pytest.importorskip("fitsio")
    ext = index % len(fitsio.FITS(str(path)))
    raw = fitsio.read(str(path), ext=ext).astype("f8")
    blank = fitsio.read_header(str(path), ext=ext).get("BLANK")
    if blank is not None:  # fitsio hands BLANK back as the stored integer
        raw[raw == blank] = np.nan
    np.testing.assert_array_equal(raw, np.asarray(expected, "f8"))


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("value", [v for _, v in KIND_VALUES], ids=[n for n, _ in KIND_VALUES])
@pytest.mark.parametrize("name, stored, header, cast", KIND_ENCODINGS,
                         ids=[e[0] for e in KIND_ENCODINGS])
@pytest.mark.parametrize("make", [k for _, k in IMAGE_KINDS], ids=[n for n, _ in IMAGE_KINDS])
def test_every_image_kind_takes_what_a_patch_takes(tmp_path, make, name, stored, header, cast,
                                                   value):
    if make in (_compressed_built, _compressed_read) and np.dtype(stored).kind == "f":
        pytest.skip("a floating-point image compresses with quantization, not as given")
    if make is _data_assigned and header:
        pytest.skip("an array of physical values given to `data` is a floating-point image")
    start = np.arange(6, dtype=stored).reshape(2, 3)
    probe = tmp_path / "probe.fits"
    vexlo.write(probe, [vexlo.image(start, header=header)])
    bitpix = vexlo.getheader(probe)["BITPIX"]
    _, numpy_error = numpy_cast(value, cast)
    pixels = None if numpy_error else expected_pixels(value, stored, header, cast)
    f, i, save = make(tmp_path, start, header)
    try:
        before = np.array(f[i].data, copy=True)
        if numpy_error is not None:
            with pytest.raises(type(numpy_error)) as e:
                f[i].section[KEY] = value
            assert str(e.value) == str(numpy_error)
        elif pixels is None:
            with pytest.raises(vexlo.FitsError):
                f[i].section[KEY] = value
        else:
            f[i].section[KEY] = value
        expected = before.copy()
        if numpy_error is None and pixels is not None:
            expected[KEY] = pixels
        # A refusal left the array as it was; what was taken is what a file stores.
        np.testing.assert_array_equal(f[i].data, expected)
        path, index = save()
    finally:
        f.close()
    compressed = make in (_compressed_built, _compressed_read)
    # A tile-compressed image read through scaling or BLANK whose array changed is saved as
    # floating point by the rewrite, whatever values it took.
    changed = not np.array_equal(expected, before, equal_nan=True)
    kept_type = not (compressed and cast == "f8" and changed)
    _saved_matches(path, index, expected, bitpix if kept_type else None, header, compressed)
