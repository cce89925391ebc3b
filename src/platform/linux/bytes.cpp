// How a Linux region holds its text, and how a read knows the text is
// whole: preadv and pwritev on the region file's descriptor, bounded by the
// region's capacity. Nothing is mapped, so no access can fault past the end
// of the file, and a read costs no mapping at all.
//
// Holds: store_text, load_text, read_fully, write_fully, and the tags of
// writes.
// Relies on: the region file's layout (region_file.h); keep_linked
// (regions.cpp), which puts back a file removed under its holders; this
// process's token (process.cpp) and mix_bits (files.h) for the tags.
//
// Every store is one system call, which writes its bytes in the order of the
// file: first the record of the write, a tag of its own and the length of its
// text, then the text and its zero, then the same tag again as a trailer
// (trailer_offset). A writer killed in the middle of the call has written a
// prefix of that, so the trailer is there only if every byte before it is: a
// text is whole when the zero is where the record says and the trailer after
// it holds the record's tag. Tags are never 0, no two writes of a process
// share one, and two processes' writes share one only by a chance of one in
// 2^64 (fresh_tag): so an old tag left in the text area, or the zeros of a
// new file, do not pass for the trailer of a cut-off write. (A new file reads
// as the empty text: its record, its zero and its trailer are all zeros.)
// The trailer is aligned to its size, so it never straddles a page, which
// the kernel copies one at a time.

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "../../find_zero.h"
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

// A tag for a write: this process's token and a count of its writes, mixed
// by a bijection so that tags of different writes of one process differ in
// every byte they can, and never 0. Tags of two processes' writes differ but
// by a chance of one in 2^64, as their tokens differ.
std::uint64_t fresh_tag() {
    static std::atomic<std::uint64_t> writes{0};
    std::uint64_t x = mix_bits(this_process() ^ (writes.fetch_add(1, std::memory_order_relaxed) * mix_increment));
    return x == 0 ? 1 : x;
}

// A read fetches the name slot, the record and the first bytes of the text
// in one call, then the rest of a longer text piece by piece.
constexpr std::size_t first_piece_size = 4096;
constexpr std::size_t piece_size = 16384;

// True when the text of `length` bytes that the record names was stored
// whole: the zero is where the record says and the trailer after it holds
// the record's tag. From the first bytes if they hold them, else from the
// file.
bool ends_whole(int fd, const WriteRecord& record, std::size_t length, const char* first, std::size_t first_count) {
    std::size_t end = trailer_offset(length) + sizeof record.tag;
    // The zero and the padding after it take at most trailer_size bytes.
    char ending[trailer_size + sizeof record.tag];
    if (end <= first_count) {
        std::memcpy(ending, first + length, end - length);
    } else if (!read_fully(fd, ending, end - length, static_cast<off_t>(text_offset + length))) {
        return false;
    }
    const char* trailer = ending + (trailer_offset(length) - length);
    return ending[0] == '\0' && std::memcmp(trailer, &record.tag, sizeof record.tag) == 0;
}

// Copies the text whose whole store put its zero at `length`, as the record
// says, into `buffer`: the bytes up to the first zero, which may come sooner
// in a file that something else left so. The text beyond the first piece is
// looked at one piece at a time before any of it goes into the buffer, so
// that no byte after the first zero ever does. False when the file cannot be
// read, or when a write overtook the copy: a piece is looked at only while
// `still_steady` agrees, so that a try that a write overtook ends at once.
bool copy_to_first_zero(int fd, const char* first, std::size_t first_count, std::size_t length, char* buffer,
                        const SteadyCheck& still_steady) {
    if (const char* zero = find_zero(first, std::min(first_count, length + 1))) {
        std::memcpy(buffer, first, static_cast<std::size_t>(zero - first) + 1);
        return true;
    }
    std::memcpy(buffer, first, first_count);
    char piece[piece_size];
    for (std::size_t offset = first_count; offset <= length; offset += piece_size) {
        std::size_t count = std::min(piece_size, length + 1 - offset);
        if (!read_fully(fd, piece, count, static_cast<off_t>(text_offset + offset)) || !still_steady()) return false;
        const char* zero = find_zero(piece, count);
        std::memcpy(buffer + offset, piece, zero != nullptr ? static_cast<std::size_t>(zero - piece) + 1 : count);
        if (zero != nullptr) return true;
    }
    return false;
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

namespace {

bool store_into(int fd, const char* text, std::size_t count) {
    std::uint64_t tag = fresh_tag();
    // Bytes whose last is not a zero are recorded all the same; they are
    // never whole, as load_text finds no zero where the record says.
    WriteRecord record[record_size / sizeof(WriteRecord)] = {{tag, count - 1}};
    std::size_t padding = trailer_offset(count - 1) - count;
    char trailer[trailer_size - 1 + sizeof tag] = {};
    std::memcpy(trailer + padding, &tag, sizeof tag);
    iovec parts[] = {{record, sizeof record}, {const_cast<char*>(text), count}, {trailer, padding + sizeof tag}};
    return write_parts(fd, parts, 3, record_offset);
}

}  // namespace

bool store_text(const RegionBytes& bytes, const char* text, std::size_t count) {
    if (count == 0 || !store_into(bytes.fd, text, count)) return false;
    switch (keep_linked(bytes.fd, bytes.capacity)) {
        case Linked::still: return true;
        case Linked::put_back: return store_into(bytes.fd, text, count);
        case Linked::lost: return false;
    }
    return false;
}

Loaded load_text(RegionBytes& bytes, char* buffer, std::size_t buffer_size, const SteadyCheck& still_steady) {
    // The name slot comes along with the record and the first bytes: a read
    // checks that the file is the region named, not one whose name has the
    // same hash.
    char slot[name_slot_size];
    WriteRecord record;
    char rest_of_record[record_size - sizeof record];
    char first[first_piece_size];
    std::size_t first_count = std::min(first_piece_size, bytes.capacity);
    iovec parts[] = {{slot, sizeof slot}, {&record, sizeof record}, {rest_of_record, sizeof rest_of_record},
                     {first, first_count}};
    if (!read_parts(bytes.fd, parts, 4, 0) || (bytes.name != nullptr && !names_match(slot, *bytes.name))) {
        // A remembered descriptor may have been closed, and its number given
        // to another file, behind the library's back: the name is then
        // looked up anew, once, and read from the start (read_cache.cpp).
        return bytes.cached != nullptr && reopen_without_remembering(bytes) ? Loaded::changed : Loaded::failed;
    }
    // A write begun since the sequence was seen makes the rest of this try
    // useless: it ends before any more of the file is read. (Each look's
    // fence, in unchanged_since, pairs with the writer's in begin_change.)
    if (!still_steady()) return Loaded::changed;
    // A record that names no length within the capacity is no whole store.
    std::size_t length = static_cast<std::size_t>(record.text_length);
    bool whole = length < bytes.capacity && ends_whole(bytes.fd, record, length, first, first_count);
    if (!still_steady()) return Loaded::changed;
    if (!whole) return Loaded::broken;
    if (length >= buffer_size) return Loaded::too_small;
    return copy_to_first_zero(bytes.fd, first, first_count, length, buffer, still_steady) ? Loaded::copied : Loaded::changed;
}

}  // namespace kestrum::platform
