// Between 32-bit and 64-bit processes: this 64-bit test program and its
// children on one side, children of the 32-bit build, each loading its own
// 32-bit DLL, on the other. File mappings have one namespace for both, and
// the turn table and the change mark are laid out alike, so texts, lifetimes
// and turns work across bitness as within one.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "local_calls.h"
#include "turns.h"

namespace {

enum class Bits { b32, b64 };

const char* describe(Bits bits) { return bits == Bits::b32 ? "32-bit" : "64-bit"; }
Bits other(Bits bits) { return bits == Bits::b32 ? Bits::b64 : Bits::b32; }

std::string peer32_program() {
    std::string program = program_path();
    std::string peer = KESTRUM_PEER32_CHILD;
    std::replace(peer.begin(), peer.end(), '/', '\\');
    return program.substr(0, program.rfind('\\') + 1) + peer;
}

Child start(Bits bits) {
    if (bits == Bits::b32) return Child(peer32_program());
    return Child();
}

// The 32-bit child really runs the 32-bit DLL; without that, every test
// below would pass between two 64-bit processes.
TEST(AcrossBitness, ThePeerIsA32BitProcess) {
    Child peer = start(Bits::b32);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, peer.process_id());
    ASSERT_NE(process, nullptr);
    BOOL wow64 = FALSE;
    EXPECT_TRUE(IsWow64Process(process, &wow64));
    EXPECT_TRUE(wow64);
    CloseHandle(process);
}

// A region made by either is read and joined by the other, at its creator's
// size: both see the same capacity, and the change mark in the same place.
TEST(AcrossBitness, RegionsArePassedAndJoinedBothWays) {
    for (Bits creator_bits : {Bits::b32, Bits::b64}) {
        SCOPED_TRACE(std::string("created by the ") + describe(creator_bits) + " process");
        std::string name = unique_name("across");
        Child creator = start(creator_bits);
        Child joiner = start(other(creator_bits));
        ASSERT_EQ(creator.write(name, "from the creator", page), 0);
        Child::ReadResult got = joiner.read(name);
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(got.text, "from the creator");

        std::string largest(capacity_for(page) - 1, 'j');
        EXPECT_EQ(joiner.write(name, largest + "j", 1 << 20), -4);
        EXPECT_EQ(creator.read(name).text, "from the creator");
        ASSERT_EQ(joiner.write(name, largest, 1 << 20), 0);
        EXPECT_EQ(creator.read(name).text, largest);
        ASSERT_EQ(creator.write(name, "from the creator again", page), 0);
        EXPECT_EQ(joiner.read(name).text, "from the creator again");
    }
}

// Whichever bitness holds a region last, the region lives until that
// holder lets go, however it does.
TEST(AcrossBitness, RegionVanishesWhenItsLastHolderOfEitherBitnessLetsGo) {
    enum class LetGo { decon, exit, kill };
    for (Bits last_bits : {Bits::b32, Bits::b64}) {
        for (LetGo way : {LetGo::decon, LetGo::exit, LetGo::kill}) {
            SCOPED_TRACE(std::string("last held by the ") + describe(last_bits) + " process, way " +
                         std::to_string(static_cast<int>(way)));
            std::string name = unique_name("last-holder");
            Child first = start(other(last_bits));
            Child last = start(last_bits);
            ASSERT_EQ(first.write(name, "from the first", page), 0);
            ASSERT_EQ(last.write(name, "from the last", page), 0);
            EXPECT_EQ(first.decon(), 0);
            expect_text(name, "from the last");
            EXPECT_EQ(first.read(name).text, "from the last");

            if (way == LetGo::decon) EXPECT_EQ(last.decon(), 0);
            if (way == LetGo::exit) last.exit_without_decon();
            if (way == LetGo::kill) last.kill();
            expect_gone(name);
            EXPECT_EQ(first.read(name).result, -1);
        }
    }
}

// A 64-bit host may make a region larger than any 32-bit process can map:
// there it is refused, and left as it is.
TEST(AcrossBitness, RegionTooLargeFor32BitProcessesIsRefusedThereAlone) {
    std::string name = unique_name("huge-across");
    ASSERT_EQ(write_here("held by the 64-bit host", name, 0x7fffffff), 0);
    Child peer = start(Bits::b32);
    EXPECT_EQ(peer.read(name).result, -1);
    EXPECT_EQ(peer.write(name, "cannot be mapped", page), -3);
    expect_text(name, "held by the 64-bit host");
    library().decon(0, 0, 0, 0);
}

constexpr int race_ms = 1500;

class TornReadsAcrossBitness : public testing::TestWithParam<std::size_t> {};

// Writers of both bitnesses rewrite one region while readers of both read
// it: they take turns in one table, so no read mixes two texts.
TEST_P(TornReadsAcrossBitness, EveryReadIsOneWholeText) {
    const std::size_t length = GetParam();
    std::string name = unique_name("torn-across");
    ASSERT_EQ(write_here(std::string(length, 'A'), name, static_cast<int>(length + 1)), 0);

    const Bits sides[] = {Bits::b32, Bits::b64};
    Child writers[] = {start(sides[0]), start(sides[1])};
    Child readers[] = {start(sides[0]), start(sides[1])};
    for (int i = 0; i < 2; ++i) writers[i].begin_churn(name, length, 2 * i, race_ms);
    for (Child& reader : readers) reader.begin_watch(name, length, race_ms);

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(std::string("reader of ") + describe(sides[i]));
        std::vector<long> read = readers[i].finish_counts();
        ASSERT_EQ(read.size(), 3u);
        EXPECT_EQ(read[1], 0) << read[1] << " of " << read[0] << " reads mixed two texts";
        EXPECT_GT(read[0] - read[2], 0) << "no read succeeded; " << read[2] << " failed";
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(std::string("writer of ") + describe(sides[i]));
        std::vector<long> wrote = writers[i].finish_counts();
        ASSERT_EQ(wrote.size(), 2u);
        EXPECT_GT(wrote[0], 0);
        EXPECT_EQ(wrote[1], 0) << wrote[1] << " of " << wrote[0] << " writes failed";
    }
    library().decon(0, 0, 0, 0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, TornReadsAcrossBitness, testing::Values(64, 65536),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return std::to_string(info.param) + "_bytes";
                         });

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A writer of one bitness stopped mid-write holds one of the other up for
// the wait, which shows that they share its turn; once it is killed, the
// other sees its change mark, knows it ended, and takes its turn over.
TEST(AcrossBitness, StoppedThenKilledWriterOfEitherBitnessHoldsNobodyUpForGoodRunsAlone) {
    for (Bits stalled_bits : {Bits::b32, Bits::b64}) {
        SCOPED_TRACE(std::string("stopped writer of ") + describe(stalled_bits));
        std::string name = unique_name("stuck-across");
        ASSERT_EQ(write_here("whole before the stall", name), 0);
        Child stalled = start(stalled_bits);
        Child waiter = start(other(stalled_bits));
        ASSERT_TRUE(stalled.stall(name));

        auto started = Clock::now();
        EXPECT_EQ(waiter.read(name).result, -1);
        EXPECT_GE(elapsed_ms(started), static_cast<long>(kestrum::platform::wait_bound_ms) - 10);
        EXPECT_EQ(waiter.write(name, "while it is stopped", page), -5);

        stalled.kill();
        EXPECT_EQ(waiter.read(name).result, -1);
        EXPECT_EQ(waiter.write(name, "whole again", page), 0);
        EXPECT_EQ(waiter.read(name).text, "whole again");
        expect_text(name, "whole again");
        library().decon(0, 0, 0, 0);
    }
}

}  // namespace
