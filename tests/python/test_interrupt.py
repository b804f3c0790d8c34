"""Ctrl-C during long work: a SIGINT sent to the main thread while vexlo reads, decodes, encodes,
writes, appends or rewrites, or makes the Python values of a table's columns, raises
KeyboardInterrupt within about a second, however long the work had left; a write, append or
rewrite leaves the old file byte for byte and no temporary file, values half made are all let go,
and every helper thread has ended when the call returns. A handler that does not raise lets the
work go on; one that raises something else has that raised.

Each case runs in a child process, so that a KeyboardInterrupt that came late could never reach
the test run itself. The child runs on one core with passes split in four parts over three
helpers (as on any machine, a one-core one included), and with its transfers cut into tiny system
calls where the work is mostly I/O, so that every case would take several seconds uninterrupted.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import vexlo
from fits_bytes import BLOCK, card, header_bytes, primary_hdu
from fits_read import fitsverify
from hooks import needs_hooks

pytestmark = needs_hooks

# Seconds from the signal to the exception, at most: the children here mostly answer within
# 0.2 s (one core of a busy 8-core machine), though a decode of the tiled file has taken up to
# 2 s while the whole suite ran beside it; every case takes more than five seconds
# uninterrupted on that core, so a call that raised only once its work was done still fails.
ANSWER_BOUND = 3.0
# The signal comes this long after the work started.
DELAY = 0.3

CHILD = r"""
import hashlib, json, os, signal, subprocess, sys, threading, time, tracemalloc
cores = sorted(os.sched_getaffinity(0))
os.sched_setaffinity(0, {cores[os.getpid() % len(cores)]})
import numpy as np
import vexlo, vexlo_testing as T

case, path, target, handler, delay, chunk = sys.argv[1:7]
T.force_helper_budget(3)
T.force_parts(4)

class Stop(Exception):
    pass

heard = []
# Each case sets the handling it relies on: a child of a run under nohup or in the background
# starts with SIGINT ignored.
if handler == "default":
    signal.signal(signal.SIGINT, signal.default_int_handler)
elif handler == "counts":
    signal.signal(signal.SIGINT, lambda *_: heard.append(time.monotonic()))
elif handler == "raises":
    def stop(*_):
        raise Stop()
    signal.signal(signal.SIGINT, stop)

