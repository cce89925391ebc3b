#!/bin/sh
# Checks that the shared object exports exactly the three functions, with C
# names, and carries a versioned SONAME.
#   check_shared_object.sh libkestrum.so EXPECTED-EXPORTS
# EXPECTED-EXPORTS lists the names, one a line, as cmake/exports.cmake
# writes them.
set -eu
library=$1
symbols=$(nm -D --defined-only "$library" | awk '{ print $3 }' | sort)
expected=$(sort "$2")
soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')

status=0
if [ "$symbols" != "$expected" ]; then
    printf 'exports differ:\n%s\nexpected:\n%s\n' "$symbols" "$expected"
    status=1
fi
case $soname in
    libkestrum.so.[0-9]*) ;;
    *) echo "SONAME is '$soname', not a versioned libkestrum.so"; status=1 ;;
esac
[ "$status" -eq 0 ] && printf 'exports: %s\nSONAME: %s\n' "$(echo $symbols)" "$soname"
exit $status
