// What tiny random-weight models of each family write when their reply is held to a grammar: a
// required tool call that is well-formed, a document that validates against its schema.
#include "brightwick/core/text.h"
#include "brightwick/llm/engine.h"

#include "families.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

namespace {

namespace engine = brightwick::llm::engine;
using brightwick::llm::ChatOptions;
using brightwick::llm::Message;
using brightwick::llm::ParsedReply;
using brightwick::llm::ReplyDelta;
using brightwick::llm::SamplingOptions;
using brightwick::llm::ToolCall;
using quillon::testing::Family;
using quillon::testing::kFamilies;
using quillon::testing::model_of;

}  // namespace

namespace {

// What the random model itself writes when its reply is held to a grammar, at a temperature, with
// `seed`.
struct Sampled {
    ParsedReply reply;
    bool truncated = false;
};

Sampled sampled(const std::string& family, const ChatOptions& chat, std::uint32_t seed, double temperature = 1.0) {
    engine::LoadedModel& model = model_of(family);
    const std::vector<Message> messages = {{"user", "What is the weather in Paris?"}};
    const engine::FittedPrompt fitted = engine::fit_prompt(model, messages, 0, 0, 512, chat);
    engine::GenerateOptions options;
    options.sampling.temperature = temperature;
    options.sampling.max_tokens = 512;
    options.sampling.seed = seed;
    options.keep_transcript = false;
    engine::Generation generation = engine::generate(model, fitted, options);
    Sampled out;
    out.reply = std::move(generation.reply);
    out.truncated = generation.outcome.truncated;
    return out;
}

// A JSON text parsed as JavaScript and Python read it: an escaped lone surrogate (which a grammar of
// JSON allows) stands for U+FFFD.
nlohmann::json parse_json(std::string text) {
    static const std::regex lone_surrogate(R"(\\u[dD][89a-fA-F][0-9a-fA-F]{2})");
    std::string out;
    std::smatch m;
    while (std::regex_search(text, m, lone_surrogate)) {
        out += m.prefix().str();
        const std::string rest = m.suffix().str();
        const bool paired = std::regex_search(rest.substr(0, 6), std::regex(R"(^\\u[dD][c-fC-F])"));
        out += paired ? m.str() + rest.substr(0, 6) : std::string("\\ufffd");
        text = paired ? rest.substr(6) : rest;
    }
    return nlohmann::json::parse(out + text);
}

// Random weights reason for ever unless held: a family whose template can switch thinking off
// answers without it, one whose prompt opens the reasoning itself gets a budget of a few tokens.
ChatOptions without_long_reasoning(ChatOptions chat) {
    chat.thinking = brightwick::llm::Thinking::off;
    chat.reasoning_budget = 8;
    return chat;
}

// gpt-oss opens its reasoning itself and has no switch to leave it out; random weights spell the
// opening in pieces that llama.cpp's token-level budget does not see, and reason on to the token
// limit. Gemma 4's format holds a call's arguments to its own dictionary syntax, not to the tool's
// schema. Both are checked with real replies above.
bool reasons_unbounded(const Family& f) { return std::string(f.name) == "gpt-oss"; }

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

constexpr const char* kBoundedCity =
    R"({"type":"object","properties":{"city":{"type":"string","maxLength":12}},"required":["city"]})";

TEST(ChatFormat, ARequiredToolCallIsWellFormed) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        if (reasons_unbounded(f) || std::string(f.name) == "gemma4") continue;
        ChatOptions chat;
        chat.tools = {{"get_weather", "The weather in a city", kBoundedCity}};
        chat.tool_choice = brightwick::llm::ToolChoice::required;
        chat = without_long_reasoning(chat);
        for (std::uint32_t seed = 1; seed <= 20; ++seed) {
            // Random weights may call again and again up to the token limit; every call must be whole.
            const ParsedReply reply = sampled(f.name, chat, seed).reply;
            if (reply.tool_calls.empty()) {
                ADD_FAILURE() << "seed " << seed << ": no call; " << reply.content;
                break;
            }
            for (const ToolCall& call : reply.tool_calls) {
                EXPECT_EQ(call.name, "get_weather");
                EXPECT_EQ(call.arguments.find(kReplacement), std::string::npos) << call.arguments;
                const auto arguments = parse_json(call.arguments);
                ASSERT_TRUE(arguments.contains("city") && arguments["city"].is_string()) << call.arguments;
                EXPECT_LE(brightwick::text::length(arguments["city"].get<std::string>()), 12u) << call.arguments;
            }
        }
    }
}

