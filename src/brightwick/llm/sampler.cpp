/*
 * Picks the next token of a reply by one of three routes, chosen once when the generation's
 * sampler is built: a format with constraints gets a sampler of its own, a temperature of 0 or
 * less the greedy chain, and other temperatures the kept chain. The last two live in the model's
 * state, so a reused one is reset first and must not serve two generations at once. For a
 * constrained reply, the guards act on the context before the draw and are told the drawn token
 * after it.
 */
#include "brightwick/llm/sampler.h"

#include "brightwick/llm/reply_format.h"

#include <algorithm>
#include <stdexcept>

namespace brightwick::llm::engine {
namespace {

// A greedy sampler in a chain: a chain keeps the buffer of the vocabulary's candidates from token to
// token, where a bare sampler allocates it for every token.
llama_sampler_ptr make_greedy() {
    llama_sampler_ptr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    if (!chain) throw std::runtime_error("Failed to set up the sampler");
    llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
    return chain;
}

}  // namespace

SamplerState::SamplerState(const llama_model* model, const llama_vocab* vocab)
    : _model(model), _vocab(vocab), _greedy(make_greedy()) {}

const Utf8Guard::Tables& SamplerState::_utf8_tables() {
    if (!_utf8) _utf8.emplace(_vocab);
    return *_utf8;
}

Sampler::Sampler(SamplerState& state, const SamplingOptions& options, const ReplyFormat* format, const Hooks& hooks) {
    const llama_model* model = state._model;
    if (format != nullptr && format->constrained()) {
        common_params_sampling params = format->sampling();
        params.temp = static_cast<float>(std::max(options.temperature, 0.0));
        if (options.top_p) params.top_p = static_cast<float>(*options.top_p);
        if (options.seed) params.seed = *options.seed;
        _own.reset(common_sampler_init(model, params));
        if (!_own) throw std::runtime_error("Failed to set up the sampler with the reply's grammar");
        _chain = _own.get();
        // A reasoning budget alone also makes a format constrained, but it leaves the grammar
        // empty, and then no UTF-8 guard is made.
        if (!common_grammar_value(params.grammar).empty())
            _utf8 = std::make_unique<Utf8Guard>(state._vocab, state._utf8_tables());
        _probe = GrammarProbe::make(state._vocab, state._probe_tables, params, hooks);
        _grammar_first = !hooks.grammar_probe;
        return;
    }
    if (options.temperature <= 0.0) {
        _greedy = state._greedy.get();
        llama_sampler_reset(_greedy);
        return;
    }
    common_params_sampling params;
    params.temp = static_cast<float>(options.temperature);
    if (options.top_p) params.top_p = static_cast<float>(*options.top_p);
    if (options.seed) params.seed = *options.seed;
    const SamplerState::ChainSettings settings{params.temp, params.top_p, params.seed};
    // A failed build leaves state._chain null, so settings kept from an older chain cannot match
    // by mistake: the pointer is tested first.
    if (state._chain && state._chain_settings == settings) {
        common_sampler_reset(state._chain.get());
    } else {
        state._chain.reset(common_sampler_init(model, params));
        if (!state._chain) throw std::runtime_error("Failed to set up the sampler");
        state._chain_settings = settings;
    }
    _chain = state._chain.get();
}

llama_token Sampler::sample(llama_context* ctx) {
    // llama_sampler_sample accepts the token itself, while common_sampler_sample below leaves that
    // to its caller, hence the accept call on that route only.
    if (_greedy) return llama_sampler_sample(_greedy, ctx, -1);
    if (_utf8) _utf8->restrict(ctx);
    if (_probe) _probe->narrow(ctx);
    const llama_token token = common_sampler_sample(_chain, ctx, -1, _grammar_first);
    common_sampler_accept(_chain, token, true);
    if (_utf8) _utf8->accept(token);
    if (_probe) _probe->accept(token);
    return token;
}

}  // namespace brightwick::llm::engine
