#!/bin/sh
# kestrum bridge between two "machines" on this host, through a real
# redis-server of its own on a free loopback port: a native machine is a
# mount namespace with a private /dev/shm (needs root), a Windows machine a
# Wine prefix with its own wineserver, so its own regions.
#   check_bridge.sh MACHINE-A MACHINE-B CASE...
# MACHINE is native:TOOL:HOST or wine:WINE-RUN:TOOL:HOST:PREFIX (PREFIX "-"
# for the build's own), TOOL the kestrum command and HOST the bridge_churn
# host of that build (scripts/bridge-machines.sh makes the machines). CASE names a group of cases below; each
# run has a server, bridges and names of its own. Native machines are made
# anew for each run, so runs go side by side; a Wine prefix has room for
# one bridge, so runs that use one take turns (tests/CMakeLists.txt). Exits 77 (skipped) when a native
# machine cannot be made.
set -eu
machine_a=$1
machine_b=$2
shift 2
cases=$*
. "$(dirname "$0")/../scripts/bridge-machines.sh"
# A bridge whose loop is held up for more than half a lease is taken for
# gone, and its names vanish elsewhere until it renews (docs/bridge.md).
# Under Wine on a busy machine hold-ups of 1 to 3 s happen, so the cases
# that show names let go at once, and the others kept meanwhile, take a
# lease no hold-up outlasts: there only a release can make a name vanish.
lease=3
case " $cases " in
    *" let_go "* | *" others_let_go "* | *" host_joins "* | *" machine_claimed "* | *" paused "*) lease=12 ;;
esac
tag=$$
prefix="bridge-$tag."
tests=$(cd "$(dirname "$0")" && pwd)
# The server's layout is the documented contract that these cases check the
# bridge against: docs/bridge.md, "On the server" (the keys of a name whose
# bytes in hex are H, in the default namespace kestrum: a hash with the text
# in field t, beside v, c, m and w:MACHINE, and a sorted set of holders; the
# set of names of the namespace; and the channel of changes with its
# messages "H MACHINE V C TEXT" and "H MACHINE").
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
text_key() { printf 'kestrum:{%s}:text' "$(hex "$1")"; }
holders_key() { printf 'kestrum:{%s}:holders' "$(hex "$1")"; }
changes=kestrum:changes
machine_key() { printf 'kestrum:machine:%s' "$1"; }
names=kestrum:names

fail() {
    printf "FAIL: %s\n" "$*"
    for log in "$work"/bridge.*.log; do [ -f "$log" ] && { echo "-- $log"; tail -n 20 "$log"; }; done
    exit 1
}

# -- Hosts and bridges --------------------------------------------------------

start_bridge() { bridge_up "$1" --share "$prefix" --machine "machine-$1-$tag" --lease "$lease" $most_held; }
# exited PID: whether the process has ended (a zombie not yet waited for has).
exited() {
    case $(ps -o stat= -p "$1" 2>/dev/null) in "" | Z*) return 0 ;; esac
    return 1
}
# exit_status PID: waits for it; sets status to its exit status.
exit_status() {
    status=0
    wait "$1" || status=$?
}
bridge_alive() { eval "kill -0 \$bridge_$1" 2>/dev/null || fail "the bridge on $1 exited: $(cat "$work/bridge.$1.log")"; }

# expect_absent M NAME [SECONDS]: waits for it, or fails.
expect_absent() {
    wait_until "${3:-10}" absent "$1" "$2" ||
        fail "$2 is still on $1, reading '$(on "$1" kestrum get -n "$2" 2>&1)'; held on the server by '$(holders_of "$2")'"
}

# names_on M PREFIX COUNT: how many of PREFIX0 .. PREFIX<COUNT-1> read on
# M (a Windows program's lines end with CR LF). The names are read one by one, in one process: a listing counts the
# holders of each region in /proc/locks, which takes seconds on a machine
# as busy as a test run, and under Wine it can pass over regions that
# others make or remove meanwhile.
names_on() { on "$1" host read "$3" "$2" | wc -l; }
# live M PREFIX COUNT WANTED: whether WANTED of them read.
live() { [ "$(names_on "$1" "$2" "$3")" -eq "$4" ]; }
# The machines that hold NAME on the server, sorted, and whether they are
# those given.
holders_of() {
    rcli zrange "$(holders_key "$1")" 0 -1 | sort | tr '\n' ' ' | sed 's/ $//'
}
holders_are() { [ "$(holders_of "$1")" = "$2" ]; }
# The CPU time that process PID has used, user and system, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# hostile_server MODE LOG [DELAY]: a fake server that misbehaves as MODE
# says (hostile_redis.py), logging to LOG; sets hostile_port.
hostile_server() {
    python3 "$tests/hostile_redis.py" "$@" &
    started="$started $!"
    wait_until 10 grep -qs listening "$2" || fail "the hostile server did not start: $(cat "$2")"
    hostile_port=$(awk '$2 == "listening" { print $3 }' "$2")
}
# hostile_bridge M LOG SERVER-PORT ARGS...: a bridge on M that shares
# ${prefix}hostile. through the server on SERVER-PORT, as a machine of its
# own; sets $pid.
hostile_bridge() {
    m=$1 log=$2 port=$3
    shift 3
    start_on "$m" "$log" kestrum bridge --server "redis://127.0.0.1:$port" --share "${prefix}hostile." \
        --machine "hostile-$tag" "$@"
}
# The server's clock, in milliseconds, as the scripts count leases.
# (awk's %d stops at 2^31 with some awks, so the digits are joined.)
server_ms() { rcli time | awk 'NR == 1 { seconds = $1 } NR == 2 { printf "%s%03d\n", seconds, $1 / 1000 }'; }

machines_up "$machine_a" "$machine_b"
# Bridges hold at most 255 names from elsewhere unless told otherwise. The
# case of many names has 10,000 natively. Under Wine each turn of a bridge's
# loop lists and reads every region through the wineserver, and 10,000 took
# from 5 to more than 15 minutes on a busy machine: there it has 1,000.
many=10000
[ "$kind_a" = native ] && [ "$kind_b" = native ] || many=1000
most_held=""
case " $cases " in
    *" many_names "*) most_held="--most-held $many" ;;
