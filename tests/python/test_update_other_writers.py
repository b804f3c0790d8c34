"""Update mode with another writer between a file object's open and its save: nothing another
writer saved is undone or erased; a file object whose arrays and headers are as it was handed
them has nothing to save, whatever the file holds now, and refuses nothing; a refusal says what
was found and what became of the edits; and a patch of a scaled image whose array was read keeps
the image's stored type."""

import os
import re
import subprocess
import sys
import time

import numpy as np
import pytest

import vexlo
from fits_bytes import Col, ascii_table_hdu, bintable_hdu, card, header_bytes, with_sums
from fits_read import fitsverify, split
from test_append_interrupted import (SMALL, file_calls_of_append, new_image, old_file,
                                     strace_usable, traced_append)

CHANGED = "was changed by another writer since it was opened"
IN_PLACE = (r"was changed by another writer since it was opened \(it was written to after this "
            r"file object opened it or last wrote to it\); ")
REWRITE_KEPT = (r"the header, array and HDU-list edits were not saved to it \(writeto can still "
                r"save them elsewhere\)$")


def settle():
    """Waits out the file system's clock tick, so that the next write by anyone moves the
    file's modification time on from that of the last one."""
    time.sleep(0.03)


def identity(path):
    st = os.stat(path)
    return st.st_ino, st.st_size


def same_pixels(got, want):
    """Equal; floats (scaled pixels) to the last bit or two a peer's own arithmetic may take."""
    if np.issubdtype(np.asarray(want).dtype, np.floating):
        np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-4)
    else:
        np.testing.assert_array_equal(got, want)


def stored_pixels(path, n):
    """The first `n` big-endian int16 values of the first data block, as stored."""
    return np.frombuffer(path.read_bytes()[2880:2880 + 2 * n], ">i2").astype("i2")


def read_all(path):
    """Every HDU's header and pixels as vexlo reads them, after astropy (strict verification)
    and fitsio read the same pixels."""
    with vexlo.open(str(path)) as f:
        got = [(dict(h.header.items()), None if h.data is None else np.array(h.data)) for h in f]
    fits = pytest.importorskip("astropy.io.fits")
    with fits.open(path) as hdus:
        hdus.verify("exception")
        assert len(hdus) == len(got)
        for h, (_, data) in zip(hdus, got):
            if data is None:
                assert h.data is None
            else:
                same_pixels(h.data, data)
    fitsio = pytest.importorskip("fitsio")
    with fitsio.FITS(str(path)) as ff:
        assert len(ff) == len(got)
        for k, (_, data) in enumerate(got):
            if data is not None:
                same_pixels(ff[k].read(), data)
    return got


def run_python(code, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, sys.path)))
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                          text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout


# ---- another writer's append or in-place change, then the file object's rewrite -----------------

ONES = np.ones((10, 10), "i2")


def fitsio_append(path):
    fitsio = pytest.importorskip("fitsio")
    fitsio.write(str(path), ONES)


APPENDS = {
    "vexlo": lambda p: vexlo.append(str(p), ONES),
    "vexlo in another process": lambda p: run_python(
        "import sys, numpy as np, vexlo; vexlo.append(sys.argv[1], np.ones((10, 10), 'i2'))", p),
    "fitsio": fitsio_append,
}


@pytest.mark.parametrize("append", APPENDS.values(), ids=APPENDS.keys())
def test_an_append_into_trailing_zeros_is_not_undone(tmp_path, append):
    p = tmp_path / "a.fits"
    vexlo.write(str(p), [vexlo.image(np.zeros((10, 10), "i2"))])
    with open(p, "ab") as fh:
        fh.write(bytes(5760))
    before = identity(p)
    settle()
    f = vexlo.open(str(p), mode="update")
    f[0].header["A"] = 1
    append(p)
    if append is APPENDS["vexlo"]:
        # The append lands in the zeros: the file keeps its inode and its length.
        assert identity(p) == before
    with pytest.raises(vexlo.FitsError, match="a.fits " + CHANGED + ".*; " + REWRITE_KEPT):
        f.close()
    got = read_all(p)
    assert len(got) == 2
    assert "A" not in got[0][0]
    np.testing.assert_array_equal(got[1][1], ONES)
    # The edit is still the file object's, to be saved elsewhere.
    f.writeto(str(tmp_path / "saved.fits"))
    saved = read_all(tmp_path / "saved.fits")
    assert len(saved) == 1 and saved[0][0]["A"] == 1


def test_an_append_within_one_clock_tick_is_still_not_undone(tmp_path):
    # A file system whose clock ticks coarsely can leave the modification time as it was (here
    # it is put back): the change time tells once the clock ticked since the file object's open,
    # and the bytes behind the last HDU, read again before a rewrite drops them, still tell
    # within the tick.
    p = tmp_path / "a.fits"
    vexlo.write(str(p), [vexlo.image(np.zeros((10, 10), "i2"))])
    with open(p, "ab") as fh:
        fh.write(bytes(5760))
    f = vexlo.open(str(p), mode="update")
    f[0].header["A"] = 1
    st = os.stat(p)
    vexlo.append(str(p), ONES)
    os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert os.stat(p).st_size == st.st_size
    with pytest.raises(vexlo.FitsError, match=r"a.fits " + CHANGED + r" \((it holds an HDU or "
                       r"other bytes after byte 5760 that a rewrite would drop|only its change "
                       r"time moved: its status changed, as a chmod does, or a writer put the "
                       r"modification time back)\); " +
                       REWRITE_KEPT):
        f.close()
    got = read_all(p)
    assert len(got) == 2 and "A" not in got[0][0]
    np.testing.assert_array_equal(got[1][1], ONES)


