#!/usr/bin/env bash
# Creates (once) the virtual environment .venv with CPython 3.13, installs the
# build and test dependencies into it, and (re)builds and installs the package
# in editable mode. Cheap when nothing changed: the dependency step is skipped
# by a stamp, and the build tree under build/py/ is reused.
source "$(dirname "$0")/common.sh"
cd "$KORVANE_ROOT"

VENV="$KORVANE_ROOT/.venv"
PY_DEPS=(scikit-build-core 'cython>=3.3,<3.4' msgspec pytest websockets trustme 'psycopg[binary]')

if ! "$VENV/bin/python" -c 'import sys' >/dev/null 2>&1; then
  python=$(find_python)
  echo "Creating $VENV with $python"
  rm -rf "$VENV"
  "$python" -m venv "$VENV"
fi

stamp="$VENV/.korvane-deps"
if [ "$(cat "$stamp" 2>/dev/null)" != "${PY_DEPS[*]}" ]; then
  echo "Installing Python build and test dependencies"
  "$VENV/bin/python" -m pip install -q "${PY_DEPS[@]}"
  echo "${PY_DEPS[*]}" > "$stamp"
fi

# No build isolation: the build reuses the environment's scikit-build-core and
# Cython (so it needs no network once they are installed) and the build tree.
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-3} \
  "$VENV/bin/python" -m pip install -q --no-index --no-build-isolation --no-deps -e .
