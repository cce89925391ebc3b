// The fuzzers' corpora replayed through the DLL under Wine, with the checks
// of the native fuzzers: the call sequences (fuzz/call_sequence.h), and the
// foreign regions (fuzz/foreign_region.h), here file mappings that the test
// writes with plain copies, as a program that does not use kestrum would.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "call_sequence.h"
#include "foreign_region.h"
#include "host.h"
#include "platform/win32/change_mark.h"

namespace {

// Each corpus file becomes one of these, read whole into memory. One test drives the library's
// calls from the bytes, the other lays them into a file mapping and checks what a read and then a
// write through the library make of it. The file name serves only to tell which input failed.
struct Input {
    std::string file;
    std::vector<std::uint8_t> bytes;
};

// A directory that cannot be searched gives an empty list, which both tests refuse, so a wrong
// corpus path cannot pass as a run without failures.
std::vector<Input> corpus(const std::string& target) {
    std::string directory = std::string(KESTRUM_FUZZ_CORPUS) + "\\" + target + "\\";
    std::vector<Input> inputs;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((directory + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return inputs;
    do {
        // In a do-while, continue still evaluates the condition, so the search moves on past "."
        // and "..".
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        std::ifstream file(directory + found.cFileName, std::ios::binary);
        inputs.push_back({found.cFileName, std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {})});
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return inputs;
}

using kestrum::platform::change_mark_size;
using kestrum::platform::mark_changing;
using kestrum::platform::mark_clear;

// Not zero, so a terminator written where none belongs shows up as well as a stray text byte.
constexpr char guard_byte = '\xa5';

TEST(CorpusReplay, CallSequences) {
    std::vector<Input> inputs = corpus("calls");
    ASSERT_FALSE(inputs.empty());
    kestrum_fuzz::Calls calls = {library().write, library().read, library().decon};
    std::string prefix = unique_name("sequence") + "-";
    for (const Input& input : inputs) {
        // An empty string means that the sequence ran as expected; anything else describes the
        // failure.
        EXPECT_EQ(kestrum_fuzz::run_call_sequence(calls, prefix, input.bytes.data(), input.bytes.size()), "")
            << input.file;
    }
}

// The mapping is held by the test throughout, as the program that wrote it.
void replay_foreign_region(const Input& input) {
    kestrum_fuzz::ForeignRegion region = kestrum_fuzz::foreign_region_of(input.bytes.data(), input.bytes.size());
    std::string name = unique_name("foreign");
    // Windows refuses a pagefile-backed mapping of size 0, so an empty input still gets one byte.
    DWORD size = static_cast<DWORD>(std::max<std::size_t>(region.bytes.size(), 1));
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str());
    ASSERT_NE(mapping, nullptr);
    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    MEMORY_BASIC_INFORMATION info;
    ASSERT_EQ(VirtualQuery(view, &info, sizeof info), sizeof info);
    // The view covers whole pages: a 1-byte input gives 4096 bytes, zero after the copied ones.
    // The limits below follow from this size, not from the input's.
    std::size_t view_size = info.RegionSize;
    std::memcpy(view, region.bytes.data(), std::min(region.bytes.size(), view_size));
    if (region.has(kestrum_fuzz::ForeignRegion::last_write_ended)) {
        std::memcpy(view + view_size - change_mark_size, &mark_clear, change_mark_size);
    }

    std::uint64_t mark;
    std::memcpy(&mark, view + view_size - change_mark_size, change_mark_size);
    // Input long enough to reach the view's end can spell a mark itself, so the mark is read back
    // rather than taken from the flag. Without a known mark, text may run to the last byte.
    std::size_t capacity = mark == mark_clear || mark == mark_changing ? view_size - change_mark_size : view_size;
    const void* zero = mark == mark_changing ? nullptr : std::memchr(view, 0, capacity);
    // The 64 extra bytes catch a read that copies past the view's size.
    std::vector<char> buffer(view_size + 64, guard_byte);
    int result = library().read(buffer.data(), name.c_str(), 0, 0);
    if (zero == nullptr) {
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == guard_byte; }));
    } else {
        std::size_t length = static_cast<std::size_t>(static_cast<const char*>(zero) - view);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(std::memcmp(buffer.data(), view, length + 1), 0) << "a text that is not in the region";
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<long>(length + 1), buffer.end(),
                                [](char c) { return c == guard_byte; }));
    }

    // A write needs room for the mark even where none stood. With a 4096-byte view and an 8-byte
    // mark, 4087 characters and their zero fit exactly; one more gives -4.
    std::size_t write_capacity = view_size - change_mark_size;
    std::size_t length = region.has(kestrum_fuzz::ForeignRegion::text_fills_it) ? write_capacity - 1 : 11;
    if (region.has(kestrum_fuzz::ForeignRegion::text_one_over)) ++length;
    std::string text(length, 't');
    int written = library().write(text.c_str(), name.c_str(), 1, 0);
    EXPECT_EQ(written, length + 1 > write_capacity ? -4 : 0);
    if (written == 0) {
        std::vector<char> back(text.size() + 1);
        EXPECT_EQ(library().read(back.data(), name.c_str(), 0, 0), 0);
        EXPECT_EQ(text, back.data());
    }
    // The library lets go before the test does, so closing the view and handle ends the region and
    // the last read must find nothing.
    EXPECT_EQ(library().decon(0, 0, 0, 0), 0);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    char nothing[1] = {guard_byte};
    EXPECT_EQ(library().read(nothing, name.c_str(), 0, 0), -1) << "the region outlived its holders";
}

TEST(CorpusReplay, RegionsWrittenByAnotherProgram) {
    std::vector<Input> inputs = corpus("region_file");
    ASSERT_FALSE(inputs.empty());
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.file);
        replay_foreign_region(input);
    }
}

}  // namespace
