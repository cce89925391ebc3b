#include "cases.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "floor.h"
#include "kestrum.h"
#include "find_zero.h"
#include "other_process.h"

#if KESTRUM_BENCH_WITH_BOOST
#include "boost_calls.h"
#endif

#if defined(_WIN32)
#include <process.h>
#define current_pid _getpid
#else
#include <unistd.h>
#define current_pid getpid
#endif

namespace bench {

const char* const side_names[side_count] = {"library", "floor", "boost"};

#if defined(_WIN32)
const char build_name[] = "win32";
#else
const char build_name[] = "native";
#endif

namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;
const std::size_t text_sizes[] = {16, KiB, 64 * KiB};
constexpr std::size_t region_for_texts = 128 * KiB;

// A figure is only worth printing for calls that succeed.
void expect_success(int result, const char* what) {
    if (result != 0) {
        std::fprintf(stderr, "%s failed with %d\n", what, result);
        std::exit(1);
    }
}

// Makes the compiler assume that `bytes` are read, so that no copy into them
// is optimised away.
void keep(const void* bytes) { asm volatile("" : : "r"(bytes) : "memory"); }

std::string name_of(const std::string& tag) {
    return "kestrum-bench-" + std::to_string(current_pid()) + "-" + tag;
}

std::string text_of(std::size_t length) { return std::string(length, 't'); }

// The writer process writes texts of its own letter, so that a read tells
// when it has begun.
constexpr char writer_letter = 'w';
const char library_writer[] = "library";
const char floor_writer[] = "floor";

template <typename Made, typename... Arguments>
MakeWork make(Arguments... arguments) {
    return [=] { return std::unique_ptr<Work>(new Made(arguments...)); };
}

// Waits until `ready()`, for at most 30 s; a case that cannot start says
// what it waited for and ends the benchmark.
template <typename Ready>
void wait_until(Ready ready, const std::string& what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "%s never happened\n", what.c_str());
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// An update of a registered name, after `others` names registered before it,
// which the table search passes first.
class LibraryUpdate : public Work {
public:
    LibraryUpdate(std::size_t length, int others) : text_(text_of(length)), name_(name_of("update")) {
        for (int i = 0; i < others; ++i) {
            expect_success(mmfwrite("x", name_of("table" + std::to_string(i)).c_str(), 4096, 0), "mmfwrite");
        }
        expect_success(mmfwrite(text_.c_str(), name_.c_str(), region_for_texts, 0), "mmfwrite");
    }
    ~LibraryUpdate() override { mmfdecon(0, 0, 0, 0); }
    void run() override { mmfwrite(text_.c_str(), name_.c_str(), 0, 0); }

protected:
    const std::string& name() const { return name_; }

private:
    std::string text_, name_;
};

// A region made and held with the platform's own calls.
class FloorRegion {
public:
    FloorRegion(const char* tag, std::size_t size, const std::string& text)
        : name_(name_of(tag)), size_(size), held_(floor_calls::create(name_.c_str(), size)) {
        if (held_ == 0) expect_success(-1, "creating the floor's region");
        floor_calls::update(held_, size_, text.c_str(), text.size() + 1);
    }
    ~FloorRegion() { floor_calls::close(name_.c_str(), held_); }
    FloorRegion(const FloorRegion&) = delete;
    FloorRegion& operator=(const FloorRegion&) = delete;

