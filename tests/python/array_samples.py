"""Sample arrays of every dtype the image builders take, shared by the tile-compression tests,
and a change of an array's own shape or dtype in place."""

import warnings

import numpy as np

DTYPES = ["bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64",
          "float32", "float64"]


def sample_array(dtype, shape, seed, nan_at=(2, 3), minus_inf_at=None):
    """Random values of `dtype`: integers spanning the type with both extremes in the first row,
    floats around 100 with a NaN (and optionally -inf) at the given places."""
    rng = np.random.default_rng(seed)
    if dtype == "bool":
        return rng.integers(0, 2, shape).astype(bool)
    if np.dtype(dtype).kind == "f":
        a = rng.normal(100, 20, shape).astype(dtype)
        a[nan_at] = np.nan
        if minus_inf_at is not None:
            a[minus_inf_at] = -np.inf
        return a
    info = np.iinfo(dtype)
    a = rng.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)
    a[0, :2] = info.min, info.max
    return a


def set_in_place(array, attr, value):
    """Sets the array's own `shape` or `dtype`, as a user may: NumPy 2.5 deprecates it but still
    does it, and the tests that do it are about the array object itself changing."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        setattr(array, attr, value)
