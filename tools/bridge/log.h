// The bridge's log, on standard error.
#ifndef KESTRUM_TOOLS_BRIDGE_LOG_H
#define KESTRUM_TOOLS_BRIDGE_LOG_H

#include <string>

// "kestrum bridge: LINE".
void say(const std::string& line);

// A name, for a log line: its bytes as they are where printable, else in hex.
std::string shown(const std::string& name);

#endif
