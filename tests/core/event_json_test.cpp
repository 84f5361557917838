/*
 * Compares server-sent events and plain JSON text byte for byte with fixed strings. The expected
 * form has a space after each colon and separating comma, and writes characters outside printable
 * ASCII as escapes. Members stay in insertion order, which is why the values are
 * nlohmann::ordered_json. sse_event puts "data: " in front and ends the event with a blank line.
 */
#include "brightwick/core/event_json.h"

#include <gtest/gtest.h>

using brightwick::event_json;
using brightwick::sse_event;
using json = nlohmann::ordered_json;

TEST(EventJson, TokenEventsByteForByte) {
    struct Case {
        std::string piece;
        const char* event;
    };
    // U+1F600 lies above U+FFFF, so it takes two escapes, the surrogate pair d83d and de00. A byte
    // that is not valid UTF-8 becomes the escape for U+FFFD instead of raising an error, and the
    // slash is left unescaped.
    const Case cases[] = {
        {"Hel", "data: {\"token\": \"Hel\"}\n\n"},
        {"\u00E9", "data: {\"token\": \"\\u00e9\"}\n\n"},
        {"a\nb", "data: {\"token\": \"a\\nb\"}\n\n"},
        {"\U0001F600", "data: {\"token\": \"\\ud83d\\ude00\"}\n\n"},
        {"say \"hi\"", "data: {\"token\": \"say \\\"hi\\\"\"}\n\n"},
        {"C:\\dir/x", "data: {\"token\": \"C:\\\\dir/x\"}\n\n"},
        {"\b\f\r\t\x01\x7F", "data: {\"token\": \"\\b\\f\\r\\t\\u0001\\u007f\"}\n\n"},
        {"\u2028\uFEFF", "data: {\"token\": \"\\u2028\\ufeff\"}\n\n"},
        {"bad\xFF", "data: {\"token\": \"bad\\ufffd\"}\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(sse_event(json{{"token", c.piece}}), c.event);
    EXPECT_EQ(brightwick::kSseDone, "data: [DONE]\n\n");
}

TEST(EventJson, NestedObjectsNullsAndNumbersKeepOrder) {
    const json chunk = {{"id", "chatcmpl-1"},
                        {"object", "chat.completion.chunk"},
                        {"created", 1700000000},
                        {"choices", json::array({{{"index", 0}, {"delta", {{"content", "\u00E9"}}}, {"finish_reason", nullptr}}})},
                        {"ok", true},
                        {"score", 0.5},
                        {"whole", 2.0}};
    EXPECT_EQ(event_json(chunk),
              "{\"id\": \"chatcmpl-1\", \"object\": \"chat.completion.chunk\", \"created\": 1700000000, "
              "\"choices\": [{\"index\": 0, \"delta\": {\"content\": \"\\u00e9\"}, \"finish_reason\": null}], "
              "\"ok\": true, \"score\": 0.5, \"whole\": 2.0}");
    EXPECT_EQ(event_json(json::object()), "{}");
    EXPECT_EQ(event_json(json::array()), "[]");
    // What the writer emits parses back to the same value.
    EXPECT_EQ(json::parse(event_json(chunk)), chunk);
}