def digest(p):
    with open(p, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()

def image(mib):
    return np.resize(np.arange(30011, dtype="i2"), mib << 19).reshape(-1, 1024)

if case == "read":
    hdu = vexlo.open(path)[0]
    work = lambda: hdu.data
elif case == "decode":
    hdu = vexlo.open(path)[1]
    work = lambda: hdu.data
elif case == "encode":
    pixels = image(64)
    work = lambda: vexlo.compressed_image(pixels, tile_shape=[32, 1])
elif case == "write":
    built = vexlo.image(image(128))
    work = lambda: vexlo.write(target, [built], overwrite=True)
elif case == "append":
    pixels = image(128)
    work = lambda: vexlo.append(target, pixels)
elif case == "writeto":
    f = vexlo.open(path)
    work = lambda: f.writeto(target, overwrite=True)
elif case == "rewrite":
    f = vexlo.open(target, mode="update")
    f[0].header["OBSERVER"] = "edited"
    work = f.flush
elif case == "to_dict":
    table = vexlo.open(path)[1]
    work = table.to_dict
elif case == "column":
    table = vexlo.open(path)[1]
    work = lambda: table.column("s")
# Python values are made holding the interpreter's lock all along, so no thread of this process
# could send the signal while they are made: another process sends it, as a terminal sends
# Ctrl-C. What the interrupted work made is counted (tracemalloc), to see that it all went.
makes_values = case in ("to_dict", "column")
SENDER = (
    "import os, signal, sys, time\n"
    "time.sleep(float(sys.argv[2]))\n"
    "print(time.monotonic(), flush=True)\n"
    "os.kill(int(sys.argv[1]), signal.SIGINT)\n"
)

def threads(settled_at_most=None):
    # A joined thread leaves the task list a moment after it ends.
    deadline = time.monotonic() + 2
    n = len(os.listdir("/proc/self/task"))
    while time.monotonic() < deadline and (settled_at_most is None or n > settled_at_most):
        time.sleep(0.01)
        last, n = n, len(os.listdir("/proc/self/task"))
        if settled_at_most is None and n == last:
            break
    return n

tasks_before = threads()
main = threading.main_thread().ident
sent = []
def send():
    sent.append(time.monotonic())
    signal.pthread_kill(main, signal.SIGINT)
timer = threading.Timer(float(delay), send)
T.set_io_chunk_limit(int(chunk))
if makes_values:
    tracemalloc.start()
    held_before = tracemalloc.get_traced_memory()[0]
start = time.monotonic()
if makes_values:
    sender = subprocess.Popen([sys.executable, "-c", SENDER, str(os.getpid()), delay],
                              stdout=subprocess.PIPE, text=True)
else:
    timer.start()
try:
    work()
    outcome = "finished"
    ended = time.monotonic()
except (KeyboardInterrupt, Stop) as e:
    # Raised by the work, or by the interpreter at its first check once the work was over.
    ended = time.monotonic()
    outcome = type(e).__name__
T.set_io_chunk_limit(0)
held = None
if makes_values:
    # A signal that comes once the work is over is no answer to wait for.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    sent.append(float(sender.communicate()[0]))
    held = tracemalloc.get_traced_memory()[0] - held_before
    tracemalloc.stop()
else:
    timer.cancel()
    timer.join()
report = {
    "outcome": outcome,
    "answer": ended - sent[0] if sent else None,
    "took": ended - start,
    "heard": len(heard),
    # The handler ran while the work went on, not once it was over.
    "heard_during": bool(heard) and heard[0] < ended,
    "alive": T.pass_threads_alive(),
    "threads_left": threads(tasks_before) - tasks_before,
    "held": held,
}
if case == "rewrite":
    # The file as the interrupted flush left it, then a flush left alone saves the edit.
    report["digest"] = digest(target)
    f.flush()
    f.close()
print(json.dumps(report), flush=True)
# Nothing more may run: no object's end may save or write anything.
os._exit(0)
"""


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A 128 MiB int16 image, plain and tile-compressed (GZIP_1 in tiles of 32 pixels, many small
    tiles that take long to decode)."""
    d = tmp_path_factory.mktemp("interrupt")
    pixels = np.resize(np.arange(30011, dtype="i2"), 128 << 19).reshape(-1, 1024)
    plain = d / "plain.fits"
    vexlo.write(str(plain), [vexlo.image(pixels)])
    tiled = d / "tiled.fits"
    vexlo.write(str(tiled), [vexlo.compressed_image(pixels, tile_shape=[32, 1])])
    return {"plain": plain, "tiled": tiled}


# Tables of one-character text and logicals, values made one Python object per row of which
# Python keeps one for each value, so that only the lists take memory: 8 bytes a row, made at
# their full length and filled as the rows are made. On that core to_dict() of the first (its
# text made row by row from the data section held whole) takes 5.5 s, the text column of the
# second (made from the file's blocks) 5 s, and that of the ASCII table (each field's text
# from the data section held whole) 5 s. A child that answers in time fills a small part of its
# lists (under 200 MB in all), one that does not all of them (1.5, 1.8 and 2.6 GB).
VALUE_TABLES = {
    "pairs": ("BINTABLE", 80_000_000,
              [("s", "1A", b"abcdefghijklmnopqrstuvwxyz"), ("ok", "L", b"TFF")]),
    "letters": ("BINTABLE", 230_000_000, [("s", "1A", b"abcdefghijklmnopqrstuvwxyz")]),
    "ASCII letters": ("TABLE", 330_000_000, [("s", "A1", b"abcdefghijklmnopqrstuvwxyz")]),
}


def write_one_byte_columns(path, extension, n_rows, columns):
    """A binary or ASCII table (`extension`) of `n_rows` rows of one-byte columns, each (name,
    TFORM, the bytes its rows take in turn), written whole from one array."""
    rows = np.empty(n_rows, [(name, "S1") for name, _, _ in columns])
    for name, _, cycle in columns:
        rows[name] = np.resize(np.frombuffer(cycle, "S1"), n_rows)
    cards = [card("XTENSION", extension), card("BITPIX", 8), card("NAXIS", 2),
             card("NAXIS1", len(columns)), card("NAXIS2", n_rows), card("PCOUNT", 0),
             card("GCOUNT", 1), card("TFIELDS", len(columns))]
    for k, (name, form, _) in enumerate(columns, start=1):
        cards += [card(f"TTYPE{k}", name), card(f"TFORM{k}", form)]
        if extension == "TABLE":
            cards.append(card(f"TBCOL{k}", k))
    with open(path, "wb") as f:
        f.write(primary_hdu() + header_bytes(cards))
        rows.tofile(f)
        f.write(bytes(-rows.nbytes % BLOCK))


@pytest.fixture(scope="module")
def value_tables(tmp_path_factory):
    d = tmp_path_factory.mktemp("values")
    paths = {}
    for name, (extension, n_rows, columns) in VALUE_TABLES.items():
        paths[name] = d / f"{name}.fits"
        write_one_byte_columns(paths[name], extension, n_rows, columns)
    return paths


def run_child(case, path="", target="", handler="default", chunk=0, delay=DELAY):
    done = subprocess.run(
        [sys.executable, "-c", CHILD, case, str(path), str(target), handler, str(delay),
         str(chunk)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def check_answered(report, outcome="KeyboardInterrupt"):
    # "finished" would mean the work never heard the signal (or the machine outran the delay).
    assert report["outcome"] == outcome, report
    assert report["answer"] < ANSWER_BOUND, report
    assert report["alive"] == 0, report
    assert report["threads_left"] == 0, report


# (case, source file, I/O step in bytes: 0 for the usual one)
READS = [
    ("read", "plain", 8),
    ("decode", "tiled", 0),
    ("encode", None, 0),
]


@pytest.mark.parametrize("case, source, chunk", READS, ids=[r[0] for r in READS])
def test_reads_and_tile_passes_answer_ctrl_c(files, case, source, chunk):
    report = run_child(case, files[source] if source else "", chunk=chunk)
    check_answered(report)


@pytest.mark.parametrize("case", ["write", "writeto", "append"])
def test_an_interrupted_write_or_append_leaves_the_old_file_and_no_temporary(files, tmp_path, case):
    target = tmp_path / "old.fits"
    vexlo.write(str(target), [vexlo.image(np.arange(12, dtype="i2").reshape(3, 4))])
    before = digest(target)
    report = run_child(case, files["plain"], target, chunk=16 if case == "writeto" else 8)
    check_answered(report)
    assert digest(target) == before
    assert sorted(os.listdir(tmp_path)) == ["old.fits"]


def test_an_interrupted_rewrite_saves_nothing_and_a_later_flush_saves_the_edit(files, tmp_path):
    target = tmp_path / "edited.fits"
    shutil.copyfile(files["plain"], target)
    before = digest(target)
    report = run_child("rewrite", target=target, chunk=16)
    check_answered(report)
    assert report["digest"] == before
    assert sorted(os.listdir(tmp_path)) == ["edited.fits"]
    # The edit stayed pending and the second flush saved it, with the pixels as they were.
    with vexlo.open(str(target)) as f:
        assert f[0].header["OBSERVER"] == "edited"
        np.testing.assert_array_equal(f[0].data[::4096, ::97],
                                      vexlo.open(str(files["plain"]))[0].data[::4096, ::97])
    astropy_fits = pytest.importorskip("astropy.io.fits")
    with astropy_fits.open(target) as f:
        f.verify("exception")
        assert f[0].header["OBSERVER"] == "edited"
    fitsio = pytest.importorskip("fitsio")
    assert fitsio.read_header(str(target))["OBSERVER"] == "edited"
    fitsverify(target)


# (case, table)
VALUES = [("to_dict", "pairs"), ("column", "letters"), ("column", "ASCII letters")]


@pytest.mark.parametrize("case, table", VALUES, ids=[f"{v[0]} of {v[1]}" for v in VALUES])
def test_making_python_values_answers_ctrl_c_and_lets_them_all_go(value_tables, case, table):
    report = run_child(case, value_tables[table])
    check_answered(report)
    # The rows made before the signal (millions: 8 bytes each in their list) are let go.
    assert report["held"] < 1 << 20, report


def test_a_handler_that_does_not_raise_lets_the_work_finish(files):
    report = run_child("read", files["plain"], handler="counts", chunk=16)
    assert report["outcome"] == "finished", report
    assert report["heard"] == 1 and report["heard_during"], report
    assert report["alive"] == 0 and report["threads_left"] == 0, report


def test_what_the_handler_raises_is_what_the_call_raises(files):
    check_answered(run_child("read", files["plain"], handler="raises", chunk=8), "Stop")


# close() interrupted at a point a test hook holds: another thread reads the image whole, its
# read paused after its first chunk while it holds the file object's operation, and the main
# thread calls close(), which waits for that operation; the paused read signals the main thread
# once it waits there (in C, where no handler runs), takes the pause off and lets the read end.
# The signal is then pending when the save starts, and the save's first ask answers it.
CLOSE_CHILD = r"""
import hashlib, json, os, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import vexlo, vexlo_testing as T

path, then = sys.argv[1], sys.argv[2]
main = threading.main_thread()
f = vexlo.open(path, mode="update")
f[0].header["OBSERVER"] = "edited"

def closing():
    return f.close()

def waits_in_close():
    # Past its entry (where a thread waits for the interpreter's lock) the frame of closing()
    # is in the call, which lets go of that lock only to wait for the operation.
    frame = sys._current_frames().get(main.ident)
    return frame is not None and frame.f_code is closing.__code__ and frame.f_lasti > 0

paused = threading.Event()

def pause(done, length):
    T.pause_image_read(None)
    paused.set()
    deadline = time.monotonic() + 60
    while not waits_in_close() and time.monotonic() < deadline:
        time.sleep(0.001)
    signal.pthread_kill(main.ident, signal.SIGINT)

reader = threading.Thread(target=lambda: f[0].data)
T.pause_image_read(pause)
reader.start()
paused.wait(60)
# The save's I/O in small steps, so that it runs long past its first ask.
T.set_io_chunk_limit(16)
try:
    closing()
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
T.set_io_chunk_limit(0)
reader.join(60)
with open(path, "rb") as fh:
    digest = hashlib.sha256(fh.read()).hexdigest()
report = {"outcome": outcome, "digest": digest, "reader_done": not reader.is_alive()}
if then == "close":
    f.close()
else:
    f.flush()
    f.close()
print(json.dumps(report), flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("then", ["close", "flush"])
def test_close_stopped_by_ctrl_c_keeps_the_file_object_open_with_its_edits(tmp_path, then):
    """Ctrl-C during close() stops its save as it stops flush(): the file is left as it was,
    the edit stays pending and the file object open, and a later close() (or flush()) saves
    it."""
    target = tmp_path / "edited.fits"
    pixels = np.resize(np.arange(30011, dtype="i2"), 4 << 19).reshape(-1, 1024)
    vexlo.write(str(target), [vexlo.image(pixels)])
    before = digest(target)
    done = subprocess.run([sys.executable, "-c", CLOSE_CHILD, str(target), then],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report == {"outcome": "KeyboardInterrupt", "digest": before, "reader_done": True}
    assert sorted(os.listdir(tmp_path)) == ["edited.fits"]
    with vexlo.open(str(target)) as f:
        assert f[0].header["OBSERVER"] == "edited"
        np.testing.assert_array_equal(f[0].data, pixels)
    astropy_fits = pytest.importorskip("astropy.io.fits")
    with astropy_fits.open(target) as f:
        f.verify("exception")
        assert f[0].header["OBSERVER"] == "edited"
        np.testing.assert_array_equal(f[0].data, pixels)
    fitsio = pytest.importorskip("fitsio")
    assert fitsio.read_header(str(target))["OBSERVER"] == "edited"
    np.testing.assert_array_equal(fitsio.read(str(target)), pixels)