@pytest.mark.skipif(not strace_usable(),
                    reason="needs strace, allowed to trace its children, and no sanitizer")
def test_an_append_retried_after_a_killed_one_is_not_undone(tmp_path):
    # Killed before each of its steps in turn, the append leaves the old HDU and what update
    # mode may drop (or the whole new HDU); the retry writes over that and, when the kill came
    # late, ends exactly where the file ended.
    side = SMALL
    probe = tmp_path / "probe.fits"
    old_file(probe, b"")
    calls = file_calls_of_append(probe, side)
    assert len(calls) >= 4, calls
    same_length = 0
    for k, name in enumerate(calls):
        p = tmp_path / f"a{k}.fits"
        old_file(p, b"")
        done = traced_append(p, side, "-o", os.devnull, "-e",
                             f"inject={name}:signal=KILL:when={calls[:k + 1].count(name)}")
        assert done.returncode < 0 or done.returncode > 128, (k, name, done.stderr)
        settle()
        f = vexlo.open(str(p), mode="update")
        n = len(f)
        f[0].header["EDITED"] = 1
        killed_length = os.path.getsize(p)
        vexlo.append(str(p), new_image(side), {"EXTNAME": "NEW"})
        same_length += os.path.getsize(p) == killed_length
        with pytest.raises(vexlo.FitsError, match=CHANGED + ".*; " + REWRITE_KEPT):
            f.close()
        got = read_all(p)
        assert len(got) == n + 1, (k, name)
        assert "EDITED" not in got[0][0]
        np.testing.assert_array_equal(got[-1][1], new_image(side))
        fitsverify(p)
    # The case that keeps the length was among them.
    assert same_length > 0


def astropy_sets_object(path):
    fits = pytest.importorskip("astropy.io.fits")
    with fits.open(path, mode="update") as hdus:
        hdus[0].header["OBJECT"] = "theirs"


def raw_sets_object(path):
    raw = bytearray(path.read_bytes())
    at = raw.index(b"OBJECT  = 'mine")
    raw[at:at + 80] = b"OBJECT  = 'theirs'".ljust(80)
    with open(path, "r+b") as fh:
        fh.write(raw[:2880])



# Another writer's change of the file's status or names alone (its bytes as they were), and
# what the refusal says was found.
STATUS_CHANGES = {
    "chmod": (lambda p: os.chmod(p, 0o600),
              CHANGED + r" \(only its change time moved: its status changed, as a chmod does, or "
              r"a writer put the modification time back\)"),
    "hard link": (lambda p: os.link(p, p.with_name("link.fits")),
                  CHANGED + r" \(it has 2 names now, not 1: a hard link was made or removed\)"),
    "renamed away": (lambda p: os.rename(p, p.with_name("moved.fits")),
                     r"was unlinked from its path since it was opened \(renamed, or that name "
                     r"removed; the file still has another name\)"),
    "deleted": (lambda p: os.remove(p), "was deleted since it was opened"),
}


@pytest.mark.parametrize("change, found", STATUS_CHANGES.values(), ids=STATUS_CHANGES.keys())
def test_a_refusal_says_what_changed_of_the_file(tmp_path, change, found):
    """A change of the file's status or names is refused as any other writer's change, and
    the refusal says what was found: never that the file was written to, or deleted, when
    its stamp does not say so."""
    p = tmp_path / "a.fits"
    vexlo.write(str(p), [vexlo.image(np.arange(6, dtype="i2"))])
    before = p.read_bytes()
    settle()
    f = vexlo.open(str(p), mode="update")
    f[0].header["A"] = 1
    change(p)
    with pytest.raises(vexlo.FitsError, match="a.fits " + found + "; " + REWRITE_KEPT):
        f.close()
    for left in tmp_path.iterdir():
        assert left.read_bytes() == before


EDITS_AFTER_WRITETO = {
    "header": lambda f: f[0].header.__setitem__("B", 2),
    "section": lambda f: f[0].section.__setitem__(0, 9),
}


def linked_and_edited(tmp_path):
    """A file with a second name, opened in mode "update" and its header edited."""
    p, q = tmp_path / "a.fits", tmp_path / "b.fits"
    vexlo.write(str(p), [vexlo.image(np.arange(6, dtype="i2"))])
    os.link(p, q)
    settle()
    f = vexlo.open(str(p), mode="update")
    f[0].header["A"] = 1
    return p, q, f


@pytest.mark.parametrize("edit", EDITS_AFTER_WRITETO.values(), ids=EDITS_AFTER_WRITETO.keys())
def test_writeto_over_another_name_of_the_own_file_is_no_other_writers_change(tmp_path, edit):
    """writeto over a hard link of the file object's own file takes that name from the file,
    which moves its change time and count of names: the object's own doing, after which its
    edits and close() save into its file as before."""
    p, q, f = linked_and_edited(tmp_path)
    f.writeto(str(q), overwrite=True)
    edit(f)
    f.close()
    (copy_header, copy_pixels), = read_all(q)
    assert copy_header["A"] == 1 and "B" not in copy_header
    np.testing.assert_array_equal(copy_pixels, np.arange(6))
    (header, pixels), = read_all(p)
    assert header["A"] == 1
    want = np.arange(6)
    if edit is EDITS_AFTER_WRITETO["header"]:
        assert header["B"] == 2
    else:
        want[0] = 9
    np.testing.assert_array_equal(pixels, want)
    assert os.stat(p).st_nlink == 1


def test_writeto_over_another_name_of_the_own_file_keeps_an_earlier_change_another_writers(
        tmp_path):
    """A change of the file's status by another writer before the object's writeto over a hard
    link of it is still that writer's: the rename does not make it the object's own."""
    p, q, f = linked_and_edited(tmp_path)
    os.chmod(p, 0o600)
    f.writeto(str(q), overwrite=True)
    before = p.read_bytes()
    with pytest.raises(vexlo.FitsError, match="a.fits " + CHANGED + r" \(only its change time "):
        f.close()
    assert p.read_bytes() == before

