#!/bin/sh
# Runs the benchmark on both builds: every library call against the bare
# platform calls it stands on, in the same run. Prints one table of both.
set -eu
cd "$(dirname "$0")/.."
. scripts/setup.sh
stage() { echo "bench.sh: $*" >&2; }

for preset in native win32; do
    stage "building $preset ..."
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)" --target kestrum_bench >/dev/null
done

results=build/bench-results.txt
stage "running the native benchmark ..."
echo "native: $(uname -sr), build/native/libkestrum.so" >"$results"
build/native/kestrum_bench >>"$results"
stage "running the win32 benchmark under Wine ..."
echo "win32: $(wine --version 2>/dev/null), build/win32/kestrum.dll" >>"$results"
build/win32/wine-run.sh build/win32/kestrum_bench.exe | tr -d '\r' >>"$results"

# Headings first, then the column names once, then every row.
grep -E '^(native|win32): ' "$results"
echo
grep -m 1 '^build ' "$results"
grep -Ev -e '^(native|win32): ' -e '^build ' -e '^$' "$results"
