// The benchmark's cases, written once against the public header: each is a
// library call and the same work done with the bare platform calls (and,
// where it is built, with Boost.Interprocess). A driver per build times them:
// Google Benchmark natively, a small harness of the same shape elsewhere.
#ifndef KESTRUM_BENCH_CASES_H
#define KESTRUM_BENCH_CASES_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// Work timed in a loop. The constructor makes what it needs and the
// destructor takes it away, so no case leaves anything behind for the next.
class Work {
public:
    virtual ~Work() = default;
    virtual void run() = 0;
};
using MakeWork = std::function<std::unique_ptr<Work>()>;

// What runs beside a case's work on every side, such as other processes
// holding regions: made before the case is timed and gone before another
// case is, and left running from one repetition of the case to the next
// where a driver runs them one after the other.
class Surroundings {
public:
    virtual ~Surroundings() = default;
};
using MakeSurroundings = std::function<std::unique_ptr<Surroundings>()>;

enum Side { library_side, floor_side, boost_side, side_count };
extern const char* const side_names[side_count];

struct Case {
    std::string what;
    std::size_t text_size;
    std::size_t region_size;  // 0 where no region is involved
    MakeWork sides[side_count];  // the boost side is empty where Boost is not built
    MakeSurroundings surroundings;  // empty where the case runs alone
};

std::vector<Case> all_cases();

// The cases beside other processes start this program again in a helper's
// role, `--writer NAME LENGTH library|floor`, `--reader NAME LENGTH
// library|floor MARK` or `--holder PREFIX`.
bool is_helper(int argc, char** argv);
// Plays the helper's role until standard input closes and returns the exit
// status. A writer rewrites the region NAME, which the benchmark holds, as
// fast as it can with a text of LENGTH letters, through mmfwrite or through
// the floor's bare update. A reader reads NAME in a loop with no pause, as
// the writer writes it. A holder writes 250 names PREFIX0 to PREFIX249
// with mmfwrite, in that order, and holds their regions.
int run_helper(char** argv);

// Nanoseconds per call of each side, one figure per repetition, where the
// repetitions of the sides ran in turns.
struct Samples {
    std::vector<double> ns[side_count];
};

// What the build's floor is made of, what timed it, and how many repetitions
// make a row. Every line starts with the build's name, so that the tables of
// both builds can be put together.
void print_heading(const std::string& timed_by, int repetitions);
// Medians of each side, and the median of the ratios of library to floor
// over the repetitions.
void print_row(const Case& measured, const Samples& samples);

}  // namespace bench

#endif
