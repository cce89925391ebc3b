#!/bin/sh
# kestrum bridge --cluster between two native machines (scripts/bridge-machines.sh)
# through a real Redis Cluster of its own: three masters with one replica
# each, on free loopback ports. The bridges log in with the least ACL of
# docs/bridge.md. In turn: 1,000 names over every master, crossing and let
# go; one slot moved by hand (ASK while its keys moved, MOVED after); 2,000
# slots resharded while both machines rewrite their names; a master killed
# -9 while they do, until its replica takes over. Every machine ends with
# the last text of every held name, subscribed to every slot's channel at
# its master.
#   check_bridge_cluster.sh TOOL HOST
# TOOL is the kestrum command, HOST the bridge_churn host of that build.
# Exits 77 (skipped) when a machine cannot be made, or redis-server has no
# cluster or no sharded channels.
set -eu
machine="native:$1:$2"
. "$(dirname "$0")/../scripts/bridge-machines.sh"
tag=$$
prefix="cluster-$tag."
# Long enough to ride out a failover (some 2 to 3 s with a node timeout of
# 1 s), during which the bridges reconnect until the map names the replica.
lease=8

fail() {
    printf "FAIL: %s\n" "$*"
    for log in "$work"/bridge.*.log; do [ -f "$log" ] && { echo "-- $log"; tail -n 20 "$log"; }; done
    exit 1
}

machines_up "$machine" "$machine"
# Seeds that cannot be used, and --cluster beside --server, are usage
# errors (exit 2), said before anything is reached.
set -f
for bad in "--cluster 127.0.0.1" "--cluster 127.0.0.1:0" "--cluster 127.0.0.1:65536" "--cluster 127.0.0.1:7000," \
    "--cluster ,127.0.0.1:7000" "--cluster :7000" "--cluster 127.0.0.1:70x0" \
    "--cluster 127.0.0.1:7000 --server redis://127.0.0.1:7000"; do
    status=0
    said=$(timeout 5 nsenter --mount="/proc/$space_a/ns/mnt" "$1" bridge $bad --share "$prefix" 2>&1) || status=$?
    [ "$status" -eq 2 ] || fail "'$bad' exited $status, not 2: $said"
    case $said in *--cluster*) ;; *) fail "'$bad' is not said to be a fault of --cluster: $said" ;; esac
done
set +f
start_cluster 3 1
# The bridges log in as a user with the least rights that docs/bridge.md
# gives for a Cluster, set on every node.
rules=$(sed -n '/cluster|slots/s/^ *ACL SETUSER bridge on >PASSWORD \(.*\)$/\1/p' "$(dirname "$0")/../docs/bridge.md")
[ -n "$rules" ] || fail "docs/bridge.md gives no ACL for a Cluster"
user="least-$tag" password="least $tag"
for port in $cluster_ports; do redis-cli -p "$port" acl setuser "$user" on ">$password" $rules >/dev/null; done
(umask 077 && printf '%s\n' "$password" >"$work/least")
for m in a b; do
    bridge_up "$m" --share "$prefix" --machine "machine-$m-$tag" --lease "$lease" --most-held 2000 --user "$user" \
        --password-file "$work/least"
done

# state M PREFIX...: "NAME TEXT" of NAME0 .. NAME249 of each PREFIX that
# reads on M, into $work/state.M.
state() {
    m=$1
    shift
    on "$m" host read 250 "$@" >"$work/state.$m"
}
# same COUNT PREFIX...: whether both machines read the same COUNT names and
# texts.
same() {
    count=$1
    shift
    state a "$@" && state b "$@" && cmp -s "$work/state.a" "$work/state.b" && [ "$(wc -l <"$work/state.a")" -eq "$count" ]
}
# masters_holding: how many masters hold text keys of names.
masters_holding() {
    masters | while read -r port id; do
        [ -n "$(redis-cli -p "$port" --scan --pattern 'kestrum:{*}:text' | head -n 1)" ] && echo "$port"
    done | wc -l
}

# -- 1,000 names over every master --------------------------------------------
# Held on a, 250 to a host, each written three times and then "-final";
# they cross to b, with their texts kept on every master; then let go, they
# vanish on b and on the cluster.
hosts=""
thousand=""
for k in 1 2 3 4; do
    start_on a "$work/churn.$k" host "${prefix}t$k." 250 250 "t$k"
    hosts="$hosts $pid"
    thousand="$thousand ${prefix}t$k."
done
for k in 1 2 3 4; do wait_until 30 grep -q ready "$work/churn.$k" || fail "a host did not finish: $(cat "$work/churn.$k")"; done
wait_until 30 same 1000 $thousand || fail "b reads $(wc -l <"$work/state.b") of the 1000 names as a does"
grep -v -- "-final$" "$work/state.b" && fail "a name on b did not end with its last text"
[ "$(masters_holding)" -eq 3 ] || fail "the names are not spread over the three masters"
# The names set of one server is not kept on a cluster, and the changes go
# to sharded channels: no plain PUBLISH reached any master.
[ "$(redis-cli -c -p "$(masters | head -n 1 | cut -d' ' -f1)" exists kestrum:names)" = 0 ] || fail "a names set is kept"
for port in $cluster_ports; do
    redis-cli -p "$port" info commandstats | grep -q '^cmdstat_publish:' && fail "$port took a PUBLISH"
