"""What an update-mode handle saves, and where: an image shared by two files is saved to both,
a section patch after a rewrite goes straight into the new file, a header edit of an HDU with
checksums streams its data, a close after a refused save releases the handle, and an array
handed out frozen and edited by its caller is found changed."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vexlo
from array_samples import set_in_place

fits = pytest.importorskip("astropy.io.fits")
fitsio = pytest.importorskip("fitsio")


def write(path, *arrays, checksums=False):
    vexlo.write(str(path), [vexlo.image(np.asarray(a)) for a in arrays], checksums=checksums)
    return str(path)


def check_file(path, want, checksums=False):
    """Every HDU of `path` holds the array in `want` (None: skipped), as astropy, fitsio and
    vexlo read it; with `checksums`, its sums hold."""
    with fits.open(path, checksum=checksums) as hl:
        hl.verify("exception")
        for k, a in enumerate(want):
            if a is not None:
                np.testing.assert_array_equal(hl[k].data, a)
    with fitsio.FITS(path) as f:
        for k, a in enumerate(want):
            if a is not None:
                np.testing.assert_array_equal(f[k].read(), a)
    with vexlo.open(path) as f:
        assert len(f) == len(want)
        for k, a in enumerate(want):
            if a is not None:
                np.testing.assert_array_equal(f[k].data, a)
        if checksums:
            assert all(r["checksum_ok"] and r["datasum_ok"] for r in f.verify_checksums())


# ---- an image shared by two files ------------------------------------------------------------

BASE = np.arange(12, dtype="i4").reshape(3, 4)
OTHER = np.zeros(3, dtype="i2")


def shared_image(tmp_path, read_first=False):
    """Files a (holding BASE) and b (holding OTHER) opened for update, and a's image put into b
    and saved there."""
    a = write(tmp_path / "a.fits", BASE)
    b = write(tmp_path / "b.fits", OTHER)
    A = vexlo.open(a, mode="update")
    B = vexlo.open(b, mode="update")
    img = A[0]
    if read_first:
        img.data
    B.append(img)
    B.flush()
    return a, b, A, B, img


def check_both(a, b, A, B, want):
    A.close()
    B.close()
    check_file(a, [want])
    check_file(b, [OTHER, want])


@pytest.mark.parametrize("first", ["A", "B"])
def test_an_image_shared_by_two_files_is_saved_to_both(tmp_path, first):
    a, b, A, B, img = shared_image(tmp_path, read_first=True)
    img.data[0, 0] = 5
    for f in ((A, B) if first == "A" else (B, A)):
        f.flush()
    want = BASE.copy()
    want[0, 0] = 5
    check_both(a, b, A, B, want)


def test_a_header_edit_of_an_image_in_two_files_is_saved_to_both(tmp_path):
    a, b, A, B, img = shared_image(tmp_path)
    img.header["MINE"] = 1
    check_both(a, b, A, B, BASE)
    assert fitsio.read_header(a, 0)["MINE"] == 1
    assert fitsio.read_header(b, 1)["MINE"] == 1


@pytest.mark.parametrize("read_first", [False, True], ids=["lazy", "data-read"])
def test_a_patch_of_an_image_put_into_another_file_reaches_both(tmp_path, read_first):
    a, b, A, B, img = shared_image(tmp_path, read_first)
    img.section[0:1, 0:1] = 99
    assert img.data[0, 0] == 99
    want = BASE.copy()
    want[0, 0] = 99
    check_both(a, b, A, B, want)


# ---- section patches after a rewrite ---------------------------------------------------------

@pytest.mark.parametrize("section", ["new", "kept"])
@pytest.mark.parametrize("read_first", [False, True], ids=["lazy", "data-read"])
def test_a_section_patch_after_a_rewrite_goes_straight_into_the_file(tmp_path, read_first,
                                                                     section):
    base = np.arange(100, dtype="f4").reshape(10, 10)
    p = write(tmp_path / "p.fits", base)
    g = vexlo.open(p, mode="update")
    if read_first:
        g[0].data
    kept = g[0].section
    g[0].header.set("FILTER", "g")
    g.flush()
    inode = os.stat(p).st_ino
    (kept if section == "kept" else g[0].section)[7, 7] = 44.0
    # In the file before any save, as another reader sees it.
    raw = open(p, "rb").read()
    data_at = (raw.index(b"END" + b" " * 77) // 2880 + 1) * 2880
    at = data_at + (7 * 10 + 7) * 4
    assert np.frombuffer(raw[at:at + 4], ">f4")[0] == 44.0
    assert g[0].data[7, 7] == 44.0
    g.close()
    # Nothing more to save: the file was not replaced.
    assert os.stat(p).st_ino == inode
    want = base.copy()
    want[7, 7] = 44.0
    check_file(p, [want])
    assert fitsio.read_header(p)["FILTER"] == "g"


def test_a_section_made_before_a_rewrite_reads_where_the_image_now_lies(tmp_path):
    # Never read whole: every section reads the file. The one made before the rewrite reads
    # the new file, which a patch through another section changed, not the file it replaced.
    base = np.arange(100, dtype="i2").reshape(10, 10)
    p = write(tmp_path / "p.fits", base)
    g = vexlo.open(p, mode="update")
    kept = g[0].section
    g[0].header.set("FILTER", "g")
    g.flush()
    g[0].section[2, 3:5] = [-7, -8]
    assert kept[2, 2:6].tolist() == [22, -7, -8, 25]
    kept[2, 5] = -9
    assert g[0].section[2, 2:6].tolist() == [22, -7, -8, -9]
    g.close()
    want = base.copy()
    want[2, 3:6] = [-7, -8, -9]
    check_file(p, [want])


# ---- checksums of stored data behind an edited header ----------------------------------------

MEMORY_PROBE = textwrap.dedent("""
    import sys
    import vexlo

    def peak_kib():
        # The peak of this process's own memory (ru_maxrss would start from its parent's).
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmHWM"))

    p, mode = sys.argv[1], sys.argv[2]
    f = vexlo.open(p, mode="update")
    if mode == "pending":
        f.add_checksums()
    else:
        f[0].header["MINE"] = 1
    before = peak_kib()
    f.flush()
    after = peak_kib()
    f.close()
    print((after - before) // 1024)
""")


@pytest.mark.parametrize("mode", ["edited-header", "pending"])
def test_stored_data_with_checksums_is_streamed_not_loaded(tmp_path, mode):
    # 96 MiB of pixels: loaded whole, the save would grow the process by that much.
    n = 96 * 1024 * 1024 // 8
    data = (np.arange(n, dtype="f8") % 1000.0).reshape(-1, 1024)
    p = write(tmp_path / "big.fits", data, checksums=mode == "edited-header")
    probe = tmp_path / "probe.py"
    probe.write_text(MEMORY_PROBE)
    out = subprocess.run([sys.executable, str(probe), p, mode], capture_output=True, text=True,
                         env=dict(os.environ), check=True)
    grown_mib = int(out.stdout.strip())
    assert grown_mib < 32
    with fits.open(p, checksum=True) as hl:
        hl.verify("exception")
        assert hl[0].header.get("MINE", 1) == 1
    with vexlo.open(p) as f:
        assert all(r["checksum_ok"] and r["datasum_ok"] for r in f.verify_checksums())
        np.testing.assert_array_equal(f[0].section[-2:, -3:], data[-2:, -3:])
    del data


# ---- close after a refused save --------------------------------------------------------------

def another_writer_appends(p):
    with open(p, "ab") as out:
        out.write(b"\0" * 2880)


def test_close_after_a_refused_save_leaves_the_handle_closed(tmp_path):
    p = write(tmp_path / "p.fits", np.arange(6, dtype="i2").reshape(2, 3))
    f = vexlo.open(p, mode="update")
    f[0].header["MINE"] = 1
    other = str(tmp_path / "other.fits")
    f.writeto(other)
    another_writer_appends(p)
    before = open(p, "rb").read()
    with pytest.raises(vexlo.FitsError):
        f.close()
    # Closed once and for all: no save is tried again, and the file is left as it is.
    assert f.close() is None
    assert f.flush() is None
    assert open(p, "rb").read() == before
    check_file(other, [np.arange(6, dtype="i2").reshape(2, 3)])
    assert fitsio.read_header(other)["MINE"] == 1


def descriptors_of(path):
    """The access modes ("r", "w", "rw") of this process's descriptors open on `path`."""
    modes = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if not os.path.samefile(f"/proc/self/fd/{fd}", path):
                continue
            flags = open(f"/proc/self/fdinfo/{fd}").read().split("flags:")[1].split()[0]
        except OSError:
            continue  # closed meanwhile, or not a file
        modes.append({0: "r", 1: "w", 2: "rw"}[int(flags, 8) & 3])
    return sorted(modes)


@pytest.mark.skipif(not os.path.isdir("/proc/self/fdinfo"), reason="reads /proc/self/fdinfo")
@pytest.mark.parametrize("ending", ["saved", "refused", "rewritten"])
def test_close_leaves_no_descriptor_open_for_writing(tmp_path, ending):
    # HDU objects outlive the handle and keep reading from the file they were built from, but
    # after close() nothing holds the file open for writing, whatever the save did.
    p = write(tmp_path / "p.fits", np.arange(6, dtype="i2").reshape(2, 3))
    f = vexlo.open(p, mode="update")
    hdu, data = f[0], f[0].data
    section = hdu.section
    assert "rw" in descriptors_of(p)
    if ending == "refused":
        f[0].header["MINE"] = 1
        another_writer_appends(p)
        with pytest.raises(vexlo.FitsError):
            f.close()
    else:
        if ending == "rewritten":
            f[0].header["MINE"] = 1
            f.flush()
        section[0, 0] = 9
        f.close()
    assert "rw" not in descriptors_of(p) and "w" not in descriptors_of(p)
    del f
    assert "rw" not in descriptors_of(p) and "w" not in descriptors_of(p)
    # The objects keep working on their own: an assignment through them changes their array,
    # not the file.
    before = open(p, "rb").read()
    np.testing.assert_array_equal(hdu.data, data)
    section[0, 1] = 5
    assert hdu.data[0, 1] == 5
    assert open(p, "rb").read() == before
    if ending != "refused":
        check_file(p, [np.array([[9, 1, 2], [3, 4, 5]], dtype="i2")])


def replaced_files_open(path):
    """How many of this process's descriptors are open on a file that was at `path` and has
    been replaced or deleted since."""
    gone = f"{os.path.realpath(path)} (deleted)"
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == gone
        except OSError:
            continue  # closed meanwhile
    return count


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="reads /proc/self/fd")
@pytest.mark.parametrize("kind", ["plain", "compressed"])
def test_a_section_made_before_a_rewrite_holds_the_replaced_file_no_longer(tmp_path, kind):
    # A section reads where its image lies now: once a rewrite moved the image into the new
    # file, nothing of it keeps the replaced file (and its disk space) held open.
    pixels = np.arange(10000, dtype="i4").reshape(100, 100)
    p = str(tmp_path / "p.fits")
    if kind == "plain":
        vexlo.write(p, [vexlo.image(pixels)])
    else:
        vexlo.write(p, [vexlo.image(np.zeros(0, "u1")), vexlo.compressed_image(pixels)])
    k = 0 if kind == "plain" else 1
    f = vexlo.open(p, mode="update")
    section = f[k].section
    assert section[1, 2] == 102
    extra = np.arange(3, dtype="u1")
    f.append(vexlo.image(extra, primary=False))
    f.flush()
    assert replaced_files_open(p) == 0
    assert section[3, 4] == 304
    want = pixels.copy()
    if kind == "plain":
        section[0, 0:2] = [7, 8]
        want[0, 0:2] = [7, 8]
        np.testing.assert_array_equal(vexlo.open(p)[0].section[0, 0:3], [7, 8, 2])
    f.close()
    assert replaced_files_open(p) == 0
    check_file(p, [want, extra] if kind == "plain" else [None, want, extra])


