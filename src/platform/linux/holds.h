// What the Linux files that make, join, sweep and remove regions share: a
// region file's locks, and opening, holding and removing it (holds.cpp), and
// the sweeps of files whose holders all died (sweep.cpp).
#ifndef KESTRUM_PLATFORM_LINUX_HOLDS_H
#define KESTRUM_PLATFORM_LINUX_HOLDS_H

#include <sys/stat.h>
#include <sys/types.h>

#include "files.h"

namespace kestrum::platform::linux_files {

// Sets a lock of `type` (F_RDLCK, F_WRLCK, or F_UNLCK to give it up) on the
// file's first byte, where every hold lies, without waiting.
bool lock_first_byte(int fd, short type);
// The exclusive lock, which only a file that nobody else holds gives.
bool try_lock_exclusive(int fd);

// Opens a file in this user's directory with nothing that can block, and
// checks before anything else that it is this user's alone, filling in its
// status; -1 otherwise, with errno ENOENT when nothing is there.
int open_own_file(int directory, const char* path, uid_t owner, struct stat& file);

// With the exclusive lock held, so that nobody holds the file whose status
// is `file`: removes `path` if it still names it, and gives the file's
// memory back.
void remove_region_file(int fd, const struct stat& file, int directory, const char* path);

// Opens the region file at `path` and takes a shared hold on it, making
// `region` its handle; a file that nobody holds is removed and found absent.
// The caller checks that the file is the region it names.
enum class Lookup { held, absent, refused };
Lookup hold_existing(const RegionPath& path, RegionHandle& region);

// A sweep when the process creates a region or gives one up (sweep.cpp).
void sweep_now_and_then();
// A larger sweep when a create cannot have its memory. True when it swept,
// so that the create is worth trying again (sweep.cpp).
bool reclaim_now_and_then();

}  // namespace kestrum::platform::linux_files

#endif
