/*
 * Turns bytes of any kind into one JSON string literal. json_string walks the input by the length
 * utf8_sequence finds at each position, copying a valid sequence whole and replacing a single byte
 * where none starts. Neither keeps state between calls.
 */
#include "cli/json.h"

#include "common/digits.h"

namespace {

// The length of the UTF-8 sequence at `at`, or 0 when none starts there.
std::size_t utf8_sequence(const std::string& bytes, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(at);
    // 0xc0 and 0xc1 could only begin overlong forms, so two-byte leads start at 0xc2.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xc2 && lead < 0xe0 ? 2 : lead >= 0xe0 && lead < 0xf0 ? 3
                                                                  : lead >= 0xf0 && lead < 0xf5 ? 4 : 0;
    if (length == 0 || at + length > bytes.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) return 0;
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if (length == 3 && ((lead == 0xe0 && byte(at + 1) < 0xa0) || (lead == 0xed && byte(at + 1) >= 0xa0))) return 0;
    if (length == 4 && ((lead == 0xf0 && byte(at + 1) < 0x90) || (lead == 0xf4 && byte(at + 1) >= 0x90))) return 0;
    return length;
}

}  // namespace

std::string json_string(const std::string& bytes) {
    std::string json = "\"";
    for (std::size_t at = 0; at < bytes.size();) {
        unsigned char byte = static_cast<unsigned char>(bytes[at]);
        std::size_t length = utf8_sequence(bytes, at);
        if (length == 0) {
            json += "\\ufffd";
            ++at;
            continue;
        }
        if (byte == '"' || byte == '\\') {
            json += '\\';
            json += static_cast<char>(byte);
        } else if (byte < 0x20) {
            json += "\\u" + hex_digits(byte, 4);
        } else {
            json.append(bytes, at, length);
        }
        at += length;
    }
    return json + "\"";
}
