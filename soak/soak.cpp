// The kill soak's workers and supervisor (see soak.h).
//
//   kestrum_soak OPERATIONS [PROCESSES]   runs the soak and prints what it saw
//   kestrum_soak --worker BLOCK SEED      one worker (started by the soak)
//
// Checks, throughout: every text read is whole and was begun by some write
// of that name; a worker that holds a region reads its own last write or one
// that did not end before it began; no call takes longer than
// longest_call_allowed_ms of its own time (not counting its waits for a
// processor), and the soak as a whole keeps moving. At the end,
// with every worker gone: no region of the soak's names is left.

#include "soak.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace soak {

std::string name_of(unsigned supervisor, int index) {
    return "kestrum-soak-" + std::to_string(supervisor) + "-" + std::to_string(index);
}

std::string text_of(std::uint64_t stamp) {
    std::string text = "stamp " + std::to_string(stamp) + ":";
    std::uint64_t state = stamp * 6364136223846793005ull + 1442695040888963407ull;
    std::size_t length = 1 + static_cast<std::size_t>((state >> 33) % 3000);
    for (std::size_t i = 0; i < length; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        text += static_cast<char>('!' + (state >> 58));
    }
    return text;
}

namespace {

void note_fault(Shared& shared, const std::string& what) {
    shared.faults.fetch_add(1);
    int nobody = 0;
    if (shared.fault_noted.compare_exchange_strong(nobody, 1)) {
        std::snprintf(shared.first_fault, sizeof shared.first_fault, "%s", what.c_str());
    }
}

// The stamp of a text as text_of made it, or none.
bool stamp_of(const char* text, std::uint64_t& stamp) {
    return std::sscanf(text, "stamp %" SCNu64 ":", &stamp) == 1;
}

class Worker {
public:
    Worker(Shared& shared, const Calls& calls, std::uint64_t seed)
        : shared_(shared), calls_(calls), random_(seed), buffer_(8192) {
        for (int i = 0; i < name_count; ++i) names_.push_back(name_of(shared.supervisor, i));
    }

    int run() {
        while (shared_.operations_claimed.fetch_add(1) < shared_.operations) {
            int name = static_cast<int>(random_() % name_count);
            unsigned pick = random_() % 100;
            if (pick < 40) {
                write(name);
            } else if (pick < 90) {
                read(name);
            } else if (pick < 96) {
                timed([&] { calls_.decon(0, 0, 0, 0); });
                shared_.decons.fetch_add(1);
                for (std::uint64_t& own : own_stamp_) own = 0;
            } else {
                shared_.exits.fetch_add(1);
                // Ends with or without giving the regions up.
                if (pick < 98) calls_.decon(0, 0, 0, 0);
                return 0;
            }
        }
        calls_.decon(0, 0, 0, 0);
        return 0;
    }

private:
    template <typename Call>
    void timed(Call call) {
        // The wait is read before the clock at the start and after it at the
        // end, so that a preemption in between shortens the time, never
        // lengthens it.
        std::uint64_t waited = platform::waited_for_processor_us();
        std::uint64_t start = platform::microseconds_now();
        call();
        std::uint64_t end = platform::microseconds_now();
        waited = platform::waited_for_processor_us() - waited;
        std::uint64_t took = end - start > waited ? end - start - waited : 0;
        std::uint64_t longest = shared_.longest_call_us.load();
        while (took > longest && !shared_.longest_call_us.compare_exchange_weak(longest, took)) {
        }
        if (took > longest_call_allowed_ms * 1000) note_fault(shared_, "a call took " + std::to_string(took) + " us");
    }

