#!/bin/sh
# A machine cut off from the server while its host writes, and the cut
# healed: every machine ends on the server's last write.
#   check_bridge_partition.sh TOOL HOST [--sanitized]
# TOOL is the native kestrum command, HOST the bridge_churn host of that
# build, built with the sanitizers when --sanitized is given. Machine a is a network namespace of its own, joined to this one by
# a veth pair, and a mount namespace with a private /dev/shm; machines b and
# c are mount namespaces in this network namespace. The test's redis-server listens
# on this end of the veth pair. An nftables rule in a's network namespace
# drops everything a sends to the server: a store that a's bridge sends then
# is never answered, the bridge gives the connection up, and the system
# would go on sending the store again, but for the reset with which the
# bridge closes a connection it gave up. Once the rule is gone, the bridge
# reconnects and the host writes again. A store from an earlier connection
# that reaches the server after that must change nothing: the test sends
# a's first store again at the end, as the server logged it. Needs root;
# exits 77 (skipped) where the namespaces or the rule cannot be made.
set -eu
tool=$1
host=$2
sanitized=${3:-}
. "$(dirname "$0")/../scripts/bridge-machines.sh"

[ "$(id -u)" -eq 0 ] || { echo "no network namespace: needs root"; exit 77; }
command -v nft >/dev/null || { echo "nft is not installed (scripts/setup.sh installs nftables)"; exit 77; }

tag=$$
net=kpart-$tag
outer=kpo-$tag
inner=kpi-$tag
# A /30 of 10.64.0.0/10 that this machine does not use yet.
for try in 1 2 3 4 5 6 7 8 9 10; do
    subnet=10.$(shuf -i 64-127 -n 1).$(shuf -i 0-255 -n 1)
    ip -4 addr show | grep -q " $subnet\." || break
done
server=$subnet.1

partition_down() {
    ip netns del "$net" 2>/dev/null || true
    ip link del "$outer" 2>/dev/null || true
}
trap 'machines_down; partition_down; rm -rf "$work"' EXIT

skip() {
    echo "no network namespace: $*"
    exit 77
}
ip netns add "$net" 2>/dev/null || skip "ip netns add failed"
ip link add "$outer" type veth peer name "$inner" 2>/dev/null || skip "no veth pair"
ip link set "$inner" netns "$net"
ip addr add "$server/30" dev "$outer"
ip link set "$outer" up
ip netns exec "$net" ip addr add "$subnet.2/30" dev "$inner"
ip netns exec "$net" ip link set "$inner" up
ip netns exec "$net" ip link set lo up
ip netns exec "$net" nft add table inet cut 2>/dev/null || skip "nft cannot make a table"
ip netns exec "$net" nft add chain inet cut out '{ type filter hook output priority 0; }'

# Machine a's programs run in its network namespace (the path of which its
# mount namespace, made after it, sees too).
printf '#!/bin/sh\nexec nsenter --net=/run/netns/%s "%s" "$@"\n' "$net" "$tool" >"$work/kestrum-a"
chmod +x "$work/kestrum-a"

# -- The server, on this end of the veth pair -----------------------------------

