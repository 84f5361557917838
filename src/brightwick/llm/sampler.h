// The sampler of a loaded model: what it keeps from one generation to the next (the greedy chain,
// the last chain that sampled at a temperature, the vocabulary's tables for the UTF-8 guard and the
// grammar probe), and the sampler of one generation made from it. Used by one generation at a time,
// under the generation lock. Internal to llm/.
#pragma once

#include "brightwick/llm/generation.h"
#include "brightwick/llm/grammar_probe.h"
#include "brightwick/llm/hooks.h"
#include "brightwick/llm/utf8_guard.h"

#include <llama-cpp.h>
#include <llama.h>
#include <sampling.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace brightwick::llm::engine {

class ReplyFormat;

class SamplerState {
public:
    SamplerState(const llama_model* model, const llama_vocab* vocab);

private:
    friend class Sampler;

    // The settings a kept chain was made with.
    struct ChainSettings {
        float temperature;
        float top_p;
        std::uint32_t seed;
        bool operator==(const ChainSettings&) const = default;
    };

    const Utf8Guard::Tables& _utf8_tables();

    const llama_model* _model;
    const llama_vocab* _vocab;
    // Greedy choice, the model's own: its chain keeps the buffer of the vocabulary's candidates from
    // one generation to the next (a new buffer costs its pages on the way to every reply's first
    // token).
    llama_sampler_ptr _greedy;
    // The chain of the last generation that sampled at a temperature, and the settings it was made
    // with: the next generation with the same settings resets it (a reset chain draws exactly as a
    // new one) instead of making one and allocating its buffer of candidates anew.
    common_sampler_ptr _chain;
    ChainSettings _chain_settings{};
    // Made on the first reply held to a grammar.
    std::optional<Utf8Guard::Tables> _utf8;
    GrammarProbe::TablesPtr _probe_tables;
};

// The sampler of one generation. Greedy sampling is what every chain of llama.cpp's defaults
// reduces to at temperature 0 (the repetition penalties are off by default), so that case skips
// the chain and its per-token sorting of the whole vocabulary.
class Sampler {
public:
    // Greedy when the temperature is 0 or less (the model's greedy chain), else the model's kept
    // chain when it was made with the same settings, or a new one that the model keeps.
    // With a format that constrains the reply (a grammar, a reasoning budget): llama.cpp's sampler
    // made for this generation alone, with the format's constraints.
    Sampler(SamplerState& state, const SamplingOptions& options, const ReplyFormat* format, const Hooks& hooks);

    llama_token sample(llama_context* ctx);

private:
    std::unique_ptr<Utf8Guard> _utf8;
    std::unique_ptr<GrammarProbe> _probe;
    bool _grammar_first = false;
    llama_sampler* _greedy = nullptr;
    common_sampler* _chain = nullptr;
    common_sampler_ptr _own;
};

}  // namespace brightwick::llm::engine
