#!/bin/sh
# The kestrum command between real processes: put and get, update, watch,
# list, and the exit codes and messages of what goes wrong.
#   check_tool.sh RUNNER TOOL   (RUNNER is "env" natively, wine-run.sh for
#                                the Windows build)
set -eu
runner=$1
tool=$2
work=$(mktemp -d)
holders=""
# Only holders still running are killed at the end: process ids come round
# again within minutes on a busy machine (pid_max is often 32768), and the
# id of a holder that ended may be another test's process by now.
trap 'for p in $holders; do
          [ "$(ps -o ppid= -p "$p" 2>/dev/null | tr -d " ")" != "$$" ] || kill -9 "$p" 2>/dev/null || true
      done; rm -rf "$work"' EXIT

fail() { printf "FAIL: %s\n" "$*"; exit 1; }
kestrum() { $runner "$tool" "$@"; }
# wait_until COMMAND...: tries for 30 s (Wine starts slowly on a busy machine).
wait_until() {
    tries=0
    until "$@"; do
        tries=$((tries + 1))
        [ "$tries" -lt 300 ] || fail "timed out waiting for: $*"
        sleep 0.1
    done
}
# hold INPUT ARGS...: starts a put in the background, its standard input
# from INPUT, and waits until it holds the region; sets $holder.
hold() {
    input=$1
    shift
    log="$work/put.log"
    $runner "$tool" put "$@" <"$input" 2>"$log" &
    holder=$!
    holders="$holders $holder"
    wait_until grep -q "holding" "$log"
}
# interrupt PID: sends SIGINT and waits for the process, killing it after
# 30 s; sets $status to its exit status. Wine now and then drops a SIGINT
# that reaches a busy machine's program without a word, so one that is
# still running after 3 s is sent another.
interrupt() {
    kill -INT "$1"
    (sleep 3; kill -INT "$1" 2>/dev/null; sleep 27; kill -9 "$1" 2>/dev/null) >/dev/null 2>&1 &
    watchdog=$!
    status=0
    wait "$1" || status=$?
    kill "$watchdog" 2>/dev/null || true
}
# expect STATUS MESSAGE ARGS...: runs the command, checks its exit status
# and that standard error holds MESSAGE.
expect() {
    status=$1 message=$2
    shift 2
    got=0
    kestrum "$@" >"$work/out" 2>"$work/err" || got=$?
    [ "$got" -eq "$status" ] || fail "kestrum $* exited $got, not $status: $(cat "$work/err")"
    grep -qF -- "$message" "$work/err" || fail "kestrum $* said '$(cat "$work/err")', not '$message'"
}

name="check-tool-$$"

# put and get: a text of 100 000 bytes of every kind, from standard input,
# in a region of 1 MiB, comes back byte for byte, with and without the
# newline, read whole into a buffer that grows past its first size.
awk 'BEGIN { for (i = 0; i < 100000; i++) printf "%c", 1 + i % 255 }' </dev/null >"$work/text"
[ "$(wc -c <"$work/text")" -eq 100000 ] || fail "the test text is not 100000 bytes"
hold "$work/text" --size 1048576 "$name" -
kestrum get -n "$name" >"$work/got" 2>"$work/err" || fail "get exited $?: $(cat "$work/err")"
cmp -s "$work/text" "$work/got" || fail "get -n printed $(wc -c <"$work/got") bytes, not the text stored"
kestrum get "$name" >"$work/got"
{ cat "$work/text"; echo; } | cmp -s - "$work/got" || fail "get did not print the text and one newline"

# listed_soon FLAGS GREP-ARGUMENTS: whether `kestrum list FLAGS` shows what
# grep looks for, within a few tries. Windows reads its object directory by
# position, so a listing taken while other programs make and drop objects can
# miss some entries.
listed_soon() {
    flags=$1
    shift
    for try in $(seq 20); do
        kestrum list $flags >"$work/list" && grep -q "$@" "$work/list" && return 0
        sleep 0.2
    done
    return 1
}

# list: the held region, with its capacity, in the table and in JSON.
listed_soon "" "^$name  *1052664 " || fail "list does not show $name with capacity 1052664: $(cat "$work/list")"
listed_soon --json -F "{\"name\": \"$name\", \"capacity\": 1052664, " || fail "list --json does not show $name"
# The table's columns: HOLDERS only natively, as Windows counts no holders.
columns="NAME CAPACITY HOLDERS TEXT"
[ "$runner" = env ] || columns="NAME CAPACITY TEXT"
kestrum list >"$work/list"
[ "$(head -n 1 "$work/list" | tr -s ' ')" = "$columns" ] || fail "list's header is '$(head -n 1 "$work/list")'"

# Interrupting put lets the region go at once, and put ends as done.
interrupt "$holder"
[ "$status" -eq 0 ] || fail "an interrupted put exited $status"
expect 1 "-1: no region named \"$name\"" get "$name"