esac
start_bridge a
start_bridge b
# For half a lease after it connects, a bridge drops no name that it
# brought in, as the name's holders may not have stored it again yet.
sleep $((lease / 2 + 1))

# -- Cases --------------------------------------------------------------------

# A text crosses both ways; updates cross; when both write at once, both
# machines end with the text that the server took last.
crosses() {
    hold a "${prefix}x" "from a"
    expect_reads b "${prefix}x" "from a"
    on a kestrum put --update "${prefix}x" "a again"
    expect_reads b "${prefix}x" "a again"
    hold b "${prefix}y" "from b"
    expect_reads a "${prefix}y" "from b"
    on b kestrum put --update "${prefix}x" "b writes"
    expect_reads a "${prefix}x" "b writes"
    for round in 1 2 3 4 5; do
        on a kestrum put --update "${prefix}x" "a $round" &
        on b kestrum put --update "${prefix}x" "b $round"
        wait $!
    done
    key=$(text_key "${prefix}x")
    settled() {
        last=$(rcli hget "$key" t)
        reads a "${prefix}x" "$last" && reads b "${prefix}x" "$last"
    }
    wait_until 10 settled || fail "after writes at once, a reads '$(on a kestrum get -n "${prefix}x")'," \
        "b '$(on b kestrum get -n "${prefix}x")', the server '$(rcli hget "$key" t)'"
    case $(rcli hget "$key" t) in "a 5" | "b 5") ;; *) fail "the last write is not the server's text" ;; esac
}

# A text from b and a write on a cross, 50 times: a's host writes its
# answer while a's bridge is still storing b's burst, before b's text of the
# same name (bridge_churn cross-send says how). The answer is the later
# write each time, so it reaches b, and both machines and the server end on
# the last one.
crossing() {
    rounds=50
    start_on a "$work/cross.a" host cross-answer "${prefix}cross" "$rounds"
    wait_until 30 grep -q holding "$work/cross.a" || fail "the answering host did not start: $(cat "$work/cross.a")"
    start_on b "$work/cross.b" host cross-send "${prefix}cross" "$rounds"
    wait_until 300 grep -q "^sent" "$work/cross.b" || fail "the sending host did not finish: $(cat "$work/cross.b")"
    grep -q "^answered $rounds" "$work/cross.a" || fail "the answering host did not finish: $(cat "$work/cross.a")"
    lost=$(grep -c "^lost" "$work/cross.b" || true)
    [ "$lost" -eq 0 ] || fail "$lost of $rounds answers never reached b: $(grep "^lost" "$work/cross.b" | tr '\r\n' '  ')"
    expect_reads a "${prefix}cross.3" "a $rounds"
    expect_reads b "${prefix}cross.3" "a $rounds"
    [ "$(rcli hget "$(text_key "${prefix}cross.3")" t)" = "a $rounds" ] || fail "the server does not hold the last answer"
}

# Names outside the shared prefixes never reach the server or the other
# machine, though a shared one made after them crosses.
only_shared() {
    hold a "private-$tag" "stays on a"
    hold a "${prefix%.}-not-quite" "stays too"
    hold a "${prefix}after" "crosses"
    expect_reads b "${prefix}after" "crosses"
    absent b "private-$tag" || fail "a name outside the prefixes crossed"
    absent b "${prefix%.}-not-quite" || fail "a name that only starts like the prefix crossed"
    [ "$(rcli --scan --pattern "kestrum:*" | grep -c "$(hex private)")" -eq 0 ] ||
        fail "a name outside the prefixes reached the server"
}

# A name of 255 bytes and a text of every byte from 1 to 255 cross both
# ways. Natively the name has every byte too; on Windows, where names pass
# through the code page and a backslash parts the namespace, printable
# ASCII.
every_byte() {
    awk 'BEGIN { for (i = 1; i < 256; i++) printf "%c", i }' </dev/null >"$work/bytes"
    if [ "$kind_a" = native ] && [ "$kind_b" = native ]; then
        rest=$(awk 'BEGIN { for (i = 1; i < 256; i++) printf "%c", i }' </dev/null)
    else
        rest=$(awk 'BEGIN { for (i = 0; i < 300; i++) { c = 33 + i % 94; if (c != 92) printf "%c", c } }' </dev/null)
    fi
    name=$(printf '%s%s' "$prefix" "$rest" | head -c 255)
    [ "$(printf '%s' "$name" | wc -c)" -eq 255 ] || fail "the test name is not 255 bytes"
    for pair in "a b" "b a"; do
        set -- $pair
        log="$work/bytes.$1"
        input="$work/bytes" start_on "$1" "$log" kestrum put "$name" -
        wait_until 30 grep -q holding "$log" || fail "put of every byte on $1: $(cat "$log")"
        holder=$pid
        got() { on "$2" kestrum get -n "$name" >"$work/got.$2" 2>/dev/null && cmp -s "$work/bytes" "$work/got.$2"; }
        wait_until 10 got "$@" || fail "every byte from $1 did not reach $2 whole"
        kill "$holder"
        expect_absent "$2" "$name"
    done
}

# A name vanishes everywhere, well within the lease, once its only holder
# lets go: mmfdecon (a put whose input ends), kill -9 (a name that both
# machines hold: host_joins). Within half the lease, where a name
# that was not let go would stay for good (its bridge renews it): a busy
# machine holds a bridge up for seconds.
let_go() {
    soon=$((lease / 2))
    mkfifo "$work/brief.in"
    sleep 100000 >"$work/brief.in" &
    brief_input=$!
    log="$work/brief.a"
    input="$work/brief.in" start_on a "$log" kestrum put --until-eof "${prefix}brief" "brief"
    wait_until 30 grep -q holding "$log" || fail "put --until-eof did not start: $(cat "$log")"
    expect_reads b "${prefix}brief" "brief"
    kill "$brief_input"
    expect_absent b "${prefix}brief" "$soon"
    hold a "${prefix}killed" "killed"
    expect_reads b "${prefix}killed" "killed"
    kill -9 "$holder"
    expect_absent b "${prefix}killed" "$soon"
    expect_absent a "${prefix}killed" "$soon"
}

