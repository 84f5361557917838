// The llama.cpp side of the model manager: loading a model with its context and chat templates,
// turning a message list into the model's prompt, and the token loop of one generation. This is
// the only part of the system that includes llama.cpp's headers (engine.cpp); everything here is
// plain C++ to its callers.
//
// Threads: load_model may run on any thread. A LoadedModel serves one generation at a time (the
// generation lock sees to that); it is freed when the last shared_ptr to it goes, which the
// manager arranges to happen only after the generation using it has finished.
#pragma once

#include "brightwick/llm/message.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brightwick::llm::engine {

// A model file loaded by llama.cpp, with its inference context and chat templates.
class LoadedModel;

// Loads the model with a context of `n_ctx` tokens (0: the model's own length) and `n_threads`
// threads (0 or less: llama.cpp's default). llama.cpp's own log output is switched off once for
// the process before the first load. Throws std::runtime_error when llama.cpp cannot load the file
// or create the context.
std::shared_ptr<LoadedModel> load_model(const std::filesystem::path& path, int n_ctx, int n_threads);

// The prompt for `messages` in the model's chat format, ending where the assistant's reply begins.
// The format is the Jinja chat template stored in the model file; a model without one (or with one
// that llama.cpp cannot parse) gets ChatML. Throws when the template fails on these messages.
std::string format_prompt(const LoadedModel& model, const std::vector<Message>& messages);

// Receives each piece of a reply: valid UTF-8, never empty, in the order produced.
using PieceSink = std::function<void(std::string&& piece)>;

// Generates a reply to `messages`: llama.cpp's default sampling with the given temperature (0 or
// less samples greedily), stopping at the model's end-of-generation token, after `max_tokens`
// tokens (0 or less: no limit of its own), or when the context is full. Checks `stop` (when given)
// before every token and returns early once it is set. Throws std::runtime_error when the prompt
// does not fit the context (before any piece) or when llama.cpp fails.
void generate(LoadedModel& model, const std::vector<Message>& messages, double temperature, int max_tokens,
              const PieceSink& sink, const std::atomic<bool>* stop = nullptr);

}  // namespace brightwick::llm::engine