# watch: three successive texts, each once, and the region vanishing; the
# second and third are stored into the held region by put --update.
$runner "$tool" watch --interval 20 "$name" >"$work/watch.out" 2>"$work/watch.err" &
watcher=$!
holders="$holders $watcher"
wait_until grep -q "no region named" "$work/watch.err"
hold /dev/null "$name" "first text"
wait_until grep -qx "first text" "$work/watch.out"
kestrum put --update "$name" "second text" || fail "put --update exited $?"
wait_until grep -qx "second text" "$work/watch.out"
kestrum put --update "$name" "third text"
wait_until grep -qx "third text" "$work/watch.out"
interrupt "$holder"
wait_until grep -q "\"$name\" vanished" "$work/watch.err"
kill "$watcher"
# A region just created reads as the empty text until its first text is in,
# which a watch may catch between the two.
sed '1{/^$/d}' "$work/watch.out" >"$work/watch.texts"
printf 'first text\nsecond text\nthird text\n' | cmp -s - "$work/watch.texts" ||
    fail "watch printed '$(cat "$work/watch.out")'"
grep -q "\"$name\" appeared" "$work/watch.err" || fail "watch did not report the region appearing"

# get --json and watch --json: each text is one line of JSON, also one with
# newlines and every byte from 1 to 255 in it, and the region vanishing is
# one more; bytes that are not UTF-8 come out as U+FFFD each, as Python's
# "replace" gives them for this text. A watch with --timestamps puts the
# time after the name.
printf 'first\ntext' >"$work/first"
awk 'BEGIN { for (i = 1; i < 256; i++) printf "%c", i; printf "\n\303\251\342\202\254\360\237\230\200" }' </dev/null \
    >"$work/bytes"
$runner "$tool" watch --json --interval 20 "$name" >"$work/json.out" 2>"$work/json.err" &
watcher=$!
$runner "$tool" watch --json -t --interval 20 "$name" >"$work/json-t.out" 2>"$work/json-t.err" &
stamped=$!
holders="$holders $watcher $stamped"
wait_until grep -q "no region named" "$work/json.err"
wait_until grep -q "no region named" "$work/json-t.err"
hold "$work/first" "$name" -
wait_until grep -q 'first' "$work/json.out"
wait_until grep -q 'first' "$work/json-t.out"
kestrum get --json "$name" >"$work/get.json" || fail "get --json exited $?"
kestrum put --update "$name" - <"$work/bytes" || fail "put --update - exited $?"
wait_until grep -q '"text": "\\u0001' "$work/json.out"
wait_until grep -q '"text": "\\u0001' "$work/json-t.out"
kestrum get --json "$name" >>"$work/get.json"
interrupt "$holder"
wait_until grep -q '"vanished": true' "$work/json.out"
wait_until grep -q '"vanished": true' "$work/json-t.out"
kill "$watcher" "$stamped"
python3 - "$name" "$work" <<'PYTHON' || fail "get --json and watch --json printed other lines than the texts'"
import json, re, sys
name, work = sys.argv[1], sys.argv[2]
texts = [open(work + "/" + f, "rb").read().decode("utf-8", "replace") for f in ("first", "bytes")]
def lines(path):
    got = open(path, "rb").read().decode("utf-8").split("\n")
    assert got.pop() == "", path + " does not end in a newline"
    return [json.loads(line) for line in got]
assert lines(work + "/get.json") == [{"name": name, "text": text} for text in texts], "get --json"
for path, stamped in (("json.out", False), ("json-t.out", True)):
    got = lines(work + "/" + path)
    # A region just created reads as the empty text until its first text is in.
    got = [line for line in got if line.get("text") != ""]
    for line in got:
        assert list(line)[:2] == ["name", "time" if stamped else "vanished"], path + ": " + repr(line)
        if stamped:
            assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}", line.pop("time")), path
    assert got == [{"name": name, "vanished": False, "text": text} for text in texts] + \
        [{"name": name, "vanished": True, "text": None}], path + ": " + repr(got)
PYTHON

# list leaves out a region whose only holder was killed (natively its file
# is still there until some process cleans it up).
hold /dev/null "$name" "soon dead"
listed_soon "" "^$name " || fail "list does not show a held region"
kill -9 "$holder"
wait "$holder" || true
kestrum list >"$work/list"
! grep -q "^$name " "$work/list" || fail "list shows a region whose holder died"

# Exit codes and messages.
head -c 5000 /dev/zero | tr '\0' 'k' >"$work/long"
expect 1 "-1: no region named \"$name\" is held by another process" put --update "$name" text
expect 1 "-4: the text (5000 bytes and its zero) does not fit in the region \"$name\", whose capacity is 4088 bytes" \
    put --size 100 --for 1 "$name" - <"$work/long"
