// What the tests need from the platform they run on: the library loaded the
// way a host program loads it, and helper processes to talk to. One
// implementation per platform (host_win32.cpp, host_linux.cpp).
#ifndef KESTRUM_TESTS_HOST_H
#define KESTRUM_TESTS_HOST_H

#include <cstdint>
#include <string>
#include <vector>

#include "kestrum.h"

struct Library {
    decltype(&mmfwrite) write;
    decltype(&mmfread) read;
    decltype(&mmfdecon) decon;
};

// The library, loaded by name at first use and resolved by export name.
const Library& library();

// Unloads the library loaded by library(); used by child processes only.
void unload_library();

// A copy of this test program running in the child role (see child.cpp),
// driven one request line at a time over its standard input and output.
class Child {
public:
    Child();
    // Runs the child through `launcher`, a command that ends by running the
    // program and arguments it is given (POSIX only).
    explicit Child(const std::vector<std::string>& launcher);
#ifdef _WIN32
    // Runs `program` in the child role in place of this test program: another
    // build of it, such as the 32-bit one beside its own DLL.
    explicit Child(const std::string& program);
#endif
    ~Child();  // ends the child's input and waits for it to finish
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int write(const std::string& name, const std::string& text, int size);
    // The write's result and the child's own time for it (see OwnTime).
    struct TimedResult {
        int result;
        long own_ms;
    };
    TimedResult timed_write(const std::string& name, const std::string& text, int size);
    struct ReadResult {
        int result;
        std::string text;
    };
    ReadResult read(const std::string& name);
    int decon();
    // Starts the child racing on `names` for `cycles` rounds (see child.cpp);
    // end_race waits for it and returns how often it lost a region it held.
    void begin_race(int seed, int cycles, const std::vector<std::string>& names);
    int end_race();
    // Starts the child rewriting `name` for `ms` milliseconds with texts of
    // `length` copies of one letter, alternating between letter `first_letter`
    // and the next ('A' is 0); finish_counts gives {writes, failures}.
    void begin_churn(const std::string& name, std::size_t length, int first_letter, int ms);
    // Starts the child reading `name` for `ms` milliseconds; finish_counts
    // gives {reads, mixes, failures}, a mix being any text read that is not
    // one whole churned text of `length` letters.
    void begin_watch(const std::string& name, std::size_t length, int ms);
    std::vector<long> finish_counts();
    // Asks the child for one of its platform's own requests (see
    // answer_platform_request) and returns the reply.
    std::string ask_platform(const std::string& verb, const std::string& argument);
    // Sends `request` without waiting; finish() then gives the reply.
    void begin(const std::string& request);
    std::string finish();
    // Leaves the writers' turn of `name` taken, in the middle of a change, as
    // a writer stopped mid-write would; true once it has.
    bool stall(const std::string& name);
    void unload_library();
    // Ends the child normally, without mmfdecon, and waits until it is gone.
    void exit_without_decon();
    // Ends the child at once, the way a crash or a task manager would, and
    // waits until it is gone.
    void kill();
    // Stops every thread of the child wherever it is, as SIGSTOP or a
    // debugger does, and lets it go on again.
    void suspend();
    void resume();
    unsigned long process_id() const { return static_cast<unsigned long>(process_id_); }

private:
    std::string ask(const std::string& request);
    void send(const std::string& bytes);
    bool receive_line(std::string& line);
    bool receive_more();  // appends what the child sent next to pending_
    void wait_until_gone();

    std::uintptr_t process_ = 0;
    std::uintptr_t process_id_ = 0;
    std::uintptr_t to_child_ = 0;
    std::uintptr_t from_child_ = 0;
    std::string pending_;
};

// How long a stretch of the calling thread's life took, in milliseconds,
// less the time the thread spent waiting for a processor meanwhile: on a
// machine with more busy threads than processors a thread may wait for one
// for longer than any bound a test could set, while the calls it timed
// waited for nothing. Time the thread slept or blocked, the library's own
// waits among it, is counted. Made in the thread it times.
class OwnTime {
public:
    OwnTime();  // starts timing
    ~OwnTime();
    OwnTime(const OwnTime&) = delete;
    OwnTime& operator=(const OwnTime&) = delete;
    void restart();
    long ms() const;

private:
    std::intptr_t source_;  // where the platform tells the thread's waits, if it does
    std::uint64_t started_ns_ = 0;
    std::uint64_t waited_ns_ = 0;
};

// Runs the child role: answers requests from standard input until it ends.
int run_child();

// Requests that only one platform's children answer (see host_linux.cpp):
// false when `verb` is not one of them.
bool answer_platform_request(const std::string& verb, const std::vector<std::string>& fields, std::string& reply);

// A request's string field, which travels hex-encoded.
std::string to_field(const std::string& bytes);
std::string from_field(const std::string& field);

// A name no other test, process or run uses at the same time.
std::string unique_name(const std::string& tag);

unsigned long current_process_id();

// How many processors this process may run on: fewer than the machine has
// when it is pinned to some (taskset, a container's CPU set).
unsigned usable_processors();

// The full path of this test program.
std::string program_path();

#endif
