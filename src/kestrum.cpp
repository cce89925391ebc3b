// The region table and the three exported functions, written once for every
// platform over the operations in platform/region.h.

#include "kestrum.h"

#include <cstdint>
#include <cstring>

#include "platform/region.h"

namespace {

using kestrum::platform::RegionHandle;
using kestrum::platform::Transfer;

constexpr int max_regions = 256;
constexpr std::size_t max_name_length = 255;

// The regions this process holds open for writing. Entries below mmfcount
// are live: each has an open handle and a distinct zero-terminated name.
// Entries are appended one at a time and dropped only all together by
// mmfdecon; entries at mmfcount and above are leftovers. Holding the handle
// is what keeps a region, and its text, alive for other processes.
// Each entry also keeps a hash of its name, so that a search compares whole
// names only where the hashes agree.
int mmfcount = 0;
RegionHandle mmfhandle[max_regions];
char mmfname[max_regions][max_name_length + 1];
std::uint32_t mmfnamehash[max_regions];

std::uint32_t hash_of(const char* name, std::size_t length) {
    std::uint32_t hash = 2166136261u;  // 32-bit FNV-1a
    for (std::size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(name[i])) * 16777619u;
    return hash;
}

// Index of `name` in the table, or -1.
int find_registered(const char* name, std::uint32_t hash) {
    for (int i = 0; i < mmfcount; ++i) {
        if (mmfnamehash[i] == hash && std::strcmp(mmfname[i], name) == 0) return i;
    }
    return -1;
}

int write_registered(RegionHandle region, const char* text) {
    switch (kestrum::platform::put_text(region, text)) {
        case Transfer::done: return 0;
        case Transfer::does_not_fit: return -4;
        default: return -1;
    }
}

int write_new(const char* text, const char* name, std::size_t name_length, std::uint32_t hash, int size) {
    RegionHandle region =
        kestrum::platform::create_or_open_region(name, static_cast<std::uint32_t>(size));
    if (region == kestrum::platform::no_region) return -2;

    Transfer stored = kestrum::platform::put_text(region, text);
    if (stored != Transfer::done) {
        kestrum::platform::close_region(region);
        return stored == Transfer::does_not_fit ? -4 : -3;
    }
    // The text is in the region before its name is registered.
    std::memcpy(mmfname[mmfcount], name, name_length + 1);
    mmfnamehash[mmfcount] = hash;
    mmfhandle[mmfcount] = region;
    ++mmfcount;
    return 0;
}

}  // namespace

extern "C" int KESTRUM_CALL mmfwrite(const char* text, const char* name, int size, int) {
    if (text == nullptr || text[0] == '\0') return -1;
    if (size < 0) return -1;
    // An empty name would make an unnamed region that no other process can
    // ever open, so a write to it could never be read.
    if (name == nullptr || name[0] == '\0') return -1;
    const void* name_end = std::memchr(name, '\0', max_name_length + 1);
    if (name_end == nullptr) return -1;
    // A full table refuses every write, also to a name it holds.
    if (mmfcount >= max_regions) return -1;

    auto name_length = static_cast<std::size_t>(static_cast<const char*>(name_end) - name);
    std::uint32_t hash = hash_of(name, name_length);
    int index = find_registered(name, hash);
    if (index >= 0) return write_registered(mmfhandle[index], text);
    return write_new(text, name, name_length, hash, size);
}

extern "C" int KESTRUM_CALL mmfread(char* buffer, const char* name, int, int) {
    if (buffer == nullptr || name == nullptr) return -1;
    return kestrum::platform::read_text(name, buffer) ? 0 : -1;
}

extern "C" int KESTRUM_CALL mmfdecon(int, int, int, int) {
    // A failed close is ignored: the rest are still closed and the table
    // still ends empty.
    for (int i = 0; i < mmfcount; ++i) kestrum::platform::close_region(mmfhandle[i]);
    mmfcount = 0;
    return 0;
}
