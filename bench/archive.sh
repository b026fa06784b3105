#!/usr/bin/env bash
# Packs and encrypts a 20 MB report and prints the time relative to zstd
# level 19 alone on the same bytes. Usage: bench/archive.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(mktemp -d)/archive_bench
trap 'rm -rf "$(dirname "$bin")"' EXIT
g++ -std=c++20 -O2 -DNDEBUG=1 -DFMT_HEADER_ONLY=1 -I"$root/src" \
  "$root/bench/archive_bench.cpp" "$root"/src/archive/*.cpp "$root/src/platform/random.cpp" \
  -lsodium -lzstd -o "$bin"
"$bin"
