#!/bin/sh
# Makes the release packages into build/packages: kestrum-VERSION-win32.zip
# and kestrum-VERSION-win64.zip, and natively the .deb packages of the
# runtime and of the development files. Makes those of the presets named, or
# of all three.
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
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)" >/dev/null
    cpack --config "build/$preset/CPackConfig.cmake" -B "build/$preset/packages" >/dev/null
    for package in "build/$preset/packages"/*.zip "build/$preset/packages"/*.deb; do
        [ -e "$package" ] || continue
        mv "$package" build/packages/
        echo "build/packages/$(basename "$package")"
    done
done
