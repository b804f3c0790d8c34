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
        # Values NumPy refuses or would have wrapped are refused before the cached array takes
        # them; a scaled value is refused by the writer, after the cached array took it.
        if loaded and (numpy_error is not None or (pixels is None and cast != "f8")):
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
