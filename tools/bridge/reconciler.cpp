#include "bridge/reconciler.h"

Verdict judge(const Standing* standing, const Remote& remote, const Circumstances& around) {
    // A region brought in that no other machine holds any more is let go,
    // but not while its holders may not have stored it again since a
    // resync, nor while a host here holds it.
    if (!remote.held_elsewhere && standing != nullptr && standing->brought_in && !standing->held_here &&
        around.may_drop)
        return Verdict::drop;
    if (!remote.held || remote.version == 0) return Verdict::ignore;
    // While the name is here, this machine's own texts are here already, and
    // so is any text not newer than the one it has: no echo, and the last
    // writer in the server's order wins. A name held elsewhere that is no
    // longer here comes back whoever wrote it last, this machine too (its
    // last holder here may have let go just after its write).
    bool here = standing != nullptr && (standing->brought_in || standing->held_here);
    if (remote.machine == around.machine && (here || !remote.held_elsewhere)) return Verdict::ignore;
    if (here && remote.version <= standing->version) return Verdict::ignore;
    if ((standing == nullptr || !standing->brought_in) && around.brought_in >= around.most_held) return Verdict::no_room;
    if (here && standing->text == remote.text) return Verdict::renumber;
    return Verdict::take;
}

void hear(const Change& change, std::string_view machine, Heard& heard) {
    if (change.machine == machine) return;
    if (change.let_go) {
        heard.let_go.insert(change.name);
    } else if (change.written.version > 0) {
        Remote& newest = heard.written[change.name];
        if (change.written.version > newest.version) newest = change.written;
    }
}
