#!/bin/sh
# Runs the benchmark on both builds: every library call against the bare
# platform calls it stands on, in the same run.
set -eu
cd "$(dirname "$0")/.."
. scripts/setup.sh

for preset in native win32; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)" --target kestrum_bench >/dev/null
done

echo "== native (build/native/libkestrum.so) on $(uname -sr), $(nproc) CPUs"
build/native/kestrum_bench
echo
echo "== win32 (build/win32/kestrum.dll) under $(wine --version 2>/dev/null)"
build/win32/wine-run.sh build/win32/kestrum_bench.exe
