#!/bin/sh
# Installs the .deb packages that check_debian_packages.sh made, with dpkg -i,
# and uses them from the installed files alone: the kestrum command passes a
# text between two processes, and consumer.c, built once through pkg-config
# and once through find_package, passes one between two of its own. Then it
# purges them and checks that no file of theirs is left and that the dynamic
# linker no longer knows the library. It changes the machine: it runs as root
# only, alone, and never over packages of these names installed before.
#   check_installed_packages.sh PACKAGES-DIR CONSUMER-SOURCE
set -eu
debs=$1
consumer=$2
fail() { printf "FAIL: %s\n" "$*"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: installing packages needs root"; exit 77; }
packages=$(for deb in "$debs"/*.deb; do dpkg-deb -f "$deb" Package; done)
[ -n "$packages" ] || fail "no packages in $debs"
for package in $packages; do
    if dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null | grep -qv '^not-installed$'; then
        echo "skipped: $package is on this machine already, and is left as it is"
        exit 77
    fi
done

work=$(mktemp -d)
holder=""
installed=0
cleanup() {
    [ -z "$holder" ] || kill -9 "$holder" 2>/dev/null || true
    [ "$installed" -eq 0 ] || dpkg -P $packages >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
# Nothing but the installed files: no paths into a build tree.
unset PKG_CONFIG_PATH LD_LIBRARY_PATH CMAKE_PREFIX_PATH

installed=1
dpkg -i "$debs"/*.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
dpkg -L $packages | sort -u >"$work/files"
ldconfig -p | grep -q 'libkestrum\.so\.1 ' || fail "ldconfig's cache does not have libkestrum.so.1"

# The command: a put holds a text, a separate get prints it.
name="check-installed-$$"
kestrum put --for 60 "$name" "from the installed packages" 2>"$work/put.log" &
holder=$!
tries=0
until grep -q holding "$work/put.log"; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || fail "kestrum put did not start: $(cat "$work/put.log")"
    sleep 0.1
done
[ "$(command -v kestrum)" = /usr/bin/kestrum ] || fail "kestrum is $(command -v kestrum)"
got=$(kestrum get "$name")
[ "$got" = "from the installed packages" ] || fail "kestrum get printed '$got'"
kill -INT "$holder"
wait "$holder" || fail "kestrum put exited $?"
holder=""
echo "command: put and get passed a text"
man -w kestrum | grep -q '^/usr/share/man/man1/kestrum\.1\.gz$' || fail "man does not find kestrum(1)"
bash -c '. /usr/share/bash-completion/completions/kestrum; COMP_WORDS=(kestrum ge); COMP_CWORD=1; _kestrum
         [ "${COMPREPLY[*]}" = get ]' || fail "the bash completion does not complete kestrum ge"

echo "pkg-config: $(pkg-config --cflags --libs kestrum)"
cc "$consumer/consumer.c" $(pkg-config --cflags --libs kestrum) -o "$work/pkg-config-consumer"
"$work/pkg-config-consumer"
echo "find_package:"
cmake -S "$consumer" -B "$work/cmake-build" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer"

dpkg -P $packages >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -P failed"; }
installed=0
# Every file is gone, and every folder that only these packages had.
while read -r path; do
    if [ -d "$path" ] && [ ! -L "$path" ]; then
        case $path in *kestrum*) fail "left behind: the folder $path" ;; esac
    elif [ -e "$path" ] || [ -L "$path" ]; then
        fail "left behind: $path"
    fi
done <"$work/files"
! ldconfig -p | grep -q libkestrum || fail "ldconfig's cache still has libkestrum"
for package in $packages; do
    dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null | grep -qv '^not-installed$' &&
        fail "$package is still known to dpkg"
done
echo "purged: $(echo $packages), nothing left behind"