    const std::string& name() const { return name_; }
    std::size_t size() const { return size_; }
    std::uintptr_t held() const { return held_; }

private:
    std::string name_;
    std::size_t size_;
    std::uintptr_t held_;
};

class FloorUpdate : public Work {
public:
    explicit FloorUpdate(std::size_t length) : text_(text_of(length)), region_("update-floor", region_for_texts, text_) {}
    void run() override { floor_calls::update(region_.held(), region_.size(), text_.c_str(), text_.size() + 1); }

protected:
    const FloorRegion& region() const { return region_; }

private:
    std::string text_;
    FloorRegion region_;
};

class LibraryRead : public Work {
public:
    LibraryRead(std::size_t length, std::size_t region) : buffer_(length + 1), name_(name_of("read")) {
        expect_success(mmfwrite(text_of(length).c_str(), name_.c_str(), static_cast<int>(region), 0), "mmfwrite");
        expect_success(mmfread(buffer_.data(), name_.c_str(), 0, 0), "mmfread");
    }
    ~LibraryRead() override { mmfdecon(0, 0, 0, 0); }
    void run() override { mmfread(buffer_.data(), name_.c_str(), 0, 0); }

private:
    std::vector<char> buffer_;
    std::string name_;
};

class FloorRead : public Work {
public:
    FloorRead(std::size_t length, std::size_t region) : FloorRead("read-floor", length, region) {}
    void run() override {
        floor_calls::read(region_.name().c_str(), region_.size(), buffer_.data(), buffer_.size());
        keep(buffer_.data());
    }

protected:
    FloorRead(const char* name, std::size_t length, std::size_t region)
        : buffer_(length + 1), region_(name, region, text_of(length)) {}

