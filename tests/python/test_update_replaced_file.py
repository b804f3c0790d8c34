"""Update mode when another writer replaces, grows or cuts the file, and section handles whose
HDU moved: an edit is never written into a file nobody will read again, nor into the wrong HDU,
nor saved over HDUs another writer added; and a file object with nothing to save says nothing."""

import os
import subprocess
import sys

import numpy as np
import pytest

import vexlo


# What a refused save says became of the edits.
PATCH_KEPT = (r"this patch was not written to it; the HDU's array holds it \(writeto can still "
              r"save it elsewhere\)$")
REWRITE_KEPT = (r"the header, array and HDU-list edits were not saved to it \(writeto can still "
                r"save them elsewhere\)")
SYNC_LEFT = "the pixels patched in place were written to it but not forced to disk$"


def make(path, *arrays):
    vexlo.write(path, [vexlo.image(a, primary=i == 0) for i, a in enumerate(arrays)])
    return path


def read_with_peers(path, index, expected):
    assert vexlo.getdata(path, index).tolist() == expected
    fitsio = pytest.importorskip("fitsio")
    assert fitsio.read(str(path), ext=index).tolist() == expected
    fits = pytest.importorskip("astropy.io.fits")
    with fits.open(path) as hdus:
        hdus.verify("exception")
        assert hdus[index].data.tolist() == expected


@pytest.mark.parametrize("edit", ["section", "header"])
def test_patch_after_another_writer_replaced_the_file_is_refused(tmp_path, edit):
    p = make(tmp_path / "a.fits", np.zeros(4, "i2"))
    f = vexlo.open(str(p), mode="update")
    hdu = f[0]
    # Another process writes a new file and renames it over the path.
    other = make(tmp_path / "other.fits", np.full(4, 9, "i2"))
    os.replace(other, p)
    kept = PATCH_KEPT if edit == "section" else REWRITE_KEPT + "$"
    with pytest.raises(vexlo.FitsError,
                       match="a.fits was replaced by another writer since it was opened; " + kept):
        if edit == "section":
            hdu.section[1] = 5
        else:
            hdu.header["OBJECT"] = "x"
            f.flush()
    # The other writer's file is untouched, and the edit can still be saved elsewhere.
    assert vexlo.getdata(p).tolist() == [9, 9, 9, 9]
    f.writeto(str(tmp_path / "saved.fits"))
    saved = tmp_path / "saved.fits"
    if edit == "section":
        read_with_peers(saved, 0, [0, 5, 0, 0])
    else:
        assert vexlo.getval(saved, "OBJECT") == "x"
        read_with_peers(saved, 0, [0, 0, 0, 0])
    with pytest.raises(vexlo.FitsError, match="replaced by another writer since it was opened; " +
                       REWRITE_KEPT + "$"):
        f.close()
    assert vexlo.getdata(p).tolist() == [9, 9, 9, 9]


@pytest.mark.parametrize("trailing", [0, 1])
def test_section_of_a_moved_hdu_lands_in_that_hdu(tmp_path, trailing):
    # With an HDU of the same shape and type behind it, the moved HDU's old index names that
    # one after the rewrite: only the binding's generation tells them apart.
    arrays = [np.zeros(2, "i2")] + [np.full((2, 2), k, "i2") for k in range(1, 3 + trailing)]
    p = make(tmp_path / "a.fits", *arrays)
    with vexlo.open(str(p), mode="update") as f:
        h2 = f[2]
        del f[1]
        f.flush()
        h2.section[0, 0] = 77
    read_with_peers(p, 1, [[77, 2], [2, 2]])
    if trailing:
        read_with_peers(p, 2, [[3, 3], [3, 3]])
    assert len(vexlo.info(p)) == 2 + trailing


def test_patch_into_a_file_deleted_while_open_is_refused(tmp_path):
    p = make(tmp_path / "a.fits", np.zeros(4, "i2"))
    f = vexlo.open(str(p), mode="update")
    hdu = f[0]
    os.remove(p)
    with pytest.raises(vexlo.FitsError, match="a.fits was deleted since it was opened; " +
                       PATCH_KEPT):
        hdu.section[1] = 5
    assert not p.exists()
    f.writeto(str(tmp_path / "saved.fits"))
    read_with_peers(tmp_path / "saved.fits", 0, [0, 5, 0, 0])


# Edits of a file object whose file is then deleted, and the values its HDU 1 then shows.
DELETED_EDITS = {
    "header": (lambda f: f[0].header.__setitem__("X", 1), [5, 6, 7]),
    "array": (lambda f: f[1].data.__setitem__(0, 50), [50, 6, 7]),
    "section patch": (lambda f: f[1].section.__setitem__(1, 60), [5, 60, 7]),
    "array given": (lambda f: setattr(f[1], "data", np.array([8, 9, 10], "i2")), [8, 9, 10]),
    "appended": (lambda f: f.append(vexlo.image(np.array([4], "i2"), primary=False)),
                 [5, 6, 7]),
}


