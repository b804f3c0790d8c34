"""A plain Python model of a FITS file edited in update mode, and the checks that a saved file
read by vexlo, astropy (strict verification) and fitsio, and split by the independent reader of
fits_read, holds exactly what the model says was saved.

An HDU of the model keeps its header as the list of its logical cards, in the order the open
handle holds them (a long string and its CONTINUE cards are one card), and its pixels as the
stored values with the scaling they are stored under; a tile-compressed image also keeps its
cards and stored values as decoded, and is written compressed while both are unchanged. Only
what the writers do not own is compared card by card: the mandatory cards, the image scaling cards and the checksums are
written by the writer and are checked through the pixels, the scaling and the checksum sums
instead.
"""

import copy
import re
import warnings

import numpy as np

from fits_read import checksums_verify, read

WRITER_CARDS = {"SIMPLE", "XTENSION", "BITPIX", "NAXIS", "EXTEND", "PCOUNT", "GCOUNT",
                "GROUPS", "END", "CHECKSUM", "DATASUM"}
SCALING_CARDS = {"BSCALE", "BZERO", "BLANK"}
COMMENTARY = ("COMMENT", "HISTORY", "")
# The cards that must open a table's header, in their order.
TABLE_PREFIX = ("XTENSION", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "PCOUNT", "GCOUNT", "TFIELDS")


# An HDU's kind in the model, and its XTENSION, vexlo class, astropy class name and fitsio type.
KINDS = {
    "image": ("IMAGE", "ImageHdu", ("PrimaryHDU", "ImageHDU"), "IMAGE_HDU"),
    "table": ("BINTABLE", "BinTable", ("BinTableHDU",), "BINARY_TBL"),
    "ascii": ("TABLE", "AsciiTable", ("TableHDU",), "ASCII_TBL"),
}


def is_table(kind):
    return kind in ("table", "ascii")


def writer_owned(key, kind):
    if key in WRITER_CARDS or re.fullmatch(r"NAXIS\d+", key):
        return True
    if is_table(kind):
        return key == "TFIELDS"
    return key in SCALING_CARDS


class Card:
    __slots__ = ("key", "value", "comment", "commentary")

    def __init__(self, key, value, comment=None, commentary=False):
        self.key, self.value, self.comment, self.commentary = key, value, comment or None, commentary

    def __repr__(self):
        if self.commentary:
            return f"{self.key or '(blank)'} {self.value!r}"
        return f"{self.key}={self.value!r} / {self.comment!r}"


# BITPIX -> (the BZERO of the offset convention, the NumPy type it stores).
OFFSET_TYPES = {8: (-128.0, np.int8), 16: (32768.0, np.uint16), 32: (2.0**31, np.uint32),
                64: (2.0**63, np.uint64)}


def flip_sign_bit(array, dtype):
    """The values of `array` moved by half the range of its width, as `dtype`: the offset
    convention both ways (int16 stored <-> uint16 values, uint8 stored <-> int8 values)."""
    size = array.dtype.itemsize
    unsigned = np.dtype(f"u{size}")
    flipped = array.view(unsigned) ^ unsigned.type(1 << (8 * size - 1))
    return flipped.view(dtype)


class Encoding:
    """How an image's physical values are stored: BITPIX, BSCALE, BZERO and BLANK."""

    __slots__ = ("bitpix", "bscale", "bzero", "blank")

    def __init__(self, bitpix, bscale=1.0, bzero=0.0, blank=None):
        self.bitpix, self.bscale, self.bzero, self.blank = bitpix, bscale, bzero, blank

    @property
    def offset(self):
        """The NumPy type of an image stored under the offset convention (BZERO -128 on bytes,
        2**(BITPIX-1) on wider integers, BSCALE 1, no BLANK), else None."""
        if self.bscale != 1 or self.blank is not None:
            return None
        want = OFFSET_TYPES.get(self.bitpix)
        return want[1] if want and self.bzero == want[0] else None

    @property
    def plain(self):
        return self.bscale == 1 and self.bzero == 0 and self.blank is None

    def physical(self, stored):
        if self.bitpix < 0 or self.plain:
            return stored.copy()
        if self.offset is not None:
            return flip_sign_bit(stored, self.offset)
        out = stored.astype(np.float64) * self.bscale + self.bzero
        if self.blank is not None:
            out[stored == self.blank] = np.nan
        return out

    def __repr__(self):
        return f"Encoding({self.bitpix}, {self.bscale}, {self.bzero}, {self.blank})"