# The server paused for 3 s (CLIENT PAUSE, as before a failover), within
# the time a reply has: the bridges wait for it with everything else going
# on, so neither gives its connection up, b keeps a's name throughout, and
# a's change made during the pause reaches b once the server goes on.
paused() {
    hold a "${prefix}paused" "before"
    first=$holder
    expect_reads b "${prefix}paused" "before"
    rcli client pause 3000 >/dev/null
    ends=$(( $(date +%s) + 3 ))
    hold a "${prefix}paused" "during"
    # No command of rcli's is answered until the pause ends.
    while [ "$(date +%s)" -lt "$ends" ]; do
        text=$(on b kestrum get -n "${prefix}paused" 2>&1) || fail "b lost a's name during the pause: $text"
        sleep 0.1
    done
    expect_reads b "${prefix}paused" "during"
    for m in a b; do
        ! grep -q "connection to the server lost" "$work/bridge.$m.log" ||
            fail "the bridge on $m gave its connection up during the pause"
    done
    kill "$first" "$holder"
}

# A host on b writes into a region that b's bridge brought in: its hold is
# counted, so when the sender on a is killed, a's bridge, which holds a's
# region since b's text came, keeps it, and a reader there that looks every
# millisecond never finds it gone; once b's host lets go too, the name
# vanishes everywhere, well within the lease, as let_go's names do.
host_joins() {
    soon=$((lease / 2))
    hold a "${prefix}joined" "sent"
    sender=$holder
    expect_reads b "${prefix}joined" "sent"
    hold b "${prefix}joined" "joined"
    joiner=$holder
    expect_reads a "${prefix}joined" "joined"
    wait_until 10 holders_are "${prefix}joined" "machine-a-$tag machine-b-$tag" ||
        fail "the server does not count b's host as a holder: $(holders_of "${prefix}joined")"
    start_on a "$work/watch-joined.a" kestrum watch --interval 1 "${prefix}joined"
    watcher=$pid
    wait_until 30 grep -q joined "$work/watch-joined.a" || fail "the watch did not start: $(cat "$work/watch-joined.a")"
    kill -9 "$sender"
    wait_until 10 holders_are "${prefix}joined" "machine-b-$tag" ||
        fail "a's bridge did not let go: $(holders_of "${prefix}joined")"
    # The moment a flapping name would be gone: b's bridge hears of a's
    # release and fetches it.
    sleep 2
    kill "$watcher"
    [ "$(cat "$work/watch-joined.a")" = joined ] ||
        fail "while b's host held the name, a saw: $(cat "$work/watch-joined.a")"
    kill -9 "$joiner"
    expect_absent b "${prefix}joined" "$soon"
    expect_absent a "${prefix}joined" "$soon"
}

# Names brought in are let go of one by one: while a batch of them comes
# and goes three times, a reader on b that looks every millisecond always
# finds the names beside them that a's hosts still hold.
others_let_go() {
    start_on a "$work/kept.a" host "${prefix}kept." 50 50 kept
    wait_until 30 grep -q ready "$work/kept.a" || fail "the kept names were not written: $(cat "$work/kept.a")"
    hold a "${prefix}watched" "watched"
    wait_until 10 live b "${prefix}kept." 50 50 || fail "b has $(names_on b "${prefix}kept." 50) kept names, not 50"
    expect_reads b "${prefix}watched" "watched"
    start_on b "$work/watch.b" kestrum watch --interval 1 "${prefix}watched"
    watcher=$pid
    start_on b "$work/watch-kept.b" kestrum watch --interval 1 "${prefix}kept.49"
    kept_watcher=$pid
    wait_until 30 grep -q watched "$work/watch.b" || fail "the watch did not start: $(cat "$work/watch.b")"
    wait_until 30 grep -q kept-final "$work/watch-kept.b" || fail "the watch did not start: $(cat "$work/watch-kept.b")"
    for round in 1 2 3; do
        start_on a "$work/go.a.$round" host "${prefix}go." 20 20 "go$round"
        going=$pid
        wait_until 30 grep -q ready "$work/go.a.$round" || fail "the batch was not written: $(cat "$work/go.a.$round")"
        wait_until 10 live b "${prefix}go." 20 20 || fail "b has $(names_on b "${prefix}go." 20) of the batch, not 20"
        kill "$going"
        wait_until 10 live b "${prefix}go." 20 0 || fail "b still has $(names_on b "${prefix}go." 20) of the batch"
    done
    # Each watch saw its text and nothing else: never absent, never another.
    [ "$(cat "$work/watch.b")" = watched ] && [ "$(cat "$work/watch-kept.b")" = kept-final ] ||
        fail "names held on a changed on b while others were let go: $(cat "$work/watch.b" "$work/watch-kept.b")"
    kill "$watcher" "$kept_watcher"
}

# A bridge killed with -9: the names of its machine vanish elsewhere once
# its lease ends, which b's bridge sees at its next look; a busy machine may
# hold that look up for seconds, and a lease that is not honoured keeps the
# name for good. Started again, the bridge brings them back.
bridge_killed() {
    hold a "${prefix}orphan" "orphan"
    expect_reads b "${prefix}orphan" "orphan"
    kill -9 "$bridge_a"
    expect_absent b "${prefix}orphan" $((3 * lease))
    start_bridge a
    expect_reads b "${prefix}orphan" "orphan"
    kill "$holder"
    expect_absent b "${prefix}orphan"
}

# A host killed with -9 that made its region, and the turn table too (the
# first host on its machine, so this case comes first in its run): it had no
# file of the user's directory open by its name, which a watch of the
# directory would hear closed. Its name vanishes from b all the same, long
# before the 10 s between listings that would find it otherwise; the bound
# leaves a busy machine its hold-ups.
killed_maker() {
    hold a "${prefix}maker" "made here"
    expect_reads b "${prefix}maker" "made here"
    kill -9 "$holder"
    expect_absent b "${prefix}maker" 5
    expect_absent a "${prefix}maker" 5
}

