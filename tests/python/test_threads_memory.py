"""Helper threads under memory pressure: nothing a helper does may end the process, and helpers
cost little address space, so that a call that works on one core under an address-space limit
works on all cores a little above it."""

import json
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import vexlo
from fits_bytes import Col, bintable_hdu, card, header_bytes, primary_hdu

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="ELF modules and /proc/self are Linux's")


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], capture_output=True, text=True,
                          check=True).stdout


def dynamic_tls(path):
    """Whether the ELF file at `path` has thread-local storage the C library allocates lazily,
    per thread, on first use (a TLS segment without the static-TLS flag), or refers to such
    storage (module-id relocations)."""
    has_tls = re.search(r"^\s*TLS\s", readelf("-l", path), re.M) is not None
    static = re.search(r"\(FLAGS\).*STATIC_TLS", readelf("-d", path)) is not None
    module_ids = "DTPMOD" in readelf("-r", path)
    return (has_tls and not static) or module_ids


@pytest.mark.skipif(shutil.which("readelf") is None or shutil.which("ldd") is None,
                    reason="needs binutils' readelf and the C library's ldd")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitized build loads the sanitizers' runtimes and their shared "
                    "C++ runtime")
def test_the_module_and_its_libraries_hold_no_lazily_allocated_thread_storage():
    # A helper thread's first touch of lazily allocated thread-local storage (the C++ runtime's
    # exception record is such storage in a shared libstdc++) allocates it, and when that fails
    # the C library prints "cannot allocate memory for thread-local data: ABORT" and ends the
    # process. With none in the module and the libraries it loads, there is no such touch.
    module = vexlo.__file__
    assert not dynamic_tls(module), module
    loaded = subprocess.run(["ldd", module], capture_output=True, text=True, check=True).stdout
    libraries = re.findall(r"=> (/\S+)", loaded)
    assert libraries, loaded
    for path in libraries:
        assert not dynamic_tls(path), path


# ---- Threaded paths under address-space caps --------------------------------------------------

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
MIB = 1 << 20
ALLOWED_CORES = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else [0]
CORES = len(ALLOWED_CORES)
# Children run side by side: a cap is a limit of one process, so they do not meet.
CHILDREN_AT_ONCE = max(2, min(8, CORES))
# More repeats of every capped sweep, for a longer hunt than CI's (e.g. VEXLO_CAP_REPEATS=10).
REPEATS = int(os.environ.get("VEXLO_CAP_REPEATS", "2"))

