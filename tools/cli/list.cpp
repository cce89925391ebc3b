// kestrum list: the live regions, as a table or as JSON.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/json.h"
#include "cli/reading.h"
#include "common/digits.h"
#include "platform/listing.h"

namespace {

constexpr std::size_t shown_text_length = 40;

// Windows tells nobody who holds a file mapping (platform/listing.h), so its
// table has no HOLDERS column; natively the column is there also when no
// region is listed, so that the header is the same whatever is listed.
#ifdef _WIN32
constexpr bool holders_counted = false;
#else
constexpr bool holders_counted = true;
#endif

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
    std::string table;
    auto column = [](std::string text, std::size_t width, bool right) {
        std::string padding(text.size() < width ? width - text.size() : 0, ' ');
        return right ? padding + text : text + padding;
    };
    table += column("NAME", name_width, false) + "  " + column("CAPACITY", 10, true) +
             (holders_counted ? "  HOLDERS" : "") + "  TEXT\n";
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
                 (holders_counted ? "  " + column(region.holders < 0 ? "?" : std::to_string(region.holders), 7, true)
                                : "") +
                 "  " + text + "\n";
    }
    return print("list", table);
}

