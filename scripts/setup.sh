# Sourced by the other scripts: makes sure the build tools are here. As root
# it installs what is missing with apt-get; otherwise it says what to install.

# The Windows builds need mingw-w64 for both bitnesses, lld-link for the
# import library and both of Wine's halves; their tests build hosts in MSVC's
# mode with clang, lld-link and llvm-dlltool. The .deb packages need
# dpkg-dev, debhelper and lintian, their tests pkg-config and man; the fuzz
# targets need clang and its libFuzzer runtime; the benchmark's chart needs
# gnuplot. kestrum bridge's tests need a real redis-server (with
# redis-cli), the one of a failover redis-sentinel, and the one of a
# machine cut off from the server iproute2 and nftables; its TLS builds
# against OpenSSL (libssl-dev), and its test makes certificates with the
# openssl command. The C# host kit's test builds with Mono.
kestrum_packages="cmake make g++ g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine32:i386 wine64 googletest libbenchmark-dev util-linux libboost-dev dpkg-dev debhelper lintian man-db pkgconf clang-14 lld-14 llvm-14 libclang-rt-14-dev gnuplot-nox redis-server redis-sentinel iproute2 nftables libssl-dev openssl mono-mcs mono-runtime"

kestrum_missing() {
    command -v cmake >/dev/null || return 0
    command -v make >/dev/null || return 0
    command -v g++ >/dev/null || return 0
    command -v setpriv >/dev/null || return 0
    command -v i686-w64-mingw32-g++-posix >/dev/null || return 0
    command -v x86_64-w64-mingw32-g++-posix >/dev/null || return 0
    command -v x86_64-w64-mingw32-windres >/dev/null || return 0
    command -v wine >/dev/null || return 0
    dpkg -s wine32:i386 >/dev/null 2>&1 || return 0
    [ -x /usr/lib/wine/wine64 ] || return 0
    command -v lld-link-14 >/dev/null || return 0
    command -v llvm-dlltool-14 >/dev/null || return 0
    command -v dpkg-shlibdeps >/dev/null || return 0
    command -v dh >/dev/null || return 0
    command -v lintian >/dev/null || return 0
    command -v man >/dev/null || return 0
    command -v pkg-config >/dev/null || return 0
    [ -f /usr/src/googletest/CMakeLists.txt ] || return 0
    [ -f /usr/include/boost/interprocess/shared_memory_object.hpp ] || return 0
    [ -f /usr/include/benchmark/benchmark.h ] || return 0
    command -v clang++-14 >/dev/null || return 0
    ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || return 0
    command -v gnuplot >/dev/null || return 0
    command -v redis-server >/dev/null || return 0
    command -v redis-cli >/dev/null || return 0
    command -v redis-sentinel >/dev/null || return 0
    [ -x /usr/sbin/ip ] || [ -x /sbin/ip ] || return 0
    [ -x /usr/sbin/nft ] || return 0
    [ -f /usr/include/openssl/ssl.h ] || return 0
    command -v openssl >/dev/null || return 0
    command -v mcs >/dev/null || return 0
    return 1
}

if kestrum_missing; then
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing build tools: $kestrum_packages"
        dpkg --add-architecture i386
        apt-get update -q
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $kestrum_packages
    else
        echo "Missing build tools. As root, run:"
        echo "  dpkg --add-architecture i386 && apt-get update &&"
        echo "  apt-get install --no-install-recommends $kestrum_packages"
        exit 1
    fi
fi
