# Sourced by scripts/bridge-demo.sh, scripts/bridge-bench.sh and
# tests/check_bridge.sh: two "machines" on this host, a and b, and a
# redis-server of their own on a free loopback port. A native machine is a
# mount namespace with a private /dev/shm (needs root); a Windows machine is
# a Wine prefix, with its own wineserver and so its own regions.
#   machines_up MACHINE-A MACHINE-B; machines_down
#   MACHINE: native:TOOL:HOST or wine:WINE-RUN:TOOL:HOST:PREFIX, TOOL the
#   kestrum command and HOST a host program of that build, PREFIX "-" for
#   the build's own Wine prefix
#   on M kestrum|host ARGS...; start_on M LOG kestrum|host ARGS...
#   reads M NAME TEXT; absent M NAME; expect_reads M NAME TEXT
#   hold M NAME TEXT
#   bridge_up M ARGS...; bridges_up PREFIX; stop_bridge M
#   start_redis [PORT]; stop_redis; rcli ARGS...
#   (with redis_tls set, the server takes TLS alone; see start_redis)
#   start_cluster MASTERS REPLICAS; cluster_ok PORT; node_pid PORT; masters
#   wait_until SECONDS COMMAND...; stop PID...
# fail MESSAGE ends the run; a sourcing script may define it anew.
work=$(mktemp -d)
started=""
redis_pid=""
trap 'machines_down; rm -rf "$work"' EXIT

fail() {
    echo "$*"
    exit 1
}

# wait_until SECONDS COMMAND...: tries COMMAND every 0.1 s.
wait_until() {
    limit=$(($1 * 10))
    shift
    tries=0
    until "$@"; do
        tries=$((tries + 1))
        [ "$tries" -lt "$limit" ] || return 1
        sleep 0.1
    done
}

# stop PID...: kills each that is still a process this shell started. Process
# ids come round again within minutes on a busy machine (pid_max is often
# 32768), so the id of a process that ended may be another program's by now.
stop() {
    for pid in "$@"; do
        [ "$(ps -o ppid= -p "$pid" 2>/dev/null | tr -d ' ')" != "$$" ] || kill -9 "$pid" 2>/dev/null || true
    done
}

# -- The server ---------------------------------------------------------------

# start_redis [PORT]: a server on a free port (or PORT again), its data in
# the scratch folder; sets redis_port and redis_pid. Another program may
# take a port first, so a server that cannot bind is tried on another.
# With redis_tls set to redis-server's TLS options (its certificate, key
# and CA files), the server takes TLS alone, on that port, and redis-cli
# speaks to it with redis_cli_tls (its --tls options).
start_redis() {
    command -v redis-server >/dev/null || fail "redis-server is not installed (scripts/setup.sh installs it)"
    for try in 1 2 3 4 5 6 7 8 9 10; do
        port=${1:-$(shuf -i 20000-60000 -n 1)}
        listen="--port $port"
        [ -z "${redis_tls:-}" ] || listen="--port 0 --tls-port $port $redis_tls"
        # $listen and $redis_cli_tls are lists of words, split as such.
        redis-server $listen --bind 127.0.0.1 --dir "$work" --dbfilename dump.rdb --save '' \
            --appendonly no --daemonize no >"$work/redis.log" 2>&1 &
        redis_pid=$!
        # Answered by this server, not another one on the port.
        if wait_until 10 sh -c "redis-cli -p $port ${redis_cli_tls:-} info server 2>/dev/null | grep -q '^process_id:$redis_pid'"; then
            redis_port=$port
            return 0
        fi
        stop "$redis_pid"
        wait "$redis_pid" 2>/dev/null || true
    done
    fail "redis-server did not start: $(cat "$work/redis.log")"
}
stop_redis() {
    kill -9 "$redis_pid"
    wait "$redis_pid" 2>/dev/null || true
}
rcli() { redis-cli -p "$redis_port" ${redis_cli_tls:-} "$@"; }

