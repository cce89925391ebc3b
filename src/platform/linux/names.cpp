// Naming a user's directory and region files on Linux, and telling them from
// anything else in /dev/shm.
//
// Holds: the paths of the user's directories and of region files, the test
// of a region file's name, and the checks of whose a file or directory is.
// Relies on: the user's directory as this process found it
// (user_directory.cpp); the hash that every Name carries; the region file's
// layout (region_file.h) and the page size (regions.cpp) for the smallest
// file that can be a region.
//
// Any 1 to max_name_length bytes are a name, and the file name carries only
// a hash of them, so no name can reach another path. Whoever opens a file
// checks the name in its slot, so two names never share a region (a name
// whose hash collides with that of a name in use cannot be created until
// that one is gone). A file found under a name is used only when it is a
// regular file of this user's with no access for anyone else.

#include <unistd.h>

#include <climits>
#include <cstring>

#include "files.h"

namespace kestrum::platform::linux_files {

char* append(char* at, const char* text) {
    while (*text != '\0') *at++ = *text++;
    return at;
}

char* append_decimal(char* at, unsigned value) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) *at++ = digits[--count];
    return at;
}

void region_file_name(const Name& name, char (&file_name)[region_file_name_size]) {
    for (int digit = 0; digit < 16; ++digit) file_name[digit] = "0123456789abcdef"[(name.hash >> (60 - 4 * digit)) & 0xf];
    file_name[16] = '\0';
}

RegionPath region_path(const Name& name, uid_t owner) { return region_path(name, owner, geteuid()); }

RegionPath region_path(const Name& name, uid_t owner, uid_t self) {
    RegionPath path;
    path.owner = owner;
    path.directory = owner == self ? user_directory(false, self) : -1;
    char* at = path.text;
    if (path.directory < 0) {
        path.directory = AT_FDCWD;
        if (!find_user_directory(owner, false, path.text)) user_directory_path(owner, 0, path.text);
        at = append(path.text + std::strlen(path.text), "/");
    }
    char file_name[region_file_name_size];
    region_file_name(name, file_name);
    *append(at, file_name) = '\0';
    return path;
}

bool is_region_file_name(const char* file_name) {
    for (int i = 0; i < 16; ++i) {
        char digit = file_name[i];
        if ((digit < '0' || digit > '9') && (digit < 'a' || digit > 'f')) return false;
    }
    return file_name[16] == '\0';
}

void descriptor_path(int fd, char (&path)[path_size]) {
    *append_decimal(append(path, "/proc/self/fd/"), static_cast<unsigned>(fd)) = '\0';
}

namespace {

// "kestrum-v4-U", the start of every name of user U's directory.
char* append_user_directory_prefix(char* at, uid_t owner) {
    return append_decimal(append(at, "kestrum-v4-"), static_cast<unsigned>(owner));
}

}  // namespace

void user_directory_path(uid_t owner, unsigned number, char (&path)[path_size]) {
    char* at = append_user_directory_prefix(append(append(path, shm_directory), "/"), owner);
    if (number != 0) at = append_decimal(append(at, "-"), number);
    *at = '\0';
}

bool user_directory_number(const char* file_name, uid_t owner, unsigned& number) {
    char prefix[path_size];
    std::size_t prefix_length = static_cast<std::size_t>(append_user_directory_prefix(prefix, owner) - prefix);
    if (std::strncmp(file_name, prefix, prefix_length) != 0) return false;
    const char* rest = file_name + prefix_length;
    number = 0;
    if (*rest == '\0') return true;
    // "-N", N written as user_directory_path writes it: no leading zero, no sign.
    if (*rest++ != '-' || *rest < '1' || *rest > '9') return false;
    for (; *rest >= '0' && *rest <= '9'; ++rest) {
        unsigned digit = static_cast<unsigned>(*rest - '0');
        if (number > (UINT_MAX - digit) / 10) return false;
        number = number * 10 + digit;
    }
    return *rest == '\0';
}

bool is_usable_user_directory(const struct stat& entry, uid_t owner) {
    return S_ISDIR(entry.st_mode) && entry.st_uid == owner && (entry.st_mode & 077) == 0;
}

bool is_own_file(const struct stat& file, uid_t owner) {
    return S_ISREG(file.st_mode) && file.st_uid == owner && (file.st_mode & 077) == 0;
}

bool is_own_file_linked_once(const struct stat& file, uid_t owner) {
    return is_own_file(file, owner) && file.st_nlink == 1;
}

bool is_usable_turn_table(const struct stat& file, uid_t owner) {
    return is_own_file_linked_once(file, owner) && file.st_size == static_cast<off_t>(turn_table_size);
}

bool is_own_region_file(const struct stat& file, uid_t owner) {
    return is_own_file_linked_once(file, owner) && file.st_size >= static_cast<off_t>(file_size(capacity_for(1, page_size())));
}

bool names_match(const char* slot, const Name& name) {
    return name.length < name_slot_size && std::memcmp(slot, name.text, name.length + 1) == 0;
}

}  // namespace kestrum::platform::linux_files