HEADER_EDITS = {"astropy update mode": astropy_sets_object, "raw write": raw_sets_object}


@pytest.mark.parametrize("edit", HEADER_EDITS.values(), ids=HEADER_EDITS.keys())
def test_another_writers_header_change_is_not_undone(tmp_path, edit):
    p = tmp_path / "a.fits"
    vexlo.write(str(p), [vexlo.image(np.arange(20, dtype="i2").reshape(4, 5),
                                     header={"OBJECT": "mine"})])
    settle()
    f = vexlo.open(str(p), mode="update")
    f[0].header["FOO"] = 1
    before = identity(p)
    edit(p)
    # Changed in place: the same file, of the same length.
    assert identity(p) == before
    # The header the file object found is no longer there, and its pixels were never read:
    # writeto, which would copy them from under another header, is not offered, and refuses.
    for save in (f.flush, f.close):
        with pytest.raises(vexlo.FitsError, match="a.fits " + IN_PLACE +
                           "the header, array and HDU-list edits were not saved to it$"):
            save()
    with pytest.raises(vexlo.FitsError, match="HDU 0 is no longer there as it was found"):
        f.writeto(str(tmp_path / "q.fits"))
    got = read_all(p)
    assert got[0][0]["OBJECT"] == "theirs" and "FOO" not in got[0][0]
    np.testing.assert_array_equal(got[0][1], np.arange(20).reshape(4, 5))


# ---- a file object that changed nothing, after another writer changed pixels -------------------


def patch_by_second_handle(path):
    with vexlo.open(str(path), mode="update") as a:
        a[0].section[0:1, 0:1] = 7


def astropy_sets_pixel(path):
    fits = pytest.importorskip("astropy.io.fits")
    with fits.open(path, mode="update") as hdus:
        hdus[0].data[0, 0] = 7


def raw_sets_pixel(path):
    with open(path, "r+b") as fh:
        fh.seek(2880)
        fh.write(np.array([7], ">i2").tobytes())


PIXEL_WRITERS = {
    "a second file object's patch": patch_by_second_handle,
    "astropy update mode": astropy_sets_pixel,
    "raw write": raw_sets_pixel,
}

# How the file object that changed nothing got its array: read it, read it through a section,
# or patched another pixel of it through a section after reading it (its own write).
LOOKS = {
    "data": lambda b: b[0].data.sum(),
    "section": lambda b: b[0].section[0:2, 0:2],
    "own patch": lambda b: (b[0].data.sum(), b[0].section.__setitem__((3, 4), 9)),
}


@pytest.mark.parametrize("look", LOOKS.values(), ids=LOOKS.keys())
@pytest.mark.parametrize("writer", PIXEL_WRITERS.values(), ids=PIXEL_WRITERS.keys())
def test_a_file_object_that_changed_nothing_keeps_another_writers_pixels(tmp_path, writer, look):
    p = tmp_path / "a.fits"
    vexlo.write(str(p), [vexlo.image(np.zeros((4, 5), "i2"))])
    settle()
    b = vexlo.open(str(p), mode="update")
    look(b)
    if look is LOOKS["own patch"]:
        settle()
    writer(p)
    after = p.read_bytes()
    if look is LOOKS["own patch"]:
        # Its patch is in the file and only its sync is left, which the change refuses.
        with pytest.raises(vexlo.FitsError, match=IN_PLACE + "the pixels patched in place "
                           "were written to it but not forced to disk$"):
            b.close()
    else:
        b.close()
    assert p.read_bytes() == after
    want = np.zeros((4, 5), "i2")
    want[0, 0] = 7
    if look is LOOKS["own patch"]:
        want[3, 4] = 9
    np.testing.assert_array_equal(read_all(p)[0][1], want)


def refused_assignment(b):
    with pytest.raises(vexlo.FitsError):
        b[0].section[0:1, 0:1] = np.array([[70000]])


# A file object with nothing unsaved: fresh, its array read, its array edited and put back, a
# section assignment that raised.
NOTHING_UNSAVED = {
    "fresh": lambda b: None,
    "data read": lambda b: b[0].data.sum(),
    "edited back": lambda b: (b[0].data.__setitem__((1, 1), 5),
                              b[0].data.__setitem__((1, 1), 0)),
    "assignment that raised": refused_assignment,
}


@pytest.mark.parametrize("writer", PIXEL_WRITERS.values(), ids=PIXEL_WRITERS.keys())
@pytest.mark.parametrize("look", NOTHING_UNSAVED.values(), ids=NOTHING_UNSAVED.keys())
def test_writeto_onto_its_own_changed_file_with_nothing_unsaved(tmp_path, look, writer):
    """writeto onto the file's own path, which another writer changed, refuses as a rewrite
    does, saying what it found and that nothing was unsaved or written; close() then raises
    nothing, and the file stays as the other writer left it."""
    p = tmp_path / "a.fits"
    vexlo.write(str(p), [vexlo.image(np.zeros((4, 5), "i2"))])
    settle()
    b = vexlo.open(str(p), mode="update")
    look(b)
    writer(p)
    after = p.read_bytes()
    with pytest.raises(vexlo.FitsError) as caught:
        b.writeto(str(p), overwrite=True)
    text = str(caught.value)
    assert "a.fits " + CHANGED in text
    assert text.endswith("; this file object holds no unsaved edits, and nothing was written "
                         "to it"), text
    assert "not saved" not in text
    b.close()
    assert p.read_bytes() == after
    want = np.zeros((4, 5), "i2")
    want[0, 0] = 7
    np.testing.assert_array_equal(read_all(p)[0][1], want)


