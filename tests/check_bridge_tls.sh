#!/bin/sh
# kestrum bridge over TLS, between two native machines on this host
# (scripts/bridge-machines.sh) through a real redis-server that takes TLS
# alone, with certificates that the test makes: a CA, the server's for
# 127.0.0.1 and localhost, a client's, and ones that must be refused (signed
# by another CA, for another host, expired). Where a check must refuse, a
# listener stands in for the server and keeps every byte it receives, so
# that the test sees that the password never reached it.
#   check_bridge_tls.sh TOOL HOST
# TOOL is the kestrum command, HOST the bridge_churn host of the build.
# Exits 77 (skipped) when redis-server has no TLS, or a native machine
# cannot be made.
set -eu
tool=$1
host=$2
. "$(dirname "$0")/../scripts/bridge-machines.sh"
tests=$(cd "$(dirname "$0")" && pwd)
tag=$$
prefix="tls-$tag."
password="tls pass $tag"

fail() {
    printf "FAIL: %s\n" "$*"
    for log in "$work"/bridge.*.log "$work"/*.listener; do [ -f "$log" ] && { echo "-- $log"; tail -n 20 "$log"; }; done
    exit 1
}

ldd "$(command -v redis-server)" 2>/dev/null | grep -q libssl || { echo "redis-server has no TLS"; exit 77; }

# -- Certificates -------------------------------------------------------------

# The CA and certificates, made with tls_certs.sh.
certs=$work/certs
. "$tests/tls_certs.sh"
new_ca ca
new_ca other-ca
new_cert ca server "IP:127.0.0.1,DNS:localhost"
new_cert ca client "DNS:client.invalid"
new_cert ca elsewhere "DNS:elsewhere.invalid"
new_cert ca expired "IP:127.0.0.1,DNS:localhost" 20200101000000Z 20200201000000Z
new_cert other-ca stranger "IP:127.0.0.1,DNS:localhost"

# The server takes TLS alone, and asks no client certificate until told to.
redis_tls="--tls-cert-file $certs/server.crt --tls-key-file $certs/server.key --tls-ca-cert-file $certs/ca.crt"
redis_tls="$redis_tls --tls-auth-clients optional"
redis_cli_tls="--tls --cacert $certs/ca.crt --cert $certs/client.crt --key $certs/client.key"
machines_up "native:$tool:$host" "native:$tool:$host"
rcli acl setuser "bridge-$tag" on ">$password" "~kestrum:*" "&kestrum:*" +@all >/dev/null
(umask 077 && printf '%s\n' "$password" >"$work/password")
login="--user bridge-$tag --password-file $work/password"

# tls_bridge M LOG SERVER ARGS...: a bridge on M that logs in through
# SERVER, a URL; sets $pid.
tls_bridge() {
    m=$1 log=$2 server=$3
    shift 3
    start_on "$m" "$log" kestrum bridge --server "$server" --share "$prefix" --machine "machine-$m-$tag" \
        $login "$@"
}
# connects M ARGS...: a bridge on M as tls_bridge starts it, which must
# connect; sets bridge_M.
connects() {
    m=$1
    shift
    tls_bridge "$m" "$work/bridge.$m.log" "$@"
    eval "bridge_$m=\$pid"
    wait_until 20 bridge_connected || fail "the bridge on $m did not connect: $(cat "$log")"
    grep -q "through .* over TLS as machine" "$log" || fail "the bridge on $m does not say it speaks TLS: $(cat "$log")"
}

# -- Cases --------------------------------------------------------------------

# Texts cross both ways through the TLS server, with a login: a by its
# address (rediss://, checked against the certificate's IP address), b by
# its name with --tls (checked against its DNS name, sent as SNI). The
# longest text that crosses takes several TLS records each way.
crosses() {
    connects a "rediss://127.0.0.1:$redis_port" --tls-ca-file "$certs/ca.crt"
    connects b "redis://localhost:$redis_port" --tls --tls-ca-file "$certs/ca.crt"
    hold a "${prefix}x" "from a over TLS"
    expect_reads b "${prefix}x" "from a over TLS"
    hold b "${prefix}y" "from b over TLS"
    expect_reads a "${prefix}y" "from b over TLS"
    long=$(head -c 65535 /dev/zero | tr '\0' 'L')
    hold a "${prefix}long" "$long"
    expect_reads b "${prefix}long" "$long"
    [ "$(rcli client list | grep -c "user=bridge-$tag")" -eq 4 ] || fail "the bridges do not hold 4 connections"
}

# A server that wants a client certificate refuses a bridge without one,
# which says so, and takes one that gives the CA's: texts cross again.
client_certificate() {
    rcli config set tls-auth-clients yes >/dev/null
    stop_bridge b
    tls_bridge b "$work/bridge.b.nocert" "rediss://localhost:$redis_port" --tls-ca-file "$certs/ca.crt"
    nocert=$pid
    wait_until 20 grep -q "certificate" "$work/bridge.b.nocert" ||
        fail "a bridge without a client certificate said: $(cat "$work/bridge.b.nocert")"
    ! grep -q "connected to the server" "$work/bridge.b.nocert" || fail "a bridge without a client certificate connected"
    stop "$nocert"
    wait "$nocert" 2>/dev/null || true
    connects b "rediss://localhost:$redis_port" --tls-ca-file "$certs/ca.crt" \
        --tls-cert-file "$certs/client.crt" --tls-key-file "$certs/client.key"
    on a kestrum put --update "${prefix}x" "a again"
    expect_reads b "${prefix}x" "a again"
    rcli config set tls-auth-clients optional >/dev/null
    # The cases below start bridges of their own on a.
    stop_bridge a
    stop_bridge b
}

# Each server that fails its check is refused, with its reason, and the
# password never reaches it: a listener with the server's certificate shows
# what a server would have read. One case a line: a name, the listener's
# certificate, the URL's host, the CA file ("-" for the system's trust
# store, which does not hold the test's CA), the words the bridge must say.
refused() {
    while read -r name certificate at ca said; do
        listener="$work/$name.listener"
        python3 "$tests/tls_listener.py" "$listener" "$certs/$certificate.crt" "$certs/$certificate.key" &
        started="$started $!"
        wait_until 10 grep -qs listening "$listener" || fail "the $name listener did not start"
        port=$(awk '$1 == "listening" { print $2 }' "$listener")
        log="$work/bridge.$name.log"
        if [ "$ca" = - ]; then trust=""; else trust="--tls-ca-file $certs/$ca.crt"; fi
        tls_bridge a "$log" "rediss://$at:$port" $trust
        bridge=$pid
        wait_until 20 grep -q "$said" "$log" || fail "$name: the bridge did not say '$said': $(cat "$log")"
        ! grep -q "connected to the server" "$log" || fail "$name: the bridge connected"
        grep -q "^conn 1" "$listener" || fail "$name: the bridge never reached the listener"
        stop "$bridge"
        wait "$bridge" 2>/dev/null || true
        ! grep -qaF "$password" "$listener.bytes" || fail "$name: the password reached the server"
        [ ! -s "$listener.bytes" ] || fail "$name: the bridge sent $(wc -c <"$listener.bytes") bytes after a refused handshake"
    done <<CASES
other_ca stranger 127.0.0.1 ca the server's certificate is not signed by the CA
wrong_host elsewhere localhost ca the server's certificate does not name localhost
wrong_address elsewhere 127.0.0.1 ca the server's certificate does not name 127.0.0.1
expired expired 127.0.0.1 ca the server's certificate has expired
untrusted server 127.0.0.1 other-ca the server's certificate is not signed by the CA
system_store server 127.0.0.1 - the server's certificate is not signed by the CA
CASES
}

# A plain server given to rediss:// answers no TLS greeting: the connect
# gives up within its 2 s, says so and tries again, and no login reaches
# the server (its statistics count no AUTH).
plain_server() {
    tls_port=$redis_port tls_pid=$redis_pid tls_cli=$redis_cli_tls
    redis_tls="" redis_cli_tls=""
    start_redis
    started="$started $redis_pid"
    plain_port=$redis_port
    tls_bridge a "$work/bridge.plain.log" "rediss://127.0.0.1:$plain_port" --tls-ca-file "$certs/ca.crt"
    bridge=$pid
    wait_until 20 grep -q "no answer within 2 s" "$work/bridge.plain.log" ||
        fail "rediss:// to a plain server said: $(cat "$work/bridge.plain.log")"
    kill -0 "$bridge" || fail "the bridge ended on a plain server"
    stop "$bridge"
    wait "$bridge" 2>/dev/null || true
    ! rcli info commandstats | grep -q "cmdstat_auth" || fail "a login reached the plain server"
    redis_port=$tls_port redis_pid=$tls_pid redis_cli_tls=$tls_cli
}

# The client's key open to others is refused before anything starts, as a
# password file is; so are TLS files without TLS, and a certificate without
# its key.
options() {
    cp "$certs/client.key" "$work/open.key"
    chmod 644 "$work/open.key"
    while read -r url more; do
        status=0
        on a kestrum bridge --server "$url" --share "$prefix" $more >"$work/options" 2>&1 || status=$?
        [ "$status" -eq 2 ] || fail "--server $url $more exited $status: $(cat "$work/options")"
    done <<CASES
rediss://127.0.0.1:$redis_port --tls-cert-file $certs/client.crt --tls-key-file $work/open.key
rediss://127.0.0.1:$redis_port --tls-cert-file $certs/client.crt
redis://127.0.0.1:$redis_port --tls-ca-file $certs/ca.crt
rediss://127.0.0.1:$redis_port --tls-ca-file $work/missing.crt
CASES
    on a kestrum bridge --server "rediss://127.0.0.1:$redis_port" --share "$prefix" --tls-cert-file "$certs/client.crt" \
        --tls-key-file "$work/open.key" 2>&1 | grep -q "may be read or written by other users" ||
        fail "a key file open to others was not refused for it"
}

for case in crosses client_certificate refused plain_server options; do
    echo "== $case"
    "$case"
done
echo "passed"
