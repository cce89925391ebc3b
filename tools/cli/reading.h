// Reading a region for the command, and what a failed read or a refused
// name means, said alike by every command.
#ifndef KESTRUM_TOOLS_CLI_READING_H
#define KESTRUM_TOOLS_CLI_READING_H

#include <string>

#include "exchange.h"

// The text of the region `name`, read with a bound into a buffer that
// doubles until the text fits; the region's capacity bounds the doubling.
struct Reading {
    kestrum::Read result;
    std::string text;
};
Reading read_region(const std::string& name);

// What a read that failed means, as mmfread's -1 would say it.
std::string read_failure(kestrum::Read result, const std::string& name);

// The fault of a name that the library refuses whatever regions exist, or
// empty: every command checks its name here first, so the same fault gets
// the same message from each.
std::string name_fault(const std::string& name);

#endif
