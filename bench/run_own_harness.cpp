// Times the cases where Google Benchmark is not built: for each case, the
// sides run in turns, repetition by repetition, each for about the same time.
// "--quick" runs a few iterations only, to show that the benchmark still
// builds and runs.

#include <chrono>
#include <cstring>
#include <memory>

#include "cases.h"
#include "floor.h"

namespace {

using Clock = std::chrono::steady_clock;

double ns_per_call(bench::Work& work, long iterations) {
    auto start = Clock::now();
    for (long i = 0; i < iterations; ++i) work.run();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
}

// Enough iterations to fill `seconds`, found by doubling.
long iterations_for(bench::Work& work, double seconds) {
    for (long iterations = 1;; iterations *= 2) {
        double took = ns_per_call(work, iterations) * iterations / 1e9;
        if (took >= seconds / 4 || iterations >= (1L << 24)) return iterations * 4;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::is_helper(argc, argv)) return bench::run_helper(argv);
    bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int repetitions = quick ? 1 : 9;
    const double seconds_per_repetition = quick ? 0.001 : 0.05;

    floor_calls::pin_to_one_cpu();
    bench::print_heading("the benchmark's own harness", repetitions);
    for (const bench::Case& measured : bench::all_cases()) {
        // Made once for all the case's repetitions, and gone before the next case.
        std::unique_ptr<bench::Surroundings> surroundings = measured.surroundings ? measured.surroundings() : nullptr;
        long iterations[bench::side_count] = {};
        bench::Samples samples;
        for (int repetition = 0; repetition < repetitions; ++repetition) {
            for (int side = 0; side < bench::side_count; ++side) {
                if (!measured.sides[side]) continue;
                // A side's work exists only while that side is timed, as
                // under Google Benchmark, so that what it runs beside the
                // timed calls, such as a writer process, never runs while
                // another side is timed.
                std::unique_ptr<bench::Work> work = measured.sides[side]();
                if (repetition == 0) iterations[side] = iterations_for(*work, seconds_per_repetition);
                samples.ns[side].push_back(ns_per_call(*work, iterations[side]));
            }
        }
        bench::print_row(measured, samples);
    }
    return 0;
}
