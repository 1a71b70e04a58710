#!/usr/bin/env bash
# Creates (once) the virtual environment .venv with CPython 3.13, installs the
# build and test dependencies into it, and (re)builds and installs the package
# in editable mode, with the tests' module korvane._bridge_probe. Cheap when nothing changed: the dependency step is skipped
# by a stamp, and the build tree under build/py-venv/ is reused.
source "$(dirname "$0")/common.sh"
cd "$KORVANE_ROOT"

# Ctrl-C reaches every process of the terminal's group, so pip and the build
# stop by themselves; what failed then is no fault to report. Say what was
# cut short and end with the status of a Ctrl-C.
step="setting up $KORVANE_ROOT/.venv"
trap 'echo; echo "Interrupted (Ctrl-C) while $step; run the command again to carry on." >&2; exit 130' INT

VENV="$KORVANE_ROOT/.venv"
PY_DEPS=(scikit-build-core 'cython>=3.3,<3.4' msgspec pytest websockets trustme 'psycopg[binary]' numpy)

# Temporary files of venv's ensurepip and of pip (the wheel, its stash of the
# version it replaces) go to the build tree, not to TMPDIR: a step cut short
# leaves them there, and the next run starts by removing them.
own_tmp="$KORVANE_ROOT/build/py-venv/tmp"
rm -rf "$own_tmp" && mkdir -p "$own_tmp"

# An environment counts once 'python -m venv' has finished (the mark below,
# or the dependency stamp of an environment set up before the mark existed):
# one cut short may lack pip, and would fail every later run.
venv_mark="$VENV/.korvane-venv"
stamp="$VENV/.korvane-deps"
if ! { [ -e "$venv_mark" ] || [ -e "$stamp" ]; } || ! "$VENV/bin/python" -c 'import sys' >/dev/null 2>&1; then
  python=$(find_python)
  if [ -e "$VENV" ]; then
    echo "Creating $VENV again with $python: the one there cannot be used (its set-up was cut short, or its Python is gone)"
  else
    echo "Creating $VENV with $python"
  fi
  rm -rf "$VENV"
  TMPDIR="$own_tmp" "$python" -m venv "$VENV"
  touch "$venv_mark"
fi

if [ "$(cat "$stamp" 2>/dev/null)" != "${PY_DEPS[*]}" ]; then
  echo "Installing Python build and test dependencies"
  step="installing the Python build and test dependencies"
  TMPDIR="$own_tmp" "$VENV/bin/python" -m pip install --progress-bar off "${PY_DEPS[@]}"
  echo "${PY_DEPS[*]}" > "$stamp"
fi

# No build isolation: the build reuses the environment's scikit-build-core and
# Cython (so it needs no network once they are installed) and the build tree.
# KORVANE_BUILD_PROBE adds the tests' module korvane._bridge_probe. The tree is
# build/py-venv/, not the build/py/ of a plain 'pip install <this repository>' into
# another environment: sharing one, each would rebuild everything after the
# other. pip runs verbose into a log; the build's own steps are shown with the
# time since the start, so a first build of a minute or more does not look
# like a hang.
echo "Building and installing the extension modules into $VENV (a first build takes a minute or more)"
step="building the extension modules"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The log goes also when the process is told to end.
trap 'exit 143' TERM
trap 'exit 129' HUP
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
if ! CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$KORVANE_JOBS} TMPDIR="$own_tmp" \
    "$VENV/bin/python" -m pip install -v --no-index --no-build-isolation --no-deps \
    -Cbuild-dir='build/py-venv/{wheel_tag}' -Ccmake.define.KORVANE_BUILD_PROBE=ON -e . 2>&1 | tee "$log" | show_steps; then
  tail -n 60 "$log" >&2
  echo "The build failed; the last lines of its output are above." >&2
  exit 1
fi
echo "  built and installed in $((SECONDS - started)) s"
