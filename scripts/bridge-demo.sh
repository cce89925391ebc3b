#!/bin/sh
# kestrum bridge on one host: two "machines", each a mount namespace with a
# private /dev/shm (so its own regions), a bridge on each, and a
# redis-server of their own on loopback between them. A text put on
# machine A is read on machine B, an update made on B is read on A, and the
# name vanishes from B when its holder on A lets go. Needs root.
#   sh scripts/bridge-demo.sh ["TEXT"]
set -eu
cd "$(dirname "$0")/.."
. scripts/setup.sh
text=${1:-Hello from machine A}
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target kestrum_cli >/dev/null
. scripts/bridge-machines.sh
machines_up "native:$PWD/build/native/kestrum:" "native:$PWD/build/native/kestrum:"
bridges_up demo.
echo "Two machines, each with: kestrum bridge --server redis://127.0.0.1:$redis_port --share demo."

# until_reads M NAME TEXT: waits (5 s at most) until NAME on M reads TEXT.
until_reads() { wait_until 5 reads "$@" || fail "  $2 on machine $1 does not read '$3'"; }

start_on a "$work/put.log" kestrum put demo.greeting "$text"
holder=$pid
until_reads b demo.greeting "$text"
echo "A: kestrum put demo.greeting \"$text\""
echo "  B: kestrum get demo.greeting: $(on b kestrum get demo.greeting)"
on b kestrum put --update demo.greeting "And back from machine B"
until_reads a demo.greeting "And back from machine B"
echo "B: kestrum put --update demo.greeting \"And back from machine B\""
echo "  A: kestrum get demo.greeting: $(on a kestrum get demo.greeting)"
start_on a "$work/private.log" kestrum put private.note "stays on A"
sleep 0.5
echo "A: kestrum put private.note \"stays on A\" (not under demo.)"
echo "  B: $(on b kestrum get private.note 2>&1 || true)"
kill "$holder"
wait_until 5 absent b demo.greeting || true
echo "A: the put of demo.greeting ends"
echo "  B: $(on b kestrum get demo.greeting 2>&1 || true)"
