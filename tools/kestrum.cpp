// kestrum: put, get, watch and list the library's regions from the command
// line. Texts are stored through the library's own functions, as a host
// stores them. Reads go through the core's bounded read into a buffer that
// grows until the text fits, because a region may have been made by anyone
// at any size and mmfread would trust the buffer to be large enough.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "console.h"
#include "exchange.h"
#include "help_texts.h"
#include "kestrum.h"
#include "platform/listing.h"

namespace {

enum Exit { done = 0, refused = 1, usage_error = 2 };

constexpr std::size_t max_name_length = 255;
constexpr unsigned default_interval_ms = 100;
constexpr std::size_t shown_text_length = 40;

void complain(const char* command, const std::string& message) {
    std::cerr << "kestrum" << (command ? " " : "") << (command ? command : "") << ": " << message << '\n';
}

int usage(const char* command, const std::string& message) {
    complain(command, message);
    std::cerr << "Try 'kestrum " << (command ? command : "") << (command ? " " : "") << "--help'.\n";
    return usage_error;
}

// Flushes standard output: false, with a message, when what was written to
// it did not all get there (a full disk, a closed descriptor).
bool flushed_output(const char* command) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    complain(command, std::string("standard output cannot be written: ") + std::strerror(errno));
    return false;
}

int print(const char* command, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return flushed_output(command) ? done : refused;
}

// The fault of a name that the library refuses whatever regions exist, or
// empty: every command checks its name here first, so the same fault gets
// the same message from each.
std::string name_fault(const std::string& name) {
    if (name.empty()) return "-1: refused: the name is empty";
    if (name.size() > max_name_length) return "-1: refused: the name is longer than 255 bytes";
    return std::string();
}

// The command line of one command: its options, then its arguments.
// "--" ends the options; "-" is an argument (standard input).
struct Option {
    const char* long_name;
    char short_name;  // 0 for none
    bool takes_value;
    const char* value = nullptr;  // the last one given
    bool given = false;
    std::vector<const char*> values = {};  // every one given, in order
};

// Sorts `args` into `options` and `arguments`. False, with a message given,
// on an unknown option or a missing value.
bool parse(const char* command, std::vector<char*> args, std::vector<Option>& options,
           std::vector<std::string>& arguments) {
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (options_ended || arg == "-" || arg.empty() || arg[0] != '-') {
            arguments.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        std::string value;
        bool value_inline = false;
        std::size_t equals = arg.find('=');
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
            value_inline = true;
        }
        auto option = std::find_if(options.begin(), options.end(), [&](const Option& candidate) {
            return arg == std::string("--") + candidate.long_name ||
                   (candidate.short_name != 0 && arg == std::string{'-', candidate.short_name});
        });
        if (option == options.end()) {
            usage(command, "unknown option " + arg);
            return false;
        }
        option->given = true;
        if (!option->takes_value) {
            if (value_inline) {
                usage(command, arg + " takes no value");
                return false;
            }
            continue;
        }
        if (value_inline) {
            // Kept alive by `args`: the value is the rest of that argument.
            option->value = args[i] + equals + 1;
        } else if (i + 1 < args.size()) {
            option->value = args[++i];
        } else {
            usage(command, arg + " needs a value");
            return false;
        }
        option->values.push_back(option->value);
    }
    return true;
}

// A decimal count from 1 to `most`; false for anything else.
bool parse_count(const char* text, unsigned long long most, unsigned long long& count) {
    count = 0;
    if (*text == '\0') return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
        count = count * 10 + static_cast<unsigned>(*text - '0');
        if (count > most) return false;
    }
    return count > 0;
}

bool wants_help(const std::vector<char*>& args) {
    for (const char* arg : args) {
        if (std::strcmp(arg, "--") == 0) return false;
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) return true;
    }
    return false;
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// The text of the region `name`, read with a bound into a buffer that
// doubles until the text fits; the region's capacity bounds the doubling.
struct Reading {
    kestrum::Read result;
    std::string text;
};

Reading read_region(const std::string& name) {
    kestrum::Name key = kestrum::name_of(name.c_str(), name.size());
    std::vector<char> buffer(kestrum::platform::page_size());
    kestrum::Read result;
    while ((result = kestrum::read_text(key, buffer.data(), buffer.size())) == kestrum::Read::too_small) {
        buffer.resize(buffer.size() * 2);
    }
    return {result, result == kestrum::Read::done ? std::string(buffer.data()) : std::string()};
}

// What a read that failed means, as mmfread's -1 would say it.
std::string read_failure(kestrum::Read result, const std::string& name) {
    switch (result) {
        case kestrum::Read::absent: return "-1: no region named " + quoted(name);
        case kestrum::Read::no_zero:
            return "-1: the region " + quoted(name) + " holds no zero byte within its capacity";
        case kestrum::Read::busy:
            return "-1: a write of " + quoted(name) +
                   " did not end within 100 ms, or its writer died in the middle of it";
        case kestrum::Read::not_closed: return "-1: the region " + quoted(name) + " could not be closed";
        case kestrum::Read::done:
        case kestrum::Read::too_small: break;
    }
    return "-1: the region " + quoted(name) + " cannot be read";
}

