// Times the cases with Google Benchmark. Each repetition of a case is
// registered as its own benchmark, library, floor and Boost in turn, so that
// the sides of one repetition run next to each other and see the same
// machine; a case's repetitions follow one another, as in the own harness,
// so that what runs beside a case is made once for all of them. "--quick"
// runs a few iterations only, to show that the benchmark still builds and
// runs; Google Benchmark's own flags work as usual.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cases.h"
#include "floor.h"

namespace {

struct Slot {
    std::size_t case_index;
    bench::Side side;
};

// Collects each benchmark's time per call, and prints the table at the end.
class TableReporter : public benchmark::BenchmarkReporter {
public:
    TableReporter(const std::vector<bench::Case>& cases, std::map<std::string, Slot> slots, int repetitions)
        : cases_(cases), slots_(std::move(slots)), samples_(cases.size()), repetitions_(repetitions) {}

    bool ReportContext(const Context& context) override {
        char machine[64];
        std::snprintf(machine, sizeof machine, " on %d CPUs at %.0f MHz", context.cpu_info.num_cpus,
                      context.cpu_info.cycles_per_second / 1e6);
        bench::print_heading(std::string("Google Benchmark") + machine, repetitions_);
        return true;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto slot = slots_.find(run.run_name.function_name);
            if (slot == slots_.end() || run.error_occurred) continue;
            samples_[slot->second.case_index].ns[slot->second.side].push_back(run.GetAdjustedRealTime());
        }
    }

    void Finalize() override {
        for (std::size_t i = 0; i < cases_.size(); ++i) bench::print_row(cases_[i], samples_[i]);
    }

private:
    const std::vector<bench::Case>& cases_;
    std::map<std::string, Slot> slots_;
    std::vector<bench::Samples> samples_;
    int repetitions_;
};

}  // namespace

int main(int argc, char** argv) {
    if (bench::is_helper(argc, argv)) return bench::run_helper(argv);
    std::vector<char*> arguments(argv, argv + argc);
    auto quick_flag = std::find_if(arguments.begin(), arguments.end(),
                                   [](const char* argument) { return std::strcmp(argument, "--quick") == 0; });
    bool quick = quick_flag != arguments.end();
    if (quick) arguments.erase(quick_flag);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    const int repetitions = quick ? 1 : 9;
    const double seconds_per_repetition = quick ? 0.001 : 0.05;

    std::vector<bench::Case> cases = bench::all_cases();
    // The surroundings of the case whose benchmark runs: made when its first
    // benchmark starts, and gone when one of another case starts.
    std::unique_ptr<bench::Surroundings> surroundings;
    std::size_t surrounded_case = cases.size();
    auto surround = [&](std::size_t c) {
        if (c == surrounded_case) return;
        surroundings.reset();
        surrounded_case = c;
        if (cases[c].surroundings) surroundings = cases[c].surroundings();
    };
    std::map<std::string, Slot> slots;
    for (std::size_t c = 0; c < cases.size(); ++c) {
        for (int repetition = 0; repetition < repetitions; ++repetition) {
            for (int side = 0; side < bench::side_count; ++side) {
                const bench::MakeWork& make = cases[c].sides[side];
                if (!make) continue;
                std::string name = std::to_string(c) + "/" + bench::side_names[side] + "/" + std::to_string(repetition);
                slots[name] = {c, static_cast<bench::Side>(side)};
                benchmark::RegisterBenchmark(name.c_str(),
                                             [make, c, &surround](benchmark::State& state) {
                                                 surround(c);
                                                 std::unique_ptr<bench::Work> work = make();
                                                 for (auto _ : state) work->run();
                                             })
                    ->UseRealTime()
                    ->Unit(benchmark::kNanosecond)
                    ->MinTime(seconds_per_repetition);
            }
        }
    }

    floor_calls::pin_to_one_cpu();
    TableReporter table(cases, std::move(slots), repetitions);
    benchmark::RunSpecifiedBenchmarks(&table);
    surroundings.reset();
    benchmark::Shutdown();
    return 0;
}
