#!/usr/bin/env bash
# Runs the Python tests against an AddressSanitizer + UndefinedBehaviorSanitizer
# build of the extension modules (clang, so that UBSan takes its ignore list).
#
# The modules are built in build/py-asan by plain CMake and put, with the
# package's Python files, in build/py-asan/site. They run in the interpreter of
# a bare environment (build/py-asan/venv) that sees .venv's packages but not
# its editable install of korvane, whose import hook would win over PYTHONPATH.
# Optimised (RelWithDebInfo), so that the tests' timing stays close to that of
# the regular run. The interpreter is not instrumented: the ASan runtime is
# preloaded, Python's allocator is bypassed so that ASan sees every block, and
# leak detection is off (the interpreter keeps memory until exit by design).
source "$(dirname "$0")/common.sh"
"$KORVANE_ROOT/scripts/python_env.sh"
cd "$KORVANE_ROOT"

py="$KORVANE_ROOT/.venv/bin/python"
build="$KORVANE_ROOT/build/py-asan"
cmake=$(cmake_bin)
"$cmake" -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_SANITIZE=ON \
  -DCMAKE_CXX_COMPILER=clang++ -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_PYTHON=ON -DKORVANE_BUILD_PROBE=ON \
  -DPython_EXECUTABLE="$py" >/dev/null
"$cmake" --build "$build" -j "$KORVANE_JOBS" --target feed_merge _bridge_probe

rm -rf "$build/site"
mkdir -p "$build/site/korvane"
cp korvane/*.py "$build/site/korvane/"
cp "$build"/korvane/*.so "$build/site/korvane/"

venv="$build/venv"
[ -f "$venv/pyvenv.cfg" ] || "$py" -m venv --without-pip "$venv"
site=$("$py" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
venv_site=$(ASAN_OPTIONS=detect_leaks=0 "$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
echo "$site" > "$venv_site/korvane_test_dependencies.pth"

asan_runtime=$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)
[ -f "$asan_runtime" ] || { echo "no ASan runtime at $asan_runtime" >&2; exit 1; }
# The environment's interpreter preloads the runtime itself, so that the
# tests' child interpreters (sys.executable) get it too, while the other
# programs they start (PostgreSQL's) do not: the preload is dropped from the
# environment again once the interpreter runs.
real_python=$(readlink -f "$py")
rm -f "$venv/bin/python" "$venv/bin/python3"
cat > "$venv/bin/python" <<WRAPPER
#!/bin/bash
LD_PRELOAD="$asan_runtime" exec -a "\$0" "$real_python" "\$@"
WRAPPER
chmod +x "$venv/bin/python"
echo 'import os; os.environ.pop("LD_PRELOAD", None)' > "$build/site/sitecustomize.py"

export PYTHONPATH="$build/site"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1
# -P: the source tree (the working directory) must not shadow the built package.
exec "$venv/bin/python" -P -m pytest -p no:cacheprovider tests/python "$@"
