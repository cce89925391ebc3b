// kestrum list: the live regions, as a table or as JSON.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/reading.h"
#include "common/digits.h"
#include "platform/listing.h"

namespace {

constexpr std::size_t shown_text_length = 40;

// One listed region, with what its text showed when read.
struct Shown {
    std::string name;
    std::size_t capacity;
    int holders;
    Reading reading;
};

void add_listed(const kestrum::platform::ListedRegion& region, void* context) {
    static_cast<std::vector<Shown>*>(context)->push_back(
        {std::string(region.name.text, region.name.length), region.capacity, region.holders, {}});
}

// For the table: control bytes are shown escaped, so that every region
// takes one line; other bytes as they are.
std::string printable(const std::string& bytes) {
    std::string shown;
    for (unsigned char byte : bytes) {
        if (byte == '\n') {
            shown += "\\n";
        } else if (byte == '\t') {
            shown += "\\t";
        } else if (byte == '\\') {
            shown += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            shown += "\\x" + hex_digits(byte, 2);
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

// The length of the UTF-8 sequence at `at`, or 0 when none starts there.
std::size_t utf8_sequence(const std::string& bytes, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(at);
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

std::string text_start(const std::string& text) { return text.substr(0, shown_text_length); }

// Says what another user's file in the library's way does to this user.
void warn_of_squatter(const char* path, unsigned long owner, void*) {
    complain("list", std::string(path) + " belongs to user " + std::to_string(owner) +
                         ": the library passes over it and keeps this user's files at another of its paths");
}

}  // namespace

int list(const std::vector<char*>& args) {
    std::vector<Option> options = {{"json", 0, false}};
    std::vector<std::string> arguments;
    if (!parse("list", args, options, arguments)) return usage_error;
    if (!arguments.empty()) return usage("list", "takes no arguments");
    std::vector<Shown> regions;
    if (!kestrum::platform::list_regions(add_listed, &regions)) {
        complain("list", "the regions cannot be listed");
        return refused;
    }
    kestrum::platform::list_squatters(warn_of_squatter, nullptr);
    for (Shown& region : regions) region.reading = read_region(region.name);
    // A region let go between the listing and its read is gone.
    regions.erase(std::remove_if(regions.begin(), regions.end(),
                                 [](const Shown& region) { return region.reading.result == kestrum::Read::absent; }),
                  regions.end());
    std::sort(regions.begin(), regions.end(), [](const Shown& a, const Shown& b) { return a.name < b.name; });

    if (options[0].given) {
        std::string json = "[";
        for (const Shown& region : regions) {
            bool readable = region.reading.result == kestrum::Read::done;
            json += std::string(json.size() > 1 ? ",\n " : "") + "{\"name\": " + json_string(region.name) +
                    ", \"capacity\": " + std::to_string(region.capacity) + ", \"holders\": " +
                    (region.holders < 0 ? "null" : std::to_string(region.holders)) + ", \"length\": " +
                    (readable ? std::to_string(region.reading.text.size()) : "null") + ", \"text\": " +
                    (readable ? json_string(text_start(region.reading.text)) : "null") + "}";
        }
        json += "]\n";
        return print("list", json);
    }

    std::size_t name_width = 4;
    for (const Shown& region : regions) name_width = std::max(name_width, printable(region.name).size());
    bool holders_known = std::any_of(regions.begin(), regions.end(), [](const Shown& r) { return r.holders >= 0; });
    std::string table;
    auto column = [](std::string text, std::size_t width, bool right) {
        std::string padding(text.size() < width ? width - text.size() : 0, ' ');
        return right ? padding + text : text + padding;
    };
    table += column("NAME", name_width, false) + "  " + column("CAPACITY", 10, true) +
             (holders_known ? "  HOLDERS" : "") + "  TEXT\n";
    for (const Shown& region : regions) {
        std::string text;
        if (region.reading.result == kestrum::Read::done) {
            text = printable(text_start(region.reading.text));
            if (region.reading.text.size() > shown_text_length) text += "...";
        } else {
            text = region.reading.result == kestrum::Read::no_zero ? "(no zero byte)" : "(being written)";
        }
        table += column(printable(region.name), name_width, false) + "  " +
                 column(std::to_string(region.capacity), 10, true) +
                 (holders_known ? "  " + column(region.holders < 0 ? "?" : std::to_string(region.holders), 7, true)
                                : "") +
                 "  " + text + "\n";
    }
    return print("list", table);
}

