"""Property tests of header cards: random keywords (short, HIERARCH, reserved), values (long
strings with quotes, '&' and blanks, extreme numbers, complex and undefined values) and comments,
made through every way a header is made (item assignment, set, insert, update from a mapping or a
Header, the Header constructor, the builders' header mappings, HDU objects inserted into a file,
edits of image and table headers in update mode) and saved by write, close and writeto. Every
file is read back by vexlo, astropy (with strict verification) and fitsio, which must all find
each card's value, and vexlo and astropy its comment exactly as written.

The examples are drawn from a fixed seed with a small budget, so a run takes seconds; set
VEXLO_HYPOTHESIS_EXAMPLES to a larger number for a longer search."""

import math
import os
import re
import string
import tempfile

import numpy as np
import pytest

import vexlo

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

fits = pytest.importorskip("astropy.io.fits")
fitsio = pytest.importorskip("fitsio")

EXAMPLES = int(os.environ.get("VEXLO_HYPOTHESIS_EXAMPLES", "150"))
SETTINGS = settings(max_examples=EXAMPLES, derandomize=True, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

PRINTABLE = "".join(chr(c) for c in range(0x20, 0x7F))
KEY_CHARS = string.ascii_uppercase + string.digits + "_-"

# --- keywords --------------------------------------------------------------------------------

# Free keywords start with a letter no writer gives a meaning to (tables' T*, tile compression's
# Z*, scaling's B*, ...), so that the writers keep them as they are.
short_keywords = st.builds(lambda first, rest, lower: (first + rest).lower() if lower else
                           first + rest,
                           st.sampled_from("KQUWY"), st.text(KEY_CHARS, max_size=7),
                           st.booleans())
# Real-world keywords without meaning to any writer.
known_keywords = st.sampled_from(["OBJECT", "OBSERVER", "DATE-OBS", "EXPTIME", "TELESCOP",
                                  "INSTRUME", "MJD-OBS", "RA", "DEC", "FILTER", "AIRMASS"])
hierarch_words = st.text(string.ascii_letters + string.digits + "._-", min_size=1, max_size=8)
hierarch_keywords = st.builds(lambda words: "HIERARCH " + " ".join(words),
                              st.lists(hierarch_words, min_size=1, max_size=3))

# --- values ----------------------------------------------------------------------------------

EXTREME_INTS = [0, -1, 2**63 - 1, -(2**63), 2**31, -(2**31) - 1, 10**18]
# Normal numbers only: fitsio cannot read a subnormal value of any card.
EXTREME_REALS = [0.0, -0.0, 1.7976931348623157e308, -1.7976931348623157e308,
                 2.2250738585072014e-308, 1e17, 1e18, 0.1 + 0.2, 1.2345678901234567e-5, 1e-300]
ints = st.one_of(st.sampled_from(EXTREME_INTS), st.integers(-(2**63), 2**63 - 1))
reals = st.one_of(st.sampled_from(EXTREME_REALS),
                  st.floats(allow_nan=False, allow_infinity=False, allow_subnormal=False))
# Parts with few digits, so that the positional text of both fits a card beside a comment.
complex_parts = st.integers(-10**6, 10**6).map(lambda n: n / 4)
complexes = st.builds(complex, complex_parts, complex_parts)
# Quotes, '&' and blanks where they matter: inside, at the end, alone.
string_chars = st.sampled_from(list(PRINTABLE) + ["'", "'", "&", "&", " ", " "])
short_strings = st.text(string_chars, max_size=20)
long_strings = st.one_of(
    st.text(string_chars, min_size=60, max_size=300),
    st.builds(lambda n, tail: "x" * n + tail, st.integers(55, 210),
              st.sampled_from(["", "&", "'", "''", " &", "& ", "&&", "'&'"])))

# A value's kind decides how long a comment may be and still come back whole: beside a string
# the comment goes on over CONTINUE cards; beside any other value, the rest of a comment that
# does not fit goes to COMMENT cards, so the comment drawn fits the card.
scalar_values = st.one_of(st.booleans(), ints, reals, st.none())


@st.composite
def comments(draw, budget):
    if budget <= 0 or draw(st.integers(0, 9)) < 3:
        return None
    if draw(st.integers(0, 19)) == 0:
        return ""
    # Words split at single blanks, each short enough for one CONTINUE card's comment.
    word = st.text(st.sampled_from(PRINTABLE[1:]), min_size=1, max_size=20)
    words = draw(st.lists(word, min_size=1, max_size=12))
    text = " ".join(words)
    while len(text) > budget and " " in text:
        text = text[:text.rindex(" ")]
    return text if len(text) <= budget else None


@st.composite
def cards(draw):
    form = draw(st.sampled_from(["short", "short", "known", "hierarch"]))
    if form == "hierarch":
        key = draw(hierarch_keywords)
        # One card holds keyword, " = ", value and comment: scalars take at most 24 columns.
        value = draw(st.one_of(scalar_values, st.text(string_chars, max_size=10)))
        return key, value, draw(comments(50 - len(key)))
    key = draw(short_keywords if form == "short" else known_keywords)
    value = draw(st.one_of(scalar_values, complexes, short_strings, long_strings))
    return key, value, draw(comments(200 if isinstance(value, str) else 40))


def name_of(key):
    """The name every reader files a card under, whatever the letter case."""
    key = key.upper()
    return key[len("HIERARCH "):] if key.startswith("HIERARCH ") else key


card_lists = st.lists(cards(), min_size=1, max_size=10, unique_by=lambda c: name_of(c[0]))

# --- ways of making a header -----------------------------------------------------------------


def item(h, key, value, comment, _):
    h[key] = value if comment is None else (value, comment)


def set_(h, key, value, comment, _):
    h.set(key, value, comment)


def insert(h, key, value, comment, position):
    # set() and insert() take None as "no value": an undefined value goes in by assignment.
    if value is None:
        h[key] = (None, comment)
    else:
        h.insert(position % (len(h.keys()) + 2), key, value, comment)


def update_mapping(h, key, value, comment, _):
    h.update({key: value if comment is None else (value, comment)})


def update_header(h, key, value, comment, _):
    other = vexlo.Header()
    other[key] = (value, comment)
    h.update(other)


EDITS = {"item": item, "set": set_, "insert": insert, "update-mapping": update_mapping,
         "update-header": update_header}

IMAGE = np.arange(6, dtype=np.int16).reshape(2, 3)


def mapping_of(entries):
    return {key: (value, comment) for key, value, comment in entries}


def edited(entries, edit, positions):
    h = vexlo.Header()
    for (key, value, comment), position in zip(entries, positions):
        edit(h, key, value, comment, position)
    return h


def base_file(path):
    vexlo.write(str(path), [vexlo.image(IMAGE),
                            vexlo.bintable({"N": np.arange(3, dtype=np.int32)}, extname="T")])


def save_free_header(d, entries, edit, positions):
    path = d / "free.fits"
    vexlo.write(str(path), [vexlo.image(IMAGE, header=edited(entries, edit, positions))])
    return path, 0


def save_edited_hdu(ext, writeto):
    def save(d, entries, edit, positions):
        path = d / "edited.fits"
        base_file(path)
        out = d / "copy.fits" if writeto else path
        with vexlo.open(str(path), mode="update") as f:
            h = f[ext].header
            for (key, value, comment), position in zip(entries, positions):
                edit(h, key, value, comment, position)
            if writeto:
                f.writeto(str(out))
        return out, ext
    return save


def save_mapping(kind):
    def save(d, entries, _edit, _positions):
        path = d / "mapping.fits"
        mapping = mapping_of(entries)
        if kind == "Header":
            vexlo.write(str(path), [vexlo.image(IMAGE, header=vexlo.Header(mapping))])
            return path, 0
        if kind == "image":
            vexlo.write(str(path), [vexlo.image(IMAGE),
                                    vexlo.image(IMAGE, header=mapping, primary=False)])
            return path, 1
        if kind == "compressed_image":
            vexlo.write(str(path), [vexlo.compressed_image(IMAGE, mapping)])
            return path, 1
        base_file(path)
        with vexlo.open(str(path), mode="update") as f:
            f.insert(1, vexlo.ImageHdu(IMAGE, header=mapping))
        return path, 1
    return save


SAVES = {
    "free-header": save_free_header,
    "update-image": save_edited_hdu(0, False),
    "update-table": save_edited_hdu(1, False),
    "writeto-table": save_edited_hdu(1, True),
    "Header-mapping": save_mapping("Header"),
    "image-mapping": save_mapping("image"),
    "compressed-mapping": save_mapping("compressed_image"),
    "ImageHdu-mapping": save_mapping("ImageHdu"),
}

# --- comparing -------------------------------------------------------------------------------

QUOTE_SLASH = re.compile("' */")


def same_value(got, want):
    if isinstance(want, str):
        return isinstance(got, str) and got.rstrip(" ") == want.rstrip(" ")
    if isinstance(want, bool) or want is None:
        return got is want or (isinstance(got, bool) and got == want)
    if isinstance(want, float):
        return (isinstance(got, float) and got == want and
                math.copysign(1.0, got) == math.copysign(1.0, want))
    return type(got) is type(want) and got == want


def check_file(path, ext, entries):
    with vexlo.open(str(path)) as f:
        h = f[ext].header
        for key, value, comment in entries:
            got = h.cards(key)
            assert len(got) == 1, (key, got)
            assert same_value(got[0][0], value), (key, got, value)
            assert got[0][1] == (comment or None), (key, got, comment)
    with fits.open(str(path)) as hdus:
        hdus.verify("exception")
        h = hdus[ext].header
        for key, value, comment in entries:
            if isinstance(value, str) and QUOTE_SLASH.search(value + " " + (comment or "")):
                # astropy ends a string at a quote followed by '/', even an escaped quote of
                # the string or a quote in its comment, and reads the rest as the comment.
                continue
            # astropy files a HIERARCH card under its name without the prefix, upper-cased.
            name = name_of(key)
            assert same_value(h[name], value), (key, h[name], value)
            assert h.comments[name] == (comment or ""), (key, h.comments[name], comment)
    # fitsio cannot read a header holding a complex real value, or a HIERARCH card with a '='
    # after its value indicator, at all; and it joins a long string's comment in its own way:
    # it is asked for the values of the other headers.
    if any(isinstance(value, complex) or
           (key.upper().startswith("HIERARCH ") and "=" in f"{value} {comment}")
           for key, value, comment in entries):
        return
    h = fitsio.read_header(str(path), ext=ext)
    for key, value, comment in entries:
        if key.upper().startswith("HIERARCH ") and len(name_of(key)) < 3:
            # fitsio misreads some HIERARCH names of one or two characters (H and HI have no
            # value, C is missing).
            continue
        got = h[name_of(key)]
        if isinstance(value, str) and value.rstrip(" ").endswith("&") and not comment:
            # A continued string ending in '&' closes with a bare "''", after which fitsio
            # keeps the '&' of the piece before it (astropy would drop a closed one).
            assert same_value(got, value) or same_value(got, value.rstrip(" ") + "&"), (key, got)
            continue
        assert same_value(got, value), (key, got, value)


@SETTINGS
@given(entries=card_lists, edit=st.sampled_from(sorted(EDITS)),
       save=st.sampled_from(sorted(SAVES)), positions=st.lists(st.integers(0, 40), min_size=10,
                                                             max_size=10))
def test_cards_come_back_from_every_reader(entries, edit, save, positions):
    with tempfile.TemporaryDirectory() as d:
        path, ext = SAVES[save](pathlib_path(d), entries, EDITS[edit], positions)
        check_file(path, ext, entries)


def pathlib_path(d):
    import pathlib
    return pathlib.Path(d)


# --- reserved keywords -----------------------------------------------------------------------

STRUCTURAL = ["SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS12", "NAXIS999", "EXTEND", "PCOUNT",
              "GCOUNT", "GROUPS", "XTENSION", "END"]
# Keywords whose value card would not read back as itself: refused by the card formatter.
NO_VALUE_CARD = ["CONTINUE", "HIERARCH"]


@st.composite
def spellings(draw, words):
    word = draw(st.sampled_from(words))
    cased = "".join(c.lower() if draw(st.booleans()) else c for c in word)
    return cased


@SETTINGS
@given(key=st.one_of(spellings(STRUCTURAL), spellings(NO_VALUE_CARD)),
       value=st.one_of(scalar_values, short_strings, long_strings),
       comment=comments(40), position=st.integers(0, 5))
def test_reserved_keywords_are_refused_and_leave_the_header_alone(key, value, comment,
                                                                  position):
    h = vexlo.Header({"A": "abc&", "B": (1, "b")})
    before = bytes(h)
    structural = key.upper() in STRUCTURAL
    edits = [lambda: h.__setitem__(key, (value, comment)),
             lambda: h.set(key, value, comment),
             lambda: h.insert(position, key, value, comment),
             lambda: h.rename_keyword("A", key)]
    for edit in edits:
        with pytest.raises(ValueError if structural else vexlo.FitsError):
            edit()
        assert bytes(h) == before
    if structural:
        return
    # Every way of making a card refuses them; a builder's mapping included.
    for make in (lambda: h.update({key: value}), lambda: vexlo.Header({key: value}),
                 lambda: vexlo.image(IMAGE, header={key: value}),
                 lambda: vexlo.compressed_image(IMAGE, {key: value})):
        with pytest.raises(vexlo.FitsError) as e:
            make()
        assert f"`{key.upper()}`" in str(e.value)
    assert bytes(h) == before
