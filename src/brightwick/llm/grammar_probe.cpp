#include "brightwick/llm/grammar_probe.h"

#include <common.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

namespace brightwick::llm::engine {

// The vocabulary by text: the tokens with text in byte order, where each token stands in that
// order, how far the tokens that begin with its text reach, the tokens by the length of their text,
// and the end-of-generation tokens.
struct GrammarProbe::Tables {
    explicit Tables(const llama_vocab* vocab);

    std::vector<llama_token> by_text;
    std::vector<std::int32_t> position;  // -1: a token without text, or one that ends generation
    std::vector<std::int32_t> extent;
    std::vector<llama_token> by_length;
    std::vector<std::size_t> levels;  // where each length begins in by_length, then its end
    std::vector<llama_token> end_of_generation;
};

GrammarProbe::Tables::Tables(const llama_vocab* vocab) {
    const llama_token n_vocab = llama_vocab_n_tokens(vocab);
    std::vector<std::string> texts(static_cast<std::size_t>(std::max(n_vocab, 0)));
    position.assign(texts.size(), -1);
    extent.assign(texts.size(), 0);
    for (llama_token token = 0; token < n_vocab; ++token) {
        // The text llama.cpp's grammar reads: control tokens spelled out.
        std::string& text = texts[static_cast<std::size_t>(token)];
        text = common_token_to_piece(vocab, token, true);
        if (llama_vocab_is_eog(vocab, token)) {
            end_of_generation.push_back(token);
        } else if (!text.empty() && text[0] != '\0') {
            by_text.push_back(token);
        }
    }
    std::sort(by_text.begin(), by_text.end(), [&](llama_token a, llama_token b) {
        return texts[static_cast<std::size_t>(a)] < texts[static_cast<std::size_t>(b)];
    });
    // Tokens that begin with a text follow it directly in byte order: a stack of the texts still
    // open closes each one at the first token that does not begin with it.
    std::vector<llama_token> open;
    for (std::size_t i = 0; i <= by_text.size(); ++i) {
        const std::string* text = i < by_text.size() ? &texts[static_cast<std::size_t>(by_text[i])] : nullptr;
        while (!open.empty() && (text == nullptr || !text->starts_with(texts[static_cast<std::size_t>(open.back())]))) {
            extent[static_cast<std::size_t>(open.back())] = static_cast<std::int32_t>(i);
            open.pop_back();
        }
        if (text == nullptr) break;
        position[static_cast<std::size_t>(by_text[i])] = static_cast<std::int32_t>(i);
        open.push_back(by_text[i]);
    }
    by_length = by_text;
    const auto length = [&](llama_token token) { return texts[static_cast<std::size_t>(token)].size(); };
    std::stable_sort(by_length.begin(), by_length.end(),
                     [&](llama_token a, llama_token b) { return length(a) < length(b); });
    for (std::size_t i = 0; i < by_length.size(); ++i)
        if (i == 0 || length(by_length[i]) != length(by_length[i - 1])) levels.push_back(i);
    levels.push_back(by_length.size());
}

std::unique_ptr<GrammarProbe> GrammarProbe::make(const llama_vocab* vocab, TablesPtr& tables,
                                                 const common_params_sampling& params, const Hooks& hooks) {
    const std::string& grammar = common_grammar_value(params.grammar);
    const bool penalties = params.penalty_last_n != 0 &&
                           (params.penalty_repeat != 1.0f || params.penalty_freq != 0.0f ||
                            params.penalty_present != 0.0f);
    const bool reorders = penalties || params.dry_multiplier != 0.0f || params.top_n_sigma > 0.0f ||
                          params.mirostat != 0 || params.dynatemp_range > 0.0f;
    const bool budget = params.reasoning_budget_tokens >= 0 || params.reasoning_control;
    const int choices = params.temp <= 0.0f ? 1 : params.top_k;
    if (!hooks.grammar_probe || grammar.empty() || params.grammar_lazy || budget || reorders || choices <= 0)
        return nullptr;
    if (grammar.starts_with("%llguidance")) return nullptr;
    llama_sampler_ptr sampler(llama_sampler_init_grammar(vocab, grammar.c_str(), "root"));
    if (!sampler) return nullptr;
    auto probe = std::unique_ptr<GrammarProbe>(new GrammarProbe(vocab, tables, std::move(sampler), choices, hooks));
    // What the template already opened the reply with, as llama.cpp's sampler feeds it to its
    // grammar.
    if (!params.generation_prompt.empty() && common_grammar_needs_prefill(params.grammar)) {
        const std::vector<llama_token> tokens = common_tokenize(vocab, params.generation_prompt, false, true);
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const std::string piece = common_token_to_piece(vocab, tokens[i], true);
            if (i == 0 && !piece.empty() && std::isspace(static_cast<unsigned char>(piece[0])) &&
                !std::isspace(static_cast<unsigned char>(params.generation_prompt[0])))
                continue;
            llama_sampler_accept(probe->_grammar.get(), tokens[i]);
        }
    }
    return probe;
}

