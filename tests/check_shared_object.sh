#!/bin/sh
# Checks that the shared object exports exactly the three functions, with C
# names, each in its version node, and carries a versioned SONAME.
#   check_shared_object.sh libkestrum.so EXPECTED-EXPORTS SYMBOLS-FILE
# EXPECTED-EXPORTS lists the names, one a line, as cmake/exports.cmake
# writes them. SYMBOLS-FILE is debian/libkestrum1.symbols, the record of the
# exported symbols and their version nodes that dependent packages rely on:
# a symbol or node that comes, goes or moves fails here until it is updated.
set -eu
library=$1
symbols_file=$3
# "name@node" for each, the node's own symbol as "node@node", as the
# symbols file writes them.
versioned=$(nm -D --defined-only --with-symbol-versions "$library" |
    awk '$2 == "A" { print $3 "@" $3; next } { sub(/@@/, "@", $3); print $3 }' | sort)
recorded=$(awk '/^ / { print $1 }' "$symbols_file" | sort)
names=$(printf '%s\n' "$versioned" | grep -v '^\([^@]*\)@\1$' | sed 's/@.*//')
expected=$(sort "$2")
nodes=$(objdump -p "$library" | awk '/^Version definitions:/ { on = 1; next } on && NF == 0 { exit }
    on && $2 == "0x00" { print $4 }' | sort)
recorded_nodes=$(printf '%s\n' "$recorded" | sed 's/.*@//' | sort -u)
soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')

status=0
if [ "$names" != "$expected" ]; then
    printf 'exports differ:\n%s\nexpected:\n%s\n' "$names" "$expected"
    status=1
fi
if [ "$versioned" != "$recorded" ]; then
    printf 'exported symbols differ from %s:\n%s\nrecorded:\n%s\n' "$symbols_file" "$versioned" "$recorded"
    status=1
fi
if [ "$nodes" != "$recorded_nodes" ]; then
    printf 'version nodes differ from %s:\n%s\nrecorded:\n%s\n' "$symbols_file" "$nodes" "$recorded_nodes"
    status=1
fi
case $soname in
    libkestrum.so.[0-9]*) ;;
    *) echo "SONAME is '$soname', not a versioned libkestrum.so"; status=1 ;;
esac
[ "$status" -eq 0 ] && printf 'exports: %s\nversion nodes: %s\nSONAME: %s\n' "$(echo $versioned)" "$(echo $nodes)" "$soname"
exit $status