done
# Nothing of one server's protocol, and nothing outside the namespace, is
# open to the bridge's user.
set -f
for command in "publish kestrum:changes x" "subscribe kestrum:changes" "sadd kestrum:names x" "flushall" \
    "get other-$tag" "config set maxmemory 1"; do
    said=$(REDISCLI_AUTH="$password" timeout 5 redis-cli --user "$user" -c -p "$(masters | head -n 1 | cut -d' ' -f1)" $command 2>&1)
    case $said in *NOPERM*) ;; *) fail "the bridge's user may run '$command': $said" ;; esac
done
set +f
grep -q refused "$work/bridge.a.log" "$work/bridge.b.log" && fail "the cluster refused the bridge's user"
kill $hosts
none_left() { [ "$(on b host read 250 $thousand | wc -l)" -eq 0 ]; }
wait_until 20 none_left || fail "b still reads $(on b host read 250 $thousand | wc -l) of the names let go"
for port in $(masters | cut -d' ' -f1); do
    left=$(redis-cli -p "$port" --scan --pattern 'kestrum:{*}:*' | wc -l)
    [ "$left" -eq 0 ] || fail "$left keys of names let go are still on $port"
done

# -- Names changing while slots move and a master dies -----------------------
# 40 names held on each machine, 250 of a host's to pick from; each machine
# rewrites its own while a third of the slots move between masters, and
# then while a master that has a replica is killed -9. Every held name ends
# on both machines with the last text written.
start_on a "$work/held.a" host "${prefix}a." 40 40 a
start_on b "$work/held.b" host "${prefix}b." 40 40 b
for m in a b; do wait_until 30 grep -q ready "$work/held.$m" || fail "a host on $m did not finish: $(cat "$work/held.$m")"; done
wait_until 20 same 80 "${prefix}a." "${prefix}b." || fail "the held names did not cross: $(diff "$work/state.a" "$work/state.b" | head -n 3)"
# rewrite M ROUND: M's 40 names get "M-ROUND" each.
rewrite() {
    for k in $(seq 0 39); do echo "${prefix}$1.$k $1-$2"; done >"$work/texts.$1"
    for k in $(seq 0 39); do on "$1" kestrum put --update "${prefix}$1.$k" "$1-$2" || return 1; done
}
# writers: both machines rewrite their names, round after round, in the
# background until $work/stop is made; sets writers.
writers() {
    rm -f "$work/stop"
    writers=""
    for m in a b; do
        (round=0; until [ -f "$work/stop" ]; do round=$((round + 1)); rewrite "$m" "$round" || exit 1; done) &
        writers="$writers $!"
    done
}
stop_writers() {
    touch "$work/stop"
    for writer in $writers; do wait "$writer" || fail "a writer failed"; done
}
# subscribed: whether every master has the channel of every slot it serves,
# each with both bridges subscribed, and no other.
subscribed() {
    masters >"$work/masters"
    while read -r port id; do
        owned=$(redis-cli -p "$port" cluster nodes | awk -v id="$id" '$1 == id {
            for (i = 9; i <= NF; i++) if ($i !~ /^\[/) { n = split($i, r, "-"); c += n == 2 ? r[2] - r[1] + 1 : 1 }
            print c + 0 }')
        redis-cli -p "$port" pubsub shardchannels 'kestrum:*' >"$work/channels"
        [ "$(wc -l <"$work/channels")" -eq "$owned" ] || return 1
        xargs -n 1000 redis-cli -p "$port" pubsub shardnumsub <"$work/channels" | awk 'NR % 2 == 0 && $1 != 2 { bad = 1 } END { exit bad }' ||
            return 1
    done <"$work/masters"
}
settled() {
    sort "$work/texts.a" "$work/texts.b" >"$work/expected"
    state a "${prefix}a." "${prefix}b." && sort "$work/state.a" | cmp -s - "$work/expected" &&
        state b "${prefix}a." "${prefix}b." && sort "$work/state.b" | cmp -s - "$work/expected"
}

subscribed || fail "the bridges are not subscribed to every slot's channel at its master"

# One name's slot half moved by hand: its keys already on the new master,
# the slot still the old one's. Its scripts there are answered ASK, and go
# to the new master after ASKING: a write on a crosses to b, and a write on
# b to a (fetched at the renewals, as the messages of the new master reach
# no subscriber of the slot yet). The move is then finished.
name="${prefix}a.7"
hex=$(printf '%s' "$name" | od -An -tx1 | tr -d ' \n')
slot=$(redis-cli -p "$(masters | head -n 1 | cut -d' ' -f1)" cluster keyslot "$hex")
owner_of() { masters | while read -r port id; do redis-cli -p "$port" cluster countkeysinslot "$1" | grep -qvx 0 && echo "$port $id"; done; }
set -- $(owner_of "$slot")
[ $# -eq 2 ] || fail "the keys of $name are not on one master"
source_port=$1 source_id=$2
set -- $(masters | grep -v "^$source_port ")
target_port=$1 target_id=$2
asked_before=$(redis-cli -p "$target_port" info commandstats | sed -n 's/^cmdstat_asking:calls=\([0-9]*\),.*/\1/p')
redis-cli -p "$target_port" cluster setslot "$slot" importing "$source_id" >/dev/null
redis-cli -p "$source_port" cluster setslot "$slot" migrating "$target_id" >/dev/null
redis-cli -p "$source_port" migrate 127.0.0.1 "$target_port" "" 0 5000 keys "kestrum:{$hex}:text" "kestrum:{$hex}:holders" |
    grep -qx OK || fail "the keys of $name did not migrate"
on a kestrum put --update "$name" "asked on a"
expect_state() { reads a "$name" "$1" && reads b "$name" "$1"; }
wait_until 10 expect_state "asked on a" || fail "a write during the move did not cross: b reads '$(on b kestrum get -n "$name")'"
on b kestrum put --update "$name" "asked on b"
wait_until 10 expect_state "asked on b" || fail "a write on b during the move did not cross: a reads '$(on a kestrum get -n "$name")'"
asked=$(redis-cli -p "$target_port" info commandstats | sed -n 's/^cmdstat_asking:calls=\([0-9]*\),.*/\1/p')
[ "${asked:-0}" -gt "${asked_before:-0}" ] || fail "no bridge sent ASKING to the new master"
[ "$(printf 'ASKING\nHGET kestrum:{%s}:text t\n' "$hex" | redis-cli -p "$target_port" | tail -n 1)" = "asked on b" ] ||
    fail "the text was not stored on the new master"
# The move is finished while a's bridge is stopped, and a's host writes
# meanwhile: woken, the bridge hears the old master's sunsubscribe in the
# same turn as it sends the store there, so the store is answered MOVED,
# and is sent on to the new master.
evalsha_moved() { redis-cli -p "$source_port" info commandstats | sed -n 's/^cmdstat_evalsha:.*rejected_calls=\([0-9]*\).*/\1/p'; }
eval "kill -STOP \$bridge_a"
for port in "$target_port" "$source_port" $(masters | cut -d' ' -f1 | grep -vx -e "$target_port" -e "$source_port"); do
    redis-cli -p "$port" cluster setslot "$slot" node "$target_id" >/dev/null
done
moved_before=$(evalsha_moved)
on a kestrum put --update "$name" "a-final"
eval "kill -CONT \$bridge_a"
wait_until 10 expect_state "a-final" || fail "a write after the move did not cross"
[ "$(evalsha_moved)" -gt "${moved_before:-0}" ] || fail "no script was sent to the old master after the move"
# Redirects followed are no refusals.
grep -q refused "$work/bridge.a.log" "$work/bridge.b.log" && fail "a redirect was taken for a refusal: $(grep refused "$work"/bridge.*.log)"
wait_until 10 subscribed || fail "the bridges did not follow the slot moved by hand"
set -- $(masters)
from=$2 to=$4
writers
redis-cli --cluster reshard "127.0.0.1:$1" --cluster-from "$from" --cluster-to "$to" --cluster-slots 2000 \
    --cluster-yes >"$work/reshard" 2>&1 || fail "the reshard failed: $(tail -n 5 "$work/reshard")"
grep -q "Moving slot" "$work/reshard" || fail "no slot moved: $(tail -n 3 "$work/reshard")"
stop_writers
wait_until 20 settled || fail "after the move the machines differ from the last texts: $(sort "$work/state.b" | diff - "$work/expected" | head -n 4)"
# The moved slots' channels followed them, with no new connection.
wait_until 10 subscribed || fail "the bridges did not follow the moved slots' channels"
grep -q lost "$work/bridge.a.log" "$work/bridge.b.log" && fail "a bridge reconnected for a move"

# The first master dies -9; its replica takes over.
dead=$1
writers
kill -9 "$(node_pid "$dead")"
promoted() {
    live=$(echo $cluster_ports | tr ' ' '\n' | grep -vx "$dead" | head -n 1)
    cluster_ok "$live" && [ "$(masters | wc -l)" -eq 3 ] && ! masters | grep -q "^$dead "
}
wait_until 20 promoted || fail "no replica took over from $dead"
sleep 1
stop_writers
wait_until 30 settled || fail "after the failover the machines differ from the last texts: $(sort "$work/state.b" | diff - "$work/expected" | head -n 4)"
wait_until 10 subscribed || fail "the bridges are not subscribed at the masters after the failover"
for m in a b; do eval "kill -0 \$bridge_$m" || fail "the bridge on $m exited"; done
echo "ok"
