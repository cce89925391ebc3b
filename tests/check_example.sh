#!/bin/sh
# Runs a host example against a region that another process filled to its
# capacity: a kestrum put makes the region with size 4096 and stores the
# 8,183 bytes that such a region holds, then the example must print them
# whole, store its own text and hold it, so that a kestrum get reads it, also
# once the put is gone, and the region must vanish once the example lets go.
# A read buffer smaller than the capacity is overflowed, which the sanitizer
# build reports.
#   check_example.sh RUNNER KESTRUM EXAMPLE-COMMAND...
# RUNNER runs the kestrum command: env natively, wine-run.sh under Wine.
set -eu
runner=$1
command=$2
shift 2
work=$(mktemp -d)
holder="" example=""
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null || true
      [ -z "$example" ] || kill "$example" 2>/dev/null || true
      rm -rf "$work"' EXIT
fail() { printf "FAIL: %s\n" "$*"; exit 1; }
kestrum() { "$runner" "$command" "$@"; }
wait_for() {  # wait_for TEXT FILE PROCESS
    tries=0
    until grep -qs "$1" "$2"; do
        tries=$((tries + 1))
        kill -0 "$3" 2>/dev/null && [ "$tries" -lt 600 ] || fail "no '$1' from $2: $(head -c 2000 "$2")"
        sleep 0.1
    done
}

name="check-example-$$"
full=$(head -c 8183 /dev/zero | tr '\0' x)
printf '%s' "$full" >"$work/full"
"$runner" "$command" put --size 4096 --for 120 "$name" - <"$work/full" 2>"$work/put.log" &
holder=$!
wait_for holding "$work/put.log" "$holder"

mkfifo "$work/enter"
"$@" "$name" <"$work/enter" >"$work/example.log" 2>&1 &
example=$!
exec 3>"$work/enter"
wait_for "^holding" "$work/example.log" "$example"
output=$(tr -d '\r' <"$work/example.log")
[ "$output" = "$(printf 'found: %s\nholding: hello' "$full")" ] ||
    fail "the example printed $(printf '%s' "$output" | head -c 200)..."

[ "$(kestrum get "$name" | tr -d '\r')" = hello ] || fail "kestrum get did not read the example's text"
kill "$holder"
wait "$holder" || true
holder=""
[ "$(kestrum get "$name" | tr -d '\r')" = hello ] || fail "the example does not hold its text"

echo >&3  # Enter
exec 3>&-
status=0
wait "$example" || status=$?
example=""
[ "$status" -eq 0 ] || fail "the example exited $status: $(tail -c 2000 "$work/example.log")"
! kestrum get "$name" >/dev/null 2>&1 || fail "the region outlived the example's release"
echo "the example read 8183 bytes, then held its own text until it let go"
