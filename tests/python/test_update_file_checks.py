"""What a file object opened with mode="update" checks of its file before it saves: another
writer's change is found even when that writer puts the modification time back; an append of
vexlo's that comes while a rewrite forces its new file to disk is never lost; and the file is
the one the file object opened, whatever the working directory is when it saves."""

import os
import platform
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import vexlo
from test_append_interrupted import strace_usable
from test_update_other_writers import CHANGED, REWRITE_KEPT, read_all, settle

PIXELS = np.arange(6, dtype="i2").reshape(2, 3)


def two_images(path):
    vexlo.write(str(path), [vexlo.image(PIXELS, header={"OBJECT": "mine"}),
                            vexlo.image(PIXELS + 10, primary=False)])
    return path


# ---- another writer that puts the modification time back -------------------------------------


def same_length_edit_keeping_times(path):
    """Changes OBJECT in place, as another writer would, then puts the file's access and
    modification times back as they were."""
    st = os.stat(path)
    raw = path.read_bytes()
    at = raw.index(b"OBJECT  = 'mine")
    with open(path, "r+b") as fh:
        fh.seek(at + 11)
        fh.write(b"them")
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    now = os.stat(path)
    assert (now.st_mtime_ns, now.st_size) == (st.st_mtime_ns, st.st_size)


# The file object's edit before the other writer's change.
STATES = {
    "header": lambda f: f[0].header.__setitem__("MINE", 1),
    "data": lambda f: f[1].data.__setitem__((0, 0), 5),
    "replace": lambda f: f.__setitem__(1, vexlo.image(np.full((2, 3), 4, "i2"), primary=False)),
    "hdu append": lambda f: f.append(vexlo.image(np.ones(3, "i2"), primary=False)),
    "hdu delete": lambda f: f.__delitem__(1),
    "patch": lambda f: f[1].section.__setitem__((0, 0), 9),
}


def leave_with_block(f):
    with f:
        pass


def patch_then_close(f):
    try:
        f[0].section[0, 0] = 3
    finally:
        f.close()


ENDINGS = {
    "flush": lambda f: f.flush(),
    "close": lambda f: f.close(),
    "with-block exit": leave_with_block,
    "section patch": patch_then_close,
}


@pytest.mark.parametrize("ending", ENDINGS.values(), ids=ENDINGS.keys())
@pytest.mark.parametrize("state", STATES.values(), ids=STATES.keys())
def test_a_same_length_change_with_the_times_put_back_is_not_undone(tmp_path, state, ending):
    p = two_images(tmp_path / "a.fits")
    f = vexlo.open(str(p), mode="update")
    state(f)
    # Past the clock's tick of the file object's own open (or patch): the change time the
    # other writer's write sets is then a later one.
    settle()
    same_length_edit_keeping_times(p)
    after = p.read_bytes()
    with pytest.raises(vexlo.FitsError, match="a.fits " + CHANGED):
        ending(f)
    if state is STATES["patch"]:
        # The patch was written before the other writer came; only its sync is refused.
        after = after[:8640] + np.array([9], ">i2").tobytes() + after[8642:]
    assert p.read_bytes() == after
    got = read_all(p)
    assert got[0][0]["OBJECT"] == "them" and "MINE" not in got[0][0]
    assert len(got) == 2


# ---- an append while a rewrite forces its new file to disk -----------------------------------

REWRITE_CHILD = r"""
import os, sys
import vexlo
f = vexlo.open(sys.argv[1], mode="update")
f[0].header["T"] = 1
print(os.getpid(), flush=True)
try:
    f.close()
    print("saved")
except vexlo.FitsError as e:
    print("refused:", e)
"""

APPEND_CHILD = r"""
import sys
import numpy as np
import vexlo
vexlo.append(sys.argv[1], np.full((4, 4), 3, "i2"), {"EXTNAME": "THEIRS"})
"""

# The flock system call's number, by which a process blocked in it is seen in /proc.
FLOCK_CALL = {"x86_64": 73, "aarch64": 32}.get(platform.machine())


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, sys.path)))


