// Names on Windows, shared by the files that need them (names.cpp): which
// names reach one region, and the session's own directory of named objects.
#ifndef KESTRUM_PLATFORM_WIN32_NAMES_H
#define KESTRUM_PLATFORM_WIN32_NAMES_H

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "../region.h"

namespace kestrum::platform {

// Room for the path of any session's directory of named objects, its zero
// included.
inline constexpr std::size_t session_directory_size = 64;

// This session's own directory of named objects, where a name without a
// prefix lands: \Sessions\N\BaseNamedObjects, or in session 0
// \BaseNamedObjects itself, zero-terminated, without a closing backslash.
// Returns its length in characters.
std::size_t session_objects_directory(wchar_t (&directory)[session_directory_size]);

// The turn key (region.h) of the region `name` that `mapping` is open on.
std::uint64_t key_of(const Name& name, HANDLE mapping);

}  // namespace kestrum::platform

#endif
