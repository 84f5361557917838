// How one prompt's reply is read and constrained: the chat format llama.cpp chose when it rendered
// the prompt (its parser of reasoning, answer and tool calls), the grammar with its triggers, the
// tokens the parser needs spelled out and the reasoning budget; and the check of a JSON schema
// before anything is rendered. Internal to llm/: it includes llama.cpp's helper library.
#pragma once

#include "brightwick/llm/generation.h"

#include <chat.h>
#include <common.h>
#include <llama.h>

#include <memory>
#include <string>
#include <vector>

namespace brightwick::llm::engine {

class ReplyFormat {
public:
    // What llama.cpp's sampler needs from the rendered chat: the grammar (lazy where the format
    // starts it at a trigger; a trigger word that is one token the parser needs becomes that token),
    // the tokens to spell out, and the reasoning budget. Throws ChatOptionsError when the request
    // needs a grammar the format does not give.
    static std::shared_ptr<const ReplyFormat> make(const llama_vocab* vocab, const common_chat_params& params,
                                                   const ChatOptions& chat);

    // The chat format's parser, loaded, with reasoning taken out of the answer.
    const common_chat_parser_params& parser() const { return _parser; }
    // What llama.cpp's sampler needs beyond the temperature.
    const common_params_sampling& sampling() const { return _sampling; }
    // Whether the sampling needs llama.cpp's sampler (a grammar or a reasoning budget).
    bool constrained() const { return _constrained; }
    // Texts that end the reply besides the request's own stop texts.
    const std::vector<std::string>& stops() const { return _stops; }
    // Whether the parser needs `token` spelled out in the reply's text.
    bool preserves(llama_token token) const { return _sampling.preserved_tokens.count(token) > 0; }

private:
    ReplyFormat() = default;
    void _set_grammar(const llama_vocab* vocab, const common_chat_params& params, const ChatOptions& chat);
    void _set_reasoning_budget(const llama_vocab* vocab, const common_chat_params& params, const ChatOptions& chat);

    common_chat_parser_params _parser;
    common_params_sampling _sampling;
    bool _constrained = false;
    std::vector<std::string> _stops;
};

}  // namespace brightwick::llm::engine