@pytest.mark.parametrize("writer", [None, *PIXEL_WRITERS.values()],
                         ids=["no other writer", *PIXEL_WRITERS.keys()])
def test_writeto_onto_its_own_path_leaves_nothing_for_close_to_save(tmp_path, writer):
    """writeto onto the file's own path saves every edit: close() then writes nothing and
    refuses nothing, even after another writer changed the file written."""
    p = tmp_path / "a.fits"
    vexlo.write(str(p), [vexlo.image(np.zeros((4, 5), "i2"))])
    settle()
    b = vexlo.open(str(p), mode="update")
    b[0].header["EDITED"] = 1
    b[0].data[3, 3] = 4
    b.writeto(str(p), overwrite=True)
    settle()
    if writer is not None:
        writer(p)
    after = p.read_bytes()
    inode = os.stat(p).st_ino
    b.close()
    assert os.stat(p).st_ino == inode
    assert p.read_bytes() == after
    want = np.zeros((4, 5), "i2")
    want[3, 3] = 4
    if writer is not None:
        want[0, 0] = 7
    (header, pixels), = read_all(p)
    assert header["EDITED"] == 1
    np.testing.assert_array_equal(pixels, want)


@pytest.mark.parametrize("append", APPENDS.values(), ids=APPENDS.keys())
def test_writeto_onto_its_deleted_path_leaves_no_patch_to_sync(tmp_path, append):
    """Pixels patched in place into a file since deleted are in the file writeto wrote onto its
    path: close() has nothing left to force to disk, so another writer's append to the new file
    neither refuses it nor is undone."""
    p = tmp_path / "a.fits"
    vexlo.write(str(p), [vexlo.image(np.zeros((4, 5), "i2"))])
    settle()
    b = vexlo.open(str(p), mode="update")
    b[0].section[1:3, 2] = 6
    os.remove(p)
    b.writeto(str(p))
    settle()
    append(p)
    after = p.read_bytes()
    b.close()
    assert p.read_bytes() == after
    got = read_all(p)
    want = np.zeros((4, 5), "i2")
    want[1:3, 2] = 6
    np.testing.assert_array_equal(got[0][1], want)
    np.testing.assert_array_equal(got[1][1], ONES)


@pytest.mark.parametrize("writer", PIXEL_WRITERS.values(), ids=PIXEL_WRITERS.keys())
def test_a_file_object_that_changed_its_array_is_refused_not_undoing(tmp_path, writer):
    p = tmp_path / "a.fits"
    vexlo.write(str(p), [vexlo.image(np.zeros((4, 5), "i2"))])
    settle()
    b = vexlo.open(str(p), mode="update")
    b[0].data[2, 2] = 5
    writer(p)
    with pytest.raises(vexlo.FitsError, match=IN_PLACE + REWRITE_KEPT):
        b.close()
    want = np.zeros((4, 5), "i2")
    want[0, 0] = 7
    np.testing.assert_array_equal(read_all(p)[0][1], want)


def scaled_file(path, side=20):
    a = (np.arange(side * side) % 2000 - 1000).astype("i2").reshape(side, side)
    vexlo.write(str(path), [vexlo.image(a, header={"BSCALE": 0.37, "BZERO": 5.0})])
    return a


def scaled_with_another_hdu(path):
    scaled_file(path)
    vexlo.append(str(path), np.zeros((3, 3), "i2"))
    return 0, 2880  # the image read, and where the other writer writes: its first pixel


def compressed_with_another_hdu(path):
    vexlo.write(str(path), [vexlo.image(np.zeros(2, "i2")),
                            vexlo.compressed_image(np.arange(600, dtype="i2").reshape(20, 30)),
                            vexlo.image(np.zeros((3, 3), "i2"), primary=False)])
    return 1, os.path.getsize(path) - 2880  # the first pixel of the last HDU


@pytest.mark.parametrize("make", [scaled_with_another_hdu, compressed_with_another_hdu],
                         ids=["scaled", "tile-compressed"])
def test_a_scaled_or_compressed_image_unchanged_has_nothing_to_save(tmp_path, make):
    # Read as floats (scaled) or decoded from tiles, then the file changed by a raw write:
    # the array is as it was handed out, so nothing is written or refused.
    path = tmp_path / "a.fits"
    k, at = make(path)
    settle()
    with vexlo.open(str(path), mode="update") as b:
        b[k].data.sum()
        with open(path, "r+b") as fh:
            fh.seek(at)
            fh.write(np.array([7], ">i2").tobytes())
        after = path.read_bytes()
        b.flush()
    assert path.read_bytes() == after
    read_all(path)


