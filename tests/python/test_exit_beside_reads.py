"""The interpreter exits cleanly while daemon threads are inside vexlo's long reads: a thread that
asks for the interpreter lock back once the interpreter has begun to exit is ended by the C
runtime's forced unwind, which must neither abort the process nor drop the Python references of
the module's frames without the lock (a segmentation fault on Python 3.12 and later, an abort in
the sanitizer build's debug nanobind)."""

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

work = {"rows": rows, "to_dict": to_dict, "image": image, "decode": decode, "wcs": wcs}[kind]
for _ in range(3):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.4)
"""

KINDS = ["rows", "to_dict", "image", "decode", "wcs"]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    d = tmp_path_factory.mktemp("exit_beside_reads")
    n = 1_000_000
    table = {"id": np.arange(n), "x": np.linspace(0, 1, n), "name": ["row"] * n}
    vexlo.write(str(d / "table.fits"), [vexlo.image(np.zeros(0, "u1")), vexlo.bintable(table)])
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
