#!/bin/sh
# Installs the library from its build tree into a fresh prefix and builds a
# project outside the tree against it, once through find_package and once
# through pkg-config; each build passes a text between two processes.
#   check_consumer.sh CMAKE BUILD-DIR CONSUMER-SOURCE C-COMPILER C-FLAGS LINKER-FLAGS
# The flags are the library build's own, so that a sanitizer build's
# consumer carries the same runtime.
set -eu
cmake=$1
build=$2
source=$3
cc=$4
cflags=$5
ldflags=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null

echo "find_package:"
"$cmake" -S "$source" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
"$cmake" --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer"

echo "pkg-config:"
PKG_CONFIG_PATH=$(dirname "$(find "$work/prefix" -name kestrum.pc)")
export PKG_CONFIG_PATH
libdir=$(pkg-config --variable=libdir kestrum)
# The flags and pkg-config's answers are lists of words.
"$cc" $cflags $(pkg-config --cflags kestrum) "$source/consumer.c" -o "$work/consumer" $ldflags \
    $(pkg-config --libs kestrum)
LD_LIBRARY_PATH="$libdir" "$work/consumer"
