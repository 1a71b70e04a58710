#!/usr/bin/env bash
# End-to-end benchmark: builds the C++ sender and the parse-only floor, builds
# the package into .venv, then runs bench/e2e.py (arguments go to it).
source "$(dirname "$0")/common.sh"
ensure_packages
cd "$KORVANE_ROOT"
"$KORVANE_ROOT/scripts/python_env.sh"
"$(cmake_bin)" -S "$KORVANE_ROOT" -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_TESTS=ON >/dev/null
"$(cmake_bin)" --build build/bench -j "$KORVANE_JOBS" --target e2e_sender bench_parse_floor
exec "$KORVANE_ROOT/.venv/bin/python" bench/e2e.py "$@"