# The flush of a changed scaled image decides and restores its stored integers without a
# whole copy of the image in doubles: it works 32 MiB above the address space the process has
# once the 8 MiB image is read (as 16 MiB of floats) and changed.
FLUSH_UNDER_A_CAP = r"""
import resource, sys
import numpy as np
import vexlo
path, headroom, value = sys.argv[1], int(sys.argv[2]), sys.argv[3]
f = vexlo.open(path, mode="update")
d = f[0].data
d[0, 0] = d[1, 1] if value == "stored" else float(value)
f[0].data_matches_source  # looked up before the cap
with open("/proc/self/status") as fh:
    size = next(int(l.split()[1]) * 1024 for l in fh if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + headroom, resource.RLIM_INFINITY))
f.flush()
print("flushed")
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer reserves more address space than any cap")
@pytest.mark.parametrize("value", ["stored", "600.0"])
def test_the_flush_of_a_changed_scaled_image_needs_no_copy_in_doubles(tmp_path, value):
    p = tmp_path / "a.fits"
    a = scaled_file(p, 2048)
    assert p.stat().st_size > 8 * 2**20
    out = run_python(FLUSH_UNDER_A_CAP, p, 32 * 2**20, value)
    assert out.split() == ["flushed"]
    want = a * 0.37 + 5.0
    if value == "stored":
        # Every value still stores as an integer: the image keeps its stored type.
        a[0, 0] = a[1, 1]
        assert vexlo.getval(str(p), "BITPIX") == 16
        np.testing.assert_array_equal(stored_pixels(p, a.size).reshape(a.shape), a)
        want = a * 0.37 + 5.0
    else:
        want[0, 0] = 600.0
    same_pixels(read_all(p)[0][1], want)


# ---- a patch of a scaled image whose array was read --------------------------------------------


def test_a_patch_of_a_read_scaled_image_keeps_it_scaled(tmp_path):
    p = tmp_path / "a.fits"
    stored = scaled_file(p)
    before = p.read_bytes()
    want = round((600.0 - 5.0) / 0.37)
    with vexlo.open(str(p), mode="update") as f:
        data = f[0].data
        f[0].section[1:2, 1:2] = [[600.0]]
        # The array holds what the file now holds: the stored integer read back.
        assert data[1, 1] == np.float32(want * 0.37 + 5.0) != np.float32(600.0)
        assert f[0].data_matches_source()
    after = p.read_bytes()
    # Only the patched pixel changed: the file keeps its type, scaling and length.
    assert len(after) == len(before)
    changed = [k for k in range(len(before)) if before[k] != after[k]]
    at = 2880 + 2 * (1 * 20 + 1)
    assert changed and set(changed) <= {at, at + 1}
    assert int.from_bytes(after[at:at + 2], "big", signed=True) == want
    header = vexlo.getheader(str(p))
    assert (header["BITPIX"], header["BSCALE"], header["BZERO"]) == (16, 0.37, 5.0)
    stored[1, 1] = want
    same_pixels(read_all(p)[0][1], stored * 0.37 + 5.0)
    fitsverify(p)


def test_a_patch_after_an_edit_of_the_array_still_saves_the_edit(tmp_path):
    # The array changed before the patch: the patch does not make it count as saved.
    p = tmp_path / "a.fits"
    stored = scaled_file(p)
    with vexlo.open(str(p), mode="update") as f:
        f[0].data[5, 5] = f[0].data[6, 6]
        f[0].section[1:2, 1:2] = [[600.0]]
    stored[5, 5] = stored[6, 6]
    stored[1, 1] = round((600.0 - 5.0) / 0.37)
    assert vexlo.getval(str(p), "BITPIX") == 16
    np.testing.assert_array_equal(stored_pixels(p, stored.size).reshape(stored.shape), stored)
    same_pixels(read_all(p)[0][1], stored * 0.37 + 5.0)


# ---- the file object's own writes are never taken for another writer's ---------------------------


def test_own_patches_syncs_and_rewrites_are_not_another_writers(tmp_path):
    # Each step in a clock tick of its own, so that every write moves the modification time:
    # patches, re-stamped checksum cards, rewrites, and patches after a rewrite.
    p = tmp_path / "a.fits"
    vexlo.write(str(p), [vexlo.image(np.zeros((4, 5), "i2")),
                         vexlo.image(np.zeros((3, 3), "i4"), primary=False)])
    want = [np.zeros((4, 5), "i2"), np.zeros((3, 3), "i4")]
    steps = [
        lambda f: f.add_checksums(),
        lambda f: f[0].section.__setitem__((0, 0), 1),
        lambda f: f.flush(),
        lambda f: f[1].section.__setitem__((1, 1), 2),
        lambda f: f[0].header.__setitem__("FOO", 1),
        lambda f: f.flush(),
        lambda f: f[0].section.__setitem__((3, 4), 3),
        lambda f: f[1].data.__setitem__((2, 2), 4),
        lambda f: f.flush(),
        lambda f: f[1].section.__setitem__((0, 2), 5),
    ]
    with vexlo.open(str(p), mode="update") as f:
        for step in steps:
            settle()
            step(f)
    want[0][0, 0], want[1][1, 1], want[0][3, 4], want[1][2, 2], want[1][0, 2] = 1, 2, 3, 4, 5
    got = read_all(p)
    assert got[0][0]["FOO"] == 1
    for (_, data), w in zip(got, want):
        np.testing.assert_array_equal(data, w)
    fits = pytest.importorskip("astropy.io.fits")
    with fits.open(p, checksum=True) as hdus:
        for h in hdus:
            assert h._checksum_valid and h._datasum_valid
    fitsverify(p)


def test_a_scaled_image_rewritten_as_floats_is_saved_from_its_array_after(tmp_path):
    # A value no integer stores makes the rewrite write floats; from then on the image is its
    # array, and later flushes save its edits (and only when there are some).
    p = tmp_path / "a.fits"
    scaled_file(p)
    with vexlo.open(str(p), mode="update") as f:
        d = f[0].data
        d[0, 0] = 600.0
        f.flush()
        assert vexlo.getval(str(p), "BITPIX") == -32
        first = identity(p)
        f.flush()
        assert identity(p) == first
        d[1, 1] = 1.5
    got = read_all(p)[0][1]
    assert (got[0, 0], got[1, 1]) == (600.0, 1.5)
    same_pixels(got, d)


# What another writer changed in the file after this file object read an image is not what the
# object shows: writeto writes what the object shows (its array; the file's pixels for an image
# whose array was never read, which a read now would give).
WRITETO_LOOKS = {
    "array read": (lambda b: b[0].data.sum(), np.zeros((4, 5), "i2")),
    "array read, scaled": (lambda b: b[0].data.sum(), None),
    "never read": (lambda b: None, None),
}


@pytest.mark.parametrize("writer", PIXEL_WRITERS.values(), ids=PIXEL_WRITERS.keys())
@pytest.mark.parametrize("look", WRITETO_LOOKS, ids=WRITETO_LOOKS.keys())
def test_writeto_after_another_writer_writes_what_the_file_object_shows(tmp_path, writer, look):
    p = tmp_path / "a.fits"
    header = {"BSCALE": 1.0, "BZERO": 1.0} if look.endswith("scaled") else {}
    vexlo.write(str(p), [vexlo.image(np.zeros((4, 5), "i2"), header)])
    settle()
    b = vexlo.open(str(p), mode="update")
    WRITETO_LOOKS[look][0](b)
    writer(p)
    shown = np.array(b[0].data)
    out = tmp_path / "copy.fits"
    b.writeto(str(out))
    b.close()
    hdus = read_all(out)
    same_pixels(hdus[0][1], shown)
    if look == "never read":
        assert shown[0, 0] == 7
    else:
        assert not shown.any() if look == "array read" else (shown == 1).all()


# What another writer may do to a file that leaves its bytes as they were.
def touch(p):
    os.utime(p, (1, 1))


def rename(p):
    os.rename(p, str(p) + ".moved")


OWN_FILE_TOUCHES = {"touched": touch, "chmod-ed": lambda p: os.chmod(p, 0o600),
                    "renamed": rename, "deleted": os.remove}


def looked_at_file(path):
    """An empty primary HDU of BITPIX 16, a binary table with a heap and an ASCII table, each
    with a comment spaced as no writer of vexlo's spaces it, the tables with sums worded as
    vexlo does not word them."""
    spaced = card("ORIGIN", "elsewhere", "spaced    comment")
    primary = header_bytes([card("SIMPLE", True), card("BITPIX", 16), card("NAXIS", 0),
                            card("EXTEND", True), spaced])
    heap = np.arange(5, dtype=">i4").tobytes()
    bintable = with_sums(bintable_hdu(
        [Col("k", "K", np.array([1, -2, 2**40], ">i8")),
         Col("v", "1PJ(3)", np.array([[2, 0], [3, 8], [0, 0]], ">i4"))],
        3, heap=heap, extra=[spaced]), "summed elsewhere")
    ascii = with_sums(ascii_table_hdu([("a", "I4", 4, {}), ("b", "A3", 3, {})],
                                      ["  12abc", "  -3xyz"]), "summed elsewhere")
    path.write_bytes(primary + bintable + ascii)


@pytest.mark.parametrize("change", OWN_FILE_TOUCHES.values(), ids=OWN_FILE_TOUCHES.keys())
@pytest.mark.parametrize("rows", [False, True], ids=["headers read", "rows read"])
def test_writeto_after_another_writer_left_the_bytes_copies_what_was_only_looked_at(
        tmp_path, change, rows):
    """An HDU whose header alone was read is copied as the file holds it, byte for byte, by
    writeto after another writer touched, chmod-ed, renamed or deleted the own file, as an HDU
    whose object was never made is: an encoding of a table whose rows were never read would
    read them from that file all the same. Rows read are the table's, and are written."""
    p = tmp_path / "a.fits"
    looked_at_file(p)
    before = p.read_bytes()
    out = tmp_path / "copy.fits"
    with vexlo.open(str(p), mode="update") as f:
        for hdu in f:
            hdu.header["NAXIS"]
        if rows:
            f[1].column("k"), f[2].column("b")
        change(p)
        f.writeto(str(out))
    after = out.read_bytes()
    if rows:
        # The empty primary has nothing to read: it is copied whatever was read.
        assert split(after)[0].header_bytes == split(before)[0].header_bytes
    else:
        assert after == before
    with vexlo.open(str(out)) as back:
        assert back[0].header["BITPIX"] == 16
        assert back[1].column("k").tolist() == [1, -2, 2**40]
        assert [list(v) for v in back[1].column("v")] == [[0, 1], [2, 3, 4], []]
        assert back[2].column("b") == ["abc", "xyz"]
    fits = pytest.importorskip("astropy.io.fits")
    fitsio = pytest.importorskip("fitsio")
    with fits.open(out) as hdus:
        hdus.verify("exception")
        assert hdus[1].data["k"].tolist() == [1, -2, 2**40]
        assert hdus[2].data["a"].tolist() == [12, -3]
    assert fitsio.read(str(out), ext=1)["k"].tolist() == [1, -2, 2**40]
    fitsverify(out)


