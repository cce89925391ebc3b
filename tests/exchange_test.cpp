// Behaviour of mmfwrite, mmfread and mmfdecon as any host sees it, within one
// process and between real processes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "exchange.h"
#include "local_calls.h"
#include "name.h"
#include "turns.h"

namespace {

constexpr int table_size = 256;

// Registers `count` fresh names and returns them.
std::vector<std::string> fill_table(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back(unique_name("fill" + std::to_string(i)));
        EXPECT_EQ(write_here("text " + std::to_string(i), names.back()), 0) << i;
    }
    return names;
}

// Every test starts and ends with an empty table in this process.
class Exchange : public ::testing::Test {
protected:
    void SetUp() override { library().decon(0, 0, 0, 0); }
    void TearDown() override { library().decon(0, 0, 0, 0); }
};

TEST_F(Exchange, WriteStoresTextAndLaterWritesReplaceIt) {
    std::string name = unique_name("update");
    EXPECT_EQ(write_here("a first, rather long text", name), 0);
    expect_text(name, "a first, rather long text");

    // The shorter text's own zero ends it, whatever lies behind.
    EXPECT_EQ(write_here("short", name), 0);
    expect_text(name, "short");

    std::string bytes = "\x01\x7f\x80\xff high and low bytes pass unchanged";
    EXPECT_EQ(write_here(bytes, name), 0);
    expect_text(name, bytes);
}

// Lengths on both sides of every step in which texts are scanned and
// copied (natively, a read takes in 4096 bytes first, then 16384 at a time:
// linux/bytes.cpp), longest first, so that each shorter text lies over the
// tail of a longer one.
TEST_F(Exchange, TextsOfAnyLengthReadBackUpToTheirOwnZero) {
    constexpr std::size_t first = 4096;
    constexpr std::size_t second = first + 16384;
    const std::size_t lengths[] = {65536,     second + 1, second, second - 1, first + 1, first, first - 1,
                                   first - 2, 129,        128,    65,         64,        63,    17,
                                   16,        15,         1};
    std::string name = unique_name("lengths");
    for (std::size_t length : lengths) {
        SCOPED_TRACE("length " + std::to_string(length));
        std::string text(length, 'a');
        for (std::size_t i = 0; i < length; i += 997) text[i] = static_cast<char>('b' + i % 20);
        // From addresses of every alignment, as hosts pass them.
        std::string stored = std::string(length % 16, '#') + text;
        ASSERT_EQ(library().write(stored.c_str() + length % 16, name.c_str(), 32 * page, 0), 0);
        expect_text(name, text);
    }
}

// The zero of a host's text may sit anywhere relative to the words and
// blocks that the search for it reads.
TEST_F(Exchange, TextsFromEveryAlignmentEndAtTheirOwnZero) {
    const std::size_t lengths[] = {1, 2, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 79, 80, 81, 127, 128, 129};
    std::string name = unique_name("alignment");
    alignas(64) char storage[256];
    for (std::size_t offset = 0; offset < 64; ++offset) {
        for (std::size_t length : lengths) {
            SCOPED_TRACE("offset " + std::to_string(offset) + ", length " + std::to_string(length));
            std::memset(storage, 'z', sizeof storage);
            char* text = storage + offset;
            std::memset(text, 'a', length);
            text[length] = '\0';
            ASSERT_EQ(library().write(text, name.c_str(), page, 0), 0);
            ReadBack got = read_here(name);
            ASSERT_EQ(got.result, 0);
            ASSERT_EQ(got.text, std::string(length, 'a'));
        }
    }
}