# A host that reads names flat out, more of them than a process keeps read
# descriptors of, so that most of its reads open and close a region file:
# natively no bridge is woken by them, neither where the names are held nor
# where they are brought in. A bridge's CPU time over 5 s while the host
# reads stays under a tenth of those 5 s: a bridge woken by every close used
# nearly as much CPU time as the host, where the host gets a processor to
# itself; here it lists at most every 50 ms. (Windows tells the bridge of
# no reads: it lists on a timer whatever hosts do.)
busy_reader() {
    start_on a "$work/polled.a" host "${prefix}polled." 100 100 polled
    wait_until 30 grep -q ready "$work/polled.a" || fail "the polled names were not written: $(cat "$work/polled.a")"
    wait_until 10 live b "${prefix}polled." 100 100 || fail "b has $(names_on b "${prefix}polled." 100) polled names, not 100"
    for m in a b; do
        eval "[ \"\$kind_$m\" = native ]" || continue
        start_on "$m" "$work/poller.$m" host poll 100 "${prefix}polled."
        poller=$pid
        wait_until 30 grep -q polling "$work/poller.$m" || fail "the poller on $m did not start: $(cat "$work/poller.$m")"
        eval "bridge=\$bridge_$m"
        ticks=$(getconf CLK_TCK)
        bridge_before=$(cpu_ticks "$bridge") poller_before=$(cpu_ticks "$poller")
        sleep 5
        bridge_used=$(($(cpu_ticks "$bridge") - bridge_before)) poller_used=$(($(cpu_ticks "$poller") - poller_before))
        kill "$poller"
        [ $((bridge_used * 10)) -lt $((5 * ticks)) ] ||
            fail "the bridge on $m used $bridge_used ticks of CPU in 5 s while a host there reading flat out used $poller_used"
        [ $((poller_used * 2)) -ge $((5 * ticks)) ] ||
            echo "note: the host on $m read for only $poller_used ticks of 5 s, too few to show a bridge woken by every read"
    done
}

# Redis killed with -9 and started again, without its data and then with
# it: names still held come back everywhere, a text changed meanwhile
# crosses, and a name let go meanwhile is gone.
redis_restarted() {
    for data in without with; do
        hold a "${prefix}kept.$data" "kept"
        hold a "${prefix}gone.$data" "gone"
        gone=$holder
        expect_reads b "${prefix}kept.$data" "kept"
        expect_reads b "${prefix}gone.$data" "gone"
        [ "$data" = without ] || rcli save >/dev/null
        [ "$data" = with ] || rm -f "$work/dump.rdb"
        stop_redis
        round=$([ "$data" = without ] && echo 1 || echo 2)
        said() { [ "$(grep -c "connection to the server $2" "$work/bridge.$1.log")" -ge "$round" ]; }
        for m in a b; do
            wait_until 10 said "$m" lost || fail "the bridge on $m did not notice: $(cat "$work/bridge.$m.log")"
        done
        kill "$gone"
        on a kestrum put --update "${prefix}kept.$data" "changed meanwhile"
        start_redis "$redis_port"
        for m in a b; do
            wait_until 30 said "$m" regained || fail "the bridge on $m did not reconnect: $(cat "$work/bridge.$m.log")"
        done
        expect_reads b "${prefix}kept.$data" "changed meanwhile"
        expect_absent b "${prefix}gone.$data"
    done
    bridge_alive a
    bridge_alive b
}

# The keys of a name lost on the server, as when they end with their last
# lease, while both machines still have its text: a text written then still
# crosses, as versions never go back.
keys_lost() {
    hold a "${prefix}lost" "before"
    expect_reads b "${prefix}lost" "before"
    on a kestrum put --update "${prefix}lost" "again"
    expect_reads b "${prefix}lost" "again"
    rcli del "$(text_key "${prefix}lost")" "$(holders_key "${prefix}lost")" >/dev/null
    on a kestrum put --update "${prefix}lost" "after"
    expect_reads b "${prefix}lost" "after"
}

# 1,000 names changed at once by four processes on each machine, 25 at a
# time, each keeping its last 25, plus 10 names that a process on each
# machine writes at once: both machines end with the same names and texts,
# the kept ones with their last.
thousand_names() {
    for m in a b; do
        for k in 1 2 3 4; do
            start_on "$m" "$work/churn.$m.$k" host "${prefix}c$m$k." 120 25 "$m$k"
            start_on "$m" "$work/churn.both.$m.$k" host "${prefix}both$k." 10 10 "$m$k"
        done
    done
    for log in "$work"/churn.*; do
        wait_until 60 grep -q ready "$log" || fail "a churn host did not finish: $(cat "$log")"
    done
    state() {
        on "$1" host read 120 "${prefix}ca1." "${prefix}ca2." "${prefix}ca3." "${prefix}ca4." "${prefix}cb1." \
            "${prefix}cb2." "${prefix}cb3." "${prefix}cb4." "${prefix}both1." "${prefix}both2." "${prefix}both3." \
            "${prefix}both4." | tr -d '\r' >"$work/state.$1"
    }
    same() {
        state a && state b && cmp -s "$work/state.a" "$work/state.b" && [ "$(wc -l <"$work/state.a")" -eq 240 ]
    }
    wait_until 30 same || fail "the machines differ: $(diff "$work/state.a" "$work/state.b" | head -5)," \
        "$(wc -l <"$work/state.a") and $(wc -l <"$work/state.b") names"
    grep -v -- "-final$" "$work/state.a" && fail "a name did not end with its last text"
    [ "$(grep -c "^${prefix}c" "$work/state.a")" -eq 200 ] || fail "not every kept name is held"
}

