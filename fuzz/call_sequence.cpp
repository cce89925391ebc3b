#include "call_sequence.h"

#include <algorithm>
#include <climits>
#include <map>
#include <vector>

#include "platform/region.h"

namespace kestrum_fuzz {

namespace {

using kestrum::platform::max_name_length;

constexpr std::size_t pool_size = 4;
constexpr int max_calls = 64;
constexpr std::size_t guard_size = 32;
constexpr char guard_byte = '\xa5';

// The capacity of a region created with `size` (platform::capacity_for).
int capacity_for(int size) {
    return static_cast<int>(kestrum::platform::capacity_for(static_cast<std::size_t>(size), kestrum::platform::page_size()));
}

// The input, one byte at a time; zeros once it is used up.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}
    bool more() const { return at_ < end_; }
    std::uint8_t byte() { return at_ < end_ ? *at_++ : 0; }

private:
    const std::uint8_t* at_;
    const std::uint8_t* end_;
};

// A name of the pool: empty, or the prefix and up to 254 more bytes, as many
// as a length byte gives, so that names reach max_name_length and run past
// it; the first few of them from the input (a zero among them ends the name
// early).
std::string pool_name(Input& input, const std::string& prefix, std::size_t index) {
    std::uint8_t length_byte = input.byte();
    if (length_byte == 0) return std::string();
    std::string name = prefix;
    std::size_t extra = length_byte - 1u;
    for (std::size_t i = 0; i < extra; ++i) {
        name += i < 8 ? static_cast<char>(input.byte()) : static_cast<char>('a' + index);
    }
    return name.c_str();
}

int pick_size(Input& input) {
    static const int special[] = {INT_MIN, -1, 0, 1, 2, 100, 4087, 4088, 4089, 4095, 4096, 4097, 8183, 8184, 8192, 65536};
    std::uint8_t high = input.byte();
    std::uint8_t low = input.byte();
    if (high < 128) return special[high % 16];
    return ((high - 128) << 8 | low) % 20000;
}

// A text length around what the region holds: short, at the capacity's edge,
// anything up to a few pages, or empty.
std::size_t pick_length(Input& input, int capacity) {
    std::uint8_t mode = input.byte();
    std::uint8_t value = input.byte();
    switch (mode % 4) {
        case 0: return value % 32;
        case 1: return static_cast<std::size_t>(std::max(0, capacity - 3 + value % 5));
        case 2: return (static_cast<std::size_t>(value) << 8 | input.byte()) % 70000;
        default: return 0;
    }
}

struct Held {
    int capacity;
    std::string text;
};

class Sequence {
public:
    Sequence(const Calls& calls, const std::string& prefix, Input& input)
        : calls_(calls), prefix_(prefix), input_(input) {
        for (std::size_t i = 0; i < pool_size; ++i) pool_.push_back(pool_name(input_, prefix_, i));
    }

    std::string run() {
        for (int call = 0; call < max_calls && input_.more() && failure_.empty(); ++call) {
            std::uint8_t op = input_.byte();
            if (op < 120) {
                write(pool_[input_.byte() % pool_size]);
            } else if (op < 240) {
                read(pool_[input_.byte() % pool_size]);
            } else {
                decon();
            }
        }
        decon();
        return failure_;
    }

private:
    void fail(const std::string& what, const std::string& name) {
        if (failure_.empty()) failure_ = what + " (name of " + std::to_string(name.size()) + " bytes)";
    }

    // Windows takes a backslash in an object's name for a path through its
    // namespace, so such a name may share a region with another one or have
    // none; the calls on it are left out there.
    static bool is_own_region(const std::string& name) {
#ifdef _WIN32
        return name.find('\\') == std::string::npos;
#else
        (void)name;
        return true;
#endif
    }

    int expected_write(const std::string& name, const std::string& text, int size) const {
        if (text.empty() || size < 0 || name.empty() || name.size() > max_name_length) return -1;
        auto found = held_.find(name);
        if (found != held_.end()) return static_cast<int>(text.size()) + 1 > found->second.capacity ? -4 : 0;
        if (size == 0) return -2;
        return static_cast<int>(text.size()) + 1 > capacity_for(size) ? -4 : 0;
    }

    void write(const std::string& name) {
        int size = pick_size(input_);
        auto found = held_.find(name);
        int capacity = found != held_.end() ? found->second.capacity : capacity_for(size > 0 ? size : 1);
        std::size_t length = pick_length(input_, capacity);
        // The host's text, exactly as long as it is, its first bytes any bytes.
        std::vector<char> bytes(length + 1, '\0');
        for (std::size_t i = 0; i < length; ++i) {
            bytes[i] = i < 16 ? static_cast<char>(input_.byte()) : static_cast<char>('a' + i % 26);
        }
        std::string text(bytes.data());
        if (!is_own_region(name)) return;

        int expected = expected_write(name, text, size);
        int result = calls_.write(bytes.data(), name.c_str(), size, 0);
        if (result != expected) {
            fail("write of " + std::to_string(text.size()) + " bytes, size " + std::to_string(size) + " returned " +
                     std::to_string(result) + ", not " + std::to_string(expected),
                 name);
            return;
        }
        if (result != 0) return;
        if (found != held_.end()) {
            found->second.text = text;
        } else {
            held_[name] = Held{capacity_for(size), text};
        }
    }

    // A read of a held name into a buffer of exactly the text's size, with a
    // guard behind it; of any other name, into a buffer that must stay as it
    // was.
    void read(const std::string& name) {
        if (!is_own_region(name)) return;
        auto found = held_.find(name);
        std::size_t exact = found != held_.end() ? found->second.text.size() + 1 : 1;
        std::vector<char> buffer(exact + guard_size, guard_byte);
        int result = calls_.read(buffer.data(), name.c_str(), 0, 0);
        bool guard_whole = std::all_of(buffer.begin() + static_cast<long>(exact), buffer.end(),
                                       [](char c) { return c == guard_byte; });
        if (!guard_whole) fail("read wrote past the text and its zero", name);
        if (found == held_.end()) {
            if (result != -1) fail("read of a region nobody holds returned " + std::to_string(result), name);
            if (buffer[0] != guard_byte) fail("failed read touched the buffer", name);
            return;
        }
        if (result != 0) {
            fail("read of a held region returned " + std::to_string(result), name);
        } else if (std::string(buffer.data(), exact - 1) != found->second.text || buffer[exact - 1] != '\0') {
            fail("read returned another text than the last one written", name);
        }
    }

    void decon() {
        if (calls_.decon(0, 0, 0, 0) != 0) fail("mmfdecon did not return 0", std::string());
        std::map<std::string, Held> given_up;
        given_up.swap(held_);
        // Nobody else holds these names, so they are gone with the table.
        for (const auto& entry : given_up) read(entry.first);
    }

    const Calls& calls_;
    const std::string& prefix_;
    Input& input_;
    std::vector<std::string> pool_;
    std::map<std::string, Held> held_;
    std::string failure_;
};

}  // namespace

std::string run_call_sequence(const Calls& calls, const std::string& prefix, const std::uint8_t* input,
                              std::size_t size) {
    Input bytes(input, size);
    return Sequence(calls, prefix, bytes).run();
}

}  // namespace kestrum_fuzz
