# Sourced by scripts/bridge-demo.sh and scripts/bridge-bench.sh: two
# "machines" on this host with a bridge each, through a redis-server of
# their own on a free loopback port. A native machine is a mount namespace
# with a private /dev/shm (needs root); a Windows machine is a Wine prefix,
# with its own wineserver and so its own regions.
#   machines_native TOOL BENCH | machines_wine BUILD-DIR TOOL BENCH
#   bridges_up PREFIX; on M kestrum|bench ARGS...; background M LOG ...
#   machines_down
work=$(mktemp -d)
started=""
trap 'machines_down; rm -rf "$work"' EXIT

machines_native() {
    [ "$(id -u)" -eq 0 ] || { echo "two mount namespaces need root"; exit 1; }
    kind=native tool=$1 bench=$2
    for m in a b; do
        unshare --mount --propagation private sh -c \
            'mount -t tmpfs tmpfs /dev/shm && touch "$0" && exec sleep 100000' "$work/$m.made" &
        eval "space_$m=$!"
        started="$started $!"
    done
    until [ -f "$work/a.made" ] && [ -f "$work/b.made" ]; do sleep 0.1; done
    start_redis
}

machines_wine() {
    kind=wine tool=$2 bench=$3
    run_a="$1/wine-run.sh"
    # The build's runner for a second prefix, kept in the build folder.
    sed "s|^export WINEPREFIX=.*|export WINEPREFIX=\"$(cd "$1" && pwd)/wineprefix-bridge\"|" "$1/wine-run.sh" \
        >"$work/run-b.sh"
    run_b="sh $work/run-b.sh"
    start_redis
}

# A server on a free port: one that cannot bind is tried on another.
start_redis() {
    for try in 1 2 3 4 5 6 7 8 9 10; do
        redis_port=$(shuf -i 20000-60000 -n 1)
        redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$work" --save '' --appendonly no \
            >"$work/redis.log" 2>&1 &
        redis_pid=$!
        for wait in $(seq 50); do
            redis-cli -p "$redis_port" info server 2>/dev/null | grep -q "^process_id:$redis_pid" && {
                started="$started $redis_pid"
                return 0
            }
            kill -0 "$redis_pid" 2>/dev/null || break
            sleep 0.1
        done
        stop_started "$redis_pid" -9
    done
    echo "redis-server did not start: $(cat "$work/redis.log")"
    exit 1
}

# machine M PROGRAM: sets program (the path of kestrum or bench), space
# (a native machine's namespace) and runner (a Windows machine's).
machine() {
    [ "$2" = kestrum ] && program=$tool || program=$bench
    eval "space=\${space_$1:-} runner=\${run_$1:-}"
}

# on M kestrum|bench ARGS...: runs the program on machine M.
on() {
    machine "$1" "$2"
    shift 2
    if [ "$kind" = native ]; then
        nsenter --mount="/proc/$space/ns/mnt" "$program" "$@"
    else
        $runner "$program" "$@"
    fi
}

# background M LOG kestrum|bench ARGS...: the same in the background, until
# the machines go down, its standard input kept open; sets $pid to the
# program itself.
background() {
    machine "$1" "$3"
    log=$2
    shift 3
    [ -p "$work/input" ] || { mkfifo "$work/input"; sleep 100000 >"$work/input" & started="$started $!"; }
    # Started as they are, so that $! is the program (nsenter and Wine's
    # loader each become it) and a signal reaches it.
    if [ "$kind" = native ]; then
        nsenter --mount="/proc/$space/ns/mnt" "$program" "$@" <"$work/input" >"$log" 2>&1 &
    else
        $runner "$program" "$@" <"$work/input" >"$log" 2>&1 &
    fi
    pid=$!
    started="$started $pid"
}

# bridges_up PREFIX: a bridge on each machine sharing PREFIX; sets bridge_a
# and bridge_b.
bridges_up() {
    for m in a b; do
        background "$m" "$work/bridge.$m.log" kestrum bridge --server "redis://127.0.0.1:$redis_port" \
            --share "$1" --machine "machine-$m"
        eval "bridge_$m=$pid"
        # A Wine prefix is made by its first program, which takes half a minute.
        for wait in $(seq 1200); do
            grep -q "connected to the server" "$work/bridge.$m.log" && break
            kill -0 "$pid" 2>/dev/null || { echo "the bridge on $m failed: $(cat "$work/bridge.$m.log")"; exit 1; }
            sleep 0.1
        done
    done
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# stop_started PID [SIGNAL]: signals PID (TERM by default) if it is still a
# process this shell started: the id of one that ended may be another
# program's by now.
stop_started() {
    [ "$(ps -o ppid= -p "$1" 2>/dev/null | tr -d ' ')" != "$$" ] || kill "${2:--TERM}" "$1" 2>/dev/null || true
}

machines_down() {
    for pid in $started; do stop_started "$pid"; done
    for pid in $started; do wait "$pid" 2>/dev/null || true; done
    started=""
    rm -f "$work/input"
}
