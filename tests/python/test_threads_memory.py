"""Helper threads under memory pressure: nothing a helper does may end the process, and helpers
cost little address space, so that a call that works on one core under an address-space limit
works on all cores a little above it."""

import re
import shutil
import subprocess
import sys

import pytest

import vexlo

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="ELF modules and /proc/self are Linux's")


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], capture_output=True, text=True,
                          check=True).stdout


def dynamic_tls(path):
    """Whether the ELF file at `path` has thread-local storage the C library allocates lazily,
    per thread, on first use (a TLS segment without the static-TLS flag), or refers to such
    storage (module-id relocations)."""
    has_tls = re.search(r"^\s*TLS\s", readelf("-l", path), re.M) is not None
    static = re.search(r"\(FLAGS\).*STATIC_TLS", readelf("-d", path)) is not None
    module_ids = "DTPMOD" in readelf("-r", path)
    return (has_tls and not static) or module_ids


@pytest.mark.skipif(shutil.which("readelf") is None or shutil.which("ldd") is None,
                    reason="needs binutils' readelf and the C library's ldd")
def test_the_module_and_its_libraries_hold_no_lazily_allocated_thread_storage():
    # A helper thread's first touch of lazily allocated thread-local storage (the C++ runtime's
    # exception record is such storage in a shared libstdc++) allocates it, and when that fails
    # the C library prints "cannot allocate memory for thread-local data: ABORT" and ends the
    # process. With none in the module and the libraries it loads, there is no such touch.
    module = vexlo.__file__
    assert not dynamic_tls(module), module
    loaded = subprocess.run(["ldd", module], capture_output=True, text=True, check=True).stdout
    libraries = re.findall(r"=> (/\S+)", loaded)
    assert libraries, loaded
    for path in libraries:
        assert not dynamic_tls(path), path
