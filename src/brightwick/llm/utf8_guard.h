// The UTF-8 guard of replies held to a grammar. llama.cpp's grammars read a reply's bytes as UTF-8
// leniently: a sequence of the right shape is one character, overlong forms, surrogates and values
// past U+10FFFF included. Such bytes become U+FFFD in the reply, one or more for each of the
// grammar's characters, so a document could break the schema it was held to (a bounded string
// grown past its bound, a value that is no JSON text). The guard sets every token that would put
// bytes into the reply that are not well-formed UTF-8 to -inf before the grammar sees the
// candidates. Tokens without text (control tokens) pass. Internal to llm/.
#pragma once

#include <llama.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brightwick::llm::engine {

class Utf8Guard {
public:
    // What the guard needs of the vocabulary, made once per model: the tokens whose bytes can never
    // be well-formed text where a character begins, and the tokens that begin with a continuation
    // byte, with their bytes.
    class Tables {
    public:
        explicit Tables(const llama_vocab* vocab);

    private:
        friend class Utf8Guard;
        std::vector<llama_token> _broken;
        std::vector<std::pair<llama_token, std::string>> _continuing;
        std::vector<bool> _textless;
    };

    // `pending`: the bytes of an unfinished character the reply ends with so far.
    Utf8Guard(const llama_vocab* vocab, const Tables& tables, std::string pending = {});

    void restrict(llama_context* ctx);
    // `logits`: one for each token of the vocabulary.
    void restrict(float* logits);
    void accept(llama_token token);

private:
    const llama_vocab* _vocab;
    std::string _pending;
    const Tables* _tables;
    std::string _bytes;
    std::vector<std::pair<llama_token, float>> _kept;
};

}  // namespace brightwick::llm::engine
