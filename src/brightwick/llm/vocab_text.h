// What the vocabulary's tokens spell, as the sampler, the prompt tokenizer and the generation loop
// read it. Internal to llm/: it includes llama.cpp's header.
#pragma once

#include <llama.h>

#include <string>

namespace brightwick::llm::engine {

// The text of one token as raw bytes, written into `out` (control tokens have none).
// `special`: a control token is spelled out (the chat format's parser needs some of them).
void token_bytes(const llama_vocab* vocab, llama_token token, std::string& out, bool special = false);

// A control or user-defined token.
bool is_special_token(const llama_vocab* vocab, llama_token token);

// A token the tokenizer can only have taken from the text as it stands (see the definition).
bool is_anchor_token(const llama_vocab* vocab, llama_token token);

}  // namespace brightwick::llm::engine
