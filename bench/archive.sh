#!/usr/bin/env bash
# Packs and encrypts a 20 MB report and prints the time relative to zstd
# level 19 alone on the same bytes.
# Usage: bench/archive.sh [BUILD_DIR]   (the build's release objects are used)
set -euo pipefail
root=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)
build=${1:-${KORVANE_BUILD_DIR:-$root/build}}
"$("$root/bench/build-target" "$build" bench_archive)"
