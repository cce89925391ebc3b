// A region file holding arbitrary bytes at any length, as another program of
// the same user could leave it in /dev/shm (see foreign_region.h). A read, a
// join, a write and a close of it must never reach outside the file or the
// buffers, and a read must return either nothing or the text the file holds
// in its text area. A check that fails aborts, and so counts as a crash.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string.h>

#include "foreign_region.h"
#include "kestrum.h"
#include "name.h"
#include "platform/linux/files.h"

namespace {

using kestrum_fuzz::ForeignRegion;
namespace files = kestrum::platform::linux_files;

constexpr char guard_byte = '\xa5';

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "kestrum: %s (last error: %s)\n", what, std::strerror(errno));
    std::abort();
}

const std::string& region_name() {
    static const std::string name = "kestrum-fuzz-" + std::to_string(getpid()) + "-file";
    return name;
}

// Its path, in this user's directory, made if need be.
const char* region_file() {
    static const std::string path = [] {
        char directory[files::path_size];
        if (!files::find_user_directory(geteuid(), true, directory)) fail("cannot find this user's directory");
        char file_name[files::region_file_name_size];
        files::region_file_name(kestrum::name_of(region_name().c_str(), region_name().size()), file_name);
        return std::string(directory) + "/" + file_name;
    }();
    return path.c_str();
}

// Where a region file's record of its last write lies, and where the trailer
// that ends a text of `length` bytes.
constexpr std::size_t tag_at = files::record_offset + offsetof(files::WriteRecord, tag);
constexpr std::size_t length_at = files::record_offset + offsetof(files::WriteRecord, text_length);
std::size_t trailer_at(std::size_t length) { return files::text_offset + files::trailer_offset(length); }

std::uint64_t word_at(const std::vector<char>& bytes, std::size_t at) {
    std::uint64_t word = 0;
    if (at + sizeof word <= bytes.size()) std::memcpy(&word, bytes.data() + at, sizeof word);
    return word;
}

// The length of the text that the file holds as one whole write, or -1.
long whole_text_length(const std::vector<char>& bytes) {
    if (bytes.size() < files::text_offset + files::trailer_size) return -1;
    std::uint64_t length = word_at(bytes, length_at);
    std::size_t capacity = files::capacity_of_file(static_cast<off_t>(bytes.size()));
    if (length >= capacity || bytes[files::text_offset + length] != 0 ||
        word_at(bytes, trailer_at(length)) != word_at(bytes, tag_at)) {
        return -1;
    }
    return static_cast<long>(length);
}

// Makes the record say that a text was written whole, where the text area
// holds a zero: the text up to the first zero, or with `past_a_zero` up to
// the last one, so that the text the record names holds zeros of its own.
void record_whole_write(std::vector<char>& bytes, bool past_a_zero) {
    if (bytes.size() < files::text_offset + files::trailer_size) return;
    const char* text = bytes.data() + files::text_offset;
    std::size_t capacity = files::capacity_of_file(static_cast<off_t>(bytes.size()));
    const void* zero = past_a_zero ? memrchr(text, 0, capacity) : std::memchr(text, 0, capacity);
    if (zero == nullptr) return;
    std::uint64_t length = static_cast<std::size_t>(static_cast<const char*>(zero) - text);
    std::uint64_t tag = word_at(bytes, tag_at);
    std::memcpy(bytes.data() + length_at, &length, sizeof length);
    std::memcpy(bytes.data() + trailer_at(length), &tag, sizeof tag);
}

// Lays the region down as its file. When it is held, the returned descriptor
// holds the shared lock that every holder keeps.
int lay_down(ForeignRegion& region) {
    std::vector<char>& bytes = region.bytes;
    if (region.has(ForeignRegion::right_name) && !bytes.empty()) {
        std::memcpy(bytes.data(), region_name().c_str(), std::min(bytes.size(), region_name().size() + 1));
    }
    if (region.has(ForeignRegion::last_write_ended)) {
        record_whole_write(bytes, region.has(ForeignRegion::record_past_a_zero));
    }
    // Made whole as an unnamed file, held, and only then linked: a region
    // file that nobody holds may be removed at any moment by any process of
    // this user that creates a region.
    int fd = open(files::shm_directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 || fchmod(fd, region.has(ForeignRegion::open_to_others) ? 0666 : 0600) != 0 ||
        !files::write_fully(fd, bytes.data(), bytes.size(), 0)) {
        fail("cannot lay the region file down");
    }
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    if (region.has(ForeignRegion::held) && fcntl(fd, F_OFD_SETLK, &lock) != 0) fail("cannot hold the region file");
    char self[files::path_size];
    files::descriptor_path(fd, self);
    if (linkat(AT_FDCWD, self, AT_FDCWD, region_file(), AT_SYMLINK_FOLLOW) != 0) fail("cannot name the region file");
    return fd;
}

