// The generated test model must be a real model to llama.cpp: it loads, carries the tokenizer and
// chat template, and decodes.
#include "testing/testing.h"

#include <llama.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(TinyModel, LoadsTokenizesAndGenerates) {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
    llama_model_params mp = llama_model_default_params();
    llama_model* model = llama_model_load_from_file(quillon::testing::tiny_model_path().string().c_str(), mp);
    ASSERT_NE(model, nullptr);
    const llama_vocab* vocab = llama_model_get_vocab(model);
    EXPECT_EQ(llama_vocab_n_tokens(vocab), 32064);

    const char* tmpl = llama_model_chat_template(model, nullptr);
    ASSERT_NE(tmpl, nullptr);
    EXPECT_NE(std::string(tmpl).find("<|assistant|>"), std::string::npos);

    const std::string prompt = "<|user|>\nHello there<|end|>\n<|assistant|>\n";
    std::vector<llama_token> tokens(64);
    const int n = llama_tokenize(vocab, prompt.c_str(), static_cast<int32_t>(prompt.size()), tokens.data(),
                                 static_cast<int32_t>(tokens.size()), true, true);
    ASSERT_GT(n, 3);
    tokens.resize(static_cast<std::size_t>(n));
    // The chat markers are single special tokens of the real tokenizer.
    llama_token marker[4];
    ASSERT_EQ(llama_tokenize(vocab, "<|assistant|>", 13, marker, 4, false, true), 1);
    EXPECT_TRUE(llama_vocab_get_attr(vocab, marker[0]) & LLAMA_TOKEN_ATTR_CONTROL);

    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 256;
    cp.n_threads = 1;
    llama_context* ctx = llama_init_from_model(model, cp);
    ASSERT_NE(ctx, nullptr);
    llama_sampler* greedy = llama_sampler_init_greedy();
    llama_batch batch = llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()));
    int generated = 0;
    for (; generated < 8; ++generated) {
        ASSERT_EQ(llama_decode(ctx, batch), 0);
        llama_token next = llama_sampler_sample(greedy, ctx, -1);
        ASSERT_GE(next, 0);
        ASSERT_LT(next, llama_vocab_n_tokens(vocab));
        tokens.push_back(next);
        batch = llama_batch_get_one(&tokens.back(), 1);
    }
    EXPECT_EQ(generated, 8);
    llama_sampler_free(greedy);
    llama_free(ctx);
    llama_model_free(model);
}
