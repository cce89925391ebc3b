#!/bin/sh
# Makes the build's release packages with CPack and checks what they hold,
# file by file, so that a file missing, misplaced or extra fails the tests.
#   check_package.sh CPACK BUILD-DIR VERSION BUILD-TYPE   (the type in lower case)
set -eu
cpack=$1
build=$2
version=$3
build_type=$4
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
    expect "$top.zip" "$(cmake -E tar tf "$zip" | grep -v '/$' | sort)" "$(printf '%s\n' \
        "$top/LICENSE" "$top/README.md" "$top/kestrum.def" "$top/kestrum.dll" "$top/kestrum.h" \
        "$top/libkestrum.dll.a" | sort)"
    (cd "$work" && cmake -E tar xf "$zip")
    cmp "$work/$top/kestrum.dll" "$build/kestrum.dll" || status=1
    # The .def names each export at its ordinal, as the DLL does.
    expect "$top/kestrum.def" "$(sed -n 's/^ *\([^ ]*\) @\([0-9]*\)$/\2 \1/p' "$work/$top/kestrum.def")" \
        "$(cat "$build/expected-exports.txt")"
done

# contents DEB: its files and links, without the folders.
contents() { dpkg-deb -c "$1" | grep -v '^d' | sed 's/^\([^ ]* *\)\{5\}//' | sort; }
for deb in "$work"/*.deb; do
    [ -e "$deb" ] || continue
    package=$(dpkg-deb -f "$deb" Package)
    echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
    expect "$package version" "$(dpkg-deb -f "$deb" Version)" "$version"
    case $package in
        libkestrum-dev)
            expect "$package" "$(contents "$deb")" "$(printf '%s\n' ./usr/include/kestrum.h \
                ./usr/lib/cmake/kestrum/kestrum-config-version.cmake ./usr/lib/cmake/kestrum/kestrum-config.cmake \
                "./usr/lib/cmake/kestrum/kestrum-targets-$build_type.cmake" ./usr/lib/cmake/kestrum/kestrum-targets.cmake \
                "./usr/lib/libkestrum.so -> libkestrum.so.${version%%.*}" ./usr/lib/pkgconfig/kestrum.pc | sort)"
            expect "$package depends" "$(dpkg-deb -f "$deb" Depends)" "libkestrum${version%%.*} (= $version)" ;;
        libkestrum*)
            expect "$package" "$(contents "$deb")" "$(printf '%s\n' ./usr/lib/libkestrum.so.$version \
                "./usr/lib/libkestrum.so.${version%%.*} -> libkestrum.so.$version" \
                ./usr/share/doc/kestrum/LICENSE | sort)"
            dpkg-deb -f "$deb" Depends | grep -q libc6 || { echo "$package does not depend on libc6"; status=1; } ;;
        *) echo "unexpected package $package"; status=1 ;;
    esac
done
[ "$(ls "$work"/*.zip "$work"/*.deb 2>/dev/null | wc -l)" -gt 0 ] || { echo "no package made"; status=1; }
exit $status
