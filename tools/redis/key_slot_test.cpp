// The hash slot of keys, against what `CLUSTER KEYSLOT` answered for them
// on a real Redis 7 cluster: whole keys, hash tags, and the braces that do
// not make one.
#include <cstdio>
#include <string>
#include <vector>

#include "redis/key_slot.h"

int main() {
    struct Case {
        const char* key;
        int slot;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"foo", 12182},
        {"bar", 5061},
        {"123456789", 12739},  // the CRC's check value 0x31C3, modulo 16384
        {"{user1000}.following", 3443},
        {"{user1000}.followers", 3443},
        {"foo{}{bar}", 8363},     // an empty tag: the whole key
        {"foo{{bar}}zap", 4015},  // the tag is "{bar"
        {"foo{bar}{zap}", 5061},  // the first tag only
        {"kestrum:{6e616d65}:text", 3430},
        {"kestrum:machine:a", 8977},
    };
    int failures = 0;
    for (const Case& c : cases) {
        int slot = key_slot(c.key);
        if (slot == c.slot) continue;
        std::printf("FAIL: the slot of \"%s\" is %d, not %d\n", c.key, slot, c.slot);
        ++failures;
    }
    // A key with a zero byte and bytes above 127 hashes every byte as it is.
    if (key_slot(std::string("a\0b", 3)) == key_slot("a")) {
        std::printf("FAIL: a zero byte is not hashed\n");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
