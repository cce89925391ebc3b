#!/bin/sh
# Builds hosts of the DLL from the release zip alone, with each common
# toolchain, and runs them under Wine beside the zip's DLL: each passes a
# text to a second process. In MSVC's mode (clang, lld-link with SafeSEH on
# for x86, no C runtime) against kestrum.lib, against libkestrum.dll.a, and
# against an import library made from kestrum.def by lld-link, the tool the
# README names for it; with mingw-w64 against libkestrum.dll.a. Then the
# zip's kestrum command passes a text between two of its processes.
#   check_windows_consumers.sh CPACK BUILD-DIR SOURCE-DIR POINTER-SIZE
#                              MINGW-CC OBJDUMP CLANG LLD-LINK LLVM-DLLTOOL
set -eu
cpack=$1
build=$2
source=$3
pointer_size=$4
mingw_cc=$5
objdump=$6
clang=$7
lld_link=$8
llvm_dlltool=$9
work=$(mktemp -d)
holder=""
trap '[ -z "$holder" ] || kill -9 "$holder" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { printf "FAIL: %s\n" "$*"; exit 1; }
run() { "$build/wine-run.sh" "$@"; }

"$cpack" --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
(cd "$work" && cmake -E tar xf "$work"/*.zip)
zip=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'kestrum-*')

# The import libraries name no folder of the machine that built them.
for library in kestrum.lib libkestrum.dll.a; do
    for folder in "$build" "$(cd "$source/../.." && pwd)"; do
        ! grep -qF "$folder" "$zip/$library" || fail "$library names the build machine's folder $folder"
    done
done

# The kernel32 functions the host calls, with the bytes of their arguments,
# which 32-bit names carry.
if [ "$pointer_size" -eq 4 ]; then
    machine=x86 dlltool_machine=i386 msvc_target=i686-pc-windows-msvc mingw_entry=_start safeseh=/safeseh
else
    machine=x64 dlltool_machine=i386:x86-64 msvc_target=x86_64-pc-windows-msvc mingw_entry=start safeseh=""
fi
{
    echo "LIBRARY KERNEL32.dll"
    echo "EXPORTS"
    while read -r function bytes; do
        if [ "$pointer_size" -eq 4 ]; then echo "$function@$bytes"; else echo "$function"; fi
    done <<'FUNCTIONS'
GetCommandLineA 0
GetStartupInfoA 4
CreateProcessA 40
WaitForSingleObject 8
GetExitCodeProcess 8
CloseHandle 4
GetCurrentProcessId 0
GetStdHandle 4
WriteFile 20
ExitProcess 4
FUNCTIONS
} >"$work/kernel32.def"
"$llvm_dlltool" -m "$dlltool_machine" -k -d "$work/kernel32.def" -l "$work/kernel32.lib"
mkdir "$work/from-def"
"$lld_link" /nologo /machine:$machine /def:"$zip/kestrum.def" /out:"$work/from-def/kestrum.dll"

"$clang" --target=$msvc_target -O1 -ffreestanding -fno-builtin -I"$zip" -c "$source/windows_consumer.c" \
    -o "$work/consumer.obj"
# msvc IMPORT-LIBRARY: links the MSVC-mode host against the import library.
msvc() {
    "$lld_link" /nologo $safeseh /entry:start /subsystem:console /nodefaultlib /out:"$zip/$1" \
        "$work/consumer.obj" "$2" "$work/kernel32.lib"
}
msvc msvc_kestrum_lib.exe "$zip/kestrum.lib"
msvc msvc_dll_a.exe "$zip/libkestrum.dll.a"
msvc msvc_from_def.exe "$work/from-def/kestrum.lib"
"$mingw_cc" -O1 -ffreestanding -fno-builtin -nostdlib -I"$zip" "$source/windows_consumer.c" -o "$zip/mingw.exe" \
    -Wl,-e,$mingw_entry -L"$zip" -lkestrum -lkernel32

for host in msvc_kestrum_lib msvc_dll_a msvc_from_def mingw; do
    imports=$("$objdump" -p "$zip/$host.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | xargs)
    [ "$imports" = "kernel32.dll kestrum.dll" ] || fail "$host.exe imports $imports"
    status=0
    output=$(run "$zip/$host.exe" | tr -d '\r') || status=$?
    [ "$status" -eq 0 ] || fail "$host.exe exited $status: $output"
    echo "$host.exe: $output"
done

# The zip's command, beside the zip's DLL.
name="check-zip-command-$$"
run "$zip/kestrum.exe" put --for 60 "$name" "from the zip's command" 2>"$work/put.log" &
holder=$!
tries=0
until grep -q holding "$work/put.log"; do
    tries=$((tries + 1))
    [ "$tries" -lt 300 ] || fail "the zip's kestrum put did not start: $(cat "$work/put.log")"
    sleep 0.1
done
got=$(run "$zip/kestrum.exe" get "$name")
[ "$got" = "from the zip's command" ] || fail "the zip's kestrum get printed '$got'"
echo "kestrum.exe: put and get passed a text"