    std::vector<char> buffer_;
    FloorRegion region_;
};

// The writer of `name`, rewriting it with texts of `length` letters through
// the library or through the floor's bare update (see run_writer). Returns
// once a read with `read_writers_text` shows that it writes, so that no read
// is timed before it does.
template <typename ReadWritersText>
void start_writer(std::optional<OtherProcess>& writer, const std::string& name, std::size_t length,
                  const char* through, ReadWritersText read_writers_text) {
    writer.emplace(std::vector<std::string>{"--writer", name, std::to_string(length), through});
    wait_until(read_writers_text, "a write by the writer process of " + name);
}

class LibraryReadWhileWritten : public Work {
public:
    explicit LibraryReadWhileWritten(std::size_t length) : buffer_(length + 1), name_(name_of("read-written")) {
        expect_success(mmfwrite(text_of(length).c_str(), name_.c_str(), region_for_texts, 0), "mmfwrite");
        start_writer(writer_, name_, length, library_writer, [this] {
            return mmfread(buffer_.data(), name_.c_str(), 0, 0) == 0 && buffer_[0] == writer_letter;
        });
    }
    ~LibraryReadWhileWritten() override {
        // The writer stops before the region is given up, as on the floor's side.
        writer_.reset();
        mmfdecon(0, 0, 0, 0);
    }
    void run() override { mmfread(buffer_.data(), name_.c_str(), 0, 0); }

private:
    std::vector<char> buffer_;
    std::string name_;
    std::optional<OtherProcess> writer_;
};

class FloorReadWhileWritten : public FloorRead {
public:
    explicit FloorReadWhileWritten(std::size_t length) : FloorRead("read-written-floor", length, region_for_texts) {
        start_writer(writer_, region_.name(), length, floor_writer, [this] {
            run();
            return buffer_[0] == writer_letter;
        });
    }

private:
    // Destroyed before the region of the base, so that the writer stops
    // before its region goes.
    std::optional<OtherProcess> writer_;
};

// What a reader process writes under its mark once it reads.
const char reading_mark[] = "reading";

// Processes beside a case that read a region in a loop with no pause, each
// through the library or through the floor's bare read (see run_reader).
// Ready once each has read the region, so that no write is timed before
// they all read: a reader says so by writing its own mark with mmfwrite.
class Readers {
public:
    Readers(int count, const std::string& name, std::size_t length, const char* through) {
        for (int i = 0; i < count; ++i) {
            const std::string mark = name + "-reading-" + std::to_string(i);
            readers_.push_back(std::make_unique<OtherProcess>(
                std::vector<std::string>{"--reader", name, std::to_string(length), through, mark}));
            char text[sizeof reading_mark];
            wait_until([&] { return mmfread(text, mark.c_str(), 0, 0) == 0; }, "a read by " + mark);
        }
    }

private:
    std::vector<std::unique_ptr<OtherProcess>> readers_;
};

// "mmfwrite, registered" while other processes read the name in a loop.
class LibraryUpdateWhileRead : public LibraryUpdate {
public:
    LibraryUpdateWhileRead(std::size_t length, int readers) : LibraryUpdate(length, 0) {
        readers_.emplace(readers, name(), length, library_writer);
    }
    ~LibraryUpdateWhileRead() override { readers_.reset(); }

private:
    std::optional<Readers> readers_;
};

class FloorUpdateWhileRead : public FloorUpdate {
public:
    FloorUpdateWhileRead(std::size_t length, int readers) : FloorUpdate(length) {
        readers_.emplace(readers, region().name(), length, floor_writer);
    }

private:
    // Destroyed before the region of the base, so that the readers stop
    // before their region goes.
    std::optional<Readers> readers_;
};

class LibraryCreate : public Work {
public:
    explicit LibraryCreate(std::size_t length) : text_(text_of(length)), name_(name_of("create")) {}
    void run() override {
        mmfwrite(text_.c_str(), name_.c_str(), region_for_texts, 0);
        mmfdecon(0, 0, 0, 0);
    }

private:
    std::string text_, name_;
};

class FloorCreate : public Work {
public:
    explicit FloorCreate(std::size_t length) : text_(text_of(length)), name_(name_of("create-floor")) {}
    void run() override {
        floor_calls::create_write_close(name_.c_str(), region_for_texts, text_.c_str(), text_.size() + 1);
    }

private:
    std::string text_, name_;
};

class FloorCreateReserved : public Work {
public:
    explicit FloorCreateReserved(std::size_t length) : text_(text_of(length)), name_(name_of("create-reserved-floor")) {}
    void run() override {
        floor_calls::create_reserve_write_close(name_.c_str(), region_for_texts, text_.c_str(), text_.size() + 1);
    }

private:
    std::string text_, name_;
};

// Other processes of this program holding regions of their own beside the
// timed calls (see run_holder). Ready once every region is written.
constexpr int holding_processes = 8;
constexpr int held_per_process = 250;
constexpr int held_region = 4096;
const char held_text[] = "held";

class HeldElsewhere : public Surroundings {
public:
    HeldElsewhere() {
        for (int i = 0; i < holding_processes; ++i) {
            const std::string prefix = name_of("held-" + std::to_string(i) + "-");
            holders_.push_back(std::make_unique<OtherProcess>(std::vector<std::string>{"--holder", prefix}));
            last_names_.push_back(prefix + std::to_string(held_per_process - 1));
        }
        // A holder writes its names in order, so its last name is read only
        // once all of its regions are there.
        char text[sizeof held_text];
        for (const std::string& name : last_names_) {
            wait_until([&] { return mmfread(text, name.c_str(), 0, 0) == 0; }, "the write of " + name);
        }
    }

private:
    std::vector<std::unique_ptr<OtherProcess>> holders_;
    std::vector<std::string> last_names_;
};

MakeSurroundings held_elsewhere() {
    return [] { return std::unique_ptr<Surroundings>(new HeldElsewhere); };
}

// Threads beside the measuring thread, off its CPU, each calling `update`
// with its own number, 0 to count - 1, over and over until this object goes.
// Ready once each has made its first call, so that no timed call runs
// before they all do.
class UpdatingThreads {
public:
    UpdatingThreads(int count, std::function<void(int)> update) : update_(std::move(update)) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, i] {
                floor_calls::keep_off_measuring_cpu();
                update_(i);
                ++started_;
                while (running_) update_(i);
            });
        }
        wait_until([&] { return started_ == count; }, "a first update by each of the updating threads");
    }
    ~UpdatingThreads() {
        running_ = false;
        for (std::thread& thread : threads_) thread.join();
    }
    UpdatingThreads(const UpdatingThreads&) = delete;
    UpdatingThreads& operator=(const UpdatingThreads&) = delete;

private:
    std::function<void(int)> update_;
    std::atomic<bool> running_{true};
    std::atomic<int> started_{0};
    std::vector<std::thread> threads_;
};

// The measuring thread is one of the threads that update their own names;
// the others are UpdatingThreads. What is timed is the measuring thread's
// calls, so a figure is the time of one call as one of these threads sees it.
constexpr int updating_threads = 8;

