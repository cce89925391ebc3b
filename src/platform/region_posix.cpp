// Named regions on Linux: files in the shared-memory file system, with the
// lifetime rule of Windows' named file mappings.
//
// Names. The region `name` of user U is the file /dev/shm/kestrum-U-H, where
// H is a 64-bit hash of the name's bytes. Any 1 to 255 bytes are a name, so
// none can reach another path. The file starts with the name itself,
// zero-padded to 256 bytes, and the region's bytes follow; whoever opens the
// file checks the name, so two names never share a region (a name whose hash
// collides with that of a name in use cannot be created until that one is
// gone). Files are created readable and writable by their owner only, and a
// file found under a name is used only when it is a regular file of this
// user's with no access for anyone else; nothing follows a symbolic link.
//
// Lifetime. Every handle holds a shared lock on the first byte of its file,
// an open-file-description lock (F_OFD_SETLK), which the kernel drops when its
// holder closes the descriptor or ends in any way; so a file that someone can
// lock exclusively is held by nobody:
// - close takes the exclusive lock without waiting; if it gets it, it was the
//   last holder and removes the file;
// - open takes the exclusive lock without waiting; if it gets it, the file was
//   left behind by holders that died, so it removes it and finds nothing;
//   otherwise it waits for a shared lock;
// - a read holds nothing: it asks the kernel whether some holder has the
//   shared lock (F_OFD_GETLK), and treats a file that nobody holds as open
//   does; so a read never keeps a region alive, and readers can never take
//   one another for holders;
// - creating a region first removes every file of this user that nobody
//   holds, so the memory of regions whose holders died comes back even when
//   their names are never used again.
// Only a holder of the exclusive lock removes a file, and only while it is
// still linked (its link count is not 0), so a file just removed and replaced
// under the same name is never removed twice. A shared lock taken on a file
// that was removed meanwhile is dropped and the name looked up again, so no
// process is handed a region on its way out. A new region is made complete
// (sized, its memory reserved, named and locked) as an unnamed file and only
// then linked under its name, which fails if another process linked one
// first; so nobody ever sees a half-made region and there is no lock file to
// leave behind. Descriptors are close-on-exec, so child programs inherit no
// handle.
//
// Bytes move with pread and pwrite on the held descriptor: no mapping at all,
// and no access can fault past the end of the file. A read fetches the name
// and the first part of the text together, which is all of most texts.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "find_zero.h"
#include "region.h"

