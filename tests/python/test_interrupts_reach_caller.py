"""A Ctrl-C, an exit request or memory running out met while vexlo tries a value (is it an index,
an array, a number?) reaches the caller as it was raised: it is never taken for a value of the
wrong kind and turned into a TypeError, a KeyError or a fallback."""

import numpy as np
import pytest

import vexlo


RAISED = [KeyboardInterrupt, SystemExit, MemoryError]


class Hostile:
    """Raises `kind` from every conversion vexlo may try on it."""

    def __init__(self, kind):
        self.kind = kind

    def _raise(self, *args, **kwargs):
        raise self.kind("raised by the value")

    __index__ = __int__ = __float__ = __array__ = __len__ = __iter__ = _raise
    __str__ = _raise

    def __getitem__(self, key):
        self._raise()


@pytest.fixture
def files(tmp_path):
    image = tmp_path / "image.fits"
    vexlo.write(str(image), [vexlo.image(np.arange(12, dtype="i2").reshape(3, 4))])
    table = tmp_path / "table.fits"
    vexlo.write(str(table), [vexlo.image(np.zeros(0, "u1")),
                             vexlo.bintable({"a": np.arange(3, dtype="i4")})])
    return {"image": image, "table": table}


def _bytes(path):
    return path.read_bytes()


CASES = {
    "append data": lambda fs, v: vexlo.append(str(fs["image"]), v),
    "table key": lambda fs, v: vexlo.open(str(fs["table"]))[1][v],
    "section key": lambda fs, v: vexlo.open(str(fs["image"]))[0].section[v],
    "header insert position": lambda fs, v: vexlo.Header().insert(v, "A", 1),
    "header value": lambda fs, v: vexlo.Header().set("A", v),
    "bintable column": lambda fs, v: vexlo.bintable({"a": [v, 1]}),
    "ascii column": lambda fs, v: vexlo.ascii_table({"a": [v, 1]}),
}


@pytest.mark.parametrize("kind", RAISED, ids=lambda k: k.__name__)
@pytest.mark.parametrize("case", CASES)
def test_a_stop_raised_by_a_value_reaches_the_caller_and_changes_no_file(files, case, kind):
    before = {name: _bytes(p) for name, p in files.items()}
    with pytest.raises(kind, match="raised by the value"):
        CASES[case](files, Hostile(kind))
    assert {name: _bytes(p) for name, p in files.items()} == before


class ShapeStops:
    """A number whose `ndim` (looked at so that no array becomes a header value) raises `kind`."""

    def __init__(self, kind):
        self.kind = kind

    @property
    def ndim(self):
        raise self.kind("raised by the value")

    def __float__(self):
        return 1.0


def _edit_in_update_mode(fs, value):
    with vexlo.open(str(fs["image"]), mode="update") as f:
        f[0].header["K"] = value


HEADER_VALUE_CASES = {
    "header item": lambda fs, v: vexlo.Header().__setitem__("K", v),
    "Header.set": lambda fs, v: vexlo.Header().set("K", v),
    "image header": lambda fs, v: vexlo.image(np.zeros(2, "i2"), header={"K": v}),
    "setval": lambda fs, v: vexlo.setval(str(fs["image"]), "K", value=v),
    "append header": lambda fs, v: vexlo.append(str(fs["image"]), np.zeros(2, "i2"),
                                                header={"K": v}),
    "update-mode edit": _edit_in_update_mode,
}


@pytest.mark.parametrize("kind", RAISED, ids=lambda k: k.__name__)
@pytest.mark.parametrize("case", HEADER_VALUE_CASES)
def test_a_stop_raised_while_a_header_value_is_looked_at_reaches_the_caller(files, case, kind):
    before = {name: _bytes(p) for name, p in files.items()}
    with pytest.raises(kind, match="raised by the value"):
        HEADER_VALUE_CASES[case](files, ShapeStops(kind))
    assert {name: _bytes(p) for name, p in files.items()} == before


@pytest.mark.parametrize("kind", [AttributeError, TypeError, ValueError])
def test_an_ordinary_failure_of_ndim_means_no_array(kind):
    h = vexlo.Header()
    h["K"] = ShapeStops(kind)
    assert h["K"] == 1.0


class WideOnlyAsFloats:
    """Integers past int64 that NumPy holds as float64; asked for as exact uint64, it raises
    `kind` (an ordinary failure there means the values are not exact integers)."""

    def __init__(self, kind):
        self.kind = kind

    def __array__(self, dtype=None, copy=None):
        if dtype is not None and np.dtype(dtype) == np.uint64:
            raise self.kind("raised by the value")
        return np.array([2.0**63, 1.0])


# NumPy warns of the casts the check makes of the values past int64.
@pytest.mark.filterwarnings("ignore:invalid value encountered in cast:RuntimeWarning")
@pytest.mark.parametrize("kind", RAISED, ids=lambda k: k.__name__)
def test_a_stop_raised_while_a_section_patch_is_checked_reaches_the_caller(tmp_path, kind):
    path = tmp_path / "wide.fits"
    vexlo.write(str(path), [vexlo.image(np.zeros((2, 3), "i8"))])
    before = path.read_bytes()
    with vexlo.open(str(path), mode="update") as f:
        with pytest.raises(kind, match="raised by the value"):
            f[0].section[0, :2] = WideOnlyAsFloats(kind)
    assert path.read_bytes() == before
    # An ordinary failure there is the answer "not exact integers": the patch is refused.
    with vexlo.open(str(path), mode="update") as f:
        with pytest.raises(vexlo.FitsError):
            f[0].section[0, :2] = WideOnlyAsFloats(TypeError)
    assert path.read_bytes() == before