GrammarProbe::GrammarProbe(const llama_vocab* vocab, TablesPtr& tables, llama_sampler_ptr grammar,
                           int choices, const Hooks& hooks)
    : _vocab(vocab), _grammar(std::move(grammar)), _choices(choices), _hooks(hooks) {
    if (!tables) tables = TablesPtr(new Tables(vocab));
    _tables = tables.get();
    int32_t n_suppressed = 0;
    const llama_token* suppressed = llama_vocab_get_suppress_tokens(_vocab, &n_suppressed);
    _suppressed.assign(static_cast<std::size_t>(llama_vocab_n_tokens(_vocab)), false);
    for (int32_t i = 0; i < n_suppressed; ++i) _suppressed[static_cast<std::size_t>(suppressed[i])] = true;
}

GrammarProbe::~GrammarProbe() = default;

// Sets the refused tokens that rank above the chain's choices to -inf in the context's logits of
// the last position.
void GrammarProbe::narrow(llama_context* ctx) {
    float* logits = llama_get_logits_ith(ctx, -1);
    if (logits == nullptr) return;
    _logits = logits;
    if (!narrow_among_likeliest()) narrow_by_text();
}

void GrammarProbe::accept(llama_token token) { llama_sampler_accept(_grammar.get(), token); }

// Candidates in one strict order: the likelier first, the lower id first among equals.
bool GrammarProbe::before(llama_token a, llama_token b) const {
    return _logits[a] > _logits[b] || (_logits[a] == _logits[b] && a < b);
}

// The likeliest candidates (a few times the chain's choices): when enough of them are allowed,
// the refused ones among them are set aside and that is all.
bool GrammarProbe::narrow_among_likeliest() {
    const auto n_vocab = static_cast<llama_token>(llama_vocab_n_tokens(_vocab));
    const std::size_t wanted = std::max<std::size_t>(64, 4 * static_cast<std::size_t>(_choices));
    const auto worse = [this](const llama_token_data& a, const llama_token_data& b) { return before(a.id, b.id); };
    _candidates.clear();
    for (llama_token id = 0; id < n_vocab; ++id) {
        if (_logits[id] == -INFINITY) continue;
        if (_candidates.size() < wanted) {
            _candidates.push_back({id, _logits[id], 0.0f});
            std::push_heap(_candidates.begin(), _candidates.end(), worse);
        } else if (before(id, _candidates.front().id)) {
            std::pop_heap(_candidates.begin(), _candidates.end(), worse);
            _candidates.back() = {id, _logits[id], 0.0f};
            std::push_heap(_candidates.begin(), _candidates.end(), worse);
        }
    }
    std::sort_heap(_candidates.begin(), _candidates.end(), worse);
    const bool all = _candidates.size() < wanted;  // every candidate with a chance is here
    llama_token_data_array array{_candidates.data(), _candidates.size(), -1, true};
    llama_sampler_apply(_grammar.get(), &array);
    _refused.clear();
    int found = 0;
    for (const llama_token_data& candidate : _candidates) {
        if (_suppressed[static_cast<std::size_t>(candidate.id)]) continue;
        if (candidate.logit == -INFINITY) {
            _refused.push_back(candidate.id);
        } else if (++found == _choices) {
            break;
        }
    }
    if (found < _choices && !all) return false;
    for (const llama_token token : _refused) _logits[token] = -INFINITY;
    if (!_refused.empty()) narrowed_one();
    return true;
}

