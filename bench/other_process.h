// Another process running this benchmark program, for the cases that time a
// call while a second process works on the same region. One implementation
// per platform.
#ifndef KESTRUM_BENCH_OTHER_PROCESS_H
#define KESTRUM_BENCH_OTHER_PROCESS_H

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// This program started again with `arguments`, on any CPU of the
// benchmark's but the one the measuring thread is pinned to
// (floor_calls::keep_off_measuring_cpu), so that both really run at once. Its
// standard input is a pipe from this process; the pipe closes when this
// object goes or when this process ends, however it ends, and the other
// process stops once its input has closed.
class OtherProcess {
public:
    explicit OtherProcess(const std::vector<std::string>& arguments);
    // Closes the other process's input and waits for it to end; one that
    // does not end in time is killed.
    ~OtherProcess();
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

private:
    std::uintptr_t process_ = 0;
    std::uintptr_t input_ = 0;
};

}  // namespace bench

#endif
