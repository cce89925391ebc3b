// Region handles as the Windows files that need their mappings see them
// (regions.cpp holds both).
#ifndef KESTRUM_PLATFORM_WIN32_MAPPINGS_H
#define KESTRUM_PLATFORM_WIN32_MAPPINGS_H

#include <windows.h>

#include "../region.h"

namespace kestrum::platform {

// The file mapping's own handle behind `region`.
HANDLE mapping_of(RegionHandle region);

// Joins the live region `name` as one more holder, with a view kept as
// create_or_open_region keeps one, but never makes it: no_region when there
// is no such region.
RegionHandle join_region(const Name& name);

}  // namespace kestrum::platform

#endif
