/*
 * Runs the guard once over a made-up score for each vocabulary token, then gathers the bytes of
 * the tokens whose score it turned to minus infinity.
 */
#include "engine_probe.h"

#include "brightwick/llm/loaded_model.h"
#include "brightwick/llm/utf8_guard.h"
#include "brightwick/llm/vocab_text.h"

#include <cmath>
#include <vector>

namespace quillon::testing {

std::set<std::string> texts_refused(brightwick::llm::engine::LoadedModel& model, const std::string& pending) {
    namespace engine = brightwick::llm::engine;
    const llama_vocab* vocab = model.context().vocab();
    const engine::Utf8Guard::Tables tables(vocab);
    // Starts finite, so a minus infinity found below can only come from the guard.
    std::vector<float> logits(static_cast<std::size_t>(llama_vocab_n_tokens(vocab)), 0.0f);
    engine::Utf8Guard(vocab, tables, pending).restrict(logits.data());
    std::set<std::string> refused;
    std::string bytes;
    for (std::size_t token = 0; token < logits.size(); ++token) {
        if (logits[token] != -INFINITY) continue;
        engine::token_bytes(vocab, static_cast<llama_token>(token), bytes);
        // Tokens with the same bytes share one entry.
        refused.insert(bytes);
    }
    return refused;
}

}  // namespace quillon::testing