expect 2 'unknown command "fetch"' fetch "$name"
expect 2 "expects NAME" get
expect 2 "expects NAME and TEXT" put "$name"
expect 2 "unknown option --colour" list --colour
expect 2 "--size must be" put --size 0 "$name" text
expect 2 "--interval needs a value" watch "$name" --interval
expect 2 "exclude one another" put --for 5 --update "$name" text
expect 2 "--json and --no-newline exclude one another" get --json -n "$name"
expect 2 'unknown command "fetch"' help fetch
expect 2 "help expects one COMMAND" help get put

# Every command refuses a name that no region can have in the same words.
long_name=$(head -c 256 /dev/zero | tr '\0' n)
for command in get watch put "put --update"; do
    text=""
    case $command in put*) text=text ;; esac
    expect 1 "-1: refused: the name is longer than 255 bytes" $command "$long_name" $text
    expect 1 "-1: refused: the name is empty" $command "" $text
done

# Standard output that takes nothing, a full device or a closed descriptor:
# whatever the command prints, it says so and fails.
# unwritable OUTPUT ARGS...: OUTPUT is a file, or "closed".
unwritable() {
    output=$1
    shift
    got=0
    if [ "$output" = closed ]; then
        kestrum "$@" >&- 2>"$work/err" || got=$?
    else
        kestrum "$@" >"$output" 2>"$work/err" || got=$?
    fi
    [ "$got" -eq 1 ] || fail "kestrum $* into $output exited $got, not 1: $(cat "$work/err")"
    grep -q "standard output cannot be written" "$work/err" || fail "kestrum $* into $output said '$(cat "$work/err")'"
}
hold /dev/null "$name" "printed nowhere"
for output in /dev/full closed; do
    unwritable "$output" --help
    unwritable "$output" --version
    unwritable "$output" put --help
    unwritable "$output" get "$name"
    unwritable "$output" get -n "$name"
    unwritable "$output" get --json "$name"
    unwritable "$output" watch "$name"
    unwritable "$output" watch --json "$name"
    unwritable "$output" help get
    unwritable "$output" list
    unwritable "$output" list --json
done
interrupt "$holder"

# list names another user's files where the library needs this user's own:
# at the paths of this user's directory. Root only, in a /dev/shm of its own.
if [ "$runner" = env ] && [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
    uid=$(id -u)
    unshare --mount --propagation private sh -c '
        mount -t tmpfs tmpfs /dev/shm &&
        setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c "umask 0; : >/dev/shm/kestrum-v4-$2; mkdir /dev/shm/kestrum-v4-$2-1" &&
        exec "$1" list' sh "$tool" "$uid" >"$work/squatted.out" 2>"$work/squatted.err" || true
    # With no region at all, the header is that of a list of regions.
    unshare --mount --propagation private sh -c 'mount -t tmpfs tmpfs /dev/shm && exec "$1" list' sh "$tool" \
        >"$work/empty.out" || fail "list of no region exited $?"
    printf 'NAME    CAPACITY  HOLDERS  TEXT\n' | cmp -s - "$work/empty.out" ||
        fail "a list of no region printed '$(cat "$work/empty.out")'"
    nobody=$(id -u nobody)
    for path in "/dev/shm/kestrum-v4-$uid" "/dev/shm/kestrum-v4-$uid-1"; do
        grep -q "^kestrum list: $path belongs to user $nobody: " "$work/squatted.err" ||
            fail "list does not name $path: $(cat "$work/squatted.err")"
    done
fi

kestrum --help | grep -q "^usage: kestrum COMMAND" || fail "--help"
kestrum put --help | grep -q "^usage: kestrum put" || fail "put --help"
# help COMMAND is COMMAND --help, byte for byte; help alone is --help.
kestrum --help >"$work/help"
kestrum help >"$work/help-of"
cmp -s "$work/help" "$work/help-of" || fail "kestrum help is not kestrum --help"
for command in put get watch list bridge; do
    kestrum "$command" --help >"$work/help"
    kestrum help "$command" >"$work/help-of" || fail "kestrum help $command exited $?"
    grep -q "^usage: kestrum $command " "$work/help" || fail "$command --help"
    cmp -s "$work/help" "$work/help-of" || fail "kestrum help $command is not kestrum $command --help"
done
kestrum --version | grep -q "^kestrum [0-9]" || fail "--version"
# Windows builds speak no TLS: a bridge asked for it ends at once, exit 2,
# with the advice of a tunnel, rather than reach the server in the clear.
if [ "$runner" != env ]; then
    for tls in "rediss://127.0.0.1:1" "redis://127.0.0.1:1 --tls"; do
        status=0
        kestrum bridge --server $tls --share tls. >"$work/tls.out" 2>"$work/tls.err" || status=$?
        [ "$status" -eq 2 ] && grep -q "through a TLS tunnel" "$work/tls.err" ||
            fail "bridge --server $tls exited $status: $(cat "$work/tls.err")"
    done
fi
echo "kestrum command: put, get, list, watch and the errors behave"
