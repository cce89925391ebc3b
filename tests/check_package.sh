#!/bin/sh
# Makes the Windows build's release zip with CPack and checks what it holds,
# file by file, so that a file missing, misplaced or extra fails the tests.
# (The .deb packages are checked by check_debian_packages.sh.)
#   check_package.sh CPACK BUILD-DIR VERSION
set -eu
cpack=$1
build=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$cpack" --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }

status=0
expect() {  # expect WHAT ACTUAL EXPECTED
    if [ "$2" != "$3" ]; then
        printf '%s differs:\n%s\nexpected:\n%s\n' "$1" "$2" "$3"
        status=1
    fi
}

for zip in "$work"/*.zip; do
    [ -e "$zip" ] || continue
    top=$(basename "$zip" .zip)
    echo "$top.zip"
    case $top in
        "kestrum-$version-win32" | "kestrum-$version-win64") ;;
        *) echo "$top.zip is not named for version $version"; status=1 ;;
    esac
    expect "$top.zip" "$(cmake -E tar tf "$zip" | grep -v '/$' | sort)" "$(printf '%s\n' \
        "$top/LICENSE" "$top/README.md" "$top/kestrum.def" "$top/kestrum.dll" "$top/kestrum.exe" "$top/kestrum.h" \
        "$top/hosts/kestrum.bas" "$top/hosts/kestrum.ahk" "$top/hosts/kestrum.py" "$top/hosts/example.py" \
        "$top/hosts/Kestrum.cs" "$top/hosts/Example.cs" "$top/hosts/loaded.c" "$top/hosts/linked.c" \
        "$top/kestrum.lib" "$top/libkestrum.dll.a" | sort)"
    (cd "$work" && cmake -E tar xf "$zip")
    cmp "$work/$top/kestrum.dll" "$build/kestrum.dll" || status=1
    # The README is the Windows one, whose links all lead to files of the zip.
    grep -q '^# kestrum for Windows$' "$work/$top/README.md" || { echo "$top/README.md is not the Windows readme"; status=1; }
    for link in $(sed -n 's/.*](\([^)]*\)).*/\1/p' "$work/$top/README.md"); do
        [ -f "$work/$top/$link" ] || { echo "$top/README.md links to $link, which is not in the zip"; status=1; }
    done
    # One import library serves every toolchain, under the names each looks for.
    cmp "$work/$top/kestrum.lib" "$work/$top/libkestrum.dll.a" || status=1
    # The .def names each export at its ordinal, as the DLL does.
    expect "$top/kestrum.def" "$(sed -n 's/^ *\([^ ]*\) @\([0-9]*\)$/\2 \1/p' "$work/$top/kestrum.def")" \
        "$(cat "$build/expected-exports.txt")"
done

[ "$(ls "$work"/*.zip 2>/dev/null | wc -l)" -gt 0 ] || { echo "no package made"; status=1; }
exit $status
