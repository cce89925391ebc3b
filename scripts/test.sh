#!/bin/sh
# Builds the library natively, natively with sanitizers (AddressSanitizer and
# UndefinedBehaviorSanitizer for every test, ThreadSanitizer for the tests of
# calls made at once), the fuzz targets (clang's libFuzzer, a fixed number of
# runs each), and as the 32-bit and the 64-bit Windows DLL, runs the tests of
# each (the DLLs' under Wine, the 64-bit one's also against a 32-bit peer),
# and ends with one summary of them all.
set -eu
cd "$(dirname "$0")/.."
. scripts/setup.sh

passed=0
failed=0
skipped=0
for preset in native native-asan native-tsan native-fuzz win32 win64; do
    echo "== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)"
    log=build/$preset-ctest.log
    status=0
    ctest --preset "$preset" 2>&1 | tee "$log" || status=1
    grep -q '100% tests passed' "$log" || status=1
    total=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$log")
    bad=$(sed -n 's/.* \([0-9]*\) tests failed out of .*/\1/p' "$log")
    skips=$(grep -c '(Skipped)' "$log" || true)
    passed=$((passed + ${total:-0} - ${bad:-0} - skips))
    failed=$((failed + ${bad:-0}))
    skipped=$((skipped + skips))
    [ "$status" -eq 0 ] || [ "${bad:-0}" -gt 0 ] || failed=$((failed + 1))
done

echo
echo "all: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
