// What only the Windows DLL can show: its exports as a host resolves and
// calls them, and regions made by peers that use the kernel's calls directly.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

class LoadedDll : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryA("kestrum.dll");
        ASSERT_NE(module_, nullptr);
    }
    void TearDown() override {
        library().decon(0, 0, 0, 0);
        FreeLibrary(module_);
    }
    FARPROC by_ordinal(int ordinal) { return GetProcAddress(module_, MAKEINTRESOURCEA(ordinal)); }
    FARPROC by_name(const char* name) { return GetProcAddress(module_, name); }
    HMODULE module_ = nullptr;
};

TEST_F(LoadedDll, ExportsResolveByNameAndByOrdinal) {
    struct Export {
        const char* name;
        int ordinal;
    } exports[] = {{"_mmfdecon@16", 1}, {"_mmfread@16", 2}, {"_mmfwrite@16", 3}};
    for (const Export& e : exports) {
        FARPROC named = by_name(e.name);
        EXPECT_NE(named, nullptr) << e.name;
        EXPECT_EQ(named, by_ordinal(e.ordinal)) << e.name;
    }
    EXPECT_EQ(by_name("mmfwrite"), nullptr);
    EXPECT_EQ(by_name("mmfwrite@16"), nullptr);
}

TEST_F(LoadedDll, EveryCallRemovesItsOwnArguments) {
    std::string name = unique_name("stdcall");
    char buffer[64] = {};
    for (bool use_ordinal : {false, true}) {
        SCOPED_TRACE(use_ordinal ? "by ordinal" : "by name");
        FARPROC write = use_ordinal ? by_ordinal(3) : by_name("_mmfwrite@16");
        FARPROC read = use_ordinal ? by_ordinal(2) : by_name("_mmfread@16");
        FARPROC decon = use_ordinal ? by_ordinal(1) : by_name("_mmfdecon@16");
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

TEST_F(LoadedDll, RegionTooLargeForTheAddressSpaceCannotBeMapped) {
    // The kernel creates a region this large, but a 32-bit process has no
    // room to map all of it.
    std::string name = unique_name("huge");
    EXPECT_EQ(library().write("text", name.c_str(), 0x7fffffff, 0), -3);
    char buffer[8] = "#";
    EXPECT_EQ(library().read(buffer, name.c_str(), 0, 0), -1);
    EXPECT_STREQ(buffer, "#");
    std::string after = unique_name("after-huge");
    EXPECT_EQ(library().write("fine", after.c_str(), page, 0), 0);
}

// A peer that makes its region with the kernel's own calls, as any program
// sharing the region format may.
class PeerRegion {
public:
    PeerRegion(const std::string& name, DWORD size)
        : handle_(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str())) {}
    ~PeerRegion() {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    bool fill(char byte, DWORD count) {
        void* view = MapViewOfFile(handle_, FILE_MAP_ALL_ACCESS, 0, 0, 0);
        if (view == nullptr) return false;
        std::memset(view, byte, count);
        UnmapViewOfFile(view);
        return true;
    }
    // The text at offset 0 and its zero, stored and read with plain copies.
    bool put(const std::string& text) {
        void* view = MapViewOfFile(handle_, FILE_MAP_ALL_ACCESS, 0, 0, 0);
        if (view == nullptr) return false;
        std::memcpy(view, text.c_str(), text.size() + 1);
        UnmapViewOfFile(view);
        return true;
    }
    std::string get() {
        void* view = MapViewOfFile(handle_, FILE_MAP_ALL_ACCESS, 0, 0, 0);
        if (view == nullptr) return "(cannot map)";
        std::string text(static_cast<const char*>(view));
        UnmapViewOfFile(view);
        return text;
    }
    HANDLE handle_;
};

// A host's text may end right before memory it cannot read: the search for
// its zero must not look beyond the page that holds it.
TEST(HostMemory, TextEndingBeforeAnUnreadablePageIsWritten) {
    char* pages = static_cast<char*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    DWORD before;
    ASSERT_TRUE(VirtualProtect(pages + page, page, PAGE_NOACCESS, &before));
    std::string name = unique_name("page-end");
    for (std::size_t length : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 100u}) {
        SCOPED_TRACE("length " + std::to_string(length));
        char* text = pages + page - length - 1;
        std::memset(text, 'e', length);
        text[length] = '\0';
        EXPECT_EQ(library().write(text, name.c_str(), 2 * page, 0), 0);
        expect_text(name, text);
    }
    library().decon(0, 0, 0, 0);
    VirtualFree(pages, 0, MEM_RELEASE);
}

TEST(PeerRegions, RegionNeverWrittenReadsAsEmptyText) {
    std::string name = unique_name("never-written");
    PeerRegion peer(name, page);
    ASSERT_NE(peer.handle_, nullptr);
    char buffer[8] = "#######";
    EXPECT_EQ(library().read(buffer, name.c_str(), 0, 0), 0);
    EXPECT_STREQ(buffer, "");
}

TEST(PeerRegions, RegionWithoutAZeroIsNotReadPastItsEnd) {
    std::string name = unique_name("unterminated");
    PeerRegion peer(name, page);
    ASSERT_TRUE(peer.fill('x', page));
    std::string buffer(2 * page, '#');
    EXPECT_EQ(library().read(buffer.data(), name.c_str(), 0, 0), -1);
    EXPECT_EQ(buffer, std::string(2 * page, '#'));

    // A writer through the library puts its own zero back.
    ASSERT_EQ(library().write("mended", name.c_str(), page, 0), 0);
    EXPECT_EQ(library().read(buffer.data(), name.c_str(), 0, 0), 0);
    EXPECT_STREQ(buffer.c_str(), "mended");
    library().decon(0, 0, 0, 0);
}

// A program that shares a region with plain copies, as it did before the
// library took turns, and the library understand each other both ways,
// also with a text that fills the peer's region to its last byte.
TEST(PeerRegions, PlainCopiesAndTheLibraryShareOneFormat) {
    std::string name = unique_name("plain-peer");
    PeerRegion peer(name, page);
    ASSERT_NE(peer.handle_, nullptr);

    ASSERT_TRUE(peer.put("from a plain copy"));
    expect_text(name, "from a plain copy");
    ASSERT_EQ(write_here("from the library", name), 0);
    EXPECT_EQ(peer.get(), "from the library");

    std::string whole_region(page - 1, 'w');
    ASSERT_TRUE(peer.put(whole_region));
    expect_text(name, whole_region);
    ASSERT_EQ(write_here("short again", name), 0);
    EXPECT_EQ(peer.get(), "short again");
    expect_text(name, "short again");
    library().decon(0, 0, 0, 0);
}

}  // namespace
