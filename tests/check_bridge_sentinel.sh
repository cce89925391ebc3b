#!/bin/sh
# kestrum bridge on Sentinel, with real servers on free loopback ports: a
# master and two replicas (redis-server --replicaof), three redis-sentinels
# watching them, each with a config file of its own (Sentinel rewrites it),
# and two native machines (scripts/bridge-machines.sh) whose bridges find
# the master through the Sentinels. A host on each machine updates 100
# names; the Sentinel they follow is killed, then the master, with -9. After the Sentinels' failover, which
# the test hears on +switch-master itself, every machine reads the last
# text of every name within 1 s of the first +switch-master, and no name was
# gone from a machine for as long as the failover took. Before that: bad
# options, a wrong Sentinel password, and a master that no Sentinel knows.
#   check_bridge_sentinel.sh TOOL HOST
# TOOL the kestrum command, HOST the bridge_churn host. Exits 77 (skipped)
# without redis-sentinel, or where a native machine cannot be made (root).
set -eu
tool=$1
host=$2
command -v redis-sentinel >/dev/null || { echo "redis-sentinel is not installed (scripts/setup.sh installs it)"; exit 77; }
. "$(dirname "$0")/../scripts/bridge-machines.sh"
docs="$(cd "$(dirname "$0")/.." && pwd)/docs/bridge.md"
tag=$$
prefix="sentinel-$tag."
master_name="kestrum-$tag"

fail() {
    printf "FAIL: %s\n" "$*"
    for log in "$work"/bridge.*.log "$work"/sentinel.*.log; do [ -f "$log" ] && { echo "-- $log"; tail -n 20 "$log"; }; done
    exit 1
}
ms_now() { echo $(($(date +%s%N) / 1000000)); }

machines_up "native:$tool:$host" "native:$tool:$host"
# The master is the machines' own server (redis_port, rcli, stop_redis).
master_port=$redis_port

# start_server NAME ARGS...: redis-server with ARGS on a free port, its dir
# and log under $work; sets server_port and server_pid.
start_server() {
    name=$1
    shift
    mkdir -p "$work/$name"
    for try in 1 2 3 4 5 6 7 8 9 10; do
        server_port=$(shuf -i 20000-60000 -n 1)
        redis-server --port "$server_port" --bind 127.0.0.1 --dir "$work/$name" --save '' --appendonly no \
            --daemonize no "$@" >"$work/$name.log" 2>&1 &
        server_pid=$!
        started="$started $server_pid"
        wait_until 10 answered "$server_port" "$server_pid" && return 0
        stop "$server_pid"
    done
    fail "$name did not start: $(cat "$work/$name.log")"
}
answered() { redis-cli -p "$1" info server 2>/dev/null | grep -q "^process_id:$2"; }

# The Sentinels: each with its config file, as Sentinel rewrites it.
start_sentinel() {
    name=sentinel.$1
    mkdir -p "$work/$name"
    for try in 1 2 3 4 5 6 7 8 9 10; do
        port=$(shuf -i 20000-60000 -n 1)
        cat >"$work/$name/sentinel.conf" <<EOF
port $port
bind 127.0.0.1
dir $work/$name
sentinel monitor $master_name 127.0.0.1 $master_port 2
sentinel down-after-milliseconds $master_name 1000
sentinel failover-timeout $master_name 4000
sentinel parallel-syncs $master_name 2
EOF
        redis-sentinel "$work/$name/sentinel.conf" >"$work/$name.log" 2>&1 &
        pid=$!
        started="$started $pid"
        if wait_until 10 answered "$port" "$pid"; then
            eval "sentinel_port_$1=\$port sentinel_pid_$1=\$pid"
            return 0
        fi
        stop "$pid"
    done
    fail "$name did not start: $(cat "$work/$name.log")"
}

for k in 1 2; do
    start_server "replica$k" --replicaof 127.0.0.1 "$master_port"
    eval "replica_port_$k=\$server_port"
