#!/usr/bin/env bash
# Builds optimised and runs the per-frame road benchmark; prints ns/frame of
# the road and of the parse-only floor, and their ratio.
source "$(dirname "$0")/common.sh"
ensure_packages
cd "$KORVANE_ROOT"
configure_and_build build/bench -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_TESTS=OFF
out=$(mktemp)
trap 'rm -f "$out"' EXIT
build/bench/bench/bench_tick_road --benchmark_repetitions="${REPS:-5}" --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 - "$out" <<'PY'
import json, sys
rows = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
def ns(name):
    b = rows.get(name + "_median")
    return None if b is None else b["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
for shape in ("touchline", "depth"):
    for n in (2000, 500):
        floor, road = ns(f"BM_ParseOnly/{shape}/{n}"), ns(f"BM_Road/{shape}/{n}")
        if floor and road:
            print(f"{shape:9s} x {n:4d} instruments: road {road:6.0f} ns/frame, "
                  f"parse-only floor {floor:5.0f} ns/frame, ratio {road / floor:.2f}x")
PY