// The capacity of the region that refused a text: the region that a holder
// keeps, or else the one this write made, which vanished again.
std::size_t capacity_of(const std::string& name, int size) {
    kestrum::Name key = kestrum::name_of(name.c_str(), name.size());
    kestrum::platform::RegionBytes bytes;
    if (kestrum::platform::open_for_reading(key, bytes)) {
        std::size_t capacity = bytes.capacity;
        kestrum::platform::close_bytes(bytes);
        return capacity;
    }
    return kestrum::platform::capacity_for(static_cast<std::uint32_t>(size), kestrum::platform::page_size());
}

// What mmfwrite's `result` means for this text and name.
std::string write_failure(int result, const std::string& text, const std::string& name, int size) {
    std::string code = std::to_string(result) + ": ";
    switch (result) {
        case -1:
            if (text.empty()) return code + "refused: the text is empty";
            return code + "refused: the region " + quoted(name) + " cannot be reached";
        case -2: return code + "the region " + quoted(name) + " cannot be created or opened";
        case -3: return code + "the region " + quoted(name) + " cannot be mapped";
        case -4:
            return code + "the text (" + std::to_string(text.size()) + " bytes and its zero) does not fit in the region " +
                   quoted(name) + ", whose capacity is " + std::to_string(capacity_of(name, size)) + " bytes";
        case -5: return code + "another process's write of " + quoted(name) + " did not end within 100 ms";
    }
    return code + "unknown result";
}

bool read_all_input(std::string& text) {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return !std::cin.bad();
}

int put(const std::vector<char*>& args) {
    std::vector<Option> options = {
        {"size", 0, true}, {"for", 0, true}, {"until-eof", 0, false}, {"update", 0, false}};
    std::vector<std::string> arguments;
    if (!parse("put", args, options, arguments)) return usage_error;
    const Option &size_option = options[0], &for_option = options[1], &until_eof = options[2], &update = options[3];
    if (arguments.size() != 2) return usage("put", "expects NAME and TEXT");
    if (for_option.given + until_eof.given + update.given > 1)
        return usage("put", "--for, --until-eof and --update exclude one another");
    const std::string& name = arguments[0];
    if (std::string fault = name_fault(name); !fault.empty()) {
        complain("put", fault);
        return refused;
    }
    bool text_from_input = arguments[1] == "-";
    if (text_from_input && until_eof.given) return usage("put", "TEXT - and --until-eof both need standard input");

    std::string text = arguments[1];
    if (text_from_input && !read_all_input(text)) {
        complain("put", "standard input cannot be read");
        return refused;
    }
    // A zero byte would end the text early; the library would store only its
    // first part and report success.
    if (text.find('\0') != std::string::npos) return usage("put", "the text holds a zero byte");

    unsigned long long size = text.size() + 1;
    if (size_option.given && !parse_count(size_option.value, 0x7fffffff, size))
        return usage("put", "--size must be a count of bytes from 1 to 2147483647");
    if (size > 0x7fffffff) return usage("put", "the text is longer than a region can be");
    unsigned long long seconds = 0;
    if (for_option.given && !parse_count(for_option.value, 1000000000, seconds))
        return usage("put", "--for must be a whole number of seconds, at least 1");

    if (update.given) {
        // Checked first: a write would otherwise create the region, and it
        // would vanish with this process, taking the text with it.
        if (read_region(name).result == kestrum::Read::absent) {
            complain("put", "-1: no region named " + quoted(name) + " is held by another process");
            return refused;
        }
        int result = mmfwrite(text.c_str(), name.c_str(), static_cast<int>(size), 0);
        mmfdecon(0, 0, 0, 0);
        if (result != 0) {
            complain("put", write_failure(result, text, name, static_cast<int>(size)));
            return refused;
        }
        // Its holder may have let it go between the check and the write.
        if (read_region(name).result == kestrum::Read::absent) {
            complain("put", "-1: the region " + quoted(name) + " was let go meanwhile, and the text with it");
            return refused;
        }
        return done;
    }

    catch_interruptions();
    int result = mmfwrite(text.c_str(), name.c_str(), static_cast<int>(size), 0);
    if (result != 0) {
        complain("put", write_failure(result, text, name, static_cast<int>(size)));
        return refused;
    }
    complain("put", "holding " + quoted(name) +
                        (until_eof.given ? " until standard input ends"
                         : for_option.given ? " for " + std::to_string(seconds) + " s"
                                            : " until interrupted"));
    wait_for_end(seconds * 1000, until_eof.given);
    mmfdecon(0, 0, 0, 0);
    return done;
}

