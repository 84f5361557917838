// One fixed conversation written the three ways Quillon writes JSON, compared byte for byte with the
// files in data/. The texts carry what each writer treats differently: non-ASCII and astral
// characters, quotes and backslashes, control characters, invalid UTF-8, and numbers of every shape.
#include "brightwick/core/event_json.h"
#include "brightwick/gui/history/session_store.h"
#include "brightwick/gui/service_client/protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

namespace {

using json = nlohmann::ordered_json;

// The goldens are read from here and, in update mode, written here. An output stream creates a
// missing file but no directory, so this one has to exist already.
const std::filesystem::path kGoldenDir = QUILLON_GOLDEN_DIR;

// The texts of the conversation.
const char* const kUser = "Résumé \"draft\" of C:\\notes\\plan.txt:\n\t- 1st line\x01 ☕ 😀 it's";
const char* const kReply = "Sure \u2014 here's the plan:\r\n1. caf\u00e9\x7f\n2. \u2028end \U0001F680 bad\xFF";

// Numbers in every shape the writers tell apart.
json numbers() {
    // The small and large pairs straddle the points where Python's repr changes notation: 0.0001
    // stays decimal but 1e-05 does not, and 1e15 prints in full but 1e16 becomes 1e+16. The
    // unsigned value is 2^64 - 1, too large for a signed 64-bit integer.
    return json{{"zero", 0.0},       {"half", 0.5},        {"whole", 2.0},          {"tiny", 0.0001},
                {"tinier", 1e-05},   {"big", 1e15},        {"bigger", 1e16},         {"negative", -3.25},
                {"third", 1.0 / 3},  {"count", 42},        {"unsigned", 18446744073709551615ULL},
                {"minus", -7}};
}

// The id and times are fixed so that the bytes never depend on the clock. The ordered JSON type
// keeps insertion order, so moving a key here changes the golden.
json session_record() {
    json record = {{"id", "2026-03-07_09-15-00"},
                   {"title", "Résumé \"draft\""},
                   {"created", "2026-03-07T09:15:00.123456"},
                   {"messages", json::array({{{"role", "system"}, {"content", "You are Quillon.\nBe brief."}},
                                             {{"role", "user"}, {"content", kUser}},
                                             {{"role", "assistant"},
                                              {"content", kReply},
                                              {"sources", json::array({"plan.pdf", "notes \"old\".txt"})}}})},
                   {"settings", numbers()},
                   {"flags", {{"pinned", true}, {"archived", false}, {"folder", nullptr}}},
                   {"empty_object", json::object()},
                   {"empty_list", json::array()},
                   {"nested", json::array({json::array({1, 2}), json::object({{"a", json::array()}})})}};
    return record;
}

std::string event_stream() {
    std::string out;
    out += brightwick::sse_event(json{{"sources", json::array({"plan.pdf", "notes \"old\".txt"})}});
    // The pieces spell kReply without its words " the plan:", one event each. The last one carries
    // a byte that nlohmann's dump() throws on by default, which would fail the test before any
    // comparison.
    for (const char* piece : {"Sure", " \u2014", " here's", "\r\n1.", " caf\u00e9\x7f", "\n2. \u2028end", " \U0001F680", " bad\xFF"})
        out += brightwick::sse_event(json{{"token", piece}});
    out += brightwick::sse_event(json{{"id", "chatcmpl-1"},
                                      {"object", "chat.completion.chunk"},
                                      {"created", 1772874900},
                                      {"choices", json::array({{{"index", 0}, {"delta", {{"content", kUser}}}, {"finish_reason", nullptr}}})},
                                      {"usage", numbers()}});
    out += brightwick::sse_event(json{{"not_finite", json::array({std::numeric_limits<double>::quiet_NaN(),
                                                                  std::numeric_limits<double>::infinity()})}});
    out += brightwick::sse_event(json{{"error", "The model failed: \"x\"\n"}});
    // Appended as it is, not through sse_event, so any framing must already be in the constant.
    out += std::string(brightwick::kSseDone);
    return out;
}

std::string log_lines() {
    std::string out;
    // The file names cover Python's choice of quotes: double around it's.txt, single around say
    // "hi".md, and single with the apostrophe escaped when both kinds occur.
    const json answers[] = {
        json{{"status", "ok"}, {"chunks", 12}, {"file", "plan.pdf"}},
        json{{"status", "ok"}, {"removed", json::array({"it's.txt", "say \"hi\".md", "both ' and \".txt"})}},
        json{{"message", kUser}, {"ok", true}, {"missing", nullptr}, {"off", false}},
        numbers(),
        json{{"not_finite", json::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity()})}},
        json::array({json::object(), json::array(), "tab\there", "bell\x07"}),
    };
    for (const auto& answer : answers) out += "Done: " + brightwick::gui::python_repr(answer) + "\n";
    return out;
}

// Binary mode keeps CR and LF bytes untranslated. A file that cannot be opened reads as empty,
// which is why expect_golden checks for existence first.
std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void expect_golden(const std::string& name, const std::string& bytes) {
    const auto path = kGoldenDir / name;
    // Only the exact value 1 rewrites the file, and nothing is compared in that run, so the
    // changed goldens have to be read over by hand.
    if (const char* update = std::getenv("QUILLON_UPDATE_GOLDENS"); update && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary) << bytes;
        return;
    }
    // A failed ASSERT leaves only this helper, so the calling test goes on to its next statement.
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(bytes, read_bytes(path)) << "differs from " << path;
}

TEST(Golden, EventStream) { expect_golden("conversation.events.txt", event_stream()); }

TEST(Golden, SessionFile) {
    expect_golden("conversation.session.json", brightwick::gui::serialize_session(session_record(), "\n"));
    // The Windows line break is the same file with only its line ends changed.
    std::string crlf = brightwick::gui::serialize_session(session_record(), "\r\n");
    std::string lf;
    // Only a CR directly before an LF is dropped; a lone one stays and shows up as a difference.
    for (std::size_t i = 0; i < crlf.size(); ++i)
        if (!(crlf[i] == '\r' && i + 1 < crlf.size() && crlf[i + 1] == '\n')) lf += crlf[i];
    EXPECT_EQ(lf, brightwick::gui::serialize_session(session_record(), "\n"));
}

TEST(Golden, KnowledgeBaseLogLines) { expect_golden("conversation.log.txt", log_lines()); }

}  // namespace
