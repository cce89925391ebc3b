/*
 * Copies text into and out of existing shared memory through Boost, with a fresh mapping of the
 * whole object for each copy.
 */
#include "boost_calls.h"

#include <cstring>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

namespace bi = boost::interprocess;

namespace boost_calls {

struct HeldObject::Object {
    bi::shared_memory_object shared;
};

// open_only throws if no object has this name, so the region must be created first.
HeldObject::HeldObject(const char* name)
    : object_(new Object{bi::shared_memory_object(bi::open_only, name, bi::read_write)}) {}

// Defaulted here because unique_ptr needs the complete Object to delete it.
HeldObject::~HeldObject() = default;

void HeldObject::update(const char* text, std::size_t length) {
    bi::mapped_region view(object_->shared, bi::read_write);
    std::memcpy(view.get_address(), text, length);
}

void read(const char* name, char* buffer, std::size_t length) {
    bi::shared_memory_object shared(bi::open_only, name, bi::read_write);
    bi::mapped_region view(shared, bi::read_write);
    std::memcpy(buffer, view.get_address(), length);
}

}  // namespace boost_calls