# The other writer's change leaves the sums of the table it changed stale, and a copy as stored
# keeps them so.
@pytest.mark.filterwarnings("ignore:Checksum verification failed")
@pytest.mark.filterwarnings("ignore:Datasum verification failed")
@pytest.mark.parametrize("rows", [False, True], ids=["headers read", "rows read"])
def test_writeto_after_another_writer_changed_rows_in_place_writes_the_rows_shown(tmp_path, rows):
    """Rows read before another writer changed them in the own file are the table's: writeto
    writes them, not the file's. A binary table's rows never read whole are the file's, as a
    read of a column now gives them; an ASCII table's rows are read with its object."""
    p = tmp_path / "a.fits"
    looked_at_file(p)
    raw = p.read_bytes()
    k0 = raw.index(np.array([1], ">i8").tobytes())
    text = raw.index(b"  12abc")
    with vexlo.open(str(p), mode="update") as f:
        for hdu in f:
            hdu.header["NAXIS"]
        if rows:
            f[1].data
        settle()
        with open(p, "r+b") as other:
            other.seek(k0)
            other.write(np.array([5], ">i8").tobytes())
            other.seek(text)
            other.write(b"  99")
        out = tmp_path / "copy.fits"
        f.writeto(str(out))
    with vexlo.open(str(out)) as back:
        assert back[1].column("k").tolist() == [1 if rows else 5, -2, 2**40]
        assert back[2].column("a").tolist() == [12, -3]
    fits = pytest.importorskip("astropy.io.fits")
    fitsio = pytest.importorskip("fitsio")
    with fits.open(out, checksum=True) as hdus:
        hdus.verify("exception")
        # Rows written other than as the file holds them carry sums stamped for them.
        assert hdus[1]._checksum_valid == (1 if rows else 0)
        assert hdus[2]._checksum_valid == 1
    assert fitsio.read(str(out), ext=1)["k"].tolist() == [1 if rows else 5, -2, 2**40]
    fitsverify(out)


