// The prompt tokenizer of a loaded model with its memory of earlier prompts: the last exchange that
// ended normally (its text and the tokens that stand for it) and the last prompt tokenized with the
// places of its anchor tokens, so a prompt that continues either tokenizes only what is new.
// Thread-safe: prompts are tokenized outside the generation lock. Internal to llm/.
#pragma once

#include "brightwick/llm/hooks.h"

#include <llama.h>

#include <mutex>
#include <string>
#include <vector>

namespace brightwick::llm::engine {

class PromptTokenizer {
public:
    // `reuse`: whether earlier prompts' tokens are reused at all; `hooks`: told what is read.
    PromptTokenizer(const llama_vocab* vocab, bool reuse, const Hooks& hooks);

    // The tokens of a rendered prompt, exactly as the whole text gives them (see the definition).
    std::vector<llama_token> tokenize_prompt(const std::string& text) const;

    // `text` in tokens as a piece of a prompt (no beginning-of-sequence token), special tokens
    // spelled in it included.
    std::vector<llama_token> tokenize_piece(const std::string& text) const;

    // At the start of an exchange: the prompt, up to its last anchor token, becomes the transcript
    // until the exchange ends normally (`keep` false: nothing is kept).
    void begin_exchange(const std::string& text, const std::vector<llama_token>& tokens, bool keep);
    // At the normal end of an exchange: its whole text (prompt and reply as sent) and its tokens.
    void end_exchange(std::string text, std::vector<llama_token> tokens);

    bool reuses() const { return _reuse; }

private:
    struct Anchor {
        std::size_t offset;  // in the text
        std::size_t index;   // in the tokens
        llama_token token;
    };

    std::vector<llama_token> _tokenize(const std::string& text, bool whole) const;
    bool _continue_transcript(const std::string& text, std::vector<llama_token>& tokens) const;
    std::vector<llama_token> _from_memo(const std::string& text) const;
    std::vector<Anchor> _anchors_of(const std::string& text, const std::vector<llama_token>& tokens) const;
    void _set_transcript(std::string text, std::vector<llama_token> tokens);

    const llama_vocab* _vocab;
    const bool _reuse;
    const Hooks& _hooks;
    // Vocabularies whose tokenizers normalize text (WordPiece, Unigram) may spell a special token
    // from other characters; they are tokenized whole. So are those that add an end-of-sequence
    // token, which would sit inside the kept tokens.
    bool _has_anchors = false;

    mutable std::mutex _mutex;  // guards the members below
    // The last exchange that ended normally, as text (its prompt as rendered, then the reply as it
    // was sent) and as the tokens that stand for that text (the prompt's, then the reply's as
    // generated); while a generation runs, or after one that did not end normally, its prompt up to
    // its last anchor token. A prompt that continues this text begins with these tokens, so the next
    // turn reads only what is new: tokenizing the reply's text anew often splits it otherwise, and
    // everything from the first difference on would be read again.
    std::string _transcript_text;
    std::vector<llama_token> _transcript_tokens;
    // The last prompt tokenized (not continuing the transcript): its text, its tokens, and where its
    // anchor tokens stand. The next prompt, which mostly begins with the same text, tokenizes only
    // what follows the last anchor the two share.
    mutable std::string _memo_text;
    mutable std::vector<llama_token> _memo_tokens;
    mutable std::vector<Anchor> _memo_anchors;
};

}  // namespace brightwick::llm::engine