done
for k in 1 2 3; do start_sentinel "$k"; done
sentinels="127.0.0.1:$sentinel_port_1,127.0.0.1:$sentinel_port_2,127.0.0.1:$sentinel_port_3"

# The Sentinel user that the docs give the bridge, on every Sentinel; its
# rules are words of their own, split as the docs give them.
rules=$(sed -n 's/^ *ACL SETUSER bridge-sentinel on >PASSWORD \(.*\)$/\1/p' "$docs")
[ -n "$rules" ] || fail "docs/bridge.md gives no ACL for the bridge's Sentinel user"
sentinel_password="sentinel $tag"
(umask 077 && printf '%s\n' "$sentinel_password" >"$work/sentinel-password" && printf 'wrong\n' >"$work/wrong")
for k in 1 2 3; do
    eval "port=\$sentinel_port_$k"
    said=$(redis-cli -p "$port" acl setuser bridge-sentinel on ">$sentinel_password" $rules)
    [ "$said" = OK ] || fail "the Sentinel took no ACL user: $said"
done
login="--sentinel-user bridge-sentinel --sentinel-password-file $work/sentinel-password"
# And the master's user, on the master and each replica, whose ACLs are
# their own.
rules=$(sed -n 's/^ *ACL SETUSER bridge on >PASSWORD \(.*\)$/\1/p' "$docs")
[ -n "$rules" ] || fail "docs/bridge.md gives no ACL for the bridge's user"
password="master $tag"
(umask 077 && printf '%s\n' "$password" >"$work/password")
for port in "$master_port" "$replica_port_1" "$replica_port_2"; do
    said=$(redis-cli -p "$port" acl setuser bridge on ">$password" $rules)
    [ "$said" = OK ] || fail "the server on $port took no ACL user: $said"
done
login="$login --user bridge --password-file $work/password"

# sentinel_field K FIELD: FIELD of the master as Sentinel K sees it.
sentinel_field() {
    eval "port=\$sentinel_port_$1"
    redis-cli -p "$port" sentinel master "$master_name" 2>/dev/null | awk -v field="$2" 'last == field { print } { last = $0 }'
}
# A failover needs each Sentinel to know the replicas and the others.
topology_known() {
    for k in 1 2 3; do
        [ "$(sentinel_field "$k" num-slaves)" = 2 ] && [ "$(sentinel_field "$k" num-other-sentinels)" = 2 ] || return 1
    done
    [ "$(rcli info replication | tr -d '\r' | grep -c '^slave[0-9]*:.*state=online')" -eq 2 ]
}

# -- Options, refusals --------------------------------------------------------

# Each case: the options after --share, the exit status, and words of the
# message.
while IFS='|' read -r options wanted words; do
    status=0
    eval "on a kestrum bridge --share \"\$prefix\" $options" >"$work/usage" 2>&1 || status=$?
    [ "$status" -eq "$wanted" ] && grep -q -- "$words" "$work/usage" ||
        fail "bridge $options exited $status, wanted $wanted with '$words': $(cat "$work/usage")"
done <<CASES
--sentinel $sentinels --master m --server redis://127.0.0.1:$master_port|2|--server, --sentinel and --cluster exclude one another
--master m|2|--server, --sentinel or --cluster is needed
--sentinel $sentinels|2|--sentinel needs --master
--sentinel 127.0.0.1|2|--sentinel takes HOST:PORT
--sentinel 127.0.0.1:0 --master m|2|--sentinel takes HOST:PORT
--sentinel 127.0.0.1:1,|2|--sentinel takes HOST:PORT
--sentinel $sentinels --master 'a b'|2|--master must be
--server redis://127.0.0.1:$master_port --master m|2|go with --sentinel
--sentinel $sentinels --master m --sentinel-user u|2|--sentinel-user needs --sentinel-password-file
CASES
chmod 644 "$work/wrong"
status=0
on a kestrum bridge --share "$prefix" --sentinel "$sentinels" --master "$master_name" \
    --sentinel-password-file "$work/wrong" >"$work/open" 2>&1 || status=$?
