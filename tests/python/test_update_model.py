"""Random sequences of edits of a file opened with mode="update": header edits of every kind,
section patches of plain, scaled, BLANK and unsigned images, edits of `data` and new arrays of
every type (floats to integer images, integers to float images, unsigned and signed-byte arrays
under their BZERO offsets), HDU list edits (builders of every kind appended, inserted and put in
place of an HDU: images scaled by their type or by BSCALE, BZERO and BLANK cards, tile-compressed
images, binary and ASCII tables; an image put into a second place of the same list), an array
edit from a second thread while a flush rewrites the file (saved by that flush or the next,
never lost), checksums, flush, writeto and close. After every save the file read by vexlo,
astropy (strictly verified), fitsio and the independent reader of fits_read holds exactly what
a plain model of the edits says was saved; a writeto also leaves the source file as the model
of what reached it (pixels patched in place included).

A second machine adds what other writers do between saves: a second file object on the same
file, an append from a child process, a same-length edit of a header in place whose writer puts
the file's times back, a header grown in place by fitsio and the file rewritten in place (every
HDU behind moved), another file object patching an image the handle never looked at, and a
truncation; and an image of the file put into a second file. writeto copies from the handle's
file only the HDUs still where its scan found them: one another writer moved or rewrote there
(its sums stamped afresh by a patch) makes it refuse unless memory holds it, and a refused save
then does not offer it.
Its model says what each file object may save and what it must refuse: a file object saves only
its own changes and refuses, saying what it found, rather than undo what another writer saved
(the file is then byte for byte as the other writer left it); after a refusal `close()` raises
once and releases the file object. An image held by both files and edited between saves is
saved to both, whichever saves first; one patched in its source file by a third file object
is saved again by the second file as that file holds it. One the second file holds unread when
another writer changes its source can no longer be read by either file object: the second file
saves it from the copy it saved, and the handle's writeto refuses rather than copy what the
other writer left (nor does a refused save offer writeto).

CI runs a fixed, derandomised budget (300 sequences of the first machine, 100 of the second);
VEXLO_HYPOTHESIS_EXAMPLES=N runs N sequences of each instead (and
VEXLO_HYPOTHESIS_STEPS=M up to M steps each; VEXLO_HYPOTHESIS_NO_SHRINK=1 reports the first
failing sequence as found, which is quicker when several faults are open).

Left out on purpose: HDUs moved under a tile-compressed image (test_update_other_writers covers
it), a table or a tile-compressed image in the first place (the writer then
puts an empty primary in front, as `vexlo.write` does), two cards of one keyword, a tile-compressed image in a second file, in two places or
edited during a save, and what a peer cannot read whoever writes it (astropy ends a string at a
quote followed by a blank or slash, and misreads a string card whose comment holds a quote;
fitsio cannot parse a subnormal number or a uint64 pixel of 2**63 or more, drops the slash
opening the comment of a card without a value, and reads an ASCII table's decimals a unit off
in the last place). No file is cut short while the second file holds an image
of it: the second file copies an unchanged image's stored pixels from the file it was read from,
its array in memory or not, and its save fails on a file cut short."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import types

import numpy as np
import pytest

import vexlo
from fits_read import BLOCK, read, split
from update_model import (SCALING_CARDS, Card, Encoding, ModelHdu, card_state,
                          cards_from_astropy, check_file, encoding_of_array, model_from_file)

hypothesis = pytest.importorskip("hypothesis")
pytest.importorskip("astropy.io.fits")
pytest.importorskip("fitsio")

from hypothesis import HealthCheck, Phase, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from hypothesis.stateful import (RuleBasedStateMachine, initialize, invariant,  # noqa: E402
                                 precondition, rule)

EXAMPLES = int(os.environ.get("VEXLO_HYPOTHESIS_EXAMPLES", "0"))
STEPS = int(os.environ.get("VEXLO_HYPOTHESIS_STEPS", "0"))

POOL = [f"UK{i:02d}" for i in range(1, 17)] + ["OBJECT", "DATE-OBS", "A", "Z_9"]
PRINTABLE = st.characters(min_codepoint=0x20, max_codepoint=0x7E)
WORD = st.text(st.characters(min_codepoint=0x21, max_codepoint=0x7E), min_size=1, max_size=16)
TINY = 2.2250738585072014e-308  # fitsio cannot parse a subnormal number
FITSIO_UINT64_MAX = 2**63 - 1  # fitsio cannot read a uint64 pixel above this (anyone's file)

ints = st.integers(-(2**63), 2**63 - 1)
floats = st.floats(allow_nan=False, allow_infinity=False).filter(lambda x: x == 0 or abs(x) >= TINY)
# astropy ends a string at a doubled quote followed by a blank or a slash ("a'/b" reads "a"):
# such strings are left out, as no writer can make astropy read them.
def astropy_readable(text):
    return re.search(r"'[ /]", text) is None


short_strings = st.text(PRINTABLE, max_size=60).map(str.rstrip).filter(astropy_readable)
# A string's closing "&" is drawn often: it is also the mark of a continued string.
long_strings = st.one_of(
    st.text(PRINTABLE, min_size=69, max_size=240),
    st.text(PRINTABLE, min_size=68, max_size=239).map(lambda s: s + "&"),
).map(str.rstrip).filter(astropy_readable)
values = st.one_of(st.booleans(), ints, floats, short_strings, st.none())
comments = st.one_of(st.none(), st.lists(WORD, min_size=1, max_size=12).map(" ".join))
commentary_texts = st.lists(WORD, min_size=1, max_size=8).map(" ".join).map(lambda s: s[:72].strip())

# The image kinds a start file holds: name -> (NumPy dtype of the stored values, scaling).
KINDS = {
    "plain": (np.int16, Encoding(16)),
    "float": (np.float32, Encoding(-32)),
    "scaled": (np.int16, Encoding(16, bscale=0.37, bzero=5.0)),
    "blank": (np.int16, Encoding(16, blank=-32768)),
    "unsigned": (np.int16, Encoding(16, bzero=32768)),
}
# Unsigned and signed-byte arrays are written under the offset convention (a BZERO card).
NEW_DTYPES = [np.uint8, np.int8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64,
              np.float32, np.float64]
# The generation an HDU object's binding holds when a save built it, and when it is known stale.
BUILT_BY_SAVE = "built by a save"
STALE = -1
# What a file object finds when it looks at its file after another writer, and what its
# refusals say became of the edits.
CHANGED = "was changed by another writer"
REPLACED = "was replaced by another writer"
REWRITE_NOT_SAVED = "the header, array and HDU-list edits were not saved to it"
WRITETO_OFFERED = "(writeto can still save them elsewhere)"
PATCH_NOT_WRITTEN = "this patch was not written to it; the HDU's array holds it"
SYNC_NOT_FORCED = "the pixels patched in place were written to it but not forced to disk"
APPEND_CHILD = """
import sys
import numpy as np
import vexlo
vexlo.append(sys.argv[1], np.arange(6, dtype=np.int16).reshape(2, 3))
"""


def fresh_only(rule_function):
    """A rule left out once another writer changed the file under the handle: what it does is
    checked on a file only this handle writes."""
    return precondition(lambda self: self.seen.stale is None)(rule_function)


def whole_only(rule_function):
    """A rule left out once the file the handle read was cut short."""
    return precondition(lambda self: self.seen.whole)(rule_function)


def file_state(path):
    """What tells one version of a file from the next: identity, length and times."""
    st_ = os.stat(path)
    return st_.st_ino, st_.st_size, st_.st_mtime_ns, st_.st_ctime_ns


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def ends_with_room(raw):
    """The offsets of the END cards that have a free card after them in their block."""
    out, pos = [], 0
    for h in split(raw):
        end = pos + 80 * len(h.cards)
        if (end + 80) % BLOCK:
            out.append(end)
        pos += len(h.header_bytes) + len(h.padded)
    return out


def carries_sums(raw):
    """Whether an HDU of a file's bytes carries CHECKSUM (written with sums, or saved after
    add_checksums)."""
    return any(c.startswith("CHECKSUM") for h in split(raw) for c in h.cards)


def hdu_at(raw, offset):
    """The index of the HDU whose header or data holds byte `offset` of a file's bytes."""
    pos = 0
    for k, h in enumerate(split(raw)):
        pos += len(h.header_bytes) + len(h.padded)
        if offset < pos:
            return k
    raise AssertionError(offset)


