// Generations the engine tests ask for in a few words: the answer's pieces to a sink, from a whole
// prompt or a fitted one.
#pragma once

#include "brightwick/llm/engine.h"

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quillon::testing {

using AnswerSink = std::function<void(std::string&& piece)>;

// The answer's pieces of a reply, as the sink of a generation (reasoning and tool calls passed over).
inline brightwick::llm::engine::DeltaSink answer_pieces(AnswerSink sink) {
    return [sink = std::move(sink)](brightwick::llm::ReplyDelta&& delta) {
        if (delta.kind == brightwick::llm::ReplyDelta::Kind::content) sink(std::move(delta.text));
    };
}

// A reply to `prompt`, its answer's pieces to `sink`. `keep_transcript`: whether the exchange joins
// the model's transcript when it ends normally.
inline brightwick::llm::GenerationOutcome generate_answer(brightwick::llm::engine::LoadedModel& model,
                                                          const brightwick::llm::engine::FittedPrompt& prompt,
                                                          const brightwick::llm::SamplingOptions& sampling,
                                                          AnswerSink sink, const std::atomic<bool>* cancel = nullptr,
                                                          bool keep_transcript = true) {
    brightwick::llm::engine::GenerateOptions options;
    options.sampling = sampling;
    options.sink = answer_pieces(std::move(sink));
    options.cancel = cancel;
    options.keep_transcript = keep_transcript;
    return brightwick::llm::engine::generate(model, prompt, options).outcome;
}

// A reply to `messages` as a whole prompt, nothing left out and nothing kept as the transcript:
// llama.cpp's default sampling with `temperature` (0 or less: greedy), at most `max_tokens`.
inline brightwick::llm::GenerationOutcome generate_answer(brightwick::llm::engine::LoadedModel& model,
                                                          const std::vector<brightwick::llm::Message>& messages,
                                                          double temperature, int max_tokens, AnswerSink sink,
                                                          const std::atomic<bool>* stop = nullptr) {
    brightwick::llm::SamplingOptions sampling;
    sampling.temperature = temperature;
    sampling.max_tokens = max_tokens;
    return generate_answer(model, brightwick::llm::engine::whole_prompt(model, messages), sampling, std::move(sink),
                           stop, false);
}

}  // namespace quillon::testing
