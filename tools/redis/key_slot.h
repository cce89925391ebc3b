// Where a Redis Cluster keeps a key: its hash slot, the CRC16 (XMODEM) of the
// key's hash tag (the bytes between its first '{' and the first '}' after it,
// when there are any), modulo the 16384 slots.
#ifndef KESTRUM_TOOLS_REDIS_KEY_SLOT_H
#define KESTRUM_TOOLS_REDIS_KEY_SLOT_H

#include <string>

inline constexpr int slot_count = 16384;

int key_slot(const std::string& key);

#endif
