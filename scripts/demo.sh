#!/usr/bin/env bash
# The main job: installs what it needs, builds the package into .venv, then runs
# the demo (two stand-in brokers, a throw-away PostgreSQL, one merged feed).
# Arguments go to the demo: --seconds, --instruments, --rate, --speed.
source "$(dirname "$0")/common.sh"
ensure_packages
"$KORVANE_ROOT/scripts/python_env.sh"
cd "$KORVANE_ROOT"
exec "$KORVANE_ROOT/.venv/bin/python" scripts/demo.py "$@"
