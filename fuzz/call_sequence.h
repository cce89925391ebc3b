// A sequence of the three calls, read from arbitrary bytes, and the checks
// that every one of its results must pass. The fuzzer drives the library
// compiled into it with it; the Windows tests replay the fuzzer's corpus
// through the DLL with the same checks.
#ifndef KESTRUM_FUZZ_CALL_SEQUENCE_H
#define KESTRUM_FUZZ_CALL_SEQUENCE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrum.h"

namespace kestrum_fuzz {

struct Calls {
    decltype(&mmfwrite) write;
    decltype(&mmfread) read;
    decltype(&mmfdecon) decon;
};

// Runs the calls that `input` describes on names that start with `prefix`
// (which no other process may use meanwhile), and ends with mmfdecon. Returns
// an empty string when every result was the one expected, or else what went
// wrong first.
std::string run_call_sequence(const Calls& calls, const std::string& prefix, const std::uint8_t* input,
                              std::size_t size);

}  // namespace kestrum_fuzz

#endif
