// Every library call against the bare platform calls it stands on, measured
// in the same run: median nanoseconds per call over repetitions, and the
// ratio to the floor. "--quick" runs a few iterations only, to show that the
// benchmark still builds and runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "floor.h"
#include "kestrum.h"

#if defined(_WIN32)
#include <process.h>
#define current_pid _getpid
#else
#include <unistd.h>
#define current_pid getpid
#endif

namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;
const std::size_t text_sizes[] = {16, KiB, 64 * KiB};
// Holds the largest text with its terminator: 65537 of 131072 bytes.
constexpr std::size_t region_for_texts = 128 * KiB;

int repetitions = 7;
// The target length of one timed run; iterations_for turns it into a number of calls.
double seconds_per_repetition = 0.05;

// A figure is only worth printing for calls that succeed.
void expect_success(int result, const char* what) {
    if (result != 0) {
        std::fprintf(stderr, "%s failed with %d\n", what, result);
        std::exit(1);
    }
}

using Clock = std::chrono::steady_clock;

// Doubles the count until a trial run lasts a quarter of the target, then returns four times that
// count. At 100 ns a call and a target of 0.05 s, the trial has to last 12.5 ms: 131072 calls take
// 13.1 ms, and 524288 is returned, about 52 ms of work.
template <typename Call>
long iterations_for(Call& call) {
    long iterations = 1;
    for (;;) {
        auto start = Clock::now();
        for (long i = 0; i < iterations; ++i) call();
        double took = std::chrono::duration<double>(Clock::now() - start).count();
        // The cap ends the search for calls too short to fill the time; the result is then 4 *
        // 2^24 at most.
        if (took >= seconds_per_repetition / 4 || iterations >= (1L << 24)) return std::max(1L, iterations * 4);
        iterations *= 2;
    }
}

template <typename Call>
double ns_per_call(Call& call, long iterations) {
    auto start = Clock::now();
    for (long i = 0; i < iterations; ++i) call();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
}

// Takes its own copy, so sorting leaves the caller's samples in order. Seven values give the
// fourth smallest, an even number gives the upper of the middle two, and the list must not be
// empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The ratio is a median of its own and need not equal library / floor. Library times 10, 20, 30
// against floor times 10, 5, 20 give ratios 1, 4 and 1.5: the ratio is 1.5, although the medians
// are 20 and 10.
struct Figures {
    double library, floor, ratio;
};

// Runs the library's call and the floor's in alternate repetitions, so both
// see the same machine, and takes the medians of the times and of the
// ratios of each pair.
template <typename Library, typename Floor>
Figures compare(Library library, Floor floor) {
    // Each side gets its own count, so a fast and a slow call are timed for about the same span.
    // The trial runs also warm both sides up before the first sample.
    long library_iterations = iterations_for(library);
    long floor_iterations = iterations_for(floor);
    std::vector<double> library_ns, floor_ns, ratios;
    for (int r = 0; r < repetitions; ++r) {
        library_ns.push_back(ns_per_call(library, library_iterations));
        floor_ns.push_back(ns_per_call(floor, floor_iterations));
        // Dividing within a pair cancels a slowdown that hits both neighbouring runs.
        ratios.push_back(library_ns.back() / floor_ns.back());
    }
    return {median(library_ns), median(floor_ns), median(ratios)};
}

// Times a call on its own, outside the alternating pairs, so its result comes without a ratio.
template <typename Call>
double median_ns(Call call) {
    long iterations = iterations_for(call);
    std::vector<double> samples;
    for (int r = 0; r < repetitions; ++r) samples.push_back(ns_per_call(call, iterations));
    return median(samples);
}

// The process id keeps the names of two benchmark runs on one machine apart.
std::string name_of(const std::string& tag) {
    return "kestrum-bench-" + std::to_string(current_pid()) + "-" + tag;
}

// Whole units only, as the division drops the rest: 65536 gives "64 KiB", but 1536 would give "1
// KiB".
std::string size_label(std::size_t bytes) {
    if (bytes >= MiB) return std::to_string(bytes / MiB) + " MiB";
    if (bytes >= KiB) return std::to_string(bytes / KiB) + " KiB";
    return std::to_string(bytes) + " B";
}

// A boost of 0 means that nothing was measured, and the column is left out.
void row(const char* what, std::size_t text, std::size_t region, Figures figures, double boost = 0) {
    std::printf("%-26s %8s %8s %12.0f %12.0f %7.2fx", what, size_label(text).c_str(), size_label(region).c_str(),
                figures.library, figures.floor, figures.ratio);
    if (boost > 0) std::printf(" %12.0f", boost);
    std::printf("\n");
    // Shows each row as soon as it is measured, even when the output goes to a pipe or a file.
    std::fflush(stdout);
}

std::string text_of(std::size_t length) { return std::string(length, 't'); }

// A region made with the platform's own calls, for the floor to work on.
struct FloorRegion {
    FloorRegion(const std::string& tag, std::size_t region_size)
        : name(name_of(tag)), size(region_size), held(floor_calls::create(name.c_str(), size)) {}
    // Closing alone would leave a POSIX object behind under its name, so the name is removed as
    // well.
    ~FloorRegion() {
        floor_calls::close(held);
        floor_calls::remove(name.c_str());
    }
    // The order of these members matters: they are initialized as declared, and held is created
    // from name and size.
    std::string name;
    std::size_t size;
    std::uintptr_t held;
};

