#!/bin/sh
# Makes the .deb packages of the tree (scripts/debian.sh) into OUT-DIR, where
# check_installed_packages.sh finds them, and checks each: its files and
# links, its fields, the library stripped with its debug symbols apart, the
# ldconfig trigger in place of maintainer scripts, and lintian's word: no
# error and no warning.
#   check_debian_packages.sh SOURCE-DIR OUT-DIR VERSION
set -eu
source=$1
out=$2
version=$3
rm -rf "$out"
mkdir -p "$out"
sh "$source/scripts/debian.sh" "$out" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
lib=./usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
major=${version%%.*}
runtime=libkestrum$major

status=0
expect() {  # expect WHAT ACTUAL EXPECTED
    if [ "$2" != "$3" ]; then
        printf '%s differs:\n%s\nexpected:\n%s\n' "$1" "$2" "$3"
        status=1
    fi
}
# contents DEB: its files and links, without the folders.
contents() { dpkg-deb -c "$1" | grep -v '^d' | sed 's/^\([^ ]* *\)\{5\}//' | sort; }
# files PACKAGE FILE...: what PACKAGE must hold, its changelog and copyright
# with the FILEs.
files() {
    package=$1
    shift
    printf '%s\n' "./usr/share/doc/$package/changelog.gz" "./usr/share/doc/$package/copyright" "$@" | sort
}
build_id() { readelf -n "$1" | sed -n 's/^ *Build ID: //p'; }

for package in $runtime libkestrum-dev kestrum $runtime-dbgsym kestrum-dbgsym; do
    deb=$out/${package}_${version}_$arch.deb
    if [ ! -f "$deb" ]; then
        echo "no package $package made"
        status=1
        continue
    fi
    echo "$package: $(dpkg-deb -f "$deb" Depends)"
    expect "$package version" "$(dpkg-deb -f "$deb" Version)" "$version"
    dpkg-deb -x "$deb" "$work/$package"
    dpkg-deb -e "$deb" "$work/$package.control"
    # No package runs a maintainer script.
    for script in preinst postinst prerm postrm; do
        [ ! -e "$work/$package.control/$script" ] || { echo "$package has a $script script"; status=1; }
    done
done
[ "$status" -eq 0 ] || exit 1

expect "$runtime" "$(contents "$out/${runtime}_${version}_$arch.deb")" "$(files "$runtime" \
    "$lib/libkestrum.so.$version" "$lib/libkestrum.so.$major -> libkestrum.so.$version")"
expect "$runtime Multi-Arch" "$(dpkg-deb -f "$out/${runtime}_${version}_$arch.deb" Multi-Arch)" same
expect "$runtime triggers" "$(grep -v '^#' "$work/$runtime.control/triggers")" "activate-noawait ldconfig"
expect "$runtime symbols" "$(cat "$work/$runtime.control/symbols")" "$(cat "$source/debian/$runtime.symbols")"
# Stripped, with its debug symbols in the -dbgsym package under its build ID.
library=$work/$runtime/$lib/libkestrum.so.$version
! readelf -S "$library" | grep -q -e '\.debug_info' -e '\.symtab' || { echo "$runtime is not stripped"; status=1; }
id=$(build_id "$library")
expect "$runtime-dbgsym" "$(contents "$out/$runtime-dbgsym_${version}_$arch.deb")" "$(printf '%s\n' \
    "./usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug" \
    "./usr/share/doc/$runtime-dbgsym -> $runtime")"

expect libkestrum-dev "$(contents "$out/libkestrum-dev_${version}_$arch.deb")" "$(files libkestrum-dev \
    ./usr/include/kestrum.h "$lib/cmake/kestrum/kestrum-config-version.cmake" \
    "$lib/cmake/kestrum/kestrum-config.cmake" "$lib/cmake/kestrum/kestrum-targets-none.cmake" \
    "$lib/cmake/kestrum/kestrum-targets.cmake" "$lib/pkgconfig/kestrum.pc" "$lib/libkestrum.so -> libkestrum.so.$major")"
expect "libkestrum-dev depends" "$(dpkg-deb -f "$out/libkestrum-dev_${version}_$arch.deb" Depends)" \
    "$runtime (= $version)"
# The .pc names the prefix as it is, with no path that climbs back up.
expect kestrum.pc "$(sed -n 's/^\(prefix\|libdir\|includedir\)=//p' "$work/libkestrum-dev/$lib/pkgconfig/kestrum.pc")" \
    "$(printf '%s\n' /usr "\${prefix}/${lib#./usr/}" "\${prefix}/include")"

expect kestrum "$(contents "$out/kestrum_${version}_$arch.deb")" "$(files kestrum ./usr/bin/kestrum \
    ./usr/share/bash-completion/completions/kestrum ./usr/share/man/man1/kestrum.1.gz)"
# The command depends on the library whose hosts it serves (debian/control).
dpkg-deb -f "$out/kestrum_${version}_$arch.deb" Depends | tr ',' '\n' | grep -qx " *$runtime (>= 1.0)" ||
    { echo "kestrum does not depend on $runtime (>= 1.0)"; status=1; }
# Its bridge speaks TLS through the system's OpenSSL, which dpkg-shlibdeps finds.
dpkg-deb -f "$out/kestrum_${version}_$arch.deb" Depends | tr ',' '\n' | grep -q '^ *libssl3\( \|$\)' ||
    { echo "kestrum does not depend on libssl3"; status=1; }

# Every package's copyright file is the machine-readable one, with the
# licence as LICENSE states it.
for package in $runtime libkestrum-dev kestrum; do
    copyright=$work/$package/usr/share/doc/$package/copyright
    head -n 1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        { echo "$package: copyright is not machine-readable"; status=1; }
    expect "$package licence" "$(sed -n '/^License:/,$p' "$copyright" | sed '1d; s/^ //; s/^\.$//')" \
        "$(sed -n '/^Permission/,$p' "$source/LICENSE")"
done

# lintian: no error and no warning. (Its notes, I:, are shown.)
lintian --tag-display-limit 0 -I "$out"/*.deb >"$work/lintian.log" 2>&1 || true
grep -v 'running with root privileges' "$work/lintian.log" || true
! grep -q '^[EW]: ' "$work/lintian.log" || { echo "lintian finds errors or warnings"; status=1; }
exit $status
