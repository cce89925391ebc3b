// Naming region files and telling them from anything else in /dev/shm.
//
// Any 1 to 255 bytes are a name, and the file name carries only a hash of
// them, so no name can reach another path. Whoever opens a file checks the
// name in its slot, so two names never share a region (a name whose hash
// collides with that of a name in use cannot be created until that one is
// gone). A file found under a name is used only when it is a regular file of
// this user's with no access for anyone else.

#include <unistd.h>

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

char* append_user_prefix(char* at, uid_t owner) {
    at = append_decimal(append(at, "kestrum-v3-"), static_cast<unsigned>(owner));
    *at++ = '-';
    return at;
}

RegionPath region_path(const Name& name, uid_t owner) {
    RegionPath path;
    path.owner = owner;
    char* at = append_user_prefix(append(append(path.text, region_directory), "/"), owner);
    for (int shift = 60; shift >= 0; shift -= 4) *at++ = "0123456789abcdef"[(name.hash >> shift) & 0xf];
    *at = '\0';
    return path;
}

void descriptor_path(int fd, char (&path)[path_size]) {
    *append_decimal(append(path, "/proc/self/fd/"), static_cast<unsigned>(fd)) = '\0';
}

void turn_table_path(uid_t owner, char (&path)[path_size]) {
    char* at = append(append(append(path, region_directory), "/"), "kestrum-turns-v3-");
    *append_decimal(at, static_cast<unsigned>(owner)) = '\0';
}

bool is_own_file(const struct stat& file, uid_t owner) {
    return S_ISREG(file.st_mode) && file.st_uid == owner && (file.st_mode & 077) == 0;
}

bool is_own_file_linked_once(const struct stat& file, uid_t owner) {
    return is_own_file(file, owner) && file.st_nlink == 1;
}

bool is_own_region_file(const struct stat& file, uid_t owner) {
    return is_own_file_linked_once(file, owner) && file.st_size >= static_cast<off_t>(file_size(capacity_for(1, page_size())));
}

bool names_match(const char* slot, const Name& name) {
    return name.length < name_slot_size && std::memcmp(slot, name.text, name.length + 1) == 0;
}

}  // namespace kestrum::platform::linux_files

namespace kestrum::platform {

std::size_t page_size() {
    static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace kestrum::platform
