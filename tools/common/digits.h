// Hex and decimal digits, as the command and the bridge write and read them.
#ifndef KESTRUM_TOOLS_COMMON_DIGITS_H
#define KESTRUM_TOOLS_COMMON_DIGITS_H

#include <string>

// `value` in `width` lower-case hex digits, or more when it needs more.
std::string hex_digits(unsigned long value, int width);
// `value` in `width` decimal digits, or more when it needs more.
std::string decimal_digits(unsigned long value, int width);

// Each byte of `bytes` in two lower-case hex digits.
std::string hex_of(const std::string& bytes);

// The value of a lower-case hex digit, or -1 for any other character.
int hex_digit_value(char digit);

// The decimal number that `text` is, digits alone, when it is at most
// `most`; false for an empty text, any other character, or a larger number.
bool decimal_of(const std::string& text, unsigned long long most, unsigned long long& value);

#endif
