# Shared by scripts/demo and scripts/test (sourced, not run).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Installs the Debian packages of scripts/apt-packages.txt that are missing;
# does nothing (and needs no network) when all are there.
install_missing_packages() {
  local missing=() package status
  while read -r package; do
    package=${package%%#*}
    package=$(echo "$package" | tr -d '[:space:]')
    [ -n "$package" ] || continue
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$package")
  done <"$ROOT/scripts/apt-packages.txt"
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

require_python() {
  if ! "$ROOT/scripts/find-python" >/dev/null; then
    echo "CPython 3.10 is needed: install it with pyenv (pyenv install 3.10.13) or set KORVANE_PYTHON" >&2
    exit 1
  fi
}

# configure_and_build BUILD_DIR [CMAKE_ARGS...]
configure_and_build() {
  local build_dir=$1
  shift
  cmake -S "$ROOT" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$build_dir" -j "$(nproc)"
}
