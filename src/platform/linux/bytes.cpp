// Moving a region's bytes: preadv and pwritev on a descriptor, bounded by the
// region's capacity. Nothing is mapped, so no access can fault past the end
// of the file, and a read costs no mapping at all.
//
// Every write is one system call, which writes its bytes in the order of the
// file: first the record of the write, a tag of its own and the length of its
// text, then the text and its zero, then the same tag again as a trailer, at
// the next multiple of 8 after the zero. A writer killed in the middle of the
// call has written a prefix of that, so the trailer is there only if every
// byte before it is: a text is whole when the zero is where the record says
// and the trailer after it holds the record's tag. Tags are made so that no
// two writes share one, and never 0: an old tag left in the text area, or the
// zeros of a new file, cannot pass for the trailer of a cut-off write. (A new
// file reads as the empty text: its record, its zero and its trailer are all
// zeros.) The trailer is 8-aligned, so it never straddles a page, which the
// kernel copies one at a time.

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "files.h"

namespace kestrum::platform {

using namespace linux_files;

namespace {

// preadv or pwritev, until every byte of `parts` has moved.
template <typename Move>
bool move_parts(Move move, int fd, iovec* parts, int count, off_t offset) {
    for (std::size_t moved = 0;;) {
        // Parts moved already, and empty ones, are passed over.
        for (; count > 0 && parts->iov_len <= moved; ++parts, --count) moved -= parts->iov_len;
        if (count == 0) return true;
        parts->iov_base = static_cast<char*>(parts->iov_base) + moved;
        parts->iov_len -= moved;
        ssize_t result = move(fd, parts, count, offset);
        if (result < 0 && errno == EINTR) {
            moved = 0;
            continue;
        }
        if (result <= 0) return false;
        offset += result;
        moved = static_cast<std::size_t>(result);
    }
}

bool read_parts(int fd, iovec* parts, int count, off_t offset) {
    return move_parts([](int file, iovec* from, int n, off_t at) { return preadv(file, from, n, at); }, fd, parts,
                      count, offset);
}

bool write_parts(int fd, iovec* parts, int count, off_t offset) {
    return move_parts([](int file, iovec* to, int n, off_t at) { return pwritev(file, to, n, at); }, fd, parts,
                      count, offset);
}

struct WriteRecord {
    std::uint64_t tag;
    std::uint64_t text_length;
};
static_assert(sizeof(WriteRecord) <= record_size);

// Where the trailer of a text of `length` bytes starts, from the text's start.
std::size_t trailer_offset(std::size_t length) { return (length + 1 + 7) / 8 * 8; }

// A tag no other write has: this process's token and a count of its writes,
// mixed so that tags of different writes differ in every byte they can.
std::uint64_t fresh_tag() {
    static std::atomic<std::uint64_t> writes{0};
    std::uint64_t x = this_process() ^ (writes.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15u);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    x ^= x >> 31;
    return x == 0 ? 1 : x;
}

}  // namespace

namespace linux_files {

bool read_fully(int fd, void* to, std::size_t count, off_t offset) {
    iovec part = {to, count};
    return read_parts(fd, &part, 1, offset);
}

bool write_fully(int fd, const void* from, std::size_t count, off_t offset) {
    iovec part = {const_cast<void*>(from), count};
    return write_parts(fd, &part, 1, offset);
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
    // record: a read checks that the file is the region named, not one whose
    // name has the same hash.
    char slot[name_slot_size];
    WriteRecord record;
    char rest_of_record[record_size - sizeof record];
    iovec parts[] = {{slot, sizeof slot}, {&record, sizeof record}, {rest_of_record, sizeof rest_of_record}, {to, count}};
    if (!read_parts(fd, parts, 4, 0)) return false;
    bytes.text_length = record.text_length < bytes.capacity ? record.text_length : bytes.capacity;
    bytes.last_write = record.tag;
    return bytes.name == nullptr || names_match(slot, *bytes.name);
}

bool copy_in(const RegionBytes& bytes, const char* from, std::size_t count) {
    if (count == 0) return false;
    std::uint64_t tag = fresh_tag();
    // A copy whose last byte is not a zero is recorded all the same; it is
    // never whole, as is_whole finds no zero where the record says.
    WriteRecord record[record_size / sizeof(WriteRecord)] = {{tag, count - 1}};
    std::size_t padding = trailer_offset(count - 1) - count;
    char trailer[7 + sizeof tag] = {};
    std::memcpy(trailer + padding, &tag, sizeof tag);
    iovec parts[] = {{record, sizeof record}, {const_cast<char*>(from), count}, {trailer, padding + sizeof tag}};
    return write_parts(static_cast<int>(bytes.access), parts, 3, name_slot_size);
}

bool is_whole(const RegionBytes& bytes, std::size_t length, const char* first, std::size_t first_count) {
    if (length >= bytes.capacity) return false;
    // The zero, the padding and the trailer: from the first bytes if they
    // hold them, else from the file.
    std::size_t end = trailer_offset(length) + sizeof bytes.last_write;
    char ending[1 + 7 + sizeof bytes.last_write];
    if (end <= first_count) {
        std::memcpy(ending, first + length, end - length);
    } else if (!read_fully(static_cast<int>(bytes.access), ending, end - length,
                           static_cast<off_t>(text_offset + length))) {
        return false;
    }
    const char* trailer = ending + (trailer_offset(length) - length);
    return ending[0] == '\0' && std::memcmp(trailer, &bytes.last_write, sizeof bytes.last_write) == 0;
}

bool close_bytes(RegionBytes& bytes) { return bytes.owned == 0 || close(static_cast<int>(bytes.owned)) == 0; }

}  // namespace kestrum::platform