# One threaded step in a child, on the one core named (a number) or on all ("all"), under a
# cap `margin` bytes above the child's size once everything the step reads is prepared. The
# child prints the step's outcome: "done", "MemoryError", or any other exception's type and
# text.
CHILD = r"""
import json, os, resource, shutil, sys
kind, work, margin, cores = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
# Tiles of the tile_read and tile_write steps (FITS order): 8 MiB of int32 over a 64 MiB
# image, and 256 KiB over a 16 MiB one.
TILE_SHAPES = {"large": [4096, 512], "small": [256, 256]}
if cores != "all":
    os.sched_setaffinity(0, {int(cores)})
import numpy as np
import numpy.ma  # imported by masked columns: here, before the cap
import vexlo

def at(name):
    return os.path.join(work, name)

def prepare():
    if kind == "tile_encode":
        image = (np.arange(1024 * 1024) % 1000).astype("i2").reshape(1024, 1024)
        return lambda: vexlo.compressed_image(image, tile_shape=[1024, 16])
    if kind == "tile_decode":
        f = vexlo.open(at("tiles.fits"))
        return lambda: f[1].data
    if kind.startswith("tile_read:"):
        # A file another writer tiled, in large or small tiles.
        f = vexlo.open(at("%s-%s.fits" % tuple(kind.split(":")[1:])))
        return lambda: f[1].data
    if kind.startswith("tile_write:"):
        _, algorithm, size = kind.split(":")
        image = np.load(at("tile-image-%s.npy" % size))
        shape = TILE_SHAPES[size]
        if algorithm == "GZIP_1":
            return lambda: vexlo.compressed_image(image, tile_shape=shape)
        import vexlo_testing
        if algorithm.endswith("+q"):
            image = image.astype("f4") * 0.25
            return lambda: vexlo_testing.compress_tiles(image, algorithm[:-2], tile_shape=shape,
                                                        dither="SUBTRACTIVE_DITHER_1")
        return lambda: vexlo_testing.compress_tiles(image, algorithm, tile_shape=shape)
    if kind == "to_dict":
        f = vexlo.open(at("table.fits"))
        return lambda: f[1].to_dict()
    if kind == "columns":
        f = vexlo.open(at("table.fits"))
        return lambda: [f[1][name] for name in ("I", "J", "K", "E", "D", "S", "N", "L", "A")]
    if kind == "wcs":
        cards = open(at("wcs.txt")).read()
        w = vexlo.Wcs(vexlo.Header.fromstring(cards))
        pixels = np.random.default_rng(1).random((1_000_000, 2)) * 100
        return lambda: w.world_to_pixel(w.pixel_to_world(pixels))
    if kind == "diff":
        return lambda: vexlo.diff(at("table.fits"), at("table2.fits"))
    if kind == "scaled":
        f = vexlo.open(at("scaled.fits"))
        return lambda: f[0].data
    if kind == "noise_section":
        f = vexlo.open(at("noise.fits"))
        return lambda: f[1].section[:, 1:]
    if kind == "flush":
        path = at("flush-%d.fits" % os.getpid())
        shutil.copyfile(at("scaled.fits"), path)
        f = vexlo.open(path, mode="update")
        data = f[0].data
        data[0, 0] = 4.5
        f[0].data = data
        return f.flush
    raise ValueError(kind)

step = prepare()
with open("/proc/self/status") as s:
    size = next(int(l.split()[1]) * 1024 for l in s if l.startswith("VmSize:"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (size + margin, hard))
try:
    step()
    outcome = "done"
except MemoryError:
    outcome = "MemoryError"
except BaseException as e:
    outcome = "%s: %s" % (type(e).__name__, e)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(json.dumps(outcome))
"""


def run_capped(kind, work, margin, cores):
    r = subprocess.run([sys.executable, "-c", CHILD, kind, str(work), str(margin), cores],
                       capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, sys.path))))
    # A signal or an exit (glibc's "cannot allocate memory for thread-local data: ABORT" exits
    # with 127) is never an answer.
    assert r.returncode == 0, (kind, margin, cores, r.returncode, r.stderr[-2000:])
    return json.loads(r.stdout.splitlines()[-1])