class LibraryUpdateAmongThreads : public Work {
public:
    explicit LibraryUpdateAmongThreads(std::size_t length) : text_(text_of(length)) {
        // The measuring thread's name is registered first, so that its table
        // search is the one of "mmfwrite, registered".
        for (int i = 0; i < updating_threads; ++i) {
            names_.push_back(name_of("threads-" + std::to_string(i)));
            expect_success(mmfwrite(text_.c_str(), names_.back().c_str(), region_for_texts, 0), "mmfwrite");
        }
        others_.emplace(updating_threads - 1, [this](int i) { update(names_[i + 1]); });
    }
    ~LibraryUpdateAmongThreads() override {
        others_.reset();
        mmfdecon(0, 0, 0, 0);
    }
    void run() override { update(names_[0]); }

private:
    void update(const std::string& name) { mmfwrite(text_.c_str(), name.c_str(), 0, 0); }

    std::string text_;
    std::vector<std::string> names_;
    std::optional<UpdatingThreads> others_;
};

class FloorUpdateAmongThreads : public Work {
public:
    explicit FloorUpdateAmongThreads(std::size_t length) : text_(text_of(length)) {
        for (int i = 0; i < updating_threads; ++i) {
            const std::string tag = "threads-floor-" + std::to_string(i);
            regions_.push_back(std::make_unique<FloorRegion>(tag.c_str(), region_for_texts, text_));
        }
        others_.emplace(updating_threads - 1, [this](int i) { update(*regions_[i + 1]); });
    }
    void run() override { update(*regions_[0]); }

private:
    void update(const FloorRegion& region) {
        floor_calls::update(region.held(), region.size(), text_.c_str(), text_.size() + 1);
    }

    std::string text_;
    std::vector<std::unique_ptr<FloorRegion>> regions_;
    std::optional<UpdatingThreads> others_;  // last, so that the threads stop before their regions go
};

// What the library does to a text besides the system calls: find its zero,
// then copy it and the zero.
class ScanAndCopy : public Work {
public:
    explicit ScanAndCopy(std::size_t length) : text_(text_of(length)), copy_(length + 1) {}
    void run() override {
        const char* zero = kestrum::find_zero(text_.c_str(), text_.size() + 1);
        std::memcpy(copy_.data(), text_.c_str(), zero - text_.c_str() + 1);
        keep(copy_.data());
    }

private:
    std::string text_;
    std::vector<char> copy_;
};

class Copy : public Work {
public:
    explicit Copy(std::size_t length) : text_(text_of(length)), copy_(length + 1) {}
    void run() override {
        std::memcpy(copy_.data(), text_.c_str(), copy_.size());
        keep(copy_.data());
    }

private:
    std::string text_;
    std::vector<char> copy_;
};

#if KESTRUM_BENCH_WITH_BOOST
class BoostUpdate : public Work {
public:
    explicit BoostUpdate(std::size_t length)
        : text_(text_of(length)), region_("update-boost", region_for_texts, text_), held_(region_.name().c_str()) {}
    void run() override { held_.update(text_.c_str(), text_.size() + 1); }

private:
    std::string text_;
    FloorRegion region_;
    boost_calls::HeldObject held_;
};

class BoostRead : public Work {
public:
    BoostRead(std::size_t length, std::size_t region) : buffer_(length + 1), region_("read-boost", region, text_of(length)) {}
    void run() override {
        boost_calls::read(region_.name().c_str(), buffer_.data(), buffer_.size());
        keep(buffer_.data());
    }

private:
    std::vector<char> buffer_;
    FloorRegion region_;
};

MakeWork boost_update(std::size_t length) { return make<BoostUpdate>(length); }
MakeWork boost_read(std::size_t length, std::size_t region) { return make<BoostRead>(length, region); }
#else
MakeWork boost_update(std::size_t) { return nullptr; }
MakeWork boost_read(std::size_t, std::size_t) { return nullptr; }
#endif

std::string size_label(std::size_t bytes) {
    if (bytes == 0) return "";
    if (bytes >= MiB) return std::to_string(bytes / MiB) + " MiB";
    if (bytes >= KiB) return std::to_string(bytes / KiB) + " KiB";
    return std::to_string(bytes) + " B";
}

