// What the Linux files of this folder share: where a region's file lives and
// how it is told from anything else there (names.cpp), the user's directory
// (user_directory.cpp), its descriptor's locks (holds.cpp), putting a removed
// file back (regions.cpp), moving its bytes (bytes.cpp), and the read
// descriptors a process keeps (read_cache.cpp).
//
// User U's files live in a directory of U's alone, /dev/shm/kestrum-v4-U or a
// numbered one beside it (see user_directory.cpp), which nobody else can put
// anything into ("v4" names this layout and its turn table, so that libraries
// of another layout never meet its files): the turn table, the file "turns",
// and a region per name, the file H, H a hash of its name in 16 hexadecimal
// digits, laid out as region_file.h says. These files need Linux: O_TMPFILE,
// open-file-description locks and /proc.
#ifndef KESTRUM_PLATFORM_LINUX_FILES_H
#define KESTRUM_PLATFORM_LINUX_FILES_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "../region.h"
#include "region_file.h"

namespace kestrum::platform::linux_files {

inline constexpr char shm_directory[] = "/dev/shm";
inline constexpr char turn_table_file_name[] = "turns";
inline constexpr std::size_t path_size = 64;

// A file whose holders all died and whose name nobody uses again is removed
// by a sweep: a process looks at sweep_entries more entries of the directory
// when it creates a region or gives one up, at most once in every
// sweep_interval_ms, and at its first such call at once. A process that keeps
// doing so thus looks at every entry of a directory of N entries within about
// N / sweep_entries * sweep_interval_ms, and no create pays for more than
// sweep_entries of them.
inline constexpr std::size_t sweep_entries = 64;
inline constexpr std::uint64_t sweep_interval_ms = 100;
// A create that cannot have its memory first reclaims that of such files: it
// sweeps reclaim_entries entries, going on where the last sweep stopped, at
// most once in every reclaim_interval_ms, and then tries once more. So a full
// /dev/shm of many entries, another user's among them, costs a failing create
// a few milliseconds at most, and creates that keep failing pass over all N
// entries within about N / reclaim_entries * reclaim_interval_ms.
inline constexpr std::size_t reclaim_entries = 1024;
inline constexpr std::uint64_t reclaim_interval_ms = 100;

// A handle packs the descriptor with the region's capacity, which is known
// whenever a handle is made and so never has to be asked for again.
static_assert(sizeof(RegionHandle) >= 8, "a handle carries a descriptor and a capacity");
inline RegionHandle make_handle(int fd, std::size_t capacity) {
    return (static_cast<RegionHandle>(capacity) << 32) | static_cast<std::uint32_t>(fd);
}
inline int descriptor(RegionHandle region) { return static_cast<int>(region & 0xffffffffu); }
inline std::size_t capacity(RegionHandle region) { return static_cast<std::size_t>(region >> 32); }

// Where user `owner`'s region `name` lives: `text`, from `directory`, which
// is this process's descriptor of the user's directory (user_directory) when
// the process runs as that user, and AT_FDCWD otherwise, `text` then being
// the whole path. While the user has no directory, where nothing is.
struct RegionPath {
    uid_t owner;
    int directory;
    char text[path_size];
};
RegionPath region_path(const Name& name, uid_t owner);
// The same, for a process that runs as `self`, which the caller asked once.
RegionPath region_path(const Name& name, uid_t owner, uid_t self);

// The file name of region `name` in its user's directory.
inline constexpr std::size_t region_file_name_size = 17;
void region_file_name(const Name& name, char (&file_name)[region_file_name_size]);

// Text put together by hand: a read spends only a few microseconds in all,
// and snprintf would take a twentieth of that. Each returns the end of what
// it wrote; the caller ends the text with its zero.
char* append(char* at, const char* text);
char* append_decimal(char* at, unsigned value);

// "/proc/self/fd/N", through which an unnamed file is given its name.
void descriptor_path(int fd, char (&path)[path_size]);

// The paths where user `owner`'s directory may be (see user_directory.cpp):
// number 0 is /dev/shm/kestrum-v4-U, any other N the same with "-N".
void user_directory_path(uid_t owner, unsigned number, char (&path)[path_size]);
// True when `file_name`, an entry of shm_directory, is one of those paths;
// `number` is then its number.
bool user_directory_number(const char* file_name, uid_t owner, unsigned& number);
// A directory of `owner`'s that nobody else may use.
bool is_usable_user_directory(const struct stat& entry, uid_t owner);

// Fills in the path of user `owner`'s directory as it is now; when the user
// has none, makes one if `make` is true, and returns false otherwise
// (user_directory.cpp).
bool find_user_directory(uid_t owner, bool make, char (&path)[path_size]);

// This process's descriptor of the directory of the user it runs as, found,
// or made when `make` is true, at the first call that needs it, and never
// closed; -1 when there is none, or when the process runs as another user
// than when it found it. A call that makes something first looks whether
// the directory is still there, and finds it anew if not
// (user_directory.cpp).
int user_directory(bool make);
// The same, for a process that runs as `self`, which the caller asked once.
int user_directory(bool make, uid_t self);
// A stream of its own of that directory, for a listing; null when there is
// none, or it cannot be opened.
DIR* open_user_directory_stream();

// True when `file_name`, an entry of a user's directory, may be a region's.
bool is_region_file_name(const char* file_name);

// A regular file of `owner`'s that nobody else may use.
bool is_own_file(const struct stat& file, uid_t owner);
// Such a file, linked once: the one at its path, and at no other.
bool is_own_file_linked_once(const struct stat& file, uid_t owner);
// Such a file, of the turn table's size.
bool is_usable_turn_table(const struct stat& file, uid_t owner);
// Such a file, large enough to be a region.
bool is_own_region_file(const struct stat& file, uid_t owner);

// True when some other open file holds the shared lock on the region file
// open as `fd`, that is, some holder does, and nobody holds the exclusive
// lock to remove the file (holds.cpp).
bool held_by_a_holder(int fd);

// Whether the file open as `fd` still has a name. A region file is never
// linked again once unlinked, so a file that has one is the one at its path
// (holds.cpp).
bool has_a_name(int fd);

// After a store into the held region file open as `fd`: whether the file is
// still linked under its name, was put back there (so that the store must be
// made again), or could not be put back (regions.cpp).
enum class Linked { still, put_back, lost };
Linked keep_linked(int fd, std::size_t capacity);

// Takes the user's directory and the table now at their paths once this
// process's own were removed, and then returns true; cheap while they are
// still linked (turn_table.cpp).
bool follow_removed_turn_table();

// Opens the region file of `name`, of user `self`, the user the process runs
// as, for a read, with its status: -1 when there is none that some holder
// holds, or it is no region file of that user's (regions.cpp).
int open_held_region_file(const Name& name, uid_t self, struct stat& file);

// Remembered read descriptors (read_cache.cpp). A read of a name that this
// process read before, as the same user, reuses the descriptor when a holder
// still holds its file: claims its entry into `bytes` and returns true.
bool open_remembered(const Name& name, uid_t self, RegionBytes& bytes);
// Remembers the read descriptor just opened into `bytes` (its file's status
// `file`) for the reads after, or leaves it the read's own to close.
void remember(RegionBytes& bytes, const struct stat& file);
// Gives back the entry that `bytes` claimed.
void release_remembered(RegionBytes& bytes);
// When a remembered descriptor did not read as the region named: forgets it,
// and opens the name's file anew into `bytes`, which then owns it. False
// when there is none.
bool reopen_without_remembering(RegionBytes& bytes);

// True when the name slot `slot` holds `name`.
bool names_match(const char* slot, const Name& name);

// For a child made by fork: the sweep of abandoned regions (sweep.cpp) that
// another thread of the parent may have had under way is the parent's.
void reset_sweep_after_fork();

// preadv and pwritev of one part, until every byte has moved (bytes.cpp).
bool read_fully(int fd, void* to, std::size_t count, off_t offset);
bool write_fully(int fd, const void* from, std::size_t count, off_t offset);

// A descriptor that is closed on every way out of its scope, unless it is
// released.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Mixes the bits of a word (the finalizer of splitmix64), so that words that
// differ in any bit differ in about half of their bits; a bijection, so that
// different words stay different. mix_increment, the golden ratio in 64 bits,
// spreads consecutive counts over the whole range before they are mixed.
inline constexpr std::uint64_t mix_increment = 0x9e3779b97f4a7c15u;
inline std::uint64_t mix_bits(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return x ^ (x >> 31);
}

enum class Made { made, name_taken, no_memory, failed };

// Makes a file of this user's alone at `path` from `directory` with `size` bytes of memory
// reserved: as an unnamed file, which `prepare(fd)` fills in, and which is
// then linked under `path`, so that nobody ever sees a half-made file. The
// link fails, with name_taken, if another process linked one there first.
// On made, `fd` is the new file's descriptor.
template <typename Prepare>
Made make_and_link(int directory, const char* path, std::size_t size, Prepare prepare, int& fd) {
    Descriptor made(open(shm_directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (made.get() < 0) return Made::failed;
    int reserved = fchmod(made.get(), 0600) == 0 ? posix_fallocate(made.get(), 0, static_cast<off_t>(size)) : -1;
    if (reserved == ENOSPC || reserved == ENOMEM) return Made::no_memory;
    if (reserved != 0 || !prepare(made.get())) return Made::failed;
    char self[path_size];
    descriptor_path(made.get(), self);
    if (linkat(AT_FDCWD, self, directory, path, AT_SYMLINK_FOLLOW) != 0) {
        return errno == EEXIST ? Made::name_taken : Made::failed;
    }
    fd = made.release();
    return Made::made;
}

}  // namespace kestrum::platform::linux_files

#endif
