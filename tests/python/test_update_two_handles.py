"""Random sequences over two files opened with mode="update" that share image objects: arrays
read and edited, section patches, header edits, an image of one file put into the other,
flushes and list edits in either order. The model is the pixels each image object holds now; after every flush
of a handle, its file holds exactly those of its images, in its order, as vexlo, astropy
(strictly verified) and fitsio read it, whichever handle saved or patched them before.

CI runs a fixed, derandomised budget; VEXLO_HYPOTHESIS_EXAMPLES=N runs N sequences instead
(VEXLO_HYPOTHESIS_NO_SHRINK=1 reports the first failing sequence as found)."""

import os
import shutil
import tempfile

import numpy as np
import pytest

import vexlo

hypothesis = pytest.importorskip("hypothesis")
fits = pytest.importorskip("astropy.io.fits")
fitsio = pytest.importorskip("fitsio")

from hypothesis import HealthCheck, Phase, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from hypothesis.stateful import RuleBasedStateMachine, initialize, rule  # noqa: E402

EXAMPLES = int(os.environ.get("VEXLO_HYPOTHESIS_EXAMPLES", "0"))
SHAPE = (3, 4)
NAMES = ("A", "B")
handles = st.sampled_from(NAMES)
rows = st.integers(0, SHAPE[0] - 1)
cols = st.integers(0, SHAPE[1] - 1)
pixel_values = st.integers(-1000, 1000)


class TwoHandles(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.dir = tempfile.mkdtemp(prefix="vexlo-two-handles-")
        self.files = {}
        self.paths = {}
        # Per handle, its slots: the image objects looked up or put there, in file order.
        self.slots = {}
        # Per image object (by id), the pixels it holds now, and its MINE card (None: absent).
        self.pixels = {}
        self.cards = {}
        self.objects = {}

    def teardown(self):
        # Each handle's close saves what its images hold.
        try:
            for name, f in self.files.items():
                f.close()
                self.check(name)
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)

    @initialize()
    def start(self):
        for k, name in enumerate(NAMES):
            path = os.path.join(self.dir, f"{name}.fits")
            start = (np.arange(12, dtype="i4") + 100 * (k + 1)).reshape(SHAPE)
            vexlo.write(path, [vexlo.image(start)])
            f = vexlo.open(path, mode="update")
            img = f[0]
            self.paths[name] = path
            self.files[name] = f
            self.slots[name] = [img]
            self.objects[id(img)] = img
            self.pixels[id(img)] = start.copy()
            self.cards[id(img)] = None

    def pick(self, data, name):
        k = data.draw(st.integers(0, len(self.slots[name]) - 1), label=f"{name} slot")
        return self.slots[name][k]

    @rule(name=handles, data=st.data())
    def read(self, name, data):
        img = self.pick(data, name)
        np.testing.assert_array_equal(img.data, self.pixels[id(img)])

    @rule(name=handles, data=st.data(), i=rows, j=cols, v=pixel_values)
    def edit_array(self, name, data, i, j, v):
        img = self.pick(data, name)
        img.data[i, j] = v
        self.pixels[id(img)][i, j] = v

    @rule(name=handles, data=st.data(), i=rows, j=cols, v=pixel_values)
    def patch(self, name, data, i, j, v):
        img = self.pick(data, name)
        img.section[i:i + 1, j:j + 1] = v
        self.pixels[id(img)][i, j] = v

    @rule(name=handles, data=st.data(), v=pixel_values)
    def edit_header(self, name, data, v):
        img = self.pick(data, name)
        img.header["MINE"] = v
        self.cards[id(img)] = v

    @rule(source=handles, data=st.data())
    def share(self, source, data):
        target = "B" if source == "A" else "A"
        img = self.pick(data, source)
        if any(other is img for other in self.slots[target]):
            return
        self.files[target].append(img)
        self.slots[target].append(img)

    @rule(name=handles, v=pixel_values)
    def append_new(self, name, v):
        img = vexlo.ImageHdu(np.full(SHAPE, v, dtype="i4"))
        self.files[name].append(img)
        # The file object keeps the object appended: its lookups give it back.
        img = self.files[name][len(self.slots[name])]
        self.objects[id(img)] = img
        self.pixels[id(img)] = np.full(SHAPE, v, dtype="i4")
        self.cards[id(img)] = None
        self.slots[name].append(img)

    @rule(name=handles)
    def flush(self, name):
        self.files[name].flush()
        self.check(name)

    def check(self, name):
        path = self.paths[name]
        want = [self.pixels[id(img)] for img in self.slots[name]]
        with vexlo.open(path) as f:
            assert len(f) == len(want)
            for k, a in enumerate(want):
                np.testing.assert_array_equal(f[k].data, a, err_msg=f"{name} HDU {k}")
        with fits.open(path) as hl:
            hl.verify("exception")
            for k, a in enumerate(want):
                np.testing.assert_array_equal(hl[k].data, a)
        with fitsio.FITS(path) as f:
            for k, a in enumerate(want):
                np.testing.assert_array_equal(f[k].read(), a)
                card = self.cards[id(self.slots[name][k])]
                assert f[k].read_header().get("MINE") == card, (name, k)


def machine_settings():
    kwargs = dict(deadline=None, suppress_health_check=list(HealthCheck),
                  stateful_step_count=20)
    if os.environ.get("VEXLO_HYPOTHESIS_NO_SHRINK"):
        kwargs["phases"] = [Phase.explicit, Phase.reuse, Phase.generate]
    if EXAMPLES:
        return settings(max_examples=EXAMPLES, **kwargs)
    return settings(max_examples=200, derandomize=True, database=None, **kwargs)


TestTwoHandles = TwoHandles.TestCase
TestTwoHandles.settings = machine_settings()
