// The engine formats conversations with the model's own chat template, or ChatML without one, and
// never lets a reply outgrow the context.
#include "brightwick/llm/engine.h"

#include "brightwick/core/text.h"
#include "engine_calls.h"
#include "engine_probe.h"
#include "testing/model_hooks.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace engine = brightwick::llm::engine;
using brightwick::llm::Message;

const std::vector<Message> kConversation = {
    {"system", "Be brief."}, {"user", "Hi"}, {"assistant", "Hello!"}, {"user", "How are you?"}};

TEST(Engine, FormatsWithTheModelTemplateOrFallsBackToChatMl) {
    struct Case {
        const char* name;
        std::filesystem::path model;
        std::string prompt;
    };
    const std::vector<Case> cases = {
        // The Phi-3 template has no system turn; llama.cpp folds the system prompt into the first
        // user turn.
        {"model's own template", quillon::testing::tiny_model_path(),
         "<|user|>\nBe brief.\nHi<|end|>\n<|assistant|>\nHello!<|end|>\n<|user|>\nHow are you?<|end|>\n"
         "<|assistant|>\n"},
        {"no template in the file", QUILLON_NO_TEMPLATE_MODEL,
         "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"
         "Hello!<|im_end|>\n<|im_start|>user\nHow are you?<|im_end|>\n<|im_start|>assistant\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = engine::load_model(c.model, 256, 1);
        // Rendered straight from the template, the prompt is still the one expected.
        EXPECT_TRUE(engine::renders_prompt_directly(*model));
        EXPECT_EQ(engine::format_prompt(*model, kConversation), c.prompt);
    }
}

#if defined(__linux__)
// Whether the process has `path` mapped into its memory.
bool is_mapped(const std::filesystem::path& path) {
    std::ifstream maps("/proc/self/maps");
    const std::string name = std::filesystem::canonical(path).string();
    for (std::string line; std::getline(maps, line);) {
        if (line.ends_with(name)) return true;
    }
    return false;
}
#endif

// On the CPU the weights are read into the process's memory when the file takes at most half of
// the memory available, else mapped from the file; the replies are the same either way.
TEST(Engine, ReadsTheWeightsIntoMemoryWhenTheyFitAndMapsThemOtherwise) {
    const std::filesystem::path path = quillon::testing::tiny_model_path();
    const std::uint64_t size = std::filesystem::file_size(path);
    struct Case {
        const char* name;
        std::optional<std::uint64_t> available;  // empty: what the system reports
        bool in_memory;
    };
    const std::vector<Case> cases = {
#if defined(__linux__) || defined(_WIN32)
        // These systems report their available memory, far more than the tiny model needs.
        {"what the system reports", std::nullopt, true},
#endif
        {"twice the file", 2 * size, true},
        {"a byte less", 2 * size - 1, false},
        {"none", 0, false},
    };
    std::string first_reply;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillon::testing::ModelHooks hooks;
        hooks.set_available_memory(c.available);
        auto model = engine::load_model(path, 256, 1, -1, hooks.model_options());
        EXPECT_EQ(engine::weights_in_memory(*model), c.in_memory);
#if defined(__linux__)
        EXPECT_EQ(is_mapped(path), !c.in_memory);
#endif
        std::string reply;
        quillon::testing::generate_answer(*model, {{"user", "Tell me a story."}}, 0.0, 16,
                                          [&](std::string&& piece) { reply += piece; });
        EXPECT_FALSE(reply.empty());
        if (first_reply.empty()) first_reply = reply;
        EXPECT_EQ(reply, first_reply);
    }
}

TEST(Engine, RepliesWithWellFormedPiecesWithinTheTokenLimit) {
    auto model = engine::load_model(quillon::testing::tiny_model_path(), 512, 1);
    // A request body may carry any temperature JSON can write, also one no float can hold.
    for (const double temperature : {0.0, 0.8, 1e300}) {
        SCOPED_TRACE(temperature);
        std::vector<std::string> pieces;
        quillon::testing::generate_answer(*model, {{"user", "Tell me a story."}}, temperature, 24,
                                          [&](std::string&& piece) { pieces.push_back(std::move(piece)); });
        // One token never yields more than one piece, plus a possible tail at the end.
        EXPECT_LE(pieces.size(), 25u);
        for (const auto& piece : pieces) {
            EXPECT_FALSE(piece.empty());
            EXPECT_TRUE(brightwick::text::is_valid_utf8(piece)) << piece;
        }
    }
}

// llama.cpp's grammars take any bytes of a character's shape as that character; a reply held to a
// grammar takes only tokens that keep it well-formed UTF-8 (byte tokens of the tiny model's
// vocabulary: overlong forms, surrogates and values past U+10FFFF are refused).
TEST(Engine, AHeldReplyTakesOnlyTokensThatKeepItWellFormedText) {
    auto model = engine::load_model(quillon::testing::tiny_model_path(), 256, 1);
    const struct {
        std::string pending;
        std::vector<std::string> refused;
        std::vector<std::string> taken;
    } cases[] = {
        {"", {"\x80", "\xBF", "\xC0", "\xC1", "\xF5", "\xFF"}, {"a", " the", "\xC3", "\xE0", "\xED", "\xF4"}},
        {"\xE0", {"\x80", "\x9F", "a", " the", "\xC3"}, {"\xA0", "\xBF"}},
        {"\xED", {"\xA0", "\xBF", " the"}, {"\x80", "\x9F"}},
        {"\xF4", {"\x90", "\xBF"}, {"\x80", "\x8F"}},
        {"\xF0\x9F", {"a", "\xC3"}, {"\x80", "\xBF"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.pending));
        const std::set<std::string> refused = quillon::testing::texts_refused(*model, c.pending);
        for (const std::string& text : c.refused) EXPECT_TRUE(refused.count(text)) << testing::PrintToString(text);
        for (const std::string& text : c.taken) EXPECT_FALSE(refused.count(text)) << testing::PrintToString(text);
        EXPECT_FALSE(refused.count(""));  // control tokens (the end of the reply among them)
    }
}

TEST(Engine, StopsWhenAskedBeforeTheNextToken) {
    auto model = engine::load_model(quillon::testing::tiny_model_path(), 512, 1);
    std::atomic<bool> stop{false};
    int pieces = 0;
    quillon::testing::generate_answer(
        *model, {{"user", "Count to one hundred."}}, 0.0, 0,
        [&](std::string&&) {
            ++pieces;
            stop = true;
        },
        &stop);
    EXPECT_EQ(pieces, 1);
}

}  // namespace
