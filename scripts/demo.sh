#!/bin/sh
# The library's main job: one process stores a text under a name and holds
# it, a second, separate process reads it by name and prints it. Shown
# between two native Linux processes, between two Windows processes under
# Wine on each DLL, and from a 32-bit Windows process to a 64-bit one.
set -eu
cd "$(dirname "$0")/.."
. scripts/setup.sh

name=kestrum-demo-greeting
text=${1:-"Hello from another process"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# pass_text RUNNER WRITER [READER]: runs a writer program that holds the text
# until its input ends, and a reader program (the writer's, unless named) in
# a process of its own.
pass_text() {
    rm -f "$work/hold" "$work/writer.out"
    mkfifo "$work/hold"
    $1 "$2" write "$name" "$text" <"$work/hold" >"$work/writer.out" &
    writer=$!
    exec 3>"$work/hold"
    while ! grep -q holding "$work/writer.out" 2>/dev/null; do
        kill -0 "$writer" 2>/dev/null || { echo "the writer failed"; exit 1; }
        sleep 0.1
    done
    echo "  writer: $(cat "$work/writer.out")"
    echo "  reader: $($1 "${3:-$2}" read "$name")"
    exec 3>&-
    wait "$writer"
}

for preset in native win32 win64; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)" --target kestrum_demo >/dev/null
done

echo "Between two native Linux processes (build/native/libkestrum.so):"
pass_text env build/native/kestrum_demo
echo "Between two 32-bit Windows processes under Wine (build/win32/kestrum.dll):"
pass_text build/win32/wine-run.sh build/win32/kestrum_demo.exe
echo "Between two 64-bit Windows processes under Wine (build/win64/kestrum.dll):"
pass_text build/win64/wine-run.sh build/win64/kestrum_demo.exe
# One Wine prefix with both halves of Wine runs both bitnesses, as one
# Windows session does; the win64 build's prefix is one.
echo "From a 32-bit to a 64-bit Windows process under Wine (each with its own kestrum.dll):"
pass_text build/win64/wine-run.sh build/win32/kestrum_demo.exe build/win64/kestrum_demo.exe
