"""Round trip of headers built through the Python API: every header made from values the card
formatter accepts serialises and parses back, in strict mode, to the same keywords, values and
comments. The inputs come from a seeded generator, so a failure names its seed."""

import math
import random
import string

import pytest

import vexlo

Header = vexlo.Header

PRINTABLE = "".join(chr(c) for c in range(0x20, 0x7F))
KEY_CHARS = string.ascii_uppercase + string.digits + "_-"
STRUCTURAL = {"SIMPLE", "BITPIX", "EXTEND", "PCOUNT", "GCOUNT", "GROUPS", "XTENSION", "END"}
RESERVED = STRUCTURAL | {"COMMENT", "HISTORY", "CONTINUE", "HIERARCH"}


def is_structural(key):
    return key in STRUCTURAL or (
        key.startswith("NAXIS") and (key == "NAXIS" or (key[5:].isdigit() and len(key) <= 8))
    )


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def keyword(self):
        r = self.r
        while True:
            if r.random() < 0.15:
                words = [
                    "".join(r.choice(string.ascii_letters + string.digits) for _ in range(r.randint(1, 5)))
                    for _ in range(r.randint(1, 3))
                ]
                return "HIERARCH " + " ".join(words)
            key = "".join(r.choice(KEY_CHARS) for _ in range(r.randint(1, 8)))
            if key.upper() not in RESERVED and not is_structural(key.upper()):
                return key.lower() if r.random() < 0.2 else key

    def real(self):
        r = self.r
        special = [0.0, -0.0, 5e-324, 1.7976931348623157e308, 1e17, 1e18, 0.1 + 0.2, -1e-300]
        if r.random() < 0.2:
            return r.choice(special)
        return r.uniform(-1, 1) * 10.0 ** r.randint(-300, 300)

    def plain_part(self):
        # Complex parts are written in positional form; keep them short enough to fit a card.
        r = self.r
        return r.choice([-1, 1]) * r.uniform(1, 10) * 10.0 ** r.randint(-5, 6)

    def text(self, max_len):
        r = self.r
        s = "".join(r.choice(PRINTABLE) for _ in range(r.randint(0, max_len)))
        if r.random() < 0.2:
            s += " " * r.randint(1, 5)  # trailing blanks are dropped by the formatter
        return s

    def comment(self, max_len):
        """None, or words joined by single blanks, sometimes padded with blanks."""
        r = self.r
        if r.random() < 0.3:
            return None
        if r.random() < 0.05:
            return ""
        words = []
        length = r.randint(1, max_len)
        while True:
            word = "".join(r.choice(PRINTABLE[1:]) for _ in range(r.randint(1, 10)))
            if len(" ".join(words + [word])) > length:
                break
            words.append(word)
        text = " ".join(words) or "x"
        if r.random() < 0.1:
            text = " " + text + "  "  # surrounding blanks are dropped on reading
        return text

    def family(self, hierarch):
        """Each keyword keeps one family of values, so a comment kept from an earlier value
        always fits beside a later one."""
        if hierarch:
            return "short"
        return self.r.choice(["short", "short", "cint", "creal", "longstr"])

    def value(self, family, hierarch):
        """A value, its expected read-back and the longest comment that stays on its card."""
        r = self.r
        if family == "cint":
            v = complex(r.randint(-(2**53), 2**53), r.randint(-(2**53), 2**53))
            return v, v, 20
        if family == "creal":
            v = complex(self.plain_part(), self.plain_part())
            return v, v, 12
        if family == "longstr":
            v = self.text(250)
            return v, v.rstrip(" "), 150
        kind = r.choice(["bool", "int", "real", "none", "str"])
        if kind == "bool":
            v = r.random() < 0.5
            return v, v, 20
        if kind == "int":
            v = r.choice([r.randint(-(2**63), 2**63 - 1), r.randint(-1000, 1000), -(2**63), 2**63 - 1])
            return v, v, 20
        if kind == "real":
            v = self.real()
            return v, v, 20
        if kind == "none":
            return None, None, 20
        v = self.text(10 if hierarch else 60)
        return v, v.rstrip(" "), 20


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    if isinstance(a, complex):
        return same(a.real, b.real) and same(a.imag, b.imag)
    return a == b


def expected_comment(comment):
    if comment is None:
        return None
    stripped = comment.strip(" ")
    return stripped or None