@pytest.mark.parametrize("name", DELETED_EDITS)
def test_writeto_onto_the_path_of_a_deleted_file_saves_every_edit(tmp_path, name):
    """The file deleted after the edits, writeto onto its path writes every edit there, after
    which close() has nothing left to save and raises nothing."""
    edit, shown = DELETED_EDITS[name]
    p = make(tmp_path / "a.fits", np.zeros(4, "i2"), np.array([5, 6, 7], "i2"))
    f = vexlo.open(str(p), mode="update")
    edit(f)
    os.remove(p)
    f.writeto(str(p), overwrite=True)
    written = p.read_bytes()
    f.close()
    assert p.read_bytes() == written
    read_with_peers(p, 0, [0, 0, 0, 0])
    read_with_peers(p, 1, shown)
    with vexlo.open(str(p)) as back:
        assert len(back) == (3 if name == "appended" else 2)
        assert back[0].header.get("X") == (1 if name == "header" else None)
        if name == "appended":
            read_with_peers(p, 2, [4])



LATER_EDITS = {
    "header": lambda f: f[0].header.__setitem__("B", 2),
    "section": lambda f: f[1].section.__setitem__(0, 9),
    "data": lambda f: f[1].data.__setitem__(2, 8),
    # Patched into the new file, then rewritten: the objects read the file the patch went
    # into, so the rewrite keeps the patch.
    "section, then a rewrite": lambda f: (f[1].section.__setitem__(0, 9),
                                         f[0].header.__setitem__("C", 3)),
}


@pytest.mark.parametrize("later", LATER_EDITS)
def test_the_file_writeto_wrote_at_the_deleted_files_path_is_the_objects_own(tmp_path, later):
    """Once writeto wrote the file object's own path anew, that file is the object's: the
    edits that follow are saved there by close(), not refused as another writer's."""
    p = make(tmp_path / "a.fits", np.zeros(4, "i2"), np.array([5, 6, 7], "i2"))
    f = vexlo.open(str(p), mode="update")
    f[0].header["A"] = 1
    os.remove(p)
    f.writeto(str(p), overwrite=True)
    LATER_EDITS[later](f)
    if later.startswith("section"):
        assert f[1].data.tolist() == [9, 6, 7]
    f.flush()
    f.close()
    with vexlo.open(str(p)) as back:
        assert back[0].header.get("A") == 1
        assert back[0].header.get("B") == (2 if later == "header" else None)
    read_with_peers(p, 0, [0, 0, 0, 0])
    read_with_peers(p, 1, {"header": [5, 6, 7], "section": [9, 6, 7], "data": [5, 6, 8],
                           "section, then a rewrite": [9, 6, 7]}[later])


@pytest.mark.parametrize("deleted", [True, False], ids=["deleted", "kept"])
def test_writeto_onto_the_own_path_leaves_a_taken_image_unsaved_in_its_source(tmp_path, deleted):
    """An image of file a put into file object b and edited there: b's writeto onto its own
    path (its file deleted or not) saves the edit in b, and a's close still saves it in a."""
    a = make(tmp_path / "a.fits", np.zeros(4, "i2"), np.zeros(3, "i2"))
    b = make(tmp_path / "b.fits", np.zeros(2, "i2"))
    fa = vexlo.open(str(a), mode="update")
    fb = vexlo.open(str(b), mode="update")
    fb.append(fa[1])
    fb[1].data[0] = 7
    if deleted:
        os.remove(b)
    fb.writeto(str(b), overwrite=True)
    fb.close()
    fa.close()
    read_with_peers(b, 1, [7, 0, 0])
    read_with_peers(a, 1, [7, 0, 0])

# ---- another writer's append between a file object's open and its save ----

CHANGED = r"changed by another writer since it was opened \(it is \d+ bytes long, not \d+\); "


def append_here(path):
    vexlo.append(str(path), np.full((4, 5), 8, "i4"))


def append_from_another_process(path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, sys.path)))
    code = "import sys, numpy as np, vexlo; vexlo.append(sys.argv[1], np.full((4, 5), 8, 'i4'))"
    r = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True,
                       timeout=120, env=env)
    assert r.returncode == 0, r.stderr


APPENDERS = {"this process": append_here, "another process": append_from_another_process}

