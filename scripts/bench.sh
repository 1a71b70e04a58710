#!/usr/bin/env bash
# Builds optimised and runs the per-frame road benchmark and the parse-only
# floor (a binary of its own); prints ns/frame of both, and their ratio; then runs the same
# frames through the plain Python road (bench/python_road.py) and prints how
# many times faster ours is. PY_REPS sets the Python repetitions (default 3).
source "$(dirname "$0")/common.sh"
ensure_packages
cd "$KORVANE_ROOT"
configure_and_build build/bench -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_TESTS=OFF
out=$(mktemp)
floor=$(mktemp)
frames=$(mktemp -d)
trap 'rm -rf "$out" "$floor" "$frames"' EXIT
build/bench/bench/bench_parse_floor --benchmark_repetitions="${REPS:-5}" --benchmark_display_aggregates_only=true \
  --benchmark_out="$floor" --benchmark_out_format=json
KORVANE_BENCH_FRAMES="$frames" build/bench/bench/bench_tick_road --benchmark_repetitions="${REPS:-5}" --benchmark_display_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
python=$(find_python)
"$python" bench/python_road.py "$frames" "${PY_REPS:-3}"
python3 - "$out" "$floor" "$frames/python_road.json" <<'PY'
import json, statistics, sys
# Shared machines are noisy: the fastest repetition is the best estimate of
# what the code costs, the median of what a run saw.
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"] + json.load(open(sys.argv[2]))["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
    runs.setdefault(b["run_name"], []).append(b["cpu_time"] * scale)
for shape in ("touchline", "depth"):
    for n in (2000, 500):
        floor, road = runs.get(f"BM_ParseOnly/{shape}/{n}"), runs.get(f"BM_Road/{shape}/{n}")
        if floor and road:
            print(f"{shape:9s} x {n:4d} instruments: road {min(road):6.0f} ns/frame (median {statistics.median(road):6.0f}), "
                  f"parse-only floor {min(floor):5.0f} (median {statistics.median(floor):5.0f}), "
                  f"ratio {min(road) / min(floor):.2f}x (medians {statistics.median(road) / statistics.median(floor):.2f}x)")
py = json.load(open(sys.argv[3]))
for shape in ("touchline", "depth"):
    for n in (2000, 500):
        road, p = runs.get(f"BM_Road/{shape}/{n}"), py.get(f"{shape}_{n}")
        if road and p:
            print(f"{shape:9s} x {n:4d} instruments: python road {p['min']:6.0f} ns/frame, "
                  f"ours {p['min'] / min(road):.1f}x faster (medians {p['median'] / statistics.median(road):.1f}x)")
PY
