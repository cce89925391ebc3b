// The three calls, compiled into the fuzzer, driven by arbitrary sequences
// (see call_sequence.h). A result other than the expected one aborts, and so
// counts as a crash.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "call_sequence.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The process id keeps these names apart from those of any other fuzzer
    // or test running at the same time.
    static const std::string prefix = "kestrum-fuzz-" + std::to_string(getpid()) + "-";
    static const kestrum_fuzz::Calls calls = {mmfwrite, mmfread, mmfdecon};
    std::string failure = kestrum_fuzz::run_call_sequence(calls, prefix, data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "kestrum: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