// Every result of every call, beside the condition that gives it. The
// results that need a writer stopped in the middle of its write (mmfwrite's
// writer_stuck, and mmfread's refusal while that write lasts) are shown by
// the tests of stopped writers, which run alone; a region that cannot be
// mapped only by the 32-bit DLL (win32_host_test.cpp). The cases run in
// order: the held region is held until the first mmfdecon.
TEST_F(Exchange, EveryResultComesFromTheConditionsThatGiveIt) {
    std::string held = unique_name("results-held");
    ASSERT_EQ(write_here("held text", held), result::done);
    std::string too_long(256, 'n');
    char buffer[64];
    struct Case {
        const char* call;
        const char* condition;
        int (*make)(const std::string& fresh, const std::string& held, const std::string& too_long, char* buffer);
        int expected;
    } cases[] = {
        {"mmfwrite", "a fresh name", [](auto& fresh, auto&, auto&, char*) { return write_here("text", fresh); },
         result::done},
        {"mmfwrite", "a registered name", [](auto&, auto& held, auto&, char*) { return write_here("new text", held); },
         result::done},
        {"mmfwrite", "null text",
         [](auto& fresh, auto&, auto&, char*) { return library().write(nullptr, fresh.c_str(), page, 0); },
         result::refused},
        {"mmfwrite", "empty text", [](auto& fresh, auto&, auto&, char*) { return write_here("", fresh); },
         result::refused},
        {"mmfwrite", "null name", [](auto&, auto&, auto&, char*) { return library().write("text", nullptr, page, 0); },
         result::refused},
        {"mmfwrite", "empty name", [](auto&, auto&, auto&, char*) { return write_here("text", ""); },
         result::refused},
        {"mmfwrite", "a name of 256 bytes",
         [](auto&, auto&, auto& too_long, char*) { return write_here("text", too_long); }, result::refused},
        {"mmfwrite", "a negative size", [](auto& fresh, auto&, auto&, char*) { return write_here("text", fresh, -1); },
         result::refused},
        {"mmfwrite", "a size of 0", [](auto& fresh, auto&, auto&, char*) { return write_here("text", fresh, 0); },
         result::not_created},
        {"mmfwrite", "a text as long as the capacity",
         [](auto& fresh, auto&, auto&, char*) { return write_here(std::string(capacity_for(page), 't'), fresh); },
         result::does_not_fit},
        {"mmfread", "a held region",
         [](auto&, auto& held, auto&, char* buffer) { return library().read(buffer, held.c_str(), 0, 0); },
         result::done},
        {"mmfread", "a name nobody holds",
         [](auto& fresh, auto&, auto&, char* buffer) { return library().read(buffer, fresh.c_str(), 0, 0); },
         result::refused},
        {"mmfread", "a name nobody can hold",
         [](auto&, auto&, auto& too_long, char* buffer) { return library().read(buffer, too_long.c_str(), 0, 0); },
         result::refused},
        {"mmfread", "null buffer",
         [](auto&, auto& held, auto&, char*) { return library().read(nullptr, held.c_str(), 0, 0); },
         result::refused},
        {"mmfread", "null name",
         [](auto&, auto&, auto&, char* buffer) { return library().read(buffer, nullptr, 0, 0); }, result::refused},
        {"mmfdecon", "a table that holds regions",
         [](auto&, auto&, auto&, char*) { return library().decon(0, 0, 0, 0); }, result::done},
        {"mmfdecon", "an empty table", [](auto&, auto&, auto&, char*) { return library().decon(0, 0, 0, 0); },
         result::done},
    };
    for (const Case& c : cases) {
        std::string fresh = unique_name("results");
        EXPECT_EQ(c.make(fresh, held, too_long, buffer), c.expected) << c.call << ", " << c.condition;
    }

    // A full table refuses every write, also of a name it holds.
    std::vector<std::string> names = fill_table(table_size);
    EXPECT_EQ(write_here("one more", unique_name("results-full")), result::refused);
    EXPECT_EQ(write_here("again", names.front()), result::refused);
    EXPECT_EQ(library().decon(0, 0, 0, 0), result::done);
}