    void write(int name) {
        std::uint64_t stamp = shared_.clock.fetch_add(1) + 1;
        if (stamp >= max_stamps) {
            note_fault(shared_, "the soak ran out of stamps");
            return;
        }
        Stamp& record = shared_.stamps[stamp];
        record.name.store(static_cast<std::uint32_t>(name));
        record.begun.store(1);
        std::string text = text_of(stamp);
        int result = 0;
        timed([&] { result = calls_.write(text.c_str(), names_[name].c_str(), region_size, 0); });
        shared_.writes.fetch_add(1);
        if (result == -5) {
            shared_.busy.fetch_add(1);
            return;
        }
        if (result != 0) {
            note_fault(shared_, "a write returned " + std::to_string(result));
            return;
        }
        record.ended.store(shared_.clock.fetch_add(1) + 1);
        own_stamp_[name] = stamp;
    }

    // Reads `name`, returns the call's result, and checks the text it
    // returned; `stamp` is the text's, or 0 for none or the empty text.
    int read_once(int name, std::uint64_t& stamp) {
        int result = 0;
        timed([&] { result = calls_.read(buffer_.data(), names_[name].c_str(), 0, 0); });
        shared_.reads.fetch_add(1);
        stamp = 0;
        if (result != 0) {
            if (result != -1) note_fault(shared_, "a read returned " + std::to_string(result));
            return result;
        }
        shared_.texts_read.fetch_add(1);
        const char* text = buffer_.data();
        // A region just created holds no text until its first write.
        if (text[0] == '\0') return result;
        if (!stamp_of(text, stamp) || stamp >= max_stamps || shared_.stamps[stamp].begun.load() == 0 ||
            shared_.stamps[stamp].name.load() != static_cast<std::uint32_t>(name)) {
            note_fault(shared_, "a read returned a text that no write of the name began");
        } else if (text_of(stamp) != text) {
            note_fault(shared_, "a read returned a text that is not whole: stamp " + std::to_string(stamp));
        }
        return result;
    }

    void read(int name) {
        std::uint64_t own = own_stamp_[name];
        std::uint64_t stamp = 0;
        int result = read_once(name, stamp);
        if (own == 0) return;
        // A holder's region is there; a read of it fails only while a writer
        // killed mid-write has left it half-written, until the next write,
        // which this worker then makes. Two such kills in a row are rare;
        // three are taken for a lost region.
        for (int mends = 0; result != 0 && mends < 3; ++mends) {
            shared_.held_reads_failed.fetch_add(1);
            write(name);
            own = own_stamp_[name];
            if (own == 0) return;
            result = read_once(name, stamp);
        }
        if (result != 0) {
            note_fault(shared_, "a worker could not read a region it holds");
            return;
        }
        if (stamp == 0) {
            note_fault(shared_, "a held region read back empty");
            return;
        }
        if (stamp == own) return;
        // A later write is one that did not end before this worker's began.
        std::uint64_t ended = shared_.stamps[stamp].ended.load();
        if (ended != 0 && ended < own) {
            note_fault(shared_, "a holder read an older text than its own last write");
        }
    }

