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
# Each stage says what it does on standard error; standard output names the
# packages made.
stage() { echo "package.sh: $*" >&2; }

mkdir -p build/packages
for preset in ${*:-win32 win64 native}; do
    case $preset in
        win32 | win64 | native) ;;
        *) echo "no packages for preset $preset"; exit 1 ;;
    esac
    rm -rf "build/$preset/packages"
    mkdir -p "build/$preset/packages"
    if [ "$preset" = native ]; then
        stage "building the .deb packages ..."
        sh scripts/debian.sh "build/$preset/packages" >/dev/null
    else
        stage "configuring $preset ..."
        cmake --preset "$preset" >/dev/null
        stage "building $preset ..."
        cmake --build --preset "$preset" -j "$(nproc)" >/dev/null
        stage "packing the $preset zip ..."
        cpack --config "build/$preset/CPackConfig.cmake" -B "build/$preset/packages" >/dev/null
    fi
    for package in "build/$preset/packages"/*.zip "build/$preset/packages"/*.deb; do
        [ -e "$package" ] || continue
        mv "$package" build/packages/
        echo "build/packages/$(basename "$package")"
    done
done