# start_cluster MASTERS REPLICAS: a Redis Cluster of MASTERS masters with
# REPLICAS replicas each, on free loopback ports (and each port 10000 up, its
# cluster bus), each node's data in a folder of its own in the scratch
# folder; waits for cluster_state:ok. Sets cluster_ports and bridge_server,
# the option that bridge_up gives the bridges (every node a seed). Exits 77
# (skipped) when redis-server has no cluster or no sharded channels (7.0).
# With redis_tls set, the nodes take TLS alone, their bus too, as
# start_redis does.
start_cluster() {
    command -v redis-server >/dev/null || fail "redis-server is not installed (scripts/setup.sh installs it)"
    case $(redis-server --version | sed -n 's/.* v=\([0-9]*\)\..*/\1/p') in
    [0-6] | "") echo "redis-server $(redis-server --version) has no sharded channels"; exit 77 ;;
    esac
    cluster_ports=""
    for node in $(seq 1 $(($1 * ($2 + 1)))); do start_node; done
    redis-cli ${redis_cli_tls:-} --cluster create $(for port in $cluster_ports; do printf '127.0.0.1:%s ' "$port"; done) \
        --cluster-replicas "$2" --cluster-yes >"$work/cluster.create" 2>&1 ||
        fail "the cluster was not made: $(tail -n 5 "$work/cluster.create")"
    for port in $cluster_ports; do
        wait_until 30 cluster_ok "$port" || fail "the cluster is not ok on $port: $(redis-cli -p "$port" cluster info | head -n 1)"
    done
    bridge_server="--cluster $(for port in $cluster_ports; do printf '127.0.0.1:%s,' "$port"; done | sed 's/,$//')"
}
# start_node: one node on a free port; adds it to cluster_ports, and its pid
# to those that machines_down stops.
start_node() {
    for try in 1 2 3 4 5 6 7 8 9 10; do
        port=$(shuf -i 20000-50000 -n 1)
        dir="$work/node.$port"
        mkdir -p "$dir"
        listen="--port $port"
        [ -z "${redis_tls:-}" ] || listen="--port 0 --tls-port $port --tls-cluster yes $redis_tls"
        redis-server $listen --bind 127.0.0.1 --cluster-enabled yes --cluster-config-file nodes.conf \
            --cluster-node-timeout 1000 --dir "$dir" --save '' --appendonly no --daemonize no >"$dir/log" 2>&1 &
        node=$!
        if wait_until 10 sh -c "redis-cli -p $port ${redis_cli_tls:-} info server 2>/dev/null | grep -q '^process_id:$node'"; then
            redis-cli -p "$port" ${redis_cli_tls:-} info cluster | grep -q "cluster_enabled:1" || { echo "redis-server has no cluster"; exit 77; }
            cluster_ports="$cluster_ports $port"
            started="$started $node"
            eval "node_pid_$port=\$node"
            return 0
        fi
        stop "$node"
        wait "$node" 2>/dev/null || true
    done
    fail "a cluster node did not start: $(cat "$dir/log")"
}
cluster_ok() { redis-cli -p "$1" ${redis_cli_tls:-} cluster info 2>/dev/null | grep -q '^cluster_state:ok'; }
node_pid() { eval "echo \$node_pid_$1"; }
# masters: "PORT ID" of each master that is up, by `cluster nodes` of the
# first node that answers, in the order of their ports.
masters() {
    for port in $cluster_ports; do
        redis-cli -p "$port" ${redis_cli_tls:-} cluster nodes 2>/dev/null |
            awk '$3 ~ /master/ && $3 !~ /fail/ { split($2, a, "[:@]"); print a[2], $1 }' | sort -n | grep . && return 0
    done
}

# -- Machines -----------------------------------------------------------------

# machine_up M MACHINE: makes machine M (a or b) as MACHINE describes it.
# Exits 77 (skipped) when a native machine cannot be made.
machine_up() {
    m=$1
    IFS=: read -r kind one two three four <<EOF
$2
EOF
    eval "kind_$m=\$kind"
    case $kind in
    native)
        [ "$(id -u)" -eq 0 ] || { echo "no native machine: a private /dev/shm needs root"; exit 77; }
        eval "tool_$m=\$one host_$m=\$two"
        # The namespace lives as long as this sleep, which holds it open.
        unshare --mount --propagation private sh -c \
            'mount -t tmpfs tmpfs /dev/shm && touch "$0" && exec sleep 100000' "$work/$m.made" \
            2>"$work/$m.unshare" &
        pid=$!
        started="$started $pid"
        if ! wait_until 10 test -f "$work/$m.made"; then
            echo "no native machine: no private mount namespace: $(cat "$work/$m.unshare")"
            exit 77
        fi
        eval "space_$m=\$pid"
        ;;
    wine)
        eval "tool_$m=\$two host_$m=\$three"
        if [ "$four" = - ]; then
            eval "run_$m=\$one"
        else
            # The build's runner for another prefix, kept between runs,
            # as making a prefix takes half a minute.
            sed "s|^export WINEPREFIX=.*|export WINEPREFIX=\"$four\"|" "$one" >"$work/run-$m.sh"
            eval "run_$m=\"sh \$work/run-$m.sh\""
        fi
        ;;
    *) fail "unknown machine $2" ;;
    esac
}

