// What one generation asks of the model and what it reports back; shared by the manager, the engine
// and the service. Plain values.
#pragma once

#include "brightwick/llm/message.h"

#include <cstdint>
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

// One generation: the conversation (the manager builds the model's message list from it) and the
// sampling. History that does not fit the context is left out oldest first, a whole exchange at a
// time; the system prompt and the user prompt always stay.
struct GenerationRequest {
    std::string system_prompt;
    std::string user_prompt;
    std::vector<Message> history;
    SamplingOptions sampling;
};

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
    std::string text;
    GenerationOutcome outcome;
};

}  // namespace brightwick::llm
