#!/bin/sh
# The library's main job: one process stores a text under a name and holds
# it, a second, separate process reads it by name and prints it.
set -eu
cd "$(dirname "$0")/.."
. scripts/setup.sh

cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$(nproc)" --target kestrum_demo >/dev/null

name=kestrum-demo-greeting
text=${1:-"Hello from another process"}
run=build/win32/wine-run.sh
demo=build/win32/kestrum_demo.exe
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/hold"

# The writer holds the text until its input ends.
"$run" "$demo" write "$name" "$text" <"$work/hold" >"$work/writer.out" &
writer=$!
exec 3>"$work/hold"
while ! grep -q holding "$work/writer.out" 2>/dev/null; do
    kill -0 "$writer" 2>/dev/null || { echo "the writer failed"; exit 1; }
    sleep 0.1
done
echo "writer: $(cat "$work/writer.out")"
echo "reader: $("$run" "$demo" read "$name")"
exec 3>&-
wait "$writer"