def test_leaving_a_with_block_by_an_exception_raises_a_refused_sync(tmp_path):
    p = write(tmp_path / "p.fits", np.arange(6, dtype="i2").reshape(2, 3))
    with pytest.raises(vexlo.FitsError) as info:
        with vexlo.open(p, mode="update") as f:
            f[0].section[0, 0] = 7
            another_writer_appends(p)
            raise KeyError("body")
    assert isinstance(info.value.__context__, KeyError)
    assert "changed" in str(info.value) or "replaced" in str(info.value)


@pytest.mark.parametrize("other", ["truncate", "append"])
def test_a_refused_rewrite_offers_writeto_only_while_it_can_save(tmp_path, other):
    base = np.arange(6000, dtype="i2").reshape(2, 3000)
    p = write(tmp_path / "p.fits", base)
    f = vexlo.open(p, mode="update")
    f[0].header["MINE"] = 1
    if other == "truncate":
        os.truncate(p, 2880 * 2)
    else:
        another_writer_appends(p)
    with pytest.raises(vexlo.FitsError) as info:
        f.flush()
    text = str(info.value)
    q = str(tmp_path / "q.fits")
    if other == "truncate":
        assert "writeto" not in text
        with pytest.raises(vexlo.FitsError):
            f.writeto(q)
    else:
        assert text.endswith("were not saved to it (writeto can still save them elsewhere)")
        f.writeto(q)
        check_file(q, [base])
        assert fitsio.read_header(q)["MINE"] == 1