# machines_up MACHINE-A MACHINE-B: both machines and the server, and a FIFO
# as the standard input of the programs started on them, its writer kept
# open by a sleep so that they see its end only when the machines go down.
machines_up() {
    mkfifo "$work/fifo"
    sleep 100000 >"$work/fifo" &
    started="$started $!"
    ln -s fifo "$work/input"
    machine_up a "$1"
    machine_up b "$2"
    start_redis
}

machines_down() {
    stop $started $redis_pid
    for pid in $started $redis_pid; do wait "$pid" 2>/dev/null || true; done
    started="" redis_pid=""
    rm -f "$work/fifo" "$work/input" "$work/a.made" "$work/b.made"
}

# machine_of M PROGRAM: sets kind, path (of the machine's kestrum for
# PROGRAM kestrum, its host program for PROGRAM host), space (of a native
# machine) and runner (of a Windows one).
machine_of() {
    eval "kind=\$kind_$1 space=\${space_$1:-} runner=\${run_$1:-}"
    if [ "$2" = kestrum ]; then eval "path=\$tool_$1"; else eval "path=\$host_$1"; fi
}
# on M PROGRAM ARGS...: runs PROGRAM on machine M.
on() {
    machine_of "$1" "$2"
    shift 2
    if [ "$kind" = native ]; then
        nsenter --mount="/proc/$space/ns/mnt" "$path" "$@"
    else
        $runner "$path" "$@"
    fi
}
# start_on M LOG PROGRAM ARGS...: the same in the background, its output in
# LOG, its standard input from $input or else the machines' FIFO; sets $pid
# to the program itself (nsenter and Wine's loader each become it), so that
# a signal sent to it reaches it.
start_on() {
    machine_of "$1" "$3"
    log=$2
    : >"$log"
    shift 3
    if [ "$kind" = native ]; then
        nsenter --mount="/proc/$space/ns/mnt" "$path" "$@" <"${input:-$work/input}" >"$log" 2>&1 &
    else
        $runner "$path" "$@" <"${input:-$work/input}" >"$log" 2>&1 &
    fi
    pid=$!
    started="$started $pid"
}

# reads M NAME TEXT: whether NAME on M reads TEXT; absent M NAME: whether
# nothing does.
reads() { [ "$(on "$1" kestrum get -n "$2" 2>/dev/null)" = "$3" ]; }
absent() { ! on "$1" kestrum get "$2" >/dev/null 2>&1; }
# expect_reads M NAME TEXT: waits for it, or fails.
expect_reads() { wait_until 10 reads "$@" || fail "$2 on $1 reads '$(on "$1" kestrum get -n "$2" 2>&1)', not '$3'"; }

# hold M NAME TEXT: a put that holds NAME on M; sets $holder.
hold() {
    log="$work/put.$1.$(date +%s%N)"
    start_on "$1" "$log" kestrum put "$2" "$3"
    holder=$pid
    wait_until 30 grep -q holding "$log" || fail "put $2 on $1 did not start: $(cat "$log")"
}

# -- Bridges ------------------------------------------------------------------

# bridge_up M ARGS...: a bridge on machine M with the server and ARGS, its
# output in $work/bridge.M.log; sets bridge_M.
bridge_up() {
    m=$1
    shift
    log="$work/bridge.$m.log"
    start_on "$m" "$log" kestrum bridge ${bridge_server:---server redis://127.0.0.1:$redis_port} "$@"
    eval "bridge_$m=\$pid"
    # A Wine prefix is made by its first program, which takes half a minute.
    wait_until 120 bridge_connected || fail "the bridge on $m did not connect: $(cat "$log")"
}
bridge_connected() {
    grep -q "connected to the server" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || fail "the bridge on $m exited: $(cat "$log")"
    return 1
}

# stop_bridge M: stops the bridge on M and waits for its end, so that the
# next one started there is the only bridge of the machine.
stop_bridge() {
    eval "kill \$bridge_$1" 2>/dev/null || true
    eval "wait \$bridge_$1" 2>/dev/null || true
}

# bridges_up PREFIX [ARGS...]: a bridge on each machine sharing PREFIX.
bridges_up() {
    share=$1
    shift
    for m in a b; do bridge_up "$m" --share "$share" --machine "machine-$m" "$@"; done
}
