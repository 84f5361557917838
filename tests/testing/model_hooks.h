// Hooks for the models a test loads (brightwick/llm/hooks.h), which the test changes as it goes:
// the reply the next generations produce, a failure of the model step after a number of steps, a
// failed GPU load, the available memory, the grammar probe; and counters of the work the hooks
// were told of. One object may serve every model a test loads, directly or deep inside a service
// (pass manager_options() or hooks() where the model is loaded).
#pragma once

#include "brightwick/llm/hooks.h"
#include "brightwick/llm/manager.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillon::testing {

class ModelHooks {
public:
    ModelHooks() : _state(std::make_shared<State>()), _hooks(std::make_shared<brightwick::llm::engine::Hooks>()) {
        _hooks->scripted_reply = [state = _state] {
            std::lock_guard lock(state->mutex);
            return state->reply;
        };
        // The step fails once, after `steps` more successful steps.
        _hooks->fail_step = [state = _state] {
            return state->steps.load() >= 0 && state->steps.fetch_sub(1) == 0;
        };
        _hooks->tokenized = [state = _state](std::size_t chars) { state->tokenized += chars; };
        _hooks->probe_narrowed = [state = _state] { ++state->narrowed; };
    }

    std::shared_ptr<const brightwick::llm::engine::Hooks> hooks() const { return _hooks; }

    brightwick::llm::engine::ModelOptions model_options() const {
        brightwick::llm::engine::ModelOptions options;
        options.hooks = _hooks;
        return options;
    }

    brightwick::llm::LLMManagerOptions manager_options() const {
        brightwick::llm::LLMManagerOptions options;
        options.model = model_options();
        return options;
    }

    // The next generations produce `reply` (its tokens, then the end of the reply); empty: they
    // sample again.
    void script(std::optional<std::string> reply) {
        std::lock_guard lock(_state->mutex);
        _state->reply = std::move(reply);
    }

    // The model step fails (as a llama.cpp failure would) after `steps` more successful steps,
    // once; negative: never.
    void fail_step_after(int steps) { _state->steps.store(steps); }

    // Set before the model loads: its GPU attempt fails; it sees `bytes` of available memory.
    void fail_gpu_load(bool fail) { _hooks->fail_gpu_load = fail; }
    void set_available_memory(std::optional<std::uint64_t> bytes) { _hooks->available_memory = bytes; }
    // Between generations: whether a grammar's sampling walks the likeliest candidates first.
    void probe_grammar(bool enabled) { _hooks->grammar_probe = enabled; }

    // Characters of prompt text the models' tokenizers read, and picks the grammar probe narrowed.
    std::uint64_t tokenized_chars() const { return _state->tokenized.load(); }
    std::uint64_t probe_narrowed() const { return _state->narrowed.load(); }

private:
    struct State {
        std::mutex mutex;
        std::optional<std::string> reply;
        std::atomic<int> steps{-1};
        std::atomic<std::uint64_t> tokenized{0};
        std::atomic<std::uint64_t> narrowed{0};
    };
    std::shared_ptr<State> _state;
    std::shared_ptr<brightwick::llm::engine::Hooks> _hooks;
};

}  // namespace quillon::testing