@pytest.mark.parametrize("other", ["truncate", "append"])
def test_a_refused_patch_says_the_array_holds_it_only_when_it_does(tmp_path, other):
    # A file cut short has lost the pixels the array would be read from: the patch is then
    # held nowhere, and neither the array nor writeto is offered.
    base = np.arange(6000, dtype="i2").reshape(2, 3000)
    p = write(tmp_path / "p.fits", base)
    f = vexlo.open(p, mode="update")
    section = f[0].section
    if other == "truncate":
        os.truncate(p, 2880 * 2)
    else:
        another_writer_appends(p)
    with pytest.raises(vexlo.FitsError) as info:
        section[0, 0] = 7
    text = str(info.value)
    q = str(tmp_path / "q.fits")
    if other == "truncate":
        assert text.endswith("; this patch was not written to it"), text
        with pytest.raises(vexlo.FitsError):
            f.writeto(q)
    else:
        assert text.endswith("; this patch was not written to it; the HDU's array holds it "
                             "(writeto can still save it elsewhere)"), text
        f.writeto(q)
        want = base.copy()
        want[0, 0] = 7
        check_file(q, [want])


# ---- arrays the save must find changed -------------------------------------------------------

@pytest.mark.parametrize("change", ["dtype", "shape"])
def test_a_view_of_the_same_bytes_in_another_dtype_or_shape_is_saved(tmp_path, change):
    # Negative values, so that the same bytes read as other numbers unsigned.
    base = (np.arange(12, dtype="i2") - 6).reshape(3, 4)
    p = write(tmp_path / "p.fits", base)
    with vexlo.open(p, mode="update") as f:
        d = f[0].data
        if change == "dtype":
            set_in_place(d, "dtype", np.uint16)
            want = base.view(np.uint16)
        else:
            set_in_place(d, "shape", (4, 3))
            want = base.reshape(4, 3)
    check_file(p, [want])


