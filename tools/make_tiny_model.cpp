// Writes a tiny but real GGUF language model: llama architecture, random weights, and the real
// tokenizer (with its chat template) copied from a vocabulary-only GGUF file. llama.cpp loads and
// runs it like any other model; its replies are random tokens, which is all tests need.
//
//   make_tiny_model --vocab ggml-vocab-phi-3.gguf --out tiny.gguf [--embd 64] [--layers 2]
//                   [--heads 4] [--kv-heads 4] [--ff 128] [--ctx 2048] [--seed 42] [--f32]
//                   [--no-chat-template] [--chat-template FILE] [--add-tokens T1,T2,...]
//
// --chat-template gives the model another chat template (a Jinja file); --add-tokens appends tokens
// to the vocabulary as user-defined tokens (whole, never split), for a template whose tokens the
// vocabulary lacks.
#include <ggml.h>
#include <gguf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string vocab;
    std::string out;
    int64_t embd = 64;
    int64_t layers = 2;
    int64_t heads = 4;
    int64_t kv_heads = 4;
    int64_t ff = 128;
    uint32_t ctx = 2048;
    uint32_t seed = 42;
    bool f32 = false;
    bool chat_template = true;
    std::string chat_template_file;
    std::vector<std::string> add_tokens;
};

[[noreturn]] void usage(const char* msg) {
    std::fprintf(stderr, "make_tiny_model: %s\n"
                         "usage: make_tiny_model --vocab VOCAB.gguf --out OUT.gguf [--embd N] [--layers N]\n"
                         "       [--heads N] [--kv-heads N] [--ff N] [--ctx N] [--seed N] [--f32] [--no-chat-template]\n"
                         "       [--chat-template FILE] [--add-tokens T1,T2,...]\n",
                 msg);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--vocab") o.vocab = value();
        else if (a == "--out") o.out = value();
        else if (a == "--embd") o.embd = std::stoll(value());
        else if (a == "--layers") o.layers = std::stoll(value());
        else if (a == "--heads") o.heads = std::stoll(value());
        else if (a == "--kv-heads") o.kv_heads = std::stoll(value());
        else if (a == "--ff") o.ff = std::stoll(value());
        else if (a == "--ctx") o.ctx = static_cast<uint32_t>(std::stoul(value()));
        else if (a == "--seed") o.seed = static_cast<uint32_t>(std::stoul(value()));
        else if (a == "--f32") o.f32 = true;
        else if (a == "--no-chat-template") o.chat_template = false;
        else if (a == "--chat-template") o.chat_template_file = value();
        else if (a == "--add-tokens") {
            const std::string list = value();
            for (std::size_t start = 0; start <= list.size();) {
                const std::size_t comma = std::min(list.find(',', start), list.size());
                if (comma > start) o.add_tokens.push_back(list.substr(start, comma - start));
                start = comma + 1;
            }
        }
        else usage(("unknown argument " + a).c_str());
    }
    if (o.vocab.empty() || o.out.empty()) usage("--vocab and --out are required");
    if (o.embd % o.heads != 0 || o.heads % o.kv_heads != 0) usage("--embd must divide by --heads, --heads by --kv-heads");
    return o;
}

