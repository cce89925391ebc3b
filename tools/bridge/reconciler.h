// The bridge's rules for what the other machines say, free of the system and
// of the server: what a name's state on the server means for this machine,
// and which of a burst of messages count. The loop (remote_names.cpp) acts
// on the verdicts; reconciler_test.cpp tests the rules on their own.
#ifndef KESTRUM_TOOLS_BRIDGE_RECONCILER_H
#define KESTRUM_TOOLS_BRIDGE_RECONCILER_H

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "bridge/protocol.h"

// What this machine knows of a name it follows.
struct Standing {
    bool brought_in = false;         // the bridge holds a region of it
    bool held_here = false;          // a host of this machine holds it
    unsigned long long version = 0;  // the newest of the server's versions that its text stands for
    std::string_view text;           // the last text sent or brought in
};

// What the loop knows beside the name.
struct Circumstances {
    std::string_view machine;        // this machine's id
    bool may_drop = false;           // half a lease has passed since the last resync
    std::size_t brought_in = 0;      // regions the bridge holds now
    std::size_t most_held = 0;       // and the most it may hold
};

enum class Verdict {
    ignore,      // older than what is here, this machine's own, or held by nobody
    take,        // store the text here: it is the newest, and from elsewhere
    renumber,    // the text here is this one already: only its version is newer
    drop,        // let go of the region brought in: no other machine holds the name
    no_room,     // it would be brought in, but the bridge holds its most
};

// The verdict on `remote`, a name's state on the server (a fetch, or a
// store's message), for a name this machine follows as `standing` says, or
// does not follow (null).
Verdict judge(const Standing* standing, const Remote& remote, const Circumstances& around);

// What a burst of messages says, each name once: the newest text of each
// name written elsewhere, and the names let go elsewhere, which may be held
// by nobody now.
struct Heard {
    std::map<std::string, Remote> written;
    std::set<std::string> let_go;
};
// Adds one message, unless it is this machine's own, or no change a bridge
// sends (version 0).
void hear(const Change& change, std::string_view machine, Heard& heard);

#endif
