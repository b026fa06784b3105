#!/usr/bin/env bash
# Packs and encrypts a 20 MB report and prints the time relative to zstd
# alone on the same bytes, with the archive's settings (level 19, tables
# capped, two workers); plain level 19 is printed beside them.
# Usage: bench/archive.sh [BUILD_DIR]   (the build's release objects are used)
set -euo pipefail
root=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)
build=${1:-${KORVANE_BUILD_DIR:-$root/build}}
"$("$root/bench/build-target" "$build" bench_archive)"
