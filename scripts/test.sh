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

echo "== Python tests"
scripts/python_tests.sh