    Shared& shared_;
    const Calls& calls_;
    std::mt19937_64 random_;
    std::vector<char> buffer_;
    std::vector<std::string> names_;
    std::uint64_t own_stamp_[name_count] = {};
};

int run_supervisor(std::uint64_t operations, int processes) {
    std::string block;
    Shared* shared = platform::make_shared_block(block);
    if (shared == nullptr) {
        std::fprintf(stderr, "cannot make the shared block\n");
        return 2;
    }
    shared->operations = operations;
    shared->supervisor = platform::this_process_id();
    std::mt19937_64 random(shared->supervisor);
    auto start = [&]() {
        // One worker in four uses the library build with fault points and
        // dies at one of them, at a random pass.
        bool faulty = platform::has_fault_points() && random() % 4 == 0;
        return platform::start_worker(block, random(), faulty, random());
    };
    std::vector<platform::Worker> workers;
    for (int i = 0; i < processes; ++i) workers.push_back(start());

    std::uint64_t kills = 0, started = static_cast<std::uint64_t>(processes), fault_point_deaths = 0;
    std::uint64_t began = platform::microseconds_now();
    std::uint64_t last_progress = began, last_claimed = 0;
    for (;;) {
        platform::sleep_ms(platform::pause_between_kills_ms() + static_cast<unsigned>(random() % 4));
        std::uint64_t claimed = shared->operations_claimed.load();
        bool done = claimed >= operations;
        std::uint64_t now = platform::microseconds_now();
        if (claimed != last_claimed) {
            last_claimed = claimed;
            last_progress = now;
        } else if (now - last_progress > 20 * 1000 * 1000) {
            note_fault(*shared, "the soak made no progress for 20 s");
            break;
        }
        if (!done) {
            platform::Worker& victim = workers[random() % workers.size()];
            kills += victim.process != 0;
            platform::kill_worker(victim);
        }
        bool all_ended = true;
        for (platform::Worker& worker : workers) {
            bool killed_itself = false;
            if (!platform::has_ended(worker, killed_itself)) {
                all_ended = false;
                continue;
            }
            fault_point_deaths += killed_itself;
            if (!done) {
                worker = start();
                ++started;
                all_ended = false;
            }
        }
        if (done && all_ended) break;
    }
    for (platform::Worker& worker : workers) {
        platform::kill_worker(worker);
        platform::wait_for(worker);
    }
    double seconds = static_cast<double>(platform::microseconds_now() - began) / 1e6;

    // Every worker is gone, so every region of the soak must be.
    Calls calls{};
    int regions_alive = 0;
    if (!platform::load_calls(false, calls)) {
        note_fault(*shared, "cannot load the library");
    } else {
        std::vector<char> buffer(8192);
        for (int i = 0; i < name_count; ++i) {
            regions_alive += calls.read(buffer.data(), name_of(shared->supervisor, i).c_str(), 0, 0) == 0;
        }
    }
    int files_left = platform::regions_left_behind(shared->supervisor);
    if (regions_alive != 0) note_fault(*shared, std::to_string(regions_alive) + " regions outlived every holder");
    if (files_left != 0) note_fault(*shared, std::to_string(files_left) + " region files were left behind");

    std::printf("soak: %" PRIu64 " operations by %d processes at a time in %.1f s\n", operations, processes, seconds);
    std::printf("soak: %" PRIu64 " writes (%" PRIu64 " busy), %" PRIu64 " reads (%" PRIu64 " returned a text), %" PRIu64
                " mmfdecon, %" PRIu64 " exits\n",
                shared->writes.load(), shared->busy.load(), shared->reads.load(), shared->texts_read.load(),
                shared->decons.load(), shared->exits.load());
    std::printf("soak: %" PRIu64 " processes started, %" PRIu64 " killed at random, %" PRIu64
                " killed themselves at a fault point\n",
                started, kills, fault_point_deaths);
    std::printf("soak: %" PRIu64 " reads by a holder found a text left half-written and mended it\n",
                shared->held_reads_failed.load());
    std::printf("soak: longest call %.1f ms; regions left alive %d, files left %d\n",
                static_cast<double>(shared->longest_call_us.load()) / 1000.0, regions_alive, files_left);
    std::uint64_t faults = shared->faults.load();
    if (faults != 0) std::printf("soak: %" PRIu64 " faults, the first: %s\n", faults, shared->first_fault);
    std::printf("soak: %s\n", faults == 0 ? "nothing lost, nothing left behind" : "FAILED");
    return faults == 0 ? 0 : 1;
}

}  // namespace

int run_worker(Shared& shared, const Calls& calls, std::uint64_t seed) { return Worker(shared, calls, seed).run(); }

}  // namespace soak

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--worker") == 0) {
        soak::Shared* shared = soak::platform::open_shared_block(argv[2]);
        soak::Calls calls{};
        if (shared == nullptr || !soak::platform::load_calls(std::strcmp(argv[4], "1") == 0, calls)) return 2;
        return soak::run_worker(*shared, calls, std::strtoull(argv[3], nullptr, 10));
    }
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: kestrum_soak OPERATIONS [PROCESSES]\n");
        return 2;
    }
    return soak::run_supervisor(std::strtoull(argv[1], nullptr, 10), argc == 3 ? std::atoi(argv[2]) : 16);
}
