#include "brightwick/llm/vocab_text.h"

#include <algorithm>

namespace brightwick::llm::engine {

void token_bytes(const llama_vocab* vocab, llama_token token, std::string& out, bool special) {
    out.resize(out.capacity() > 0 ? out.capacity() : 64);
    int32_t n = llama_token_to_piece(vocab, token, out.data(), static_cast<int32_t>(out.size()), 0, special);
    if (n < 0) {
        out.resize(static_cast<std::size_t>(-n));
        n = llama_token_to_piece(vocab, token, out.data(), static_cast<int32_t>(out.size()), 0, special);
    }
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
}

bool is_special_token(const llama_vocab* vocab, llama_token token) {
    return (llama_vocab_get_attr(vocab, token) & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED)) != 0;
}

// A token the tokenizer can only have taken from the text as it stands: a control or user-defined
// token spelled in printable ASCII without spaces. The tokenizer first cuts the text at every
// special token it spells, then tokenizes the pieces between them one by one; with SentencePiece and
// byte-level BPE vocabularies the pieces' own tokens never spell such a token: its text would have
// been cut out of them, and those tokenizers change nothing of the text but spaces (and bytes
// outside printable ASCII). So each of these tokens stands for the next place its text occurs, and
// everything before it is tokenized exactly as in the whole text.
bool is_anchor_token(const llama_vocab* vocab, llama_token token) {
    if (!is_special_token(vocab, token) || (llama_vocab_get_attr(vocab, token) & LLAMA_TOKEN_ATTR_UNKNOWN) != 0)
        return false;
    const char* text = llama_vocab_get_text(vocab, token);
    if (text == nullptr || *text == '\0') return false;
    for (const char* c = text; *c != '\0'; ++c)
        if (*c <= ' ' || *c > '~') return false;
    return true;
}

}  // namespace brightwick::llm::engine