def run_many(kind, work, margins, cores):
    """Runs the step under each cap, CHILDREN_AT_ONCE children at a time, on all cores
    (`cores` "all") or each on one ("one"): children side by side take cores in turn, so that
    one-core children run at once rather than queue on a single core."""
    if cores == "one":
        where = [str(ALLOWED_CORES[i % CORES]) for i in range(len(margins))]
    else:
        where = ["all"] * len(margins)
    with ThreadPoolExecutor(CHILDREN_AT_ONCE) as pool:
        return list(pool.map(lambda m, c: run_capped(kind, work, m, c), margins, where))


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """The files the capped steps read: a 1e6-row table of every scalar kind (a scaled J and a
    J with TNULL among them) and a copy differing in one cell, a tile-compressed image, one of
    noise whose tiles do not compress (each payload longer than the tile), a scaled int16 image
    and a celestial WCS."""
    work = tmp_path_factory.mktemp("capped")
    n = 1_000_000
    r = np.arange(n)
    cols = [Col("I", "I", (r % 30000).astype(">i2")), Col("J", "J", r.astype(">i4")),
            Col("K", "K", r.astype(">i8")), Col("E", "E", (r * 0.5).astype(">f4")),
            Col("D", "D", (r * 0.25).astype(">f8")),
            Col("S", "J", r.astype(">i4"), tscal=0.5, tzero=3.0),
            Col("N", "J", np.where(r % 7 == 0, -99, r).astype(">i4"), tnull=-99),
            Col("L", "L", np.frombuffer(b"TF" * (n // 2), "u1")),
            Col("A", "4A", np.array([b"abcd"] * n))]
    (work / "table.fits").write_bytes(primary_hdu() + bintable_hdu(cols, n))
    (work / "scalars.fits").write_bytes(primary_hdu() + bintable_hdu(cols[:7], n))
    small = [Col(c.name, c.form, c.values[:2000], **c.cards) for c in cols]
    (work / "small.fits").write_bytes(primary_hdu() + bintable_hdu(small, 2000))
    cols[1] = Col("J", "J", np.where(r == 123_456, -1, r).astype(">i4"))
    (work / "table2.fits").write_bytes(primary_hdu() + bintable_hdu(cols, n))
    image = (np.arange(1024 * 1024) % 1000).astype("i2").reshape(1024, 1024)
    vexlo.write(work / "tiles.fits", [vexlo.image(np.zeros(0, "u1")),
                                      vexlo.compressed_image(image, tile_shape=[1024, 16])])
    # Noise in 256 KiB tiles for the caps, and in 16 KiB ones for the growth, where the C
    # library's heap may keep the parts' buffers once they are freed and only a helper's malloc
    # arena is to be told from them.
    noise = np.random.default_rng(5).integers(-2**31, 2**31, (2048, 2048), dtype="i4")
    vexlo.write(work / "noise.fits", [vexlo.image(np.zeros(0, "u1")),
                                      vexlo.compressed_image(noise, tile_shape=[256, 256]),
                                      vexlo.compressed_image(noise[:1024, :1024],
                                                             tile_shape=[64, 64])])
    head = header_bytes([card("SIMPLE", True), card("BITPIX", 16), card("NAXIS", 2),
                         card("NAXIS1", 2048), card("NAXIS2", 2048), card("BSCALE", 0.5)])
    with open(work / "scaled.fits", "wb") as f:
        f.write(head)
        data = (np.arange(2048 * 2048) % 3000).astype(">i2").tobytes()
        f.write(data + bytes(-len(data) % 2880))
    wcs = dict(NAXIS=2, NAXIS1=100, NAXIS2=50, CTYPE1="RA---TAN", CTYPE2="DEC--TAN",
               CRPIX1=50.5, CRPIX2=25.5, CRVAL1=150.0, CRVAL2=2.0, CD1_1=-1 / 3600,
               CD2_2=1 / 3600)
    (work / "wcs.txt").write_text("".join(card(k, v) for k, v in wcs.items()))
    return work


def working_point(kind, work, step=64 << 10):
    """The smallest cap (to `step`) at which the step works on one core, searched from 0 up,
    seven caps a round."""
    below, above = 0, 512 * MIB
    got = run_many(kind, work, [below, above], "one")
    assert got[0] == "MemoryError" and got[1] == "done", (kind, got)
    while above - below > step:
        probes = [below + (above - below) * k // 8 for k in range(1, 8)]
        for margin, outcome in zip(probes, run_many(kind, work, probes, "one")):
            assert outcome in ("done", "MemoryError"), (kind, margin, outcome)
            if outcome == "done":
                above = margin
                break
            below = margin
    return above


# The paths whose working point on all cores must lie within 4 MiB of the one on one core; the
# others must end in success or MemoryError everywhere, and work from 4 MiB above as well. A
# section of noise reads payloads longer than their tiles from the file: when the helpers grew
# their buffers for them, caps 4 to 6 MiB above the one-core working point failed on all cores.
@pytest.mark.skipif(SANITIZED, reason="the address sanitizer reserves more address space than "
                                      "the caps allow")
@pytest.mark.parametrize("kind", ["tile_encode", "tile_decode", "noise_section", "to_dict",
                                  "columns", "wcs", "diff", "scaled", "flush"])
def test_threaded_paths_under_caps_end_in_success_or_memory_error(inputs, kind):
    # Around the step's own working point on one core, found by search, the caps step by
    # 256 KiB on all cores (where helper threads start and allocate beside the calling thread),
    # then further up to where a new malloc arena per helper would fit; every cap is tried
    # REPEATS times. No cap may end the child other than in success or MemoryError, and from
    # 4 MiB above the one-core working point every cap works.
    one = working_point(kind, inputs)
    near = [one + k * (256 << 10) for k in range(-8, 17)]
    far = [one + 4 * MIB + extra * MIB for extra in (1, 2, 8, 32, 64, 128, 192, 256)]
    check_all_cores(kind, inputs, one, near + far)


def check_all_cores(kind, work, one, margins, slack=4 * MIB):
    """Runs the step on all cores under each cap, REPEATS times: no cap may end the child
    other than in success or MemoryError, and every cap from `slack` above the one-core
    working point `one` works."""
    margins = [m for m in margins if m >= 0] * REPEATS
    outcomes = run_many(kind, work, margins, "all")
    wrong = {m: o for m, o in zip(margins, outcomes) if o not in ("done", "MemoryError")}
    assert not wrong, (kind, one, wrong)
    refused = sorted({m - one for m, o in zip(margins, outcomes)
                      if o != "done" and m >= one + slack})
    assert not refused, (kind, one, [f"+{m / MIB:.2f} MiB" for m in refused])


TILE_ALGORITHMS = ["GZIP_1", "GZIP_2", "RICE_1", "PLIO_1", "HCOMPRESS_1"]


@pytest.fixture(scope="module")
def tile_inputs(inputs):
    """Two int32 images (smooth with noise, as PLIO_1 takes them), 4096 x 4096 and 2048 x 2048,
    tiled by fitsio with every algorithm, the first in 4096 x 512 tiles (8 MiB each, one tile
    per part on eight cores), the second in 256 x 256 ones; a float32 copy of the first
    quantised in RICE_1 tiles; and the images themselves for the writes."""
    fitsio = pytest.importorskip("fitsio")
    for size, side, rows_cols in (("large", 4096, [512, 4096]), ("small", 2048, [256, 256])):
        y, x = np.mgrid[0:side, 0:side]
        image = ((x + y) % 1000 + np.random.default_rng(7).integers(0, 50, x.shape)).astype("i4")
        np.save(inputs / f"tile-image-{size}.npy", image)
        for algorithm in TILE_ALGORITHMS:
            with fitsio.FITS(str(inputs / f"{algorithm}-{size}.fits"), "rw", clobber=True) as f:
                f.write(image, compress=algorithm, tile_dims=rows_cols)
        if size == "large":
            with fitsio.FITS(str(inputs / "RICE_1+q-large.fits"), "rw", clobber=True) as f:
                f.write(image.astype("f4") * 0.25, compress="RICE_1", tile_dims=rows_cols)
    return inputs


def test_tile_inputs_are_what_the_capped_steps_take(tile_inputs):
    # The capped steps only say whether a read worked; here the reads are right.
    for size in ("large", "small"):
        image = np.load(tile_inputs / f"tile-image-{size}.npy")
        for algorithm in TILE_ALGORITHMS:
            with vexlo.open(tile_inputs / f"{algorithm}-{size}.fits") as f:
                assert np.array_equal(f[1].data, image), (algorithm, size)
    image = np.load(tile_inputs / "tile-image-large.npy")
    with vexlo.open(tile_inputs / "RICE_1+q-large.fits") as f:
        data = f[1].data
        assert data.dtype == np.float32 and np.allclose(data, image * 0.25, atol=0.5)


# Tile reads of every algorithm and tile writes of every one the writer has, in large tiles
# and small: before each part took its buffers from the calling thread, a helper's first
# allocation made it a malloc arena of 64 MiB of address space, and reads and writes of the
# large image failed on all cores at caps from about 4 to 500 MiB above the one-core working
# point, where what the call needs after its pass no longer fitted beside the arenas.
TILE_KINDS = ([f"tile_read:{a}:large" for a in TILE_ALGORITHMS] +
              [f"tile_read:{a}:small" for a in ("GZIP_2", "RICE_1", "HCOMPRESS_1")] +
              ["tile_read:RICE_1+q:large"] +
              [f"tile_write:{a}:large" for a in ("GZIP_1", "GZIP_2", "RICE_1", "RICE_1+q")] +
              [f"tile_write:{a}:small" for a in ("GZIP_1", "RICE_1")])
# Small gzip tiles are written within 5 MiB: each part keeps its own compressor (656 KiB, of
# which the C library keeps a little in its heap), and the parts' buffers, made for as many
# parts as fit, leave that much less room for the rest of the pass than one part's.
TILE_SLACK = {"tile_write:GZIP_1:small": 5 * MIB}


@pytest.mark.skipif(SANITIZED, reason="the address sanitizer reserves more address space than "
                                      "the caps allow")
@pytest.mark.parametrize("kind", TILE_KINDS)
def test_tile_passes_work_on_all_cores_a_few_mib_above_one(tile_inputs, kind):
    # The one-core working point by search (to 256 KiB), then on all cores caps close to it
    # and coarser ones up to 516 MiB above it, past where a malloc arena per helper would have
    # fitted.
    if kind.startswith("tile_write:") and not kind.startswith("tile_write:GZIP_1"):
        pytest.importorskip("vexlo_testing")
    one = working_point(kind, tile_inputs, step=256 << 10)
    slack = TILE_SLACK.get(kind, 4 * MIB)
    near = [one + k * (512 << 10) for k in (-2, -1, 0, 1, 2)]
    far = [one + slack + extra * MIB for extra in (0, 1, 8, 64, 128, 256, 384, 512)]
    check_all_cores(kind, tile_inputs, one, near + far, slack)


GROWTH_CHILD = r"""
import gc, json, os, sys
work, cores = sys.argv[1], sys.argv[2]
if cores == "one":
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
import numpy as np
import vexlo

def size():
    with open("/proc/self/status") as s:
        return next(int(l.split()[1]) * 1024 for l in s if l.startswith("VmSize:"))

w = vexlo.Wcs(vexlo.Header.fromstring(open(os.path.join(work, "wcs.txt")).read()))
pixels = np.random.default_rng(1).random((1_000_000, 2)) * 100
noise = vexlo.open(os.path.join(work, "noise.fits"))[2]
gc.collect()
before = size()
grown = {}
for name, step in [("wcs", lambda: w.pixel_to_world(pixels)),
                   ("to_dict", lambda: vexlo.open(os.path.join(work, "table.fits"))[1].to_dict()),
                   ("noise section", lambda: noise.section[:, 1:])]:
    out = step()
    del out
    gc.collect()
    grown[name] = size() - before
print(json.dumps(grown))
"""


@pytest.mark.skipif(CORES < 2, reason="helper threads start only beside a core to spare")
def test_helper_threads_leave_little_address_space_behind(inputs):
    # Each helper's stack is reserved whole and kept by the C library for the next thread, and
    # a helper's first allocation makes it a malloc arena of 64 MiB of address space, kept for
    # the life of the process: on eight cores the first WCS transform of 1e6 points and the
    # first to_dict() of a 1e6-row table used to leave 480 MiB more behind than on one core, and
    # a section of an image of tiles that do not compress 400 MiB (its parts grew their payload
    # buffers on the helpers).
    # Under ulimit -v that is memory the data no longer has.
    def grown(cores):
        r = subprocess.run([sys.executable, "-c", GROWTH_CHILD, str(inputs), cores],
                           capture_output=True, text=True, timeout=300, check=True,
                           env=dict(os.environ,
                                    PYTHONPATH=os.pathsep.join(filter(None, sys.path))))
        return json.loads(r.stdout.splitlines()[-1])

    one, every = grown("one"), grown("all")
    # The helpers' part of it: what all cores leave beyond what one core leaves.
    assert all(every[step] - one[step] < 4 * MIB for step in one), (one, every)


NOMEMORY_CHILD = r"""
import collections, json, os, sys
import numpy as np
import numpy.ma
import vexlo
import _testcapi
work = sys.argv[1]
table = os.path.join(work, "scalars.fits")
held = vexlo.open(table)[1]
small = vexlo.open(os.path.join(work, "small.fits"))[1]
h = vexlo.Header()
for i in range(4):
    h["K%d" % i] = 10**12 + i
    h["C%d" % i] = complex(1.5, i)
    h["R%d" % i] = 10**30 + i
at = lambda name: os.path.join(work, name)
image = (np.arange(64 * 64) % 1000).astype("i2").reshape(64, 64)
w = vexlo.Wcs(vexlo.Header.fromstring(open(at("wcs.txt")).read()))
pixels = np.random.default_rng(1).random((100, 2)) * 100
def frozen(column):
    # A column is handed out read-only, or not at all: never writable for lack of memory.
    assert not column.flags.writeable, "a column handed out writable"

def subscript(f, key):
    try:
        f[key]
    except KeyError:
        pass  # no such HDU: the lookup itself ran

steps = {
    "scaled image": lambda: vexlo.open(at("scaled.fits"))[0].data,
    "section": lambda: vexlo.open(at("scaled.fits"))[0].section[0:3, 0:5],
    "tile decode": lambda: vexlo.open(at("tiles.fits"))[1].data,
    "tile encode": lambda: vexlo.compressed_image(image, tile_shape=[64, 16]),
    "wcs": lambda: w.world_to_pixel(w.pixel_to_world(pixels)),
    "diff": lambda: vexlo.diff(at("small.fits"), at("small.fits")),
    "to_dict": lambda: vexlo.open(table)[1].to_dict(),
    "to_dict of a held table": held.to_dict,
    "columns": lambda: [small[n] for n in ("I", "J", "K", "E", "D", "S", "N", "L", "A")],
    "rows": lambda: small[10:20],
    "header": lambda: (h.items(), h.to_dict(), [h[k] for k in h]),
    "frozen column": lambda: frozen(small["J"]),
    "file subscript": lambda: subscript(vexlo.open(at("small.fits")), ("NONE", np.int64(10**6))),
}
found = {}
for name, step in steps.items():
    step()
    outcomes = collections.Counter()
    n = 0
    while True:
        # Exactly allocation n of the interpreter's allocators fails, the rest succeed.
        _testcapi.set_nomemory(n, n + 1)
        try:
            step()
            outcome = "done"
        except MemoryError:
            outcome = "MemoryError"
        except BaseException as e:
            outcome = "%s: %s" % (type(e).__name__, e)
        finally:
            _testcapi.remove_mem_hooks()
        outcomes[outcome] += 1
        n += 1
        if outcome == "done" and outcomes["done"] >= 50:
            break
    found[name] = dict(outcomes)
print(json.dumps(found))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator is not the interpreter's")
def test_each_failed_allocation_of_the_interpreter_is_a_memory_error(inputs):
    # Every allocation of the interpreter's allocators a call makes is failed in turn, one at a
    # time (to_dict() of a 1e6-row table of I, J, K, E, D columns, a scaled J and a J with
    # TNULL, through a new handle and a held one; every column kind; rows; header values;
    # images, sections, tiles, WCS and diff; a column's freezing and a file's (EXTNAME, EXTVER)
    # subscript, which must not turn out of memory into a writable column or a TypeError): a null from the C API or NumPy handed back without an error would surface as
    # SystemError ("error return without exception set"), a null used as a value as a crash.
    pytest.importorskip("_testcapi")
    r = subprocess.run([sys.executable, "-c", NOMEMORY_CHILD, str(inputs)], capture_output=True,
                       text=True, timeout=600,
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, sys.path))))
    assert r.returncode == 0, r.stderr[-2000:]
    found = json.loads(r.stdout.splitlines()[-1])
    wrong = {step: {o: n for o, n in outcomes.items() if o not in ("done", "MemoryError")}
             for step, outcomes in found.items()}
    assert not any(wrong.values()), wrong
    assert all(outcomes.get("MemoryError", 0) > 0 for outcomes in found.values()), found
