#!/usr/bin/env bash
# Fuzzes the frame parser (and the merge and candle builder behind it) with
# libFuzzer under ASan + UBSan. Usage: scripts/fuzz.sh [seconds] [libFuzzer args...]
source "$(dirname "$0")/common.sh"
ensure_packages
cd "$KORVANE_ROOT"
seconds=${1:-60}; shift || true
out=build/fuzz
mkdir -p "$out" "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -fsanitize-ignorelist=cmake/ubsan-ignore.txt -I. -DRAPIDJSON_HAS_STDSTRING=1 \
  fuzz/fuzz_parse_frame.cpp merge/field_map.cpp merge/frame_parser.cpp merge/tick_merge.cpp \
  merge/candle_builder.cpp -o "$out/fuzz_parse_frame"
"$out/fuzz_parse_frame" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=4096 \
  -print_final_stats=1 "$@" "$out/corpus" fuzz/seeds
