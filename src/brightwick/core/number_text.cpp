/*
 * Turns numbers into text and back with std::to_chars and std::from_chars, so the program's locale
 * has no influence. Writing starts from the shortest digits that read back as the same double; the
 * Python form then places the decimal point itself. Reading goes through trimming, removal of a
 * plus sign and a check that the whole text was consumed, and a refused text is quoted in the
 * exception as the caller passed it.
 */
#include "brightwick/core/number_text.h"

#include "brightwick/core/quote.h"
#include "brightwick/core/text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace brightwick::text {
namespace {

// The text without surrounding white space and without a "+" that does not precede a "-".
std::string_view unsigned_plus(std::string_view s) {
    // from_chars takes a leading minus but no plus. "+5" becomes "5", while "+-5" stays whole and
    // is refused later instead of being read as -5.
    if (!s.empty() && s.front() == '+' && !s.substr(1).starts_with('-')) s.remove_prefix(1);
    return s;
}

}  // namespace

std::string shortest_decimal(double value) {
    char buffer[64];
    // to_chars writes no terminating zero, so the string is built from the end pointer. The
    // longest shortest form of a double has 24 characters, well within the buffer.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string float_decimal(double value) {
    std::string s = shortest_decimal(value);
    // NaN and the infinities contain neither character and would become "nan.0" and "inf.0", so
    // callers sort them out first, as append_number does.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

std::string python_float_text(double value) {
    if (value != value) return "NaN";
    if (value == std::numeric_limits<double>::infinity()) return "Infinity";
    if (value == -std::numeric_limits<double>::infinity()) return "-Infinity";
    char buf[64];
    // Scientific form is forced so that the digits and the exponent can be picked apart at known
    // places.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string sci(buf, res.ptr);
    // sci is "[-]d[.ddd]e±XX": the shortest digits and the decimal exponent.
    const std::size_t e = sci.find('e');
    const bool negative = sci[0] == '-';
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < e; ++i)
        if (sci[i] != '.') digits += sci[i];
    const int exponent = std::stoi(sci.substr(e + 1));
    // The exponent already has a sign and at least two digits, as Python prints it: 1e16 gives
    // "1e+16", 0.00001 gives "1e-05".
    if (exponent < -4 || exponent >= 16) return sci;
    std::string out = negative ? "-" : "";
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        // 0.00123 is "1.23e-03": digits "123", point -2, so two zeros go in and the result is
        // "0.00123".
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // 1200 is "1.2e+03": digits "12", point 4, so two zeros are added, giving "1200.0". Zero
        // also comes here and gives "0.0".
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        // 1234.5 has digits "12345" and point 4, giving "1234.5".
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string grouped_integer(std::int64_t value) {
    // Negating after the conversion to unsigned is defined for the lowest 64-bit value too, whose
    // magnitude does not fit the signed type.
    const std::string digits = std::to_string(value < 0 ? -static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value));
    std::string out = value < 0 ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits still to come are a multiple of three: in 12000 that is at
        // i = 2, giving "12,000".
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

double read_float_text(std::string_view text) {
    // Must stay a named variable: s below is a view into it.
    const std::string trimmed = trim(text);
    const std::string_view s = unsigned_plus(trimmed);
    double value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Out of range reads as infinity, the way the usual float reading does.
    if (s.empty() || end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
        throw std::invalid_argument("could not convert string to float: " + python_quoted(text));
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched here: tell tiny from huge by the exponent's sign.
        const auto e = s.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
        value = tiny ? 0.0 : HUGE_VAL;
        // Puts back the sign lost with the untouched value: "-1e400" reads as minus infinity.
        if (!s.empty() && s.front() == '-') value = -value;
    }
    return value;
}

std::int64_t read_int_text(std::string_view text) {
    const std::string trimmed = trim(text);
    const std::string_view s = unsigned_plus(trimmed);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Unlike the float reader, a value out of range is refused here: "9223372036854775808" throws.
    if (s.empty() || end != s.data() + s.size() || ec != std::errc())
        throw std::invalid_argument("invalid literal for int() with base 10: " + python_quoted(text));
    return value;
}

}  // namespace brightwick::text
