#!/bin/sh
# VBA and AutoHotkey cannot run here, so their files in hosts/ are checked
# against the built DLL: the names that kestrum.bas declares and kestrum.ahk
# looks up for this bitness are exactly the DLL's exports, and each call
# passes four arguments, each of 4 bytes on 32-bit, as the @16 of the
# decorated names says.
#   check_host_declarations.sh OBJDUMP kestrum.dll POINTER-SIZE HOSTS-DIR
set -eu
objdump=$1
dll=$2
pointer_size=$3
hosts=$4
status=0
fail() { printf "FAIL: %s\n" "$*"; status=1; }

exports=$("$objdump" -p "$dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' | sort)

# VBA: the Declares of the #If Win64 branch on 64-bit, of the #Else on 32-bit.
if [ "$pointer_size" -eq 8 ]; then branch=64; else branch=32; fi
declares=$(tr -d '\r' <"$hosts/kestrum.bas" | awk -v branch=$branch '
    /^#If Win64 Then/ { inside = 64; next }
    /^#Else/ { if (inside) inside = 32; next }
    /^#End If/ { inside = 0; next }
    inside == branch && /Declare/ { print }')
names=$(printf '%s\n' "$declares" |
    sed -n 's/.*Declare \(PtrSafe \)\{0,1\}Function \([A-Za-z]*\) Lib "kestrum.dll"\( Alias "\([^"]*\)"\)\{0,1\} (.*/\2 \4/p' |
    while read -r function alias; do echo "${alias:-$function}"; done | sort)
[ "$names" = "$exports" ] || fail "kestrum.bas declares $(echo $names) for $branch-bit, the DLL exports $(echo $exports)"
printf '%s\n' "$declares" | while read -r line; do
    arguments=$(printf '%s\n' "$line" | sed 's/.*(\(.*\)) As Long$/\1/')
    [ "$(printf '%s\n' "$arguments" | tr ',' '\n' | grep -c '^ *ByVal [A-Za-z0-9]* As \(Long\|String\)$')" -eq 4 ] ||
        { echo "FAIL: not four arguments by value (a Long or a String), returning a Long: $line"; exit 1; }
    [ "$branch" -eq 32 ] || case $line in *"Declare PtrSafe"*) ;; *) echo "FAIL: not PtrSafe: $line"; exit 1 ;; esac
done || status=1

# AutoHotkey: the name that A_PtrSize picks for this bitness, and each
# DllCall of a looked-up function: four type and value pairs, then the
# result's type, Int, in DllCall's default convention (stdcall on 32-bit).
if [ "$pointer_size" -eq 8 ]; then pick='\1'; else pick='\2'; fi
names=$(sed -n "s/.*A_PtrSize = 8 ? \"\([^\"]*\)\" : \"\([^\"]*\)\".*/$pick/p" "$hosts/kestrum.ahk" | sort)
[ "$names" = "$exports" ] || fail "kestrum.ahk looks up $(echo $names) for $pointer_size-byte pointers, the DLL exports $(echo $exports)"
calls=$(grep 'DllCall(KestrumMmf' "$hosts/kestrum.ahk" | sed 's/.*DllCall(\([^)]*\)).*/\1/')
[ "$(printf '%s\n' "$calls" | wc -l)" -eq 3 ] || fail "kestrum.ahk does not call each of the three functions once"
printf '%s\n' "$calls" | while read -r call; do
    [ "$(printf '%s\n' "$call" | tr ',' '\n' | wc -l)" -eq 10 ] && [ "${call##*, }" = '"Int"' ] ||
        { echo "FAIL: not four arguments and an Int result: DllCall($call)"; exit 1; }
done || status=1

[ "$status" -ne 0 ] || echo "kestrum.bas and kestrum.ahk name the DLL's exports: $(echo $exports)"
exit $status
