// Replies of the model families people run, taken apart by each family's own chat format: the
// reasoning kept apart from the answer, tool calls read into calls, whole and piece by piece.
#include "brightwick/llm/engine.h"

#include "brightwick/core/text.h"
#include "families.h"
#include "testing/testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <regex>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace engine = brightwick::llm::engine;
using quillon::testing::Family;
using quillon::testing::kFamilies;
using quillon::testing::model_of;
using brightwick::llm::ChatOptions;
using brightwick::llm::Message;
using brightwick::llm::ParsedReply;
using brightwick::llm::ReplyDelta;
using brightwick::llm::SamplingOptions;
using brightwick::llm::ToolCall;

const ChatOptions& weather_tool() {
    static const ChatOptions chat = [] {
        ChatOptions options;
        options.tools = {{"get_weather", "The weather in a city",
                          R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})"}};
        return options;
    }();
    return chat;
}

// A reply as the deltas of a stream put it together.
ParsedReply from_deltas(const std::vector<ReplyDelta>& deltas) {
    ParsedReply reply;
    for (const ReplyDelta& d : deltas) {
        switch (d.kind) {
            case ReplyDelta::Kind::content: reply.content += d.text; break;
            case ReplyDelta::Kind::reasoning: reply.reasoning += d.text; break;
            case ReplyDelta::Kind::tool_call:
                if (d.tool_index >= reply.tool_calls.size()) {
                    // A call is named before its arguments come.
                    EXPECT_EQ(d.tool_index, reply.tool_calls.size());
                    EXPECT_FALSE(d.tool_name.empty());
                    reply.tool_calls.push_back({d.tool_id, d.tool_name, ""});
                }
                reply.tool_calls[d.tool_index].arguments += d.text;
                break;
        }
    }
    return reply;
}

std::string trimmed(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \n");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \n") - begin + 1);
}

struct Generated {
    ParsedReply whole;
    ParsedReply streamed;
};

// What the engine makes of `reply` when the model produces it as the answer to a question.
Generated generate_scripted(const std::string& family, const std::string& reply, const ChatOptions& chat) {
    engine::LoadedModel& model = model_of(family);
    const std::vector<Message> messages = {{"system", "Be brief."}, {"user", "What is the weather in Paris?"}};
    const engine::FittedPrompt fitted = engine::fit_prompt(model, messages, 1, 1, 256, chat);
    quillon::testing::family_hooks().script(reply);
    std::vector<ReplyDelta> deltas;
    Generated out;
    engine::GenerateOptions options;
    options.sampling.max_tokens = 256;
    options.sink = [&](ReplyDelta&& d) { deltas.push_back(std::move(d)); };
    options.keep_transcript = false;
    out.whole = engine::generate(model, fitted, options).reply;
    quillon::testing::family_hooks().script(std::nullopt);
    out.streamed = from_deltas(deltas);
    return out;
}

TEST(ChatFormat, ReasoningIsKeptApartFromTheAnswer) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(engine::supports_thinking(model_of(f.name)), f.thinking_reply != nullptr);
        if (f.thinking_reply == nullptr) {
            // A family without reasoning keeps its answer as it is.
            const Generated plain = generate_scripted(f.name, "Hello there.", {});
            EXPECT_EQ(trimmed(plain.whole.content), "Hello there.");
            EXPECT_EQ(plain.whole.reasoning, "");
            continue;
        }
        const Generated g = generate_scripted(f.name, f.thinking_reply, {});
        // Where the format leaves line breaks around the parts is the format's own matter.
        EXPECT_EQ(trimmed(g.whole.reasoning), "Let me think.");
        EXPECT_EQ(trimmed(g.whole.content), "Hello there.");
        EXPECT_EQ(g.streamed.reasoning, g.whole.reasoning);
        EXPECT_EQ(g.streamed.content, g.whole.content);
    }
}

TEST(ChatFormat, ToolCallsAreReadIntoCalls) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        const Generated g = generate_scripted(f.name, f.tool_reply, weather_tool());
        ASSERT_EQ(g.whole.tool_calls.size(), 1u) << g.whole.content;
        const ToolCall& call = g.whole.tool_calls[0];
        EXPECT_EQ(call.name, "get_weather");
        EXPECT_EQ(nlohmann::json::parse(call.arguments), nlohmann::json({{"city", "Paris"}}));
        EXPECT_FALSE(call.id.empty());
        EXPECT_EQ(trimmed(g.whole.content), "");
        ASSERT_EQ(g.streamed.tool_calls.size(), 1u);
        EXPECT_EQ(g.streamed.tool_calls[0], call);
    }
}

}  // namespace


namespace {

TEST(ChatFormat, HistoryReasoningGoesToTheTemplateAsReasoning) {
    // Qwen3's template shows the reasoning of the turns that answer the newest question (here a
    // call and its result), inside its own tags, and never as the answer's text.
    Message call{"assistant", ""};
    call.reasoning = "The user wants the weather.";
    call.tool_calls = {{"call_1", "get_weather", R"({"city": "Paris"})"}};
    Message result{"tool", "sunny"};
    result.tool_call_id = "call_1";
    const std::vector<Message> messages = {{"user", "What is the weather in Paris?"}, call, result};
    const std::string prompt = engine::render_chat(model_of("qwen3"), messages, weather_tool()).text;
    EXPECT_NE(prompt.find("<think>\nThe user wants the weather.\n</think>"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("The user wants the weather."), prompt.rfind("The user wants the weather.")) << prompt;
    EXPECT_NE(prompt.find("<tool_response>\nsunny\n</tool_response>"), std::string::npos) << prompt;
}

}  // namespace
