// Listing this user's live regions, for the command-line tool: the region
// files in this user's directory that some holder holds (see holds.cpp). A
// listing only looks: it takes no lock and removes nothing.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "../../name.h"
#include "../listing.h"
#include "files.h"

namespace kestrum::platform {

using namespace linux_files;

namespace {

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

// Calls `found` for every live region in the user's directory, with its name
// and the status of its file. False when the directory cannot be listed; a
// user with no directory has no regions.
bool for_each_live_region(void (*found)(const Name& name, const struct stat& file, void* context), void* context) {
    if (user_directory(false) < 0) return true;
    DIR* directory = open_user_directory_stream();
    if (directory == nullptr) return false;
    uid_t owner = geteuid();
    int directory_fd = dirfd(directory);
    while (const dirent* entry = readdir(directory)) {
        if (!is_region_file_name(entry->d_name)) continue;
        Descriptor fd(openat(directory_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) continue;
        // Held first, linked after: a file still linked after it was seen
        // held was alive when it was seen, as a region file is removed only
        // by a holder of the exclusive lock.
        bool held = held_by_a_holder(fd.get());
        struct stat file;
        char slot[name_slot_size];
        if (held && fstat(fd.get(), &file) == 0 && is_own_region_file(file, owner) &&
            read_fully(fd.get(), slot, sizeof slot, 0)) {
            const void* zero = std::memchr(slot, '\0', sizeof slot);
            Name name = kestrum::name_of(slot, zero == nullptr ? 0 : static_cast<std::size_t>(
                                                                         static_cast<const char*>(zero) - slot));
            // Only a file that lies where its name leads is that region.
            char file_name[region_file_name_size];
            region_file_name(name, file_name);
            if (name.length > 0 && std::strcmp(file_name, entry->d_name) == 0) found(name, file, context);
        }
    }
    closedir(directory);
    return true;
}

struct Listing {
    void (*found)(const ListedRegion& region, void* context);
    void* context;
};

}  // namespace

bool list_regions(void (*found)(const ListedRegion& region, void* context), void* context) {
    // A user with no directory has no regions.
    if (user_directory(false) < 0) return access(shm_directory, R_OK | X_OK) == 0;
    Listing listing = {found, context};
    return for_each_live_region(
        [](const Name& name, const struct stat& file, void* context) {
            auto* listing = static_cast<Listing*>(context);
            ListedRegion region = {name, capacity_of_file(file.st_size), count_holders(file)};
            listing->found(region, listing->context);
        },
        &listing);
}

bool list_regions_uncounted(void (*found)(const ListedRegion& region, void* context), void* context) {
    Listing listing = {found, context};
    return for_each_live_region(
        [](const Name& name, const struct stat& file, void* context) {
            auto* listing = static_cast<Listing*>(context);
            ListedRegion region = {name, capacity_of_file(file.st_size), -1};
            listing->found(region, listing->context);
        },
        &listing);
}

// Asked of the caller's own descriptor of the region: every holder keeps a
// shared open-file-description lock on the file's first byte, and the
// kernel's lock probe passes over the locks of the descriptor that asks, so
// it finds a lock only when some other holder has one. That is exact
// whatever other locks come and go on the machine, and holds up nobody.
int others_hold(RegionHandle region) { return held_by_a_holder(descriptor(region)) ? 1 : 0; }

bool regions_folder(void (*found)(const char* path, void* context), void* context) {
    int directory = user_directory(true);
    if (directory < 0) return false;
    char path[path_size];
    descriptor_path(directory, path);
    found(path, context);
    return true;
}

void list_squatters(void (*found)(const char* path, unsigned long owner, void* context), void* context) {
    uid_t owner = geteuid();
    DIR* directory = opendir(shm_directory);
    if (directory == nullptr) return;
    while (const dirent* entry = readdir(directory)) {
        unsigned number = 0;
        struct stat file;
        if (!user_directory_number(entry->d_name, owner, number) ||
            fstatat(dirfd(directory), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 || file.st_uid == owner) {
            continue;
        }
        char path[path_size];
        user_directory_path(owner, number, path);
        found(path, file.st_uid, context);
    }
    closedir(directory);
}

}  // namespace kestrum::platform
