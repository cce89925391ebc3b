#!/bin/sh
# Builds consumer.c against a kestrum installed under PREFIX through
# pkg-config alone, and runs it: it passes a text between two processes.
#   check_consumer.sh PREFIX CONSUMER-SOURCE C-COMPILER C-FLAGS LINKER-FLAGS
# The flags are the library build's own, so that a sanitizer build's
# consumer carries the same runtime.
set -eu
prefix=$1
source=$2
cc=$3
cflags=$4
ldflags=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name kestrum.pc)")
export PKG_CONFIG_PATH
libdir=$(pkg-config --variable=libdir kestrum)
# The flags and pkg-config's answers are lists of words.
"$cc" $cflags $(pkg-config --cflags kestrum) "$source" -o "$work/consumer" $ldflags $(pkg-config --libs kestrum)
LD_LIBRARY_PATH="$libdir" "$work/consumer"