# ---- a save copies from a file another writer changed only what the file still holds -------
# What another writer may do to the file object's own file that moves its HDUs or rewrites one
# in place, the file's times put back where the writer can.
def fitsio_grows_primary_header(p):
    fitsio = pytest.importorskip("fitsio")
    with fitsio.FITS(str(p), "rw") as ff:
        for i in range(40):
            ff[0].write_key(f"K{i}", i)


def rewritten_in_place(p):
    """The same HDUs written again into the same file, the primary header a block longer."""
    hdus = split(p.read_bytes())
    out = b""
    for k, h in enumerate(hdus):
        cards = b"".join(c.encode("ascii") for c in h.cards)
        if k == 0:
            cards += b"COMMENT rewritten in place".ljust(80) * 36
        cards += b"END".ljust(80)
        out += cards + b" " * (-len(cards) % 2880) + h.padded
    with open(p, "r+b") as f:
        f.write(out)


def card_in_image_header(p):
    """A card in place of HDU 1's END, the file's length and times kept."""
    raw = bytearray(p.read_bytes())
    end = 2880 + raw[2880:].index(b"END" + b" " * 77)
    before = os.stat(p)
    raw[end:end + 160] = b"K007    = 'intruder'".ljust(80) + b"END".ljust(80)
    with open(p, "r+b") as f:
        f.write(bytes(raw))
    os.utime(p, ns=(before.st_atime_ns, before.st_mtime_ns))


MOVERS = {"header grown by fitsio": fitsio_grows_primary_header,
          "rewritten in place": rewritten_in_place,
          "a card put into a header": card_in_image_header}
PIXELS = np.arange(12, dtype=np.int32).reshape(3, 4) + 100


def two_image_file(p):
    vexlo.write(str(p), [vexlo.image(np.zeros((2, 2), np.int16)),
                         vexlo.image(PIXELS, primary=False)])


def sums_hold(path):
    """Every HDU of the file carries CHECKSUM and DATASUM, and both hold (vexlo and astropy)."""
    with vexlo.open(str(path)) as f:
        assert all(r["checksum_ok"] and r["datasum_ok"] for r in f.verify_checksums())
        for h in f:
            assert "CHECKSUM" in h.header and "DATASUM" in h.header
    fits = pytest.importorskip("astropy.io.fits")
    with fits.open(path, checksum=True) as hdus:
        for h in hdus:
            assert h._checksum_valid and h._datasum_valid


@pytest.mark.parametrize("target", ["another path", "the own path, deleted"])
@pytest.mark.parametrize("look", ["never", "headers", "arrays"])
@pytest.mark.parametrize("mover", MOVERS.values(), ids=MOVERS.keys())
def test_writeto_never_copies_an_hdu_another_writer_moved_or_rewrote(tmp_path, mover, look,
                                                                    target):
    """Another writer moved the HDUs of the file object's own file (a header grown in place,
    the file written again) or rewrote one in place: an HDU the file object holds in memory
    is written from there; one it does not is not copied from the offsets or under the header
    the open found (header text taken for pixels), and writeto refuses, naming the file, and
    writes nothing (nor does the refused save of an edit offer it)."""
    p = tmp_path / "p.fits"
    q = tmp_path / "q.fits" if target == "another path" else p
    two_image_file(p)
    f = vexlo.open(str(p), mode="update")
    shown = []
    if look != "never":
        f[0].header["MINE"] = 1
        shown = [list(h.header.keys()) for h in f]
    if look == "arrays":
        for h in f:
            h.data
    mover(p)
    if look != "never":
        with pytest.raises(vexlo.FitsError, match=CHANGED) as refused:
            f.flush()
        offered = "(writeto can still save them elsewhere)" in str(refused.value)
        assert offered == (look == "arrays"), str(refused.value)
    if target != "another path":
        os.remove(p)
    if look != "arrays":
        with pytest.raises(vexlo.FitsError,
                           match=re.escape(str(p)) + " was changed by another writer since this "
                           r"file object read it: HDU \d is no longer there"):
            f.writeto(str(q))
        assert not q.exists()
        try:
            f.close()
        except vexlo.FitsError:
            pass
        return
    f.writeto(str(q))
    if target == "another path":
        with pytest.raises(vexlo.FitsError, match=CHANGED):
            f.close()
    else:
        f.close()
    got = read_all(q)
    assert [list(h) for h, _ in got] == shown
    np.testing.assert_array_equal(got[0][1], np.zeros((2, 2), np.int16))
    np.testing.assert_array_equal(got[1][1], PIXELS)


def test_a_changed_file_whose_hdus_stayed_put_is_copied_with_the_sums_asked(tmp_path):
    """Another writer patched a pixel of HDU 0 in place, its header (no sums) left as it was:
    HDU 1, never looked at, is still where the open found it, and writeto copies it, stamped
    with the sums add_checksums asked for."""
    p, q = tmp_path / "p.fits", tmp_path / "q.fits"
    two_image_file(p)
    f = vexlo.open(str(p), mode="update")
    f.add_checksums()
    with open(p, "r+b") as other:
        other.seek(2880)
        other.write(np.array([5], ">i2").tobytes())
    f.writeto(str(q))
    with pytest.raises(vexlo.FitsError, match="changed by another writer"):
        f.close()
    got = read_all(q)
    np.testing.assert_array_equal(got[0][1], [[5, 0], [0, 0]])
    np.testing.assert_array_equal(got[1][1], PIXELS)
    sums_hold(q)


