"""Suite-wide settings. The peer readers (astropy, fitsio, scipy, mpmath and Debian's fitsverify) are
test-only oracles, and a test that needs one skips where it is missing. CI sets
VEXLO_REQUIRE_PEERS=1: then a missing peer fails the run instead, so that the interop checks
never drop out of a stage unnoticed. Likewise VEXLO_REQUIRE_HOOKS=1, set where the suite runs
against the build tree, fails the run when the test-only extension vexlo_testing does not import
there; against a pip-installed vexlo, which never has it, the tests that need it skip.

Two markers are set here by module, so that test files need not carry them:
- `deep`: the address-space cap sweeps, the out-of-memory children, the update-mode model, the
  interrupted appends and the Ctrl-C children. They hunt faults of the code, which the build tree and the sanitizer build
  compile from the same sources as a package; CI runs them there and leaves them out (`-m "not
  deep"`) where it tests a pip-installed package or wheel, which keeps the checks of the built
  module file itself.
- `xdist_group(...)`: the tests that cap or measure the memory of children they run eight at a
  time, in three groups (the out-of-memory children, the tile-pass sweeps, the other sweeps),
  and the Ctrl-C children, which hold a few hundred MiB each, in a fourth. Under pytest-xdist
  with `--dist loadgroup` each group runs one test after another on one worker while the other
  workers take the rest, so no more than eight such children of a group ever run at once (one
  of the fourth)."""

import importlib
import os
import re
import shutil

import pytest

REQUIRE_PEERS = os.environ.get("VEXLO_REQUIRE_PEERS") == "1"
REQUIRE_HOOKS = os.environ.get("VEXLO_REQUIRE_HOOKS") == "1"
PEER_MODULES = ("astropy.io.fits", "astropy.wcs", "fitsio", "scipy", "mpmath")
# The skip reasons of pytest.importorskip for a peer and of the fitsverify helper.
MISSING_PEER = re.compile(r"could not import '(astropy|fitsio|scipy|mpmath)\b|fitsverify is not installed")


def check_required_modules():
    if REQUIRE_HOOKS:
        try:
            importlib.import_module("vexlo_testing")
        except ImportError as e:
            raise pytest.UsageError(
                f"VEXLO_REQUIRE_HOOKS=1 but the test-only extension vexlo_testing does not "
                f"import: {e}")
    if not REQUIRE_PEERS:
        return
    missing = []
    for name in PEER_MODULES:
        try:
            importlib.import_module(name)
        except ImportError as e:
            missing.append(f"{name} ({e})")
    if shutil.which("fitsverify") is None:
        missing.append("fitsverify (not on PATH)")
    if missing:
        raise pytest.UsageError(
            "VEXLO_REQUIRE_PEERS=1 but peers are missing: " + ", ".join(missing))


# Modules whose every test is deep, and the prepared inputs of the cap sweeps.
DEEP_MODULES = {"test_out_of_memory", "test_update_model", "test_append_interrupted",
                "test_interrupt"}
SWEEP_INPUTS = ("inputs", "tile_inputs")


def is_deep(item):
    module = item.path.stem
    if module in DEEP_MODULES:
        return True
    # The cap sweeps read the large prepared inputs; the module's checks of the built extension
    # file (its thread storage) do not, and run against every build.
    fixtures = getattr(item, "fixturenames", ())
    return module == "test_threads_memory" and any(f in fixtures for f in SWEEP_INPUTS)


def memory_group(item):
    """The group of a test whose children cap or measure memory, or None."""
    module = item.path.stem
    if module == "test_out_of_memory":
        return "out-of-memory"
    if module == "test_interrupt":
        return "interrupt"
    if module != "test_threads_memory":
        return None
    return "tile-sweeps" if "tile_inputs" in getattr(item, "fixturenames", ()) else "sweeps"


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "deep: cap sweeps, out-of-memory children, the update-mode model, "
        "interrupted appends and Ctrl-C children (set by module in conftest.py)")
    config.addinivalue_line(
        "markers", "xdist_group(name): run on one pytest-xdist worker with --dist loadgroup")
    check_required_modules()


def pytest_collection_modifyitems(config, items):
    for item in items:
        if is_deep(item):
            item.add_marker(pytest.mark.deep)
        group = memory_group(item)
        if group is not None:
            item.add_marker(pytest.mark.xdist_group(group))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not (REQUIRE_PEERS and report.skipped and call.excinfo is not None):
        return
    reason = str(call.excinfo.value)
    if MISSING_PEER.search(reason):
        report.outcome = "failed"
        report.longrepr = f"a peer is required (VEXLO_REQUIRE_PEERS=1): {reason}"
