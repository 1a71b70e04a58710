#!/usr/bin/env bash
# Fuzzes with libFuzzer under ASan + UBSan: the frame parser (and the merge and
# candle builder behind it), the frame reader's plain scan against the general
# JSON reader, the Ticker's routing of received frames by "t",
# and the session's URL parser; then runs the road's differential check (the
# road against its plain model) over many random frame streams.
# Usage: scripts/fuzz.sh [seconds per target] [libFuzzer args...]
#   KORVANE_FUZZ_TARGETS    the targets to run (default: all four)
#   KORVANE_DIFF_SCENARIOS  random streams of the differential check (default 20000; 0 skips it)
#   KORVANE_DIFF_SEED       first seed of those streams (default: a new one each run)
source "$(dirname "$0")/common.sh"
ensure_packages
cd "$KORVANE_ROOT"
seconds=${1:-60}; shift || true
targets=${KORVANE_FUZZ_TARGETS:-"fuzz_parse_frame fuzz_frame_reader fuzz_route_frame fuzz_parse_url"}
out=build/fuzz
mkdir -p "$out/obj"

sanitize=(-std=c++20 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all
          -fsanitize-ignorelist=cmake/ubsan-ignore.txt -I. -DRAPIDJSON_HAS_STDSTRING=1)
asio=(-DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION
      -DBOOST_ASIO_NO_DEPRECATED -DBOOST_BEAST_USE_STD_STRING_VIEW)

# An object is rebuilt when it is missing or older than its source or any
# header of connection/ and merge/.
stale() {
  [ ! -f "$1" ] || [ -n "$(find "$2" connection merge -name '*.[ch]pp' -newer "$1" | head -n 1)" ]
}

# The broker connection, for the routing and URL targets: its own code with
# coverage for the fuzzer, Asio and Beast (compiled once) with the sanitizers only.
connection_objects() {
  local src obj
  stale "$out/obj/asio_impl.o" connection/asio_impl.cpp &&
    clang++ "${sanitize[@]}" "${asio[@]}" -c connection/asio_impl.cpp -o "$out/obj/asio_impl.o"
  for src in connection/*.cpp merge/backoff.cpp merge/log.cpp; do
    [ "$src" = connection/asio_impl.cpp ] && continue
    obj="$out/obj/$(basename "${src%.cpp}").o"
    if stale "$obj" "$src"; then
      clang++ "${sanitize[@]}" "${asio[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
    fi
  done
  return 0
}

build_target() {
  case $1 in
    fuzz_parse_frame)
      clang++ "${sanitize[@]}" -fsanitize=fuzzer \
        fuzz/fuzz_parse_frame.cpp merge/field_map.cpp merge/frame_parser.cpp merge/frame_reader.cpp \
        merge/tick_merge.cpp merge/candle_builder.cpp -o "$out/fuzz_parse_frame" ;;
    fuzz_frame_reader)
      clang++ "${sanitize[@]}" -fsanitize=fuzzer fuzz/fuzz_frame_reader.cpp merge/frame_reader.cpp \
        -o "$out/fuzz_frame_reader" ;;
    fuzz_route_frame|fuzz_parse_url)
      connection_objects
      clang++ "${sanitize[@]}" "${asio[@]}" -fsanitize=fuzzer "fuzz/$1.cpp" "$out"/obj/*.o \
        -lssl -lcrypto -pthread -o "$out/$1" ;;
    *) echo "unknown fuzz target: $1" >&2; return 1 ;;
  esac
}

# Seeds: fuzz/seeds holds broker frames (used by the three frame targets);
# fuzz/seeds_route and fuzz/seeds_url the routing and URL targets' own.
seeds_of() {
  case $1 in
    fuzz_parse_frame|fuzz_frame_reader) echo fuzz/seeds ;;
    fuzz_route_frame) echo fuzz/seeds fuzz/seeds_route ;;
    fuzz_parse_url) echo fuzz/seeds_url ;;
  esac
}

for target in $targets; do
  build_target "$target"
  mkdir -p "$out/corpus_$target"
  # shellcheck disable=SC2046
  "$out/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 "$@" "$out/corpus_$target" $(seeds_of "$target")
done

scenarios=${KORVANE_DIFF_SCENARIOS:-20000}
if [ "$scenarios" -gt 0 ]; then
  clang++ "${sanitize[@]}" -Itests/cpp tests/cpp/test_road_differential.cpp \
    tests/cpp/support/reference_road.cpp merge/field_map.cpp merge/frame_parser.cpp \
    merge/frame_reader.cpp merge/tick_merge.cpp merge/candle_builder.cpp -lgtest -lgtest_main -pthread -o "$out/road_differential"
  seed=${KORVANE_DIFF_SEED:-$(( (RANDOM << 15 | RANDOM) + 1000 ))}
  echo "== differential check: $scenarios streams from seed $seed"
  KORVANE_DIFF_SCENARIOS=$scenarios KORVANE_DIFF_SEED=$seed "$out/road_differential"
fi