# Garbage planted under the namespace by a hostile client: keys of other
# types, fields out of range, a text with a zero byte and one too long, a
# name outside the prefixes, malformed messages, and 300 well-formed names
# held by a machine that does not exist. The bridges live on, make nothing
# outside the prefixes, bring in at most 255 names, and still pass on the
# changes of a name they share (a full table lets no new one in).
hostile() {
    hold a "${prefix}still" "shared"
    expect_reads b "${prefix}still" "shared"
    far=$(( ($(date +%s) + 3600) * 1000 ))
    planted() { rcli zadd "$(holders_key "$1")" "$far" nobody >/dev/null; }
    rcli set "$(text_key "${prefix}g1")" "not a hash" >/dev/null
    planted "${prefix}g1"
    rcli hset "$(text_key "${prefix}g2")" v 999999999999999999999 t x c -5 m z >/dev/null
    planted "${prefix}g2"
    head -c 70000 /dev/zero | tr '\0' x | rcli -x hset "$(text_key "${prefix}g3")" t >/dev/null
    rcli hset "$(text_key "${prefix}g3")" v 5 c 100 m z >/dev/null
    planted "${prefix}g3"
    printf 'a\000b' | rcli -x hset "$(text_key "${prefix}g4")" t >/dev/null
    rcli hset "$(text_key "${prefix}g4")" v 5 c 100 m z >/dev/null
    planted "${prefix}g4"
    rcli hset "$(text_key "outside-$tag")" v 5 t evil c 100 m z >/dev/null
    planted "outside-$tag"
    rcli zadd "$(holders_key "${prefix}g5")" "$far" nobody >/dev/null
    rcli set "$(holders_key "${prefix}g5")" "not a set" >/dev/null
    for message in "$(hex "outside-$tag") z" "$(hex "${prefix}g1") z" "$(hex "${prefix}g2") z" \
        "$(hex "${prefix}g3") z" "$(hex "${prefix}g4") z" "zz z" "00 z" "nospace" "$(head -c 600 /dev/zero | tr '\0' 6) z" ""; do
        rcli publish "$changes" "$message" >/dev/null
    done
    rcli eval "
        local function hex(s) return (s:gsub('.', function(c) return string.format('%02x', string.byte(c)) end)) end
        for i = 1, 300 do
          local name = ARGV[1] .. 'h' .. i
          redis.call('HSET', 'kestrum:{' .. hex(name) .. '}:text', 'v', 1, 't', 'planted', 'c', 99999999, 'm', 'z')
          redis.call('ZADD', 'kestrum:{' .. hex(name) .. '}:holders', ARGV[2], 'nobody')
          redis.call('PUBLISH', 'kestrum:changes', hex(name) .. ' z')
        end" 0 "$prefix" "$far" >/dev/null
    on a kestrum put --update "${prefix}still" "still shared"
    expect_reads b "${prefix}still" "still shared"
    for m in a b; do
        bridge_alive "$m"
        for bad in g1 g2 g3 g4 g5; do absent "$m" "${prefix}$bad" || fail "$m made ${prefix}$bad from garbage"; done
        absent "$m" "outside-$tag" || fail "$m made a name outside the prefixes"
        count=$(names_on "$m" "${prefix}h" 301)
        [ "$count" -gt 0 ] && [ "$count" -le 255 ] || fail "$m holds $count planted names"
    done
    reads b "${prefix}h1" planted || [ "$(names_on b "${prefix}h" 301)" -ge 250 ] ||
        fail "a well-formed planted name was not brought in"
}

# Redis ACL login with the password from a file: a user kept to the
# namespace's keys and channel shares; a wrong password is refused with a
# message and exit status 1; the password is never shown.
login() {
    password="pass word $tag"
    rcli acl setuser "bridge-$tag" on ">$password" "~kestrum:*" "&kestrum:*" +@all >/dev/null
    (umask 077 && printf '%s\n' "$password" >"$work/password" && printf 'wrong\n' >"$work/wrong")
    # One bridge a machine: b's makes way for those that log in.
    kill "$bridge_b"
    wait_until 30 exited "$bridge_b" || fail "the bridge on b did not stop"
    status=0
    on b kestrum bridge --server "redis://127.0.0.1:$redis_port" --share "$prefix" --user "bridge-$tag" \
        --password-file "$work/wrong" >"$work/refused" 2>&1 || status=$?
    [ "$status" -eq 1 ] || fail "a refused login exited $status: $(cat "$work/refused")"
    grep -q "the server refused the login" "$work/refused" || fail "a refused login said: $(cat "$work/refused")"
    log="$work/bridge.b.log"
    start_on b "$log" kestrum bridge --server "redis://127.0.0.1:$redis_port" --share "$prefix" \
        --machine "machine-b-$tag" --user "bridge-$tag" --password-file "$work/password"
    bridge_b=$pid
    wait_until 60 grep -q "connected to the server" "$log" || fail "the login was not taken: $(cat "$log")"
    hold a "${prefix}login" "logged in"
    expect_reads b "${prefix}login" "logged in"
    ! grep -q "$password" "$work/bridge.b.log" "$work/refused" || fail "the password was shown"
}

# A second bridge on a machine exits 1 at once, saying why, and never
# reaches the server. Two would each take the other's hold of a region for a
# host's and keep it for good: with one, a name vanishes everywhere once its
# host ends.
one_per_machine() {
    for m in a b; do
        second="machine-second-$m-$tag"
        start_on "$m" "$work/second.$m" kestrum bridge --server "redis://127.0.0.1:$redis_port" --share "$prefix" \
            --machine "$second" --lease "$lease"
        wait_until 60 exited "$pid" ||
            { stop "$pid"; fail "a second bridge on $m did not exit: $(cat "$work/second.$m")"; }
        exit_status "$pid"
        [ "$status" -eq 1 ] || fail "a second bridge on $m exited $status: $(cat "$work/second.$m")"
        grep -q "another bridge already serves this machine's regions" "$work/second.$m" ||
            fail "a second bridge on $m said: $(cat "$work/second.$m")"
        [ "$(rcli exists "$(machine_key "$second")")" -eq 0 ] || fail "a second bridge on $m claimed its machine id"
    done
    hold a "${prefix}one" "one bridge"
    expect_reads b "${prefix}one" "one bridge"
    kill "$holder"
    expect_absent b "${prefix}one"
    expect_absent a "${prefix}one"
}

