#!/usr/bin/env bash
# Builds and installs the Python package into .venv, then runs the Python tests.
source "$(dirname "$0")/common.sh"
"$KORVANE_ROOT/scripts/python_env.sh"
cd "$KORVANE_ROOT"
exec "$KORVANE_ROOT/.venv/bin/pytest" tests/python "$@"
