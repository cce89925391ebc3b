#!/bin/sh
# The library's main job, with the kestrum command: one process stores a
# text under a name and holds it (kestrum put), separate processes read it
# by name (kestrum get) and follow it (kestrum watch) until the holder lets
# go. Shown between native Linux processes, between Windows processes under
# Wine on each DLL, and from a 32-bit Windows process to 64-bit ones.
set -eu
cd "$(dirname "$0")/.."
. scripts/setup.sh

name=kestrum-demo-greeting
text=${1:-"Hello from another process"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# wait_for FILE PATTERN: waits up to 60 s for PATTERN to show in FILE.
wait_for() {
    tries=0
    until grep -q "$2" "$1" 2>/dev/null; do
        tries=$((tries + 1))
        [ "$tries" -lt 600 ] || { echo "timed out waiting for '$2'"; cat "$1"; exit 1; }
        sleep 0.1
    done
}

# pass_text RUNNER KESTRUM [READER]: a put by KESTRUM, then a get and a watch
# by READER (KESTRUM, unless named).
pass_text() {
    reader=${3:-$2}
    $1 "$2" put "$name" "$text" 2>"$work/put.err" &
    holder=$!
    wait_for "$work/put.err" holding
    echo "  put:   $(cat "$work/put.err")"
    echo "  get:   $($1 "$reader" get "$name")"
    $1 "$reader" watch "$name" >"$work/watch.out" 2>"$work/watch.err" &
    watcher=$!
    wait_for "$work/watch.out" .
    # Ctrl-C, as in a terminal: put lets the region go, and watch sees it.
    kill -INT "$holder"
    wait "$holder"
    wait_for "$work/watch.err" vanished
    kill "$watcher"
    wait "$watcher" 2>/dev/null || true
    sed 's/^/  watch: /' "$work/watch.out"
    sed 's/^/  watch: /' "$work/watch.err"
}

for preset in native win32 win64; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)" --target kestrum_cli >/dev/null
done

echo "Between native Linux processes (build/native/libkestrum.so):"
pass_text env build/native/kestrum
echo "Between 32-bit Windows processes under Wine (build/win32/kestrum.dll):"
pass_text build/win32/wine-run.sh build/win32/kestrum.exe
echo "Between 64-bit Windows processes under Wine (build/win64/kestrum.dll):"
pass_text build/win64/wine-run.sh build/win64/kestrum.exe
# One Wine prefix with both halves of Wine runs both bitnesses, as one
# Windows session does; the win64 build's prefix is one.
echo "From a 32-bit to 64-bit Windows processes under Wine (each with its own kestrum.dll):"
pass_text build/win64/wine-run.sh build/win32/kestrum.exe build/win64/kestrum.exe
