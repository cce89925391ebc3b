// Names on Windows: which names reach one region, and so share its turn
// (key_of), and the session's own directory of named objects.
//
// Holds: key_of, session_objects_directory.
// Relies on: ntdll's NtQueryObject, looked up at run time, so that the DLL
// goes on importing from KERNEL32 alone; the name's hash (name.h).
//
// The system makes an object's name of an ANSI name through the process's
// code page, and resolves the prefixes Local\, Global\ and Session\N\ to
// directories of its object namespace. A name of ASCII bytes without a
// backslash lands as it stands in this session's own directory, the same in
// every code page, and its key is its hash. The key of any other name is the
// hash of the full name that the system gave the object it opened
// (NtQueryObject), taken relative to that directory when it lies there, in
// UTF-8. So "Local\x" and "x" share a key, and so do names of two code pages
// that the system makes one; and the key of an ASCII name is the same as on
// Linux.

#include "names.h"

#include <windows.h>
#include <winternl.h>

#include <cstring>

#include "../../name.h"

namespace kestrum::platform {

namespace {

bool lands_as_it_stands(const Name& name) {
    for (std::size_t i = 0; i < name.length; ++i) {
        auto byte = static_cast<unsigned char>(name.text[i]);
        if (byte >= 0x80 || byte == '\\') return false;
    }
    return true;
}

// Long enough for a name of max_name_length characters in any directory of
// sessions.
constexpr std::size_t object_name_capacity = session_directory_size + max_name_length + 1;

// The full name of the object `handle` into `name`; its length in
// characters, or 0 when the system does not tell it.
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

}  // namespace

std::size_t session_objects_directory(wchar_t (&directory)[session_directory_size]) {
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
    append(L"\\BaseNamedObjects");
    *at = L'\0';
    return static_cast<std::size_t>(at - directory);
}

std::uint64_t key_of(const Name& name, HANDLE mapping) {
    if (lands_as_it_stands(name)) return name.hash;
    wchar_t full[object_name_capacity];
    std::size_t length = full_name_of(mapping, full);
    // Without the system's answer, the name's own bytes are the best guess.
    if (length == 0) return name.hash;
    const wchar_t* relative = full;
    wchar_t directory[session_directory_size];
    std::size_t directory_length = session_objects_directory(directory);
    // A name in that directory is taken from after its backslash.
    if (length > directory_length + 1 && std::memcmp(full, directory, directory_length * sizeof(wchar_t)) == 0 &&
        full[directory_length] == L'\\') {
        relative += directory_length + 1;
        length -= directory_length + 1;
    }
    char utf8[object_name_capacity * 3];
    int bytes = WideCharToMultiByte(CP_UTF8, 0, relative, static_cast<int>(length), utf8, sizeof utf8, nullptr, nullptr);
    return bytes > 0 ? hash_of(utf8, static_cast<std::size_t>(bytes)) : name.hash;
}

}  // namespace kestrum::platform
