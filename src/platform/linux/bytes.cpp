// Moving a region's bytes: pread and pwrite on a descriptor, bounded by the
// region's capacity. Nothing is mapped, so no access can fault past the end
// of the file, and a read costs no mapping at all.

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "files.h"

namespace kestrum::platform {

using namespace linux_files;

namespace linux_files {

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

}  // namespace linux_files

bool open_for_writing(RegionHandle region, RegionBytes& bytes) {
    bytes.access = static_cast<std::uintptr_t>(descriptor(region));
    bytes.capacity = capacity(region);
    return true;
}

bool copy_out(const RegionBytes& bytes, std::size_t offset, char* to, std::size_t count) {
    int fd = static_cast<int>(bytes.access);
    if (offset != 0 || bytes.name == nullptr) {
        return read_fully(fd, to, count, static_cast<off_t>(name_slot_size + offset));
    }
    // A read checks the name slot with the first bytes it copies, in the same
    // system call: the file is the region named, not one whose name has the
    // same hash.
    char slot[name_slot_size];
    iovec parts[] = {{slot, sizeof slot}, {to, count}};
    ssize_t got;
    do {
        got = preadv(fd, parts, 2, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof slot + count)) {
        if (got < static_cast<ssize_t>(sizeof slot) || !read_fully(fd, to, count, name_slot_size)) return false;
    }
    return names_match(slot, *bytes.name);
}

bool copy_in(const RegionBytes& bytes, const char* from, std::size_t count) {
    return write_fully(static_cast<int>(bytes.access), from, count, name_slot_size);
}

bool close_bytes(RegionBytes& bytes) { return bytes.owned == 0 || close(static_cast<int>(bytes.owned)) == 0; }

}  // namespace kestrum::platform
