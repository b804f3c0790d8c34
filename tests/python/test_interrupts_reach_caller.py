"""A Ctrl-C, an exit request or memory running out met while vexlo tries a value (is it an index,
an array, a number?) reaches the caller as it was raised: it is never taken for a value of the
wrong kind and turned into a TypeError, a KeyError or a fallback."""

import os
import subprocess
import sys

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


class TextStops(Exception):
    """An ordinary failure whose text cannot be had: its str() raises `kind`."""

    def __init__(self, kind):
        super().__init__()
        self.kind = kind

    def __str__(self):
        raise self.kind("raised by the value")


class ItemsFail:
    """A mapping whose items fail with TextStops."""

    def __init__(self, kind):
        self.kind = kind

    def items(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        raise TextStops(self.kind)


class ItemsizeStops:
    """A dtype whose itemsize raises `kind` when asked for its integer."""

    kind = "i"
    byteorder = "="
    str = "<i4"
    name = "int32"

    def __init__(self, kind):
        self.itemsize = Hostile(kind)


def array_with_odd_dtype(kind):
    odd = type("OddDtype", (np.ndarray,), {"dtype": property(lambda a: ItemsizeStops(kind))})
    return np.zeros(3, "i4").view(odd)


class ModuleStops(type):
    """A metaclass whose classes' __module__ raises the class's `kind`."""

    @property
    def __module__(cls):
        raise cls.kind("raised by the value")


def named_like_numpy_bool(kind):
    return ModuleStops("bool_", (), {"kind": kind})()


# A step that answers from the value's own code: a failure's text, a dtype's itemsize, a type's
# module. Only an ordinary failure there is an answer; a stop used to be dropped.
ANSWER_CASES = {
    "append's text of a header failure": lambda fs, kind: vexlo.append(
        str(fs["image"]), np.zeros(2, "i2"), header=ItemsFail(kind)),
    "image dtype itemsize": lambda fs, kind: vexlo.image(array_with_odd_dtype(kind)),
    "append dtype itemsize": lambda fs, kind: vexlo.append(str(fs["image"]),
                                                           array_with_odd_dtype(kind)),
    "header value's type module": lambda fs, kind: vexlo.Header().set(
        "K", named_like_numpy_bool(kind)),
}


@pytest.mark.parametrize("kind", RAISED, ids=lambda k: k.__name__)
@pytest.mark.parametrize("case", ANSWER_CASES)
def test_a_stop_raised_by_a_value_s_answer_reaches_the_caller(files, case, kind):
    before = {name: _bytes(p) for name, p in files.items()}
    with pytest.raises(kind, match="raised by the value"):
        ANSWER_CASES[case](files, kind)
    assert {name: _bytes(p) for name, p in files.items()} == before


def test_an_ordinary_failure_of_a_value_s_answer_keeps_its_meaning(files):
    with pytest.raises(TypeError) as e:
        vexlo.append(str(files["image"]), np.zeros(2, "i2"), header=ItemsFail(ValueError))
    assert str(e.value).endswith("(TextStops: <exception str() failed>)")
    with pytest.raises(TypeError, match="^cannot convert bool_ into a FITS header value$"):
        vexlo.Header().set("K", named_like_numpy_bool(AttributeError))


IMPORT_STOPPED = """
import sys, threading
def main_thread():
    raise {kind}("raised by threading")
threading.main_thread = main_thread
try:
    import vexlo
    print("imported")
except BaseException as e:
    print(type(e).__name__, type(e.__cause__).__name__)
"""


@pytest.mark.parametrize("kind", RAISED, ids=lambda k: k.__name__)
def test_a_stop_while_the_module_finds_the_main_thread_fails_the_import(kind):
    # A threading module that fails ordinarily leaves the importing thread as the main one; a
    # stop is raised, which the import machinery may give as the cause of an ImportError.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, sys.path)))
    for raised, want in [(kind.__name__, kind.__name__), ("LookupError", "imported")]:
        r = subprocess.run([sys.executable, "-c", IMPORT_STOPPED.format(kind=raised)],
                           capture_output=True, text=True, timeout=60, env=env)
        assert r.returncode == 0, r.stderr
        assert want in r.stdout.split(), r.stdout