STORED_DTYPE = {8: np.uint8, 16: np.int16, 32: np.int32, 64: np.int64, -32: np.float32,
                -64: np.float64}


def encoding_of_array(array):
    """The encoding vexlo's image encoder gives a NumPy array, and the stored values: unsigned
    and signed-byte arrays under the offset convention."""
    kind = array.dtype
    for bitpix, (bzero, dtype) in OFFSET_TYPES.items():
        if kind == dtype:
            return Encoding(bitpix, bzero=bzero), flip_sign_bit(array, STORED_DTYPE[bitpix])
    bitpix = {np.dtype(np.uint8): 8, np.dtype(np.int16): 16, np.dtype(np.int32): 32,
              np.dtype(np.int64): 64, np.dtype(np.float32): -32, np.dtype(np.float64): -64}[kind]
    return Encoding(bitpix), array.copy()


class ModelHdu:
    def __init__(self, kind, cards, *, stored=None, encoding=None, columns=None):
        self.kind = kind  # "image", "table" (binary) or "ascii" (an ASCII table)
        self.cards = cards
        self.layout_known = True  # the in-memory card positions are those of `cards`
        self.stored = stored
        self.encoding = encoding
        self.columns = columns
        # The handle's bookkeeping: the generation the HDU object was built at (None while
        # it was never looked up), whether `data` was assigned, its position in the file.
        self.built_at = None
        self.assigned = False
        self.file_index = None
        # A tile-compressed image: its cards and stored pixels as decoded, which it is written
        # as (compressed) while both are unchanged and it is not first; None for any other.
        self.decoded = None

    def keeps_compressed(self, place):
        """Whether a save writes this HDU at `place` tile-compressed."""
        return (self.decoded is not None and place > 0
                and card_state(self.cards) == self.decoded[0]
                and self.stored.dtype == self.decoded[1].dtype
                and np.array_equal(self.stored, self.decoded[1], equal_nan=True))

    def as_saved(self, place):
        """The model of what a save writes of this HDU at `place`."""
        out = self.clone()
        if not self.keeps_compressed(place):
            out.decoded = None
        return out

    def clone(self):
        return copy.deepcopy(self)

    # -- header -------------------------------------------------------------------------
    def value_cards(self):
        return [c for c in self.cards if not c.commentary]

    def find(self, key):
        for i, c in enumerate(self.cards):
            if not c.commentary and c.key == key:
                return i
        return None

    def user_cards(self):
        """The cards the writer copies as they are, in order."""
        return [c for c in self.cards
                if c.commentary or not writer_owned(c.key, self.kind)]

    def opening_length(self):
        """How many cards open the header as the FITS rules fix them (SIMPLE or XTENSION,
        BITPIX, NAXIS, NAXISn, PCOUNT and GCOUNT, a table's TFIELDS): a card asked for before
        or among them goes right after them."""
        n = 0
        for c in self.cards:
            fixed = c.key in ("SIMPLE", "XTENSION", "BITPIX", "NAXIS", "PCOUNT", "GCOUNT") or (
                re.fullmatch(r"NAXIS\d+", c.key) or (is_table(self.kind) and c.key == "TFIELDS"))
            if c.commentary or not fixed:
                break
            n += 1
        return n

    def prefix_length(self):
        """How many cards open the header and must stay there."""
        n = 0
        for c in self.cards:
            if not c.commentary and writer_owned(c.key, self.kind) and c.key not in (
                    "CHECKSUM", "DATASUM") and c.key not in SCALING_CARDS:
                n += 1
            else:
                break
        if is_table(self.kind) and n < len(self.cards) and self.cards[n].key == "TFIELDS":
            n += 1
        return n

    # -- pixels -------------------------------------------------------------------------
    def physical(self):
        if self.stored is None:
            return None
        return self.encoding.physical(self.stored)


def card_state(cards):
    """What tells a header's cards apart as written: keys, values with their types, comments."""
    return [(c.key, type(c.value).__name__, c.value, c.comment, c.commentary) for c in cards]


def cards_from_astropy(header):
    """The logical cards of an astropy header."""
    from astropy.io import fits

    out = []
    for c in header.cards:
        key = c.keyword
        if key in COMMENTARY:
            out.append(Card(key, str(c.value), None, True))
        else:
            value = c.value
            if isinstance(value, fits.card.Undefined):
                value = None
            out.append(Card(key, value, c.comment or None))
    return out


