// Numbers as text, written and read the same way everywhere: the temperature shown in the Settings
// tab, numbers in server-sent events, in session files and in the knowledge-base log, and the
// number texts a user types. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brightwick::text {

// The shortest decimal text that reads back as the same number: "0.7", "1", "1e+16".
std::string shortest_decimal(double value);

// shortest_decimal with ".0" added when it has neither a point nor an exponent ("1.0"), so the text
// reads back as a floating-point number. Finite values only.
std::string float_decimal(double value);

// A number as Python prints it: the shortest digits that read back the same, with ".0" on whole
// values and an exponent below 1e-4 and from 1e16 on; "NaN", "Infinity", "-Infinity" otherwise.
std::string python_float_text(double value);

// A whole number with its thousands grouped by commas, as the log shows counts: "1,877", "-12,000".
std::string grouped_integer(std::int64_t value);

// A number text as a user types it: surrounding white space is allowed, a leading "+" too;
// anything else that is not a number throws std::invalid_argument with a message that quotes the
// text the way Python shows it ("could not convert string to float: 'abc'"). A float out of range
// reads as infinity (or zero), as Python reads it.
double read_float_text(std::string_view text);
std::int64_t read_int_text(std::string_view text);

}  // namespace brightwick::text
