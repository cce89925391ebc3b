/* A Windows host of the DLL built by another toolchain than the DLL's: in
 * MSVC's mode (clang --target=...-pc-windows-msvc, linked by lld-link) or by
 * mingw-w64, against an import library from the release zip, and without
 * any C runtime, so that it needs nothing but kestrum.dll and kernel32. It
 * stores a text, starts a copy of itself that reads the text by name, and
 * exits 0 when the copy read it whole and the region vanished on mmfdecon.
 * The few kernel32 functions it calls are declared here, as no Windows
 * headers come with the MSVC mode. */
#include "kestrum.h"

#define WINAPI __stdcall
#define IMPORTED __declspec(dllimport)

typedef void* HANDLE;
typedef unsigned long DWORD;
typedef int BOOL;

typedef struct {
    DWORD cb;
    char* reserved;
    char* desktop;
    char* title;
    DWORD x, y, x_size, y_size, x_count_chars, y_count_chars, fill_attribute, flags;
    unsigned short show_window, reserved2_size;
    unsigned char* reserved2;
    HANDLE input, output, error;
} STARTUPINFOA;

typedef struct {
    HANDLE process, thread;
    DWORD process_id, thread_id;
} PROCESS_INFORMATION;

IMPORTED char* WINAPI GetCommandLineA(void);
IMPORTED void WINAPI GetStartupInfoA(STARTUPINFOA* info);
IMPORTED BOOL WINAPI CreateProcessA(const char* application, char* command_line, void* process_attributes,
                                    void* thread_attributes, BOOL inherit_handles, DWORD flags, void* environment,
                                    const char* directory, STARTUPINFOA* startup, PROCESS_INFORMATION* process);
IMPORTED DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
IMPORTED BOOL WINAPI GetExitCodeProcess(HANDLE process, DWORD* code);
IMPORTED BOOL WINAPI CloseHandle(HANDLE handle);
IMPORTED DWORD WINAPI GetCurrentProcessId(void);
IMPORTED HANDLE WINAPI GetStdHandle(DWORD which);
IMPORTED BOOL WINAPI WriteFile(HANDLE file, const void* bytes, DWORD count, DWORD* written, void* overlapped);
IMPORTED void WINAPI ExitProcess(unsigned code);

#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define INFINITE 0xffffffffu

static const char text[] = "passed through kestrum.dll by a host without a C runtime";
static const char read_marker[] = " read kestrum-consumer-";

static DWORD length(const char* string) {
    DWORD count = 0;
    while (string[count] != '\0') ++count;
    return count;
}

static int same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

/* Where `part` starts in `string`, or 0. */
static const char* find(const char* string, const char* part) {
    for (; *string != '\0'; ++string) {
        const char* a = string;
        const char* b = part;
        while (*b != '\0' && *a == *b) ++a, ++b;
        if (*b == '\0') return string;
    }
    return 0;
}

static char* append(char* at, const char* string) {
    while (*string != '\0') *at++ = *string++;
    *at = '\0';
    return at;
}

static char* append_number(char* at, DWORD number) {
    char digits[12];
    int count = 0;
    do {
        digits[count++] = (char)('0' + number % 10);
        number /= 10;
    } while (number != 0);
    while (count > 0) *at++ = digits[--count];
    *at = '\0';
    return at;
}

static void say(const char* line) {
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, length(line), &written, 0);
}

/* The copy, started as "PROGRAM read NAME": 0 when NAME holds the text. */
static unsigned read_back(const char* name) {
    char buffer[sizeof text];
    if (mmfread(buffer, name, 0, 0) != 0) return 2;
    return same(buffer, text) ? 0 : 3;
}

static unsigned write_and_start_reader(void) {
    const char* own_line = GetCommandLineA();
    char name[64];
    append_number(append(name, "kestrum-consumer-"), GetCurrentProcessId());
    if (length(own_line) > 800) return 4;
    if (mmfwrite(text, name, 4096, 0) != 0) return 5;

    char reader_line[1024];
    append(append(append(reader_line, own_line), " read "), name);
    STARTUPINFOA startup;
    GetStartupInfoA(&startup);
    PROCESS_INFORMATION reader;
    if (!CreateProcessA(0, reader_line, 0, 0, 0, 0, 0, 0, &startup, &reader)) return 6;
    DWORD read_result = 1;
    WaitForSingleObject(reader.process, INFINITE);
    GetExitCodeProcess(reader.process, &read_result);
    CloseHandle(reader.process);
    CloseHandle(reader.thread);

    mmfdecon(0, 0, 0, 0);
    char buffer[sizeof text];
    if (mmfread(buffer, name, 0, 0) != -1) return 7;
    if (read_result != 0) return 8;
    say("passed: \"");
    say(text);
    say("\"\n");
    return 0;
}

void start(void) {
    const char* marker = find(GetCommandLineA(), read_marker);
    ExitProcess(marker ? read_back(marker + 6) : write_and_start_reader());
}
