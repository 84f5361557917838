// What a loaded model may be told to do otherwise than it would, given when it is loaded and kept
// with it: the product loads every model with none of these set. Tests fill them to see what
// becomes of a given reply, of a failure mid-reply or of a failed GPU load, and to count work.
// Plain C++; the engine reads them (llm/engine.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brightwick::llm::engine {

struct Hooks {
    // Asked once at the start of every generation: a text whose tokens (special tokens spelled in it
    // included), then the end of the reply, are produced instead of sampled tokens; everything after
    // sampling (the decoding of the tokens, stop texts, the chat format's parser, the stream) runs
    // as usual. Empty (or giving nothing): the model samples.
    std::function<std::optional<std::string>()> scripted_reply;
    // Asked before every step of the model; true makes that step fail, as a llama.cpp failure would.
    std::function<bool()> fail_step;
    // The GPU attempt of a load fails as one that runs out of the device's memory would. Where no
    // GPU device exists, the load makes its GPU attempt on a stand-in device that fails the same
    // way, so the fall-back to the CPU is exercised on any machine.
    bool fail_gpu_load = false;
    // The memory the load sees as available instead of what the system reports.
    std::optional<std::uint64_t> available_memory;
    // Whether a grammar's sampling walks the likeliest candidates first. Off, llama.cpp's sampler
    // applies the grammar to the whole vocabulary before its chain at every token.
    bool grammar_probe = true;
    // Told the characters of text each time the prompt tokenizer reads some.
    std::function<void(std::size_t chars)> tokenized;
    // Told each time the grammar probe narrows a pick (sets refused tokens aside before it).
    std::function<void()> probe_narrowed;
};

// How a model is loaded beyond its file and sizes.
struct ModelOptions {
    // Whether generations keep the part of the context the previous one left (and tokenize only
    // what differs from the previous prompt). Off only to measure what the reuse saves.
    bool reuse_prompts = true;
    std::shared_ptr<const Hooks> hooks;  // null: none
};

}  // namespace brightwick::llm::engine