def fitted_comment(value, comment):
    """The comment as the card can carry it: a number's card has room for 41 characters of
    comment (every writer cuts it to the card); a string's comment goes whole, over CONTINUE
    cards where it does not fit."""
    if comment is None:
        return None
    if value is None and comment.startswith("/"):
        # fitsio drops the slash that opens the comment of a card without a value.
        comment = comment.lstrip("/").strip() or "c"
    if isinstance(value, str):
        # astropy takes a quote in a string card's comment for the end of the string whoever
        # writes the card (its own files too): such comments carry none.
        return comment.replace("'", '"')
    room = 41
    if len(comment) <= room:
        return comment
    cut = comment[:room + 1].rsplit(" ", 1)[0] if room > 0 else ""
    return cut.strip() or None


def fits_whole(value, comment):
    """Whether a card's comment, kept when its value changes, still comes back whole."""
    return comment is None or fitted_comment(value, comment) == comment


def new_array(draw, shape=None, dtypes=None):
    dtype = draw(st.sampled_from(dtypes or NEW_DTYPES))
    if shape is None:
        shape = (draw(st.integers(1, 4)), draw(st.integers(1, 6)))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "f":
        return (rng.standard_normal(shape) * 1000).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, min(info.max, FITSIO_UINT64_MAX), size=shape, endpoint=True,
                        dtype=dtype)


def stored_values(draw, enc, shape, off_grid=False):
    """Stored values for a region, and the values a caller assigns for them. With `off_grid`,
    the physical values of a scaled image lie between the values it can store, nearer the
    stored one (the patch rounds them)."""
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    dtype = np.dtype({8: np.uint8, 16: np.int16, 32: np.int32, 64: np.int64,
                      -32: np.float32, -64: np.float64}[enc.bitpix])
    if dtype.kind == "f":
        stored = (rng.standard_normal(shape) * 100).astype(dtype)
        if draw(st.booleans()):
            stored.flat[0] = np.nan
        return stored, stored.copy()
    info = np.iinfo(dtype)
    # Stored values of uint64 pixels at or above 2**63 are negative: fitsio cannot read them.
    high = -1 if enc.offset == np.uint64 else info.max
    stored = rng.integers(info.min, high, size=shape, endpoint=True, dtype=dtype)
    if enc.plain:
        return stored, stored.copy()
    if enc.offset is not None:
        return stored, enc.physical(stored)
    if enc.blank is not None:
        stored[stored == enc.blank] = enc.blank + 1
        if draw(st.booleans()):
            stored.flat[0] = enc.blank
    assigned = stored.astype(np.float64)
    if off_grid:
        assigned += rng.uniform(-0.4, 0.4, size=shape)
    assigned = assigned * enc.bscale + enc.bzero
    if enc.blank is not None:
        assigned[stored == enc.blank] = np.nan
    return stored, assigned