// Appends `tokens` to the vocabulary in `ctx` as user-defined tokens, with the lowest score.
void add_tokens(gguf_context* ctx, const std::vector<std::string>& tokens) {
    const int64_t tokens_key = gguf_find_key(ctx, "tokenizer.ggml.tokens");
    const std::size_t n = gguf_get_arr_n(ctx, tokens_key);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < n; ++i) texts.emplace_back(gguf_get_arr_str(ctx, tokens_key, i));
    texts.insert(texts.end(), tokens.begin(), tokens.end());
    std::vector<const char*> pointers;
    for (const std::string& text : texts) pointers.push_back(text.c_str());
    gguf_set_arr_str(ctx, "tokenizer.ggml.tokens", pointers.data(), pointers.size());

    constexpr int32_t kUserDefined = 4;
    if (const int64_t key = gguf_find_key(ctx, "tokenizer.ggml.token_type"); key >= 0) {
        const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(ctx, key));
        std::vector<int32_t> types(data, data + gguf_get_arr_n(ctx, key));
        types.resize(texts.size(), kUserDefined);
        gguf_set_arr_data(ctx, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
    }
    if (const int64_t key = gguf_find_key(ctx, "tokenizer.ggml.scores"); key >= 0) {
        const auto* data = static_cast<const float*>(gguf_get_arr_data(ctx, key));
        std::vector<float> scores(data, data + gguf_get_arr_n(ctx, key));
        scores.resize(texts.size(), -1000.0f);
        gguf_set_arr_data(ctx, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);

    gguf_init_params vocab_params{};
    vocab_params.no_alloc = true;
    vocab_params.ctx = nullptr;
    gguf_context* vocab = gguf_init_from_file(o.vocab.c_str(), vocab_params);
    if (!vocab) usage(("cannot read vocabulary file " + o.vocab).c_str());
    const int64_t tokens_key = gguf_find_key(vocab, "tokenizer.ggml.tokens");
    if (tokens_key < 0) usage("the vocabulary file has no tokenizer.ggml.tokens");

    gguf_context* out = gguf_init_empty();
    gguf_set_kv(out, vocab);
    gguf_free(vocab);
    if (!o.add_tokens.empty()) add_tokens(out, o.add_tokens);
    const int64_t n_vocab = static_cast<int64_t>(gguf_get_arr_n(out, gguf_find_key(out, "tokenizer.ggml.tokens")));
    // Drop the source model's own hyper-parameters; only the tokenizer is kept.
    for (bool removed = true; removed;) {
        removed = false;
        for (int64_t k = 0; k < gguf_get_n_kv(out); ++k) {
            const std::string key = gguf_get_key(out, k);
            if (key.rfind("tokenizer.", 0) != 0 && key.rfind("general.", 0) != 0) {
                gguf_remove_key(out, key.c_str());
                removed = true;
                break;
            }
        }
    }
    if (!o.chat_template) gguf_remove_key(out, "tokenizer.chat_template");
    if (!o.chat_template_file.empty()) {
        std::FILE* f = std::fopen(o.chat_template_file.c_str(), "rb");
        if (!f) usage(("cannot read chat template " + o.chat_template_file).c_str());
        std::string text;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
        std::fclose(f);
        gguf_set_val_str(out, "tokenizer.chat_template", text.c_str());
    }

    const int64_t head_dim = o.embd / o.heads;
    const int64_t embd_kv = head_dim * o.kv_heads;
    gguf_set_val_str(out, "general.architecture", "llama");
    gguf_set_val_str(out, "general.name", "Quillon tiny test model (random weights)");
    gguf_set_val_u32(out, "general.file_type", o.f32 ? 0 : 1);
    gguf_set_val_u32(out, "llama.context_length", o.ctx);
    gguf_set_val_u32(out, "llama.embedding_length", static_cast<uint32_t>(o.embd));
    gguf_set_val_u32(out, "llama.block_count", static_cast<uint32_t>(o.layers));
    gguf_set_val_u32(out, "llama.feed_forward_length", static_cast<uint32_t>(o.ff));
    gguf_set_val_u32(out, "llama.attention.head_count", static_cast<uint32_t>(o.heads));
    gguf_set_val_u32(out, "llama.attention.head_count_kv", static_cast<uint32_t>(o.kv_heads));
    gguf_set_val_u32(out, "llama.rope.dimension_count", static_cast<uint32_t>(head_dim));
    gguf_set_val_f32(out, "llama.rope.freq_base", 10000.0f);
    gguf_set_val_f32(out, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
    gguf_set_val_u32(out, "llama.vocab_size", static_cast<uint32_t>(n_vocab));

    struct Spec {
        std::string name;
        int64_t ne0, ne1;  // ne1 == 0: a vector
    };
    std::vector<Spec> specs = {{"token_embd.weight", o.embd, n_vocab}, {"output_norm.weight", o.embd, 0},
                               {"output.weight", o.embd, n_vocab}};
    for (int64_t l = 0; l < o.layers; ++l) {
        const std::string p = "blk." + std::to_string(l) + ".";
        specs.push_back({p + "attn_norm.weight", o.embd, 0});
        specs.push_back({p + "attn_q.weight", o.embd, o.embd});
        specs.push_back({p + "attn_k.weight", o.embd, embd_kv});
        specs.push_back({p + "attn_v.weight", o.embd, embd_kv});
        specs.push_back({p + "attn_output.weight", o.embd, o.embd});
        specs.push_back({p + "ffn_norm.weight", o.embd, 0});
        specs.push_back({p + "ffn_gate.weight", o.embd, o.ff});
        specs.push_back({p + "ffn_up.weight", o.embd, o.ff});
        specs.push_back({p + "ffn_down.weight", o.ff, o.embd});
    }

    size_t bytes = 0;
    for (const Spec& s : specs) bytes += static_cast<size_t>(s.ne0) * std::max<int64_t>(s.ne1, 1) * 4 + 1024;
    ggml_init_params params{};
    params.mem_size = bytes + specs.size() * ggml_tensor_overhead();
    params.no_alloc = false;
    ggml_context* ctx = ggml_init(params);

    std::mt19937 rng(o.seed);
    std::normal_distribution<float> normal(0.0f, 0.02f);
    std::vector<float> row;
    for (const Spec& s : specs) {
        ggml_tensor* t;
        if (s.ne1 == 0) {
            t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, s.ne0);
            auto* data = static_cast<float*>(t->data);
            for (int64_t i = 0; i < s.ne0; ++i) data[i] = 1.0f;  // norms start as identity
        } else {
            t = ggml_new_tensor_2d(ctx, o.f32 ? GGML_TYPE_F32 : GGML_TYPE_F16, s.ne0, s.ne1);
            const int64_t n = s.ne0 * s.ne1;
            row.resize(static_cast<size_t>(n));
            for (float& v : row) v = normal(rng);
            if (o.f32)
                std::memcpy(t->data, row.data(), static_cast<size_t>(n) * sizeof(float));
            else
                ggml_fp32_to_fp16_row(row.data(), static_cast<ggml_fp16_t*>(t->data), n);
        }
        ggml_set_name(t, s.name.c_str());
        gguf_add_tensor(out, t);
    }

    const std::string tmp = o.out + ".part";
    if (!gguf_write_to_file(out, tmp.c_str(), false)) {
        std::fprintf(stderr, "make_tiny_model: cannot write %s\n", tmp.c_str());
        return 1;
    }
    std::filesystem::rename(tmp, o.out);
    std::printf("wrote %s (%lld tokens, %lld layers, width %lld)\n", o.out.c_str(),
                static_cast<long long>(n_vocab), static_cast<long long>(o.layers), static_cast<long long>(o.embd));
    gguf_free(out);
    ggml_free(ctx);
    return 0;
}
