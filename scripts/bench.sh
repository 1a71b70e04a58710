#!/usr/bin/env bash
# Builds optimised and measures the per-frame road (parse, merge, candles)
# against the parse-only floor (a binary of its own) and against the plain
# Python road (bench/python_road.py) on the same frames.
#
# The three run in turn, in ROUNDS rounds (default 5): floor, road, Python
# road, then again. A change of load on the machine thus reaches all three
# alike, and each round gives its own ratios; the summary shows the median of
# the per-round ratios with their lowest and highest. Every run is pinned to
# one core with taskset when it is there (KORVANE_BENCH_CPU picks the core;
# default the last one).
#
# Debian's Google Benchmark library is built without NDEBUG, so each binary
# prints "Library was built as DEBUG". The timed loop itself is inlined from
# the library's header into these binaries, which are built with -O3 -DNDEBUG;
# the library's own code runs once per batch of iterations and once per pass
# over the frames, not per frame, so the figures hold.
#
# Arguments go to the road binary (e.g. --benchmark_filter=...); by default
# it runs the four measured cases only.
source "$(dirname "$0")/common.sh"
ensure_packages
cd "$KORVANE_ROOT"
configure_and_build build/bench -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_TESTS=OFF

rounds=${ROUNDS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/frames"

pin=()
if command -v taskset >/dev/null 2>&1; then
  cpu=${KORVANE_BENCH_CPU:-$(( $(nproc) - 1 ))}
  pin=(taskset -c "$cpu")
  echo "Pinned to core $cpu; $rounds rounds of floor, road and Python road"
else
  echo "taskset not found: not pinned; $rounds rounds of floor, road and Python road"
fi
road_args=("$@")
[ ${#road_args[@]} -eq 0 ] && road_args=(--benchmark_filter='^BM_Road/(touchline|depth)/[0-9]+$')

python=$(find_python)
for round in $(seq 1 "$rounds"); do
  echo "round $round/$rounds"
  "${pin[@]}" build/bench/bench/bench_parse_floor --benchmark_out="$work/floor_$round.json" \
    --benchmark_out_format=json >/dev/null 2>&1
  # The road also writes its frames out, for the Python road that follows.
  KORVANE_BENCH_FRAMES="$work/frames" "${pin[@]}" build/bench/bench/bench_tick_road \
    --benchmark_out="$work/road_$round.json" --benchmark_out_format=json "${road_args[@]}" >/dev/null 2>&1
  "${pin[@]}" "$python" bench/python_road.py "$work/frames" 1 >/dev/null
  mv "$work/frames/python_road.json" "$work/python_$round.json"
done

python3 - "$work" "$rounds" <<'PY'
import json, statistics, sys

work, rounds = sys.argv[1], int(sys.argv[2])


def ns(path, prefix):
    out = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type", "iteration") == "iteration" and b["run_name"].startswith(prefix):
            scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
            out[b["run_name"][len(prefix):]] = b["cpu_time"] * scale
    return out


floor = [ns(f"{work}/floor_{r}.json", "BM_ParseOnly/") for r in range(1, rounds + 1)]
road = [ns(f"{work}/road_{r}.json", "BM_Road/") for r in range(1, rounds + 1)]
python = [{k.replace("_", "/"): v["min"] for k, v in json.load(open(f"{work}/python_{r}.json")).items()}
          for r in range(1, rounds + 1)]


def spread(values, fmt):
    return f"{fmt(statistics.median(values))} ({fmt(min(values))}-{fmt(max(values))})"


print(f"\nMedian over {rounds} rounds (lowest-highest); ratios are taken within each round")
print(f"{'frames':28s} {'road ns/frame':>20s} {'floor ns/frame':>20s} {'road/floor':>20s} "
      f"{'Python road us':>20s} {'ours faster':>20s}")
for shape in ("touchline", "depth"):
    for n in (2000, 500):
        key = f"{shape}/{n}"
        if not all(key in r for r in road) or not all(key in f for f in floor):
            continue
        r_ns = [r[key] for r in road]
        f_ns = [f[key] for f in floor]
        p_ns = [p[key] for p in python]
        print(f"{shape + ', ' + str(n) + ' instruments':28s} "
              f"{spread(r_ns, lambda v: f'{v:.0f}'):>20s} {spread(f_ns, lambda v: f'{v:.0f}'):>20s} "
              f"{spread([a / b for a, b in zip(r_ns, f_ns)], lambda v: f'{v:.2f}x'):>20s} "
              f"{spread([v / 1000 for v in p_ns], lambda v: f'{v:.1f}'):>20s} "
              f"{spread([a / b for a, b in zip(p_ns, r_ns)], lambda v: f'{v:.1f}x'):>20s}")
PY
