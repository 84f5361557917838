// The body check against bodies shaped to exhaust the service: the parse must stay linear in the
// body's size, never recurse per level of nesting, and still read every body exactly as the JSON
// library's own parser does.
#include "brightwick/server/errors.h"
#include "brightwick/server/routes.h"

#include <gtest/gtest.h>

#include <iterator>

using ordered = nlohmann::ordered_json;
namespace server = brightwick::server;

namespace {

// The declared fields as the reference parser reads the same text.
ordered reference(const server::BodySchema& schema, const std::string& body) {
    ordered parsed = ordered::parse(body);
    ordered out = ordered::object();
    for (const auto& field : schema.fields) out[field.name] = parsed.contains(field.name) ? parsed[field.name] : field.default_value;
    return out;
}

std::string nested(std::size_t levels, const std::string& inner) {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

}  // namespace

TEST(BodyCheck, ReadsEveryBodyAsTheReferenceParserDoes) {
    const auto& schema = server::generate_request_schema();
    const std::string cases[] = {
        R"({"user_prompt": "a", "user_prompt": "b"})",
        R"({"history": [{"role": "user", "content": "x", "role": "assistant", "extra": {"k": [1, 2.5, null]}}], "user_prompt": "q"})",
        R"({"user_prompt": "q", "history": [{"a": {"b": {"c": {}}, "d": []}, "e": "\u00e9\ud83d\ude00"}, {}], "stream": true, "stream": false})",
        R"({"x": 1, "y": 2, "user_prompt": "q", "temperature": 1, "max_tokens": -3, "x": {"z": 18446744073709551615}})",
        // 512 containers open at once (the body, the list, the item and 509 inside it), then more
        // members after the deep one.
        R"({"user_prompt": "q", "history": [{"deep": )" + nested(508, "{\"k\": 1}") + R"(, "after": 1}], "temperature": 0.5})",
    };
    for (const auto& body : cases) EXPECT_EQ(server::check_body(schema, body), reference(schema, body)) << body;
}

TEST(BodyCheck, NestingBeyondTheLimitIsRefusedNotRecursedInto) {
    const auto& schema = server::generate_request_schema();
    struct Case {
        std::string body;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"user_prompt": "q", "extra": )" + nested(511, "0") + "}", true},   // 512 open containers
        {R"({"user_prompt": "q", "extra": )" + nested(512, "0") + "}", false},
        // Deep enough that a copy recursing per level overflows any thread's stack, with a member
        // after it so that the object around it grows.
        {R"({"user_prompt": "q", "history": [{"a": )" + nested(1000000, "") + R"(, "b": 1}], "stream": true})", false},
        {R"({"user_prompt": "q", "history": )" + nested(1000000, "") + "}", false},
    };
    for (const auto& c : cases) {
        try {
            server::check_body(schema, c.body);
            EXPECT_TRUE(c.accepted) << c.body.substr(0, 80);
        } catch (const brightwick::server::HttpError& e) {
            EXPECT_FALSE(c.accepted) << c.body.substr(0, 80) << ": " << e.what();
            EXPECT_EQ(e.status(), 422);
            EXPECT_STREQ(e.what(), "Request body nests deeper than 512 levels");
        }
    }
}

TEST(BodyCheck, KeepsOnlyWhatTheCheckUsesAndAtMostAMillionValues) {
    const auto& schema = server::generate_request_schema();
    const auto zeros = [](std::size_t n) {
        std::string list = "[0";
        for (std::size_t i = 1; i < n; ++i) list += ",0";
        return list + "]";
    };
    const auto empties = [](std::size_t n) {
        std::string list = "[{}";
        for (std::size_t i = 1; i < n; ++i) list += ",{}";
        return list + "]";
    };
    struct Case {
        std::string body;
        std::string refusal;  // empty: accepted, and read as the reference parser reads it
    };
    const Case cases[] = {
        // Three million values where nothing is declared are read past: accepted.
        {R"({"junk": )" + zeros(3000000) + R"(, "user_prompt": "q", "more": {"a": [1, {"b": 2}]}})", ""},
        {R"({"user_prompt": "q", "user_prompt": {"x": [1, 2]}, "user_prompt": "last"})", ""},
        // A container where one value is declared is refused for its kind, whatever it holds.
        {R"({"user_prompt": "q", "max_tokens": )" + zeros(3000000) + "}",
         "Field 'max_tokens' must be an integer (every item an object)"},
        {R"({"user_prompt": {"a": )" + zeros(10) + "}}", "Field 'user_prompt' must be a string"},
        {zeros(3000000), "Request body must be a JSON object"},
        // Declared lists are kept, up to a million values in all (the body, two fields, the items).
        {R"({"user_prompt": "q", "history": )" + empties(999997) + "}", ""},
        {R"({"user_prompt": "q", "history": )" + empties(999998) + "}", "Request body holds more than 1000000 values"},
    };
    for (const auto& c : cases) {
        const std::string label = c.body.substr(0, 60);
        try {
            const ordered out = server::check_body(schema, c.body);
            EXPECT_TRUE(c.refusal.empty()) << label;
            EXPECT_EQ(out, reference(schema, c.body)) << label;
        } catch (const brightwick::server::HttpError& e) {
            EXPECT_EQ(e.what(), c.refusal) << label;
            EXPECT_EQ(e.status(), 422) << label;
        }
    }
}

TEST(BodyCheck, ObjectWithManyMemberNamesIsReadInLinearTime) {
    // 400,000 distinct names in one history item (6 MB). Looking each name up among the members
    // before it, as the library's own parser does, takes over ten minutes for this body, far past
    // this test's time limit; the body check reads it in well under a second.
    constexpr int kMembers = 400000;
    std::string body = R"({"user_prompt": "q", "history": [{)";
    for (int i = 0; i < kMembers; ++i) body += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
    body += R"(, "m7": "again"}]})";
    const ordered out = server::check_body(server::generate_request_schema(), body);
    const ordered& item = out["history"][0];
    ASSERT_EQ(item.size(), static_cast<std::size_t>(kMembers));
    EXPECT_EQ(item.begin().key(), "m0");
    EXPECT_EQ(std::prev(item.end()).key(), "m" + std::to_string(kMembers - 1));
    EXPECT_EQ(item["m7"], "again") << "a repeated name takes the last value";
    EXPECT_EQ(std::next(item.begin(), 7).key(), "m7") << "and keeps its first place";
    EXPECT_EQ(item["m399999"], 399999);
}
