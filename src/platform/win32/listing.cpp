// Listing the session's live regions, for the command-line tool: the named
// file mappings (Section objects) of the session's object directory, found
// with ntdll's directory calls, and the holder count of a held one, from
// ntdll's NtQueryObject. Only the tool links this file, so it links ntdll
// as the tool does, with no lookup at run time (names.cpp needs one, as it
// is in the DLL), and the DLL keeps importing KERNEL32 alone. The kernel
// removes a mapping with its last handle, so every mapping found has a
// living holder.

#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <cwchar>

#include "../../name.h"
#include "../listing.h"
#include "mappings.h"
#include "names.h"
#include "turn_table_name.h"

extern "C" {

typedef struct {
    UNICODE_STRING Name;
    UNICODE_STRING TypeName;
} KESTRUM_OBJECT_DIRECTORY_INFORMATION;

NTSTATUS NTAPI NtOpenDirectoryObject(PHANDLE directory, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
NTSTATUS NTAPI NtQueryDirectoryObject(HANDLE directory, PVOID buffer, ULONG length, BOOLEAN single_entry,
                                      BOOLEAN restart, PULONG context, PULONG returned);
}

namespace kestrum::platform {

namespace {

constexpr ACCESS_MASK directory_query = 0x0001;

HANDLE open_directory(const wchar_t* path) {
    UNICODE_STRING name;
    name.Buffer = const_cast<wchar_t*>(path);
    name.Length = static_cast<USHORT>(std::wcslen(path) * sizeof(wchar_t));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, 0, nullptr, nullptr);
    HANDLE directory = nullptr;
    return NT_SUCCESS(NtOpenDirectoryObject(&directory, directory_query, &attributes)) ? directory : nullptr;
}

// The session's named objects, where CreateFileMappingA puts a region; in
// session 0 that is \BaseNamedObjects itself.
HANDLE open_session_objects() {
    wchar_t path[session_directory_size];
    session_objects_directory(path);
    if (HANDLE directory = open_directory(path)) return directory;
    return open_directory(L"\\BaseNamedObjects");
}

bool is_section(const UNICODE_STRING& type) {
    static const wchar_t section[] = L"Section";
    return type.Length == (sizeof section - sizeof(wchar_t)) && std::wmemcmp(type.Buffer, section, 7) == 0;
}

}  // namespace

bool list_regions(void (*found)(const ListedRegion& region, void* context), void* context) {
    HANDLE directory = open_session_objects();
    if (directory == nullptr) return false;
    // One entry at a time: an entry and its two strings fit in this buffer.
    alignas(8) char entry_buffer[4096];
    auto* entry = reinterpret_cast<KESTRUM_OBJECT_DIRECTORY_INFORMATION*>(entry_buffer);
    ULONG position = 0;
    for (BOOLEAN restart = TRUE;; restart = FALSE) {
        ULONG returned = 0;
        NTSTATUS status =
            NtQueryDirectoryObject(directory, entry_buffer, sizeof entry_buffer, TRUE, restart, &position, &returned);
        // The last entry is followed by STATUS_NO_MORE_ENTRIES, not a success.
        if (!NT_SUCCESS(status)) break;
        if (!is_section(entry->TypeName)) continue;
        // The A functions took the name from the ANSI code page; the same
        // conversion back gives the bytes a host passed. A name that does not
        // convert exactly is no name a host could have given.
        char text[max_name_length + 1];
        BOOL lossy = FALSE;
        int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, entry->Name.Buffer,
                                         entry->Name.Length / sizeof(wchar_t), text, max_name_length, nullptr,
                                         &lossy);
        if (length <= 0 || lossy) continue;
        text[length] = '\0';
        if (std::strcmp(text, turn_table_name) == 0) continue;
        Name name = kestrum::name_of(text, static_cast<std::size_t>(length));
        // A mapping gone since it was listed, or one the library cannot map,
        // is no region to show.
        RegionBytes bytes;
        if (!open_for_reading(name, bytes)) continue;
        ListedRegion region = {name, bytes.capacity, -1};
        close_bytes(bytes);
        found(region, context);
    }
    CloseHandle(directory);
    return true;
}

// Windows counts no holders in any listing.
bool list_regions_uncounted(void (*found)(const ListedRegion& region, void* context), void* context) {
    return list_regions(found, context);
}

// The section's HandleCount counts every open handle to the section object
// in every process, the caller's `region` among them; views count none, and
// a process that has ended holds none. The caller holds the region by that
// one handle alone (listing.h), so every other handle is another process's.
// The count is of the moment of the query: a handle opened or closed
// between it and the caller's use of the answer is not seen until the next.
int others_hold(RegionHandle region) {
    PUBLIC_OBJECT_BASIC_INFORMATION basic;
    if (!NT_SUCCESS(NtQueryObject(mapping_of(region), ObjectBasicInformation, &basic, sizeof basic, nullptr)))
        return -1;
    return basic.HandleCount > 1 ? 1 : 0;
}

bool regions_folder(void (*)(const char*, void*), void*) { return false; }

void list_squatters(void (*)(const char*, unsigned long, void*), void*) {}

}  // namespace kestrum::platform