TEST(ChatFormat, AReplyHeldToASchemaValidates) {
    ChatOptions chat;
    chat.json_schema = R"({"type":"object","properties":{"name":{"type":"string","maxLength":16},)"
                       R"("count":{"type":"integer"},"ok":{"type":"boolean"}},"required":["name","count","ok"]})";
    chat = without_long_reasoning(chat);
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        if (reasons_unbounded(f)) continue;
        for (std::uint32_t seed = 1; seed <= 20; ++seed) {
            const Sampled run = sampled(f.name, chat, seed);
            EXPECT_FALSE(run.truncated) << "seed " << seed;
            const ParsedReply& reply = run.reply;
            // Bytes that are no UTF-8 would become U+FFFD and break the bound of the string.
            EXPECT_EQ(reply.content.find(kReplacement), std::string::npos) << reply.content;
            const auto document = parse_json(reply.content);
            ASSERT_TRUE(document.is_object()) << reply.content;
            EXPECT_TRUE(document["name"].is_string()) << reply.content;
            EXPECT_LE(brightwick::text::length(document["name"].get<std::string>()), 16u) << reply.content;
            EXPECT_TRUE(document["count"].is_number_integer()) << reply.content;
            EXPECT_TRUE(document["ok"].is_boolean()) << reply.content;
            EXPECT_EQ(document.size(), 3u) << reply.content;
        }
    }
}

// Walking the likeliest candidates first only saves llama.cpp's pass over the whole vocabulary: every
// reply is the one llama.cpp's sampler gives when it applies the grammar to the whole vocabulary
// first, greedy and at a temperature (seed for seed), for a schema and a required call, on the
// families whose grammar holds from the first token; the thinking families with thinking switched
// off, whose prompt opens the reply with text the grammar must have read first.
TEST(ChatFormat, WalkingTheLikeliestCandidatesFirstGivesTheSameReplies) {
    ChatOptions schema;
    schema.json_schema = R"({"type":"object","properties":{"name":{"type":"string","maxLength":16},)"
                         R"("count":{"type":"integer"}},"required":["name","count"]})";
    ChatOptions call;
    call.tools = {{"get_weather", "The weather in a city", kBoundedCity}};
    call.tool_choice = brightwick::llm::ToolChoice::required;
    schema.thinking = call.thinking = brightwick::llm::Thinking::off;
    const std::uint64_t narrowed_before = quillon::testing::family_hooks().probe_narrowed();
    for (const char* family : {"qwen2.5", "llama3", "mistral-nemo", "qwen3", "deepseek-r1"}) {
        for (const auto& [what, chat] : {std::pair{"schema", schema}, std::pair{"call", call}}) {
            for (const double temperature : {0.0, 1.0}) {
                for (std::uint32_t seed = 1; seed <= (temperature > 0 ? 4u : 1u); ++seed) {
                    SCOPED_TRACE(std::string(family) + " " + what + " temperature " + std::to_string(temperature) +
                                 " seed " + std::to_string(seed));
                    quillon::testing::family_hooks().probe_grammar(false);
                    const Sampled alone = sampled(family, chat, seed, temperature);
                    quillon::testing::family_hooks().probe_grammar(true);
                    const Sampled walked = sampled(family, chat, seed, temperature);
                    EXPECT_EQ(walked.reply.content, alone.reply.content);
                    ASSERT_EQ(walked.reply.tool_calls.size(), alone.reply.tool_calls.size());
                    for (std::size_t i = 0; i < alone.reply.tool_calls.size(); ++i)
                        EXPECT_EQ(walked.reply.tool_calls[i].arguments, alone.reply.tool_calls[i].arguments);
                    EXPECT_EQ(walked.truncated, alone.truncated);
                }
            }
        }
    }
    // The walk did set tokens aside: the replies above did not just come the same way twice.
    EXPECT_GT(quillon::testing::family_hooks().probe_narrowed(), narrowed_before + 100);
}

}  // namespace
