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
