// Calls made at the same moment: by many threads of one process, and by
// writer and reader processes on one region. Every read returns one whole
// text, no table entry is lost, and a writer that stops or dies mid-write
// holds nobody up for longer than the wait.

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "local_calls.h"
#include "name.h"
#include "turns.h"

namespace {

constexpr int race_ms = 1500;

struct TornCase {
    std::size_t length;
    int writers;
};

std::string describe(const testing::TestParamInfo<TornCase>& info) {
    return std::to_string(info.param.length) + "_bytes_" + std::to_string(info.param.writers) + "_writers";
}

class TornReads : public testing::TestWithParam<TornCase> {};

// Writers rewrite one region as fast as they can, each text one letter
// repeated, while another process reads it: any read that mixes two texts
// shows up as a text of more than one letter.
TEST_P(TornReads, EveryReadIsOneWholeText) {
    const TornCase c = GetParam();
    std::string name = unique_name("torn");
    // The parent holds the region, so it lives however the writers interleave.
    ASSERT_EQ(write_here(std::string(c.length, 'A'), name, static_cast<int>(c.length + 1)), 0);

    std::vector<Child> writers(static_cast<std::size_t>(c.writers));
    Child reader;
    for (int i = 0; i < c.writers; ++i) writers[i].begin_churn(name, c.length, 2 * i, race_ms);
    reader.begin_watch(name, c.length, race_ms);

    std::vector<long> read = reader.finish_counts();
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[1], 0) << read[1] << " of " << read[0] << " reads mixed two texts";
    EXPECT_GT(read[0] - read[2], 0) << "no read succeeded; " << read[2] << " failed";
    for (Child& writer : writers) {
        std::vector<long> wrote = writer.finish_counts();
        ASSERT_EQ(wrote.size(), 2u);
        EXPECT_GT(wrote[0], 0);
        EXPECT_EQ(wrote[1], 0) << wrote[1] << " of " << wrote[0] << " writes failed";
    }
    library().decon(0, 0, 0, 0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, TornReads,
                         testing::Values(TornCase{64, 1}, TornCase{1024, 1}, TornCase{16384, 1},
                                         TornCase{65536, 1}, TornCase{64, 2}, TornCase{1024, 2},
                                         TornCase{16384, 2}, TornCase{65536, 2}),
                         describe);

// Processes write, read and give up the same few names over and over: a
// region a process holds never vanishes under it, and once all have let go
// nothing is left.
TEST(BetweenProcesses, RacingProcessesNeverLoseAHeldRegion) {
    constexpr int processes = 16;
    constexpr int cycles = 500;
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) names.push_back(unique_name("race" + std::to_string(i)));

    std::vector<Child> racers(processes);
    for (int i = 0; i < processes; ++i) racers[i].begin_race(i, cycles, names);
    for (int i = 0; i < processes; ++i) EXPECT_EQ(racers[i].end_race(), 0) << "racer " << i;
    for (const std::string& name : names) expect_gone(name);
}

class Threads : public ::testing::Test {
protected:
    void SetUp() override { library().decon(0, 0, 0, 0); }
    void TearDown() override { library().decon(0, 0, 0, 0); }
};

// Eight threads register names and keep updating them: every write
// succeeds, every name holds its last text, and mmfdecon gives every region
// up.
TEST_F(Threads, ManyThreadsShareTheTableAndLoseNothing) {
    constexpr int threads = 8;
    constexpr int names_each = 31;
    constexpr int rounds = 100;
    std::vector<std::vector<std::string>> names(threads);
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < names_each; ++i) names[t].push_back(unique_name("thread" + std::to_string(t)));
    }
    std::atomic<int> failures{0};
    std::atomic<int> a_failure{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                for (const std::string& name : names[t]) {
                    std::string text = name + " round " + std::to_string(round);
                    // Names of two threads may share a turn, whose holder a
                    // loaded machine can stall past the wait: such a write
                    // is tried again, a few times.
                    int result = write_here(text, name);
                    for (int tries = 0; result == -5 && tries < 10; ++tries) result = write_here(text, name);
                    if (result != 0) {
                        ++failures;
                        a_failure = result;
                    }
                }
            }
        });
    }
    for (std::thread& thread : running) thread.join();
    EXPECT_EQ(failures.load(), 0) << "a write returned " << a_failure.load();
    for (const auto& mine : names) {
        for (const std::string& name : mine) expect_text(name, name + " round " + std::to_string(rounds - 1));
    }
    EXPECT_EQ(library().decon(0, 0, 0, 0), 0);
    for (const auto& mine : names) {
        for (const std::string& name : mine) expect_gone(name);
    }
}

