#!/bin/sh
# Makes the release packages into build/packages: kestrum-VERSION-win32.zip
# and kestrum-VERSION-win64.zip with CPack, and natively the .deb packages
# (libkestrum1, libkestrum-dev, kestrum and their -dbgsym packages) with
# dpkg-buildpackage from debian/. Makes those of the presets named, or of
# all three.
#   sh scripts/package.sh [win32] [win64] [native]
set -eu
cd "$(dirname "$0")/.."
. scripts/setup.sh

mkdir -p build/packages
for preset in ${*:-win32 win64 native}; do
    case $preset in
        win32 | win64 | native) ;;
        *) echo "no packages for preset $preset"; exit 1 ;;
    esac
    rm -rf "build/$preset/packages"
    mkdir -p "build/$preset/packages"
    if [ "$preset" = native ]; then
        sh scripts/debian.sh "build/$preset/packages" >/dev/null
    else
        cmake --preset "$preset" >/dev/null
        cmake --build --preset "$preset" -j "$(nproc)" >/dev/null
        cpack --config "build/$preset/CPackConfig.cmake" -B "build/$preset/packages" >/dev/null
    fi
    for package in "build/$preset/packages"/*.zip "build/$preset/packages"/*.deb; do
        [ -e "$package" ] || continue
        mv "$package" build/packages/
        echo "build/packages/$(basename "$package")"
    done
done
