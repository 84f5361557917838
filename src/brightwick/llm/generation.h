// What one generation asks of the model and what it reports back; shared by the manager, the engine
// and the service. Plain values.
#pragma once

#include "brightwick/llm/message.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brightwick::llm {

// The system prompt and the newest message alone leave no room for a reply in the context.
// The message reads "Message too long: N tokens, but the context holds M.".
class ContextOverflowError : public std::runtime_error {
public:
    ContextOverflowError(int prompt_tokens, int n_ctx)
        : std::runtime_error("Message too long: " + std::to_string(prompt_tokens) + " tokens, but the context holds " +
                             std::to_string(n_ctx) + ".") {}
};

// How the next tokens are chosen and when the reply ends. Anything not set here is llama.cpp's
// default for the model.
struct SamplingOptions {
    double temperature = 0.7;        // 0 or less: greedy
    int max_tokens = 512;            // 0 or less: no limit of its own (the context still bounds it)
    std::optional<double> top_p;     // nucleus sampling threshold
    std::optional<std::uint32_t> seed;
    std::vector<std::string> stop;   // the reply ends before the first of these texts
};

// What a request asks of the chat format beyond the conversation: tools the model may call, a JSON
// schema its answer must follow, and its thinking. Everything here goes through the model's chat
// template; none of it changes the prompt of a plain conversation.
struct Tool {
    std::string name;
    std::string description;
    std::string parameters;  // a JSON schema, as JSON text
};

enum class ToolChoice { automatic, none, required };

// Whether a thinking model reasons before it answers: the model's own default, or the template's
// switch set on or off.
enum class Thinking { automatic, on, off };

struct ChatOptions {
    std::vector<Tool> tools;
    ToolChoice tool_choice = ToolChoice::automatic;
    bool parallel_tool_calls = false;
    std::string json_schema;  // JSON text; empty: free text
    Thinking thinking = Thinking::automatic;
    // Extra variables for the chat template, each a JSON text ("true", "\"high\"").
    std::map<std::string, std::string> template_kwargs;
    // Reasoning tokens after which the model is made to close its reasoning and answer; negative:
    // no limit.
    int reasoning_budget = -1;

    // Whether the reply must be parsed for more than its text (tools or a schema asked for).
    bool constrains() const { return (!tools.empty() && tool_choice != ToolChoice::none) || !json_schema.empty(); }
};

// A request's chat options that cannot be honoured (a schema no grammar can enforce, a tool list
// the template cannot take). The message names the member.
class ChatOptionsError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Throws ChatOptionsError naming `member` when `schema` (JSON text) cannot be turned into a grammar
// that enforces all of it.
void check_json_schema(const std::string& schema, const std::string& member);

// One part of a reply as it is produced: a piece of the answer, a piece of the reasoning, or a piece
// of a tool call (the first piece of each call carries its id and name, the rest its arguments).
struct ReplyDelta {
    enum class Kind { content, reasoning, tool_call };
    Kind kind = Kind::content;
    std::string text;  // content, reasoning, or a piece of the call's arguments
    std::size_t tool_index = 0;
    std::string tool_id;
    std::string tool_name;
};

// A reply taken apart by the model's chat format.
struct ParsedReply {
    std::string content;
    std::string reasoning;
    std::vector<ToolCall> tool_calls;
};

// One generation: the conversation (the manager builds the model's message list from it) and the
// sampling. History that does not fit the context is left out oldest first, a whole exchange at a
// time; the system prompt and the user prompt always stay.
struct GenerationRequest {
    std::string system_prompt;
    std::string user_prompt;
    std::vector<Message> history;
    SamplingOptions sampling;
    ChatOptions chat;
    // Whether the user prompt is the conversation's newest message. Off for a conversation that
    // ends with something else (tool results the model is to answer): the history is then the
    // whole conversation after the system prompt.
    bool ends_with_user = true;
};

// The message list for the model: the system prompt (when not empty), the history oldest first
// (roles passed on as given), then the user prompt.
std::vector<Message> build_messages(const std::string& system_prompt, const std::string& user_prompt,
                                    const std::vector<Message>& history = {});

// How a generation ended.
struct GenerationOutcome {
    int prompt_tokens = 0;      // after fitting
    int completion_tokens = 0;
    bool truncated = false;     // cut by the token limit or the end of the context
    int reused_tokens = 0;      // prompt tokens the context already held from the previous generation
};

// What one generation cost, in one line for the log: its prompt's tokens (those the context kept from
// the previous generation and those read), its reply's tokens, the time from its start (once it holds
// the generation lock) to its first piece, and the reply's tokens per second after the prompt was
// read. No text of the conversation. For example "Prompt 1,877 tokens (1,701 kept, 176 read), reply
// 32 tokens; first piece after 143 ms, 41.2 tokens/s."
struct GenerationTimings {
    std::optional<double> first_piece_ms;  // none when no piece was sent
    double reply_seconds = 0;              // from the end of reading the prompt to the end
};
std::string timing_line(const GenerationOutcome& outcome, const GenerationTimings& timings);

struct GenerationResult {
    std::string text;  // the answer alone
    GenerationOutcome outcome;
    std::string reasoning;
    std::vector<ToolCall> tool_calls;
};

}  // namespace brightwick::llm
