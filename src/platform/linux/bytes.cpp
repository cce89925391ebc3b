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

bool copy_out(RegionBytes& bytes, std::size_t offset, char* to, std::size_t count) {
    int fd = static_cast<int>(bytes.access);
    if (offset != 0) return read_fully(fd, to, count, static_cast<off_t>(text_offset + offset));
    // The first bytes come in one system call with the name slot and the
    // mark: a read checks that the file is the region named, not one whose
    // name has the same hash.
    char slot[name_slot_size];
    char mark[mark_block_size];
    iovec parts[] = {{slot, sizeof slot}, {mark, sizeof mark}, {to, count}};
    ssize_t got;
    do {
        got = preadv(fd, parts, 3, 0);
    } while (got < 0 && errno == EINTR);
    if (got < static_cast<ssize_t>(text_offset)) return false;
    if (got != static_cast<ssize_t>(text_offset + count) && !read_fully(fd, to, count, text_offset)) return false;
    bytes.marked = mark[0] != 0;
    return bytes.name == nullptr || names_match(slot, *bytes.name);
}

// The mark and the text go in one system call, the mark first: a writer
// killed in the middle has written a prefix of them, so any changed byte of
// the text comes with the mark.
bool copy_in(const RegionBytes& bytes, const char* from, std::size_t count) {
    static const char changing[mark_block_size] = {1};
    int fd = static_cast<int>(bytes.access);
    iovec parts[] = {{const_cast<char*>(changing), sizeof changing}, {const_cast<char*>(from), count}};
    ssize_t put;
    do {
        put = pwritev(fd, parts, 2, name_slot_size);
    } while (put < 0 && errno == EINTR);
    if (put < static_cast<ssize_t>(mark_block_size)) return false;
    std::size_t done = static_cast<std::size_t>(put) - mark_block_size;
    return done == count || write_fully(fd, from + done, count - done, static_cast<off_t>(text_offset + done));
}

bool clear_mark(const RegionBytes& bytes) {
    const char clear = 0;
    return write_fully(static_cast<int>(bytes.access), &clear, 1, name_slot_size);
}

bool close_bytes(RegionBytes& bytes) { return bytes.owned == 0 || close(static_cast<int>(bytes.owned)) == 0; }

}  // namespace kestrum::platform
