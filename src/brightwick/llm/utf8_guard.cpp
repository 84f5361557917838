/*
 * Masks token logits so that the sampled bytes join up to valid UTF-8 even when a character is
 * split across tokens. Tables sorts the vocabulary once by each token's bytes; restrict() uses
 * those lists and the pending bytes to rule tokens out before sampling, and accept() must follow
 * with the chosen token, or the next mask is built on stale bytes.
 */
#include "brightwick/llm/utf8_guard.h"

#include "brightwick/core/text.h"
#include "brightwick/llm/vocab_text.h"

#include <algorithm>
#include <cmath>

namespace brightwick::llm::engine {
namespace {

// Whether these bytes, of which the end may be an unfinished character, hold no byte that becomes
// U+FFFD.
bool well_formed(std::string_view bytes) {
    return text::is_valid_utf8(bytes.substr(0, text::complete_prefix_length(bytes)));
}

}  // namespace

Utf8Guard::Tables::Tables(const llama_vocab* vocab) {
    std::string bytes;
    const llama_token n_vocab = llama_vocab_n_tokens(vocab);
    _textless.assign(static_cast<std::size_t>(std::max(n_vocab, 0)), false);
    for (llama_token token = 0; token < n_vocab; ++token) {
        token_bytes(vocab, token, bytes);
        if (bytes.empty()) {
            _textless[static_cast<std::size_t>(token)] = true;
            continue;
        }
        // Top bits 10 mark a continuation byte: 0xAC & 0xC0 is 0x80.
        if ((static_cast<unsigned char>(bytes[0]) & 0xC0) == 0x80) _continuing.emplace_back(token, bytes);
        if (!well_formed(bytes)) _broken.push_back(token);
    }
}

// Keeps only a pointer to the tables, so they must outlive the guard.
Utf8Guard::Utf8Guard(const llama_vocab* vocab, const Tables& tables, std::string pending)
    : _vocab(vocab), _pending(std::move(pending)), _tables(&tables) {}

void Utf8Guard::restrict(llama_context* ctx) {
    if (float* logits = llama_get_logits_ith(ctx, -1)) restrict(logits);
}

void Utf8Guard::restrict(float* logits) {
    if (_pending.empty()) {
        for (const llama_token token : _tables->_broken) logits[token] = -INFINITY;
        return;
    }
    // Inside a character: only a token that goes on with it, or one without text.
    const auto n_vocab = static_cast<std::size_t>(llama_vocab_n_tokens(_vocab));
    // Saves the fitting tokens' logits first, because the blanket loop below overwrites them too.
    _kept.clear();
    for (const auto& [token, bytes] : _tables->_continuing)
        if (well_formed(_pending + bytes)) _kept.emplace_back(token, logits[token]);
    for (std::size_t token = 0; token < n_vocab; ++token)
        if (!_tables->_textless[token]) logits[token] = -INFINITY;
    for (const auto& [token, logit] : _kept) logits[token] = logit;
}

void Utf8Guard::accept(llama_token token) {
    token_bytes(_vocab, token, _bytes);
    _pending += _bytes;
    // Leaves only an unfinished character: after E2 82, accepting AC empties it.
    _pending.erase(0, text::complete_prefix_length(_pending));
}

}  // namespace brightwick::llm::engine