class UpdateMode(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.dir = tempfile.mkdtemp(prefix="vexlo-update-model-")
        self.path = os.path.join(self.dir, "work.fits")
        self.copies = 0
        self.f = None
        # What the handle last saw of its file (see `seen_fresh`), a second file object on the
        # same file, a second file an image of this one was put into (each with its model),
        # and the file's bytes as the last writer left them.
        self.seen = None
        self.second = self.other = None
        self.shown = []
        self.disk = None
        # The file's bytes before another writer cut it short, put back once the handle closed.
        self.restore = None

    def teardown(self):
        for handle in (self.f, self.second and self.second.f, self.other and self.other.f):
            if handle is not None:
                try:
                    handle.close()
                except Exception:
                    pass
        self.f = self.model = self.saved = None
        shutil.rmtree(self.dir, ignore_errors=True)

    # -- the start file -----------------------------------------------------------------------
    @initialize(writer=st.sampled_from(["vexlo", "astropy"]),
                first=st.sampled_from(sorted(KINDS)), last=st.sampled_from(sorted(KINDS)),
                seed=st.integers(0, 2**32 - 1), sums=st.booleans())
    def start(self, writer, first, last, seed, sums):
        rng = np.random.default_rng(seed)
        images = []
        for kind, shape in ((first, (4, 5)), (last, (3, 6))):
            dtype, enc = KINDS[kind]
            if np.dtype(dtype).kind == "f":
                stored = (rng.standard_normal(shape) * 100).astype(dtype)
            else:
                stored = rng.integers(-30000, 30000, size=shape).astype(dtype)
            images.append((stored, enc))
        table = {"N": np.arange(5, dtype=np.int32) * 7 - 3,
                 "X": np.linspace(-2, 2, 5).astype(np.float32),
                 "S": ["ab", "c d", "", "efgh", "'q&"]}
        # With sums, every save is checked to leave each HDU that carries them with sums
        # that hold (check_raw), whatever its patches, edits and list edits.
        self.sums = sums
        if writer == "vexlo":
            self.write_with_vexlo(images, table, sums)
        else:
            self.write_with_astropy(images, table, sums)
        self.open_handle()

    @staticmethod
    def scaling_cards(enc):
        cards = {}
        if enc.bscale != 1:
            cards["BSCALE"] = enc.bscale
        if enc.bzero != 0:
            cards["BZERO"] = enc.bzero
        if enc.blank is not None:
            cards["BLANK"] = enc.blank
        return cards

    def write_with_vexlo(self, images, table, sums=False):
        hdus = []
        for i, (stored, enc) in enumerate(images):
            h = vexlo.Header()
            for k, v in self.scaling_cards(enc).items():
                h[k] = v
            h["OBJECT"] = ("start", "the object")
            h.add_commentary("HISTORY", "written by vexlo")
            if i == 1:
                h["EXTNAME"] = "SCI"
            hdus.append(vexlo.image(stored, header=h, primary=i == 0))
        hdus.insert(1, vexlo.bintable(table))
        vexlo.write(self.path, hdus, checksums=sums)

    def write_with_astropy(self, images, table, sums=False):
        from astropy.io import fits

        hdus = []
        for i, (stored, enc) in enumerate(images):
            cls = fits.PrimaryHDU if i == 0 else fits.ImageHDU
            hdu = cls(data=stored, do_not_scale_image_data=True)
            for k, v in self.scaling_cards(enc).items():
                hdu.header[k] = v
            hdu.header["OBJECT"] = ("start", "the object")
            hdu.header["HISTORY"] = "written by astropy"
            if i == 1:
                hdu.header["EXTNAME"] = "SCI"
            hdus.append(hdu)
        cols = [fits.Column("N", "J", array=table["N"]), fits.Column("X", "E", array=table["X"]),
                fits.Column("S", "8A", array=np.array(table["S"]))]
        hdus.insert(1, fits.BinTableHDU.from_columns(cols))
        fits.HDUList(hdus).writeto(self.path, checksum=sums)

    def open_handle(self):
        """Opens the working file in update mode; the model starts from the file as it is."""
        self.saved = model_from_file(self.path)
        self.model = [m.clone() for m in self.saved]
        self.f = vexlo.open(self.path, mode="update")
        self.generation = 0
        self.dirty = False
        self.checksums = False
        self.seen = self.seen_fresh()

    def seen_fresh(self):
        """A file object's view of its file: what another writer did since it last looked
        (None, CHANGED or REPLACED: the finding its refusals name), the length it saw, whether
        the file it read can still be read whole, and whether it patched pixels in place since
        its last sync."""
        return types.SimpleNamespace(stale=None, length=os.stat(self.path).st_size, whole=True,
                                     patched=False, read_changed=False, moved=set())

    # -- other writers ------------------------------------------------------------------------
    def views(self):
        out = [self.seen] if self.f is not None else []
        if self.second is not None:
            out.append(self.second)
        return out

    def others_wrote(self, finding, cut=None, writer=None):
        """Every file object but `writer` finds the file changed or replaced when it next
        looks; a replacement hides any later change of the new file. `cut`: the length the
        file was cut to."""
        for view in self.views():
            if view is writer:
                continue
            if view.stale != REPLACED:
                # Changed in place: the file the view's images read from (a replacement later
                # hides it from the view's refusals, not from those images).
                view.read_changed = view.read_changed or finding == CHANGED
                view.stale = finding
                view.whole = view.whole and (cut is None or cut >= view.length)
        self.disk = file_bytes(self.path)

    def own_write(self, before, writer):
        """After an operation of `writer` that began with the file in state `before`."""
        after = file_state(self.path)
        writer.length = after[1]
        if after != before:
            self.others_wrote(REPLACED if after[0] != before[0] else CHANGED, writer=writer)

    def assert_untouched(self):
        assert file_bytes(self.path) == self.disk, "another writer's saved work was undone"

    def writeto_refused(self, view):
        """Whether writeto of the file object of `view` refuses for an HDU another writer moved
        or rewrote in its file (see OtherWriters)."""
        return False

    def expect_refusal(self, error, view, unsaved):
        text = str(error)
        assert view.stale in text and unsaved in text, text
        if unsaved == REWRITE_NOT_SAVED:
            # Offered only where writeto saves: not while an image it holds unread must be read
            # from a file another writer changed since the image was taken, nor while it must
            # copy an HDU another writer moved or rewrote (see OtherWriters).
            offered = (view.whole and not getattr(view, "blocked_writeto", False)
                       and not self.writeto_refused(view))
            assert (WRITETO_OFFERED in text) == offered, text

    def save_refused(self, call, rewrite):
        """A save by a file object another writer has overtaken: a rewrite or a sync of
        patched pixels refuses; with neither it writes nothing and refuses nothing. Returns
        whether it refused."""
        unsaved = REWRITE_NOT_SAVED if rewrite else SYNC_NOT_FORCED if self.seen.patched else None
        if unsaved is None:
            call()
        else:
            with pytest.raises(vexlo.FitsError) as caught:
                call()
            self.expect_refusal(caught.value, self.seen, unsaved)
        self.assert_untouched()
        return unsaved is not None

    def put_back(self):
        """The file cut short is written whole again (by a rename, as a rewrite does)."""
        if self.restore is None:
            return
        side = self.path + ".restore"
        with open(side, "wb") as f:
            f.write(self.restore)
        os.replace(side, self.path)
        self.restore = None
        self.others_wrote(REPLACED)

    # -- bookkeeping --------------------------------------------------------------------------
    def hdu(self, i):
        m = self.model[i]
        if m.built_at is None:
            m.built_at = self.generation
        return self.f[i]

    def bound(self, i):
        """Whether a section write of HDU i is patched into the file at once; None when that
        is the writer's choice (an HDU built by a save)."""
        m = self.model[i]
        if m.kind != "image" or m.assigned or m.file_index is None:
            return False
        if m.decoded is not None:
            # Tile-compressed, it is saved by a rewrite only.
            return False
        if self.places(m) > 1:
            # Written into two places of the file, it is patched in neither: the next rewrite
            # writes both from its array.
            return False
        if m.built_at == BUILT_BY_SAVE:
            return None
        return m.built_at == self.generation

    def places(self, m):
        """How many places of the HDU list hold the HDU object of model `m`."""
        return sum(x is m for x in self.model)

    def landed(self, m, region, stored):
        """Whether a patch of an HDU built by a save went into the file."""
        r0, r1, c0, c1 = region
        raw = read(self.path)[m.file_index].stored_image()
        return np.array_equal(raw[r0:r1, c0:c1], stored, equal_nan=True)

    def materialise_for_write(self):
        """The HDUs a save builds before writing them: all with checksums, else those moved
        into or out of the first place. Whether a later patch of one of them goes into the
        file at once or waits for the next rewrite is the writer's choice."""
        for i, m in enumerate(self.model):
            if m.built_at is None and (self.checksums or (i == 0) != (m.file_index == 0)):
                m.built_at = BUILT_BY_SAVE

    def pixels_differ(self):
        if len(self.model) != len(self.saved):
            return True
        for m, s in zip(self.model, self.saved):
            if m.kind == "image" and m.stored is not None:
                if s.stored is None or m.stored.shape != s.stored.shape or not np.array_equal(
                        m.stored, s.stored, equal_nan=True):
                    return True
        return False

    def written(self):
        """The model of what a save of the handle writes now."""
        return [m.as_saved(k) for k, m in enumerate(self.model)]

    def saved_now(self):
        for k, m in enumerate(self.model):
            if m.decoded is not None and not m.keeps_compressed(k):
                # Written uncompressed, it is an image like any other of the file.
                m.decoded = None
                if not m.assigned:
                    m.built_at = BUILT_BY_SAVE
        self.saved = [m.clone() for m in self.model]
        for i, m in enumerate(self.model):
            m.file_index = i
            self.saved[i].file_index = i

    def images(self, with_pixels=True):
        """The image HDUs (with pixels); once the file the handle read was cut short, only
        those whose pixels are in memory; never one whose stored bytes can no longer be read
        (OtherWriters.refuse_unread)."""
        return [i for i, m in enumerate(self.model)
                if m.kind == "image" and (m.stored is not None or not with_pixels)
                and (self.seen.whole or m.assigned or getattr(m, "data_read", False))
                and not getattr(m, "unreadable", False)]

    def header_hdu(self, data):
        """The HDU a header edit goes to."""
        return data.draw(st.integers(0, len(self.model) - 1), label="hdu")

    def editable(self, m):
        return [c.key for c in m.cards if not c.commentary and c.key in POOL]

    def absent(self, m):
        return [k for k in POOL if m.find(k) is None]

    def draw_card(self, data):
        value = data.draw(values, label="value")
        return value, fitted_comment(value, data.draw(comments, label="comment"))

    def place(self, m, at, card):
        inside = at < m.opening_length()
        # A card asked for before or among the cards that open the header goes right after
        # them, ahead of every card already there.
        m.cards.insert(m.opening_length() if inside else at, card)
        if inside:
            # Where the card then stands among the cards the writer owns is the writer's
            # choice; among the user's cards it is first.
            m.layout_known = False

    def anchors(self, m):
        """Anchor keys for insertion, the cards that open the header among them."""
        out = []
        for c in m.value_cards():
            if c.key in POOL:
                out.append(c.key)
            elif c.key not in ("CHECKSUM", "DATASUM"):
                out.append(c.key)
        return out

    def header_edit(self, i, call, refused_with=None):
        """Runs one header edit; `refused_with`: the exception types that must refuse it, the
        header left as it was."""
        self.dirty = True
        h = self.hdu(i).header
        if refused_with:
            before = [(k, h.cards(k)) for k in h.keys()]
            with pytest.raises(refused_with):
                call(h)
            assert [(k, h.cards(k)) for k in h.keys()] == before
            return
        call(h)

    # -- header rules -------------------------------------------------------------------------
    @rule(data=st.data())
    def set_value(self, data):
        i = self.header_hdu(data)
        m = self.model[i]
        existing = self.editable(m)
        key = data.draw(st.sampled_from(existing + self.absent(m)), label="key")
        value, comment = self.draw_card(data)
        anchors = self.anchors(m)
        anchor = data.draw(st.one_of(st.none(), st.sampled_from(anchors)) if anchors
                           else st.none(), label="anchor")
        after = data.draw(st.booleans(), label="after")
        at = m.find(key)
        if at is not None:
            card = m.cards[at]
            if value is None:
                # set() without a value keeps the card's value and changes its comment only.
                if card.value is None:
                    return
                value = card.value
                comment = fitted_comment(value, comment)
            if comment is None:
                if not fits_whole(value, card.comment):
                    return
                comment = card.comment
        kwargs = {("after" if after else "before"): anchor} if anchor else {}
        self.header_edit(i, lambda h: h.set(key, value, comment, **kwargs))
        if at is not None:
            m.cards[at].value, m.cards[at].comment = value, comment
        elif anchor is not None:
            a = m.find(anchor)
            self.place(m, a + 1 if after else a, Card(key, value, comment))
        else:
            m.cards.append(Card(key, value, comment))

    @fresh_only
    @rule(data=st.data())
    def assign_item(self, data):
        i = self.header_hdu(data)
        m = self.model[i]
        key = data.draw(st.sampled_from(self.editable(m) + self.absent(m)), label="key")
        long = data.draw(st.booleans(), label="long string")
        value = data.draw(long_strings if long else values, label="value")
        comment = fitted_comment(value, data.draw(comments, label="comment"))
        at = m.find(key)
        if comment is None and at is not None and not fits_whole(value, m.cards[at].comment):
            return
        item = (value, comment) if comment is not None else value
        self.header_edit(i, lambda h: h.__setitem__(key, item))
        if at is None:
            m.cards.append(Card(key, value, comment))
        else:
            m.cards[at].value = value
            if comment is not None:
                m.cards[at].comment = comment

    @fresh_only
    @rule(data=st.data())
    def set_comment(self, data):
        i = self.header_hdu(data)
        m = self.model[i]
        keys = self.editable(m)
        if not keys:
            return
        key = data.draw(st.sampled_from(keys), label="key")
        card = m.cards[m.find(key)]
        comment = fitted_comment(card.value, data.draw(comments.filter(bool), label="comment"))
        if card.value is None:
            self.header_edit(i, lambda h: h.set(key, comment=comment), refused_with=KeyError)
            return
        self.header_edit(i, lambda h: h.set(key, comment=comment))
        if comment is not None:
            card.comment = comment

    @fresh_only
    @rule(data=st.data())
    def insert_at(self, data):
        i = self.header_hdu(data)
        m = self.model[i]
        if not m.layout_known or not self.absent(m):
            return
        at = data.draw(st.integers(0, len(m.cards) + 2), label="position")
        key = data.draw(st.sampled_from(self.absent(m)), label="key")
        value, comment = self.draw_card(data)
        inside = at < m.opening_length()
        try:
            self.header_edit(i, lambda h: h.insert(at, key, value, comment))
        except ValueError:
            # Refusing a card before the cards that open the header is one allowed answer.
            assert inside, f"insert({at}, {key!r}) refused outside the opening cards"
            return
        self.place(m, min(at, len(m.cards)), Card(key, value, comment))

    @fresh_only
    @rule(data=st.data())
    def insert_by_anchor(self, data):
        i = self.header_hdu(data)
        m = self.model[i]
        anchors = self.anchors(m)
        if not anchors or not self.absent(m):
            return
        anchor = data.draw(st.sampled_from(anchors), label="anchor")
        after = data.draw(st.booleans(), label="after")
        key = data.draw(st.sampled_from(self.absent(m)), label="key")
        value, comment = self.draw_card(data)
        a = m.find(anchor)
        at = a + 1 if after else a
        try:
            self.header_edit(i, lambda h: h.insert(anchor, key, value, comment, after=after))
        except ValueError:
            assert at < m.opening_length(), f"insert({anchor!r}, {key!r}) refused"
            return
        self.place(m, at, Card(key, value, comment))

    @fresh_only
    @rule(data=st.data())
    def update_from_mapping(self, data):
        i = self.header_hdu(data)
        m = self.model[i]
        keys = data.draw(st.lists(st.sampled_from(POOL), min_size=1, max_size=3, unique=True),
                         label="keys")
        mapping = {}
        for k in keys:
            v = data.draw(values, label=k)
            at = m.find(k)
            if at is not None and not fits_whole(v, m.cards[at].comment):
                continue
            mapping[k] = v
        if not mapping:
            return
        self.header_edit(i, lambda h: h.update(mapping))
        for k, v in mapping.items():
            at = m.find(k)
            if at is None:
                m.cards.append(Card(k, v))
            else:
                m.cards[at].value = v

    @fresh_only
    @rule(data=st.data())
    def rename(self, data):
        i = self.header_hdu(data)
        m = self.model[i]
        if not self.editable(m) or not self.absent(m):
            return
        old = data.draw(st.sampled_from(self.editable(m)), label="old")
        new = data.draw(st.sampled_from(self.absent(m)), label="new")
        self.header_edit(i, lambda h: h.rename_keyword(old, new))
        m.cards[m.find(old)].key = new

    @rule(data=st.data())
    def delete(self, data):
        i = self.header_hdu(data)
        m = self.model[i]
        if not self.editable(m):
            return
        key = data.draw(st.sampled_from(self.editable(m)), label="key")
        self.header_edit(i, lambda h: h.__delitem__(key))
        del m.cards[m.find(key)]

    @rule(data=st.data())
    def commentary(self, data):
        i = self.header_hdu(data)
        kind = data.draw(st.sampled_from(["COMMENT", "HISTORY", ""]), label="kind")
        text = data.draw(commentary_texts, label="text")
        self.header_edit(i, lambda h: h.add_commentary(kind, text))
        self.model[i].cards.append(Card(kind, text, None, True))

    @fresh_only
    @rule(data=st.data())
    def continue_keyword(self, data):
        i = self.header_hdu(data)
        value = data.draw(values, label="value")
        self.header_edit(i, lambda h: h.__setitem__("CONTINUE", value),
                         refused_with=(ValueError, vexlo.FitsError))

    # -- pixel rules --------------------------------------------------------------------------
    def region(self, data, m):
        rows, cols = m.stored.shape
        r0 = data.draw(st.integers(0, rows - 1), label="row")
        r1 = data.draw(st.integers(r0 + 1, rows), label="row end")
        c0 = data.draw(st.integers(0, cols - 1), label="column")
        c1 = data.draw(st.integers(c0 + 1, cols), label="column end")
        return r0, r1, c0, c1

    @staticmethod
    def values_for(data, m, shape, off_grid=False):
        stored, assigned = stored_values(data.draw, m.encoding, shape, off_grid)
        return stored, stored.copy() if getattr(m, "stored_array", False) else assigned

    def patchable(self, i):
        m = self.model[i]
        return m.stored is not None and m.stored.ndim == 2

    def draw_region(self, data):
        """An image that can be patched and a region of it, or None where there is none."""
        choices = [i for i in self.images() if self.patchable(i)]
        if not choices:
            return None
        i = data.draw(st.sampled_from(choices), label="hdu")
        return i, self.model[i], self.region(data, self.model[i])

    @rule(data=st.data())
    def patch(self, data):
        drawn = self.draw_region(data)
        if drawn is not None:
            self.patch_region(data, *drawn)

    def patch_region(self, data, i, m, region):
        r0, r1, c0, c1 = region
        hdu = self.hdu(i)
        if data.draw(st.booleans(), label="data read first"):
            hdu.data
            m.data_read = True
        section = hdu.section
        in_place = self.bound(i)
        # A section assignment rounds a scaled value to what the image can store, wherever the
        # image's pixels are (patched in place or held in its array until a save), so a save
        # keeps the image in its stored type.
        enc = m.encoding
        scaled = enc.bitpix > 0 and not enc.plain and enc.offset is None
        stale = self.seen.stale is not None
        off_grid = not stale and scaled and data.draw(st.booleans(), label="off grid")
        stored, assigned = self.values_for(data, m, (r1 - r0, c1 - c0), off_grid)
        if stale:
            # A patch into a file another writer changed is refused, and the array holds it; a
            # patch the model does not know to be bound may be held without a word.
            try:
                section[r0:r1, c0:c1] = assigned
            except vexlo.FitsError as e:
                self.expect_refusal(e, self.seen, PATCH_NOT_WRITTEN)
            else:
                assert in_place is not True, "a patch into a file another writer changed"
            self.assert_untouched()
            in_place = False
        else:
            before = file_state(self.path)
            section[r0:r1, c0:c1] = assigned
            if in_place is None:
                in_place = self.landed(m, (r0, r1, c0, c1), stored)
                m.built_at = self.generation if in_place else STALE
            self.own_write(before, self.seen)
        m.stored[r0:r1, c0:c1] = stored
        if in_place:
            self.saved[m.file_index].stored[r0:r1, c0:c1] = stored
            self.seen.patched = True
        else:
            self.dirty = True
            m.data_read = True

    @rule(data=st.data())
    def patch_refused(self, data):
        """A value the image cannot store is refused with FitsError wherever its pixels are (in
        the file, or in memory as a builder, a compressed image or an array given to `data`):
        nothing is written and the array keeps what it held, which later reads and saves show."""
        drawn = self.draw_region(data)
        if drawn is None:
            return
        i, m, (r0, r1, c0, c1) = drawn
        enc = m.encoding
        if enc.bitpix < 0 or getattr(m, "stored_array", False):
            return
        shape = (r1 - r0, c1 - c0)
        scaled = not enc.plain and enc.offset is None
        # A scaled value beyond the stored type, or NaN inside a float array cast to integers.
        bad = np.full(shape, 1e30) if scaled else np.full(shape, np.nan)
        before = file_state(self.path)
        with pytest.raises(vexlo.FitsError), np.errstate(invalid="ignore"):
            self.hdu(i).section[r0:r1, c0:c1] = bad
        assert file_state(self.path) == before, "a refused value was written"

    @rule(data=st.data())
    def edit_data(self, data):
        drawn = self.draw_region(data)
        if drawn is None:
            return
        i, m, (r0, r1, c0, c1) = drawn
        stored, assigned = self.values_for(data, m, (r1 - r0, c1 - c0))
        array = self.hdu(i).data
        m.data_read = True
        array[r0:r1, c0:c1] = assigned
        m.stored[r0:r1, c0:c1] = stored

    @rule(data=st.data())
    def read_data(self, data):
        choices = self.images()
        if not choices:
            return
        i = data.draw(st.sampled_from(choices), label="hdu")
        m = self.model[i]
        got = self.hdu(i).data
        m.data_read = True
        want = m.stored if getattr(m, "stored_array", False) else m.physical()
        np.testing.assert_allclose(np.asarray(got, dtype=np.float64), want.astype(np.float64),
                                   rtol=1e-6, equal_nan=True)

    @fresh_only
    @rule(data=st.data())
    def assign_data(self, data):
        choices = self.images(with_pixels=False)
        i = data.draw(st.sampled_from(choices), label="hdu")
        m = self.model[i]
        # The array is the image's values, whatever its type and the image's scaling: the
        # header's BSCALE, BZERO and BLANK go, and the file reads the values back as given.
        array = new_array(data.draw)
        self.dirty = True
        self.hdu(i).data = array
        m.encoding, m.stored = encoding_of_array(array)
        m.cards = [c for c in m.cards if c.commentary or c.key not in SCALING_CARDS]
        m.assigned = True
        m.layout_known = False
        m.data_read = True
        m.stored_array = False

    # -- HDU list rules -----------------------------------------------------------------------
    def new_hdu(self, data, image, first=False):
        if image:
            keys = data.draw(st.lists(st.sampled_from(POOL), max_size=3, unique=True),
                             label="keys")
            header = {k: data.draw(values, label=k) for k in keys}
            cards = [Card(k, v) for k, v in header.items()]
            array = new_array(data.draw)
            # A tile-compressed image first is written behind an empty primary HDU.
            hows = ["builder", "object"] if first else ["builder", "object", "compressed"]
            how = data.draw(st.sampled_from(hows), label="how")
            if how == "compressed":
                # Tile-compressed, it is the image a file written with it shows, and is written
                # compressed while its cards and pixels are as decoded.
                array = new_array(data.draw, dtypes=[np.int16, np.int32, np.float32])
                tile = (array.shape[1], 1)  # one row a tile
                made = vexlo.compressed_image(array, header, tile_shape=tile)
                m = self.as_written(vexlo.compressed_image(array, header, tile_shape=tile))
                m.layout_known = False
                m.assigned = True
                m.built_at = self.generation + 1
                return made, m
            enc, stored = encoding_of_array(array)
            # Scaling given through the header: a builder's integers are the stored pixels it
            # scales, while an image object's array is its values and the cards go.
            if array.dtype in (np.int16, np.int32) and data.draw(st.booleans(), label="scaled"):
                # BZERO 32768 alone makes an int16 builder unsigned, an int32 one scaled.
                scaling = data.draw(st.sampled_from(
                    [{"BSCALE": 2.0, "BZERO": 10.0}, {"BSCALE": 0.5}, {"BLANK": -7},
                     {"BZERO": 32768.0}, {"BSCALE": 0.25, "BLANK": 0}]),
                    label="scaling")
                header.update(scaling)
                if how == "builder":
                    enc = Encoding(enc.bitpix, scaling.get("BSCALE", 1.0),
                                   scaling.get("BZERO", 0.0), scaling.get("BLANK"))
                    cards += [Card(k, v) for k, v in scaling.items()]
            made = (vexlo.image(array, header=header) if how == "builder"
                    else vexlo.ImageHdu(array, header=header))
            m = ModelHdu("image", cards, stored=stored, encoding=enc)
            # Either way the HDU object shows the image a file written with it shows.
            m.stored_array = False
        else:
            n = data.draw(st.integers(1, 4), label="rows")
            cols = {"K": np.arange(n, dtype=np.int64) - 2, "D": np.linspace(0, 1, n)}
            if data.draw(st.booleans(), label="ascii"):
                made = vexlo.ascii_table(cols)
                m = self.as_written(vexlo.ascii_table(cols))
            else:
                made = vexlo.bintable(cols)
                tcards = [Card("TFIELDS", 2)]
                for j, (name, form) in enumerate((("K", "1K"), ("D", "1D")), 1):
                    tcards += [Card(f"TTYPE{j}", name), Card(f"TFORM{j}", form)]
                m = ModelHdu("table", tcards, columns=cols)
        m.layout_known = False
        m.assigned = True  # no binding: its pixels reach the file by a rewrite only
        m.built_at = self.generation + 1
        return made, m

    def as_written(self, builder):
        """The model of the HDU a file written with `builder` holds: what the builder is once
        put into a file object (the ASCII table's column formats are the writer's choice)."""
        self.copies += 1
        path = os.path.join(self.dir, f"builder{self.copies}.fits")
        vexlo.write(path, [vexlo.image(np.zeros(1, np.int16)), builder])
        m = model_from_file(path)[1]
        os.remove(path)
        m.file_index = None
        return m

    def list_edit(self):
        self.dirty = True
        self.generation += 1

    @rule(data=st.data())
    def append_hdu(self, data):
        made, m = self.new_hdu(data, data.draw(st.booleans(), label="image"))
        self.list_edit()
        self.f.append(made)
        self.model.append(m)

    @fresh_only
    @rule(data=st.data())
    def insert_hdu(self, data):
        image = data.draw(st.booleans(), label="image")
        at = data.draw(st.integers(0 if image else 1, len(self.model)), label="at")
        made, m = self.new_hdu(data, image, first=at == 0)
        self.list_edit()
        self.f.insert(at, made)
        self.model.insert(at, m)

    @fresh_only
    @rule(data=st.data())
    def replace_hdu(self, data):
        image = len(self.model) == 1 or data.draw(st.booleans(), label="image")
        at = data.draw(st.integers(0 if image else 1, len(self.model) - 1), label="at")
        made, m = self.new_hdu(data, image, first=at == 0)
        self.list_edit()
        self.f[at] = made
        self.model[at] = m

    @fresh_only
    @rule(data=st.data())
    def place_twice(self, data):
        """An image of the handle put into a second place of the same HDU list: one object,
        whose header and pixel edits show in both places."""
        choices = [i for i in self.images(with_pixels=False) if i > 0
                   and self.model[i].decoded is None]
        if not choices:
            return
        i = data.draw(st.sampled_from(choices), label="hdu")
        at = data.draw(st.integers(1, len(self.model)), label="at")
        m = self.model[i]
        hdu = self.hdu(i)
        self.list_edit()
        if at == len(self.model) and data.draw(st.booleans(), label="append"):
            self.f.append(hdu)
        else:
            self.f.insert(at, hdu)
        self.model.insert(at, m)
        m.layout_known = False

    @fresh_only
    @rule(data=st.data())
    def delete_hdu(self, data):
        n = len(self.model)
        choices = [i for i in range(n) if n > 1 and (i > 0 or (
            self.model[1].kind == "image" and self.model[1].decoded is None))]
        if not choices:
            return
        i = data.draw(st.sampled_from(choices), label="hdu")
        self.list_edit()
        del self.f[i]
        del self.model[i]

    # -- saves --------------------------------------------------------------------------------
    @fresh_only
    @rule()
    def add_checksums(self):
        self.dirty = True
        self.checksums = True
        self.f.add_checksums()

    def rewrites(self):
        return self.dirty or self.pixels_differ()

    @rule()
    def flush(self):
        rewrite = self.rewrites()
        if self.seen.stale is not None:
            self.save_refused(self.f.flush, rewrite)
            return
        if rewrite:
            self.materialise_for_write()
        before = file_state(self.path)
        self.f.flush()
        self.after_flush(before, rewrite)
        check_file(vexlo, self.path, self.saved, self.checksums)
        self.show_written_cards()

    def after_flush(self, before, rewrite):
        """The bookkeeping of a flush the handle's model says saves."""
        self.own_write(before, self.seen)
        self.seen.patched = False
        if rewrite:
            self.generation += 1
            # The rewrite binds every image read from the file again, in the new file: a
            # section write of one patches it straight away, as before the rewrite.
            for m in self.model:
                if m.kind == "image" and not m.assigned and m.built_at not in (
                        None, BUILT_BY_SAVE):
                    m.built_at = self.generation
            # An image written shows the header the file holds, unless it stays tile-compressed
            # or another open file holds it too (show_written_cards).
            self.shown = [k for k, m in enumerate(self.model)
                          if m.kind == "image" and not m.keeps_compressed(k)
                          and not self.held_elsewhere(m)]
            if self.checksums:
                # An HDU built from the rewritten file holds its fresh CHECKSUM and DATASUM
                # cards, where the writer chose to put them.
                for m in self.model:
                    if m.built_at in (None, BUILT_BY_SAVE):
                        m.layout_known = False
            for m in self.model:
                # An image held by another file too shows the sums it carried, stamped afresh
                # where the writer chose to put them.
                carried = any(m.find(key) is not None for key in ("CHECKSUM", "DATASUM"))
                if m.kind == "image" and self.held_elsewhere(m) and (self.checksums or carried):
                    m.layout_known = False
        self.dirty = False
        self.saved_now()

    def held_elsewhere(self, m):
        """Whether another open file object holds the HDU object of model `m`."""
        return False

    def show_written_cards(self):
        """After a rewrite (once the file is checked against the model): the images written
        show the header the file holds, card for card, as a fresh open reads it."""
        from astropy.io import fits

        shown, self.shown = self.shown, []
        if not shown:
            return
        with fits.open(self.path, do_not_scale_image_data=True) as hdul:
            for k in shown:
                self.model[k].cards = cards_from_astropy(hdul[k].header)
                self.model[k].layout_known = True

    @fresh_only
    @whole_only
    @rule(data=st.data(), delay=st.sampled_from([0.0, 0.0003, 0.001, 0.003]))
    def edit_during_save(self, data, delay):
        """An array edit from a second thread while a flush rewrites the file: the edit is in
        the file after this save or after the next one, never lost."""
        drawn = self.draw_region(data)
        if drawn is None:
            return
        i, m, (r, _, c, _) = drawn
        if m.decoded is not None:
            return
        stored, assigned = self.values_for(data, m, (1, 1))
        array = self.hdu(i).data
        m.data_read = True
        # A header edit makes the flush a rewrite.
        self.header_edit(i, lambda h: h.__setitem__("SAVING", 1))
        if m.find("SAVING") is None:
            m.cards.append(Card("SAVING", 1))
        started = threading.Event()

        def edit():
            started.set()
            time.sleep(delay)
            array[r, c] = assigned[0, 0]

        thread = threading.Thread(target=edit)
        thread.start()
        started.wait()
        self.materialise_for_write()
        before = file_state(self.path)
        self.f.flush()
        thread.join()
        self.after_flush(before, True)
        # The model holds the edit; each place of the image in the saved file holds it or the
        # value before it (check_file tells which).
        raw = read(self.path)
        for k, x in enumerate(self.model):
            now = raw[k].stored_image() if x is m else None
            if now is not None and np.array_equal(now[r, c], stored[0, 0], equal_nan=True):
                self.saved[k].stored[r, c] = stored[0, 0]
        m.stored[r, c] = stored[0, 0]
        check_file(vexlo, self.path, self.saved, self.checksums)
        self.show_written_cards()

    @whole_only
    @rule(switch=st.booleans())
    def writeto(self, switch):
        self.write_copy(switch)

    def write_copy(self, switch):
        self.copies += 1
        other = os.path.join(self.dir, f"copy{self.copies}.fits")
        self.materialise_for_write()
        self.f.writeto(other, overwrite=True)
        check_file(vexlo, other, self.written(), self.checksums)
        if self.seen.stale is None:
            check_file(vexlo, self.path, self.saved)
        else:
            self.assert_untouched()
        if switch and self.second is None:
            self.close_and_check()
            self.path = other
            self.open_handle()

    def close_and_check(self):
        if self.seen.stale is not None:
            if self.save_refused(self.f.close, self.rewrites()):
                # Refused once, the file object is closed all the same.
                self.f.close()
                self.f.flush()
                self.assert_untouched()
        else:
            before = file_state(self.path)
            self.f.close()
            self.own_write(before, self.seen)
            check_file(vexlo, self.path, self.written(), self.checksums)
        self.f = None
        self.put_back()

    @rule()
    def close_and_reopen(self):
        self.close_and_check()
        self.open_handle()

    @invariant()
    def same_length(self):
        if self.f is not None:
            assert len(self.f) == len(self.model)

    @invariant()
    def same_card_order(self):
        """Where the model knows the card positions of a header the handle holds, they are
        the handle's: an insertion by position depends on them."""
        if self.f is None:
            return
        for i, m in enumerate(self.model):
            if m.built_at is not None and m.layout_known:
                assert list(self.f[i].header.keys()) == [c.key for c in m.cards], f"HDU {i}"


class OtherWriters(UpdateMode):
    """The rules of UpdateMode, with other writers between its saves: another file object on
    the same file, another process appending, a writer editing a header in place and putting
    the file's times back, a writer cutting the file short, and a second file holding images
    of this one."""

    def __init__(self):
        super().__init__()
        # The images of the handle put into the second file: their models are shared by both.
        self.shared = []

    def file_whole(self):
        return self.restore is None

    def held_elsewhere(self, m):
        return self.other is not None and any(m is s for s in self.shared)

    def refuse_unread(self, unread):
        """Another writer changed the handle's file while the second file held these images
        of it unread: their stored bytes there are no longer the ones taken, so both file
        objects refuse to read them, and writeto of the handle, which would have to, refuses
        (nor does a refused save of the handle offer it). The second file saves them from the
        copy it saved."""
        for i, m in unread:
            m.unreadable = True
            self.seen.blocked_writeto = True
            with pytest.raises(vexlo.FitsError, match=CHANGED):
                self.f[i].data
            k = next(k for k, x in enumerate(self.other.model) if x is m)
            with pytest.raises(vexlo.FitsError, match=CHANGED):
                self.other.f[k].data

    def another_process_appends(self, unread):
        """Another process appends to the file, through vexlo's own append."""
        done = subprocess.run([sys.executable, "-c", APPEND_CHILD, self.path],
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        self.others_wrote(CHANGED)
        self.refuse_unread(unread)

    def reads_stored(self, m):
        """Whether writeto reads HDU `m`'s stored bytes from the handle's file: memory does not
        hold it (a slot never looked up; an image with pixels, or a binary table, whose array
        or rows were never read; an ASCII table's rows are read with its object)."""
        if m.file_index is None or m.built_at is None:
            return m.file_index is not None
        if m.assigned or getattr(m, "data_read", False):
            return False
        return m.stored is not None if m.kind == "image" else m.kind == "table"

    def writeto_refused(self, view):
        # An HDU another writer moved or rewrote in the file since the file object's scan found
        # it there is not copied from there: writeto refuses, naming the file, unless memory
        # holds it. The second file object never reads an array.
        if view is not self.seen:
            return any(k in view.moved for k in range(len(view.model)))
        return any(m.file_index in view.moved and self.reads_stored(m) for m in self.model)

    def write_copy(self, switch):
        self.materialise_for_write()
        moved = self.writeto_refused(self.seen)
        if not getattr(self.seen, "blocked_writeto", False) and not moved:
            return super().write_copy(switch)
        self.copies += 1
        other = os.path.join(self.dir, f"copy{self.copies}.fits")
        with pytest.raises(vexlo.FitsError, match=CHANGED):
            self.f.writeto(other, overwrite=True)
        assert not os.path.exists(other)
        self.assert_untouched()

    def unread_shared(self):
        """The images of the handle the second file holds, never read."""
        return [(i, m) for i, m in enumerate(self.model)
                if any(m is s for s in self.shared) and not m.assigned
                and not getattr(m, "data_read", False) and not getattr(m, "unreadable", False)]

    def moves(self, first, last, shifted):
        """Another writer rewrote HDUs `first` to `last` of the file in place (their headers
        changed, or `shifted` off their offsets): where they are the handle's, its scan no
        longer finds them there. An image shifted can no longer be read from the handle's
        file: it is not read again."""
        if self.second is not None and self.second.stale != REPLACED:
            self.second.moved.update(range(first, last + 1))
        if self.f is None or self.seen.stale == REPLACED:
            return
        for k in range(first, min(last, len(self.saved) - 1) + 1):
            self.seen.moved.add(k)
            for m in self.model:
                if shifted and m.file_index == k and m.kind == "image" and self.reads_stored(m):
                    m.unreadable = True

    def grow_header(self, data, raw):
        """fitsio grows a header in place past its blocks: every HDU behind it moves."""
        fitsio = pytest.importorskip("fitsio")
        j = data.draw(st.integers(0, len(split(raw)) - 1), label="header grown")
        with fitsio.FITS(self.path, "rw") as ff:
            for k in range(40):
                ff[j].write_key(f"GROWN{k}", k)
        return j

    def rewrite_in_place(self, data, raw):
        """The file written again in place (the same file), a header a block longer: every HDU
        behind it moves."""
        hdus = split(raw)
        j = data.draw(st.integers(0, len(hdus) - 1), label="header lengthened")
        out = b""
        for k, h in enumerate(hdus):
            cards = b"".join(c.encode("ascii") for c in h.cards)
            if k == j:
                cards += b"COMMENT rewritten in place".ljust(80) * 36
            cards += b"END".ljust(80)
            out += cards + b" " * (-len(cards) % BLOCK) + h.padded
        with open(self.path, "r+b") as f:
            f.write(out)
        return j

    @precondition(lambda self: self.f is not None and self.restore is None)
    @rule(data=st.data(), kind=st.sampled_from(["append", "edit", "truncate", "grow", "rewrite"]))
    def another_writer(self, data, kind):
        unread = []
        # Once the handle's file was replaced, what another writer changes at its path is not
        # the file the handle's images read from.
        if kind != "truncate" and self.seen.stale != REPLACED:
            # An image another file object took, still unread, is refused once its source
            # changes; read first, both file objects go on from its array.
            unread = self.unread_shared()
            if data.draw(st.booleans(), label="shared images read first"):
                for i, m in unread:
                    self.hdu(i).data
                    m.data_read = True
                unread = []
        if kind == "append":
            self.another_process_appends(unread)
        elif kind in ("grow", "rewrite"):
            # Not into a file with sums (see "edit"), nor under a tile-compressed image, which
            # test_update_other_writers covers.
            raw = file_bytes(self.path)
            if carries_sums(raw) or any(m.decoded is not None for m in self.model):
                return
            j = (self.grow_header if kind == "grow" else self.rewrite_in_place)(data, raw)
            self.moves(j, len(split(raw)) - 1, True)
            self.others_wrote(CHANGED)
            self.refuse_unread(unread)
        elif kind == "edit":
            # One more card where a header block has room, the file's length kept and its
            # times put back. Not into a file with sums: the card leaves that HDU's sums stale,
            # as another writer may, and a stale sum is copied as stored, which the check of
            # every save's sums cannot tell from a sum this module got wrong.
            raw = file_bytes(self.path)
            ends = ends_with_room(raw)
            if not ends or carries_sums(raw):
                return
            at = data.draw(st.sampled_from(ends), label="header")
            self.moves(hdu_at(raw, at), hdu_at(raw, at), False)
            before = os.stat(self.path)
            with open(self.path, "r+b") as f:
                f.seek(at)
                f.write(b"HISTORY another writer".ljust(80) + b"END".ljust(80))
            os.utime(self.path, ns=(before.st_atime_ns, before.st_mtime_ns))
            after = os.stat(self.path)
            assert (after.st_size, after.st_mtime_ns) == (before.st_size, before.st_mtime_ns)
            self.others_wrote(CHANGED)
            self.refuse_unread(unread)
        else:
            # The second file copies the stored pixels of an image it holds, unchanged, from
            # the file the image was read from (in memory or not): not cut short under it.
            if self.shared:
                return
            # Into the HDUs the handle read, not only into what others appended since.
            self.restore = file_bytes(self.path)
            cut = min(len(self.restore), self.seen.length) - BLOCK
            os.truncate(self.path, cut)
            self.others_wrote(CHANGED, cut=cut)

    @rule(data=st.data(), action=st.sampled_from(["edit", "edit and flush", "flush", "close"]))
    def second_handle(self, data, action):
        """A second file object on the file (opened by the first call), editing headers and
        saving them."""
        if self.second is None:
            if not self.file_whole():
                return
            self.second = self.seen_fresh()
            self.second.model = model_from_file(self.path)
            self.second.f = vexlo.open(self.path, mode="update")
            self.second.dirty = False
        g = self.second
        if action.startswith("edit"):
            j = data.draw(st.integers(0, len(g.model) - 1), label="second's hdu")
            key = data.draw(st.sampled_from(["G1", "G2", "G3"]), label="second's key")
            value = data.draw(st.integers(-1000, 1000), label="second's value")
            g.f[j].header[key] = value
            m = g.model[j]
            at = m.find(key)
            if at is None:
                m.cards.append(Card(key, value))
            else:
                m.cards[at].value = value
            g.dirty = True
            if action == "edit":
                return
        call = g.f.close if action == "close" else g.f.flush
        if g.stale is not None:
            if g.dirty:
                with pytest.raises(vexlo.FitsError) as caught:
                    call()
                self.expect_refusal(caught.value, g, REWRITE_NOT_SAVED)
                if action == "close":
                    g.f.close()
                    g.f.flush()
            else:
                call()
            self.assert_untouched()
        else:
            before = file_state(self.path)
            call()
            self.own_write(before, g)
            if g.dirty:
                g.model = [m.as_saved(k) for k, m in enumerate(g.model)]
                g.moved = set()
                check_file(vexlo, self.path, g.model)
            g.dirty = False
        if action == "close":
            self.second = None

    @precondition(lambda self: self.restore is None)
    @rule(data=st.data())
    def share_image(self, data):
        """An image of the handle put into a second file opened in update mode."""
        self.share(data)

    @precondition(lambda self: self.f is not None and self.restore is None
                  and self.seen.stale is None)
    @rule(data=st.data())
    def take_unread_then_another_process_appends(self, data):
        """An image of the handle put into the second file unread, then another process
        appends to the handle's file: see refuse_unread."""
        if self.share(data, read_first=False) is None:
            return
        # An image read from the handle's file (not put in from memory) reads its stored
        # bytes there: this one, and any other the second file took before, unread.
        self.another_process_appends(self.unread_shared())

    def share(self, data, read_first=None):
        """Puts an image of the handle into the second file (read first as `read_first` says,
        or as drawn); returns its index and model, or None when there is none to put."""
        choices = [i for i in self.images() if all(self.model[i] is not m for m in self.shared)
                   and self.model[i].decoded is None]
        # Once another writer changed the handle's file in place, an image taken from it is
        # refused by the second file's save as soon as it reads the image's stored bytes there
        # (test_update_crossing covers that refusal).
        if not choices or self.seen.read_changed:
            return None
        i = data.draw(st.sampled_from(choices), label="hdu")
        m = self.model[i]
        img = self.hdu(i)
        if read_first is None:
            read_first = data.draw(st.booleans(), label="data read first")
        if read_first:
            img.data
            m.data_read = True
        if self.other is None:
            path = os.path.join(self.dir, "other.fits")
            vexlo.write(path, [vexlo.image(np.arange(6, dtype=np.int16).reshape(2, 3),
                                           primary=True)])
            self.other = types.SimpleNamespace(path=path, model=model_from_file(path),
                                               f=vexlo.open(path, mode="update"))
        self.other.f.append(img)
        self.other.model.append(m)
        self.shared.append(m)
        self.save_other()
        return i, m

    def save_other(self):
        self.other.f.flush()
        check_file(vexlo, self.other.path, self.other.model)

    @precondition(lambda self: self.seen.stale is None and self.second is None
                  and self.restore is None)
    @rule(data=st.data())
    def third_handle_patches_source(self, data):
        """A third file object on the handle's file patches an image the second file holds:
        the file holds the patch, while the second file, saving again, keeps the pixels it
        holds; for the handle the file was changed by another writer."""
        # Saved first, the file is what the handle's model says.
        self.flush()
        def choices():
            return [i for i, m in enumerate(self.model) if any(m is s for s in self.shared)
                    and m.stored is not None and m.stored.ndim == 2 and not m.assigned
                    and self.places(m) == 1 and m.file_index == i]

        if not choices():
            self.share(data)
        if not choices():
            return
        i = data.draw(st.sampled_from(choices()), label="hdu")
        m = self.model[i]
        # The handle's array is read before: what the handle holds of the image is then its
        # array, whatever the file holds later.
        self.hdu(i).data
        m.data_read = True
        r0, r1, c0, c1 = self.region(data, m)
        stored, assigned = self.values_for(data, m, (r1 - r0, c1 - c0))
        with vexlo.open(self.path, mode="update") as third:
            third[i].section[r0:r1, c0:c1] = assigned
        self.others_wrote(CHANGED)
        patched = [x.clone() for x in self.saved]
        patched[i].stored[r0:r1, c0:c1] = stored
        check_file(vexlo, self.path, patched, self.checksums)
        # A header edit of its own makes the second file save again.
        value = data.draw(st.integers(-1000, 1000), label="value")
        self.other.f[0].header["THIRD"] = value
        first = self.other.model[0]
        at = first.find("THIRD")
        if at is None:
            first.cards.append(Card("THIRD", value))
        else:
            first.cards[at].value = value
        self.save_other()

    @precondition(lambda self: self.f is not None and self.restore is None
                  and self.seen.stale != REPLACED)
    @rule(data=st.data())
    def second_patches_unlooked(self, data):
        """Another file object on the handle's file patches an image the handle never looked
        at, and closes: the handle's image is what the file holds now, as a read of it gives;
        where the image carries sums, they are stamped afresh in its header, so the handle's
        scan no longer finds that HDU there, and writeto refuses while its array is unread."""
        choices = [i for i, m in enumerate(self.model)
                   if m.built_at is None and m.kind == "image" and m.stored is not None
                   and m.stored.ndim == 2 and m.decoded is None and m.file_index is not None
                   and not getattr(m, "unreadable", False)
                   and all(m is not x for x in self.shared)]
        if not choices:
            return
        i = data.draw(st.sampled_from(choices), label="hdu")
        m = self.model[i]
        r0, r1, c0, c1 = self.region(data, m)
        stored, assigned = self.values_for(data, m, (r1 - r0, c1 - c0))
        with vexlo.open(self.path, mode="update") as patcher:
            patcher[m.file_index].section[r0:r1, c0:c1] = assigned
        if any(c.startswith("CHECKSUM") for c in read(self.path)[m.file_index].cards):
            self.moves(m.file_index, m.file_index, False)
        # A read of the image gives what the file holds now, and the handle has nothing of it
        # to save.
        m.stored[r0:r1, c0:c1] = stored
        self.saved[m.file_index].stored[r0:r1, c0:c1] = stored
        unread = self.unread_shared()
        self.others_wrote(CHANGED)
        self.refuse_unread(unread)

    @rule()
    def flush_other(self):
        """The second file holds the shared images as the handle's model has them now."""
        if self.other is not None:
            self.save_other()

    @fresh_only
    @rule(data=st.data(), edit=st.sampled_from(["header", "data", "section"]),
          first_saved=st.booleans())
    def edit_shared(self, data, edit, first_saved):
        """An image held by both files edited between two saves of each: both files then hold
        the edit, whichever saves first."""
        choices = [i for i, m in enumerate(self.model) if m.stored is not None
                   and m.stored.ndim == 2 and any(m is s for s in self.shared)]
        if not choices:
            return
        self.flush()
        self.save_other()
        i = data.draw(st.sampled_from(choices), label="hdu")
        m = self.model[i]
        if edit == "header":
            value = data.draw(st.integers(-1000, 1000), label="value")
            self.header_edit(i, lambda h: h.__setitem__("SHARED", value))
            at = m.find("SHARED")
            if at is None:
                m.cards.append(Card("SHARED", value))
            else:
                m.cards[at].value = value
        elif edit == "data":
            r0, r1, c0, c1 = self.region(data, m)
            stored, assigned = self.values_for(data, m, (r1 - r0, c1 - c0))
            self.hdu(i).data[r0:r1, c0:c1] = assigned
            m.data_read = True
            m.stored[r0:r1, c0:c1] = stored
        else:
            self.patch_region(data, i, m, self.region(data, m))
        if first_saved:
            self.flush()
            self.save_other()
        else:
            self.save_other()
            self.flush()


def machine_settings(examples):
    kwargs = dict(deadline=None, suppress_health_check=list(HealthCheck),
                  stateful_step_count=STEPS or 30, report_multiple_bugs=False)
    if os.environ.get("VEXLO_HYPOTHESIS_NO_SHRINK"):
        kwargs["phases"] = [Phase.explicit, Phase.reuse, Phase.generate]
    if EXAMPLES:
        return settings(max_examples=EXAMPLES, **kwargs)
    return settings(max_examples=examples, derandomize=True, database=None, **kwargs)


TestUpdateMode = UpdateMode.TestCase
TestUpdateMode.settings = machine_settings(300)
TestOtherWriters = OtherWriters.TestCase
TestOtherWriters.settings = machine_settings(100)
