#!/bin/sh
# Builds the .deb packages of this tree with dpkg-buildpackage, from debian/:
# libkestrum1, libkestrum-dev, kestrum and their -dbgsym packages, into
# OUT-DIR. It builds in a copy of the tree under OUT-DIR, as dpkg-buildpackage
# builds in the tree and writes the packages beside it.
#   sh scripts/debian.sh OUT-DIR
set -eu
cd "$(dirname "$0")/.."
out=$1
version=$(dpkg-parsechangelog -S Version)
source=$out/kestrum-$version
rm -rf "$source"
mkdir -p "$source"
tar -cf - --exclude=./build --exclude=./.git . | tar -C "$source" -xf -
echo "debian.sh: running dpkg-buildpackage in $source (log: $out/dpkg-buildpackage.log) ..." >&2
(cd "$source" && dpkg-buildpackage -b -us -uc -j"$(nproc)") >"$out/dpkg-buildpackage.log" 2>&1 ||
    { cat "$out/dpkg-buildpackage.log"; exit 1; }
rm -rf "$source"
ls "$out"/*.deb
