"""The interpreter exits cleanly while daemon threads are inside vexlo's long reads: a thread that
asks for the interpreter lock back once the interpreter has begun to exit is ended by the C
runtime's forced unwind, which must neither abort the process nor drop the Python references of
the module's frames without the lock (a segmentation fault on Python 3.12 and later, an abort in
the sanitizer build's debug nanobind). A thread inside NumPy's Python code that a read calls (an
import, numpy.ma.array) is ended the same way, with the read's frames above it, and so is one
inside a NumPy call that lets the lock go itself (numpy.array and numpy.empty zero a large
buffer of text or objects without it): stalled in Python code standing for them, or run on real
NumPy until the exit meets one."""

import subprocess
import sys

import numpy as np
import pytest

import vexlo

CHILD = r"""
import sys, threading, time
import numpy as np
import vexlo

folder, kind = sys.argv[1:3]
started = threading.Event()

def stall(*args, **kwargs):
    # Python code that runs until the interpreter ends the thread.
    started.set()
    while True:
        pass

class StallImport:
    def find_spec(self, name, path, target=None):
        if name == "numpy.ma":
            stall()
        return None

def rows():
    t = vexlo.open(folder + "/table.fits")[1]
    n = t.n_rows
    while True:
        for i in range(n):
            t.row(i)
            t[i]

def to_dict():
    t = vexlo.open(folder + "/table.fits")[1]
    while True:
        t.to_dict()

def masked():
    t = vexlo.open(folder + "/masked.fits")[1]
    while True:
        t.to_dict()

def image():
    while True:
        vexlo.open(folder + "/image.fits")[0].data

def decode():
    while True:
        vexlo.open(folder + "/tiled.fits")[1].data

def records():
    while True:
        vexlo.open(folder + "/records.fits")[1].data

class StallArray(np.ndarray):
    # Stands for NumPy's byte-order conversion, which lets the lock go as it copies.
    def astype(self, *args, **kwargs):
        stall()

def build_image():
    pixels = np.zeros((64, 64), ">i4").view(StallArray)
    while True:
        vexlo.image(pixels)

def wcs():
    w = vexlo.open(folder + "/image.fits")[0].wcs()
    points = np.random.default_rng(1).uniform(0, 500, (1_000_000, 2))
    while True:
        w.world_to_pixel(w.pixel_to_world(points))

work = {"rows": rows, "to_dict": to_dict, "image": image, "decode": decode, "wcs": wcs,
        "masked": masked, "masked_import": masked, "masked_call": masked,
        "records_array": records, "records_empty": records, "build_image": build_image}[kind]
if kind == "masked_import":
    sys.meta_path.insert(0, StallImport())
if kind == "masked_call":
    import numpy.ma
    numpy.ma.array = stall
if kind in ("records_array", "records_empty"):
    setattr(np, kind.split("_")[1], stall)
for _ in range(3):
    threading.Thread(target=work, daemon=True).start()
if kind in ("masked_import", "masked_call", "records_array", "records_empty", "build_image"):
    started.wait()
    time.sleep(0.1)
else:
    time.sleep(0.4)
"""

KINDS = ["rows", "to_dict", "image", "decode", "wcs", "masked", "masked_import", "masked_call",
         "records_array", "records_empty", "build_image"]


def records_table(n):
    """The columns of a record array NumPy makes with the lock let go: text, logicals, doubles
    in variable-length arrays and 32-bit integers."""
    return vexlo.bintable({"name": ["row%d" % (i % 1000) for i in range(n)],
                           "flag": np.arange(n) % 3 == 0,
                           "vals": [np.arange(i % 4, dtype="f8") for i in range(n)],
                           "j": np.arange(n, dtype="i4")})


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    d = tmp_path_factory.mktemp("exit_beside_reads")
    n = 1_000_000
    table = {"id": np.arange(n), "x": np.linspace(0, 1, n), "name": ["row"] * n}
    vexlo.write(str(d / "table.fits"), [vexlo.image(np.zeros(0, "u1")), vexlo.bintable(table)])
    small = {"a": np.arange(50, dtype="i4"), "b": np.arange(50, dtype="i2")}
    vexlo.write(str(d / "masked.fits"), [vexlo.image(np.zeros(0, "u1")), vexlo.bintable(small)])
    vexlo.setval(str(d / "masked.fits"), "TNULL1", value=3, ext=1)
    vexlo.setval(str(d / "masked.fits"), "TNULL2", value=4, ext=1)
    vexlo.write(str(d / "records.fits"), [vexlo.image(np.zeros(0, "u1")), records_table(2000)])
    pixels = np.resize(np.arange(30011, dtype="i2"), 16 << 20).reshape(-1, 2048)
    header = {"CTYPE1": "RA---TAN", "CTYPE2": "DEC--TAN", "CRPIX1": 100.0, "CRPIX2": 100.0,
              "CRVAL1": 150.0, "CRVAL2": 2.0, "CDELT1": -0.001, "CDELT2": 0.001}
    vexlo.write(str(d / "image.fits"), [vexlo.image(pixels, header=header)])
    vexlo.write(str(d / "tiled.fits"),
                [vexlo.compressed_image(pixels[:2048], tile_shape=[64, 1])])
    return d


@pytest.mark.parametrize("kind", KINDS)
def test_the_interpreter_exits_cleanly_beside_daemon_threads_reading(folder, kind):
    # A drop without the lock crashes the exit in about three runs of four for a stalled
    # NumPy call.
    for _ in range(6 if kind.startswith(("records", "build")) else 3):
        done = subprocess.run([sys.executable, "-c", CHILD, str(folder), kind],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        assert "terminate" not in done.stderr and "panicked" not in done.stderr, done.stderr


# The exit as it comes: one daemon thread reads a large table's record array again and again
# and the interpreter exits after a random while. NumPy lets the lock go as it zeroes the
# buffer for the text column, once the thread has made that column's list: an exit met there
# crashed about one run in four. A column of variable-length arrays adds half a second of a
# per-row loop to each read, which no exit meets inside NumPy, so the table has none.
RANDOM_EXIT = r"""
import random, sys, threading, time
import vexlo

path = sys.argv[1]
threading.Thread(target=lambda: [vexlo.open(path)[1].data for _ in iter(int, 1)],
                 daemon=True).start()
time.sleep(random.uniform(0.1, 0.6))
"""


@pytest.mark.deep
def test_the_interpreter_exits_cleanly_at_random_beside_record_arrays(tmp_path):
    n = 1_000_000
    path = tmp_path / "records.fits"
    vexlo.write(str(path), [vexlo.image(np.zeros(0, "u1")),
                            vexlo.bintable({"name": ["row%d" % (i % 1000) for i in range(n)],
                                            "flag": np.arange(n) % 3 == 0,
                                            "j": np.arange(n, dtype="i4")})])
    for _ in range(30):
        done = subprocess.run([sys.executable, "-c", RANDOM_EXIT, str(path)],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