// An update of a registered name, after `others` names registered before it
// (which the table search passes first).
void bench_update(const char* what, int others) {
    for (std::size_t length : text_sizes) {
        std::string text = text_of(length);
        for (int i = 0; i < others; ++i) {
            // These go in first, so that the search has to pass them before it reaches the
            // measured name.
            expect_success(mmfwrite("x", name_of("table" + std::to_string(i)).c_str(), 4096, 0), "mmfwrite");
        }
        std::string name = name_of("update");
        expect_success(mmfwrite(text.c_str(), name.c_str(), region_for_texts, 0), "mmfwrite");
        // A size of 0 works only for a name that is already held. The timed calls ignore their
        // results, so the same call is checked once here.
        expect_success(mmfwrite(text.c_str(), name.c_str(), 0, 0), "mmfwrite, registered");
        FloorRegion floor("update-floor", region_for_texts);
        // The library measures the text itself, while the floor is told to copy length + 1 bytes,
        // terminator included: 17 for a text of 16.
        Figures figures = compare([&] { mmfwrite(text.c_str(), name.c_str(), 0, 0); },
                                  [&] { floor_calls::update(floor.held, floor.size, text.c_str(), length + 1); });
        double boost = 0;
        // Boost's update never goes through the library's table, so the number of names in it has
        // no bearing, and one measurement without other names is enough.
        if (floor_calls::with_boost() && others == 0) {
            boost = median_ns([&] { floor_calls::boost_update(floor.name.c_str(), text.c_str(), length + 1); });
        }
        // Gives up all registered names, so that the next length starts with an empty table.
        mmfdecon(0, 0, 0, 0);
        row(what, length, region_for_texts, figures, boost);
    }
}

// Text and region sizes vary separately, which lets the rows show what a larger mapping costs when
// the copied text stays the same.
void bench_read(std::size_t length, std::size_t region) {
    std::string text = text_of(length);
    std::vector<char> buffer(length + 1);
    std::string name = name_of("read");
    expect_success(mmfwrite(text.c_str(), name.c_str(), static_cast<int>(region), 0), "mmfwrite");
    expect_success(mmfread(buffer.data(), name.c_str(), 0, 0), "mmfread");
    FloorRegion floor("read-floor", region);
    // Puts the same text into the floor's region, so both sides copy the same bytes.
    floor_calls::update(floor.held, region, text.c_str(), length + 1);
    // The name stays held from the write above, so the library's side times reads of a held
    // region, while the floor's side opens its object by name in each call.
    Figures figures = compare([&] { mmfread(buffer.data(), name.c_str(), 0, 0); },
                              [&] { floor_calls::read(floor.name.c_str(), region, buffer.data(), length + 1); });
    double boost = 0;
    if (floor_calls::with_boost()) {
        boost = median_ns([&] { floor_calls::boost_read(floor.name.c_str(), buffer.data(), length + 1); });
    }
    mmfdecon(0, 0, 0, 0);
    row("mmfread, held", length, region, figures, boost);
}

void bench_create_and_decon() {
    for (std::size_t length : text_sizes) {
        std::string text = text_of(length);
        std::string name = name_of("create");
        expect_success(mmfwrite(text.c_str(), name.c_str(), region_for_texts, 0), "mmfwrite, new");
        // The checked write must not stay registered, or the first timed write would find its name
        // held instead of making a region.
        mmfdecon(0, 0, 0, 0);
        std::string floor_name = name_of("create-floor");
        // One iteration is a full cycle on both sides, so the figures stand for creating, writing
        // and giving up together, not for a single call.
        Figures figures = compare(
            [&] {
                mmfwrite(text.c_str(), name.c_str(), region_for_texts, 0);
                mmfdecon(0, 0, 0, 0);
            },
            [&] { floor_calls::create_write_close(floor_name.c_str(), region_for_texts, text.c_str(), length + 1); });
        row("mmfwrite new + mmfdecon", length, region_for_texts, figures);
    }
}

void bench_memcpy() {
    for (std::size_t length : text_sizes) {
        std::string text = text_of(length);
        std::vector<char> to(length + 1);
        // Reading a byte of the copy into a volatile keeps the compiler from dropping a memcpy
        // whose result is otherwise unused. The index length / 2 is within the length + 1 bytes
        // for any length.
        volatile char sink = 0;
        double copy = median_ns([&] {
            std::memcpy(to.data(), text.c_str(), length + 1);
            sink = sink + to[length / 2];
        });
        // Has no floor to compare with: the time stands in the library's column and the region is
        // left blank.
        std::printf("%-26s %8s %8s %12.0f\n", "memcpy of the text", size_label(length).c_str(), "", copy);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Looks at the first argument only. With one repetition each median is simply that sample.
    if (argc > 1 && std::strcmp(argv[1], "--quick") == 0) {
        repetitions = 1;
        seconds_per_repetition = 0.001;
    }
    // Has to come before any timing, so that the thread does not move between CPUs while two sides
    // are compared.
    floor_calls::pin_to_one_cpu();
    std::printf("%s\n", floor_calls::description());
    std::printf("median of %d repetitions, ns per call\n\n", repetitions);
    std::printf("%-26s %8s %8s %12s %12s %8s%s\n", "case", "text", "region", "library ns", "floor ns", "ratio",
                floor_calls::with_boost() ? "     boost ns" : "");
    bench_update("mmfwrite, registered", 0);
    // The first three reads keep the text at 16 bytes and grow the region; the next two keep the
    // region and grow the text.
    bench_read(16, 4 * KiB);
    bench_read(16, MiB);
    bench_read(16, 64 * MiB);
    bench_read(KiB, region_for_texts);
    bench_read(64 * KiB, region_for_texts);
    bench_create_and_decon();
    // A full table refuses every write: the longest search that succeeds
    // passes 254 names to reach the 255th.
    bench_update("mmfwrite, 255th of 255", 254);
    bench_memcpy();
    return 0;
}
