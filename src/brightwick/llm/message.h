// The message record: one turn of a conversation, as passed between the window, the service, the
// model manager and the session files.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brightwick::llm {

// A call of one of the offered tools, as the model wrote it.
struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // JSON text

    bool operator==(const ToolCall&) const = default;
};

struct Message {
    std::string role;  // "system", "user", "assistant" or "tool"; passed on to the model as given
    std::string content;
    // The window's knowledge-base answers only: the documents the answer drew on, kept with it in
    // the session file. Never sent to the model.
    std::vector<std::string> sources = {};
    // An assistant turn's reasoning, kept apart from its answer; the chat template decides whether
    // the model sees it again.
    std::string reasoning = {};
    // An assistant turn's tool calls, and for a "tool" turn the call it answers.
    std::vector<ToolCall> tool_calls = {};
    std::string tool_call_id = {};
    // The window's answers only: how long the model reasoned before it answered, in whole seconds,
    // kept with the reasoning in the session file. Never sent to the model.
    std::optional<int> reasoning_seconds = std::nullopt;

    bool operator==(const Message&) const = default;
};

}  // namespace brightwick::llm
