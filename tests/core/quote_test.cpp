#include "brightwick/core/quote.h"

#include <gtest/gtest.h>

namespace text = brightwick::text;
using text::QuoteStyle;

// One text through the three styles: what each escapes, and what it writes as itself.
TEST(Quote, EachStyleKeepsItsOwnEscapes) {
    struct Case {
        std::string input;
        const char* json_ascii;
        const char* json;
        const char* python;  // between single quotes
    };
    const Case cases[] = {
        {"plain a/b", "\"plain a/b\"", "\"plain a/b\"", "'plain a/b'"},
        {"say \"hi\"", "\"say \\\"hi\\\"\"", "\"say \\\"hi\\\"\"", "'say \"hi\"'"},
        {"it's", "\"it's\"", "\"it's\"", "'it\\'s'"},
        {"C:\\dir", "\"C:\\\\dir\"", "\"C:\\\\dir\"", "'C:\\\\dir'"},
        {"\n\r\t", "\"\\n\\r\\t\"", "\"\\n\\r\\t\"", "'\\n\\r\\t'"},
        {"\b\f", "\"\\b\\f\"", "\"\\b\\f\"", "'\\x08\\x0c'"},
        {"\x01\x1f", "\"\\u0001\\u001f\"", "\"\\u0001\\u001f\"", "'\\x01\\x1f'"},
        {"\x7F", "\"\\u007f\"", "\"\x7F\"", "'\\x7f'"},
        {"caf\u00E9 \u2028", "\"caf\\u00e9 \\u2028\"", "\"caf\u00E9 \u2028\"", "'caf\u00E9 \u2028'"},
        {"\U0001F600", "\"\\ud83d\\ude00\"", "\"\U0001F600\"", "'\U0001F600'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::quoted(c.input, QuoteStyle::json_ascii), c.json_ascii) << c.input;
        EXPECT_EQ(text::quoted(c.input, QuoteStyle::json), c.json) << c.input;
        EXPECT_EQ(text::quoted(c.input, QuoteStyle::python, '\''), c.python) << c.input;
    }
}

// The JSON styles write invalid UTF-8 as U+FFFD (each in its own way); Python's form keeps the bytes.
TEST(Quote, InvalidUtf8) {
    EXPECT_EQ(text::quoted("bad\xFF", QuoteStyle::json_ascii), "\"bad\\ufffd\"");
    EXPECT_EQ(text::quoted("bad\xFF", QuoteStyle::json), "\"bad\xEF\xBF\xBD\"");
    EXPECT_EQ(text::quoted("bad\xFF", QuoteStyle::python, '\''), "'bad\xFF'");
    // The JSON styles never take another quote.
    EXPECT_EQ(text::quoted("x", QuoteStyle::json, '\''), "\"x\"");
}

TEST(Quote, PythonChoosesItsQuote) {
    EXPECT_EQ(text::python_quoted("report.pdf"), "'report.pdf'");
    EXPECT_EQ(text::python_quoted("it's.txt"), "\"it's.txt\"");
    EXPECT_EQ(text::python_quoted("it's \"x\""), "'it\\'s \"x\"'");
    EXPECT_EQ(text::python_quoted("\"x\""), "'\"x\"'");
    EXPECT_EQ(text::python_quoted(""), "''");
}