int get(const std::vector<char*>& args) {
    std::vector<Option> options = {{"no-newline", 'n', false}};
    std::vector<std::string> arguments;
    if (!parse("get", args, options, arguments)) return usage_error;
    if (arguments.size() != 1) return usage("get", "expects NAME");
    const std::string& name = arguments[0];
    if (std::string fault = name_fault(name); !fault.empty()) {
        complain("get", fault);
        return refused;
    }
    Reading reading = read_region(name);
    if (reading.result != kestrum::Read::done) {
        complain("get", read_failure(reading.result, name));
        return refused;
    }
    return print("get", options[0].given ? reading.text : reading.text + '\n');
}

std::string local_time_now() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::localtime(&seconds));
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03d ", static_cast<int>(ms));
    return std::string(text) + millis;
}

int watch(const std::vector<char*>& args) {
    std::vector<Option> options = {{"interval", 0, true}, {"timestamps", 't', false}};
    std::vector<std::string> arguments;
    if (!parse("watch", args, options, arguments)) return usage_error;
    if (arguments.size() != 1) return usage("watch", "expects NAME");
    unsigned long long interval = default_interval_ms;
    if (options[0].given && !parse_count(options[0].value, 3600000, interval))
        return usage("watch", "--interval must be a count of milliseconds from 1 to 3600000");
    const std::string& name = arguments[0];
    if (std::string fault = name_fault(name); !fault.empty()) {
        complain("watch", fault);
        return refused;
    }
    bool timestamps = options[1].given;
    auto stamp = [&] { return timestamps ? local_time_now() : std::string(); };

    // What was last reported: a text, or a failure of some kind.
    bool first = true;
    Reading last = {kestrum::Read::absent, std::string()};
    for (;; std::this_thread::sleep_for(std::chrono::milliseconds(interval))) {
        Reading now = read_region(name);
        // A write that is in progress is looked at again next time.
        if (now.result == kestrum::Read::busy && !first) continue;
        bool same = now.result == last.result && now.text == last.text;
        if (same && !first) continue;
        if (now.result == kestrum::Read::done) {
            if (last.result == kestrum::Read::absent && !first)
                std::cerr << stamp() << "kestrum watch: " << quoted(name) << " appeared\n";
            if (print("watch", stamp() + now.text + "\n") != done) return refused;
        } else if (now.result == kestrum::Read::absent && last.result == kestrum::Read::done) {
            std::cerr << stamp() << "kestrum watch: " << quoted(name) << " vanished\n";
        } else {
            std::cerr << stamp() << "kestrum watch: " << read_failure(now.result, name) << '\n';
        }
        last = now;
        first = false;
    }
}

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
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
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
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            json += escaped;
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

// The password comes from a file alone, so that it never shows in a list of
// processes or a shell's history.
int bridge(const std::vector<char*>& args) {
    std::vector<Option> options = {{"server", 0, true},        {"share", 0, true},     {"user", 0, true},
                                   {"password-file", 0, true}, {"namespace", 0, true}, {"machine", 0, true},
                                   {"lease", 0, true}};
    std::vector<std::string> arguments;
    if (!parse("bridge", args, options, arguments)) return usage_error;
    if (!arguments.empty()) return usage("bridge", "takes no arguments");
    BridgeOptions given;
    given.server = options[0].value;
    given.shares = options[1].values;
    given.user = options[2].value;
    given.password_file = options[3].value;
    given.name_space = options[4].value;
    given.machine = options[5].value;
    given.lease = options[6].value;
    BridgeSettings settings;
    std::string fault;
    if (!settings_of(given, settings, fault)) return usage("bridge", fault);
    return run_bridge(settings);
}

struct Command {
    const char* name;
    const char* help;
    int (*run)(const std::vector<char*>& args);
};

const Command commands[] = {
    {"put", put_help, put}, {"get", get_help, get}, {"watch", watch_help, watch}, {"list", list_help, list},
    {"bridge", bridge_help, bridge}};

int run(int argc, char** argv) {
    if (argc < 2) return usage(nullptr, "expects a command");
    std::string first = argv[1];
    if (first == "--help" || first == "-h") return print(nullptr, kestrum_help);
    if (first == "--version") {
        return print(nullptr, "kestrum " + std::to_string(KESTRUM_VERSION_MAJOR) + "." +
                                  std::to_string(KESTRUM_VERSION_MINOR) + "." + std::to_string(KESTRUM_VERSION_PATCH) +
                                  "\n");
    }
    std::vector<char*> args(argv + 2, argv + argc);
    for (const Command& command : commands) {
        if (first != command.name) continue;
        if (wants_help(args)) return print(command.name, command.help);
        return command.run(args);
    }
    return usage(nullptr, "unknown command " + quoted(first));
}

}  // namespace

int main(int argc, char** argv) {
    use_raw_streams();
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        complain(nullptr, "out of memory");
        return refused;
    }
}
