// Conversations longer than the context, the reuse of the context across turns, and the sampling
// and stop options, on the real llama.cpp with the tiny generated model.
#include "brightwick/core/number_text.h"
#include "brightwick/llm/engine.h"
#include "brightwick/llm/manager.h"
#include "brightwick/llm/stop_texts.h"

#include "engine_calls.h"
#include "testing/model_hooks.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace engine = brightwick::llm::engine;
using brightwick::llm::ContextOverflowError;
using brightwick::llm::GenerationRequest;
using brightwick::llm::LLMManager;
using brightwick::llm::Message;
using brightwick::llm::StopTexts;
using quillon::testing::LogCapture;
using quillon::testing::tiny_model_path;

std::string run(StopTexts& stops, const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += stops.push(p);
    return out + stops.finish();
}

TEST(StopTexts, CutsAtTheFirstStopTextAcrossPieces) {
    struct Case {
        const char* name;
        std::vector<std::string> stops;
        std::vector<std::string> pieces;
        std::string passed;
        bool stopped;
    };
    const std::vector<Case> cases = {
        {"no stop texts", {}, {"a", "b"}, "ab", false},
        {"empty stop text ignored", {""}, {"a", "b"}, "ab", false},
        {"inside one piece", {"END"}, {"abENDcd"}, "ab", true},
        {"split over pieces", {"END"}, {"ab", "E", "N", "Dxy"}, "ab", true},
        {"a false start is passed on", {"END"}, {"abEN", "x", "END"}, "abENx", true},
        {"held text at the end is kept", {"END"}, {"abE", "N"}, "abEN", false},
        {"earliest of several", {"xyz", "b"}, {"axyzb"}, "a", true},
        {"overlapping starts", {"aab"}, {"aa", "aab"}, "aa", true},
        {"multi-byte stop text", {"é!"}, {"café", "!", "more"}, "caf", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StopTexts stops(c.stops);
        EXPECT_EQ(run(stops, c.pieces), c.passed);
        EXPECT_EQ(stops.stopped(), c.stopped);
    }
}

TEST(StopTexts, PassesPiecesOnAsSoonAsTheyCannotStartAStopText) {
    StopTexts stops({"<|end|>"});
    EXPECT_EQ(stops.push("Hello"), "Hello");
    EXPECT_EQ(stops.push(" wor<"), " wor");
    EXPECT_EQ(stops.push("|x"), "<|x");
    EXPECT_EQ(stops.push("<|end|>tail"), "");
    EXPECT_TRUE(stops.stopped());
    EXPECT_EQ(stops.push("after"), "");
}

// A conversation of `exchanges` user/assistant pairs, each long enough to weigh on a small context.
std::vector<Message> long_history(int exchanges) {
    std::vector<Message> history;
    for (int i = 0; i < exchanges; ++i) {
        history.push_back({"user", "Question " + std::to_string(i) + ": what is the colour of the sky on day " +
                                       std::to_string(i) + " of the voyage?"});
        history.push_back({"assistant", "Answer " + std::to_string(i) + ": the sky was grey, then blue, then grey again."});
    }
    return history;
}

std::vector<Message> with_ends(const std::string& system, const std::vector<Message>& history, const std::string& user) {
    std::vector<Message> messages;
    if (!system.empty()) messages.push_back({"system", system});
    messages.insert(messages.end(), history.begin(), history.end());
    messages.push_back({"user", user});
    return messages;
}

// The history part of a prompt: its tokens beyond those of the same prompt without history.
int history_tokens(const engine::LoadedModel& model, const std::string& system, const std::vector<Message>& history,
                   const std::string& user) {
    return static_cast<int>(engine::tokenize_prompt(model, with_ends(system, history, user)).size()) -
           static_cast<int>(engine::tokenize_prompt(model, with_ends(system, {}, user)).size());
}

// A history that must be cut is cut to at most half of the room the rest of the prompt and the
// reply leave, and no further: one exchange more would take over half.
TEST(FitPrompt, CutsTheHistoryToHalfTheRoomLeft) {
    constexpr int kCtx = 512;
    struct Case {
        const char* name;
        std::vector<Message> history;
        int max_tokens;
    };
    std::vector<Message> orphan = long_history(12);
    orphan.erase(orphan.begin());  // begins with an assistant reply
    const std::vector<Case> cases = {
        {"fits whole", long_history(2), 64},
        {"thirty exchanges, short limit", long_history(30), 16},
        {"thirty exchanges, limit beyond a quarter", long_history(30), 4000},
        {"no limit takes a quarter", long_history(30), 0},
        {"history that begins with a reply", orphan, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = engine::load_model(tiny_model_path(), kCtx, 1);  // nothing remembered from another case
        const auto messages = with_ends("Be brief.", c.history, "And today?");
        const auto fitted = engine::fit_prompt(*model, messages, 1, 1 + c.history.size(), c.max_tokens);
        const int room = c.max_tokens > 0 ? std::min(c.max_tokens, kCtx / 4) : kCtx / 4;
        EXPECT_LE(static_cast<int>(fitted.tokens.size()) + room, kCtx);

        // What was kept is the conversation without its first `dropped` history messages, and they
        // end a whole exchange: the history kept begins with a user message.
        const std::vector<Message> kept_history(c.history.begin() + fitted.dropped_messages, c.history.end());
        EXPECT_EQ(fitted.tokens, engine::tokenize_prompt(*model, with_ends("Be brief.", kept_history, "And today?")));
        if (fitted.dropped_messages == 0) {
            EXPECT_LE(static_cast<int>(engine::tokenize_prompt(*model, messages).size()) + room, kCtx);
            continue;
        }
        if (!kept_history.empty()) {
            EXPECT_EQ(kept_history.front().role, "user");
        }
        const int bare = static_cast<int>(engine::tokenize_prompt(*model, with_ends("Be brief.", {}, "And today?")).size());
        const int half = (kCtx - room - bare) / 2;
        EXPECT_LE(history_tokens(*model, "Be brief.", kept_history, "And today?"), half);
        std::size_t previous = static_cast<std::size_t>(fitted.dropped_messages) - 1;
        while (previous > 0 && c.history[previous].role != "user") --previous;
        const std::vector<Message> more(c.history.begin() + static_cast<std::ptrdiff_t>(previous), c.history.end());
        EXPECT_GT(history_tokens(*model, "Be brief.", more, "And today?"), half);
    }
    auto model = engine::load_model(tiny_model_path(), kCtx, 1);
    EXPECT_EQ(engine::fit_prompt(*model, with_ends("", long_history(2), "x"), 0, 4, 64).dropped_messages, 0);
    EXPECT_GT(engine::fit_prompt(*model, with_ends("s", long_history(30), "x"), 1, 61, 64).dropped_messages, 0);
}

// Turn after turn of a conversation past the context, the kept part begins where it began the turn
// before, so the prompt only grows at its end, until it no longer fits: only then is it cut again.
TEST(FitPrompt, KeepsWhereTheHistoryBeginsUntilItNoLongerFits) {
    constexpr int kCtx = 512;
    constexpr int kMaxTokens = 64;
    auto model = engine::load_model(tiny_model_path(), kCtx, 1);
    const std::vector<Message> all = long_history(40);
    std::string last_text;
    int last_dropped = -1, cuts = 0, turns = 0;
    for (std::size_t exchanges = 1; exchanges < 40; ++exchanges) {
        SCOPED_TRACE("turn " + std::to_string(exchanges));
        const std::vector<Message> history(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(2 * exchanges));
        const auto messages = with_ends("Be brief.", history, all[2 * exchanges].content);
        const auto fitted = engine::fit_prompt(*model, messages, 1, 1 + history.size(), kMaxTokens);
        EXPECT_LE(static_cast<int>(fitted.tokens.size()) + kMaxTokens, kCtx);
        if (fitted.dropped_messages > 0) ++turns;
        if (fitted.dropped_messages > 0 && fitted.dropped_messages == last_dropped) {
            // The newest message of the last prompt was followed by a reply and a new message; all
            // that came before it is read as it was.
            const std::size_t newest = last_text.rfind(all[2 * exchanges - 2].content);
            ASSERT_NE(newest, std::string::npos);
            EXPECT_EQ(fitted.text.substr(0, newest), last_text.substr(0, newest));
        } else if (fitted.dropped_messages > 0) {
            ++cuts;
            if (last_dropped > 0) {
                // Moved on only because the old start no longer fits.
                const std::vector<Message> old_kept(history.begin() + last_dropped, history.end());
                EXPECT_GT(static_cast<int>(engine::tokenize_prompt(
                                               *model, with_ends("Be brief.", old_kept, all[2 * exchanges].content))
                                               .size()) +
                              kMaxTokens,
                          kCtx);
            }
        }
        last_dropped = fitted.dropped_messages;
        last_text = fitted.text;
    }
    // Past the context most turns only append.
    EXPECT_GT(turns, 10);
    EXPECT_LE(cuts * 2, turns) << cuts << " cuts in " << turns << " turns";
}

// Fitting a long conversation reads its newest messages only: a history ten times as long costs
// no more characters to tokenize.
TEST(FitPrompt, ReadsOnlyTheNewestMessagesOfALongHistory) {
    auto tokenized_for = [](int exchanges) {
        quillon::testing::ModelHooks hooks;
        auto model = engine::load_model(tiny_model_path(), 512, 1, -1, hooks.model_options());
        const auto history = long_history(exchanges);
        const auto messages = with_ends("Be brief.", history, "And today?");
        const std::uint64_t before = hooks.tokenized_chars();
        const auto fitted = engine::fit_prompt(*model, messages, 1, 1 + history.size(), 64);
        EXPECT_GT(fitted.dropped_messages, 0);
        return hooks.tokenized_chars() - before;
    };
    const std::uint64_t short_history = tokenized_for(100);
    const std::uint64_t long_one = tokenized_for(1000);
    EXPECT_LE(long_one, short_history + short_history / 10) << short_history << " and " << long_one;
}

TEST(FitPrompt, RefusesWhenTheNewestMessageAloneDoesNotFit) {
    auto model = engine::load_model(tiny_model_path(), 256, 1);
    std::string huge;
    for (int i = 0; i < 300; ++i) huge += "word" + std::to_string(i) + " ";
    const auto messages = with_ends("Be brief.", long_history(3), huge);
    const int alone = static_cast<int>(engine::tokenize_prompt(*model, with_ends("Be brief.", {}, huge)).size());
    try {
        engine::fit_prompt(*model, messages, 1, 7, 32);
        FAIL() << "a message longer than the context was accepted";
    } catch (const ContextOverflowError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Message too long: " + std::to_string(alone) + " tokens, but the context holds 256.");
    }
}

GenerationRequest greedy(const std::string& user, std::vector<Message> history = {}, int max_tokens = 12) {
    GenerationRequest r{"Be brief.", user, std::move(history), {}, {}, true};
    r.sampling.temperature = 0;
    r.sampling.max_tokens = max_tokens;
    return r;
}

// The reply a freshly loaded model gives.
std::string fresh_reply(const GenerationRequest& request) {
    LLMManager manager(tiny_model_path(), 1024, 1, 0);
    return manager.generate(request).text;
}

// Turn after turn, a model that keeps its context reads only what is new: the previous prompt and
// reply stay (the reply as the tokens it was generated as, not as its text would be tokenized
// again), and its reply is the one a freshly loaded model gives for the very same tokens.
TEST(PromptReuse, LaterTurnsReadOnlyWhatIsNewAndReplyAsAFreshModel) {
    auto warm = engine::load_model(tiny_model_path(), 1024, 1);
    brightwick::llm::SamplingOptions sampling;
    sampling.temperature = 0;
    sampling.max_tokens = 12;
    auto collect = [](std::string& out) { return [&out](std::string&& piece) { out += piece; }; };

    std::vector<Message> history;
    brightwick::llm::GenerationOutcome previous;
    for (const std::string turn : {"Tell me about ships.", "And about the sea?", "Which is older?"}) {
        SCOPED_TRACE(turn);
        const auto messages = brightwick::llm::build_messages("Be brief.", turn, history);
        const auto fitted = engine::fit_prompt(*warm, messages, 1, 1 + history.size(), sampling.max_tokens);
        std::string reply, fresh_reply;
        brightwick::llm::GenerationOutcome outcome;
        std::vector<std::string> log_lines;
        {
            LogCapture log;
            outcome = quillon::testing::generate_answer(*warm, fitted, sampling, collect(reply));
            log_lines = log.lines();
        }
        // One line says what the generation cost, with the same counts as its outcome.
        const std::string expected = "Prompt " + brightwick::text::grouped_integer(outcome.prompt_tokens) + " tokens (" +
                                     brightwick::text::grouped_integer(outcome.reused_tokens) + " kept, " +
                                     brightwick::text::grouped_integer(outcome.prompt_tokens - outcome.reused_tokens) +
                                     " read), reply " + brightwick::text::grouped_integer(outcome.completion_tokens) +
                                     " tokens; first piece after ";
        ASSERT_EQ(log_lines.size(), 1u);
        EXPECT_NE(log_lines[0].find("[INFO] brightwick.llm.engine: " + expected), std::string::npos) << log_lines[0];
        EXPECT_TRUE(log_lines[0].ends_with(" tokens/s.")) << log_lines[0];
        auto fresh = engine::load_model(tiny_model_path(), 1024, 1);
        quillon::testing::generate_answer(*fresh, fitted, sampling, collect(fresh_reply), nullptr, false);
        EXPECT_EQ(reply, fresh_reply);
        EXPECT_FALSE(reply.empty());
        if (history.empty()) {
            EXPECT_EQ(outcome.reused_tokens, 0);
        } else {
            // All of the previous prompt and reply (but a last reply token that was never read).
            EXPECT_GE(outcome.reused_tokens, previous.prompt_tokens + previous.completion_tokens - 1);
            EXPECT_LT(outcome.reused_tokens, outcome.prompt_tokens);
        }
        previous = outcome;
        history.push_back({"user", turn});
        history.push_back({"assistant", reply});
    }
}

TEST(PromptReuse, TimingLineSaysWhatAGenerationCost) {
    using brightwick::llm::GenerationOutcome;
    using brightwick::llm::GenerationTimings;
    struct Case {
        GenerationOutcome outcome;
        GenerationTimings timings;
        const char* line;
    };
    const Case cases[] = {
        {{1877, 32, false, 1701}, {142.6, 0.776}, "Prompt 1,877 tokens (1,701 kept, 176 read), reply 32 tokens; first piece after 143 ms, 41.2 tokens/s."},
        {{12, 1, true, 0}, {8.0, 0.5}, "Prompt 12 tokens (0 kept, 12 read), reply 1 token; first piece after 8 ms, 2.0 tokens/s."},
        {{1, 0, false, 0}, {std::nullopt, 0.01}, "Prompt 1 token (0 kept, 1 read), reply 0 tokens; no piece sent."},
        {{5, 3, false, 4}, {0.4, 0.0}, "Prompt 5 tokens (4 kept, 1 read), reply 3 tokens; first piece after 0 ms."},
    };
    for (const Case& c : cases) EXPECT_EQ(brightwick::llm::timing_line(c.outcome, c.timings), c.line);
}

// A prompt that begins like the one before it is tokenized only from the last special token the two
// share; the tokens are exactly those of the whole text. Each case follows the one above it on the
// same model and is checked against a freshly loaded model, which tokenizes the whole text.
TEST(PromptReuse, PromptsThatBeginAlikeTokenizeOnlyTheirRestAndAsAWhole) {
    const std::string reply = "Ships sail. The oldest known boat is a dugout canoe, some 10,000 years old.";
    // Four earlier exchanges, with replies the model did not give.
    std::vector<Message> earlier;
    for (const std::string topic : {"ships", "the sea", "rivers", "harbours"}) {
        earlier.push_back({"user", "Tell me about " + topic + ", please, in a few sentences."});
        earlier.push_back({"assistant", reply + " That is all I know about " + topic + "."});
    }
    auto plus = [&](std::vector<Message> more) {
        std::vector<Message> history = earlier;
        history.insert(history.end(), more.begin(), more.end());
        return history;
    };
    std::vector<Message> changed = earlier;
    changed[2].content = "Tell me about lakes.";
    struct Case {
        const char* name;
        std::string system;
        std::vector<Message> history;
        std::string user;
        bool mostly_reused;  // at most a quarter of the text tokenized anew
    };
    const std::vector<Case> cases = {
        {"first prompt", "Be brief.", earlier, "And about the moon?", false},
        {"the next turn", "Be brief.", plus({{"user", "And about the moon?"}, {"assistant", reply}}), "And the sun?", true},
        {"a longer last message", "Be brief.", plus({{"user", "And about the moon?"}, {"assistant", reply}}),
         "And the sun? And the stars?", true},
        {"special-token text, spaces before a special token, other scripts", "Be brief.",
         plus({{"user", "And about the moon?"},
               {"assistant", reply + "  "},
               {"user", "What does <|end|> mean?   "},
               {"assistant", "It ends a turn. Zoë, 数据 \n\n"}}),
         "Thanks! 👍", true},
        {"an earlier message changed", "Be brief.", changed, "And about the sea?", false},
        {"a shorter prompt than the last", "Be brief.", {}, "Hi", false},
        {"another system prompt", "Answer in verse.", earlier, "And about the sea?", false},
    };
    quillon::testing::ModelHooks hooks;
    auto warm = engine::load_model(tiny_model_path(), 1024, 1, -1, hooks.model_options());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto messages = brightwick::llm::build_messages(c.system, c.user, c.history);
        const std::size_t text_size = engine::format_prompt(*warm, messages).size();
        const std::uint64_t before = hooks.tokenized_chars();
        const auto tokens = engine::tokenize_prompt(*warm, messages);
        const std::uint64_t read = hooks.tokenized_chars() - before;
        auto fresh = engine::load_model(tiny_model_path(), 1024, 1);
        EXPECT_EQ(tokens, engine::tokenize_prompt(*fresh, messages));
        EXPECT_GT(read, 0u);
        if (c.mostly_reused) {
            EXPECT_LE(read * 4, text_size) << read << " of " << text_size << " characters";
        }
    }
}

// A reply that does not come back as it was generated (cut by a stop text, stopped by the user, or
// with a byte that could not be text replaced) still leaves the prompt before it in the context: the
// next turn reads that reply and its own message, not the conversation again.
TEST(PromptReuse, ATurnAfterAnUnfinishedReplyReadsOnlyThatReplyAndWhatFollows) {
    struct Case {
        const char* name;
        std::string scripted;  // the second reply
        std::vector<std::string> stop;
        bool cancel_after_first_piece;
    };
    const std::vector<Case> cases = {
        {"cut by a stop text", "Ships are old. STOP and then some more words", {"STOP"}, false},
        {"stopped after its first piece", "Ships are older than the written word, by far.", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillon::testing::ModelHooks hooks;
        auto model = engine::load_model(tiny_model_path(), 1024, 1, -1, hooks.model_options());
        std::vector<Message> history;
        int previous_prompt = 0;
        std::size_t previous_text = 0;
        const std::vector<std::string> turns = {"Tell me about ships.", "And about the sea?", "Which is older?"};
        for (std::size_t t = 0; t < turns.size(); ++t) {
            const auto messages = brightwick::llm::build_messages("Be brief.", turns[t], history);
            const std::uint64_t before = hooks.tokenized_chars();
            const auto fitted = engine::fit_prompt(*model, messages, 1, 1 + history.size(), 12);
            const std::uint64_t tokenized = hooks.tokenized_chars() - before;
            brightwick::llm::SamplingOptions sampling;
            sampling.temperature = 0;
            sampling.max_tokens = 12;
            std::atomic<bool> cancel{false};
            if (t == 1) {
                hooks.script(c.scripted);
                sampling.stop = c.stop;
            }
            std::string reply;
            const auto outcome = quillon::testing::generate_answer(
                *model, fitted, sampling,
                [&](std::string&& piece) {
                    reply += piece;
                    if (t == 1 && c.cancel_after_first_piece) cancel = true;
                },
                &cancel);
            hooks.script(std::nullopt);
            if (t == 2) {
                // Only what follows the previous prompt was tokenized, and all of that prompt but its
                // last token or two, where the reply joins it, was kept.
                EXPECT_LE(tokenized, fitted.text.size() - previous_text + 8) << "of " << fitted.text.size();
                EXPECT_GE(outcome.reused_tokens, previous_prompt - 2) << "of " << outcome.prompt_tokens;
            }
            previous_prompt = outcome.prompt_tokens;
            previous_text = fitted.text.size();
            history.push_back({"user", turns[t]});
            history.push_back({"assistant", reply});
        }
    }
}

TEST(PromptReuse, NothingStaleAfterAStopAFailureOrAnUnload) {
    quillon::testing::ModelHooks hooks;
    LLMManager manager(tiny_model_path(), 1024, 1, 0, -1, hooks.manager_options());
    const auto question = greedy("What is the capital of the moon?", {{"user", "Hi"}, {"assistant", "Hello there."}});
    const std::string expected = fresh_reply(question);

    manager.generate(greedy("Tell me a long story about a ship.", {}, 40));
    EXPECT_EQ(manager.generate(question).text, expected) << "after another conversation";

    {
        auto stream = manager.generate_stream(greedy("What is the capital of the moon? Tell me slowly.", {}, 200));
        ASSERT_TRUE(stream.next());
        stream.cancel();  // stopped after its first piece
    }
    EXPECT_EQ(manager.generate(question).text, expected) << "after a stopped reply";

    hooks.fail_step_after(3);
    {
        LogCapture log;
        auto stream = manager.generate_stream(greedy("What is the capital of the moon? Again.", {}, 40));
        while (stream.next()) {
        }
        ASSERT_TRUE(stream.error().has_value());
        EXPECT_NE(stream.error()->find("llama_decode failed"), std::string::npos);
        EXPECT_EQ(log.count("Stream error: llama_decode failed"), 1) << log.text();
    }
    hooks.fail_step_after(-1);
    const auto after_failure = manager.generate(question);
    EXPECT_EQ(after_failure.text, expected) << "after a failed reply";
    EXPECT_EQ(after_failure.outcome.reused_tokens, 0) << "a failure empties the context";

    manager.unload();
    EXPECT_EQ(manager.generate(question).text, expected) << "after an unload";
}

TEST(Sampling, SeedRepeatsAndATinyTopPIsGreedy) {
    LLMManager manager(tiny_model_path(), 1024, 1, 0);
    auto request = greedy("Write a poem.", {}, 16);
    const std::string greedy_text = manager.generate(request).text;

    request.sampling.temperature = 1.0;
    request.sampling.seed = 1234;
    const std::string first = manager.generate(request).text;
    EXPECT_EQ(manager.generate(request).text, first) << "the same seed gives the same reply";
    auto in_between = greedy("Something else.", {}, 4);
    manager.generate(in_between);
    EXPECT_EQ(manager.generate(request).text, first) << "also after another reply in between";

    // Only the most likely token is left when top_p is tiny, whatever the temperature.
    request.sampling.seed.reset();
    request.sampling.top_p = 1e-9;
    EXPECT_EQ(manager.generate(request).text, greedy_text);
}

TEST(Sampling, StopTextsAndLimitsTellHowTheReplyEnded) {
    LLMManager manager(tiny_model_path(), 1024, 1, 0);
    auto request = greedy("Write a poem.", {}, 16);
    const auto whole = manager.generate(request);
    ASSERT_GE(whole.text.size(), 4u) << "the tiny model's greedy reply is expected to run on";
    EXPECT_TRUE(whole.outcome.truncated) << "cut by max_tokens";
    EXPECT_EQ(whole.outcome.completion_tokens, 16);

    // A stop text from the middle of that reply (one whole character) ends it there, as a normal end.
    std::size_t at = whole.text.size() / 2;
    while (at > 0 && (static_cast<unsigned char>(whole.text[at]) & 0xC0) == 0x80) --at;
    std::size_t end = at + 1;
    while (end < whole.text.size() && (static_cast<unsigned char>(whole.text[end]) & 0xC0) == 0x80) ++end;
    request.sampling.stop = {whole.text.substr(at, end - at)};
    const auto stopped = manager.generate(request);
    EXPECT_EQ(stopped.text, whole.text.substr(0, whole.text.find(request.sampling.stop[0])));
    EXPECT_FALSE(stopped.outcome.truncated);
    EXPECT_LT(stopped.outcome.completion_tokens, 16);
}

}  // namespace