# (before the append, after it); the step after the append must be refused, and so must the
# close after it, each saying what became of the edits. The pixel (0, 0) of HDU 0 the file then
# holds: a patch written before the append stays in the file.
SAVES = {
    "rewrite": (lambda f: f[0].header.__setitem__("FOO", 1), lambda f: f.flush(), 0,
                REWRITE_KEPT + "$", REWRITE_KEPT + "$"),
    "patch": (lambda f: f[0], lambda f: f[0].section.__setitem__((0, 0), 5), 0, PATCH_KEPT,
              REWRITE_KEPT + "$"),
    "sync": (lambda f: f[0].section.__setitem__((0, 0), 5), lambda f: f.flush(), 5, SYNC_LEFT,
             SYNC_LEFT),
    "rewrite after a patch": (lambda f: (f[0].section.__setitem__((0, 0), 5),
                                         f[0].header.__setitem__("FOO", 1)),
                              lambda f: f.flush(), 5, REWRITE_KEPT + "; " + SYNC_LEFT,
                              REWRITE_KEPT + "; " + SYNC_LEFT),
}


@pytest.mark.parametrize("append", APPENDERS.values(), ids=APPENDERS.keys())
@pytest.mark.parametrize("before, step, pixel, told, told_at_close", SAVES.values(),
                         ids=SAVES.keys())
def test_an_append_between_open_and_save_is_refused_not_dropped(tmp_path, append, before, step,
                                                                 pixel, told, told_at_close):
    p = make(tmp_path / "a.fits", np.zeros((4, 5), "i4"), np.ones((2, 3), "i4"))
    f = vexlo.open(str(p), mode="update")
    before(f)
    append(p)
    with pytest.raises(vexlo.FitsError, match=CHANGED + told):
        step(f)
    # The edit is still pending, and still refused.
    with pytest.raises(vexlo.FitsError, match=CHANGED + told_at_close):
        f.close()
    assert len(vexlo.info(str(p))) == 3
    assert "FOO" not in vexlo.getheader(str(p))
    want = np.zeros((4, 5), "i4")
    want[0, 0] = pixel
    read_with_peers(p, 0, want.tolist())
    read_with_peers(p, 1, np.ones((2, 3), "i4").tolist())
    read_with_peers(p, 2, np.full((4, 5), 8, "i4").tolist())


def test_a_file_objects_own_rewrite_moves_the_length_it_knows(tmp_path):
    # The rewrite makes the file longer; later saves of the same file object are its own.
    p = make(tmp_path / "a.fits", np.zeros((4, 5), "i4"))
    with vexlo.open(str(p), mode="update") as f:
        f.append(vexlo.image(np.ones((30, 40), "i4"), primary=False))
        f.flush()
        f[1].section[0, 0] = 5
        f[0].header["FOO"] = 1
        f.flush()
        f[1].section[0, 1] = 6
    assert vexlo.getval(str(p), "FOO") == 1
    want = np.ones((30, 40), "i4")
    want[0, :2] = [5, 6]
    read_with_peers(p, 1, want.tolist())


# ---- a file object with nothing to save, after another writer changed the file ----


def cut_short(path):
    os.truncate(path, 2880)


OTHER_WRITERS = {
    "setval": lambda p: vexlo.setval(str(p), "X", value=1),
    "append": append_here,
    "append from another process": append_from_another_process,
    "truncate": cut_short,
    "delete": os.remove,
}

# What the file object did before the other writer came: nothing that needs saving.
UNCHANGED = {
    "lookup": lambda f: f[0],
    "header read": lambda f: f[0].header["BITPIX"],
    "data read": lambda f: f[0].data.sum(),
    "patch synced": lambda f: (f[0].section.__setitem__((0, 0), 0), f.flush()),
}


# An array is judged unchanged against itself as it was handed out, never against the file:
# one read before the file was cut short has nothing to save either.
QUIET = [pytest.param(w, t, id=f"{wn}-{tn}") for wn, w in OTHER_WRITERS.items()
         for tn, t in UNCHANGED.items()]


@pytest.mark.parametrize("writer, touch", QUIET)
def test_a_file_object_with_nothing_to_save_closes_quietly(tmp_path, writer, touch):
    p = make(tmp_path / "a.fits", np.zeros((4, 5), "i4"))
    with vexlo.open(str(p), mode="update") as g:
        touch(g)
        writer(p)
        after = p.read_bytes() if p.exists() else None
        g.flush()
    g.close()
    # The file object wrote nothing.
    assert (p.read_bytes() if p.exists() else None) == after
    if writer is OTHER_WRITERS["setval"]:
        assert vexlo.getval(str(p), "X") == 1
        read_with_peers(p, 0, np.zeros((4, 5), "i4").tolist())
    elif writer in (append_here, append_from_another_process):
        read_with_peers(p, 1, np.full((4, 5), 8, "i4").tolist())
