"""The interpreter exits cleanly while daemon threads are inside vexlo's long reads: a thread that
asks for the interpreter lock back once the interpreter has begun to exit is ended by the C
runtime's forced unwind, which must neither abort the process nor drop the Python references of
the module's frames without the lock (a segmentation fault on Python 3.12 and later, an abort in
the sanitizer build's debug nanobind). A thread inside NumPy's Python code that a read calls (an
import, numpy.ma.array) is ended the same way, with the read's frames above it."""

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

def wcs():
    w = vexlo.open(folder + "/image.fits")[0].wcs()
    points = np.random.default_rng(1).uniform(0, 500, (1_000_000, 2))
    while True:
        w.world_to_pixel(w.pixel_to_world(points))

work = {"rows": rows, "to_dict": to_dict, "image": image, "decode": decode, "wcs": wcs,
        "masked": masked, "masked_import": masked, "masked_call": masked}[kind]
if kind == "masked_import":
    sys.meta_path.insert(0, StallImport())
if kind == "masked_call":
    import numpy.ma
    numpy.ma.array = stall
for _ in range(3):
    threading.Thread(target=work, daemon=True).start()
if kind in ("masked_import", "masked_call"):
    started.wait()
    time.sleep(0.1)
else:
    time.sleep(0.4)
"""

KINDS = ["rows", "to_dict", "image", "decode", "wcs", "masked", "masked_import", "masked_call"]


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
    pixels = np.resize(np.arange(30011, dtype="i2"), 16 << 20).reshape(-1, 2048)
    header = {"CTYPE1": "RA---TAN", "CTYPE2": "DEC--TAN", "CRPIX1": 100.0, "CRPIX2": 100.0,
              "CRVAL1": 150.0, "CRVAL2": 2.0, "CDELT1": -0.001, "CDELT2": 0.001}
    vexlo.write(str(d / "image.fits"), [vexlo.image(pixels, header=header)])
    vexlo.write(str(d / "tiled.fits"),
                [vexlo.compressed_image(pixels[:2048], tile_shape=[64, 1])])
    return d


@pytest.mark.parametrize("kind", KINDS)
def test_the_interpreter_exits_cleanly_beside_daemon_threads_reading(folder, kind):
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", CHILD, str(folder), kind],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        assert "terminate" not in done.stderr and "panicked" not in done.stderr, done.stderr
