// The commands that have files of their own; kestrum.cpp holds the others
// and runs them all.
#ifndef KESTRUM_TOOLS_CLI_COMMANDS_H
#define KESTRUM_TOOLS_CLI_COMMANDS_H

#include <vector>

int list(const std::vector<char*>& args);

#endif