# Each bridge claims its machine id on the server, with a token of its own
# and a lease. A bridge on b given a's id waits out a lease for that claim,
# then exits 1 saying why, having stored nothing, while a's goes on. A bridge
# killed with -9 leaves a claim that ends with its lease: one started in its
# place waits for that, then connects.
machine_claimed() {
    claim=$(machine_key "machine-a-$tag")
    token=$(rcli get "$claim")
    [ "${#token}" -eq 32 ] || fail "a's bridge holds no claim of its machine id: '$token'"
    left=$(rcli pttl "$claim")
    [ "$left" -gt 0 ] && [ "$left" -le $((lease * 1000)) ] || fail "a's claim has $left ms left"
    hold a "${prefix}claimed" "a's"
    expect_reads b "${prefix}claimed" "a's"
    kill "$bridge_b"
    wait_until 30 exited "$bridge_b" || fail "the bridge on b did not stop"
    hold b "${prefix}twin" "b's"
    start_on b "$work/twin.b" kestrum bridge --server "redis://127.0.0.1:$redis_port" --share "$prefix" \
        --machine "machine-a-$tag" --lease "$lease"
    twin=$pid
    wait_until $((3 * lease)) exited "$twin" ||
        { stop "$twin"; fail "a bridge given a's id did not exit: $(cat "$work/twin.b")"; }
    exit_status "$twin"
    [ "$status" -eq 1 ] || fail "a bridge given a's id exited $status: $(cat "$work/twin.b")"
    grep -q "is claimed by another bridge: waiting" "$work/twin.b" &&
        grep -q "in use by another live bridge" "$work/twin.b" || fail "a bridge given a's id said: $(cat "$work/twin.b")"
    [ "$(rcli get "$claim")" = "$token" ] || fail "a's claim changed hands"
    [ "$(rcli exists "$(text_key "${prefix}twin")")" -eq 0 ] || fail "a bridge given a's id stored b's name"
    bridge_alive a
    reads a "${prefix}claimed" "a's" || fail "a's name changed on a"
    start_bridge b
    expect_reads a "${prefix}twin" "b's"
    kill -9 "$bridge_a"
    wait_until 10 exited "$bridge_a" || fail "the bridge on a did not die"
    start_bridge a
    grep -q "is claimed by another bridge: waiting" "$work/bridge.a.log" ||
        fail "a bridge started within a killed one's lease did not wait for its claim: $(cat "$work/bridge.a.log")"
    [ "$(rcli get "$claim")" != "$token" ] || fail "the bridge started again took the killed one's token"
    expect_reads b "${prefix}claimed" "a's"
}

# --most-held takes 1 to 100000 regions; natively a bridge whose hard limit
# of open files is too low for that many exits 1, saying so.
most_held_bounds() {
    for bad in 0 100001 -1 x ""; do
        status=0
        on a kestrum bridge --server "redis://127.0.0.1:$redis_port" --share "$prefix" --most-held "$bad" \
            >"$work/bad" 2>&1 || status=$?
        [ "$status" -eq 2 ] && grep -q -- "--most-held must be" "$work/bad" ||
            fail "--most-held '$bad' exited $status: $(cat "$work/bad")"
    done
    [ "$kind_a" = native ] || return 0
    status=0
    (
        ulimit -n 1000
        on a kestrum bridge --server "redis://127.0.0.1:$redis_port" --share "$prefix" --most-held 5000
    ) >"$work/few" 2>&1 || status=$?
    [ "$status" -eq 1 ] && grep -q "takes 5256 open files, and this process may have 1000" "$work/few" ||
        fail "a bridge without room for its regions exited $status: $(cat "$work/few")"
}

# Many names held on a ($many), by hosts of 250 each (a process holds at
# most 256), all cross to b, whose bridge is let hold as many (--most-held),
# and all vanish from b once their hosts end.
many_names() {
    hosts=""
    prefixes=""
    for k in $(seq 1 $((many / 250))); do
        start_on a "$work/many.$k" host "${prefix}m$k." 250 250 "m$k"
        hosts="$hosts $pid"
        prefixes="$prefixes ${prefix}m$k."
    done
    for k in $(seq 1 $((many / 250))); do
        wait_until 60 grep -q ready "$work/many.$k" || fail "a host did not finish: $(cat "$work/many.$k")"
    done
    final_on_b() { on b host read 250 $prefixes | tr -d '\r' | grep -c -- '-final$' || true; }
    all_final() { [ "$(final_on_b)" -eq "$many" ]; }
    wait_until 120 all_final || fail "b reads $(final_on_b) of the $many names with their last texts"
    kill $hosts
    none_left() { [ "$(on b host read 250 $prefixes | wc -l)" -eq 0 ]; }
    wait_until 60 none_left || fail "b still reads $(on b host read 250 $prefixes | wc -l) of the names"
}