def stopped_rewrite(path, call):
    """A process that rewrites `path` in update mode, stopped by SIGSTOP right after its first
    `call` system call returned, and its pid."""
    # The stop is seen in strace's log: the process state cannot tell it, as a traced process
    # reads as stopped at every system call strace looks at.
    log = os.path.join(os.path.dirname(path), call + ".strace")
    child = subprocess.Popen(
        ["strace", "-f", "-qq", "-o", log, "-e", "trace=" + call, "-e",
         f"inject={call}:signal=STOP:when=1", sys.executable, "-c", REWRITE_CHILD, str(path)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())
    pid = int(child.stdout.readline())

    def stopped():
        with open(log) as fh:
            return "--- stopped by SIGSTOP ---" in fh.read()

    wait_for(stopped, f"the rewrite to stop after {call}", child)
    return child, pid


def proc_field(pid, name):
    with open(f"/proc/{pid}/{name}") as fh:
        return fh.read()


def wait_for(condition, what, child, seconds=20):
    for _ in range(seconds * 100):
        if child.poll() is not None:
            raise AssertionError(f"gone before {what}: {child.communicate()}")
        try:
            if condition():
                return
        except FileNotFoundError:  # the process ended between the two looks
            pass
        time.sleep(0.01)
    child.kill()
    raise AssertionError(f"waited in vain for {what}")


def continue_after(pid, seconds=10):
    """Lets the stopped rewrite go on after `seconds` whatever happens meanwhile, so that a call
    waiting for it (an append blocked by the lock it holds) cannot hang the test; the event
    tells whether it had to."""
    fired = threading.Event()

    def go():
        fired.set()
        os.kill(pid, signal.SIGCONT)

    timer = threading.Timer(seconds, go)
    timer.start()
    return timer, fired


def appended_survives(path):
    got = read_all(path)
    assert got[-1][1].tolist() == np.full((4, 4), 3, "i2").tolist()
    return got


needs_strace = pytest.mark.skipif(not strace_usable(),
                                  reason="needs strace, allowed to trace its children, and no "
                                         "sanitizer")


@needs_strace
def test_an_append_while_the_rewrite_syncs_its_new_file_is_not_lost(tmp_path):
    # The append lands once the new file is on disk: the rewrite's last look at the file comes
    # after that, finds the append and refuses, and the append stays.
    p = two_images(tmp_path / "a.fits")
    rewrite, pid = stopped_rewrite(p, "fsync")
    timer, fired = continue_after(pid)
    try:
        vexlo.append(str(p), np.full((4, 4), 3, "i2"), {"EXTNAME": "THEIRS"})
    finally:
        timer.cancel()
        os.kill(pid, signal.SIGCONT)
    # The rewrite stopped while forcing its new file to disk must not hold the lock yet.
    assert not fired.is_set(), "the append waited for the stopped rewrite"
    out, err = rewrite.communicate(timeout=60)
    assert rewrite.returncode == 0, err
    assert re.match("refused: .*a.fits " + CHANGED + ".*; " + REWRITE_KEPT, out.strip()), out
    got = appended_survives(p)
    assert len(got) == 3 and "T" not in got[0][0]


@needs_strace
@pytest.mark.skipif(FLOCK_CALL is None, reason="the flock call's number on this machine")
def test_an_append_waits_for_the_rewrites_rename_and_goes_into_the_new_file(tmp_path):
    # The rewrite holds the file's lock from its last look to its rename: an append from
    # another process waits for it, then finds the new file at the path and appends to that.
    p = two_images(tmp_path / "a.fits")
    rewrite, pid = stopped_rewrite(p, "flock")
    append = subprocess.Popen([sys.executable, "-c", APPEND_CHILD, str(p)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=child_env())
    try:
        wait_for(lambda: proc_field(append.pid, "syscall").split()[0] == str(FLOCK_CALL),
                 "the append to wait for the lock", append)
    finally:
        os.kill(pid, signal.SIGCONT)
    out, err = rewrite.communicate(timeout=60)
    assert rewrite.returncode == 0 and out.strip() == "saved", (out, err)
    _, err = append.communicate(timeout=60)
    assert append.returncode == 0, err
    got = appended_survives(p)
    assert len(got) == 3 and got[0][0]["T"] == 1


# ---- what a save forces to disk ------------------------------------------------------------------

SAVE_CHILD = r"""
import sys
import vexlo
f = vexlo.open(sys.argv[1], mode="update")
if sys.argv[2] == "rewrite":
    f[0].header["T"] = 1
else:
    f[0].section[0, 0] = 9
f.close()
"""


@needs_strace
@pytest.mark.parametrize("save", ["rewrite", "patch"])
def test_a_save_forces_what_it_wrote_to_disk(tmp_path, save):
    # A rewrite forces the old file's patched pixels (none here), its new file, then the
    # directory that holds the renamed file; the sync of a patch forces the file's data.
    # Nothing else is synced.
    p = two_images(tmp_path / "a.fits")
    log = tmp_path / "syncs.strace"
    done = subprocess.run(
        ["strace", "-f", "-qq", "-y", "-o", str(log), "-e", "trace=fsync,fdatasync",
         sys.executable, "-c", SAVE_CHILD, str(p), save],
        capture_output=True, text=True, env=child_env(), timeout=60)
    assert done.returncode == 0, done.stderr
    calls = [re.search(r"(fsync|fdatasync)\(\d+<([^>]*)>\)", line)
             for line in log.read_text().splitlines()]
    calls = [(c.group(1), os.path.basename(c.group(2))) for c in calls if c]
    if save == "rewrite":
        assert [c for c, _ in calls] == ["fdatasync", "fsync", "fsync"], calls
        assert calls[0][1] == "a.fits", calls
        assert calls[1][1].startswith("a.fits.vexlo-tmp."), calls
        assert calls[2][1] == tmp_path.name, calls
        assert read_all(p)[0][0]["T"] == 1
    else:
        assert calls == [("fdatasync", "a.fits")], calls
        assert read_all(p)[0][1][0, 0] == 9


# ---- a save after the working directory changed ----------------------------------------------


def header_edit(f):
    f[0].header["A"] = 1


def section_patch(f):
    f[0].section[0, 0] = 7


# What the file object does before the working directory changes, and after.
SAVES = {
    "flush": (header_edit, lambda f: (f.flush(), f.close())),
    "close": (header_edit, lambda f: f.close()),
    "with-block exit": (header_edit, leave_with_block),
    "section patch": (lambda f: None, lambda f: (section_patch(f), f.close())),
    "sync of a patch": (section_patch, lambda f: f.close()),
}


@pytest.mark.parametrize("before, after", SAVES.values(), ids=SAVES.keys())
def test_a_save_after_the_working_directory_changed_goes_to_the_file_opened(
        tmp_path, monkeypatch, before, after):
    here, there = tmp_path / "here", tmp_path / "there"
    here.mkdir()
    there.mkdir()
    p = two_images(here / "f.fits")
    # A file of the same name in the new working directory is another file.
    decoy = two_images(there / "f.fits")
    decoy_bytes = decoy.read_bytes()
    monkeypatch.chdir(here)
    f = vexlo.open("f.fits", mode="update")
    before(f)
    monkeypatch.chdir(there)
    after(f)
    assert decoy.read_bytes() == decoy_bytes
    assert sorted(os.listdir(here)) == ["f.fits"] and sorted(os.listdir(there)) == ["f.fits"]
    got = read_all(p)
    if before is header_edit:
        assert got[0][0]["A"] == 1
        np.testing.assert_array_equal(got[0][1], PIXELS)
    else:
        assert got[0][1][0, 0] == 7


def test_an_empty_section_assignment_after_the_file_was_replaced_writes_nothing(tmp_path):
    p = tmp_path / "a.fits"
    vexlo.write(str(p), [vexlo.image(np.zeros(4, "i2"))])
    f = vexlo.open(str(p), mode="update")
    other = two_images(tmp_path / "other.fits")
    os.replace(other, p)
    after = p.read_bytes()
    f[0].section[1:1] = []
    assert p.read_bytes() == after
    f.close()
    assert p.read_bytes() == after