// A store conditioned on the turn's sequence goes in only while no write
// has begun since that sequence was seen, and after a refusal the region
// keeps the newer text, for readers too.
TEST_F(Exchange, ConditionalStoreKeepsAnyTextWrittenSinceTheSequenceWasSeen) {
    std::string name = unique_name("conditional");
    ASSERT_EQ(write_here("first", name), 0);
    kestrum::Name key = kestrum::name_of(name.c_str(), name.size());
    kestrum::platform::RegionHandle region = kestrum::platform::create_or_open_region(key, 64);
    ASSERT_NE(region, kestrum::platform::no_region);
    std::uint64_t turn_key = kestrum::platform::turn_key(key, region);
    kestrum::Turn* turn = kestrum::turn_for(turn_key);
    ASSERT_NE(turn, nullptr);
    auto sequence = [&] { return turn->sequence.load(); };

    std::uint64_t seen = sequence();
    EXPECT_EQ(kestrum::store_text_if_unchanged(region, turn_key, "second", seen), kestrum::Stored::done);
    expect_text(name, "second");
    // The store moved the sequence on itself: the old one no longer holds.
    EXPECT_EQ(kestrum::store_text_if_unchanged(region, turn_key, "stale", seen), kestrum::Stored::written_since);
    expect_text(name, "second");

    seen = sequence();
    ASSERT_EQ(write_here("a host's newer text", name), 0);
    EXPECT_EQ(kestrum::store_text_if_unchanged(region, turn_key, "older", seen), kestrum::Stored::written_since);
    expect_text(name, "a host's newer text");
    EXPECT_EQ(kestrum::store_text_if_unchanged(region, turn_key, "now newest", sequence()), kestrum::Stored::done);
    expect_text(name, "now newest");
    kestrum::platform::close_region(region);
}

TEST_F(Exchange, RefusedArgumentsCreateNothing) {
    std::string valid = unique_name("refused");
    std::string name_256(256, 'n');
    struct Case {
        const char* what;
        const char* text;
        const char* name;
        int size;
    } cases[] = {
        {"null text", nullptr, valid.c_str(), page},
        {"empty text", "", valid.c_str(), page},
        {"size -1", "text", valid.c_str(), -1},
        {"most negative size", "text", valid.c_str(), INT_MIN},
        {"null name", "text", nullptr, page},
        {"empty name", "text", "", page},
        {"name of 256 bytes", "text", name_256.c_str(), page},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(library().write(c.text, c.name, c.size, 0), -1) << c.what;
    }
    expect_gone(valid);
    expect_gone(name_256);
}

TEST_F(Exchange, NameOf255BytesIsAccepted) {
    std::string name = unique_name("long");
    name.resize(255, 'z');
    EXPECT_EQ(write_here("at the limit", name), 0);
    expect_text(name, "at the limit");
}

TEST_F(Exchange, ReadRefusesWhatItCannotRead) {
    std::string unknown = unique_name("nobody-holds-this");
    expect_gone(unknown);
    // mmfread does not check the length of a name; nobody can hold this one.
    expect_gone(std::string(300, 'q'));

    std::string held = unique_name("held");
    ASSERT_EQ(write_here("held text", held), 0);
    char buffer[16];
    EXPECT_EQ(library().read(nullptr, held.c_str(), 0, 0), -1);
    EXPECT_EQ(library().read(buffer, nullptr, 0, 0), -1);
}

TEST_F(Exchange, ReservedArgumentsAreNeverRead) {
    std::string name = unique_name("reserved");
    EXPECT_EQ(library().write("one", name.c_str(), page, INT_MIN), 0);
    EXPECT_EQ(library().write("two", name.c_str(), page, -1), 0);
    char buffer[16] = {};
    EXPECT_EQ(library().read(buffer, name.c_str(), -1, 0x5a5a5a5a), 0);
    EXPECT_STREQ(buffer, "two");
    EXPECT_EQ(library().decon(-1, INT_MAX, INT_MIN, 12345), 0);
    expect_gone(name);
}

TEST_F(Exchange, RegionOfSizeZeroCannotBeCreated) {
    std::string name = unique_name("size-zero");
    EXPECT_EQ(write_here("text", name, 0), -2);
    expect_gone(name);
}

