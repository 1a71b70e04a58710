#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test, in five runs:
#   1. the C++ tests, optimised with debug information (g++);
#   2. the C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer (clang);
#   3. the C++ tests of the components with threads of their own under
#      ThreadSanitizer (clang);
#   4. the Python tests against the package installed in .venv;
#   5. the Python tests against the extension built with ASan + UBSan (clang).
# The runs share a temporary folder (TMPDIR) made for this run; after each run
# the folder must hold no korvane-* entry, or the run fails: every test removes
# what it makes. KORVANE_JOBS sets the parallel build and test jobs (default:
# every core).
source "$(dirname "$0")/common.sh"
ensure_packages
cd "$KORVANE_ROOT"

# Mode 1777 like /tmp: the test databases run as user postgres, which must be
# able to reach their folders.
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/korvane-test-run-XXXXXX")
chmod 1777 "$run_tmp"
trap 'rm -rf "$run_tmp"' EXIT
export TMPDIR=$run_tmp

# Fails when the run named by $1 left korvane-* entries in the temporary folder.
check_nothing_left() {
  local left
  left=$(find "$run_tmp" -mindepth 1 -maxdepth 1 -name 'korvane-*' -printf '  %f\n')
  if [ -n "$left" ]; then
    echo "FAILED: $1 left these entries in the temporary folder $run_tmp:" >&2
    echo "$left" >&2
    exit 1
  fi
  echo "-- $1 left nothing in the temporary folder"
}

echo "== C++ tests (RelWithDebInfo)"
configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build/release && ctest --output-on-failure -j "$KORVANE_JOBS")
check_nothing_left "the C++ tests"

echo "== C++ tests (ASan + UBSan, clang)"
configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON \
  -DCMAKE_CXX_COMPILER=clang++
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$KORVANE_JOBS")
check_nothing_left "the C++ tests under ASan + UBSan"

echo "== C++ threaded tests (ThreadSanitizer, clang)"
# The components with threads of their own; the rest is covered above.
tsan_targets=()
for t in test_ws_session test_ip_pinning test_ticker test_merged_feed test_delivery_turns test_timescale_sink \
         test_pybridge test_signal_guard test_async_queue test_field_map; do
  [ -f "tests/cpp/$t.cpp" ] && tsan_targets+=("$t")
done
cmake=$(cmake_bin)
"$cmake" -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE_THREAD=ON \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
"$cmake" --build build/tsan -j "$KORVANE_JOBS" --target "${tsan_targets[@]}"
(cd build/tsan && TSAN_OPTIONS="suppressions=$KORVANE_ROOT/cmake/tsan-suppressions.txt halt_on_error=1" \
  ctest --output-on-failure -j "$KORVANE_JOBS" \
    -R '^(WsSession|IpPinning|PinnedConnect|Ticker|MergedFeed|DeliveryTurns|TimescaleSink|PyBridge|SignalGuard|Waiter|SignalPipe|ShutdownWait|AsyncQueue|FieldMap\.|FieldName\.)')
check_nothing_left "the C++ tests under ThreadSanitizer"

echo "== Python tests"
scripts/python_tests.sh
check_nothing_left "the Python tests"

echo "== Python tests against the extension built with ASan + UBSan (clang)"
scripts/python_asan_tests.sh
check_nothing_left "the Python tests under ASan + UBSan"