def model_from_file(path):
    """The model of a file as it is: cards by astropy, stored values by the raw reader."""
    from astropy.io import fits

    raw = read(path)
    hdus = []
    with fits.open(path, do_not_scale_image_data=True) as hdul:
        for i, (hdu, rh) in enumerate(zip(hdul, raw)):
            cards = cards_from_astropy(hdu.header)
            if isinstance(hdu, (fits.BinTableHDU, fits.TableHDU)):
                cols = {name: list(v) if v.dtype.kind in "SU" else np.array(v)
                        for name, v in ((n, np.asarray(hdu.data[n])) for n in hdu.columns.names)}
                kind = "table" if isinstance(hdu, fits.BinTableHDU) else "ascii"
                m = ModelHdu(kind, cards, columns=cols)
            elif isinstance(hdu, fits.CompImageHDU):
                h = hdu.header
                enc = Encoding(h["BITPIX"], float(h.get("BSCALE", 1.0)), float(h.get("BZERO", 0.0)),
                               h.get("BLANK") if h["BITPIX"] > 0 else None)
                stored = np.asarray(hdu.data).astype(STORED_DTYPE[h["BITPIX"]])
                m = ModelHdu("image", cards, stored=stored, encoding=enc)
                m.decoded = (card_state(cards), stored.copy())
            else:
                stored = rh.stored_image().astype(STORED_DTYPE[rh["BITPIX"]]) \
                    if rh["NAXIS"] else None
                enc = Encoding(rh["BITPIX"], float(rh.get("BSCALE", 1.0)),
                               float(rh.get("BZERO", 0.0)),
                               rh.get("BLANK") if rh["BITPIX"] > 0 else None)
                m = ModelHdu("image", cards, stored=stored, encoding=enc)
            m.file_index = i
            hdus.append(m)
    return hdus


# -- comparisons ------------------------------------------------------------------------------

def same_value(got, want):
    if want is None:
        return got is None or got == ""
    if isinstance(want, bool):
        return isinstance(got, (bool, np.bool_)) and bool(got) == want
    if isinstance(want, float):
        return isinstance(got, (float, int)) and not isinstance(got, bool) and float(got) == want
    if isinstance(want, int):
        return isinstance(got, int) and not isinstance(got, bool) and got == want
    return isinstance(got, str) and got.rstrip() == want.rstrip()


def continued(value):
    """Whether a string value is written over CONTINUE cards (or may be, with its quotes
    doubled)."""
    return isinstance(value, str) and len(value.replace("'", "''")) > 66


def over_continue(card):
    """Whether a string card (its value or its comment) is written over CONTINUE cards."""
    if not isinstance(card.value, str):
        return False
    quoted = "'" + card.value.replace("'", "''").ljust(8) + "'"
    return continued(card.value) or 10 + max(len(quoted), 20) + 3 + len(card.comment or "") > 80


def assert_cards(reader, where, got, want):
    """`got` and `want` are lists of Card (user cards only), compared in order."""
    gk = [(c.key, c.commentary) for c in got]
    wk = [(c.key, c.commentary) for c in want]
    assert gk == wk, f"{reader}, {where}: cards {gk} != model {wk}"
    for g, w in zip(got, want):
        value = w.value
        if (reader == "fitsio" and continued(value) and value.endswith("&") and not w.comment
                and isinstance(g.value, str) and g.value.rstrip().endswith("&&")):
            # fitsio reads one "&" too many at the end of a continued string that ends in "&"
            # and has no comment (no layout both peers read alike; astropy reads it right).
            value += "&"
        assert same_value(g.value, value), f"{reader}, {where}: {w.key} = {g.value!r}, model {w.value!r}"
        if not w.commentary:
            gc, wc = g.comment or None, w.comment or None
            if reader == "fitsio" and over_continue(w) and gc and wc:
                # fitsio reads the pieces of a string card's comment carried over CONTINUE
                # cards otherwise (joined without the blank they were split at, or a character
                # short): vexlo and astropy read it exactly; fitsio must read its start, its
                # blanks aside (a short comment split at a blank loses it inside its start).
                gc, wc = gc.replace(" ", "")[:12], wc.replace(" ", "")[:12]
            assert gc == wc, (
                f"{reader}, {where}: comment of {w.key} = {g.comment!r}, model {w.comment!r}")