// Removes the file laid down, as the library removes a region's file: only
// with the file locked exclusively, and only while it is still linked. A
// process that removed it by its name alone could remove another file put in
// its place meanwhile, while a sweep of abandoned regions has it locked.
void remove_laid_down(int fd) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    struct stat file;
    if (fcntl(fd, F_OFD_SETLKW, &lock) == 0 && fstat(fd, &file) == 0 && file.st_nlink > 0) unlink(region_file());
    close(fd);
}

// What a reader may take the file for: a region of this user's alone, with
// room for a text, under its own name.
bool usable(const ForeignRegion& region) {
    return !region.has(ForeignRegion::open_to_others) &&
           region.bytes.size() >= files::file_size(kestrum::platform::capacity_for(1, kestrum::platform::page_size()));
}

std::size_t capacity_of(const ForeignRegion& region) {
    return files::capacity_of_file(static_cast<off_t>(region.bytes.size()));
}

bool names_itself(const ForeignRegion& region) {
    return region.bytes.size() >= files::name_slot_size &&
           std::memcmp(region.bytes.data(), region_name().c_str(), region_name().size() + 1) == 0;
}

void check_read(const ForeignRegion& region) {
    std::vector<char> buffer(region.bytes.size() + 64, guard_byte);
    int result = mmfread(buffer.data(), region_name().c_str(), 0, 0);
    long length = usable(region) && region.has(ForeignRegion::held) && names_itself(region)
                      ? whole_text_length(region.bytes)
                      : -1;
    if (length < 0) {
        if (result != -1) fail("a read of a file that holds no readable text did not fail");
        if (std::any_of(buffer.begin(), buffer.end(), [](char c) { return c != guard_byte; })) {
            fail("a failed read touched the buffer");
        }
        return;
    }
    // Whatever the record says, the text ends at its first zero, and nothing
    // behind that zero reaches the buffer.
    const char* text = region.bytes.data() + files::text_offset;
    std::size_t text_length = std::strlen(text);
    if (result != 0) fail("a read of a file that holds a text failed");
    if (std::memcmp(buffer.data(), text, text_length + 1) != 0) fail("a read returned a text that is not in the file");
    if (std::any_of(buffer.begin() + static_cast<long>(text_length) + 1, buffer.end(),
                    [](char c) { return c != guard_byte; })) {
        fail("a read wrote past the text's first zero");
    }
}

// A write joins a held file that it can use, and makes a region of its own
// in place of one of this user's that nobody holds.
void check_write_and_close(const ForeignRegion& region) {
    bool joins = region.has(ForeignRegion::held);
    std::size_t capacity = joins && usable(region) ? capacity_of(region) : kestrum::platform::capacity_for(1, kestrum::platform::page_size());
    std::size_t length = region.has(ForeignRegion::text_fills_it) ? capacity - 1 : 11;
    if (region.has(ForeignRegion::text_one_over)) ++length;
    std::string text(length, 't');

    // Another user's file is refused before anything else. A file of this
    // user's that nobody holds is taken for one left behind, whatever it
    // holds, and replaced; a held one is joined only if it is the region.
    bool refused = region.has(ForeignRegion::open_to_others) || (joins && (!usable(region) || !names_itself(region)));
    int expected = refused ? -2 : text.size() + 1 > capacity ? -4 : 0;
    int result = mmfwrite(text.c_str(), region_name().c_str(), 1, 0);
    if (result != expected) {
        std::fprintf(stderr, "kestrum: the write returned %d, not %d\n", result, expected);
        fail("a write of the file did not return what it should");
    }
    if (result == 0) {
        std::vector<char> buffer(text.size() + 1 + 64, guard_byte);
        if (mmfread(buffer.data(), region_name().c_str(), 0, 0) != 0 || text != buffer.data()) {
            fail("a read after a write did not return the text written");
        }
    }
    if (mmfdecon(0, 0, 0, 0) != 0) fail("mmfdecon did not return 0");
    // A region the library made and alone held goes with its last holder, or
    // a moment later with whichever process held its file exclusively just
    // then (another process's sweep, say), which then removes it; on a busy
    // machine that process may wait seconds for a processor first.
    if (result == 0 && !joins) {
        for (int tries = 0; access(region_file(), F_OK) == 0; ++tries) {
            if (tries == 10000) fail("a region nobody holds was left behind");
            usleep(1000);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ForeignRegion region = kestrum_fuzz::foreign_region_of(data, size);
    int fd = lay_down(region);
    check_read(region);
    check_write_and_close(region);
    remove_laid_down(fd);
    return 0;
}
