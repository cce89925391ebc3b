#!/bin/sh
# Checks hosts/kestrum.py between real processes, the module alone in a
# folder with the library beside it and no other way to find the library:
# a region another process made with 65536 bytes and filled to its capacity
# reads whole when read() is given that size; a text one Python process
# writes and holds is read by another and by kestrum get, and vanishes with
# its writer; failures raise kestrum.Error with the library's result.
#   check_python_host.sh PYTHON HOSTS-DIR LIBRARY KESTRUM
set -eu
python=$1
hosts=$2
library=$3
kestrum=$4
work=$(mktemp -d)
holder="" writer=""
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null || true
      [ -z "$writer" ] || kill "$writer" 2>/dev/null || true
      rm -rf "$work"' EXIT
fail() { printf "FAIL: %s\n" "$*"; exit 1; }
wait_for() {  # wait_for TEXT FILE PROCESS
    tries=0
    until grep -qs "$1" "$2"; do
        tries=$((tries + 1))
        kill -0 "$3" 2>/dev/null && [ "$tries" -lt 600 ] || fail "no '$1' from $2: $(head -c 2000 "$2")"
        sleep 0.1
    done
}
mkdir "$work/module"
cp "$hosts/kestrum.py" "$work/module/"
ln -s "$library" "$work/module/libkestrum.so.1"
unset LD_LIBRARY_PATH
py() { PYTHONPATH="$work/module" PYTHONDONTWRITEBYTECODE=1 "$python" -c "$@"; }

name="check-python-$$"
head -c 69623 /dev/zero | tr '\0' y >"$work/full"
"$kestrum" put --size 65536 --for 120 "$name-large" - <"$work/full" 2>"$work/put.log" &
holder=$!
wait_for holding "$work/put.log" "$holder"
got=$(py 'import kestrum, sys; print(len(kestrum.read(sys.argv[1], size=65536)))' "$name-large")
[ "$got" -eq 69623 ] || fail "read 69623 bytes as $got"
py 'import kestrum, sys; sys.stdout.buffer.write(kestrum.read(sys.argv[1], size=65536))' "$name-large" |
    cmp - "$work/full" || fail "the large text read back differs"

mkfifo "$work/enter"
py 'import kestrum, sys
kestrum.write(sys.argv[1], "from Python")
print("holding", flush=True)
input()
kestrum.release()
sys.stdin.read()' "$name" <"$work/enter" >"$work/writer.log" 2>&1 &
writer=$!
exec 3>"$work/enter"
wait_for holding "$work/writer.log" "$writer"
[ "$(py 'import kestrum, sys; print(kestrum.read(sys.argv[1]).decode())' "$name")" = "from Python" ] ||
    fail "a second Python process did not read the text"
[ "$("$kestrum" get "$name")" = "from Python" ] || fail "kestrum get did not read the Python text"
echo >&3  # release() while the process lives on
sleep 0.5
! "$kestrum" get "$name" >/dev/null 2>&1 || fail "the region outlived release()"
exec 3>&-
wait "$writer" || fail "the writer failed: $(cat "$work/writer.log")"
writer=""

codes=$(py 'import kestrum, sys
def code(call, *arguments):
    try:
        call(*arguments)
        return "0"
    except kestrum.Error as error:
        return str(error.code)
print(code(kestrum.read, sys.argv[1]), code(kestrum.write, sys.argv[1], "x" * 4088, 1),
      code(kestrum.write, sys.argv[1], ""), code(kestrum.write, sys.argv[1], "fits", 1))' "$name-none")
[ "$codes" = "-1 -4 -1 0" ] || fail "results $codes, not -1 -4 -1 0"
echo "kestrum.py: read a full 65536-byte region, passed a text between processes, raised each failure"
