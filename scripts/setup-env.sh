# Sourced by the scripts: system packages, a project virtualenv in .venv with
# the module built and installed from this checkout, and a CMake to use.
# The build directory is kept, so repeated runs rebuild incrementally.

if ! command -v g++ >/dev/null 2>&1 || ! dpkg -s libgtest-dev >/dev/null 2>&1; then
    if command -v apt-get >/dev/null 2>&1; then
        echo "== installing system packages (g++, libgtest-dev)"
        SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
        $SUDO apt-get update -qq && $SUDO apt-get install -y -qq g++ libgtest-dev >/dev/null
    fi
fi

VENV="${CORVEX_VENV:-.venv}"
# Python 3.12 where the machine has it: OpenMC's wheel (the Monte Carlo side
# of the tests) needs it. The core itself still builds on 3.11.
if [ -z "${PYTHON:-}" ]; then
    PYTHON=python3
    for cand in python3.12 /root/.pyenv/versions/3.12.1/bin/python; do
        if command -v "$cand" >/dev/null 2>&1 && "$cand" -c 'import sys; sys.exit(sys.version_info[:2] < (3, 12))' 2>/dev/null; then
            PYTHON="$cand"; break
        fi
    done
fi
want="$("$PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
if [ -x "$VENV/bin/python" ]; then
    have="$("$VENV/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
    if [ "$have" != "$want" ]; then
        echo "== $VENV has Python $have, recreating it with $want"
        rm -rf "$VENV"
    fi
fi
if [ ! -x "$VENV/bin/python" ]; then
    echo "== creating $VENV (Python $want)"
    "$PYTHON" -m venv "$VENV"
fi
EXTRAS="test"
if "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] < (3, 12))'; then
    EXTRAS="test,openmc,dask"
    # OpenMC can run here: its tests must run, not skip
    export CORVEX_REQUIRE_OPENMC=1
fi
# CORVEX_TOOLS_ONLY: the caller builds the module itself and needs only the
# test tools, so an existing virtualenv that has them is used as it is.
if [ -n "${CORVEX_TOOLS_ONLY:-}" ] &&
    "$VENV/bin/python" -c "import pytest, hypothesis, numpy" >/dev/null 2>&1; then
    :
else
    echo "== building and installing corvex_core (.[$EXTRAS])"
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check ".[$EXTRAS]"
fi
# OpenMC's executable and NJOY live beside the interpreter
export PATH="$(cd "$VENV/bin" && pwd):$PATH"

if command -v cmake >/dev/null 2>&1; then
    CMAKE=cmake; CTEST=ctest
else
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check cmake
    CMAKE="$VENV/bin/cmake"; CTEST="$VENV/bin/ctest"
fi
export VENV CMAKE CTEST
