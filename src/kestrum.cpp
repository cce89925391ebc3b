// The region table and the three exported functions, written once for every
// platform over exchange.h and the operations of platform/region.h.

#include "kestrum.h"

#include <cstdint>
#include <cstring>

#include "exchange.h"
#include "name.h"

namespace {

using kestrum::platform::RegionHandle;

constexpr int max_regions = 256;
using kestrum::platform::max_name_length;

// The regions this process holds open for writing. Entries below mmfcount
// are live: each has an open handle and a distinct zero-terminated name.
// Entries are appended one at a time and dropped only all together by
// mmfdecon; entries at mmfcount and above are leftovers. Holding the handle
// is what keeps a region, and its text, alive for other processes.
// Each entry also keeps the hash of its name, so that a search compares whole
// names only where the hashes agree, and the key of its region's turn.
//
// The table lock guards all of it: calls that only look up a name take it
// shared, calls that add or drop entries take it exclusive, so an entry is
// never lost or doubled and mmfdecon closes every handle that was registered.
int mmfcount = 0;
RegionHandle mmfhandle[max_regions];
char mmfname[max_regions][max_name_length + 1];
std::uint64_t mmfnamehash[max_regions];
std::uint64_t mmfturnkey[max_regions];

class SharedTable {
public:
    SharedTable() { kestrum::platform::lock_table_shared(); }
    ~SharedTable() { kestrum::platform::unlock_table_shared(); }
    SharedTable(const SharedTable&) = delete;
    SharedTable& operator=(const SharedTable&) = delete;
};

class ExclusiveTable {
public:
    ExclusiveTable() { kestrum::platform::lock_table_exclusive(); }
    ~ExclusiveTable() { kestrum::platform::unlock_table_exclusive(); }
    ExclusiveTable(const ExclusiveTable&) = delete;
    ExclusiveTable& operator=(const ExclusiveTable&) = delete;
};

// Index of `name` in the table, or -1. Called with the table lock held.
int find_registered(const kestrum::Name& name) {
    for (int i = 0; i < mmfcount; ++i) {
        if (mmfnamehash[i] == name.hash && std::strcmp(mmfname[i], name.text) == 0) return i;
    }
    return -1;
}

int result_of(kestrum::Stored stored, int unreachable) {
    switch (stored) {
        case kestrum::Stored::done: return 0;
        case kestrum::Stored::does_not_fit: return -4;
        case kestrum::Stored::busy: return -5;
        case kestrum::Stored::unreachable:
        case kestrum::Stored::written_since: break;
    }
    return unreachable;
}

// Writes to `name` if it is registered, setting `result`; false when it is
// not. Called with the table lock held.
bool write_registered(const kestrum::Name& name, const char* text, int& result) {
    int index = find_registered(name);
    if (index < 0) return false;
    result = result_of(kestrum::store_text(mmfhandle[index], mmfturnkey[index], text), -1);
    return true;
}

// Creates or joins the region, stores the text, and registers the name.
// Called with the table lock held exclusively.
int write_new(const kestrum::Name& name, const char* text, int size) {
    RegionHandle region = kestrum::platform::create_or_open_region(name, static_cast<std::uint32_t>(size));
    if (region == kestrum::platform::no_region) return -2;

    std::uint64_t turn_key = kestrum::platform::turn_key(name, region);
    int result = result_of(kestrum::store_text(region, turn_key, text), -3);
    if (result != 0) {
        kestrum::platform::close_region(region);
        return result;
    }
    // The text is in the region before its name is registered.
    std::memcpy(mmfname[mmfcount], name.text, name.length + 1);
    mmfnamehash[mmfcount] = name.hash;
    mmfturnkey[mmfcount] = turn_key;
    mmfhandle[mmfcount] = region;
    ++mmfcount;
    return 0;
}

// A child made by fork holds none of its parent's regions: its table starts
// empty, and the handles it was given are dropped without touching the
// regions, which stay exactly as the parent holds them. The platform runs
// this before the child does anything else with the library, so no call of
// the child ever changes a region of its parent's.
void forget_table_after_fork() {
    for (int i = 0; i < mmfcount; ++i) kestrum::platform::forget_region(mmfhandle[i]);
    mmfcount = 0;
}

[[maybe_unused]] const bool fork_handler_set = (kestrum::platform::on_fork(forget_table_after_fork), true);

}  // namespace

extern "C" int KESTRUM_CALL mmfwrite(const char* text, const char* name, int size, int) {
    kestrum::platform::CallScope call;
    if (!call.entered()) return -1;
    if (text == nullptr || text[0] == '\0') return -1;
    if (size < 0) return -1;
    // An empty name would make an unnamed region that no other process can
    // ever open, so a write to it could never be read.
    if (name == nullptr || name[0] == '\0') return -1;
    const void* name_end = std::memchr(name, '\0', max_name_length + 1);
    if (name_end == nullptr) return -1;
    kestrum::Name key =
        kestrum::name_of(name, static_cast<std::size_t>(static_cast<const char*>(name_end) - name));

    int result = -1;
    {
        SharedTable table;
        // A full table refuses every write, also to a name it holds.
        if (mmfcount >= max_regions) return -1;
        if (write_registered(key, text, result)) return result;
    }
    ExclusiveTable table;
    // Another thread may have filled the table or registered the name while
    // no lock was held.
    if (mmfcount >= max_regions) return -1;
    if (write_registered(key, text, result)) return result;
    return write_new(key, text, size);
}

extern "C" int KESTRUM_CALL mmfread(char* buffer, const char* name, int, int) {
    kestrum::platform::CallScope call;
    if (!call.entered()) return -1;
    if (buffer == nullptr || name == nullptr) return -1;
    kestrum::Read read = kestrum::read_text(kestrum::name_of(name, std::strlen(name)), buffer, SIZE_MAX);
    return read == kestrum::Read::done ? 0 : -1;
}

extern "C" int KESTRUM_CALL mmfdecon(int, int, int, int) {
    kestrum::platform::CallScope call;
    if (!call.entered()) return -1;
    ExclusiveTable table;
    // A failed close is ignored: the rest are still closed and the table
    // still ends empty.
    for (int i = 0; i < mmfcount; ++i) kestrum::platform::close_region(mmfhandle[i]);
    mmfcount = 0;
    return 0;
}