def assert_pixels(reader, where, got, model, blank_kept=False):
    """`blank_kept`: the reader returns BLANK pixels as their stored value (fitsio does)."""
    want = model.physical()
    if blank_kept and want is not None and model.encoding.blank is not None:
        want = model.encoding.physical(model.stored)
        want[model.stored == model.encoding.blank] = (
            model.encoding.blank * model.encoding.bscale + model.encoding.bzero)
    if want is None:
        assert got is None or np.asarray(got).size == 0, f"{reader}, {where}: pixels where the model has none"
        return
    got = np.asarray(got)
    assert got.shape == want.shape, f"{reader}, {where}: shape {got.shape} != model {want.shape}"
    if want.dtype.kind == "f" and not (model.encoding.bitpix < 0):
        # Scaled integers come back as floats rounded by each reader's own precision.
        scale = max(float(np.nanmax(np.abs(want))) if np.isfinite(want).any() else 0.0, 1.0)
        np.testing.assert_allclose(got.astype(np.float64), want, rtol=0, atol=scale * 2e-7,
                                   equal_nan=True, err_msg=f"{reader}, {where}")
    else:
        np.testing.assert_array_equal(got, want, err_msg=f"{reader}, {where}")


def check_raw(path, model, checksums):
    """The file split by the independent reader: kinds, stored pixels, scaling and sums."""
    raw = read(path)
    assert len(raw) == len(model), f"raw: {len(raw)} HDUs, model {len(model)}"
    for i, (rh, m) in enumerate(zip(raw, model)):
        first = rh.keywords()[0]
        if i == 0:
            assert first == "SIMPLE", f"raw HDU 0 opens with {first}"
        elif m.decoded is None:
            want = KINDS[m.kind][0]
            assert rh["XTENSION"].strip() == want, f"raw HDU {i}: {rh['XTENSION']} != {want}"
        if m.decoded is not None:
            enc = m.encoding
            assert rh["XTENSION"].strip() == "BINTABLE" and rh.get("ZIMAGE") in (True, "T"), (
                f"raw HDU {i}: not tile-compressed")
            assert rh["ZBITPIX"] == enc.bitpix, f"raw HDU {i}: ZBITPIX, model {enc}"
        elif m.kind == "image":
            enc = m.encoding
            if m.stored is None:
                assert rh["NAXIS"] == 0, f"raw HDU {i}: NAXIS {rh['NAXIS']} without pixels"
            else:
                assert rh["BITPIX"] == enc.bitpix, f"raw HDU {i}: BITPIX {rh['BITPIX']}, model {enc}"
                assert float(rh.get("BSCALE", 1.0)) == enc.bscale, f"raw HDU {i}: BSCALE, model {enc}"
                assert float(rh.get("BZERO", 0.0)) == enc.bzero, f"raw HDU {i}: BZERO, model {enc}"
                if enc.bitpix > 0:
                    assert rh.get("BLANK") == enc.blank, f"raw HDU {i}: BLANK, model {enc}"
                np.testing.assert_array_equal(rh.stored_image(), m.stored,
                                              err_msg=f"raw HDU {i}: stored values")
        # Whatever was asked, an HDU that carries sums carries sums that hold.
        if checksums or "DATASUM" in rh.keywords():
            assert checksums_verify(rh), f"raw HDU {i}: CHECKSUM does not sum to all ones"


def vexlo_cards(header):
    out = []
    seen = {}
    for key in header.keys():
        if key in COMMENTARY:
            n = seen.get(key, 0)
            seen[key] = n + 1
            out.append(Card(key, header.cards(key)[n][0], None, True))
        else:
            out.append(Card(key, header[key], header.comment(key)))
    return out


def check_vexlo(vexlo, path, model):
    with vexlo.open(str(path)) as f:
        assert len(f) == len(model), f"vexlo: {len(f)} HDUs, model {len(model)}"
        for i, m in enumerate(model):
            hdu = f[i]
            where = f"HDU {i}"
            assert type(hdu).__name__ == KINDS[m.kind][1], (
                f"vexlo, {where}: {type(hdu).__name__}, model {m.kind}")
            got = [c for c in vexlo_cards(hdu.header)
                   if c.commentary or not writer_owned(c.key, m.kind)]
            assert_cards("vexlo", where, got, m.user_cards())
            if m.kind == "image":
                assert_pixels("vexlo", where, hdu.data, m)
            else:
                for name, want in m.columns.items():
                    values = hdu[name]
                    assert [v.rstrip() if isinstance(v, str) else v for v in list(values)] == \
                        [v.rstrip() if isinstance(v, str) else v for v in list(want)], (
                            f"vexlo, {where}: column {name}")