# A server that takes each connection and then answers garbage, refuses the
# scripts, or garbles what follows them: the bridge waits longer and longer
# between attempts, also across connects that succeeded, from 0.1 s to 2 s
# with jitter. Waits that start again at every connect make 100 attempts in
# 10 s; these make 10 on average, and more than 50 with a chance below one
# in ten million. An attempt is two connections (commands and messages).
backoff() {
    # One bridge to a machine: the machines' own bridges make way, and the
    # hostile servers are tried two at a time, one on each machine.
    stop_bridge a
    stop_bridge b
    for round in "garbage:a refuses:b" "garbles:a"; do
        for run in $round; do
            mode=${run%:*}
            hostile_server "$mode" "$work/hostile.$mode"
            hostile_bridge "${run#*:}" "$work/hostile-bridge.$mode" "$hostile_port"
            eval "hostile_bridge_$mode=\$pid"
        done
        sleep 11
        for run in $round; do
            mode=${run%:*}
            eval "kill \$hostile_bridge_$mode"
            eval "wait \$hostile_bridge_$mode" 2>/dev/null || true
            attempts=$(awk '$2 == "conn" && NF == 3 { if (!first) first = $1; if ($1 < first + 10) n++ }
                            END { print int((n + 1) / 2) }' "$work/hostile.$mode")
            [ "$attempts" -ge 3 ] ||
                fail "against a server that $mode, the bridge tried $attempts times in 10 s: $(tail -5 "$work/hostile-bridge.$mode")"
            [ "$attempts" -le 50 ] ||
                fail "against a server that $mode, the bridge tried $attempts times in 10 s: $(tail -5 "$work/hostile-bridge.$mode")"
        done
    done
    start_bridge a
    start_bridge b
}

# A server whose SCAN and SSCAN cursors never end, answering at once and then
# 50 ms late: a resync stops after its most rounds (200) or a quarter of the
# lease (15 rounds of 50 ms with a 3 s lease), empty rounds counted, and the
# loop goes on to renew the lease of a name held here.
endless_scan() {
    stop_bridge a
    hold a "${prefix}hostile.held" "held"
    held=$holder
    # The longest run of scans in a row, once a renewal came after one.
    renewed_after_scan() {
        awk '$4 ~ /SCAN$/ { scanned = 1 } $4 == "EVALSHA" && scanned { found = 1 } END { exit !found }' "$1"
    }
    longest_run() {
        awk '$4 ~ /SCAN$/ { run++; if (run > most) most = run; next } NF >= 4 { run = 0 } END { print most + 0 }' "$1"
    }
    for pair in "0 200" "0.05 30"; do
        set -- $pair
        scans="$work/endless.$1"
        hostile_server endless "$scans" "$1"
        hostile_bridge a "$work/endless-bridge.$1" "$hostile_port" --lease 3
        bridge=$pid
        wait_until 30 renewed_after_scan "$scans" ||
            fail "the bridge went on scanning a cursor that never ends ($(longest_run "$scans") rounds, $1 s each)"
        kill "$bridge"
        wait "$bridge" 2>/dev/null || true
        [ "$(longest_run "$scans")" -le "$2" ] ||
            fail "a resync took $(longest_run "$scans") rounds of $1 s each, more than $2"
    done
    kill "$held"
    start_bridge a
}

# The names are found through the set of the namespace's names, not a scan
# of the server's keyspace, whatever other keys it holds: a bridge started
# again finds the names held elsewhere with SSCAN alone. A name let go
# leaves the set; a member whose keys are gone (they expired with their
# lease) is removed by the fetch that finds nothing; members that are no
# shared name are passed over.
names_set() {
    rcli eval "for i = 1, 200000 do redis.call('SET', 'other:' .. i, 'x') end" 0 >/dev/null
    is_member() { [ "$(rcli sismember "$names" "$(hex "$1")")" = "$2" ]; }
    hold a "${prefix}listed" "listed"
    listed=$holder
    expect_reads b "${prefix}listed" "listed"
    is_member "${prefix}listed" 1 || fail "a held name is not in the set of names"
    rcli sadd "$names" "$(hex "${prefix}stale")" zz "$(hex "outside-$tag")" >/dev/null
    rcli config resetstat >/dev/null
    stop_bridge b
    start_bridge b
    expect_reads b "${prefix}listed" "listed"
    stats=$(rcli info commandstats)
    ! printf '%s\n' "$stats" | grep -q '^cmdstat_scan:' || fail "a bridge scanned the keyspace: $stats"
    printf '%s\n' "$stats" | grep -q '^cmdstat_sscan:' || fail "the bridge did not read the set of names: $stats"
    wait_until 10 is_member "${prefix}stale" 0 || fail "a member with no keys stayed in the set"
    kill "$listed"
    expect_absent b "${prefix}listed"
    wait_until 10 is_member "${prefix}listed" 0 || fail "a name let go stayed in the set"
}

# A text that outgrows what crosses (65,535 bytes) is let go of on the other
# machines, and said once; short again, it crosses again; long again, it is
# let go of again, and said again.
outgrown() {
    name="${prefix}grows"
    log="$work/put.grows"
    start_on a "$log" kestrum put --size 70001 "$name" "short"
    holder=$pid
    wait_until 30 grep -q holding "$log" || fail "put of $name did not start: $(cat "$log")"
    expect_reads b "$name" "short"
    long() { head -c 70000 /dev/zero | tr '\0' "$1" | on a kestrum put --update "$name" -; }
    long x
    expect_absent b "$name"
    long y
    on a kestrum put --update "$name" "short again"
    expect_reads b "$name" "short again"
    long z
    expect_absent b "$name"
    [ "$(grep -c "longer than 65535" "$work/bridge.a.log")" -eq 2 ] ||
        fail "the bridge said $(grep -c "longer than 65535" "$work/bridge.a.log") times that a text grew too long, not 2"
    kill "$holder"
}

# A bridge cut off from the server (its proxy stopped: nothing is closed,
# and every reply waits out its 2 s deadline) lets go of the names it
# brought in within the lease of the last call that the server answered,
# plus one reply's deadline for the call under way, not a lease after it
# noticed the loss (6 s later here). Its last renewal is read from the
# server, where its lease on a name of its own ends three quarters of a
# lease after it; 2.5 s more is left for the bridge's tick and this poll.
cut_off() {
    cut_lease=16
    python3 "$tests/stoppable_proxy.py" "$redis_port" "$work/proxy" &
    proxy=$!
    started="$started $proxy"
    wait_until 10 test -s "$work/proxy" || fail "the proxy did not start"
    stop_bridge a
    log="$work/bridge.a.log"
    start_on a "$log" kestrum bridge --server "redis://127.0.0.1:$(cat "$work/proxy")" --share "$prefix" \
        --machine "machine-a-$tag" --lease "$cut_lease"
    bridge_a=$pid
    wait_until 60 grep -q "connected to the server" "$log" || fail "the bridge did not connect: $(cat "$log")"
    hold a "${prefix}near" "near"
    hold b "${prefix}far" "far"
    expect_reads a "${prefix}far" "far"
    wait_until 10 holders_are "${prefix}near" "machine-a-$tag" || fail "a did not store its name"
    kill -STOP "$proxy"
    sleep 0.5
    renewed=$(( $(rcli zscore "$(holders_key "${prefix}near")" "machine-a-$tag" | cut -d. -f1) - cut_lease * 750 ))
    deadline=$((renewed + cut_lease * 1000 + 2000 + 2500))
    gone_in_time() {
        absent a "${prefix}far" && return 0
        [ "$(server_ms)" -lt "$deadline" ] ||
            fail "a kept a name brought in $(( $(server_ms) - renewed )) ms after its last renewal"
        return 1
    }
    wait_until 60 gone_in_time || fail "a kept a name brought in while cut off"
    kill -CONT "$proxy" || fail "the proxy ended while it was stopped"
    expect_reads a "${prefix}far" "far"
}

# The least a bridge's user needs (docs/bridge.md, "Security"): the ACL
# given there, taken from the docs, lets both bridges carry a text and let
# it go, and refuses that user a flush, a reconfiguration, and any key or
# scan outside the namespace. A password file that other users may read is
# refused (natively, where a mode says so), and a server that wants a login
# when none was given ends the bridge with its words.
least_privilege() {
    # One server's rules (the docs give a Cluster's too, with cluster|slots).
    rules=$(sed -n '/cluster|slots/!s/^ *ACL SETUSER bridge on >PASSWORD \(.*\)$/\1/p' "$tests/../docs/bridge.md")
    [ -n "$rules" ] || fail "docs/bridge.md gives no ACL for the bridge"
    user="least-$tag" password="least $tag"
    # The rules are words of their own, split as the docs give them.
    rcli acl setuser "$user" on ">$password" $rules >/dev/null
    (umask 077 && printf '%s\n' "$password" >"$work/least")
    for m in a b; do stop_bridge "$m"; done
    for m in a b; do
        bridge_up "$m" --share "$prefix" --machine "machine-$m-$tag" --lease "$lease" --user "$user" \
            --password-file "$work/least"
    done
    hold a "${prefix}least" "least"
    expect_reads b "${prefix}least" "least"
    kill "$holder"
    expect_absent b "${prefix}least"
    ! grep -q "refused" "$work/bridge.a.log" "$work/bridge.b.log" ||
        fail "the server refused the bridge's user: $(grep refused "$work/bridge.a.log" "$work/bridge.b.log")"
    rcli set "other-$tag" x >/dev/null
    # Each command is split into its words, and none is a pattern of files.
    set -f
    for command in "flushall" "config set maxmemory 1" "get other-$tag" "scan 0" "keys *" "sscan other-$tag 0" \
        "subscribe other-$tag"; do
        said=$(REDISCLI_AUTH="$password" timeout 5 redis-cli --user "$user" -p "$redis_port" $command 2>&1)
        case $said in *NOPERM*) ;; *) fail "the bridge's user may run '$command': $said" ;; esac
    done
    set +f
    [ "$(rcli get "other-$tag")" = x ] || fail "a key outside the namespace changed"
    for m in a b; do stop_bridge "$m"; done
    # Without the channel, the subscription is refused, and said at once.
    rcli acl setuser "$user-deaf" on ">$password" $(printf '%s' "$rules" | sed 's/&[^ ]*//') >/dev/null
    start_on a "$work/deaf" kestrum bridge --server "redis://127.0.0.1:$redis_port" --share "$prefix" \
        --machine "machine-a-$tag" --user "$user-deaf" --password-file "$work/least"
    deaf=$pid
    wait_until 10 grep -q "the server refused the subscription" "$work/deaf" ||
        fail "a refused subscription was not said: $(cat "$work/deaf")"
    kill "$deaf"
    wait "$deaf" 2>/dev/null || true
    if [ "$kind_a" = native ]; then
        chmod 644 "$work/least"
        start_on a "$work/open" kestrum bridge --server "redis://127.0.0.1:$redis_port" --share "$prefix" \
            --machine "machine-a-$tag" --user "$user" --password-file "$work/least"
        wait_until 10 exited "$pid" || { kill "$pid"; fail "a password file others can read was taken: $(cat "$work/open")"; }
        exit_status "$pid"
        [ "$status" -eq 2 ] && grep -q "may be read or written by other users" "$work/open" ||
            fail "a password file others can read exited $status: $(cat "$work/open")"
    fi
    rcli acl setuser default resetpass ">$password" >/dev/null
    start_on a "$work/noauth" kestrum bridge --server "redis://127.0.0.1:$redis_port" --share "$prefix" \
        --machine "machine-a-$tag"
    noauth=$pid
    ended=yes
    wait_until 20 exited "$noauth" || ended=no
    REDISCLI_AUTH="$password" redis-cli -p "$redis_port" acl setuser default nopass >/dev/null
    [ "$ended" = yes ] || { kill "$noauth"; fail "a bridge without a login to a server that wants one kept trying: $(cat "$work/noauth")"; }
    exit_status "$noauth"
    [ "$status" -eq 1 ] && grep -q "NOAUTH" "$work/noauth" ||
        fail "a bridge without a login to a server that wants one exited $status: $(cat "$work/noauth")"
    for m in a b; do start_bridge "$m"; done
}

