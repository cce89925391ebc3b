// What the Linux files that keep this process's own state share: the state
// itself and its lock (process.cpp), the settling that makes it a fork
// child's own (fork.cpp), the table lock around a fork (call_guard.cpp), the
// turn table's descriptor (turn_table.cpp) and the user's directory
// (user_directory.cpp).
#ifndef KESTRUM_PLATFORM_LINUX_PROCESS_H
#define KESTRUM_PLATFORM_LINUX_PROCESS_H

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kestrum::platform {

// One remembered read descriptor (read_cache.cpp). `claimed` is 1 while one
// thread uses the entry; every other field but `hash` is read and written
// only by that thread, between its acquire of the claim and its release.
// `hash` is also written only then, and read without the claim as a hint.
struct CachedRead {
    std::atomic<std::uint32_t> claimed;
    std::atomic<std::uint64_t> hash;  // the name's hash; 0 for an empty entry
    bool filled;                      // fd, owner, capacity and identity are set
    int fd;
    uid_t owner;
    std::size_t capacity;
    dev_t device;
    ino_t inode;
};
inline constexpr std::size_t cached_read_sets = 16;
inline constexpr std::size_t cached_read_ways = 4;

// What is this process's own, on a page that the kernel hands to a child
// made by fork as zeros, however the fork was made (MADV_WIPEONFORK): so a
// child never takes its parent's token or table for its own, also when no
// fork handler ran (_Fork, a raw fork system call). See process.cpp.
struct OwnState {
    std::atomic<std::uint64_t> token;  // this process's token (see take_life_lock), once it has one
    std::atomic<int> settled;          // 1 once this process's state is its own
    // The read descriptors this process remembers (read_cache.cpp): a child
    // made by fork starts with none, whatever made it.
    CachedRead reads[cached_read_sets * cached_read_ways];
};
static_assert(sizeof(OwnState) <= 4096, "the state fits in the smallest page");
extern OwnState* const own;

// Guards the making and changing of the turn table's mapping, the taking of
// the life lock, and the finding of the user's directory (process.cpp).
extern pthread_mutex_t process_state_lock;

// With process_state_lock held, once this process takes the table file `fd`
// in place of its old one: takes its life lock there too, or forgets its
// token when that table cannot give the same lock, so that the next turn it
// takes makes a fresh one (process.cpp).
void carry_life_lock_to(int fd);

// Forgets every remembered read descriptor without closing any, for a child
// made by fork whose state the kernel did not wipe (read_cache.cpp).
void forget_cached_reads();

// Makes this process's state its own at its first call, and at the first
// call of a child made by a fork that ran no fork handlers (fork.cpp).
void settle();

// The table lock around a fork (call_guard.cpp): taken before it, for a
// bounded time; given back in the parent; made anew in the child, where the
// thread that held it does not go on.
void lock_table_before_fork();
void unlock_table_in_parent();
void remake_table_lock_in_child();

// The descriptor of the turn table file that this process uses; -1 before it
// has one (turn_table.cpp).
int turn_table_descriptor();

// This process's descriptor of its user's directory, with that user, as
// owner << 32 | descriptor; 0 before it has one. Set under
// process_state_lock (user_directory.cpp).
extern std::atomic<std::uint64_t> own_directory;
// With process_state_lock held: finds the user's directory anew, or makes it
// when `make` is true, and sets own_directory; its descriptor, or -1.
int find_own_directory(uid_t owner, bool make);
// True when the file or directory open as `fd` is linked nowhere any more.
bool is_removed(int fd);

}  // namespace kestrum::platform

#endif
