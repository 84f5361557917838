#include "brightwick/llm/prompt_tokenizer.h"

#include "brightwick/llm/vocab_text.h"

#include <common.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace brightwick::llm::engine {

PromptTokenizer::PromptTokenizer(const llama_vocab* vocab, bool reuse, const Hooks& hooks)
    : _vocab(vocab), _reuse(reuse), _hooks(hooks) {
    const enum llama_vocab_type type = llama_vocab_type(vocab);
    _has_anchors = (type == LLAMA_VOCAB_TYPE_SPM || type == LLAMA_VOCAB_TYPE_BPE) && !llama_vocab_get_add_eos(vocab);
}

// `whole`: as a text of its own, with the beginning-of-sequence token where the vocabulary asks for
// one.
std::vector<llama_token> PromptTokenizer::_tokenize(const std::string& text, bool whole) const {
    if (_hooks.tokenized) _hooks.tokenized(text.size());
    return common_tokenize(_vocab, text, whole, true);
}

std::vector<llama_token> PromptTokenizer::tokenize_piece(const std::string& text) const {
    return _tokenize(text, false);
}

// Where the anchor tokens of `tokens` (the whole tokenization of `text`) stand in the text. The
// beginning-of-sequence token the tokenizer adds is not in the text and is skipped. Stops at the
// first anchor whose text cannot be found, so every anchor listed is certain.
std::vector<PromptTokenizer::Anchor> PromptTokenizer::_anchors_of(const std::string& text,
                                                                  const std::vector<llama_token>& tokens) const {
    std::vector<Anchor> anchors;
    std::size_t i = 0, cursor = 0;
    if (!tokens.empty() && llama_vocab_get_add_bos(_vocab) && tokens[0] == llama_vocab_bos(_vocab)) i = 1;
    for (; i < tokens.size(); ++i) {
        if (!is_anchor_token(_vocab, tokens[i])) continue;
        const std::string_view spelled = llama_vocab_get_text(_vocab, tokens[i]);
        const std::size_t at = text.find(spelled, cursor);
        if (at == std::string::npos) break;
        anchors.push_back({at, i, tokens[i]});
        cursor = at + spelled.size();
    }
    return anchors;
}

// The last exchange's own tokens, then the rest, when the prompt continues it with a special token
// or the exchange ends with an anchor token (the tokenizer splits text at special tokens, so the
// rest comes out as it would in the whole). Called with _mutex held.
bool PromptTokenizer::_continue_transcript(const std::string& text, std::vector<llama_token>& tokens) const {
    const std::string& done = _transcript_text;
    if (done.empty() || text.size() <= done.size() || text.compare(0, done.size(), done) != 0) return false;
    std::vector<llama_token> rest = _tokenize(text.substr(done.size()), false);
    if (rest.empty() || !(is_special_token(_vocab, rest.front()) ||
                          (!_transcript_tokens.empty() && is_anchor_token(_vocab, _transcript_tokens.back()))))
        return false;
    tokens = _transcript_tokens;
    tokens.insert(tokens.end(), rest.begin(), rest.end());
    return true;
}

// The last prompt's tokens up to the last anchor token the two texts share, then the rest of the
// text tokenized from that anchor on: the same tokens as the whole text gives, for a fraction of the
// work (a conversation's prompt grows by a turn at a time). Empty when the two share no anchor.
// Called with _mutex held.
std::vector<llama_token> PromptTokenizer::_from_memo(const std::string& text) const {
    if (!_has_anchors) return {};
    const std::string& memo = _memo_text;
    const std::size_t shared = static_cast<std::size_t>(
        std::mismatch(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(text.size(), memo.size())),
                      memo.begin())
            .first -
        text.begin());
    for (auto it = _memo_anchors.rbegin(); it != _memo_anchors.rend(); ++it) {
        if (it->offset + std::strlen(llama_vocab_get_text(_vocab, it->token)) > shared) continue;
        std::vector<llama_token> rest = _tokenize(text.substr(it->offset), false);
        // The rest starts with the anchor unless a longer special token spelled from the same place
        // took its text.
        if (rest.empty() || rest.front() != it->token) return {};
        std::vector<llama_token> tokens(_memo_tokens.begin(), _memo_tokens.begin() + static_cast<std::ptrdiff_t>(it->index));
        tokens.insert(tokens.end(), rest.begin(), rest.end());
        return tokens;
    }
    return {};
}

// The tokens of a rendered prompt: the last exchange's continued (see _continue_transcript), else
// the last prompt's reused up to a shared anchor (see _from_memo), else the whole text tokenized.
std::vector<llama_token> PromptTokenizer::tokenize_prompt(const std::string& text) const {
    if (!_reuse) return _tokenize(text, true);
    std::vector<llama_token> tokens;
    {
        std::lock_guard lock(_mutex);
        if (_continue_transcript(text, tokens)) return tokens;
        tokens = _from_memo(text);
    }
    if (tokens.empty()) tokens = _tokenize(text, true);
    std::vector<Anchor> anchors;
    if (_has_anchors) anchors = _anchors_of(text, tokens);
    std::lock_guard lock(_mutex);
    _memo_text = text;
    _memo_tokens = tokens;
    _memo_anchors = std::move(anchors);
    return tokens;
}

void PromptTokenizer::_set_transcript(std::string text, std::vector<llama_token> tokens) {
    std::lock_guard lock(_mutex);
    _transcript_text = std::move(text);
    _transcript_tokens = std::move(tokens);
}

// When the exchange does not end normally (a stop text cut the reply, a byte was replaced, the reply
// was stopped), the next turn still starts with these tokens and reads only the reply and what
// follows it again.
void PromptTokenizer::begin_exchange(const std::string& text, const std::vector<llama_token>& tokens, bool keep) {
    if (!keep) {
        _set_transcript({}, {});
        return;
    }
    for (std::size_t i = tokens.size(); i-- > 0;) {
        if (!is_anchor_token(_vocab, tokens[i])) continue;
        const std::string_view spelled = llama_vocab_get_text(_vocab, tokens[i]);
        const std::size_t at = text.rfind(spelled);
        if (at == std::string::npos) break;
        _set_transcript(text.substr(0, at + spelled.size()),
                        {tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(i) + 1});
        return;
    }
    _set_transcript({}, {});
}

void PromptTokenizer::end_exchange(std::string text, std::vector<llama_token> tokens) {
    _set_transcript(std::move(text), std::move(tokens));
}

}  // namespace brightwick::llm::engine
