// The grammar probe of replies held to a grammar.
// llama.cpp's sampler picks a token by its chain first and checks it against the grammar; when the
// grammar refuses it, the grammar is applied to the whole vocabulary and the chain picks again. A
// model that seldom picks an allowed token (a grammar that allows few, a model that does not follow
// it) pays that pass over the vocabulary at nearly every token. The probe keeps a copy of the
// grammar in step with the sampler's and finds, before each pick, as many allowed tokens as the
// chain can choose among (one when greedy, top-k otherwise) at a fraction of that cost: first among
// the likeliest candidates; where those are refused, over the vocabulary by text, where a token the
// grammar refuses rules out every token that begins with its text (a grammar that cannot go on
// after "ab" cannot after "abc" either), so a few hundred tokens decide for the whole vocabulary.
// The refused tokens that rank above the chain's choices are set to -inf, the value the grammar
// would have given them, so the chain picks among the same tokens as after a pass over the whole
// vocabulary (the pick of grammar-first sampling, seed for seed), and its pick passes llama.cpp's
// check at once; that check stays in force behind it.
// Only for a grammar that holds from the first token with nothing else before the chain that
// changes the candidates' order (no reasoning budget, repetition penalties or the like).
// Internal to llm/.
#pragma once

#include "brightwick/llm/hooks.h"

#include <llama-cpp.h>
#include <llama.h>
#include <sampling.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace brightwick::llm::engine {

class GrammarProbe {
public:
    // What the probe needs of the vocabulary, made on the first reply held to a grammar and kept
    // with the model (see SamplerState).
    struct Tables;
    struct TablesDeleter {
        void operator()(Tables* tables) const;
    };
    using TablesPtr = std::unique_ptr<Tables, TablesDeleter>;

    // A probe for a reply sampled with `params`, or null where the probe does not apply (or
    // `hooks` switch it off). Makes `tables` when there are none yet.
    static std::unique_ptr<GrammarProbe> make(const llama_vocab* vocab, TablesPtr& tables,
                                              const common_params_sampling& params, const Hooks& hooks);
    ~GrammarProbe();

    // Sets the refused tokens that rank above the chain's choices to -inf in the context's logits of
    // the last position.
    void narrow(llama_context* ctx);
    void accept(llama_token token);

private:
    GrammarProbe(const llama_vocab* vocab, TablesPtr& tables, llama_sampler_ptr grammar, int choices,
                 const Hooks& hooks);
    bool before(llama_token a, llama_token b) const;
    bool narrow_among_likeliest();
    void narrow_by_text();
    void allow(llama_token token);
    void narrowed_one();

    const llama_vocab* _vocab;
    llama_sampler_ptr _grammar;
    int _choices;
    const Hooks& _hooks;
    const Tables* _tables = nullptr;
    std::vector<bool> _suppressed;
    float* _logits = nullptr;
    std::vector<llama_token_data> _candidates;
    std::vector<llama_token_data> _batch;
    std::vector<llama_token> _refused;
    std::vector<std::uint8_t> _ruled_out;
    std::vector<std::uint8_t> _allowed;
    std::vector<llama_token> _found;
};

}  // namespace brightwick::llm::engine
