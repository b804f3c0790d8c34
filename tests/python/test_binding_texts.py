"""Texts and argument handling that several bindings share: the append failure, the integer
range of small integer parameters, and a builder's column dict edited while it is read."""

import numpy as np
import pytest

import vexlo
from fits_read import read

SKY = dict(pixels=[[100, 100], [200, 100], [100, 200]],
           sky=[[10.00, -5.00], [10.05, -5.00], [10.00, -4.95]])
OUT_OF_RANGE = "out of range integral type conversion attempted"


APPEND = "vexlo.append: data must be an image array or array-like ({})"


@pytest.mark.parametrize("args, inner", [
    ((object(),), "TypeError: image: unsupported numpy dtype (expected "
                  "bool/int8/uint8/int16/uint16/int32/uint32/int64/uint64/float32/float64)"),
    ((np.zeros(2), 5), "TypeError: header must be a Header or a mapping with .items()"),
    ((np.zeros(2), {"A": object()}), "TypeError: cannot convert object into a FITS header value"),
])
def test_append_failures_raise_one_type_error(tmp_path, args, inner):
    path = tmp_path / "a.fits"
    vexlo.write(path, [vexlo.image(np.zeros(2, "u1"))])
    before = path.read_bytes()
    with pytest.raises(TypeError) as info:
        vexlo.append(path, *args)
    assert str(info.value) == APPEND.format(inner)
    assert path.read_bytes() == before


@pytest.mark.parametrize("call", [
    lambda: vexlo.fit_wcs(**SKY, sip_order=2**32),
    lambda: vexlo.fit_wcs(**SKY).wcs.pixel_to_world([1.0, 2.0], origin=256),
    lambda: vexlo.fit_wcs(**SKY).wcs.world_to_pixel([10.0, -5.0], origin=2**40),
])
def test_small_integer_parameters_beyond_their_range(call):
    with pytest.raises(OverflowError) as info:
        call()
    assert str(info.value) == OUT_OF_RANGE


def test_column_dicts_are_read_as_they_were_passed(tmp_path):
    columns = {}

    class EditsTheDict:
        def __array__(self, dtype=None, copy=None):
            columns.clear()
            columns["LATE"] = np.arange(9)
            return np.arange(3, dtype=np.int32)

    columns.update({"A": EditsTheDict(), "B": np.arange(10, 13, dtype=np.int16)})
    path = tmp_path / "t.fits"
    vexlo.write(path, [vexlo.bintable(columns)])
    table = vexlo.open(path)[1]
    assert table.column_names == ["A", "B"]
    assert list(table["A"]) == [0, 1, 2] and list(table["B"]) == [10, 11, 12]
    hdus = read(path)
    assert [hdus[1]["TTYPE1"], hdus[1]["TTYPE2"]] == ["A", "B"]
