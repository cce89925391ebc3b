#!/bin/sh
# Checks the built DLL's export table and import list, so that a wrong name,
# a wrong ordinal, an extra export or a dependency that a bare Windows lacks
# fails the tests.
#   check_dll.sh OBJDUMP kestrum.dll EXPECTED-EXPORTS
# EXPECTED-EXPORTS lists "ordinal name", one a line, as cmake/exports.cmake
# writes it.
set -eu
objdump=$1
dll=$2
expected_exports=$(cat "$3")
table=$($objdump -p "$dll")

# Each export's ordinal, as "ordinal name", from the name table and the
# ordinal base (the name table lists indexes into the address table).
base=$(printf '%s\n' "$table" | sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\)/\1/p')
exports=$(printf '%s\n' "$table" |
    sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p' | sort -u |
    while read -r index name; do echo "$((index + base)) $name"; done)

imports=$(printf '%s\n' "$table" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)

status=0
if [ "$exports" != "$expected_exports" ]; then
    printf 'exports differ:\n%s\nexpected:\n%s\n' "$exports" "$expected_exports"
    status=1
fi
for dependency in $imports; do
    case $dependency in
        kernel32.dll | msvcrt.dll) ;;
        *) echo "imports $dependency, which a bare Windows does not have"; status=1 ;;
    esac
done
[ "$status" -eq 0 ] && printf 'exports:\n%s\nimports: %s\n' "$exports" "$(echo $imports)"
exit $status
