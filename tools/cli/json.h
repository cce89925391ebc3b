// JSON strings of names and texts, written alike by every command.
#ifndef KESTRUM_TOOLS_CLI_JSON_H
#define KESTRUM_TOOLS_CLI_JSON_H

#include <string>

// `bytes` as one JSON string, quotes included: '"' and '\' escaped with a
// backslash, bytes below 0x20 as \u00XX, each byte that is not part of a
// valid UTF-8 sequence as \ufffd (U+FFFD), and the rest as they are. It
// takes one line whatever the bytes, and always parses.
std::string json_string(const std::string& bytes);

#endif
