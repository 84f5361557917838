/*
 * Writes the same JSON values through three styles of one writer and compares the exact text:
 * compact event JSON, Python's repr form, and the indented session file form. The tree covers
 * structure, literals and quoting, while a table of doubles covers the places where the number
 * formats part ways.
 */
#include "brightwick/core/json_writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using json = nlohmann::ordered_json;
using brightwick::text::json_text;
using brightwick::text::JsonStyle;
namespace text = brightwick::text;

// One tree with what the styles treat differently: literals, nesting, empty containers, a quote, a
// non-ASCII character and a fraction.
const json kTree = {{"ok", true}, {"none", nullptr}, {"list", json::array({1, 0.5, "it's é"})}, {"empty", json::object()}, {"no", json::array()}};

TEST(JsonWriter, OneTreeInEachStyle) {
    EXPECT_EQ(json_text(kTree, text::kEventJsonStyle),
              R"({"ok": true, "none": null, "list": [1, 0.5, "it's \u00e9"], "empty": {}, "no": []})");
    // The text with an apostrophe goes between double quotes, as Python's repr does it, while the
    // others keep single quotes. The é is written as itself here and as an escape in the event
    // style.
    EXPECT_EQ(json_text(kTree, text::kPythonReprStyle),
              "{'ok': True, 'none': None, 'list': [1, 0.5, \"it's \u00e9\"], 'empty': {}, 'no': []}");
    // The argument is the line ending. Each level indents by two spaces, but empty containers stay
    // on one line.
    EXPECT_EQ(json_text(kTree, text::session_file_style("\n")),
              "{\n  \"ok\": true,\n  \"none\": null,\n  \"list\": [\n    1,\n    0.5,\n    \"it's \u00e9\"\n  ],\n"
              "  \"empty\": {},\n  \"no\": []\n}");
    EXPECT_EQ(json_text(json::array({json::object({{"a", 1}})}), text::session_file_style("\r\n")),
              "[\r\n  {\r\n    \"a\": 1\r\n  }\r\n]");
}

TEST(JsonWriter, NumbersInEachStyle) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        const char* event;        // JSON: shortest text, ".0" on whole values, null when not finite
        const char* session;      // as Python's json module writes it
        const char* repr;         // as Python's repr() shows it
    };
    // The event style takes the shorter text, so 0.0001 becomes 1e-04. The Python forms stay fixed
    // from 1e-4 up to, but not including, 1e16.
    const Case cases[] = {
        {0.5, "0.5", "0.5", "0.5"},
        {2.0, "2.0", "2.0", "2.0"},
        {-3.25, "-3.25", "-3.25", "-3.25"},
        {0.0001, "1e-04", "0.0001", "0.0001"},
        {1e-05, "1e-05", "1e-05", "1e-05"},
        {1e15, "1e+15", "1000000000000000.0", "1000000000000000.0"},
        {1e16, "1e+16", "1e+16", "1e+16"},
        {nan, "null", "NaN", "nan"},
        {inf, "null", "Infinity", "inf"},
        {-inf, "null", "-Infinity", "-inf"},
    };
    for (const Case& c : cases) {
        const json v = c.value;
        EXPECT_EQ(json_text(v, text::kEventJsonStyle), c.event) << c.repr;
        EXPECT_EQ(json_text(v, text::session_file_style("\n")), c.session) << c.repr;
        EXPECT_EQ(json_text(v, text::kPythonReprStyle), c.repr) << c.repr;
    }
    // This is the largest unsigned 64-bit value. Passing through a double would round it to
    // 18446744073709551616, so integers must not be written as floats.
    EXPECT_EQ(json_text(json(18446744073709551615ULL), text::kPythonReprStyle), "18446744073709551615");
    EXPECT_EQ(json_text(json(-7), text::kEventJsonStyle), "-7");
}

}  // namespace