// Wide enough for the longest case's name.
constexpr int case_width = 44;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (std::size_t length : text_sizes) {
        cases.push_back({"mmfwrite, registered", length, region_for_texts,
                         {make<LibraryUpdate>(length, 0), make<FloorUpdate>(length), boost_update(length)}});
    }
    for (std::size_t region : {4 * KiB, MiB, 64 * MiB}) {
        cases.push_back({"mmfread, held", 16, region,
                         {make<LibraryRead>(std::size_t{16}, region), make<FloorRead>(std::size_t{16}, region),
                          boost_read(16, region)}});
    }
    for (std::size_t length : {KiB, 64 * KiB}) {
        cases.push_back({"mmfread, held", length, region_for_texts,
                         {make<LibraryRead>(length, region_for_texts), make<FloorRead>(length, region_for_texts),
                          boost_read(length, region_for_texts)}});
    }
    for (std::size_t length : text_sizes) {
        cases.push_back({"mmfread, another process writing", length, region_for_texts,
                         {make<LibraryReadWhileWritten>(length), make<FloorReadWhileWritten>(length), nullptr}});
    }
    for (int readers : {1, 3}) {
        const std::string what =
            "mmfwrite, " + (readers == 1 ? std::string("another process") : std::to_string(readers) + " processes") +
            " reading in a loop";
        for (std::size_t length : text_sizes) {
            cases.push_back({what, length, region_for_texts,
                             {make<LibraryUpdateWhileRead>(length, readers), make<FloorUpdateWhileRead>(length, readers),
                              nullptr}});
        }
    }
    for (std::size_t length : text_sizes) {
        cases.push_back({"mmfwrite new + mmfdecon", length, region_for_texts,
                         {make<LibraryCreate>(length), make<FloorCreate>(length), nullptr}});
    }
    for (std::size_t length : text_sizes) {
        cases.push_back({"mmfwrite new + mmfdecon, floor reserves", length, region_for_texts,
                         {make<LibraryCreate>(length), make<FloorCreateReserved>(length), nullptr}});
    }
    const std::string held = std::to_string(holding_processes * held_per_process);
    for (std::size_t length : text_sizes) {
        cases.push_back({"mmfwrite new + mmfdecon, " + held + " held elsewhere", length, region_for_texts,
                         {make<LibraryCreate>(length), make<FloorCreate>(length), nullptr}, held_elsewhere()});
    }
    // A full table refuses every write, so the longest search that succeeds
    // is in a table one short of full: 254 names are passed to reach the 255th.
    for (std::size_t length : text_sizes) {
        cases.push_back({"mmfwrite, 255th of 255", length, region_for_texts,
                         {make<LibraryUpdate>(length, 254), make<FloorUpdate>(length), nullptr}});
    }
    const std::string threads = std::to_string(updating_threads);
    for (std::size_t length : text_sizes) {
        cases.push_back({"mmfwrite, " + threads + " threads updating own names", length, region_for_texts,
                         {make<LibraryUpdateAmongThreads>(length), make<FloorUpdateAmongThreads>(length), nullptr}});
    }
    for (std::size_t length : text_sizes) {
        cases.push_back({"find zero + copy vs memcpy", length, 0,
                         {make<ScanAndCopy>(length), make<Copy>(length), nullptr}});
    }
    return cases;
}

