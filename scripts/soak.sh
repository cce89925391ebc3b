#!/bin/sh
# The kill soak at any length, outside the tests: builds the native library
# and runs the soak for OPERATIONS operations (a million unless told), then
# prints what it saw.
#   sh scripts/soak.sh [OPERATIONS] [PROCESSES]
set -eu
cd "$(dirname "$0")/.."
. scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target kestrum_soak >/dev/null
exec build/native/kestrum_soak "${1:-1000000}" "${2:-16}"