# The most names a bridge brings in is the user's: with --most-held 1000,
# 1,000 names held on a (4 hosts of 250, as a process holds at most 256
# regions) are all brought in on b, past the default of 255; started again
# with --most-held 100, b brings in 100 of them, and says once that it holds
# its most. (10,000 names came across in 3 s on an idle machine, but on one
# loaded by other suites a bridge that makes, maps and locks each region it
# brings in took minutes, and a Windows bridge lists every region of its
# machine every 100 ms.)
many_held() {
    hosts=4
    prefixes=""
    for k in $(seq 1 "$hosts"); do
        start_on a "$work/many.$k" host "${prefix}many$k." 250 250 "many$k"
        prefixes="$prefixes ${prefix}many$k."
    done
    for k in $(seq 1 "$hosts"); do
        wait_until 60 grep -q ready "$work/many.$k" || fail "a host of many names did not start: $(cat "$work/many.$k")"
    done
    held_on_b() { [ "$(on b host read 250 $prefixes | wc -l)" -eq "$1" ]; }
    for most in $((hosts * 250)) 100; do
        stop_bridge b
        bridge_up b --share "$prefix" --machine "machine-b-$tag" --lease "$lease" --most-held "$most"
        wait_until 60 held_on_b "$most" ||
            fail "with --most-held $most, b holds $(on b host read 250 $prefixes | wc -l) of $((hosts * 250)) names"
    done
    sleep 1
    held_on_b 100 || fail "b holds $(on b host read 250 $prefixes | wc -l) names, not its most of 100"
    [ "$(grep -c "already holds 100 names" "$work/bridge.b.log")" -eq 1 ] ||
        fail "b did not say once that it holds its most: $(grep -c "already holds" "$work/bridge.b.log") times"
}

for case in $cases; do
    echo "== $case"
    "$case"
    bridge_alive a
    bridge_alive b
done
echo "passed: $cases"
