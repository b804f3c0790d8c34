#!/usr/bin/env bash
# Sets vexlo up on a Debian or Ubuntu machine that may have nothing but python3: installs
# through apt whatever is missing (a C++23 compiler, the Python headers and venv module, the
# zlib, libdeflate and xxHash headers, the compiler cache ccache), makes the virtual environment
# .venv, installs vexlo into it and runs the demonstration. Safe to run again. PYTHON names the
# interpreter (python3 by default), VEXLO_VENV another environment folder,
# CMAKE_BUILD_PARALLEL_LEVEL how many files compile at once (every core by default).
#
# The wheel is built with the tools tools/test.sh builds with (CMake, Ninja, nanobind and
# scikit-build-core in build/venv) through the same compiler cache, so the compile commands of
# the core and the bindings are the test build's own and its build finds their objects cached.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/prereqs.sh

python=${PYTHON:-python3}
venv=${VEXLO_VENV:-.venv}

if ! "$python" -c 'import sys; sys.exit(sys.version_info < (3, 11))'; then
    echo "vexlo needs Python 3.11 or newer; install one (for example python3.11, python3.11-dev" \
        "and python3.11-venv) and run: PYTHON=python3.11 bash tools/setup.sh" >&2
    exit 1
fi
install_build_prereqs "$python"
command -v ccache >/dev/null || apt_install ccache
use_ccache
[ -x "$venv/bin/python" ] || echo "vexlo: making the virtual environment $venv"
make_venv "$python" "$venv"
tools=build/venv
echo "vexlo: installing the build tools (CMake, Ninja, nanobind, scikit-build-core) into $tools"
make_venv "$python" "$tools" --system-site-packages
"$tools/bin/python" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10" \
    "nanobind>=2.4" "cmake>=3.20" ninja
# pip names each of its steps; the build's own is the long one. It builds in a temporary folder
# that pip removes; the objects stay in the compiler cache.
echo "vexlo: building vexlo (the C++ core and the extension module, which takes a few minutes" \
    "with an empty compiler cache) and installing it into $venv"
wheels=$(mktemp -d)
trap 'rm -rf "$wheels"' EXIT
"$tools/bin/python" -m pip wheel --disable-pip-version-check --no-build-isolation --no-deps \
    -w "$wheels" .
# The version stays the same from one build to the next: the new wheel replaces the installed one.
"$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps \
    "$wheels"/vexlo-*.whl
"$venv/bin/python" -m pip install -q --disable-pip-version-check "$wheels"/vexlo-*.whl
echo "vexlo: running the demonstration, examples/demo.py"
"$venv/bin/python" examples/demo.py

echo
echo "vexlo is installed in $venv; use it with: source $venv/bin/activate"
