#!/usr/bin/env bash
# Fuzzes the frame parser (and the merge and candle builder behind it) with
# libFuzzer under ASan + UBSan, then runs the road's differential check (the
# road against its plain model) over many random frame streams.
# Usage: scripts/fuzz.sh [seconds] [libFuzzer args...]
#   KORVANE_DIFF_SCENARIOS  random streams of the differential check (default 20000; 0 skips it)
#   KORVANE_DIFF_SEED       first seed of those streams (default: a new one each run)
source "$(dirname "$0")/common.sh"
ensure_packages
cd "$KORVANE_ROOT"
seconds=${1:-60}; shift || true
out=build/fuzz
mkdir -p "$out" "$out/corpus"
flags=(-std=c++20 -O1 -g -fno-sanitize-recover=all -fsanitize-ignorelist=cmake/ubsan-ignore.txt -I. -Itests/cpp
       -DRAPIDJSON_HAS_STDSTRING=1)
road=(merge/field_map.cpp merge/frame_parser.cpp merge/tick_merge.cpp merge/candle_builder.cpp)
clang++ "${flags[@]}" -fsanitize=fuzzer,address,undefined fuzz/fuzz_parse_frame.cpp "${road[@]}" \
  -o "$out/fuzz_parse_frame"
"$out/fuzz_parse_frame" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=4096 \
  -print_final_stats=1 "$@" "$out/corpus" fuzz/seeds

scenarios=${KORVANE_DIFF_SCENARIOS:-20000}
if [ "$scenarios" -gt 0 ]; then
  clang++ "${flags[@]}" -fsanitize=address,undefined tests/cpp/test_road_differential.cpp \
    tests/cpp/support/reference_road.cpp "${road[@]}" -lgtest -lgtest_main -pthread -o "$out/road_differential"
  seed=${KORVANE_DIFF_SEED:-$(( (RANDOM << 15 | RANDOM) + 1000 ))}
  echo "== differential check: $scenarios streams from seed $seed"
  KORVANE_DIFF_SCENARIOS=$scenarios KORVANE_DIFF_SEED=$seed "$out/road_differential"
fi
