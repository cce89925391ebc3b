/*
 * Writes a command's messages and output and sorts its raw arguments into options and plain
 * arguments. The option table passed to parse is also where its results land, and the values found
 * there point into the argument strings, which must outlive the table. parse reports its own
 * errors through usage, so a caller that gets false has nothing left to print. Output goes through
 * print, which turns a failed write into an exit code.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "common/digits.h"

void complain(const char* command, const std::string& message) {
    std::cerr << "kestrum" << (command ? " " : "") << (command ? command : "") << ": " << message << '\n';
}

int usage(const char* command, const std::string& message) {
    complain(command, message);
    std::cerr << "Try 'kestrum " << (command ? command : "") << (command ? " " : "") << "--help'.\n";
    return usage_error;
}

namespace {

// Flushing brings out a write error that buffering would hide until exit. ferror adds the errors
// of earlier writes, after which there may be nothing left to flush.
bool flushed_output(const char* command) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    complain(command, std::string("standard output cannot be written: ") + std::strerror(errno));
    return false;
}

}  // namespace

int print(const char* command, const std::string& text) {
    // The count returned is not needed: a short write sets the stream's error mark, which
    // flushed_output looks at.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return flushed_output(command) ? done : refused;
}

bool parse(const char* command, std::vector<char*> args, std::vector<Option>& options,
           std::vector<std::string>& arguments) {
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // A plain argument does not end the options, so they may come after it; only "--" does.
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
        // Only long options are split at "=": "--lease=30" becomes "--lease" with "30", while
        // "-l=30" stays whole and matches no short name.
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
            value_inline = true;
        }
        // Names must match in full: there are no abbreviations, and "-ab" is not read as "-a -b".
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
            // The next argument is taken whatever it looks like, even "--" or one starting with a
            // dash, and the loop then passes over it.
            option->value = args[++i];
        } else {
            usage(command, arg + " needs a value");
            return false;
        }
        option->values.push_back(option->value);
    }
    return true;
}

bool parse_count(const char* text, unsigned long long most, unsigned long long& count) {
    return decimal_of(text, most, count) && count > 0;
}

// Stops at "--", since a "--help" after it is a plain argument.
bool wants_help(const std::vector<char*>& args) {
    for (const char* arg : args) {
        if (std::strcmp(arg, "--") == 0) return false;
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) return true;
    }
    return false;
}