[ "$status" -eq 2 ] && grep -q "may be read or written by other users" "$work/open" ||
    fail "a Sentinel password file others can read exited $status: $(cat "$work/open")"
chmod 600 "$work/wrong"

# A wrong password is refused by every Sentinel, in the Sentinels' words,
# and ends the bridge as a refused login does; no password is shown.
status=0
on a kestrum bridge --share "$prefix" --sentinel "$sentinels" --master "$master_name" \
    --sentinel-user bridge-sentinel --sentinel-password-file "$work/wrong" >"$work/refused" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -q "the Sentinels refused the login: .*WRONGPASS" "$work/refused" ||
    fail "a wrong Sentinel password exited $status: $(cat "$work/refused")"
! grep -q "$sentinel_password\|wrong$" "$work/refused" || fail "a password was shown: $(cat "$work/refused")"

# A master that no Sentinel knows is said once, and asked for again.
start_on a "$work/unknown" kestrum bridge --share "$prefix" --sentinel "$sentinels" --master "nosuch-$tag" $login
unknown=$pid
wait_until 10 grep -q "no Sentinel named the master \"nosuch-$tag\": .*does not know the master" "$work/unknown" ||
    fail "a master no Sentinel knows was not said: $(cat "$work/unknown")"
sleep 2
kill -0 "$unknown" 2>/dev/null || fail "the bridge for an unknown master exited: $(cat "$work/unknown")"
[ "$(grep -c "no Sentinel named" "$work/unknown")" -eq 1 ] || fail "an unknown master was said more than once: $(cat "$work/unknown")"
kill "$unknown"
wait "$unknown" 2>/dev/null || true

# Sentinels that name what is no master: a fake one of the test's own.
# hostile_sentinel ADDRESS: sets hostile_port to one that names ADDRESS.
hostile_sentinel() {
    log="$work/hostile.$(date +%s%N)"
    python3 "$(dirname "$0")/hostile_redis.py" names "$log" "$1" &
    started="$started $!"
    wait_until 10 grep -qs listening "$log" || fail "the fake Sentinel did not start: $(cat "$log")"
    hostile_port=$(awk '$2 == "listening" { print $3 }' "$log")
}
# A replica named as the master is given up on its ROLE, before any
# script, and the Sentinels asked again.
hostile_sentinel "127.0.0.1:$replica_port_1"
start_on a "$work/replica-named" kestrum bridge --share "$prefix" --sentinel "127.0.0.1:$hostile_port" \
    --master "$master_name" --user bridge --password-file "$work/password"
named=$pid
wait_until 10 grep -q "the server 127.0.0.1:$replica_port_1 is no master (ROLE): asking the Sentinels again" \
    "$work/replica-named" || fail "a replica named as the master was not given up: $(cat "$work/replica-named")"
sleep 1
! grep -q "connected to the server" "$work/replica-named" || fail "the bridge served on a replica: $(cat "$work/replica-named")"
[ -z "$(redis-cli -p "$replica_port_1" --scan --pattern 'kestrum:*')" ] || fail "the bridge stored on a replica"
kill "$named"
wait "$named" 2>/dev/null || true
# A master made a replica under the bridge: its next store is refused as
# READONLY, and the bridge gives it up, asks again, and finds it no master.
start_server lone
lone_port=$server_port
redis-cli -p "$lone_port" acl setuser bridge on ">$password" $rules >/dev/null
hostile_sentinel "127.0.0.1:$lone_port"
demoted_log="$work/demoted"
start_on a "$demoted_log" kestrum bridge --share "$prefix" --sentinel "127.0.0.1:$hostile_port" --master "$master_name" \
    --user bridge --password-file "$work/password" --machine "demoted-$tag"
