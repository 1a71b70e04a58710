#!/usr/bin/env bash
# The main job: installs what it needs, builds the package into .venv, then runs
# the demo (two stand-in brokers, a throw-away PostgreSQL, one merged feed).
# Arguments go to the demo: --seconds, --instruments, --rate, --speed.
source "$(dirname "$0")/common.sh"
ensure_packages

# The build runs in a process group of its own, and every Ctrl-C, SIGTERM or
# SIGHUP this script gets is passed on to that group: python_env.sh, pip and
# the compilers then end together, also when the signal was sent to this
# script's process alone. The script ends once the build has ended and
# removed what it made: with the build's status after a Ctrl-C (the build
# says what it cut short), by the signal itself after SIGTERM and SIGHUP.
build=""
end_build() {
  local status=130
  if [ -n "$build" ]; then
    kill -s "$1" -- "-$build" 2>/dev/null || true
    wait "$build" || status=$?
  fi
  if [ "$1" = INT ]; then
    exit $((status == 0 ? 130 : status))
  fi
  trap - "$1"
  kill -s "$1" $$
}
trap 'end_build INT' INT
trap 'end_build TERM' TERM
trap 'end_build HUP' HUP
set -m
"$KORVANE_ROOT/scripts/python_env.sh" &
build=$!
set +m
status=0
wait "$build" || status=$?
trap - INT TERM HUP
[ "$status" -eq 0 ] || exit "$status"

cd "$KORVANE_ROOT"
exec "$KORVANE_ROOT/.venv/bin/python" scripts/demo.py "$@"
