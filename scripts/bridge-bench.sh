#!/bin/sh
# The bridge's figures: the time from mmfwrite on machine A until mmfread on
# machine B returns that text (1 name and 100 names, each written 100 times
# a second), the updates a second through one pair of bridges, and the
# bridges' CPU use with 100 names held and none changing, and while a host
# reads them flat out; natively between two mount namespaces (needs root)
# and under Wine between two prefixes, through a redis-server of its own on
# loopback. Beside them, the raw
# calls they are made of, on the same server in the same run: a SET round
# trip over one connection, and SETs a second over one pipelined connection.
# With --tls (native only, as Windows builds speak no TLS), the server takes
# TLS alone, with a certificate made for the run, the bridges and
# redis-benchmark speak TLS to it, and the cost of a connect is measured
# beside: the link's, plain and over TLS, and the raw calls of a plain one
# (bench/connect_bench.cpp), on a server that takes both. The server's
# pauses are then not measured.
#   sh scripts/bridge-bench.sh [--tls] [native] [win32] [cluster]
# `cluster` measures the updates a second of the native bridges through a
# Redis Cluster of three masters beside those through one server, in one run:
# 100 names and 250 names written as fast as a host writes.
set -eu
cd "$(dirname "$0")/.."
. scripts/setup.sh
tls=""
if [ "${1:-}" = --tls ]; then
    tls=yes
    shift
fi
builds=${*:-native win32}
[ -z "$tls" ] || builds=${*:-native}
. scripts/bridge-machines.sh
bridge_tls=""
if [ -n "$tls" ]; then
    case " $builds " in *" win32 "* | *" win64 "*) fail "--tls: Windows builds speak no TLS" ;; esac
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench \
        -addext "subjectAltName=IP:127.0.0.1" -keyout "$work/server.key" -out "$work/server.crt" 2>"$work/openssl.err" ||
        fail "no certificate: $(cat "$work/openssl.err")"
    redis_tls="--tls-cert-file $work/server.crt --tls-key-file $work/server.key --tls-ca-cert-file $work/server.crt"
    redis_tls="$redis_tls --tls-auth-clients no"
    redis_cli_tls="--tls --cacert $work/server.crt"
    bridge_tls="--tls --tls-ca-file $work/server.crt"
fi

