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
# The module's build tree: kept between runs, so a second run with nothing
# changed recompiles nothing. The same tree builds the C++ unit tests
# (scripts/test), so the core is compiled once.
BUILD_DIR="${CORVEX_BUILD_DIR:-build/module}"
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
        rm -rf "$VENV" "$BUILD_DIR"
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

cmake_ok() {
    local v
    v="$(cmake --version 2>/dev/null | head -1 | awk '{print $3}')"
    [ -n "$v" ] && [ "$(printf '3.20\n%s\n' "$v" | sort -V | head -1)" = 3.20 ]
}
if cmake_ok; then
    CMAKE=cmake; CTEST=ctest
else
    [ -x "$VENV/bin/cmake" ] ||
        "$VENV/bin/python" -m pip install -q --disable-pip-version-check "cmake>=3.20"
    CMAKE="$VENV/bin/cmake"; CTEST="$VENV/bin/ctest"
fi
# Two parallel compile jobs unless the caller asks for more.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
export VENV CMAKE CTEST BUILD_DIR

# CORVEX_TOOLS_ONLY: the caller builds the module itself and needs only the
# test tools, so an existing virtualenv that has them is used as it is.
if [ -n "${CORVEX_TOOLS_ONLY:-}" ] &&
    "$VENV/bin/python" -c "import pytest, hypothesis, numpy" >/dev/null 2>&1; then
    :
else
    # The module is built without pip's build isolation, into the kept tree:
    # the build backend lives in the virtualenv, and the dependencies are
    # installed again only when the project's metadata or extras change.
    pip_install() {
        "$VENV/bin/python" -m pip install -q --disable-pip-version-check \
            --no-build-isolation -C build-dir="$BUILD_DIR" "$@"
    }
    "$VENV/bin/python" -c "import scikit_build_core" >/dev/null 2>&1 ||
        "$VENV/bin/python" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.9"
    stamp="$VENV/.corvex-deps"
    deps="$EXTRAS $(cksum <pyproject.toml)"
    if [ "$(cat "$stamp" 2>/dev/null)" != "$deps" ]; then
        echo "== building and installing corvex_core with its dependencies (.[$EXTRAS])"
        pip_install ".[$EXTRAS]"
        echo "$deps" >"$stamp"
        touch "$VENV/.corvex-installed"
    elif [ -n "$(find src include python tools/gen_docstrings.py CMakeLists.txt pyproject.toml \
                    -newer "$VENV/.corvex-installed" -print -quit 2>/dev/null)" ] ||
         [ ! -e "$VENV/.corvex-installed" ]; then
        # Something the installed module or package is made from changed
        # since the last install (new, edited or deleted files all touch a
        # file or its directory): rebuild what changed in the kept tree.
        echo "== building corvex_core (incremental) and installing it"
        pip_install --no-deps .
        touch "$VENV/.corvex-installed"
    else
        echo "== corvex_core is up to date in $VENV"
    fi
fi
# OpenMC's executable and NJOY live beside the interpreter
export PATH="$(cd "$VENV/bin" && pwd):$PATH"
