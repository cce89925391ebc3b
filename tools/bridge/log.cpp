/*
 * Writes log lines and makes names fit for them.
 */
#include "bridge/log.h"

#include <algorithm>
#include <iostream>

#include "common/digits.h"

void say(const std::string& line) { std::cerr << "kestrum bridge: " << line << '\n'; }

std::string shown(const std::string& name) {
    // Bytes from 0x80 up fail whether char is signed or not.
    bool printable = std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    return printable ? "\"" + name + "\"" : "0x" + hex_of(name);
}
