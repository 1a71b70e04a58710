#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the C++ tests in a
# normal build and under AddressSanitizer + UndefinedBehaviorSanitizer.
source "$(dirname "$0")/common.sh"
ensure_packages
cd "$KORVANE_ROOT"

echo "== C++ tests (RelWithDebInfo)"
configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build/release && ctest --output-on-failure -j "$KORVANE_JOBS")

echo "== C++ tests (ASan + UBSan, clang)"
configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON \
  -DCMAKE_CXX_COMPILER=clang++
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$KORVANE_JOBS")

echo "== C++ threaded tests (ThreadSanitizer, clang)"
# The components with threads of their own; the rest is covered above.
tsan_targets=()
for t in test_ws_session test_ip_pinning test_ticker test_merged_feed test_timescale_sink test_pybridge \
         test_signal_guard test_async_queue test_field_map; do
  [ -f "tests/cpp/$t.cpp" ] && tsan_targets+=("$t")
done
cmake=$(cmake_bin)
"$cmake" -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE_THREAD=ON \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
"$cmake" --build build/tsan -j "$KORVANE_JOBS" --target "${tsan_targets[@]}"
(cd build/tsan && TSAN_OPTIONS="suppressions=$KORVANE_ROOT/cmake/tsan-suppressions.txt halt_on_error=1" \
  ctest --output-on-failure -j "$KORVANE_JOBS" \
    -R '^(WsSession|IpPinning|PinnedConnect|Ticker|MergedFeed|TimescaleSink|PyBridge|SignalGuard|Waiter|SignalPipe|ShutdownWait|AsyncQueue|FieldMap\.|FieldName\.)')

echo "== Python tests"
scripts/python_tests.sh

echo "== Python tests against the extension built with ASan + UBSan (clang)"
scripts/python_asan_tests.sh
