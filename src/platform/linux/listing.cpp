// Listing this user's live regions, for the command-line tool: the region
// files of this user in /dev/shm that some holder holds (see holds.cpp). A
// listing only looks: it takes no lock and removes nothing.

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "../../name.h"
#include "files.h"

namespace kestrum::platform {

using namespace linux_files;

namespace {

// True when some holder has the shared lock on the file's first byte, as
// open_for_reading asks.
bool is_held(int fd) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_RDLCK;
}

char* append_number(char* at, unsigned long long value, unsigned base, int min_digits) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0 || count < min_digits);
    while (count > 0) *at++ = digits[--count];
    return at;
}

// Every holder keeps its own open file description with one shared lock on
// it, so the holders are the shared open-file-description locks that
// /proc/locks shows for the file ("N: OFDLCK ADVISORY READ -1 MAJ:MIN:INODE
// ..."; waiters are shown with "->" and not counted). -1 when /proc/locks
// cannot be read.
int count_holders(const struct stat& file) {
    char wanted[64];
    char* at = append_number(wanted, major(file.st_dev), 16, 2);
    *at++ = ':';
    at = append_number(at, minor(file.st_dev), 16, 2);
    *at++ = ':';
    *append_number(at, file.st_ino, 10, 1) = '\0';

    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return -1;
    int holders = 0;
    char line[256];
    while (std::fgets(line, sizeof line, locks) != nullptr) {
        char kind[16], mode[16], where[64];
        if (std::sscanf(line, "%*d: %15s %*s %15s %*d %63s", kind, mode, where) == 3 &&
            std::strcmp(kind, "OFDLCK") == 0 && std::strcmp(mode, "READ") == 0 &&
            std::strcmp(where, wanted) == 0) {
            ++holders;
        }
    }
    std::fclose(locks);
    return holders;
}

}  // namespace

bool list_regions(void (*found)(const ListedRegion& region, void* context), void* context) {
    uid_t owner = geteuid();
    DIR* directory = opendir(region_directory);
    if (directory == nullptr) return false;
    char prefix[prefix_size];
    std::size_t prefix_length = static_cast<std::size_t>(append_user_prefix(prefix, owner) - prefix);
    int directory_fd = dirfd(directory);
    while (const dirent* entry = readdir(directory)) {
        if (std::strncmp(entry->d_name, prefix, prefix_length) != 0) continue;
        int fd = openat(directory_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // Asked before the link count, as open_for_reading does: a file still
        // linked after it was seen held was alive when it was seen.
        bool held = is_held(fd);
        struct stat file;
        char slot[name_slot_size];
        if (held && fstat(fd, &file) == 0 && is_own_region_file(file, owner) && file.st_nlink > 0 &&
            read_fully(fd, slot, sizeof slot, 0)) {
            const void* zero = std::memchr(slot, '\0', sizeof slot);
            Name name = kestrum::name_of(slot, zero == nullptr ? 0 : static_cast<std::size_t>(
                                                                         static_cast<const char*>(zero) - slot));
            // Only a file that lies where its name leads is that region.
            if (name.length > 0 && std::strcmp(std::strrchr(region_path(name, owner).text, '/') + 1,
                                               entry->d_name) == 0) {
                ListedRegion region = {name, capacity_of_file(file.st_size),
                                       count_holders(file)};
                found(region, context);
            }
        }
        close(fd);
    }
    closedir(directory);
    return true;
}

std::size_t capacity_of_new_region(std::uint32_t size) {
    std::size_t page = page_size();
    return (static_cast<std::size_t>(size) + page - 1) / page * page - change_mark_size;
}

}  // namespace kestrum::platform
