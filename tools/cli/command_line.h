// The command's command line and its messages: the parts that every
// command uses alike.
#ifndef KESTRUM_TOOLS_CLI_COMMAND_LINE_H
#define KESTRUM_TOOLS_CLI_COMMAND_LINE_H

#include <string>
#include <vector>

enum Exit { done = 0, refused = 1, usage_error = 2 };

// "kestrum COMMAND: MESSAGE" on standard error; COMMAND may be null.
void complain(const char* command, const std::string& message);
// Complains, points to the help, and gives usage_error.
int usage(const char* command, const std::string& message);
// Prints `text` on standard output: done, or refused with a message when it
// did not all get there (a full disk, a closed descriptor).
int print(const char* command, const std::string& text);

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
           std::vector<std::string>& arguments);

// A decimal count from 1 to `most`; false for anything else.
bool parse_count(const char* text, unsigned long long most, unsigned long long& count);

bool wants_help(const std::vector<char*>& args);

inline std::string quoted(const std::string& name) { return "\"" + name + "\""; }

#endif