namespace kestrum::platform {

namespace {

constexpr char region_directory[] = "/dev/shm";
constexpr std::size_t name_slot_size = 256;
constexpr std::size_t path_size = 64;

// A handle packs the descriptor with the region's capacity, which is known
// whenever a handle is made and so never has to be asked for again.
static_assert(sizeof(RegionHandle) >= 8, "a handle carries a descriptor and a capacity");

RegionHandle make_handle(int fd, std::size_t capacity) {
    return (static_cast<RegionHandle>(capacity) << 32) | static_cast<std::uint32_t>(fd);
}
int descriptor(RegionHandle region) { return static_cast<int>(region & 0xffffffffu); }
std::size_t capacity(RegionHandle region) { return static_cast<std::size_t>(region >> 32); }

// Path names are put together by hand: a read spends only a few
// microseconds in all, and snprintf would take a twentieth of that.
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

// "kestrum-U-": the start of every region file name of user U.
constexpr std::size_t prefix_size = sizeof "kestrum-4294967295-";
char* append_user_prefix(char* at, uid_t user) {
    at = append_decimal(append(at, "kestrum-"), static_cast<unsigned>(user));
    *at++ = '-';
    return at;
}

// Where this user's region `name` lives, and who must own it.
struct RegionPath {
    uid_t owner;
    char text[path_size];
};

RegionPath region_path(const char* name) {
    std::uint64_t hash = 14695981039346656037ull;  // 64-bit FNV-1a
    for (const char* byte = name; *byte != '\0'; ++byte) {
        hash = (hash ^ static_cast<unsigned char>(*byte)) * 1099511628211ull;
    }
    RegionPath path;
    path.owner = geteuid();
    char* at = append_user_prefix(append(append(path.text, region_directory), "/"), path.owner);
    for (int shift = 60; shift >= 0; shift -= 4) *at++ = "0123456789abcdef"[(hash >> shift) & 0xf];
    *at = '\0';
    return path;
}

bool read_fully(int fd, void* to, std::size_t count, off_t offset) {
    auto* bytes = static_cast<char*>(to);
    while (count > 0) {
        ssize_t got = pread(fd, bytes, count, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        count -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

bool write_fully(int fd, const void* from, std::size_t count, off_t offset) {
    const auto* bytes = static_cast<const char*>(from);
    while (count > 0) {
        ssize_t put = pwrite(fd, bytes, count, offset);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        count -= static_cast<std::size_t>(put);
        offset += put;
    }
    return true;
}

struct flock first_byte(short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return lock;
}

// F_OFD_SETLK tries to lock; F_OFD_SETLKW waits until it can.
bool lock_first_byte(int fd, short type, int command) {
    struct flock lock = first_byte(type);
    int result;
    do {
        result = fcntl(fd, command, &lock);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool try_lock_exclusive(int fd) { return lock_first_byte(fd, F_WRLCK, F_OFD_SETLK); }
bool wait_for_shared_lock(int fd) { return lock_first_byte(fd, F_RDLCK, F_OFD_SETLKW); }

// True when some other open file holds the shared lock, that is, some holder
// does, and nobody holds the exclusive lock to remove the file.
bool held_by_a_holder(int fd) {
    struct flock lock = first_byte(F_WRLCK);
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_RDLCK;
}

bool is_own_region_file(const struct stat& file, uid_t owner) {
    long page = sysconf(_SC_PAGESIZE);
    return S_ISREG(file.st_mode) && file.st_uid == owner && (file.st_mode & 077) == 0 &&
           file.st_size >= static_cast<off_t>(page + name_slot_size);
}

// Removes the file at `path` if `fd`, locked exclusively by the caller, is
// still the file linked there.
void remove_if_linked(int fd, const char* path) {
    struct stat file;
    if (fstat(fd, &file) == 0 && file.st_nlink > 0) unlink(path);
}

bool names_match(const char* slot, const char* name) { return std::strncmp(slot, name, name_slot_size) == 0; }

bool is_named(int fd, const char* name) {
    char slot[name_slot_size];
    return read_fully(fd, slot, sizeof slot, 0) && names_match(slot, name);
}

enum class Lookup { held, absent, refused };

// Opens the region file at `path` and takes a shared hold on it. The caller
// checks that the file is the region it names.
Lookup hold_existing(const RegionPath& path, RegionHandle& region) {
    for (;;) {
        int fd = open(path.text, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT ? Lookup::absent : Lookup::refused;
        struct stat file;
        bool nobody_holds_it = try_lock_exclusive(fd);
        if ((!nobody_holds_it && !wait_for_shared_lock(fd)) || fstat(fd, &file) != 0 ||
            !is_own_region_file(file, path.owner)) {
            close(fd);
            return Lookup::refused;
        }
        if (nobody_holds_it) {
            // Its holders died without closing it.
            if (file.st_nlink > 0) unlink(path.text);
            close(fd);
            return Lookup::absent;
        }
        if (file.st_nlink == 0) {
            // Removed by its last holder while we waited: look again.
            close(fd);
            continue;
        }
        region = make_handle(fd, static_cast<std::size_t>(file.st_size) - name_slot_size);
        return Lookup::held;
    }
}

// Opens the region file at `path` for one read, holding nothing: a read
// needs only to know that the file was held when it looked. The caller
// checks that the file is the region it names.
Lookup open_for_reading(const RegionPath& path, int& fd, std::size_t& region_capacity) {
    fd = open(path.text, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Lookup::absent : Lookup::refused;
    // Asked before the link count: a file still linked after it was seen held
    // was alive when it was seen, as a removed file is never linked again.
    bool held = held_by_a_holder(fd);
    struct stat file;
    if (fstat(fd, &file) != 0 || !is_own_region_file(file, path.owner)) {
        close(fd);
        return Lookup::refused;
    }
    if (!held || file.st_nlink == 0) {
        // Left behind by holders that died, or on its way out.
        if (!held && try_lock_exclusive(fd)) remove_if_linked(fd, path.text);
        close(fd);
        return Lookup::absent;
    }
    region_capacity = static_cast<std::size_t>(file.st_size) - name_slot_size;
    return Lookup::held;
}

// Removes this user's region files that nobody holds: their last holders
// ended without closing them (killed, say), so nothing else would ever
// remove them. Done before a region is created, so that memory given up that
// way is had back before more is taken.
void remove_abandoned_regions(uid_t owner) {
    DIR* directory = opendir(region_directory);
    if (directory == nullptr) return;
    char prefix[prefix_size];
    std::size_t prefix_length = static_cast<std::size_t>(append_user_prefix(prefix, owner) - prefix);
    while (const dirent* entry = readdir(directory)) {
        if (std::strncmp(entry->d_name, prefix, prefix_length) != 0) continue;
        char path[sizeof region_directory + sizeof entry->d_name];
        std::snprintf(path, sizeof path, "%s/%s", region_directory, entry->d_name);
        int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat file;
        if (fstat(fd, &file) == 0 && is_own_region_file(file, owner) && try_lock_exclusive(fd)) {
            remove_if_linked(fd, path);
        }
        close(fd);
    }
    closedir(directory);
}

enum class Creation { created, name_taken, failed };

// Makes a complete region as an unnamed file and links it under `path`.
Creation create_new(const char* name, const RegionPath& path, std::uint32_t size, RegionHandle& region) {
    auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t region_capacity = (static_cast<std::size_t>(size) + page - 1) / page * page;
    char slot[name_slot_size] = {};
    std::memcpy(slot, name, std::min(std::strlen(name), name_slot_size - 1));

    int fd = open(region_directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return Creation::failed;
    // The memory is reserved now, so that a region too large for the system
    // is refused here rather than failing on a later write.
    bool ready = fchmod(fd, 0600) == 0 &&
                 posix_fallocate(fd, 0, static_cast<off_t>(name_slot_size + region_capacity)) == 0 &&
                 write_fully(fd, slot, sizeof slot, 0) &&
                 wait_for_shared_lock(fd);
    if (!ready) {
        close(fd);
        return Creation::failed;
    }
    char self[path_size];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, AT_FDCWD, path.text, AT_SYMLINK_FOLLOW) != 0) {
        int reason = errno;
        close(fd);
        return reason == EEXIST ? Creation::name_taken : Creation::failed;
    }
    region = make_handle(fd, region_capacity);
    return Creation::created;
}

}  // namespace

RegionHandle create_or_open_region(const char* name, std::uint32_t size) {
    // As on Windows, a region of no bytes is refused, also when it exists.
    if (size == 0) return no_region;
    RegionPath path = region_path(name);
    RegionHandle region = no_region;
    for (;;) {
        Lookup found = hold_existing(path, region);
        if (found == Lookup::held) {
            if (is_named(descriptor(region), name)) return region;
            close_region(region);
            return no_region;
        }
        if (found == Lookup::refused) return no_region;
        remove_abandoned_regions(path.owner);
        Creation made = create_new(name, path, size, region);
        if (made == Creation::created) return region;
        if (made == Creation::failed) return no_region;
        // Another process linked its region first: join that one.
    }
}

bool close_region(RegionHandle region) {
    int fd = descriptor(region);
    if (try_lock_exclusive(fd)) {
        // Nobody else holds it: it goes with this last handle.
        char slot[name_slot_size];
        if (read_fully(fd, slot, sizeof slot, 0)) {
            slot[name_slot_size - 1] = '\0';
            remove_if_linked(fd, region_path(slot).text);
        }
    }
    return close(fd) == 0;
}

Transfer put_text(RegionHandle region, const char* text) {
    const char* end = find_zero(text, capacity(region));
    if (end == nullptr) return Transfer::does_not_fit;
    return write_fully(descriptor(region), text, end - text + 1, name_slot_size) ? Transfer::done
                                                                                : Transfer::cannot_map;
}

namespace {

// The bytes of a region that the first read of a text brings with the name:
// together they fill one page, and every region holds at least one page.
constexpr std::size_t first_read_size = 4096 - name_slot_size;

// The rest of a text longer than the first read, which `text_start` holds.
// Every write leaves the region's last byte zero, because a text and its zero
// must fit, so once that byte is seen to be zero the text is known to end
// within the region and can be copied piece by piece up to its zero. A file
// whose last byte is not zero was not written by this library and is not read.
bool copy_long_text(int fd, std::size_t region_capacity, const char* text_start, char* buffer) {
    char last;
    if (!read_fully(fd, &last, 1, static_cast<off_t>(name_slot_size + region_capacity - 1)) || last != '\0') {
        return false;
    }
    std::memcpy(buffer, text_start, first_read_size);
    char piece[16384];
    for (std::size_t offset = first_read_size; offset < region_capacity; offset += sizeof piece) {
        std::size_t count = std::min(sizeof piece, region_capacity - offset);
        if (!read_fully(fd, piece, count, static_cast<off_t>(name_slot_size + offset))) return false;
        if (const char* zero = find_zero(piece, count)) {
            std::memcpy(buffer + offset, piece, zero - piece + 1);
            return true;
        }
        std::memcpy(buffer + offset, piece, count);
    }
    return false;
}

// Checks that the file `fd` is the region `name` and copies its text.
bool copy_text(int fd, std::size_t region_capacity, const char* name, char* buffer) {
    char first[name_slot_size + first_read_size];
    if (!read_fully(fd, first, sizeof first, 0) || !names_match(first, name)) return false;
    const char* text_start = first + name_slot_size;
    if (const char* zero = find_zero(text_start, first_read_size)) {
        std::memcpy(buffer, text_start, zero - text_start + 1);
        return true;
    }
    return copy_long_text(fd, region_capacity, text_start, buffer);
}

}  // namespace

bool read_text(const char* name, char* buffer) {
    int fd;
    std::size_t region_capacity;
    if (open_for_reading(region_path(name), fd, region_capacity) != Lookup::held) return false;
    bool copied = copy_text(fd, region_capacity, name, buffer);
    bool closed = close(fd) == 0;
    return copied && closed;
}

}  // namespace kestrum::platform
