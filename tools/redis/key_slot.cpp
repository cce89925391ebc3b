#include "redis/key_slot.h"

#include <cstdint>

namespace {

// CRC16 XMODEM: polynomial 0x1021, no reflection, starting at 0.
std::uint16_t crc16(const char* bytes, std::size_t size) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]) << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

}  // namespace

// A '{' with no '}' after it, or "{}", hashes the whole key.
int key_slot(const std::string& key) {
    std::size_t open = key.find('{');
    if (open != std::string::npos) {
        std::size_t close = key.find('}', open + 1);
        if (close != std::string::npos && close > open + 1)
            return crc16(key.data() + open + 1, close - open - 1) % slot_count;
    }
    return crc16(key.data(), key.size()) % slot_count;
}
