// Holder counts of a region on Windows, as kestrum bridge asks them of its
// own handle (platform::others_hold, from the section's handle count), with
// the other holders in processes of their own.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "host.h"
#include "name.h"
#include "platform/listing.h"
#include "platform/win32/mappings.h"

namespace {

using kestrum::platform::RegionHandle;

kestrum::platform::Name name_of(const std::string& name) { return kestrum::name_of(name.c_str(), name.size()); }

// How a child that holds a region stops holding it.
enum class LetGo { decon, exit, kill };

void let_go(Child& child, LetGo how) {
    switch (how) {
        case LetGo::decon: ASSERT_EQ(child.decon(), 0); break;
        case LetGo::exit: child.exit_without_decon(); break;
        case LetGo::kill: child.kill(); break;
    }
}

}  // namespace

// 0 alone, 1 while another process holds the region too (however many
// handles), and 0 again the moment it lets go in any way.
TEST(HolderCounts, OthersHoldCountsEveryOtherProcessExactly) {
    for (LetGo how : {LetGo::decon, LetGo::exit, LetGo::kill}) {
        SCOPED_TRACE(static_cast<int>(how));
        std::string name = unique_name("holders");
        RegionHandle own = kestrum::platform::create_or_open_region(name_of(name), 64);
        ASSERT_NE(own, kestrum::platform::no_region);
        EXPECT_EQ(kestrum::platform::others_hold(own), 0);
        {
            Child child;
            ASSERT_EQ(child.write(name, "held by the child too", 64), 0);
            EXPECT_EQ(kestrum::platform::others_hold(own), 1);
            Child second;
            ASSERT_EQ(second.write(name, "and by a second child", 64), 0);
            EXPECT_EQ(kestrum::platform::others_hold(own), 1);
            second.kill();
            EXPECT_EQ(kestrum::platform::others_hold(own), 1);
            let_go(child, how);
            EXPECT_EQ(kestrum::platform::others_hold(own), 0);
        }
        EXPECT_TRUE(kestrum::platform::close_region(own));
    }
}

// A region joined, as the bridge joins a host's, is held and counted like
// one made; a name that no process holds is never made by joining it.
TEST(HolderCounts, JoiningCountsTheHostAndNeverMakesARegion) {
    std::string name = unique_name("joined");
    EXPECT_EQ(kestrum::platform::join_region(name_of(name)), kestrum::platform::no_region);
    Child host;
    EXPECT_EQ(host.read(name).result, -1);
    ASSERT_EQ(host.write(name, "the host's", 64), 0);
    RegionHandle own = kestrum::platform::join_region(name_of(name));
    ASSERT_NE(own, kestrum::platform::no_region);
    EXPECT_EQ(kestrum::platform::others_hold(own), 1);
    host.kill();
    EXPECT_EQ(kestrum::platform::others_hold(own), 0);
    EXPECT_TRUE(kestrum::platform::close_region(own));
    Child reader;
    EXPECT_EQ(reader.read(name).result, -1);
}
