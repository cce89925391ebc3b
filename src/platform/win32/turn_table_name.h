// The name of the turn table's file mapping, in the same namespace as the
// regions, where the listing of regions leaves it out.
#ifndef KESTRUM_PLATFORM_WIN32_TURN_TABLE_NAME_H
#define KESTRUM_PLATFORM_WIN32_TURN_TABLE_NAME_H

namespace kestrum::platform {

inline constexpr char turn_table_name[] = "kestrum-turns-v3";

}  // namespace kestrum::platform

#endif
