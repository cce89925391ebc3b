/*
 * Writes numbers and bytes as digits and reads digits back. The hex and decimal writers share
 * digits_of, which builds a number from its last digit forward, and decimal_of goes the other way
 * under a bound.
 */
#include "common/digits.h"

namespace {

std::string digits_of(unsigned long value, unsigned base, int width) {
    std::string digits;
    // The body runs once even for 0, which still needs a digit; 10 in base 16 at width 4 gives
    // 000a.
    do {
        digits.insert(digits.begin(), "0123456789abcdef"[value % base]);
        value /= base;
    } while (value != 0 || static_cast<int>(digits.size()) < width);
    return digits;
}

}  // namespace

std::string hex_digits(unsigned long value, int width) { return digits_of(value, 16, width); }

std::string decimal_digits(unsigned long value, int width) { return digits_of(value, 10, width); }

std::string hex_of(const std::string& bytes) {
    std::string hex;
    for (unsigned char byte : bytes) hex += hex_digits(byte, 2);
    return hex;
}

int hex_digit_value(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    return -1;
}

// After a false, `value` may hold the digits read so far.
bool decimal_of(const std::string& text, unsigned long long most, unsigned long long& value) {
    if (text.empty()) return false;
    value = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9') return false;
        // With `most` 25 and `value` 2, a 5 passes since 20 / 10 is 2, and a 6 fails since 19 / 10
        // is 1.
        unsigned next = static_cast<unsigned>(digit - '0');
        // Checked before it is added, so that no number can wrap around.
        if (next > most || value > (most - next) / 10) return false;
        value = value * 10 + next;
    }
    return true;
}
