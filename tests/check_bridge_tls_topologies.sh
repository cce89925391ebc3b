#!/bin/sh
# kestrum bridge over TLS through Sentinel and through a Cluster, between
# two native machines on this host (scripts/bridge-machines.sh), every
# server taking TLS alone with a certificate for 127.0.0.1 that the test's
# CA signs (tls_certs.sh):
#   sentinel: a master, one replica and one redis-sentinel (quorum 1), all
#     TLS, replication too; texts cross both ways, and again after
#     SENTINEL FAILOVER, which the bridges follow over TLS; a master whose
#     certificate does not name the address the Sentinel gives is refused;
#   cluster: three masters, their bus TLS too; names that land on every
#     master cross; a node whose certificate does not name the address the
#     slot map gives is refused;
#   and for each, a bridge given another CA says the certificate is not
#     signed by the CA, never connects, and sends no login (none is in
#     any server's ACL LOG).
#   check_bridge_tls_topologies.sh TOOL HOST
# TOOL is the kestrum command, HOST the bridge_churn host of the build.
# Exits 77 (skipped) when redis-server has no TLS, redis-sentinel is
# missing, or a native machine cannot be made.
set -eu
tool=$1
host=$2
command -v redis-sentinel >/dev/null || { echo "redis-sentinel is not installed (scripts/setup.sh installs it)"; exit 77; }
ldd "$(command -v redis-server)" 2>/dev/null | grep -q libssl || { echo "redis-server has no TLS"; exit 77; }
. "$(dirname "$0")/../scripts/bridge-machines.sh"
tests=$(cd "$(dirname "$0")" && pwd)
tag=$$
master_name="kestrum-$tag"
password="topologies $tag"

fail() {
    printf "FAIL: %s\n" "$*"
    for log in "$work"/bridge.*.log "$work"/sentinel.log; do [ -f "$log" ] && { echo "-- $log"; tail -n 20 "$log"; }; done
    exit 1
}

certs=$work/certs
. "$tests/tls_certs.sh"
new_ca ca
new_ca other-ca
new_cert ca server "IP:127.0.0.1"
new_cert ca localhost "DNS:localhost"
# Replication, Sentinel's links and the cluster bus all speak TLS, each
# server's certificate serving as its client one; the bridges give none.
redis_tls="--tls-cert-file $certs/server.crt --tls-key-file $certs/server.key --tls-ca-cert-file $certs/ca.crt"
redis_tls="$redis_tls --tls-auth-clients no --tls-replication yes"
redis_cli_tls="--tls --cacert $certs/ca.crt"
trust="--tls --tls-ca-file $certs/ca.crt"
(umask 077 && printf '%s\n' "$password" >"$work/password")
# The login a refused bridge would send, of a user that no server has: an
# AUTH that reached a server, Sentinel or not, is in its ACL LOG.
login="--user bridge-$tag --password-file $work/password"
no_auth() { [ -z "$(redis-cli -p "$1" $redis_cli_tls acl log)" ]; }

# machines_up's server is the Sentinel case's master.
machines_up "native:$tool:$host" "native:$tool:$host"
master_port=$redis_port

# tls_bridges PREFIX ARGS...: a bridge on each machine with ARGS, over TLS
# with the test's CA, which must connect and say it speaks TLS.
tls_bridges() {
    share=$1
    shift
    for m in a b; do
        log="$work/bridge.$m.log"
        start_on "$m" "$log" kestrum bridge "$@" $trust --share "$share" --machine "machine-$m-$tag"
        eval "bridge_$m=\$pid"
        wait_until 20 bridge_connected || fail "the bridge on $m did not connect: $(cat "$log")"
        grep -q "through .* over TLS as machine" "$log" || fail "the bridge on $m does not say it speaks TLS: $(cat "$log")"
    done
}

# refused NAME ARGS...: a bridge with ARGS and another CA than the servers',
# which must say why and never connect.
refused() {
    log="$work/bridge.$1.log"
    shift
    start_on a "$log" kestrum bridge "$@" --tls --tls-ca-file "$certs/other-ca.crt" $login --share "refused-$tag."
    bridge=$pid
    wait_until 20 grep -q "certificate is not signed by the CA" "$log" || fail "another CA was not refused: $(cat "$log")"
    ! grep -q "connected to the server" "$log" || fail "a bridge with another CA connected: $(cat "$log")"
    stop "$bridge"
    wait "$bridge" 2>/dev/null || true
}

# -- Sentinel -----------------------------------------------------------------