demoted=$pid
wait_until 10 grep -q "connected to the server" "$demoted_log" || fail "the bridge did not connect to the named master: $(cat "$demoted_log")"
start_on a "$work/put.demoted" kestrum put "${prefix}demoted" before
holder=$pid
key="kestrum:{$(printf '%s' "${prefix}demoted" | od -An -tx1 | tr -d ' \n')}:text"
stored() { [ "$(redis-cli -p "$lone_port" hget "$key" t)" = "$1" ]; }
wait_until 10 stored before || fail "the bridge did not store on the named master: $(cat "$demoted_log")"
redis-cli -p "$lone_port" replicaof 127.0.0.1 "$replica_port_2" >/dev/null
on a kestrum put --update "${prefix}demoted" after
wait_until 10 grep -q "connection to the server lost: the server is no master now: READONLY" "$demoted_log" ||
    fail "a store refused as READONLY did not give the server up: $(cat "$demoted_log")"
wait_until 10 grep -q "the server 127.0.0.1:$lone_port is no master (ROLE)" "$demoted_log" ||
    fail "the demoted master was not found no master: $(cat "$demoted_log")"
kill "$demoted" "$holder"
wait "$demoted" "$holder" 2>/dev/null || true

# An address that is none is passed over for the next Sentinel, for the
# master and for failovers alike; the next one names the master but never
# answers a PING, and is given up for failovers within 3 s of following it.
hostile_sentinel 'evil\r\nFLUSHALL:6379'
evil_port=$hostile_port
hostile_sentinel "127.0.0.1:$master_port"
mute_port=$hostile_port
start_on a "$work/evil-named" kestrum bridge --share "$prefix" \
    --sentinel "127.0.0.1:$evil_port,127.0.0.1:$mute_port,$sentinels" --master "$master_name" $login --machine "evil-$tag"
named=$pid
wait_until 10 grep -q "connected to the server" "$work/evil-named" || fail "the bridge did not pass a bad address over: $(cat "$work/evil-named")"
grep -q "the Sentinels name 127.0.0.1:$master_port as the master" "$work/evil-named" &&
    grep -q "the Sentinel 127.0.0.1:$evil_port named no address that can be used: following the next one" \
        "$work/evil-named" || fail "a bad address was not passed over: $(cat "$work/evil-named")"
wait_until 10 grep -q "the Sentinel 127.0.0.1:$mute_port failed: no whole reply within 2 s: following the next one" \
    "$work/evil-named" || fail "a Sentinel that stopped answering was still followed: $(cat "$work/evil-named")"
kill "$named"
wait "$named" 2>/dev/null || true

# -- Failover -----------------------------------------------------------------

wait_until 20 topology_known || fail "the Sentinels did not find the replicas and one another"
# The test's own ears on every Sentinel: each line of +switch-master with
# the time it came, in milliseconds.
for k in 1 2 3; do
    eval "port=\$sentinel_port_$k"
    stdbuf -oL redis-cli -p "$port" subscribe +switch-master 2>&1 | while IFS= read -r line; do
        echo "$(ms_now) $line"
    done >"$work/heard.$k" &
    started="$started $!"
done
# The lease outlasts the failover, so a name that went while it lasted was
# let go by a bridge, not by its lease.
for m in a b; do
    log="$work/bridge.$m.log"
    start_on "$m" "$log" kestrum bridge --share "$prefix" --sentinel "$sentinels" --master "$master_name" $login \
        --machine "machine-$m-$tag" --lease 10
    eval "bridge_$m=\$pid"
    wait_until 30 bridge_connected || fail "the bridge on $m did not connect: $(cat "$log")"
    grep -q "the Sentinels name 127.0.0.1:$master_port as the master" "$log" || fail "the bridge on $m did not say the master: $(cat "$log")"
done
for m in a b; do
    mkfifo "$work/host.$m.in"
    sleep 100000 >"$work/host.$m.in" &
    started="$started $!"
    input="$work/host.$m.in" start_on "$m" "$work/host.$m" host update "${prefix}$m." 100 "$m" "$work/stop.$m"