def checksummed_two_image_file(p):
    vexlo.write(str(p), [vexlo.image(np.zeros((2, 2), np.int16)),
                         vexlo.image(PIXELS, primary=False)], checksums=True)


@pytest.mark.parametrize("look", ["never", "header", "data"])
def test_writeto_after_a_second_file_object_patched_an_hdu_writes_no_header_over_other_data(
        tmp_path, look):
    """A second file object patches HDU 1 of a checksummed file (stamping its sums afresh) and
    closes; the first, which looked at HDU 1 as `look` says, then writes its list elsewhere:
    never the sums (or header) it found at open over the patched pixels. Its array read, the
    first writes its own pixels with sums that hold; otherwise it refuses and writes nothing."""
    p, q = tmp_path / "p.fits", tmp_path / "q.fits"
    checksummed_two_image_file(p)
    a = vexlo.open(str(p), mode="update")
    if look != "never":
        a[1].header["NAXIS"]
    if look == "data":
        a[1].data
    with vexlo.open(str(p), mode="update") as b:
        b[1].section[0:1, 0:1] = np.array([[7]], np.int32)
    if look != "data":
        with pytest.raises(vexlo.FitsError, match=re.escape(str(p)) + " was changed by another "
                           "writer since this file object read it: HDU 1 is no longer there"):
            a.writeto(str(q))
        assert not q.exists()
        a.close()
        return
    a.writeto(str(q))
    a.close()
    got = read_all(q)
    np.testing.assert_array_equal(got[1][1], PIXELS)
    sums_hold(q)
    with vexlo.open(str(p)) as back:
        assert back[1].data[0, 0] == 7


def compressed_file(p, data=None):
    data = np.arange(24, dtype=np.int16).reshape(6, 4) if data is None else data
    vexlo.write(str(p), [vexlo.compressed_image(data, tile_shape=[4, 2])])


@pytest.mark.parametrize("look", ["never", "header", "data"])
def test_writeto_of_a_compressed_image_never_takes_another_writers_card(tmp_path, look):
    """Another writer put a card in place of a tile-compressed HDU's END (the times put back):
    writeto writes what the file object shows, its decoded pixels behind the header it shows
    when it read them, never that card; otherwise it refuses and writes nothing."""
    p, q = tmp_path / "p.fits", tmp_path / "q.fits"
    compressed_file(p)
    f = vexlo.open(str(p), mode="update")
    if look != "never":
        shown = list(f[1].header.keys())
    if look == "data":
        pixels = np.array(f[1].data)
    card_in_image_header(p)
    if look != "data":
        with pytest.raises(vexlo.FitsError, match=re.escape(str(p)) + " was changed by another "
                           "writer since this file object read it: HDU 1 is no longer there"):
            f.writeto(str(q))
        assert not q.exists()
        return
    f.writeto(str(q))
    got = read_all(q)
    assert "K007" not in got[1][0]
    assert [k for k in shown if k not in got[1][0]] == []
    np.testing.assert_array_equal(got[1][1], pixels)
    with vexlo.open(str(q)) as back:
        assert "K007" not in back[1].header


def quantised_floats():
    return (np.arange(24, dtype=np.float32).reshape(6, 4) * 1.37 - 5).astype(np.float32)


def patch_second_hdu(s):
    """A pixel of the source's other HDU changed in place."""
    with open(s, "r+b") as f:
        raw = f.read()
        f.seek(len(raw) - 2880)
        f.write(np.array([9], ">i2").tobytes())


SOURCE_CHANGES = {"touched": lambda s: os.utime(s), "chmod-ed": lambda s: os.chmod(s, 0o600),
                  "another HDU patched in place": patch_second_hdu,
                  "its own header rewritten in place": card_in_image_header}


@pytest.mark.parametrize("save", ["writeto", "close"])
@pytest.mark.parametrize("make", [None, quantised_floats], ids=["integers", "quantised floats"])
@pytest.mark.parametrize("change", SOURCE_CHANGES.values(), ids=SOURCE_CHANGES.keys())
def test_a_read_compressed_image_taken_from_a_changed_file_is_saved(tmp_path, change, make, save):
    """A tile-compressed image read from another file and put, unchanged, into a file object:
    after another writer touched its source, or changed it elsewhere, its table is copied once
    checked to be where it was found; its own header rewritten there, its decoded pixels are
    written from memory. Its values are saved either way, lossy quantised floats included."""
    s, t, o = tmp_path / "s.fits", tmp_path / "t.fits", tmp_path / "o.fits"
    data = make() if make else None
    vexlo.write(str(s), [vexlo.compressed_image(
        np.arange(24, dtype=np.int16).reshape(6, 4) if data is None else data, tile_shape=[4, 2]),
        vexlo.image(np.zeros((3, 3), np.int16), primary=False)])
    h = vexlo.open(str(s))[1]
    pixels = np.array(h.data)
    vexlo.write(str(t), [vexlo.image(np.ones((2, 2), np.int16))])
    d = vexlo.open(str(t), mode="update")
    d.append(h)
    change(s)
    if save == "writeto":
        d.writeto(str(o))
        d.close()
    else:
        d.close()
        o = t
    got = read_all(o)
    np.testing.assert_array_equal(got[-1][1], pixels)
    assert "K007" not in got[-1][0]