# tls_server NAME TLS ARGS...: redis-server taking TLS alone with the
# options TLS, and ARGS, on a free port, its dir and log under $work; sets
# server_port.
tls_server() {
    name=$1 options=$2
    shift 2
    mkdir "$work/$name"
    for try in 1 2 3 4 5 6 7 8 9 10; do
        server_port=$(shuf -i 20000-60000 -n 1)
        redis-server --port 0 --tls-port "$server_port" $options "$@" --bind 127.0.0.1 --dir "$work/$name" \
            --save '' --appendonly no --daemonize no >"$work/$name.log" 2>&1 &
        server_pid=$!
        started="$started $server_pid"
        wait_until 10 sh -c "redis-cli -p $server_port $redis_cli_tls info server 2>/dev/null | grep -q '^process_id:$server_pid'" &&
            return 0
        stop "$server_pid"
    done
    fail "$name did not start: $(cat "$work/$name.log")"
}

sentinel() {
    prefix="sentinel-$tag."
    tls_server replica "$redis_tls" --replicaof 127.0.0.1 "$master_port"
    replica_port=$server_port
    # Sentinel rewrites its config file, so it has one of its own.
    mkdir "$work/sentinel"
    for try in 1 2 3 4 5 6 7 8 9 10; do
        sentinel_port=$(shuf -i 20000-60000 -n 1)
        cat >"$work/sentinel/sentinel.conf" <<EOF
port 0
tls-port $sentinel_port
tls-cert-file $certs/server.crt
tls-key-file $certs/server.key
tls-ca-cert-file $certs/ca.crt
tls-auth-clients no
tls-replication yes
bind 127.0.0.1
dir $work/sentinel
sentinel monitor $master_name 127.0.0.1 $master_port 1
sentinel down-after-milliseconds $master_name 1000
sentinel failover-timeout $master_name 4000
EOF
        redis-sentinel "$work/sentinel/sentinel.conf" >"$work/sentinel.log" 2>&1 &
        sentinel_pid=$!
        started="$started $sentinel_pid"
        wait_until 10 sh -c "redis-cli -p $sentinel_port $redis_cli_tls info server 2>/dev/null | grep -q '^process_id:$sentinel_pid'" &&
            break
        stop "$sentinel_pid"
        sentinel_pid=""
    done
    [ -n "$sentinel_pid" ] || fail "the Sentinel did not start: $(cat "$work/sentinel.log")"
    at="--sentinel 127.0.0.1:$sentinel_port --master $master_name"

    refused sentinel-refused $at --sentinel-user bridge-$tag --sentinel-password-file "$work/password"
    no_auth "$sentinel_port" || fail "a login reached the Sentinel from a bridge with another CA"
    no_auth "$master_port" || fail "a login reached the master from a bridge with another CA"

    # A master whose certificate does not name the address that the
    # Sentinel gives for it (127.0.0.1) is refused, as a server is, and is
    # sent no login; the Sentinel itself checks no name.
    tls_server misnamed "$(echo "$redis_tls" | sed "s|/server\.|/localhost.|g")"
    misnamed_port=$server_port
    said=$(redis-cli -p "$sentinel_port" $redis_cli_tls sentinel monitor "misnamed-$tag" 127.0.0.1 "$misnamed_port" 1)
    [ "$said" = OK ] || fail "the Sentinel does not watch the misnamed master: $said"
    log="$work/bridge.misnamed.log"
    start_on a "$log" kestrum bridge --sentinel "127.0.0.1:$sentinel_port" --master "misnamed-$tag" $trust $login \
        --share "misnamed-$tag."
    bridge=$pid
    wait_until 20 grep -q "cannot reach 127.0.0.1:$misnamed_port: the server's certificate does not name 127.0.0.1" "$log" ||
        fail "a master whose certificate does not name its address was not refused: $(cat "$log")"
    ! grep -q "connected to the server" "$log" || fail "the bridge connected to a misnamed master: $(cat "$log")"
    stop "$bridge"
    wait "$bridge" 2>/dev/null || true
    no_auth "$misnamed_port" || fail "a login reached a master whose certificate does not name its address"

    tls_bridges "$prefix" $at
    for m in a b; do
        grep -q "the Sentinels name 127.0.0.1:$master_port as the master" "$work/bridge.$m.log" ||
            fail "the bridge on $m did not say the master: $(cat "$work/bridge.$m.log")"
    done
    hold a "${prefix}x" "from a"
    expect_reads b "${prefix}x" "from a"
    hold b "${prefix}y" "from b"
    expect_reads a "${prefix}y" "from b"

    # A failover needs the Sentinel to know the replica, in sync.
    known() {
        redis-cli -p "$sentinel_port" $redis_cli_tls sentinel replicas "$master_name" 2>/dev/null | grep -q "^127.0.0.1$" &&
            rcli info replication | tr -d '\r' | grep -q "^slave0:.*port=$replica_port,state=online"
    }
    wait_until 20 known || fail "the Sentinel did not find the replica in sync"
    said=$(redis-cli -p "$sentinel_port" $redis_cli_tls sentinel failover "$master_name")
    [ "$said" = OK ] || fail "SENTINEL FAILOVER said: $said"
    for m in a b; do
        wait_until 20 grep -q "the Sentinels \(moved the master \"$master_name\" to\|name\) 127.0.0.1:$replica_port" \
            "$work/bridge.$m.log" || fail "the bridge on $m did not follow the failover: $(cat "$work/bridge.$m.log")"
    done
    on a kestrum put --update "${prefix}x" "from a after the failover"
    expect_reads b "${prefix}x" "from a after the failover"
    on b kestrum put --update "${prefix}y" "from b after the failover"
    expect_reads a "${prefix}y" "from b after the failover"
    key="kestrum:{$(printf '%s' "${prefix}x" | od -An -tx1 | tr -d ' \n')}:text"
    [ "$(redis-cli -p "$replica_port" $redis_cli_tls hget "$key" t)" = "from a after the failover" ] ||
        fail "the new master does not hold the text written after the failover"
    stop_bridge a
    stop_bridge b
}