done
for m in a b; do wait_until 10 grep -q ready "$work/host.$m" || fail "the host on $m did not start: $(cat "$work/host.$m")"; done
all_there() { [ "$(on "$1" host read 100 "${prefix}a." "${prefix}b." | wc -l)" -eq 200 ]; }
for m in a b; do wait_until 20 all_there "$m" || fail "$m does not hold all 200 names"; done
for m in a b; do start_on "$m" "$work/presence.$m" host presence 100 "$work/presence-stop" "${prefix}a." "${prefix}b."; done
# The Sentinel that the bridges follow first is killed: they follow the
# next one, and go on serving meanwhile; the two left hold the failover.
stop "$sentinel_pid_1"
for m in a b; do
    wait_until 10 grep -q "the Sentinel 127.0.0.1:$sentinel_port_1 .*: following the next one" "$work/bridge.$m.log" ||
        fail "the bridge on $m did not follow another Sentinel: $(cat "$work/bridge.$m.log")"
done
sleep 0.5

killed_at=$(ms_now)
stop_redis
# first_switch: the earliest +switch-master any Sentinel told, its time in
# switched_at and its new master's port in new_port.
first_switch() {
    line=$(grep -h " $master_name 127.0.0.1 $master_port 127.0.0.1 " "$work"/heard.* 2>/dev/null | sort -n | head -n 1)
    [ -n "$line" ] || return 1
    switched_at=${line%% *}
    new_port=${line##* }
}
# soon MS COMMAND...: tries COMMAND every 10 ms, for MS at most, as the
# times measured here are of that order.
soon() {
    deadline=$(($(ms_now) + $1))
    shift
    until "$@"; do
        [ "$(ms_now)" -lt "$deadline" ] || return 1
        sleep 0.01
    done
}
soon 20000 first_switch || fail "no Sentinel told of a failover within 20 s"
for m in a b; do : >"$work/stop.$m"; done
for m in a b; do soon 5000 grep -q "^last " "$work/host.$m" || fail "the host on $m did not stop: $(cat "$work/host.$m")"; done
# What every machine must read: each host's last text in each of its names.
for m in a b; do
    last=$(sed -n 's/^last //p' "$work/host.$m" | tr -d '\r')
    for i in $(seq 0 99); do echo "${prefix}$m.$i $last"; done
done >"$work/wanted"
right() { on "$1" host read 100 "${prefix}a." "${prefix}b." | tr -d '\r' | cmp -s - "$work/wanted"; }
both_right() { right a && right b; }
soon 10000 both_right || true
right_at=$(ms_now)
: >"$work/presence-stop"
for m in a b; do wait_until 10 grep -q "^longest" "$work/presence.$m" || fail "the presence poll on $m did not end"; done
failover=$((switched_at - killed_at)) convergence=$((right_at - switched_at))
echo "failover (kill to the first +switch-master): $failover ms; convergence (to every machine right): $convergence ms"
for m in a b; do
    right "$m" || fail "$m does not read the last texts 10 s after the failover: $(on "$m" host read 100 "${prefix}a." "${prefix}b." | tr -d '\r' | diff "$work/wanted" - | head -n 5)"
    # Told by its Sentinel's +switch-master, or by the Sentinels asked
    # again after the master's connection was lost, whichever came first.
    grep -q "the Sentinels \(moved the master \"$master_name\" to\|name\) 127.0.0.1:$new_port" "$work/bridge.$m.log" ||
        fail "the bridge on $m did not follow the failover: $(cat "$work/bridge.$m.log")"
    set -- $(cat "$work/presence.$m")
    echo "longest absence on $m: $2 ms ($3)"
    [ "$2" -lt "$failover" ] || fail "$3 was gone from $m for $2 ms, longer than the failover's $failover ms"
done
[ "$convergence" -le 1000 ] || fail "the machines were right $convergence ms after the failover, not within 1 s"
[ "$(redis-cli -p "$new_port" hget "kestrum:{$(printf '%s' "${prefix}a.7" | od -An -tx1 | tr -d ' \n')}:text" t)" = \
    "$(sed -n 's/^last //p' "$work/host.a" | tr -d '\r')" ] || fail "the new master does not hold a's last text"
echo "passed: sentinel failover"
