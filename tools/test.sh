#!/usr/bin/env bash
# Installs what the tests need, builds the core, the C++ tests and the extension with its
# test-only companion (through ccache), and runs both suites, the Python one on every core. Safe
# to run on a fresh machine and again on a used one. Python packages go into the virtual
# environment build/venv, which also sees the interpreter's own packages. astropy and fitsio are
# installed there as test-only reference readers (every file the module writes is read back by
# both), scipy for the fitting tests' reference fits and mpmath for the 50-digit references of
# the coordinate tests. CMAKE_BUILD_PARALLEL_LEVEL limits the compiles run at once, and the
# test processes beside them (every core by default).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/prereqs.sh

python=${PYTHON:-python3}
install_build_prereqs "$python"
missing=()
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
# A standalone validator the Python tests run over files the module writes.
command -v fitsverify >/dev/null || missing+=(fitsverify)
# Stops an append before each of its calls on the file (the interrupted-append tests).
command -v strace >/dev/null || missing+=(strace)
# The compiler cache: builds made again compile only what changed.
command -v ccache >/dev/null || missing+=(ccache)
apt_install "${missing[@]}"
use_ccache

venv=build/venv
make_venv "$python" "$venv" --system-site-packages
"$venv/bin/python" -m pip install -q --disable-pip-version-check "nanobind>=2.4" pytest \
    pytest-xdist numpy cmake ninja astropy fitsio scipy mpmath hypothesis
export PATH="$PWD/$venv/bin:$PATH"

build=build/test
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXLO_BUILD_TESTS=ON \
    -DVEXLO_BUILD_PYTHON=ON -DVEXLO_WERROR=ON -DPython_EXECUTABLE="$PWD/$venv/bin/python"
cmake --build "$build" -j "$jobs"

(cd "$build" && ctest --output-on-failure -j "$jobs")
# The test-only extension was built just now: if it does not import, the run fails rather than
# skipping every test that needs it. The tests are spread over the cores; those that cap or
# measure the memory of many children at once stay on one worker (conftest.py).
VEXLO_REQUIRE_HOOKS=1 PYTHONPATH="$PWD/$build/python" python -m pytest -q -n "$jobs" \
    --dist loadgroup tests/python
