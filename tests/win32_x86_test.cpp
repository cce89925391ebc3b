// How a 32-bit x86 caller and the DLL share the stack: every export is
// called as the platform's own API functions are, and removes its own
// arguments.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "loaded_dll.h"
#include "local_calls.h"

namespace {

// Calls a four-argument function the way the platform's own API is called:
// arguments pushed last first, and the callee removes them. Reports how far
// the stack pointer moved over the call, which must be 0.
int call_stdcall(FARPROC function, const std::uint32_t (&args)[4], std::int32_t& stack_moved) {
    int result;
    std::int32_t moved;
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "pushl 12(%[args])\n\t"
        "pushl 8(%[args])\n\t"
        "pushl 4(%[args])\n\t"
        "pushl (%[args])\n\t"
        "call *%[function]\n\t"
        "movl %%esp, %%ecx\n\t"
        "subl %%esi, %%ecx\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result), "=c"(moved)
        : [function] "r"(function), [args] "r"(&args[0])
        : "esi", "edx", "memory", "cc");
    stack_moved = moved;
    return result;
}

std::uint32_t arg(const void* pointer) { return reinterpret_cast<std::uint32_t>(pointer); }

TEST_F(LoadedDll, EveryCallRemovesItsOwnArguments) {
    std::string name = unique_name("stdcall");
    char buffer[64] = {};
    for (bool use_ordinal : {false, true}) {
        SCOPED_TRACE(use_ordinal ? "by ordinal" : "by name");
        FARPROC write = use_ordinal ? by_ordinal(3) : by_name(exported_functions[2].name);
        FARPROC read = use_ordinal ? by_ordinal(2) : by_name(exported_functions[1].name);
        FARPROC decon = use_ordinal ? by_ordinal(1) : by_name(exported_functions[0].name);
        std::int32_t moved = -1;

        EXPECT_EQ(call_stdcall(write, {arg("via the stack"), arg(name.c_str()), page, 0}, moved), 0);
        EXPECT_EQ(moved, 0);
        // A refused call returns through the same path.
        EXPECT_EQ(call_stdcall(write, {arg(""), arg(name.c_str()), page, 0}, moved), -1);
        EXPECT_EQ(moved, 0);

        std::memset(buffer, 0, sizeof buffer);
        EXPECT_EQ(call_stdcall(read, {arg(buffer), arg(name.c_str()), 0, 0}, moved), 0);
        EXPECT_EQ(moved, 0);
        EXPECT_STREQ(buffer, "via the stack");

        EXPECT_EQ(call_stdcall(decon, {0, 0, 0, 0}, moved), 0);
        EXPECT_EQ(moved, 0);
        EXPECT_EQ(call_stdcall(read, {arg(buffer), arg(name.c_str()), 0, 0}, moved), -1);
        EXPECT_EQ(moved, 0);
    }
}

}  // namespace
