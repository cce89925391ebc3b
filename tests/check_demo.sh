#!/bin/sh
# The demonstration's reader prints a text longer than its first buffer,
# from a region far larger than that, and writes nothing past its buffer.
#   check_demo.sh RUNNER TESTS DEMO   (RUNNER is "env" natively, wine-run.sh
#                                      for the DLL's programs)
set -eu
runner=$1
tests=$2
demo=$3
work=$(mktemp -d)
trap 'exec 3>&-; rm -rf "$work"' EXIT

name="kestrum-demo-check-$$"
length=100000
hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }

# A child of the test program writes the text into a region of 1 MiB and
# holds it while the demonstration reads.
mkfifo "$work/requests"
$runner "$tests" --child <"$work/requests" >"$work/replies" &
exec 3>"$work/requests"
text=$(head -c "$length" /dev/zero | tr '\0' 'k')
printf 'write x%s %d x%s\n' "$(hex "$name")" 1048576 "$(hex "$text")" >&3
while ! grep -q . "$work/replies" 2>/dev/null; do sleep 0.1; done
[ "$(tr -d '\r' <"$work/replies")" = 0 ] || { echo "the child could not write"; exit 1; }

printed=$($runner "$demo" read "$name" | tr -d '\r')
exec 3>&-
wait
if [ "$printed" != "$text" ]; then
    echo "printed ${#printed} bytes, not the $length stored"
    exit 1
fi
echo "read $length bytes from a region of 1 MiB"
