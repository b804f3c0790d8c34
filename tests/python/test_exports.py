"""The extension modules export their entry point and nothing else: the C++ runtime and
nanobind they link statically stay their own, so another extension loaded beside them, with
another C++ runtime, never binds to their type information, vtables or unique objects."""

import shutil
import struct
import subprocess
import sys

import pytest

import vexlo

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="the modules are ELF files on Linux")

SHT_DYNSYM = 11
STB_LOCAL = 0
STB_GNU_UNIQUE = 10
SHN_UNDEF = 0


def exported_symbols(path):
    """{name: binding} of the symbols an ELF64 little-endian shared object defines in its
    dynamic symbol table with a binding other than local: what other objects can bind to."""
    data = open(path, "rb").read()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, path
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
                for i in range(shnum)]
    out = {}
    for _, sh_type, _, _, offset, size, link, _, _, entsize in sections:
        if sh_type != SHT_DYNSYM:
            continue
        strings = sections[link][4]
        for at in range(offset, offset + size, entsize):
            name_at, info, _, shndx, _, _ = struct.unpack_from("<IBBHQQ", data, at)
            if shndx == SHN_UNDEF or info >> 4 == STB_LOCAL:
                continue
            end = data.index(b"\0", strings + name_at)
            out[data[strings + name_at : end].decode()] = info >> 4
    return out


def test_the_reader_sees_the_unique_objects_a_plain_shared_object_exports(tmp_path):
    # An inline function's static is an STB_GNU_UNIQUE object unless hidden: the reader must
    # see it, or the test below could not fail.
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("needs g++")
    src = tmp_path / "u.cpp"
    src.write_text("inline int& n() { static int c = 0; return c; }\n"
                   'extern "C" int PyInit_u() { return ++n(); }\n')
    lib = tmp_path / "u.so"
    subprocess.run([compiler, "-O2", "-fPIC", "-shared", str(src), "-o", str(lib)], check=True)
    assert exported_symbols(lib) == {"PyInit_u": 1, "_ZZ1nvE1c": STB_GNU_UNIQUE}


@pytest.mark.parametrize("name", ["vexlo", "vexlo_testing"])
def test_each_module_exports_its_entry_point_alone(name):
    module = vexlo if name == "vexlo" else pytest.importorskip(name)
    assert exported_symbols(module.__file__) == {f"PyInit_{name}": 1}
