"""A header held by several file objects opened with mode="update" (read from one, put into
another, the first one closed or not) is edited from one thread while another thread saves a
file object holding it. The edit is paused once it has marked the file objects pending and
before it changes anything (a test hook), and the save runs meanwhile: the save of a file
object that held the header when the edit began waits for the whole edit and writes it; one
that took the header up during the edit is left the edit pending, which its next save writes.
The object shows the card, and every file holding the HDU does once saved, as vexlo, astropy
(strictly verified) and fitsio read it."""

import threading
import time

import numpy as np
import pytest

import vexlo
from hooks import T, needs_hooks, paused_edits

fits = pytest.importorskip("astropy.io.fits")
fitsio = pytest.importorskip("fitsio")

pytestmark = needs_hooks


def card_in_file(path, ext, key):
    """The value of `key` in HDU `ext` of `path` as vexlo, astropy and fitsio read it (None:
    absent), checked to agree; the file verifies strictly."""
    with fits.open(path) as hl:
        hl.verify("exception")
        by_astropy = hl[ext].header.get(key)
    by_fitsio = fitsio.read_header(path, ext=ext).get(key)
    with vexlo.open(path) as f:
        by_vexlo = f[ext].header.get(key)
    assert by_astropy == by_fitsio == by_vexlo, (by_astropy, by_fitsio, by_vexlo)
    return by_vexlo


def edit_during_save(edit, save):
    """Runs edit() in a thread; once it is marked, runs save() in another thread and lets the
    edit go on once that save has ended or waits for a file object's operation lock. Returns
    whether the save had ended before the edit went on."""
    errors = []
    seen = {}

    def run(fn):
        try:
            fn()
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    saver = threading.Thread(target=run, args=(save,))

    def pause():
        if saver.ident is not None:
            return  # an edit the save makes: only the first edit is paused
        waits = T.operation_waits()
        saver.start()
        while saver.is_alive() and T.operation_waits() == waits:
            time.sleep(0.001)
        seen["ended"] = not saver.is_alive()

    editor = threading.Thread(target=run, args=(edit,))
    with paused_edits(pause):
        editor.start()
        editor.join()
    saver.join()
    assert errors == []
    return seen["ended"]


def image_pair(tmp_path):
    a, b = str(tmp_path / "a.fits"), str(tmp_path / "b.fits")
    vexlo.write(a, [vexlo.image(np.arange(6, dtype=np.int16).reshape(2, 3))])
    vexlo.write(b, [vexlo.image(np.zeros((2, 2), np.int32))])
    return a, b


def table_pair(tmp_path):
    a, b = str(tmp_path / "a.fits"), str(tmp_path / "b.fits")
    vexlo.write(a, [vexlo.image(np.zeros(0, np.uint8)),
                    vexlo.bintable({"X": np.arange(3, dtype=np.int32)})])
    vexlo.write(b, [vexlo.image(np.zeros((2, 2), np.int32))])
    return a, b


def header_from_before(index):
    """HDU `index` of a's file object put into b's too (b's HDU 1), edited through a header
    object taken from a's before that."""
    def arrange(fa, fb):
        h = fa[index].header
        fb.append(fa[index])
        return h, fa[index], {"a": index, "b": 1}
    return arrange


def header_from_after(fa, fb):
    """a's primary HDU put into b's file object too, edited through a header object taken from
    a's after that."""
    fb.append(fa[0])
    return fa[0].header, fa[0], {"a": 0, "b": 1}


def through_a_closed_file_object(fa, fb):
    """a's header object kept, its HDU put in place of b's primary, a's file object closed, one
    edit saved; edited through that header object, whose file object is closed."""
    hdu = fa[0]
    h = hdu.header
    fb[0] = hdu
    fa.close()
    h["FIRST"] = 1
    return h, hdu, {"b": 0}


def taken_up_by_the_save(fa, fb):
    """Held by a's file object alone when the edit begins: the save puts it into b's first."""
    return fa[0].header, fa[0], {"a": 0, "b": 1}


def flush_a(fa, fb, hdu):
    fa.flush()


def flush_b(fa, fb, hdu):
    fb.flush()


def append_and_flush_b(fa, fb, hdu):
    fb.append(hdu)
    fb.flush()


def set_new(h):
    h["NEW"] = 1


# files, arrange (the header object edited, its HDU object and, per file, the HDU that holds
# the card once saved), the edit, the save run during it and the file it saves, whether that save waits for
# the edit.
CASES = {
    "image-other-saves": (image_pair, header_from_before(0), lambda h: h.update({"NEW": 1}),
                          flush_b, "b", True),
    "image-first-saves": (image_pair, header_from_after, set_new, flush_a, "a", True),
    "table-other-saves": (table_pair, header_from_before(1), set_new, flush_b, "b", True),
    "through-a-closed-file-object": (image_pair, through_a_closed_file_object, set_new,
                                     flush_b, "b", True),
    "taken-up-during-the-edit": (image_pair, taken_up_by_the_save, lambda h: h.set("NEW", 1),
                                 append_and_flush_b, "b", False),
}


@pytest.mark.parametrize("case", list(CASES))
def test_an_edit_of_a_shared_header_reaches_every_file_however_a_save_falls(tmp_path, case):
    """A save of a file object that held the header when the edit began waits for the edit and
    writes the card; one that took the header up during the edit finds it pending and writes it
    at its next save. The header object shows the card, and so does each file holding the HDU
    once its file object is closed."""
    make_files, arrange, edit, save, saved, waits = CASES[case]
    paths = dict(zip("ab", make_files(tmp_path)))
    files = {name: vexlo.open(path, mode="update") for name, path in paths.items()}
    header, hdu, holding = arrange(files["a"], files["b"])
    save_ended_first = edit_during_save(lambda: edit(header),
                                        lambda: save(files["a"], files["b"], hdu))
    assert header["NEW"] == 1
    if waits:
        assert not save_ended_first
        assert card_in_file(paths[saved], holding[saved], "NEW") == 1
    for name, index in holding.items():
        assert files[name][index].header["NEW"] == 1, name
    for f in files.values():
        f.close()
    for name, index in holding.items():
        assert card_in_file(paths[name], index, "NEW") == 1, name
    if case == "through-a-closed-file-object":
        assert card_in_file(paths["b"], 0, "FIRST") == 1