# It takes connections from another interface than loopback, so it asks for
# a password: one made for this run, kept in files only root can read.
(umask 077 && od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$work/password")
chmod 600 "$work/password"
redis_up() {
    for try in 1 2 3 4 5 6 7 8 9 10; do
        port=$(shuf -i 20000-60000 -n 1)
        { printf 'port %s\nbind %s\ndir %s\nsave ""\nappendonly no\nrequirepass %s\n' \
            "$port" "$server" "$work" "$(cat "$work/password")"; } >"$work/redis.conf"
        chmod 600 "$work/redis.conf"
        redis-server "$work/redis.conf" >"$work/redis.log" 2>&1 &
        redis_pid=$!
        redis_port=$port
        if wait_until 10 answers; then
            return 0
        fi
        stop "$redis_pid"
        wait "$redis_pid" 2>/dev/null || true
    done
    fail "redis-server did not start: $(cat "$work/redis.log")"
}
rcli() { REDISCLI_AUTH=$(cat "$work/password") redis-cli -h "$server" -p "$redis_port" "$@"; }
# Answered by this server, not another one on the port.
answers() { rcli info server 2>/dev/null | grep -q "^process_id:$redis_pid"; }

fail() {
    printf "FAIL: %s\n" "$*"
    for log in "$work"/bridge.*.log; do [ -f "$log" ] && { echo "-- $log"; tail -n 20 "$log"; }; done
    exit 1
}

mkfifo "$work/fifo"
sleep 100000 >"$work/fifo" &
started="$started $!"
ln -s fifo "$work/input"
machine_up a "native:$work/kestrum-a:$host"
machine_up b "native:$tool:$host"
machine_up c "native:$tool:$host"
redis_up

# A lease longer than the cut, so that b keeps a's name meanwhile and only
# its text is in question.
lease=12
for m in a b c; do
    log="$work/bridge.$m.log"
    start_on "$m" "$log" kestrum bridge --server "redis://$server:$redis_port" --share "cut-$tag." \
        --machine "machine-$m" --lease "$lease" --password-file "$work/password"
    eval "bridge_$m=\$pid"
    wait_until 30 bridge_connected || fail "the bridge on $m did not connect: $(cat "$log")"
done

name=cut-$tag.text
# The hash of the name's text, with its text in field t, as docs/bridge.md
# lays it out ("On the server").
key=kestrum:{$(printf '%s' "$name" | od -An -tx1 | tr -d ' \n')}:text
said() { [ "$(grep -c "connection to the server $1" "$work/bridge.a.log")" -ge "$2" ]; }

# The server's log of every command: a's first store is sent again by hand
# at the end, as a store from an earlier connection that came late.
rcli monitor >"$work/monitor" 2>&1 &
monitor=$!
started="$started $monitor"
wait_until 10 grep -q OK "$work/monitor" || fail "MONITOR did not start: $(cat "$work/monitor")"
log="$work/put.a"
start_on a "$log" kestrum put "$name" "before"
wait_until 30 grep -q holding "$log" || fail "put on a did not start: $(cat "$log")"
expect_reads b "$name" "before"

# Each round: the cut, a write into it, the bridge giving up (2 s without a
# reply), the heal after 4 s, and a last write once a's bridge is back;
# nothing sent into the cut may arrive after that last one.
for round in 1 2; do
    ip netns exec "$net" nft add rule inet cut out ip daddr "$server" tcp dport "$redis_port" drop
    sleep 0.3
    on a kestrum put --update "$name" "into the cut $round"
    wait_until 10 said lost "$round" || fail "a's bridge did not give the connection up: $(cat "$work/bridge.a.log")"
    sleep 1.5
    ip netns exec "$net" nft flush chain inet cut out
    wait_until 20 said regained "$round" || fail "a's bridge did not reconnect: $(cat "$work/bridge.a.log")"
    on a kestrum put --update "$name" "last $round"
    expect_reads b "$name" "last $round"
    # Had the system kept the store sent into the cut, it would have sent it
    # again within some 10 s of the cut.
    sleep 6
    for m in a b; do
        reads "$m" "$name" "last $round" ||
            fail "round $round: $m reads '$(on "$m" kestrum get -n "$name" 2>&1)', not 'last $round'"
    done
    [ "$(rcli hget "$key" t)" = "last $round" ] ||
        fail "round $round: the server holds '$(rcli hget "$key" t)', not 'last $round'"
done

# Without the reset of a connection given up, the store sent into the cut
# came late by itself; with it, it never comes. So a's first store, of
# "before" on its first connection, is sent again now, as it was logged
# (the words quoted as MONITOR quotes them, which the shell reads alike for
# these plain words): it must change nothing.
kill "$monitor"
first=$(grep '"EVALSHA"' "$work/monitor" | grep '"machine-a" "before"' | head -n 1)
[ -n "$first" ] || fail "a's first store is not in the server's log"
eval "set -- ${first#*\] }"
[ "$(rcli "$@")" = 0 ] || fail "a store from a's first connection was taken after later ones"
sleep 1
[ "$(rcli hget "$key" t)" = "last 2" ] || fail "a late store changed the server's text to '$(rcli hget "$key" t)'"
for m in a b; do reads "$m" "$name" "last 2" || fail "after a late store, $m reads '$(on "$m" kestrum get -n "$name" 2>&1)'"; done
for m in a b c; do kill -0 "$(eval echo \$bridge_$m)" 2>/dev/null || fail "the bridge on $m exited"; done

# Three machines write the same names, each with a host of its own, until a
# has been cut off for 10 s, and the cut is healed: once a's bridge is back,
# every machine reads the server's last text of every name within 1 s, and
# goes on reading it. The writers stop before the heal, so that last text
# is a's last write, which its bridge stores once it is back.
count=20
three=cut-$tag.three.
regained_before=$(grep -c "connection to the server regained" "$work/bridge.a.log" || true)
for m in a b c; do
    start_on "$m" "$work/write.$m" host update "$three" "$count" "$m" "$work/stop.three"
done
for m in a b c; do wait_until 10 grep -q ready "$work/write.$m" || fail "the writer on $m did not start: $(cat "$work/write.$m")"; done
sleep 0.5
ip netns exec "$net" nft add rule inet cut out ip daddr "$server" tcp dport "$redis_port" drop
sleep 10
touch "$work/stop.three"
for m in a b c; do wait_until 10 grep -q last "$work/write.$m" || fail "the writer on $m did not stop: $(cat "$work/write.$m")"; done
ip netns exec "$net" nft flush chain inet cut out
healed=$(date +%s%N)
wait_until 20 said regained $((regained_before + 1)) || fail "a's bridge did not reconnect after the long cut: $(cat "$work/bridge.a.log")"
regained=$(date +%s%N)
i=0
: >"$work/three.keys"
while [ "$i" -lt "$count" ]; do
    echo "HGET kestrum:{$(printf '%s' "$three$i" | od -An -tx1 | tr -d ' \n')}:text t" >>"$work/three.keys"
    i=$((i + 1))
done
# What the server holds, as bridge_churn read prints it, and whether every
# machine reads just that. The machines are read at once, so that a look
# costs one program's start, not three.
server_texts() { rcli <"$work/three.keys" | awk -v p="$three" '{ print p (NR - 1) " " $0 }'; }
converged() {
    server_texts >"$work/three.server"
    readers=""
    for m in a b c; do
        on "$m" host read "$count" "$three" >"$work/three.$m" 2>&1 &
        readers="$readers $!"
    done
    wait $readers
    for m in a b c; do cmp -s "$work/three.server" "$work/three.$m" || return 1; done
}
wait_until 5 converged || fail "after the heal, a machine does not read the server's texts: $(diff "$work/three.server" "$work/three.a"; diff "$work/three.server" "$work/three.b"; diff "$work/three.server" "$work/three.c")"
took=$(( ($(date +%s%N) - regained) / 1000000 ))
# Under the sanitizers every program here runs some times slower, the
# looks included.
bound=1000
[ "$sanitized" != --sanitized ] || bound=3000
[ "$took" -le "$bound" ] || fail "every machine read the server's last texts ${took} ms after a's bridge was back, not within $bound ms"
cp "$work/three.server" "$work/three.settled"
sleep 1
converged && cmp -s "$work/three.settled" "$work/three.server" ||
    fail "the texts moved on after they had settled: $(diff "$work/three.settled" "$work/three.server")"
last=$(sed -n 's/^last //p' "$work/write.a")
[ "$(grep -c " $last\$" "$work/three.settled")" -eq "$count" ] ||
    fail "the texts settled are not a's last write, $last: $(cat "$work/three.settled")"
echo "three machines: a back $(( (regained - healed) / 1000000 )) ms after the heal, all on the server's texts $took ms later"

# A bridge never waits on the server, not even on a connect that the cut
# leaves unanswered: one stopped at any moment of its first connect's 2 s
# ends at once.
ip netns exec "$net" nft add rule inet cut out ip daddr "$server" tcp dport "$redis_port" drop
kill "$bridge_a"
wait "$bridge_a" 2>/dev/null || true
for moment in 0.3 1.0 1.7; do
    log="$work/bridge.stopped.$moment.log"
    start_on a "$log" kestrum bridge --server "redis://$server:$redis_port" --share "cut-$tag." \
        --machine "machine-a" --lease "$lease" --password-file "$work/password"
    stopped=$pid
    wait_until 10 grep -q "sharing names" "$log" || fail "the bridge did not start: $(cat "$log")"
    sleep "$moment"
    asked=$(date +%s%N)
    kill "$stopped"
    wait "$stopped" 2>/dev/null || true
    took=$(( ($(date +%s%N) - asked) / 1000000 ))
    [ "$took" -le 500 ] || fail "a bridge stopped ${moment} s into a connect that goes unanswered took $took ms to end"
done
echo "passed: every machine ends on the host's last text, and a bridge stops at once in a cut"