@pytest.mark.parametrize("into", ["writeto", "update-handle"])
def test_a_frozen_array_made_writable_and_edited_is_saved(tmp_path, into):
    base = np.arange(12, dtype="i4").reshape(3, 4)
    p = write(tmp_path / "p.fits", base)
    q = str(tmp_path / "q.fits")
    f = vexlo.open(p)
    img = f[0]
    a = img.data
    a.flags.writeable = True
    a[0, 0] = 123
    a.flags.writeable = False
    want = base.copy()
    want[0, 0] = 123
    if into == "writeto":
        f.writeto(q)
        check_file(q, [want])
        return
    write(q, np.zeros(2, dtype="u1"))
    with vexlo.open(q, mode="update") as g:
        g.append(img)
    check_file(q, [np.zeros(2, dtype="u1"), want])
    # Saved: the edit no longer counts as pending, writable or not, so a later save has nothing
    # to do and another writer's append is left alone.
    a.flags.writeable = True
    g = vexlo.open(q, mode="update")
    g.append(img)
    g.flush()
    vexlo.append(q, np.ones(2, dtype="u1"))
    g.close()
    check_file(q, [np.zeros(2, dtype="u1"), want, want, np.ones(2, dtype="u1")])


@pytest.mark.parametrize("kind", ["int16", "quantised-float32"])
@pytest.mark.parametrize("into", ["writeto", "update-handle"])
def test_a_frozen_tile_compressed_array_made_writable_and_edited_is_saved(tmp_path, kind, into):
    # A decoded tile-compressed image is written from its table while its array is as
    # decoded: an edit made through a frozen array made writable and frozen again must not
    # be taken for that.
    p = str(tmp_path / "p.fits")
    if kind == "int16":
        base = np.arange(120, dtype=np.int16).reshape(10, 12)
        vexlo.write(p, [vexlo.image(np.zeros(0, np.int16)),
                        vexlo.compressed_image(base, tile_shape=[5, 6])])
    else:
        with fitsio.FITS(p, "rw", clobber=True) as out:
            out.write(np.linspace(0, 50, 120, dtype=np.float32).reshape(10, 12),
                      compress="RICE_1", tile_dims=[5, 6])
    f = vexlo.open(p)
    img = f[1]
    a = img.data
    want = a.copy()
    want[0, 0] = 123
    a.flags.writeable = True
    a[0, 0] = 123
    a.flags.writeable = False
    q = str(tmp_path / "q.fits")
    if into == "writeto":
        f.writeto(q)
        at = 1
    else:
        write(q, np.zeros(2, dtype="u1"))
        with vexlo.open(q, mode="update") as g:
            g.append(img)
        at = 1
    with vexlo.open(q) as g:
        np.testing.assert_array_equal(g[at].data, want)
    with fits.open(q) as hl:
        hl.verify("exception")
        np.testing.assert_array_equal(hl[at].data, want)
    np.testing.assert_array_equal(fitsio.read(q, ext=at), want)


def test_a_section_kept_after_a_replaced_refusal_holds_the_next_assignment(tmp_path):
    base = np.arange(12, dtype="i2").reshape(3, 4)
    p = write(tmp_path / "p.fits", base)
    f = vexlo.open(p, mode="update")
    s = f[0].section
    write(tmp_path / "new.fits", base + 100)
    os.replace(str(tmp_path / "new.fits"), p)
    with pytest.raises(vexlo.FitsError):
        s[0, 0] = 7
    # Refused once; the section no longer writes into the file, so the next assignment is held
    # by the array as the first one was.
    s[0, 1] = 8
    assert list(f[0].data[0, :2]) == [7, 8]
    q = str(tmp_path / "q.fits")
    f.writeto(q)
    want = base.copy()
    want[0, :2] = [7, 8]
    check_file(q, [want])