// Threads that register more names together than the table holds: exactly
// 256 writes succeed, and each of those names, and no other, is held.
TEST_F(Threads, TheLimitOf256HoldsExactlyUnderRacingWrites) {
    constexpr int threads = 8;
    constexpr int names_each = 40;
    std::vector<std::vector<std::string>> names(threads);
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < names_each; ++i) names[t].push_back(unique_name("limit"));
    }
    std::vector<std::vector<int>> results(threads, std::vector<int>(names_each));
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (int i = 0; i < names_each; ++i) results[t][i] = write_here("first come", names[t][i]);
        });
    }
    for (std::thread& thread : running) thread.join();
    int stored = 0;
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < names_each; ++i) {
            EXPECT_TRUE(results[t][i] == 0 || results[t][i] == -1) << results[t][i];
            stored += results[t][i] == 0;
            EXPECT_EQ(read_here(names[t][i]).result, results[t][i] == 0 ? 0 : -1) << names[t][i];
        }
    }
    EXPECT_EQ(stored, 256);
    EXPECT_EQ(library().decon(0, 0, 0, 0), 0);
    for (const auto& mine : names) {
        for (const std::string& name : mine) expect_gone(name);
    }
}

// Writes of new names race mmfdecon from another thread: each write is
// either registered, and so given up by the next mmfdecon, or fails; none
// leaves a region that nobody will close.
TEST_F(Threads, WritesRacingDeconLeaveNoRegionBehind) {
    constexpr int writers = 4;
    constexpr int names_each = 60;
    std::vector<std::vector<std::string>> names(writers);
    for (int t = 0; t < writers; ++t) {
        for (int i = 0; i < names_each; ++i) names[t].push_back(unique_name("decon-race"));
    }
    std::atomic<bool> writing{true};
    std::atomic<int> unexpected{0};
    std::thread deconner([&] {
        while (writing) {
            library().decon(0, 0, 0, 0);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> running;
    for (int t = 0; t < writers; ++t) {
        running.emplace_back([&, t] {
            for (const std::string& name : names[t]) {
                int result = write_here("racing", name);
                if (result != 0 && result != -1) unexpected = result;
            }
        });
    }
    for (std::thread& thread : running) thread.join();
    writing = false;
    deconner.join();
    EXPECT_EQ(unexpected.load(), 0) << "a write returned neither 0 nor -1";
    library().decon(0, 0, 0, 0);
    for (const auto& mine : names) {
        for (const std::string& name : mine) expect_gone(name);
    }
}

// Threads of one process reading a name that other threads rewrite get one
// whole text each time, as between processes.
TEST_F(Threads, ReadsFromOtherThreadsAreWholeTexts) {
    constexpr std::size_t length = 16384;
    std::string name = unique_name("thread-torn");
    const std::string texts[2] = {std::string(length, 'A'), std::string(length, 'B')};
    ASSERT_EQ(write_here(texts[0], name, length + 1), 0);
    std::atomic<bool> writing{true};
    std::atomic<int> mixes{0}, failed_writes{0};
    std::thread writer([&] {
        for (int i = 0; writing; ++i) failed_writes += write_here(texts[i % 2], name) != 0;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            std::vector<char> buffer(length + 1);
            for (int i = 0; i < 300; ++i) {
                if (library().read(buffer.data(), name.c_str(), 0, 0) != 0) continue;
                std::string text(buffer.data());
                if (text != texts[0] && text != texts[1]) ++mixes;
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    writing = false;
    writer.join();
    EXPECT_EQ(mixes.load(), 0);
    EXPECT_EQ(failed_writes.load(), 0);
}

// Threads read many names that another process holds, more than a process
// keeps read descriptors for, so that they share and take over one
// another's: every read is its name's text, and once the holder lets go
// every read of every thread finds its name gone.
TEST_F(Threads, ManyThreadsReadingManyNamesReadEachItsOwnText) {
    constexpr int names_count = 80;
    constexpr int threads = 8;
    std::vector<std::string> names;
    Child holder;
    for (int i = 0; i < names_count; ++i) {
        names.push_back(unique_name("thread-read" + std::to_string(i)));
        ASSERT_EQ(holder.write(names[i], "text of " + std::to_string(i), 64), 0);
    }
    std::atomic<int> wrong{0}, failed{0}, still_there{0};
    auto read_all = [&](int thread, int rounds, bool held) {
        char buffer[64];
        for (int k = 0; k < rounds; ++k) {
            int i = (thread * 7 + k * (thread + 1)) % names_count;
            int result = library().read(buffer, names[i].c_str(), 0, 0);
            if (!held) {
                still_there += result != -1;
            } else if (result != 0) {
                ++failed;
            } else if (std::string(buffer) != "text of " + std::to_string(i)) {
                ++wrong;
            }
        }
    };
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) running.emplace_back(read_all, t, 400, true);
    for (std::thread& thread : running) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);

    ASSERT_EQ(holder.decon(), 0);
    running.clear();
    for (int t = 0; t < threads; ++t) running.emplace_back(read_all, t, names_count, false);
    for (std::thread& thread : running) thread.join();
    EXPECT_EQ(still_there.load(), 0);
}

// Writers and readers of a held name while busy processes crowd every
// processor, eight to a processor natively and four under Wine: a writer
// that only waits for a processor is waited for, however long the wait, so
// no call fails and no read mixes two texts.
TEST(UnderLoad, AHeldNameFailsNoCallOnACrowdedMachineRunsAlone) {
    const unsigned processors = usable_processors();
#ifdef _WIN32
    const unsigned busy_per_processor = 4;
    const int starting_ms = 3000;
#else
    const unsigned busy_per_processor = 8;
    const int starting_ms = 1000;
#endif
    constexpr int run_ms = 3000;
    constexpr std::size_t length = 1024;
    std::string name = unique_name("crowded");
    ASSERT_EQ(write_here(std::string(length, 'A'), name, length + 1), 0);

    std::vector<Child> busy(busy_per_processor * processors);
    for (Child& process : busy) process.begin("spin " + std::to_string(starting_ms + run_ms + starting_ms));
    std::vector<Child> writers(4);
    std::vector<Child> readers(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(starting_ms));
    for (std::size_t i = 0; i < writers.size(); ++i) writers[i].begin_churn(name, length, 2 * (i % 2), run_ms);
    for (Child& reader : readers) reader.begin_watch(name, length, run_ms);

    long writes = 0, failed_writes = 0, reads = 0, failed_reads = 0, mixed = 0;
    for (Child& writer : writers) {
        std::vector<long> wrote = writer.finish_counts();
        ASSERT_EQ(wrote.size(), 2u);
        writes += wrote[0];
        failed_writes += wrote[1];
    }
    for (Child& reader : readers) {
        std::vector<long> read = reader.finish_counts();
        ASSERT_EQ(read.size(), 3u);
        reads += read[0];
        mixed += read[1];
        failed_reads += read[2];
    }
    for (Child& process : busy) process.kill();
    std::cout << "[ crowded  ] " << busy.size() << " busy processes on " << processors << " processors: " << writes
              << " writes, " << failed_writes << " failed; " << reads << " reads, " << failed_reads << " failed, "
              << mixed << " mixed" << std::endl;
    EXPECT_GT(writes, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(failed_writes, 0) << "of " << writes << " writes";
    EXPECT_EQ(failed_reads, 0) << "of " << reads << " reads";
    EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
    library().decon(0, 0, 0, 0);
}

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A writer stopped in the middle of a write holds others up for the wait
// and no longer: reads fail rather than return what it left, writes fail with
// -5. Once it is dead, reads fail at once until a write makes the region
// whole again, and that write takes over its turn.
TEST(StuckWriter, StoppedThenKilledWriterHoldsNobodyUpForGoodRunsAlone) {
    std::string name = unique_name("stuck");
    ASSERT_EQ(write_here("whole before the stall", name), 0);
    Child writer;
    ASSERT_TRUE(writer.stall(name));

    // The wait is at least the bound of wall time; it is no longer than a
    // few bounds of the reader's own time, where a wait that is not bounded
    // would go on for as long as the writer is stopped.
    auto started = Clock::now();
    OwnTime took;
    ReadBack read = read_here(name);
    EXPECT_EQ(read.result, -1);
    EXPECT_TRUE(read.rest_untouched);
    EXPECT_GE(elapsed_ms(started), static_cast<long>(kestrum::platform::wait_bound_ms) - 10);
    EXPECT_LT(took.ms(), 10 * static_cast<long>(kestrum::platform::wait_bound_ms));

    took.restart();
    EXPECT_EQ(write_here("while it is stopped", name), -5);
    EXPECT_LT(took.ms(), 10 * static_cast<long>(kestrum::platform::wait_bound_ms));

    // Dead, it is not waited for: a reader that took it for stopped would
    // wait out the bound again.
    writer.kill();
    took.restart();
    read = read_here(name);
    EXPECT_EQ(read.result, -1);
    EXPECT_TRUE(read.rest_untouched);
    EXPECT_LT(took.ms(), static_cast<long>(kestrum::platform::wait_bound_ms));

    EXPECT_EQ(write_here("whole again", name), 0);
    expect_text(name, "whole again");
    library().decon(0, 0, 0, 0);
}

// A writer stopped wherever it happens to be, again and again, for longer
// than the bound, while another process writes and reads: it is never
// robbed in a way that lets its copy, once it goes on, mix with a newer
// text. Writes beside it either go through or give -5, reads either return
// one whole text or -1, and its own writes never fail.
TEST(StuckWriter, AWriterStoppedAndResumedNeverMixesATextRunsAlone) {
    constexpr std::size_t length = 65536;
    constexpr int stops = 8;
    const int stop_ms = static_cast<int>(kestrum::platform::wait_bound_ms) * 3 / 2;
    std::string name = unique_name("stopped-and-resumed");
    ASSERT_EQ(write_here(std::string(length, 'C'), name, length + 1), 0);
    Child writer;
    Child reader;
    const int run_ms = stops * (stop_ms + 60) + 500;
    writer.begin_churn(name, length, 0, run_ms);
    reader.begin_watch(name, length, run_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int refused_here = 0;
    for (int stop = 0; stop < stops; ++stop) {
        SCOPED_TRACE("stop " + std::to_string(stop));
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + 7 * stop));
        writer.suspend();
        auto resume_at = Clock::now() + std::chrono::milliseconds(stop_ms);
        int written = write_here(std::string(length, stop % 2 == 0 ? 'C' : 'D'), name);
        EXPECT_TRUE(written == 0 || written == -5) << written;
        refused_here += written != 0;
        ReadBack read = read_here(name);
        EXPECT_TRUE(read.result == -1 || read.text == std::string(length, read.text[0])) << read.result;
        EXPECT_TRUE(read.rest_untouched);
        std::this_thread::sleep_until(resume_at);
        writer.resume();
    }
    std::vector<long> read = reader.finish_counts();
    std::vector<long> wrote = writer.finish_counts();
    ASSERT_EQ(read.size(), 3u);
    ASSERT_EQ(wrote.size(), 2u);
    EXPECT_EQ(read[1], 0) << read[1] << " of " << read[0] << " reads mixed two texts";
    EXPECT_GT(read[0] - read[2], 0);
    EXPECT_EQ(wrote[1], 0) << wrote[1] << " of " << wrote[0] << " writes failed";
    std::cout << "[ stopped  ] " << stops << " stops; " << refused_here << " writes here gave -5; " << read[0]
              << " reads, " << read[2] << " failed" << std::endl;
    library().decon(0, 0, 0, 0);
}

// Names that share a slot of the turn table share its turn, but what a
// writer that died left half-written is told by its own region alone: the
// other names of the slot stay whole and writable, and its own stays refused
// until it is written, however the slot's sequence moves on.
TEST(StuckWriter, AWriterThatDiesBreaksOnlyItsOwnRegionRunsAlone) {
    auto slot_of = [](const std::string& name) { return kestrum::turn_for(kestrum::hash_of(name.data(), name.size())); };
    std::string broken = unique_name("slot");
    ASSERT_NE(slot_of(broken), nullptr);
    std::string neighbour;
    for (int i = 0; neighbour.empty(); ++i) {
        std::string candidate = broken + "-neighbour-" + std::to_string(i);
        if (slot_of(candidate) == slot_of(broken)) neighbour = candidate;
    }
    ASSERT_EQ(write_here("whole before the writer died", broken), 0);
    ASSERT_EQ(write_here("the neighbour's", neighbour), 0);
    {
        Child writer;
        ASSERT_TRUE(writer.stall(broken));
        writer.kill();
    }
    expect_text(neighbour, "the neighbour's");
    EXPECT_EQ(write_here("the neighbour's, updated", neighbour), 0);
    expect_text(neighbour, "the neighbour's, updated");
    expect_gone(broken);

    EXPECT_EQ(write_here("mended", broken), 0);
    expect_text(broken, "mended");
    library().decon(0, 0, 0, 0);
}

// Writers killed at whatever point of a write they have reached: what is
// left is read as one whole text or refused, and the next write mends it.
TEST(StuckWriter, WritersKilledMidWriteLeaveNoMixBehindRunsAlone) {
    constexpr std::size_t length = 65536;
    std::string name = unique_name("killed-mid-write");
    std::string mended(length, 'C');
    ASSERT_EQ(write_here(mended, name, length + 1), 0);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            Child writer;
            writer.begin_churn(name, length, 0, 60000);
            // Killed only once it is writing, some way into its run.
            for (auto give_up = Clock::now() + std::chrono::seconds(10);
                 read_here(name).text == mended && Clock::now() < give_up;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
            writer.kill();
        }
        ReadBack read = read_here(name);
        if (read.result == 0) {
            EXPECT_TRUE(read.text == std::string(length, 'A') || read.text == std::string(length, 'B'))
                << read.text.size() << " bytes, from " << read.text.front() << " to " << read.text.back();
        }
        EXPECT_TRUE(read.rest_untouched);
        mended = std::string(length, round % 2 == 0 ? 'C' : 'D');
        EXPECT_EQ(write_here(mended, name), 0);
        expect_text(name, mended);
    }
    library().decon(0, 0, 0, 0);
}

}  // namespace