def check_astropy(path, model):
    from astropy.io import fits

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with fits.open(path) as hdul:
            hdul.verify("exception")
            assert len(hdul) == len(model), f"astropy: {len(hdul)} HDUs, model {len(model)}"
            for i, (hdu, m) in enumerate(zip(hdul, model)):
                where = f"HDU {i}"
                got = [c for c in cards_from_astropy(hdu.header)
                       if c.commentary or not writer_owned(c.key, m.kind)]
                assert_cards("astropy", where, got, m.user_cards())
                if m.kind == "image":
                    want = ("CompImageHDU",) if m.decoded is not None else KINDS[m.kind][2]
                    assert type(hdu).__name__ in want, f"astropy, {where}: {hdu}"
                    assert_pixels("astropy", where, hdu.data, m)
                else:
                    assert type(hdu).__name__ in KINDS[m.kind][2], f"astropy, {where}: {hdu}"
                    for name, want in m.columns.items():
                        got_col = np.asarray(hdu.data[name])
                        if got_col.dtype.kind in "SU":
                            assert [str(v).rstrip() for v in got_col] == [
                                str(v).rstrip() for v in want], f"astropy, {where}: column {name}"
                        else:
                            np.testing.assert_array_equal(got_col, want,
                                                          err_msg=f"astropy, {where}: {name}")


def check_fitsio(path, model):
    import fitsio

    with fitsio.FITS(str(path)) as f:
        assert len(f) == len(model), f"fitsio: {len(f)} HDUs, model {len(model)}"
        for i, m in enumerate(model):
            where = f"HDU {i}"
            hdu = f[i]
            got = []
            for rec in hdu.read_header().records():
                name = rec["name"] or ""
                if m.decoded is not None and compression_card(name, rec["value"]):
                    continue
                if name in COMMENTARY:
                    got.append(Card(name, rec["comment"] if name == "" else rec["value"], None, True))
                elif not writer_owned(name, m.kind):
                    got.append(Card(name, rec["value"], rec["comment"]))
            assert_cards("fitsio", where, got, m.user_cards())
            if m.kind == "image":
                assert hdu.get_exttype() == KINDS[m.kind][3], f"fitsio, {where}: {hdu.get_exttype()}"
                assert_pixels("fitsio", where, hdu.read() if m.stored is not None else None, m,
                              blank_kept=True)
            else:
                assert hdu.get_exttype() == KINDS[m.kind][3], f"fitsio, {where}: {hdu.get_exttype()}"
                data = hdu.read()
                for name, want in m.columns.items():
                    got_col = np.asarray(data[name])
                    if got_col.dtype.kind in "SU":
                        assert [(v.decode() if isinstance(v, bytes) else str(v)).rstrip()
                                for v in got_col] == [str(v).rstrip() for v in want], (
                                    f"fitsio, {where}: column {name}")
                    elif m.kind == "ascii" and got_col.dtype.kind == "f":
                        # fitsio parses an ASCII table's decimal numbers a unit or two off in
                        # the last place (vexlo and astropy read them exactly).
                        np.testing.assert_allclose(got_col, want, rtol=5e-16, atol=0,
                                                   err_msg=f"fitsio, {where}: {name}")
                    else:
                        np.testing.assert_array_equal(got_col, want, err_msg=f"fitsio, {where}: {name}")


def compression_card(key, value):
    """A card of a tile-compressed image's table that fitsio shows as it is stored."""
    return (re.fullmatch(r"Z(IMAGE|CMPTYPE|TENSION|BITPIX|NAXIS\d*|PCOUNT|GCOUNT|TILE\d+|"
                         r"NAME\d+|VAL\d+|QUANTIZ|DITHER0)|TFIELDS|TTYPE\d+|TFORM\d+", key)
            is not None or (key == "EXTNAME" and str(value).strip() == "COMPRESSED_IMAGE"))


def check_file(vexlo, path, model, checksums=False):
    """Every reader finds in the file at `path` exactly what `model` says was saved."""
    check_raw(path, model, checksums)
    check_astropy(path, model)
    check_fitsio(path, model)
    check_vexlo(vexlo, path, model)
