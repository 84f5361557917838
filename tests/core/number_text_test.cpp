/*
 * Checks the conversions between numbers and text in both directions. Doubles are written in their
 * shortest form, with a decimal point kept, or as Python writes them, and integers are grouped by
 * thousands. Reading accepts what a user may type around a number, and refuses the rest with
 * std::invalid_argument and Python's wording.
 */
#include "brightwick/core/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>

namespace text = brightwick::text;

TEST(NumberText, ShortestDecimalReadsBack) {
    struct Case {
        double value;
        const char* text;
        const char* with_point;
    };
    // 0.1 + 0.2 needs all 17 digits, because 0.3 reads back as a different double. The third
    // column adds .0 where the text has neither a point nor an exponent: 1 becomes 1.0, but 1e+16
    // stays.
    const Case cases[] = {
        {0.7, "0.7", "0.7"},
        {1.0, "1", "1.0"},
        {0.0, "0", "0.0"},
        {-3.0, "-3", "-3.0"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        {0.05, "0.05", "0.05"},
        {1e16, "1e+16", "1e+16"},
        {1e-5, "1e-05", "1e-05"},
    };
    for (const auto& c : cases) {
        const std::string got = text::shortest_decimal(c.value);
        EXPECT_EQ(got, c.text);
        // Compared without a tolerance, since the text must give back the very same double.
        EXPECT_EQ(std::strtod(got.c_str(), nullptr), c.value);
        EXPECT_EQ(text::float_decimal(c.value), c.with_point);
    }
}

TEST(NumberText, PythonFloatText) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.7, "0.7"},
        {1.0, "1.0"},  // a whole value keeps .0
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {0.0001, "0.0001"},  // small, still fixed
        {0.00001, "1e-05"},  // below 1e-4: exponent form
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},  // from 1e16 on: exponent form
        {1.2345678901234568e17, "1.2345678901234568e+17"},
        {0.1 + 0.2, "0.30000000000000004"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    // Texts are compared and not values, so the NaN row can match although NaN is unequal to
    // itself.
    for (const auto& c : cases) EXPECT_EQ(text::python_float_text(c.value), c.text) << c.text;
}

TEST(NumberText, GroupedIntegers) {
    // INT64_MIN has no positive counterpart in 64 bits, so negating it before grouping would
    // overflow.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0"}, {7, "7"}, {999, "999"}, {1000, "1,000"}, {1877, "1,877"}, {123456, "123,456"},
        {1234567, "1,234,567"}, {-12000, "-12,000"}, {INT64_MIN, "-9,223,372,036,854,775,808"},
    };
    // The loop's own name text hides the namespace alias, hence the full name.
    for (const auto& [value, text] : cases) EXPECT_EQ(brightwick::text::grouped_integer(value), text);
}

TEST(NumberText, ReadsWhatAUserTypes) {
    struct Case {
        const char* text;
        double value;
    };
    // Surrounding whitespace and a leading plus are accepted. 1e-999 is too small for a double and
    // reads as zero instead of being refused.
    const Case floats[] = {{"0.7", 0.7}, {" 1.2\n", 1.2}, {"1", 1.0}, {"+0.5", 0.5}, {"2e-1", 0.2}, {"-3", -3.0},
                           {"1e-999", 0.0}};
    for (const auto& c : floats) EXPECT_EQ(text::read_float_text(c.text), c.value) << c.text;
    // A value too large for a double becomes infinity and keeps its sign.
    EXPECT_TRUE(std::isinf(text::read_float_text("1e999")));
    EXPECT_EQ(text::read_float_text("-1e999"), -HUGE_VAL);
    EXPECT_EQ(text::read_int_text(" 2048 "), 2048);
    EXPECT_EQ(text::read_int_text("+7"), 7);
    EXPECT_EQ(text::read_int_text("-7"), -7);
}

// The messages quote the text as typed, the way Python shows it.
TEST(NumberText, RefusesWhatIsNotANumber) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The whole text has to be a number, so a valid start as in 0.7x does not help.
    const Case floats[] = {
        {"abc", "could not convert string to float: 'abc'"},
        {"", "could not convert string to float: ''"},
        {"0.7x", "could not convert string to float: '0.7x'"},
        {"+-1", "could not convert string to float: '+-1'"},
        {"1,5", "could not convert string to float: '1,5'"},
        {"it's", "could not convert string to float: \"it's\""},
    };
    for (const auto& c : floats) {
        try {
            text::read_float_text(c.text);
            // Reached when nothing was thrown; without it an accepted text would pass the test
            // unnoticed.
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The last row is beyond the 64-bit range. It is refused with the same message as malformed
    // text, unlike an oversized float, which reads as infinity.
    const Case ints[] = {
        {"1.5", "invalid literal for int() with base 10: '1.5'"},
        {"20 48", "invalid literal for int() with base 10: '20 48'"},
        {"", "invalid literal for int() with base 10: ''"},
        {"99999999999999999999", "invalid literal for int() with base 10: '99999999999999999999'"},
    };
    for (const auto& c : ints) {
        try {
            text::read_int_text(c.text);
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}
