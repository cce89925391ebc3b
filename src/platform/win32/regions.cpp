// Named regions on Windows: paging-file-backed file-mapping objects. The
// kernel keeps an object alive while any process holds a handle to it and
// rounds its size up to whole pages, so the capacity of a region is the size
// of the view that MapViewOfFile gives for it. Bytes move by plain copies
// into and out of a view. A region this process holds keeps its view for as
// long as it is held, if it is small enough (see KeptView), so that an update
// maps nothing; a read maps a view for the length of the call.
//
// The change mark is the region's last 8 bytes, one of two words of the
// library's own. Nothing of the library's goes in front of the text, so a
// program that shares regions with plain copies reads and writes the same
// format as before; if such a program writes a text that runs into the mark,
// the word there is neither of the two, and a read takes the whole view for
// the text.

#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstring>

#include "../../find_zero.h"
#include "../../name.h"
#include "../region.h"
#include "turn_table_name.h"

namespace kestrum::platform {

namespace {

HANDLE to_native(std::uintptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::uintptr_t from_native(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

constexpr std::uint64_t mark_clear = 0x6b65737472756d30;     // "kestrum0"
constexpr std::uint64_t mark_changing = 0x6b65737472756d31;  // "kestrum1"

// Maps the whole region; the capacity is the view but its mark.
bool map_view(HANDLE region, RegionBytes& bytes) {
    void* view = MapViewOfFile(region, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (view == nullptr) return false;
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(view, &info, sizeof info) != sizeof info) {
        UnmapViewOfFile(view);
        return false;
    }
    bytes.view = static_cast<char*>(view);
    bytes.size = info.RegionSize;
    bytes.capacity = info.RegionSize - change_mark_size;
    return true;
}

// 32-bit and 64-bit processes share regions: the mark is one 8-byte word in
// both, at the end of a view that is whole pages long, so always aligned.
static_assert(change_mark_size == sizeof(std::uint64_t) && alignof(std::atomic<std::uint64_t>) == 8 &&
                  std::atomic<std::uint64_t>::is_always_lock_free,
              "the change mark is laid out alike in every build");

std::atomic<std::uint64_t>& mark_of(const RegionBytes& bytes) {
    return *reinterpret_cast<std::atomic<std::uint64_t>*>(bytes.view + bytes.size - change_mark_size);
}

// A held region's mapping with the view it keeps. Mapping and unmapping a
// view is two trips into the kernel (or to the Wine server) on every call, so
// a held region keeps one; the handle of such a region is the address of its
// entry here, and that of any other the mapping's own handle. Views are kept
// only of regions up to kept_view_limit and up to kept_views_budget in all,
// so that holding many large regions does not take a 32-bit process's
// address space. An entry is claimed by the exchange of `in_use` and given
// back by close_region; in between, its other members are written only by
// the thread that claimed it, before the handle is handed out.
struct KeptView {
    std::atomic<bool> in_use{false};
    HANDLE mapping = nullptr;
    RegionBytes bytes;
};
constexpr std::size_t kept_view_limit = 1024 * 1024;
constexpr std::size_t kept_views_budget = 32 * 1024 * 1024;
KeptView kept_views[512];
std::atomic<std::size_t> kept_view_bytes{0};

KeptView* kept_view_of(RegionHandle region) {
    auto* entry = reinterpret_cast<KeptView*>(region);
    return entry >= kept_views && entry < kept_views + sizeof kept_views / sizeof kept_views[0] ? entry : nullptr;
}

// The handle of the region `mapping`: its kept view's entry, when a view of
// it can be kept, or else the mapping's own handle.
RegionHandle keep_view(HANDLE mapping) {
    RegionBytes bytes;
    if (!map_view(mapping, bytes)) return from_native(mapping);
    if (bytes.size <= kept_view_limit) {
        if (kept_view_bytes.fetch_add(bytes.size, std::memory_order_relaxed) + bytes.size <= kept_views_budget) {
            for (KeptView& entry : kept_views) {
                if (entry.in_use.load(std::memory_order_relaxed) ||
                    entry.in_use.exchange(true, std::memory_order_acquire)) {
                    continue;
                }
                entry.mapping = mapping;
                entry.bytes = bytes;
                entry.bytes.view_kept = true;
                return reinterpret_cast<RegionHandle>(&entry);
            }
        }
        kept_view_bytes.fetch_sub(bytes.size, std::memory_order_relaxed);
    }
    UnmapViewOfFile(bytes.view);
    return from_native(mapping);
}

// Which names reach one region. The system makes an object's name of an
// ANSI name through the process's code page, and resolves the prefixes
// Local\, Global\ and Session\N\ to directories of its object namespace. A
// name of ASCII bytes without a backslash lands as it stands in this
// session's own directory, the same in every code page, and its key is its
// hash. The key of any other name is the hash of the full name that the
// system gave the object it opened (NtQueryObject), taken relative to that
// directory when it lies there, in UTF-8. So "Local\x" and "x" share a key,
// and so do names of two code pages that the system makes one; and the key
// of an ASCII name is the same as on Linux.
bool lands_as_it_stands(const Name& name) {
    for (std::size_t i = 0; i < name.length; ++i) {
        auto byte = static_cast<unsigned char>(name.text[i]);
        if (byte >= 0x80 || byte == '\\') return false;
    }
    return true;
}

// Long enough for a name of 255 characters in any directory of sessions.
constexpr std::size_t object_name_capacity = 320;

// The full name of the object `handle` into `name`; its length in
// characters, or 0 when the system does not tell it. NtQueryObject is looked
// up at run time, so that the DLL goes on importing from KERNEL32 alone.
std::size_t full_name_of(HANDLE handle, wchar_t (&name)[object_name_capacity]) {
    using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    constexpr int object_name_information = 1;
    static const auto query = reinterpret_cast<QueryObject>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    union {
        UNICODE_STRING text;
        char room[sizeof(UNICODE_STRING) + sizeof name];
    } answer;
    ULONG answered = 0;
    if (query == nullptr || query(handle, object_name_information, &answer, sizeof answer, &answered) < 0) return 0;
    std::size_t length = answer.text.Length / sizeof(wchar_t);
    if (answer.text.Buffer == nullptr || length == 0 || length > object_name_capacity) return 0;
    std::memcpy(name, answer.text.Buffer, length * sizeof(wchar_t));
    return length;
}

// This session's own directory of named objects, where a name without a
// prefix lands, with its closing backslash (in session 0, \BaseNamedObjects
// itself); its length in characters.
std::size_t own_directory(wchar_t (&directory)[64]) {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 0;
    wchar_t* at = directory;
    auto append = [&at](const wchar_t* text) {
        while (*text != L'\0') *at++ = *text++;
    };
    if (session != 0) {
        append(L"\\Sessions\\");
        wchar_t digits[10];
        int count = 0;
        for (; session != 0; session /= 10) digits[count++] = static_cast<wchar_t>(L'0' + session % 10);
        while (count > 0) *at++ = digits[--count];
    }
    append(L"\\BaseNamedObjects\\");
    return static_cast<std::size_t>(at - directory);
}

std::uint64_t key_of(const Name& name, HANDLE mapping) {
    if (lands_as_it_stands(name)) return name.hash;
    wchar_t full[object_name_capacity];
    std::size_t length = full_name_of(mapping, full);
    // Without the system's answer, the name's own bytes are the best guess.
    if (length == 0) return name.hash;
    const wchar_t* relative = full;
    wchar_t directory[64];
    std::size_t directory_length = own_directory(directory);
    if (directory_length > 0 && length > directory_length &&
        std::memcmp(full, directory, directory_length * sizeof(wchar_t)) == 0) {
        relative += directory_length;
        length -= directory_length;
    }
    char utf8[object_name_capacity * 3];
    int bytes = WideCharToMultiByte(CP_UTF8, 0, relative, static_cast<int>(length), utf8, sizeof utf8, nullptr, nullptr);
    return bytes > 0 ? hash_of(utf8, static_cast<std::size_t>(bytes)) : name.hash;
}

}  // namespace

std::size_t page_size() {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwPageSize;
}

RegionHandle create_or_open_region(const Name& name, std::uint32_t size) {
    // The change mark takes the bytes past the host's size (capacity_for). A
    // size of 0 stays 0, which the system refuses.
    DWORD with_mark = size == 0 ? 0 : static_cast<DWORD>(size + change_mark_size);
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, with_mark, name.text);
    return mapping == nullptr ? no_region : keep_view(mapping);
}

std::uint64_t turn_key(const Name& name, RegionHandle region) {
    KeptView* kept = kept_view_of(region);
    return key_of(name, kept != nullptr ? kept->mapping : to_native(region));
}

bool close_region(RegionHandle region) {
    KeptView* kept = kept_view_of(region);
    if (kept == nullptr) return CloseHandle(to_native(region)) != 0;
    UnmapViewOfFile(kept->bytes.view);
    kept_view_bytes.fetch_sub(kept->bytes.size, std::memory_order_relaxed);
    bool closed = CloseHandle(kept->mapping) != 0;
    kept->in_use.store(false, std::memory_order_release);
    return closed;
}

// Windows has no fork: no process is ever handed its parent's handles.
void forget_region(RegionHandle region) { close_region(region); }

bool open_for_writing(RegionHandle region, RegionBytes& bytes) {
    if (KeptView* kept = kept_view_of(region)) {
        bytes = kept->bytes;
        return true;
    }
    return map_view(to_native(region), bytes);
}

bool open_for_reading(const Name& name, RegionBytes& bytes) {
    // Not inheritable: a child that another thread starts meanwhile must not
    // be handed a hold on the region.
    HANDLE region = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.text);
    if (region == nullptr) return false;
    if (!map_view(region, bytes)) {
        CloseHandle(region);
        return false;
    }
    bytes.mapping = region;
    bytes.turn_key = key_of(name, region);
    // A peer that writes with plain copies may have run its text into the
    // mark: the whole view is then its text's room, as that peer sees it.
    std::uint64_t mark = mark_of(bytes).load(std::memory_order_relaxed);
    if (mark != mark_clear && mark != mark_changing) bytes.capacity += change_mark_size;
    return true;
}

bool store_text(const RegionBytes& bytes, const char* text, std::size_t count) {
    if (count == 0) return false;
    mark_of(bytes).store(mark_changing, std::memory_order_relaxed);
    // The mark is set before any byte of the text changes.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::memcpy(bytes.view, text, count);
    // Every byte of the text is in place before the mark is cleared; bytes
    // that do not end with a zero are no whole text, and keep it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (text[count - 1] == '\0') mark_of(bytes).store(mark_clear, std::memory_order_relaxed);
    return true;
}

Loaded load_text(RegionBytes& bytes, char* buffer, std::size_t buffer_size, const SteadyCheck& still_steady) {
    // The view is measured in place: nothing goes into the buffer before the
    // text is known to be whole.
    const char* zero = find_zero(bytes.view, bytes.capacity);
    // The mark is read after the text's bytes, so that a text read while a
    // store changed it shows the mark that store set; pairs with the fence
    // after the mark is set in store_text. (On x86 loads are never passed by
    // later loads, and this fence only keeps the compiler from moving them.)
    std::atomic_thread_fence(std::memory_order_acquire);
    bool whole = mark_of(bytes).load(std::memory_order_relaxed) != mark_changing;
    if (!still_steady()) return Loaded::changed;
    if (!whole) return Loaded::broken;
    if (zero == nullptr) return Loaded::no_zero;
    std::size_t length = static_cast<std::size_t>(zero - bytes.view);
    if (length >= buffer_size) return Loaded::too_small;
    std::memcpy(buffer, bytes.view, length + 1);
    return Loaded::copied;
}

bool close_bytes(RegionBytes& bytes) {
    if (bytes.view_kept) return true;
    UnmapViewOfFile(bytes.view);
    return bytes.mapping == nullptr || CloseHandle(static_cast<HANDLE>(bytes.mapping)) != 0;
}

// The session's turn table (see turns.h) is a file mapping of its own, in the
// same namespace as the regions (turn_table_name.h). Its handle is kept open,
// never closed: a named object loses its name with its last handle, whatever
// views remain, and the processes that use the library must all find the
// same table. Threads that ask at the same moment map it once.
namespace {

SRWLOCK turn_table_lock = SRWLOCK_INIT;
std::atomic<void*> mapped_table{nullptr};

void* map_turn_table() {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(turn_table_size), turn_table_name);
    if (mapping == nullptr) return nullptr;
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    MEMORY_BASIC_INFORMATION info;
    if (view != nullptr && VirtualQuery(view, &info, sizeof info) == sizeof info && info.RegionSize >= turn_table_size) {
        return view;
    }
    if (view != nullptr) UnmapViewOfFile(view);
    CloseHandle(mapping);
    return nullptr;
}

}  // namespace

void* turn_table() {
    void* table = mapped_table.load(std::memory_order_acquire);
    if (table != nullptr) return table;
    AcquireSRWLockExclusive(&turn_table_lock);
    table = mapped_table.load(std::memory_order_relaxed);
    if (table == nullptr) {
        table = map_turn_table();
        mapped_table.store(table, std::memory_order_release);
    }
    ReleaseSRWLockExclusive(&turn_table_lock);
    return table;
}

}  // namespace kestrum::platform
