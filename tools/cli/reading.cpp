/*
 * Checks a region's name, reads its text and words what went wrong. name_fault needs no region and
 * returns an empty string for a usable name. read_region gives either a text or the result that
 * kept it from one, and read_failure turns that result into a message.
 */
#include "cli/reading.h"

#include <vector>

#include "cli/command_line.h"
#include "platform/region.h"

std::string name_fault(const std::string& name) {
    if (name.empty()) return "-1: refused: the name is empty";
    if (name.size() > kestrum::platform::max_name_length)
        return "-1: refused: the name is longer than " + std::to_string(kestrum::platform::max_name_length) + " bytes";
    return std::string();
}

Reading read_region(const std::string& name) {
    kestrum::Name key = kestrum::name_of(name.c_str(), name.size());
    std::vector<char> buffer(kestrum::platform::page_size());
    kestrum::Read result;
    // Only too_small repeats the read, from the start: with a page of 4096 bytes, a text of 10000
    // takes buffers of 4096, 8192 and 16384.
    while ((result = kestrum::read_text(key, buffer.data(), buffer.size())) == kestrum::Read::too_small) {
        buffer.resize(buffer.size() * 2);
    }
    // The text ends at the buffer's first zero byte; after any other result the buffer is not
    // looked at.
    return {result, result == kestrum::Read::done ? std::string(buffer.data()) : std::string()};
}

std::string read_failure(kestrum::Read result, const std::string& name) {
    switch (result) {
        case kestrum::Read::absent: return "-1: no region named " + quoted(name);
        case kestrum::Read::no_zero:
            return "-1: the region " + quoted(name) + " holds no zero byte within its capacity";
        case kestrum::Read::busy:
            return "-1: a write of " + quoted(name) + " did not end within " +
                   std::to_string(kestrum::platform::wait_bound_ms) + " ms, or its writer died in the middle of it";
        case kestrum::Read::not_closed: return "-1: the region " + quoted(name) + " could not be closed";
        case kestrum::Read::done:
        case kestrum::Read::too_small: break;
    }
    return "-1: the region " + quoted(name) + " cannot be read";
}