// Every allowed token, found over the vocabulary by text: the tokens of one length at a time,
// shortest first, each batch through the grammar at once; a refused token rules out the tokens
// that begin with its text.
void GrammarProbe::narrow_by_text() {
    const Tables& t = *_tables;
    const auto n_vocab = static_cast<std::size_t>(llama_vocab_n_tokens(_vocab));
    _ruled_out.assign(t.by_text.size(), 0);
    _allowed.assign(n_vocab, 0);
    _found.clear();
    const auto check = [this] {
        llama_token_data_array array{_batch.data(), _batch.size(), -1, false};
        llama_sampler_apply(_grammar.get(), &array);
    };
    _batch.clear();
    for (const llama_token token : t.end_of_generation) _batch.push_back({token, _logits[token], 0.0f});
    check();
    for (const llama_token_data& c : _batch)
        if (c.logit != -INFINITY) allow(c.id);
    for (std::size_t level = 0; level + 1 < t.levels.size(); ++level) {
        // One length: the tokens no shorter refused token rules out.
        _batch.clear();
        for (std::size_t j = t.levels[level]; j < t.levels[level + 1]; ++j) {
            const llama_token token = t.by_length[j];
            if (_ruled_out[static_cast<std::size_t>(t.position[static_cast<std::size_t>(token)])]) continue;
            _batch.push_back({token, _logits[token], 0.0f});
        }
        if (_batch.empty()) continue;
        check();
        for (const llama_token_data& c : _batch) {
            const auto at = static_cast<std::size_t>(t.position[static_cast<std::size_t>(c.id)]);
            if (c.logit == -INFINITY) {
                std::fill(_ruled_out.begin() + static_cast<std::ptrdiff_t>(at),
                          _ruled_out.begin() + t.extent[static_cast<std::size_t>(c.id)], 1);
            } else {
                allow(c.id);
            }
        }
    }
    // The chain's choices: the first allowed ones in order. Every token that ranks above the last
    // of them and is not allowed is set aside (every one that is not allowed, when fewer are).
    const bool few = _found.size() <= static_cast<std::size_t>(_choices);
    if (!few) {
        std::nth_element(_found.begin(), _found.begin() + (_choices - 1), _found.end(),
                         [this](llama_token a, llama_token b) { return before(a, b); });
    }
    const llama_token last = few ? -1 : _found[static_cast<std::size_t>(_choices - 1)];
    bool narrowed = false;
    for (std::size_t id = 0; id < n_vocab; ++id) {
        const auto token = static_cast<llama_token>(id);
        if (_allowed[id] || _logits[token] == -INFINITY || (!few && !before(token, last))) continue;
        _logits[token] = -INFINITY;
        narrowed = true;
    }
    if (narrowed) narrowed_one();
}

void GrammarProbe::allow(llama_token token) {
    if (_suppressed[static_cast<std::size_t>(token)] || _logits[token] == -INFINITY) return;
    _allowed[static_cast<std::size_t>(token)] = 1;
    _found.push_back(token);
}

void GrammarProbe::narrowed_one() {
    if (_hooks.probe_narrowed) _hooks.probe_narrowed();
}

void GrammarProbe::TablesDeleter::operator()(Tables* tables) const { delete tables; }

}  // namespace brightwick::llm::engine
