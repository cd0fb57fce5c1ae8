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
PYTHON="${PYTHON:-python3}"
if [ ! -x "$VENV/bin/python" ]; then
    echo "== creating $VENV"
    "$PYTHON" -m venv "$VENV"
fi
# CORVEX_TOOLS_ONLY: the caller builds the module itself and needs only the
# test tools, so an existing virtualenv that has them is used as it is.
if [ -n "${CORVEX_TOOLS_ONLY:-}" ] &&
    "$VENV/bin/python" -c "import pytest, hypothesis, numpy" >/dev/null 2>&1; then
    :
else
    echo "== building and installing corvex_core"
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check ".[test]"
fi

if command -v cmake >/dev/null 2>&1; then
    CMAKE=cmake; CTEST=ctest
else
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check cmake
    CMAKE="$VENV/bin/cmake"; CTEST="$VENV/bin/ctest"
fi
export VENV CMAKE CTEST