seconds=5
stage() { echo "bridge-bench.sh: $*" >&2; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rows=""
row() { rows="$rows$(printf '%-6s %-44s %9s %9s   %s' "$@")
"; }

# updates SERVER NAMES: the stores a second that the bridges made of NAMES
# names written flat out on A for $seconds s, counted by the server (every
# store and release publishes once): through one server (SERVER single) or
# the cluster (SERVER cluster, SPUBLISH summed over the masters).
updates() {
    if [ "$1" = single ]; then
        counted() { rcli info commandstats | sed -n 's/^cmdstat_publish:calls=\([0-9]*\),.*/\1/p'; }
    else
        counted() {
            for port in $cluster_ports; do
                redis-cli -p "$port" info commandstats | sed -n 's/^cmdstat_spublish:calls=\([0-9]*\),.*/\1/p'
            done | awk '{ n += $1 } END { print n + 0 }'
        }
    fi
    prefix="bench.$1.$2."
    start_on b "$work/read" host read "$prefix" "$2" 5 $((seconds + 20))
    reader=$pid
    sleep 1
    before=$(counted)
    start_on a "$work/write" host write "$prefix" "$2" 0 "$seconds"
    writer=$pid
    wait "$reader"
    for wait in $(seq 100); do grep -q '^wrote' "$work/write" && break; sleep 0.1; done
    stored=$(($(counted) - ${before:-0}))
    kill "$writer" 2>/dev/null || true
    set -- "$1" "$2" $(cat "$work/read")
    row native "updates, $2 names, $1" "$(awk -v n="$stored" -v s="$seconds" 'BEGIN { printf "%d/s", n / s }')" "" \
        "$stored stores in $seconds s; all last texts on B after $6 ms"
}

if [ "$builds" = cluster ]; then
    cmake --preset native >/dev/null
    cmake --build --preset native -j "$(nproc)" --target kestrum_cli bridge_bench >/dev/null
    machine="native:$PWD/build/native/kestrum:$PWD/build/native/bridge_bench"
    for server in single cluster; do
        stage "updates a second through $server ..."
        machines_up "$machine" "$machine"
        bridge_server=""
        if [ "$server" = cluster ]; then start_cluster 3 0; fi
        bridges_up bench --most-held 2000
        updates "$server" 100
        updates "$server" 250
        machines_down
    done
    echo
    printf '%-6s %-44s %9s %9s   %s\n' build case figure "" "what"
    printf '%s' "$rows"
    exit 0
fi

for build in $builds; do
    stage "building $build ..."
    cmake --preset "$build" >/dev/null
    cmake --build --preset "$build" -j "$(nproc)" --target kestrum_cli bridge_bench ${tls:+connect_bench} >/dev/null
    stage "$build: starting two machines, a redis-server and two bridges ..."
    if [ "$build" = native ]; then
        machine="native:$PWD/build/native/kestrum:$PWD/build/native/bridge_bench"
        machines_up "$machine" "$machine"
        watched=100
    else
        machine="wine:$PWD/build/$build/wine-run.sh:$PWD/build/$build/kestrum.exe:$PWD/build/$build/bridge_bench.exe"
        # Machine b's prefix is kept in the build folder.
        machines_up "$machine:-" "$machine:$PWD/build/$build/wineprefix-bridge"
        # A read under Wine is a few round trips to the wineserver, a few
        # tenths of a millisecond: a reader that went round 100 names would
        # add its own 20 ms, so it follows 5 of them.
        watched=5
    fi
    bridges_up bench $bridge_tls

    # raw ARGS...: redis-benchmark's summary line of SETs on this server.
    raw() {
        redis-benchmark -p "$redis_port" ${redis_cli_tls:-} -t set -c 1 -q "$@" 2>/dev/null | tr '\r' '\n' |
            grep '^SET: [0-9]' | tail -n 1
    }
    stage "$build: the raw SETs of redis-benchmark ..."
    set -- $(raw -n 20000)
    row "$build" "raw: SET round trip, one connection" "${6#p50=} ms" "" "median of 20000 (redis-benchmark)"
    set -- $(raw -n 500000 -P 100)
    row "$build" "raw: SETs through one connection" "${2%.*}/s" "" "pipelines of 100 (redis-benchmark)"

    # The texts the server has sent out since it started: one PUBLISH for
    # every store and every release.
    published() { rcli info commandstats | sed -n 's/^cmdstat_publish:calls=\([0-9]*\),.*/\1/p'; }

    # latency NAMES WATCHED HZ: the reader's figures for one run, in
    # $work/read, and the stores that went through the server meanwhile, in
    # $work/stored (no name is let go until the run ends).
    latency() {
        prefix="bench.$1.$3."
        start_on b "$work/read" host read "$prefix" "$1" "$2" $((seconds + 10))
        reader=$pid
        sleep 1
        before=$(published)
        start_on a "$work/write" host write "$prefix" "$1" "$3" "$seconds"
        writer=$pid
        wait "$reader"
        for wait in $(seq 100); do grep -q '^wrote' "$work/write" && break; sleep 0.1; done
        echo $(($(published) - ${before:-0})) >"$work/stored"
        kill "$writer"
    }
    stage "$build: 1 name at 100 Hz for $seconds s ..."
    latency 1 1 100
    set -- $(cat "$work/read")
    row "$build" "mmfwrite on A to mmfread on B, 1 name" "$2 ms" "$3 ms" "median, 99th percentile of $1 at 100 Hz"
    stage "$build: 100 names at 100 Hz each for $seconds s ..."
    latency 100 "$watched" 100
    set -- $(cat "$work/read")
    row "$build" "mmfwrite on A to mmfread on B, 100 names" "$2 ms" "$3 ms" "median, 99th percentile of $1 ($watched names read) at 100 Hz each"
    stage "$build: 100 names as fast as the host writes for $seconds s ..."
    latency 100 "$watched" 0
    set -- $(cat "$work/read")
    written=$(sed -n 's/^wrote \([0-9]*\) texts.*/\1/p' "$work/write" | tail -n 1 | tr -cd 0-9)
    stored=$(tr -cd 0-9 <"$work/stored")
    if [ "$4" -gt 0 ] && [ -n "$written" ] && [ -n "$stored" ]; then
        row "$build" "updates through one pair of bridges" "$(awk -v n="$stored" -v s="$seconds" 'BEGIN { printf "%d/s", n / s }')" "" \
            "$stored stores of 100 names in $seconds s (the host wrote $written, coalesced); all last texts on B"
    else
        row "$build" "updates through one pair of bridges" "-" "" "no figure: the writer said '$(cat "$work/write")'"
    fi

    # Idle: 100 names held on A, brought in on B, none changing.
    stage "$build: the bridges' CPU at idle over 10 s ..."
    start_on a "$work/idle" host write bench.idle. 100 1 1
    holder=$pid
    sleep 3
    before_a=$(cpu_ticks "$bridge_a") before_b=$(cpu_ticks "$bridge_b")
    sleep 10
    after_a=$(cpu_ticks "$bridge_a") after_b=$(cpu_ticks "$bridge_b")
    ticks=$(getconf CLK_TCK)
    percent() { awk -v t="$1" -v hz="$ticks" 'BEGIN { printf "%.2f%%", t / hz / 10 * 100 }'; }
    row "$build" "bridge CPU at idle, 100 names held on A" "$(percent $((after_a - before_a)))" "" "of one CPU, over 10 s"
    row "$build" "bridge CPU at idle, 100 names brought in on B" "$(percent $((after_b - before_b)))" "" "of one CPU, over 10 s"
    kill "$holder"

    # A host reading flat out, 100 names held on A and written once a
    # second: the bridge of the reader's machine must not be woken by reads.
    start_on a "$work/polled" host write bench.polled. 100 1 60
    holder=$pid
    sleep 3
    for m in a b; do
        eval "bridge=\$bridge_$m"
        stage "$build: the bridge's CPU on $m while a host there reads 100 names flat out for 10 s ..."
        before=$(cpu_ticks "$bridge")
        start_on "$m" "$work/poller" host read bench.polled. 100 100 10
        wait "$pid"
        after=$(cpu_ticks "$bridge")
        what=$([ "$m" = a ] && echo "held on A, read on A" || echo "brought in on B, read on B")
        row "$build" "bridge CPU, a host reading 100 names flat out" "$(percent $((after - before)))" "" "of one CPU, over 10 s; $what"
    done
    kill "$holder"

    if [ -n "$tls" ]; then
        # A server of its own that takes plain TCP and TLS, on free ports.
        stage "$build: 1000 connects each way ..."
        for try in 1 2 3 4 5; do
            plain=$(shuf -i 20000-40000 -n 1) secure=$(shuf -i 40001-60000 -n 1)
            redis-server --port "$plain" --tls-port "$secure" $redis_tls --bind 127.0.0.1 --dir "$work" --save '' \
                --appendonly no >"$work/both.log" 2>&1 &
            both=$!
            wait_until 10 sh -c "redis-cli -p $plain ping 2>/dev/null | grep -q PONG" && break
            stop "$both"
        done
        set -- $(build/native/connect_bench "$plain" "$secure" "$work/server.crt" 1000 | tr '\n' ' ')
        stop "$both"
        wait "$both" 2>/dev/null || true
        row "$build" "raw: connect and PING, plain TCP" "$2 ms" "$3 ms" "median, 99th percentile of 1000"
        row "$build" "the link's connect and PING, plain TCP" "$5 ms" "$6 ms" "median, 99th percentile of 1000"
        row "$build" "the link's connect and PING, TLS" "$8 ms" "$9 ms" "median, 99th percentile of 1000 (TLS 1.3, P-256)"
        machines_down
        continue
    fi

    # The server paused for 3 s (CLIENT PAUSE) while a host on A writes: the
    # time from the pause's end (when the server answers a command sent
    # during it) until the server publishes A's store, seen by a subscriber
    # of the changes channel, in 5 pauses; below 0 where the store came
    # first. The bridges run
    # with a lease of 12 s here: a pause as long as the default lease of 3 s
    # is, to a bridge, a cut of as long, after which it lets go of what it
    # brought in (docs/bridge.md).
    stage "$build: 5 pauses of the server of 3 s each, a change on A during each ..."
    for m in a b; do eval "kill \$bridge_$m; wait \$bridge_$m" || true; done
    bridges_up bench --lease 12
    sleep 7
    : >"$work/pauses"
    for pause in 1 2 3 4 5; do
        name="bench.paused.$pause"
        python3 - "$redis_port" "$(printf '%s' "$name" | od -An -tx1 | tr -d ' \n')" "$work/paused" >>"$work/pauses" <<'PYTHON' &
import select, socket, sys, time
port, hex_name, said = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3]
listener, pauser = socket.create_connection(("127.0.0.1", port)), socket.create_connection(("127.0.0.1", port))
listener.sendall(b"SUBSCRIBE kestrum:changes\r\n")
listener.recv(4096)
pauser.sendall(b"CLIENT PAUSE 3000\r\n")
pauser.recv(4096)
# The server goes on at its first look after the 3 s (its clock ticks 10
# times a second): the reply to a PING sent now tells when.
pauser.sendall(b"PING\r\n")
open(said, "w").write("paused\n")
seen, resumed, stored = b"", None, None
while resumed is None or stored is None:
    for ready in select.select([listener, pauser], [], [], 10)[0]:
        if ready is pauser and resumed is None and pauser.recv(64):
            resumed = time.monotonic()
        if ready is listener:
            seen += listener.recv(65536)
            if stored is None and hex_name in seen:
                stored = time.monotonic()
print("%.3f" % ((stored - resumed) * 1000))
PYTHON
        listener=$!
        for wait in $(seq 100); do [ -s "$work/paused" ] && break; sleep 0.05; done
        sleep 1
        start_on a "$work/paused.put" kestrum put "$name" "written during the pause"
        wait "$listener" || true
        kill "$pid"
        rm -f "$work/paused"
    done
    set -- $(sort -n "$work/pauses")
    if [ $# -eq 5 ]; then
        row "$build" "a change stored after the server's pause" "$3 ms" "$5 ms" "median, most of 5 pauses of 3 s, from the pause's end"
    else
        row "$build" "a change stored after the server's pause" "-" "" "no figure: $(cat "$work/pauses")"
    fi
    machines_down
done

echo
printf '%-6s %-44s %9s %9s   %s\n' build case figure "" "what"
printf '%s' "$rows"