# -- Cluster ------------------------------------------------------------------

cluster() {
    prefix="cluster-$tag."
    start_cluster 3 0
    seeds=$(echo "$bridge_server" | sed 's/^--cluster //')

    refused cluster-refused --cluster "$seeds"
    for port in $cluster_ports; do no_auth "$port" || fail "a login reached $port from a bridge with another CA"; done

    tls_bridges "$prefix" --cluster "$seeds"
    start_on a "$work/names.a" host "${prefix}a." 30 30 a
    wait_until 20 grep -q ready "$work/names.a" || fail "the host on a did not finish: $(cat "$work/names.a")"
    hold b "${prefix}b" "from b"
    expect_reads a "${prefix}b" "from b"
    same() {
        on a host read 30 "${prefix}a." >"$work/state.a" && on b host read 30 "${prefix}a." >"$work/state.b" &&
            cmp -s "$work/state.a" "$work/state.b" && [ "$(wc -l <"$work/state.a")" -eq 30 ]
    }
    wait_until 20 same || fail "b reads $(wc -l <"$work/state.b") of the 30 names as a does"
    for port in $cluster_ports; do
        [ -n "$(redis-cli -p "$port" $redis_cli_tls --scan --pattern 'kestrum:{*}:text' | head -n 1)" ] ||
            fail "the master on $port holds no name"
    done

    # A node whose certificate does not name the address the slot map
    # gives for it (127.0.0.1) is refused, and sent no login, though the
    # seed took it; the bridges already connected keep their links.
    set -- $(masters | cut -d' ' -f1)
    misnamed_port=$1 seed_port=$2
    for port in $cluster_ports; do redis-cli -p "$port" $redis_cli_tls acl setuser "bridge-$tag" on ">$password" +@all '~*' '&*' >/dev/null; done
    said=$(redis-cli -p "$misnamed_port" $redis_cli_tls config set tls-cert-file "$certs/localhost.crt" tls-key-file "$certs/localhost.key")
    [ "$said" = OK ] || fail "the node took no new certificate: $said"
    on b kestrum put --update "${prefix}b" "from b after the change"
    expect_reads a "${prefix}b" "from b after the change"
    # The machine's own bridge goes, so that another may start there.
    stop_bridge a
    log="$work/bridge.misnamed-node.log"
    start_on a "$log" kestrum bridge --cluster "127.0.0.1:$seed_port" $trust $login --share "misnamed-$tag."
    bridge=$pid
    wait_until 20 grep -q "127.0.0.1:$misnamed_port: the server's certificate does not name 127.0.0.1" "$log" ||
        fail "a node whose certificate does not name its address was not refused: $(cat "$log")"
    ! grep -q "connected to the server" "$log" || fail "the bridge connected with a misnamed node: $(cat "$log")"
    stop "$bridge"
    wait "$bridge" 2>/dev/null || true
    redis-cli -p "$seed_port" $redis_cli_tls info commandstats | grep -q "^cmdstat_auth:" || fail "the seed was sent no login"
    ! redis-cli -p "$misnamed_port" $redis_cli_tls info commandstats | grep -q "^cmdstat_auth:" ||
        fail "a login reached a node whose certificate does not name its address"
}

for case in sentinel cluster; do
    echo "== $case"
    "$case"
done
echo "passed"
