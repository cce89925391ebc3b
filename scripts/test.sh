#!/bin/sh
# Builds the library natively, natively with sanitizers (AddressSanitizer and
# UndefinedBehaviorSanitizer for every test, ThreadSanitizer for the tests of
# calls made at once), the fuzz targets (clang's libFuzzer, a fixed number of
# runs each), and as the 32-bit and the 64-bit Windows DLL, runs the tests of
# each (the DLLs' under Wine, the 64-bit one's also against a 32-bit peer),
# and ends with one summary of them all. Each build is its workflow preset
# (configure, build, test); the counts come from the JUnit file of its tests.
set -eu
cd "$(dirname "$0")/.."
. scripts/setup.sh

# Builds and tests follow the processors this process may run on. Two tests
# to a processor, as most of them wait on other processes rather than
# compute; at most 8, as many Windows tests as have been run side by side.
CMAKE_BUILD_PARALLEL_LEVEL=$(nproc)
CTEST_PARALLEL_LEVEL=$((2 * $(nproc)))
[ "$CTEST_PARALLEL_LEVEL" -le 8 ] || CTEST_PARALLEL_LEVEL=8
export CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL

passed=0
failed=0
skipped=0
for preset in native native-asan native-tsan native-fuzz win32 win64; do
    echo "== $preset"
    junit=build/$preset/ctest-junit.xml
    rm -f "$junit"
    status=0
    cmake --workflow --preset "$preset" || status=1
    if [ -f "$junit" ]; then
        # Raw "<" starts CTest's own elements only: the tests' output in the
        # file is escaped. A test that did not run is skipped when a skip
        # rule of its own said so, and failed otherwise (its executable or
        # fixture missing).
        counts=$(awk '
            /<testcase / { total++; if (/status="run"/) ran++; if (/status="disabled"/) skips++ }
            /<skipped message="SKIP_/ { skips++ }
            END { print ran + 0, total - ran - skips, skips + 0 }' "$junit")
        set -- $counts
        passed=$((passed + $1))
        failed=$((failed + $2))
        skipped=$((skipped + $3))
        # CTest failed though every test passed: count that once.
        [ "$status" -eq 0 ] || [ "$2" -gt 0 ] || failed=$((failed + 1))
    else
        echo "$preset: no tests ran"
        failed=$((failed + 1))
    fi
done

echo
echo "all: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
