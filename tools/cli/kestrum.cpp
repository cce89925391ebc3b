// kestrum: put, get, watch and list the library's regions from the command
// line. Texts are stored through the library's own functions, as a host
// stores them. Reads go through the core's bounded read into a buffer that
// grows until the text fits, because a region may have been made by anyone
// at any size and mmfread would trust the buffer to be large enough.
#include <chrono>
#include <ctime>
#include <iostream>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/json.h"
#include "cli/reading.h"
#include "common/digits.h"
#include "common/stop.h"
#include "exchange.h"
#include "help_texts.h"
#include "kestrum.h"
#include "platform/region.h"

namespace {

constexpr unsigned default_interval_ms = 100;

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
        case -5:
            return code + "another process's write of " + quoted(name) + " did not end within " +
                   std::to_string(kestrum::platform::wait_bound_ms) + " ms";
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

    // Caught before the process takes a region, so that no stop can end it
    // holding one without letting go.
    catch_stop();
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

// One line of JSON for a name and its text: {"name": ..., "text": ...}, with
// the fields of `more` between them.
std::string json_line(const std::string& name, const std::string& more, const std::string& text) {
    return "{\"name\": " + json_string(name) + more + ", \"text\": " + text + "}\n";
}

int get(const std::vector<char*>& args) {
    std::vector<Option> options = {{"no-newline", 'n', false}, {"json", 0, false}};
    std::vector<std::string> arguments;
    if (!parse("get", args, options, arguments)) return usage_error;
    if (arguments.size() != 1) return usage("get", "expects NAME");
    bool json = options[1].given;
    if (json && options[0].given) return usage("get", "--json and --no-newline exclude one another");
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
    if (json) return print("get", json_line(name, "", json_string(reading.text)));
    return print("get", options[0].given ? reading.text : reading.text + '\n');
}

std::string local_time_now() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::localtime(&seconds));
    return std::string(text) + "." + decimal_digits(static_cast<unsigned long>(ms), 3);
}

int watch(const std::vector<char*>& args) {
    std::vector<Option> options = {{"interval", 0, true}, {"timestamps", 't', false}, {"json", 0, false}};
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
    bool timestamps = options[1].given, json = options[2].given;
    auto stamp = [&] { return timestamps ? local_time_now() + " " : std::string(); };
    // Each JSON line stands alone: a text, or the region having vanished.
    auto json_report = [&](bool vanished, const std::string& text) {
        std::string more = (timestamps ? ", \"time\": \"" + local_time_now() + "\"" : std::string()) +
                           ", \"vanished\": " + (vanished ? "true" : "false");
        return json_line(name, more, vanished ? "null" : json_string(text));
    };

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
            if (print("watch", json ? json_report(false, now.text) : stamp() + now.text + "\n") != done) return refused;
        } else if (now.result == kestrum::Read::absent && last.result == kestrum::Read::done) {
            std::cerr << stamp() << "kestrum watch: " << quoted(name) << " vanished\n";
            if (json && print("watch", json_report(true, "")) != done) return refused;
        } else {
            std::cerr << stamp() << "kestrum watch: " << read_failure(now.result, name) << '\n';
        }
        last = now;
        first = false;
    }
}

// The password comes from a file alone, so that it never shows in a list of
// processes or a shell's history.
int bridge(const std::vector<char*>& args) {
    std::vector<Option> options = {{"server", 0, true},        {"share", 0, true},     {"user", 0, true},
                                   {"password-file", 0, true}, {"namespace", 0, true}, {"machine", 0, true},
                                   {"lease", 0, true},         {"most-held", 0, true},
                                   {"sentinel", 0, true},      {"master", 0, true},
                                   {"sentinel-user", 0, true}, {"sentinel-password-file", 0, true},
                                   {"tls", 0, false},          {"tls-ca-file", 0, true},
                                   {"tls-cert-file", 0, true}, {"tls-key-file", 0, true},
                                   {"cluster", 0, true}};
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
    given.most_held = options[7].value;
    given.sentinels = options[8].value;
    given.master = options[9].value;
    given.sentinel_user = options[10].value;
    given.sentinel_password_file = options[11].value;
    given.tls = options[12].given;
    given.tls_ca_file = options[13].value;
    given.tls_cert_file = options[14].value;
    given.tls_key_file = options[15].value;
    given.cluster = options[16].value;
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
    // `kestrum help COMMAND` prints what `kestrum COMMAND --help` prints.
    bool help_of = first == "help";
    if (help_of) {
        if (args.empty() || wants_help(args)) return print(nullptr, kestrum_help);
        if (args.size() > 1) return usage(nullptr, "help expects one COMMAND");
        first = args[0];
    }
    for (const Command& command : commands) {
        if (first != command.name) continue;
        if (help_of || wants_help(args)) return print(command.name, command.help);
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