// A region holds a text of its creator's size less one, and whatever else
// the whole pages it takes up have room for.
TEST_F(Exchange, CapacityIsTheCreatorsSizeAndTheMarkRoundedUpToWholePages) {
    struct Case {
        int size;
        int capacity;
    } cases[] = {{1, page - change_mark},
                 {page - change_mark, page - change_mark},
                 {page - change_mark + 1, 2 * page - change_mark},
                 {page, 2 * page - change_mark},
                 {100000, 25 * page - change_mark}};
    for (const Case& c : cases) {
        ASSERT_EQ(c.capacity, capacity_for(c.size));
        SCOPED_TRACE("size " + std::to_string(c.size));
        std::string fits(c.capacity - 1, 'f');
        std::string too_long(c.capacity, 't');

        std::string name = unique_name("fits");
        EXPECT_EQ(write_here(fits, name, c.size), 0);
        expect_text(name, fits);
        // Refused on the registered region: its text stays as it was.
        EXPECT_EQ(write_here(too_long, name, c.size), -4);
        expect_text(name, fits);

        // Refused on a new name: the region just created for it is gone again.
        std::string refused = unique_name("does-not-fit");
        EXPECT_EQ(write_here(too_long, refused, c.size), -4);
        expect_gone(refused);
    }
}

TEST_F(Exchange, LaterWritesKeepTheSizeOfTheFirst) {
    std::string name = unique_name("first-size");
    ASSERT_EQ(write_here("small", name, page), 0);
    EXPECT_EQ(write_here(std::string(capacity_for(page), 'x'), name, 1 << 20), -4);
    expect_text(name, "small");
    EXPECT_EQ(write_here(std::string(capacity_for(page) - 1, 'y'), name, 1), 0);
    expect_text(name, std::string(capacity_for(page) - 1, 'y'));
}

TEST_F(Exchange, NamesThatDifferOnlyInCaseAreTwoRegions) {
    std::string name = unique_name("Case");
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    ASSERT_NE(name, lower);
    EXPECT_EQ(write_here("upper", name), 0);
    EXPECT_EQ(write_here("lower", lower), 0);
    expect_text(name, "upper");
    expect_text(lower, "lower");
}

TEST_F(Exchange, TableHolds256NamesAndRefusesEveryWriteWhenFull) {
    std::vector<std::string> names = fill_table(table_size);

    std::string extra = unique_name("257th");
    EXPECT_EQ(write_here("no room", extra), -1);
    expect_gone(extra);
    // Full means full, also for a name that is registered.
    EXPECT_EQ(write_here("changed", names[7]), -1);
    expect_text(names[7], "text 7");

    EXPECT_EQ(library().decon(0, 0, 0, 0), 0);
    for (const std::string& name : names) expect_gone(name);

    // The table fills again after mmfdecon, with regions created afresh.
    for (const std::string& name : names) EXPECT_EQ(write_here("again", name), 0);
    expect_text(names[255], "again");
    EXPECT_EQ(write_here("no room", extra), -1);
}

TEST_F(Exchange, FailedWritesTakeNoTableSlot) {
    fill_table(table_size - 1);
    EXPECT_EQ(write_here("", unique_name("empty-text")), -1);
    EXPECT_EQ(write_here("text", unique_name("size-zero"), 0), -2);
    EXPECT_EQ(write_here(std::string(capacity_for(page), 'x'), unique_name("too-long")), -4);

    std::string last = unique_name("last-slot");
    EXPECT_EQ(write_here("last", last), 0);
    expect_text(last, "last");
    EXPECT_EQ(write_here("no room", unique_name("one-too-many")), -1);
}

TEST_F(Exchange, DeconOnAnEmptyTableIsHarmless) {
    EXPECT_EQ(library().decon(0, 0, 0, 0), 0);
    EXPECT_EQ(library().decon(0, 0, 0, 0), 0);
    std::string name = unique_name("after-decon");
    EXPECT_EQ(write_here("still works", name), 0);
    expect_text(name, "still works");
}

// Between real processes.

TEST(BetweenProcesses, TextPassesBothWaysAndUpdatesAreSeen) {
    std::string name = unique_name("exchange");
    Child writer;
    ASSERT_EQ(writer.write(name, "hello from the child", page), 0);
    expect_text(name, "hello from the child");

    ASSERT_EQ(writer.write(name, "updated in place", page), 0);
    expect_text(name, "updated in place");

    std::string reply = unique_name("reply");
    ASSERT_EQ(write_here("hello from the parent", reply), 0);
    Child::ReadResult got = writer.read(reply);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.text, "hello from the parent");
    library().decon(0, 0, 0, 0);

    // Reading held nothing: once the writer lets go, the region is gone.
    EXPECT_EQ(writer.decon(), 0);
    expect_gone(name);
    EXPECT_EQ(writer.read(reply).result, -1);
}