def build(seed):
    """A header made with random edits, and a model of the cards it should hold."""
    g = Gen(seed)
    h = Header()
    model = []  # one dict per card; commentary cards hold their text as value
    families = {}
    for _ in range(25):
        key = g.keyword()
        upper = key.upper()
        families.setdefault(upper, (key, g.family(upper.startswith("HIERARCH "))))
    pool = list(families.values())
    for _ in range(g.r.randint(1, 80)):
        action = g.r.random()
        if action < 0.1:
            kind = g.r.choice(["COMMENT", "HISTORY"])
            text = g.text(170)
            h.add_commentary(kind.lower() if g.r.random() < 0.5 else kind, text)
            chunks = [text[i : i + 72] for i in range(0, len(text), 72)] or [""]
            model.extend(
                {"key": kind, "value": c.rstrip(" "), "comment": None, "commentary": True}
                for c in chunks
            )
            continue
        key, family = g.r.choice(pool)
        upper = key.upper()
        value, expect, max_comment = g.value(family, upper.startswith("HIERARCH "))
        comment = g.comment(max_comment)
        entry = next((e for e in model if e["key"] == upper), None)
        if action < 0.55:
            h[key] = (value, comment) if comment is not None else value
        elif value is None and entry is not None and entry["value"] is None:
            # set() without a value keeps the card's value; a card without one has none to
            # keep and is refused, unchanged.
            with pytest.raises(KeyError) as e:
                h.set(key, value, comment)
            assert e.value.args == (key,)
            continue
        else:
            h.set(key, value, comment)
        if entry is None:
            entry = {"key": upper, "comment": None, "commentary": False}
            model.append(entry)
        elif value is None and action >= 0.55:
            expect = entry["value"]  # set() without a value keeps the value
        entry["value"] = expect
        if comment is not None:
            entry["comment"] = expected_comment(comment)
    return h, model


def same_text(got, expected, commentary):
    """Strings compare apart from trailing blanks: when a long string is cut into pieces,
    blanks at the end of a piece that is not the last one are kept."""
    if commentary or not isinstance(expected, str):
        return same(got, expected)
    return isinstance(got, str) and got.rstrip(" ") == expected


def assert_matches_model(h, model, seed):
    assert h.keys() == [e["key"] for e in model], seed
    position = {}
    for n, e in enumerate(model):
        key = e["key"]
        index = position.get(key, 0)
        position[key] = index + 1
        got = h[(key, index)]
        assert same_text(got, e["value"], e["commentary"]), (seed, n, key, got, e)
        value, comment = h.cards(key)[index]
        assert same_text(value, e["value"], e["commentary"]), (seed, n, key, e)
        # A comment beside a string may continue over CONTINUE cards; its words are short
        # enough to be split at its blanks, so it comes back exactly.
        assert comment == e["comment"], (seed, n, key, comment, e)


def assert_same_header(a, b, seed):
    assert a.keys() == b.keys(), seed
    for x, y in zip(a.items(), b.items()):
        assert x[0] == y[0] and same(x[1], y[1]), (seed, x, y)
    for key in set(a.keys()):
        assert [c[1] for c in a.cards(key)] == [c[1] for c in b.cards(key)], (seed, key)
    assert bytes(a) == bytes(b), seed
    assert str(a) == str(b), seed


@pytest.mark.parametrize("seed", range(300))
def test_built_headers_round_trip_in_strict_mode(seed):
    h, model = build(seed)
    assert_matches_model(h, model, seed)
    data = bytes(h)
    assert len(data) % 2880 == 0
    again = Header.frombytes(data, lenient=False)
    assert_matches_model(again, model, seed)
    assert_same_header(h, again, seed)
    from_text = Header.fromstring(h.tostring(), lenient=False)
    assert_same_header(h, from_text, seed)


# A comment beside a long string goes on over CONTINUE cards, whose pieces every reader joins
# with one blank; it is cut only at its blanks, so it comes back as written.
COMMENT_CASES = [
    ("x" * 60, "abcdefghijkl"),
    ("x" * 130, "abcdefghijkl"),
    ("x" * 127, "c" * 20),
    ("x" * 60, "ab cdefghijkl"),
    ("x" * 200, "w" * 64),
    ("", " ".join(["word"] * 30)),
] + [("v" * n, c) for n in (0, 8, 40, 55, 56, 66, 67, 68, 69, 100, 134, 135, 136, 201)
     for c in ("abcdefghijkl", "a bcdefghijkl", "abcdefghijk " + "l" * 40, "q" * 50)]


