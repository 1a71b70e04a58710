#!/usr/bin/env bash
# Creates (once) the virtual environment .venv with CPython 3.13, installs the
# build and test dependencies into it, and (re)builds and installs the package
# in editable mode, with the tests' module korvane._bridge_probe. Cheap when nothing changed: the dependency step is skipped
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
  "$VENV/bin/python" -m pip install --progress-bar off "${PY_DEPS[@]}"
  echo "${PY_DEPS[*]}" > "$stamp"
fi

# No build isolation: the build reuses the environment's scikit-build-core and
# Cython (so it needs no network once they are installed) and the build tree.
# KORVANE_BUILD_PROBE adds the tests' module korvane._bridge_probe. pip runs
# verbose into a log; the build's own steps are shown with the time since the
# start, so a first build of a minute or more does not look like a hang.
echo "Building and installing the extension modules into $VENV (a first build takes a minute or more)"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
started=$SECONDS
show_steps() {
  local line
  while IFS= read -r line; do
    line=${line#"${line%%[![:space:]]*}"}
    case $line in
      "["[0-9]*/[0-9]*"] "*|"*** "*) printf '  %4ds %s\n' $((SECONDS - started)) "$line" ;;
    esac
  done
}
if ! CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$KORVANE_JOBS} \
    "$VENV/bin/python" -m pip install -v --no-index --no-build-isolation --no-deps \
    -Ccmake.define.KORVANE_BUILD_PROBE=ON -e . 2>&1 | tee "$log" | show_steps; then
  tail -n 60 "$log" >&2
  echo "The build failed; the last lines of its output are above." >&2
  exit 1
fi
echo "  built and installed in $((SECONDS - started)) s"
