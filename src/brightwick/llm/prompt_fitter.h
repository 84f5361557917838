// The prompt fitter of a loaded model: renders a conversation, counts it in tokens and leaves whole
// exchanges of the history out, oldest first, until prompt and reply room fit the context; it
// remembers where it cut last, so the next turn of that conversation keeps the same start while it
// fits and the context keeps what it holds. Thread-safe. Internal to llm/.
#pragma once

#include "brightwick/llm/engine.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace brightwick::llm::engine {

class ChatTemplates;
class PromptTokenizer;

class PromptFitter {
public:
    // See engine::fit_prompt.
    FittedPrompt fit(const ChatTemplates& templates, const PromptTokenizer& tokenizer, int n_ctx,
                     const std::vector<Message>& messages, std::size_t history_begin, std::size_t history_end,
                     int max_tokens, const ChatOptions& chat) const;

    // The last prompt that had to leave history out: how many history messages it left out, and a
    // fingerprint of the message its kept part began with.
    struct Cut {
        std::size_t dropped;
        std::size_t fingerprint;
    };

private:
    friend class Fitting;
    std::optional<Cut> _last() const;
    void _remember(std::optional<Cut> cut) const;

    mutable std::mutex _mutex;
    mutable std::optional<Cut> _last_cut;
};

}  // namespace brightwick::llm::engine