namespace {

int run_writer(char** argv) {
    const char* name = argv[2];
    const std::string text(std::strtoul(argv[3], nullptr, 10), writer_letter);
    const bool through_library = std::strcmp(argv[4], library_writer) == 0;
    if (!through_library && std::strcmp(argv[4], floor_writer) != 0) {
        std::fprintf(stderr, "--writer writes through %s or %s, not %s\n", library_writer, floor_writer, argv[4]);
        return 1;
    }

    std::atomic<bool> input_open{true};
    std::thread watcher([&input_open] {
        while (std::getchar() != EOF) {
        }
        input_open = false;
    });
    if (through_library) {
        // The first write joins the benchmark's region; the others are
        // updates of a registered name, as in "mmfwrite, registered".
        expect_success(mmfwrite(text.c_str(), name, region_for_texts, 0), "mmfwrite");
        while (input_open) mmfwrite(text.c_str(), name, 0, 0);
        mmfdecon(0, 0, 0, 0);
    } else {
        // The region and its name are the benchmark's: the writer only opens
        // it, and its handle goes with the process.
        std::uintptr_t region = floor_calls::create(name, region_for_texts);
        if (region == 0) expect_success(-1, "opening the floor's region");
        while (input_open) floor_calls::update(region, region_for_texts, text.c_str(), text.size() + 1);
    }
    watcher.join();
    return 0;
}

// Reads the region NAME, whose texts are LENGTH letters long, in a loop with
// no pause until standard input closes, through mmfread or through the
// floor's bare read; once it has read it, it writes its MARK with mmfwrite.
int run_reader(char** argv) {
    const char* name = argv[2];
    std::vector<char> buffer(std::strtoul(argv[3], nullptr, 10) + 1);
    const bool through_library = std::strcmp(argv[4], library_writer) == 0;
    if (!through_library && std::strcmp(argv[4], floor_writer) != 0) {
        std::fprintf(stderr, "--reader reads through %s or %s, not %s\n", library_writer, floor_writer, argv[4]);
        return 1;
    }
    auto read = [&] {
        if (through_library) {
            expect_success(mmfread(buffer.data(), name, 0, 0), "mmfread");
        } else {
            floor_calls::read(name, region_for_texts, buffer.data(), buffer.size());
            keep(buffer.data());
        }
    };
    read();
    expect_success(mmfwrite(reading_mark, argv[5], held_region, 0), "mmfwrite");

    std::atomic<bool> input_open{true};
    std::thread watcher([&input_open] {
        while (std::getchar() != EOF) {
        }
        input_open = false;
    });
    while (input_open) read();
    watcher.join();
    mmfdecon(0, 0, 0, 0);
    return 0;
}

// Holds as many regions as a process's table takes, short of a few, until
// standard input closes, for the cases timed while many regions exist.
int run_holder(char** argv) {
    const std::string prefix = argv[2];
    for (int i = 0; i < held_per_process; ++i) {
        expect_success(mmfwrite(held_text, (prefix + std::to_string(i)).c_str(), held_region, 0), "mmfwrite");
    }
    while (std::getchar() != EOF) {
    }
    mmfdecon(0, 0, 0, 0);
    return 0;
}

}  // namespace

bool is_helper(int argc, char** argv) {
    return (argc == 5 && std::strcmp(argv[1], "--writer") == 0) || (argc == 6 && std::strcmp(argv[1], "--reader") == 0) ||
           (argc == 3 && std::strcmp(argv[1], "--holder") == 0);
}

int run_helper(char** argv) {
    if (std::strcmp(argv[1], "--holder") == 0) return run_holder(argv);
    return std::strcmp(argv[1], "--reader") == 0 ? run_reader(argv) : run_writer(argv);
}

void print_heading(const std::string& timed_by, int repetitions) {
    std::printf("%s: floor is %s\n", build_name, floor_calls::description());
    std::printf("%s: timed by %s; ns per call: median of %d repetitions; ratio: median of library/floor\n\n",
                build_name, timed_by.c_str(), repetitions);
    std::printf("%-6s %-*s %7s %8s %11s %11s %7s", "build", case_width, "case", "text", "region", "library ns",
                "floor ns", "ratio");
#if KESTRUM_BENCH_WITH_BOOST
    std::printf(" %11s", "boost ns");
#endif
    std::printf("\n");
}

void print_row(const Case& measured, const Samples& samples) {
    const std::vector<double>& library = samples.ns[library_side];
    const std::vector<double>& floor = samples.ns[floor_side];
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(library.size(), floor.size()); ++i) ratios.push_back(library[i] / floor[i]);
    if (ratios.empty()) return;
    // Ratios far below 1 keep two significant digits, so that none reads as 0.00x.
    double ratio = median(ratios);
    std::printf(ratio < 0.095 ? "%-6s %-*s %7s %8s %11.0f %11.0f %6.2gx" : "%-6s %-*s %7s %8s %11.0f %11.0f %6.2fx",
                build_name, case_width, measured.what.c_str(), size_label(measured.text_size).c_str(),
                size_label(measured.region_size).c_str(), median(library), median(floor), ratio);
    if (!samples.ns[boost_side].empty()) std::printf(" %11.0f", median(samples.ns[boost_side]));
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace bench
