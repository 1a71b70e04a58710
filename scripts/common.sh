# Shared by the scripts: package installation and build helpers. Sourced, not run.
set -euo pipefail

KORVANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KORVANE_JOBS=${KORVANE_JOBS:-$(nproc)}

# Debian packages the build and the tests need.
KORVANE_DEB_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libssl-dev rapidjson-dev libpq-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang
  postgresql postgresql-contrib
  python3-venv
)

# Installs the packages that are missing; does nothing (and needs no network)
# when all are there.
ensure_packages() {
  install_missing "${KORVANE_DEB_PACKAGES[@]}" "$@"
  # The sanitizer and fuzzer runtimes must match the default clang's version.
  local major
  major=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
  [ -n "$major" ] && install_missing "libclang-rt-$major-dev"
  return 0
}

install_missing() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "Installing Debian packages: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

cmake_bin() {
  # Debian's cmake is installed above; prefer it over one a Python environment put on PATH.
  if [ -x /usr/bin/cmake ]; then echo /usr/bin/cmake; else command -v cmake; fi
}

# configure_and_build DIR [cmake args...]
configure_and_build() {
  local dir=$1; shift
  local cmake; cmake=$(cmake_bin)
  "$cmake" -S "$KORVANE_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  "$cmake" --build "$dir" -j "$KORVANE_JOBS"
}

# Path of a CPython 3.13 that actually runs (a pyenv shim may exist for a
# version that is not selected), else the newest one >= 3.11.
find_python() {
  local c pyenv_root=""
  command -v pyenv >/dev/null 2>&1 && pyenv_root=$(pyenv root 2>/dev/null || true)
  local candidates=(python3.13 ${pyenv_root:+"$pyenv_root"/versions/3.13*/bin/python3.13} /usr/bin/python3.13
                    python3.12 ${pyenv_root:+"$pyenv_root"/versions/3.12*/bin/python3.12} python3.11 python3)
  for c in "${candidates[@]}"; do
    if "$c" -c 'import sys; sys.exit(sys.version_info < (3, 11))' >/dev/null 2>&1; then
      "$c" -c 'import sys; print(sys.executable)'
      return 0
    fi
  done
  echo "no CPython >= 3.11 found" >&2
  return 1
}
