// What only the Windows DLL can show: its exports as a host resolves them,
// and regions made by peers that use the kernel's calls directly.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>
#include <initializer_list>
#include <string>
#include <vector>

#include "loaded_dll.h"
#include "local_calls.h"
#include "name.h"
#include "turns.h"

namespace {

TEST_F(LoadedDll, ExportsResolveByNameAndByOrdinal) {
    for (const ExportedFunction& e : exported_functions) {
        FARPROC named = by_name(e.name);
        EXPECT_NE(named, nullptr) << e.name;
        EXPECT_EQ(named, by_ordinal(e.ordinal)) << e.name;
    }
    // No other spelling of a name is exported.
    for (std::string function : {"mmfdecon", "mmfread", "mmfwrite"}) {
        for (const std::string& spelling : {function, "_" + function, function + "@16", "_" + function + "@16"}) {
            bool exported = false;
            for (const ExportedFunction& e : exported_functions) exported |= spelling == e.name;
            if (!exported) EXPECT_EQ(by_name(spelling.c_str()), nullptr) << spelling;
        }
    }
}

// The version that Windows shows in the DLL's properties is the project's.
TEST_F(LoadedDll, CarriesTheProjectsVersion) {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(module_, path, MAX_PATH);
    ASSERT_TRUE(length > 0 && length < MAX_PATH);
    DWORD unused = 0;
    std::vector<char> info(GetFileVersionInfoSizeA(path, &unused));
    ASSERT_FALSE(info.empty());
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, static_cast<DWORD>(info.size()), info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT size = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &size));
    ASSERT_GE(size, sizeof *fixed);
    const DWORD major_minor = (KESTRUM_VERSION_MAJOR << 16) | KESTRUM_VERSION_MINOR;
    const DWORD patch = KESTRUM_VERSION_PATCH << 16;
    EXPECT_EQ(fixed->dwFileVersionMS, major_minor);
    EXPECT_EQ(fixed->dwFileVersionLS, patch);
    EXPECT_EQ(fixed->dwProductVersionMS, major_minor);
    EXPECT_EQ(fixed->dwProductVersionLS, patch);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

    auto text = [&](const char* key) {
        char* value = nullptr;
        UINT count = 0;
        std::string query = std::string("\\StringFileInfo\\040904b0\\") + key;
        if (!VerQueryValueA(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &count)) return std::string();
        return std::string(value);
    };
    EXPECT_EQ(text("ProductName"), "kestrum");
    EXPECT_EQ(text("FileVersion"), KESTRUM_VERSION);
    EXPECT_EQ(text("ProductVersion"), KESTRUM_VERSION);
    EXPECT_EQ(text("OriginalFilename"), "kestrum.dll");
    std::string bits = std::to_string(8 * sizeof(void*)) + "-bit";
    EXPECT_NE(text("FileDescription").find(bits), std::string::npos) << text("FileDescription");
}

// The kernel creates a region of 2 GiB, but only a 64-bit process has room
// to map all of it.
TEST_F(LoadedDll, RegionOf2GiBIsMappedOnlyWhereTheAddressSpaceHasRoom) {
    constexpr bool room = sizeof(void*) == 8;
    std::string name = unique_name("huge");
    EXPECT_EQ(library().write("text", name.c_str(), 0x7fffffff, 0), room ? 0 : -3);
    if (room) {
        expect_text(name, "text");
    } else {
        expect_gone(name);
    }
    std::string after = unique_name("after-huge");
    EXPECT_EQ(library().write("fine", after.c_str(), page, 0), 0);
}

// A read's handle is not inheritable: children that another thread starts
// with handle inheritance while reads go on are handed no hold, and the
// region vanishes with its writer.
TEST(HostThreads, ChildrenStartedDuringReadsInheritNoHold) {
    std::string name = unique_name("inherit");
    ASSERT_EQ(write_here("held by the parent alone", name), 0);
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        char buffer[64];
        while (reading) library().read(buffer, name.c_str(), 0, 0);
    });
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < 6; ++i) children.push_back(std::make_unique<Child>());
    reading = false;
    reader.join();
    library().decon(0, 0, 0, 0);
    for (auto& child : children) EXPECT_EQ(child->read(name).result, -1);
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

namespace {

// The token of a live process that never used the library.
std::uint64_t token_of_live_stranger(const Child& stranger) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(stranger.process_id()));
    FILETIME created{}, exited{}, kernel{}, user{};
    bool known = process != nullptr && GetProcessTimes(process, &created, &exited, &kernel, &user);
    if (process != nullptr) CloseHandle(process);
    return known ? (static_cast<std::uint64_t>(created.dwLowDateTime) << 32) | stranger.process_id() : 0;
}

}  // namespace

// A turn left to a token of a live process that never used the library, a
// system process say, or to garbage, is taken over at once, as is a claim
// of the next turn by one: only a process that took turns itself is
// waited for.
TEST(Turns, OnlyALiveHoldersTokenHoldsATurnRunsAlone) {
    std::string name = unique_name("garbage-holder");
    ASSERT_EQ(write_here("before", name), 0);
    kestrum::Turn* turn = kestrum::turn_for(kestrum::hash_of(name.data(), name.size()));
    ASSERT_NE(turn, nullptr);
    Child stranger;
    std::uint64_t live = token_of_live_stranger(stranger);
    ASSERT_NE(live, 0u);
    const struct {
        const char* what;
        std::uint64_t holder;
    } tokens[] = {{"a live process that took no turn", live}, {"garbage", 0x0123456789abcdefu}};
    for (const auto& token : tokens) {
        SCOPED_TRACE(token.what);
        for (bool as_claim : {false, true}) {
            // A holder or a claim taken for live would hold every write up
            // for the bound or half of it; a busy machine may slow one write
            // through the wineserver as much now and then, so the fastest
            // of three tries counts.
            const long half_bound = static_cast<long>(kestrum::platform::wait_bound_ms) / 2;
            long fastest = half_bound;
            for (int attempt = 0; attempt < 3 && fastest >= half_bound; ++attempt) {
                turn->holder.store(as_claim ? 0 : token.holder);
                turn->next.store(token.holder);
                turn->sequence.fetch_or(1);
                OwnTime took;
                EXPECT_EQ(write_here(std::string("after ") + token.what, name), 0);
                fastest = std::min(fastest, took.ms());
                expect_text(name, std::string("after ") + token.what);
            }
            EXPECT_LT(fastest, half_bound);
        }
    }
    library().decon(0, 0, 0, 0);
}
