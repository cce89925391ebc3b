#!/bin/sh
# Builds the library and runs every test.
set -eu
cd "$(dirname "$0")/.."
. scripts/setup.sh

cmake --preset win32
cmake --build --preset win32 -j "$(nproc)"
ctest --preset win32
