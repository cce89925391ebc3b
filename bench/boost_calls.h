// Boost.Interprocess doing the work of floor_calls::update and
// floor_calls::read: what a C++ user would reach for instead of the library.
#ifndef KESTRUM_BENCH_BOOST_CALLS_H
#define KESTRUM_BENCH_BOOST_CALLS_H

#include <cstddef>
#include <memory>

namespace boost_calls {

// A shared-memory object that floor_calls::create made, held open by Boost.
class HeldObject {
public:
    explicit HeldObject(const char* name);
    ~HeldObject();
    // Maps the object, copies `length` bytes in, unmaps.
    void update(const char* text, std::size_t length);

private:
    struct Object;
    std::unique_ptr<Object> object_;
};

// Opens the object by name, maps it, copies `length` bytes out, unmaps, closes.
void read(const char* name, char* buffer, std::size_t length);

}  // namespace boost_calls

#endif