def test_string_comments_over_continue_cards_read_back_as_written(tmp_path):
    np = pytest.importorskip("numpy")
    fits = pytest.importorskip("astropy.io.fits")
    fitsio = pytest.importorskip("fitsio")
    h = Header()
    keys = []
    for n, (value, comment) in enumerate(COMMENT_CASES):
        key = f"UK{n:02d}"
        h[key] = (value, comment)
        keys.append(key)
        assert h.cards(key) == [(value, comment)], (value, comment)
    path = tmp_path / "comments.fits"
    vexlo.write(path, [vexlo.image(np.zeros(2, np.int16), header=h)])
    got = vexlo.getheader(path)
    with fits.open(path) as hdus:
        hdus.verify("exception")
        by_astropy = hdus[0].header
        for key, (value, comment) in zip(keys, COMMENT_CASES):
            assert got.cards(key) == [(value, comment)], key
            assert by_astropy[key] == value, key
            assert by_astropy.comments[key] == comment, key
    # fitsio reads every card's value; how it joins comments is its own affair.
    by_fitsio = fitsio.read_header(str(path))
    for key, (value, _) in zip(keys, COMMENT_CASES):
        assert by_fitsio[key].rstrip(" ") == value, key
    # Set again without a comment, a card keeps the comment whole.
    with vexlo.open(path, mode="update") as f:
        f[0].header["UK01"] = "y" * 90
    with fits.open(path) as hdus:
        assert hdus[0].header.comments["UK01"] == "abcdefghijkl"
    assert vexlo.getheader(path).cards("UK01") == [("y" * 90, "abcdefghijkl")]


@pytest.mark.parametrize("value, comment", [
    ("x" * 68 + "&", None),
    ("x" * 68 + "&", "c"),
    ("x" * 130 + "&&", "two ampersands"),
    ("y" * 60 + "&", "abc defgh"),
    ("&" * 150, None),
    ("z" * 67 + "&", None),
])
def test_strings_ending_in_ampersand_read_back_everywhere(tmp_path, value, comment):
    # Some readers take the '&' that ends the last piece of a continued string for one more
    # continuation; such a piece is written open and closed by an empty piece.
    np = pytest.importorskip("numpy")
    fits = pytest.importorskip("astropy.io.fits")
    fitsio = pytest.importorskip("fitsio")
    h = vexlo.Header()
    h["AMP"] = (value, comment)
    path = tmp_path / "amp.fits"
    vexlo.write(path, [vexlo.image(np.zeros(2, np.uint8), header=h)])
    assert vexlo.getheader(path).cards("AMP") == [(value, comment)]
    with fits.open(path) as hdus:
        hdus.verify("exception")
        assert hdus[0].header["AMP"] == value
        assert hdus[0].header.comments["AMP"] == (comment or "")
    by_fitsio = fitsio.read_header(str(path))["AMP"]
    if comment:
        assert by_fitsio == value
    else:
        # fitsio keeps the '&' of the open last piece unless the closing card carries a
        # comment; astropy drops the '&' of a closed one. With no comment to carry, astropy's
        # reading is the one kept.
        assert by_fitsio in (value, value + "&")


@pytest.mark.parametrize("key", ["OBJECT", "HIERARCH A B"])
def test_empty_string_before_a_comment_ending_in_a_quote_reads_back_everywhere(tmp_path, key):
    # astropy reads "''" followed by such a comment as one string holding an escaped quote.
    np = pytest.importorskip("numpy")
    fits = pytest.importorskip("astropy.io.fits")
    fitsio = pytest.importorskip("fitsio")
    comment = "0 0 0 0 0 0 0 0 00000000 00000000000000 0000000000000000 '"[-40:]
    h = vexlo.Header()
    h[key] = ("", comment)
    path = tmp_path / "empty.fits"
    vexlo.write(path, [vexlo.image(np.zeros(2, np.uint8), header=h)])
    assert vexlo.getheader(path).cards(key) == [("", comment)]
    name = key.replace("HIERARCH ", "")
    with fits.open(path) as hdus:
        hdus.verify("exception")
        assert hdus[0].header[name] == ""
        assert hdus[0].header.comments[name] == comment
    assert fitsio.read_header(str(path))[name] == ""


@pytest.mark.parametrize("tail", ["  ", " ", " " * 70])
def test_continued_string_ending_in_blanks_reads_back_elsewhere_without_ampersand(tmp_path,
                                                                                  tail):
    fitsio = pytest.importorskip("fitsio")
    np = pytest.importorskip("numpy")
    value = "x" * 133 + tail
    h = vexlo.Header()
    h["LONG"] = value
    assert h["LONG"] == value.rstrip(" ")
    path = tmp_path / "long.fits"
    vexlo.write(path, [vexlo.image(np.zeros(2, np.uint8), header=h)])
    assert fitsio.read_header(str(path))["LONG"].rstrip(" ") == value.rstrip(" ")