TEST(BetweenProcesses, RegionVanishesWhenItsWriterExitsWithoutDecon) {
    std::string name = unique_name("exit");
    Child writer;
    ASSERT_EQ(writer.write(name, "short-lived", page), 0);
    expect_text(name, "short-lived");
    writer.exit_without_decon();
    expect_gone(name);

    // The name is free again: a new region is created at the new size.
    std::string larger(page + 100, 'L');
    EXPECT_EQ(write_here(larger, name, 2 * page), 0);
    expect_text(name, larger);
    library().decon(0, 0, 0, 0);
}

TEST(BetweenProcesses, UnloadingTheLibraryKeepsItsRegions) {
    std::string name = unique_name("unload");
    Child writer;
    ASSERT_EQ(writer.write(name, "outlives the library", page), 0);
    writer.unload_library();
    expect_text(name, "outlives the library");
    writer.exit_without_decon();
    expect_gone(name);
}

TEST(BetweenProcesses, SecondWriterJoinsTheRegionAtItsExistingSize) {
    std::string name = unique_name("join");
    Child creator;
    ASSERT_EQ(creator.write(name, "from the creator", page), 0);

    EXPECT_EQ(write_here(std::string(capacity_for(page), 'x'), name, 1 << 20), -4);
    EXPECT_EQ(creator.read(name).text, "from the creator");

    ASSERT_EQ(write_here("from the joiner", name, 1 << 20), 0);
    EXPECT_EQ(creator.read(name).text, "from the joiner");

    // Both hold it now: it outlives either one letting go.
    EXPECT_EQ(creator.decon(), 0);
    expect_text(name, "from the joiner");
    library().decon(0, 0, 0, 0);
    expect_gone(name);
}

// Regions of every size, and more of them than a process keeps mapped
// between calls, all carry each update to another process, and all go with
// mmfdecon.
TEST(BetweenProcesses, UpdatesOfManyRegionsOfEverySizeReachOtherProcesses) {
    struct Sizes {
        int size;
        int count;
    } const groups[] = {{page, 4}, {(1 << 20) - 8, 40}, {(1 << 20) + page, 3}};
    std::vector<std::string> names;
    for (const Sizes& group : groups) {
        for (int i = 0; i < group.count; ++i) {
            names.push_back(unique_name("sized-" + std::to_string(group.size) + "-" + std::to_string(i)));
            ASSERT_EQ(write_here("first of " + names.back(), names.back(), group.size), 0);
        }
    }
    Child reader;
    for (int round = 0; round < 2; ++round) {
        for (const std::string& name : names) {
            std::string text = "update " + std::to_string(round) + " of " + name;
            ASSERT_EQ(write_here(text, name), 0);
            EXPECT_EQ(reader.read(name).text, text);
        }
    }
    library().decon(0, 0, 0, 0);
    for (const std::string& name : names) EXPECT_EQ(reader.read(name).result, -1) << name;
}

TEST(BetweenProcesses, AnotherHoldersEntryKeepsRegionAliveAfterCreatorIsKilled) {
    std::string name = unique_name("killed");
    Child creator;
    Child holder;
    ASSERT_EQ(creator.write(name, "created", page), 0);
    ASSERT_EQ(holder.write(name, "held by the second", page), 0);

    creator.kill();
    expect_text(name, "held by the second");
    holder.kill();
    expect_gone(name);
}

TEST(BetweenProcesses, ChildProcessesInheritNoHold) {
    std::string name = unique_name("not-inherited");
    ASSERT_EQ(write_here("held by the parent alone", name), 0);
    Child child;  // started while this process holds the region
    EXPECT_EQ(child.read(name).text, "held by the parent alone");
    library().decon(0, 0, 0, 0);
    EXPECT_EQ(child.read(name).result, -1);
}

}  // namespace
