// The llama.cpp side of the model manager: loading a model with its context and chat templates,
// turning a message list into the model's prompt, and the token loop of one generation. The parts
// behind it (llm/*.cpp, see docs/architecture.md) are the only code of the system that includes
// llama.cpp's headers; everything here is plain C++ to its callers.
//
// Threads: load_model may run on any thread. A LoadedModel serves one generation at a time (the
// generation lock sees to that); it is freed when the last shared_ptr to it goes, which the
// manager arranges to happen only after the generation using it has finished.
#pragma once

#include "brightwick/llm/generation.h"
#include "brightwick/llm/hooks.h"
#include "brightwick/llm/message.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brightwick::llm::engine {

// A model file loaded by llama.cpp, with its inference context and chat templates. The context
// keeps the tokens of the last generation (prompt and reply), so the next one reads only what
// differs from them.
class LoadedModel;

using llm::ChatOptions;
using llm::ChatOptionsError;
using llm::ContextOverflowError;
using llm::ParsedReply;
using llm::ReplyDelta;
using llm::GenerationOutcome;
using llm::SamplingOptions;

// Sets llama.cpp up for this process, once: its own log output off, the back ends loaded, and one
// INFO line naming the GPU device found, or why the model will run on the CPU.
void init_backend();

// Loads the model with a context of `n_ctx` tokens (0: the model's own length) and `n_threads`
// threads (0 or less: llama.cpp's default), with `n_gpu_layers` of its layers on the GPU device
// (negative: all of them; 0: the CPU alone). The first GPU device ggml has (a discrete one before
// an integrated one) is used; without one everything stays on the CPU. The device and the number
// of layers it holds are logged. A load that fails on the GPU (out of its memory, a driver error)
// is logged as a WARNING and made again on the CPU. On the CPU the weights are read into memory
// when the file takes at most half of the memory available, else mapped from the file (logged with
// the device). llama.cpp's own log output is switched off once for the process before the first
// load. `options`: prompt reuse and the hooks the model keeps (none by default). Throws
// std::runtime_error when llama.cpp cannot load the file or create the context on the CPU.
std::shared_ptr<LoadedModel> load_model(const std::filesystem::path& path, int n_ctx, int n_threads,
                                        int n_gpu_layers = -1, ModelOptions options = {});

// Whether a loaded model's weights were read into the process's memory (on the CPU, when the file
// takes at most half of the memory available) rather than mapped from the file.
bool weights_in_memory(const LoadedModel& model);

// Where a loaded model runs: "CPU", or the name of the GPU device that holds its layers.
std::string device_name(const LoadedModel& model);

// How many of the model's layers the GPU device holds (0 on the CPU), and how many there are
// (llama.cpp counts the output layer as one).
int gpu_layers(const LoadedModel& model);
int layer_count(const LoadedModel& model);

// The prompt for `messages` in the model's chat format, ending where the assistant's reply begins.
// The format is the Jinja chat template stored in the model file; a model without one (or with one
// that llama.cpp cannot parse) gets ChatML. Throws when the template fails on these messages.
std::string format_prompt(const LoadedModel& model, const std::vector<Message>& messages);

// Whether the model's prompts are rendered straight from its chat template, without the analysis of
// the template that llama.cpp's helper makes at every call. They are when that gives the same
// prompts, which is checked once, when the model loads. For tests.
bool renders_prompt_directly(const LoadedModel& model);

// Whether the model's chat template reasons before it answers (a thinking model): its replies are
// then always taken apart into reasoning and answer.
bool supports_thinking(const LoadedModel& model);

// How one prompt's reply is read: the chat format llama.cpp chose when it rendered the prompt (its
// parser of reasoning, answer and tool calls) and what constrains the sampling (a grammar with its
// triggers, the tokens the parser needs to see, the reasoning budget). Opaque; shared between the
// prompt's preparation and its generation.
class ReplyFormat;

// The prompt for `messages` with `chat`'s tools, schema and thinking, and how its reply is read.
// Throws ChatOptionsError when the options cannot be honoured (a schema that no grammar enforces,
// tools the template cannot take).
struct RenderedChat {
    std::string text;
    std::shared_ptr<const ReplyFormat> format;  // null: the reply is the answer as it stands
};
RenderedChat render_chat(const LoadedModel& model, const std::vector<Message>& messages, const ChatOptions& chat);

// Throws ChatOptionsError naming `member` when `schema` (JSON text) cannot be turned into a grammar
// that enforces all of it: not JSON, a construct the converter does not know, or a part it would
// leave unchecked (a `pattern` it cannot express).
void check_schema(const std::string& schema, const std::string& member);

// A piece of a prompt that is not text, read by the model in place of tokens where it stands (an
// image's embeddings, for a model that reads images). Opaque here; no model reads one yet.
class PromptMedia;

// A prompt, in tokens, that leaves room for a reply in the context.
struct FittedPrompt {
    std::vector<std::int32_t> tokens;
    int dropped_messages = 0;  // history messages left out to make it fit
    std::string text;          // the rendered prompt the tokens stand for
    std::shared_ptr<const ReplyFormat> format;  // how the reply is read (see render_chat)
    // Pieces that are not text, each before the token at its position, in order; none today (the
    // generation refuses a prompt with any).
    struct Media {
        std::size_t position;
        std::shared_ptr<const PromptMedia> media;
    };
    std::vector<Media> media;
};

// The context length a prompt and its reply must fit into.
int context_length(const LoadedModel& model);

// The tokens of the prompt for `messages` (format_prompt, then the model's tokenizer).
std::vector<std::int32_t> tokenize_prompt(const LoadedModel& model, const std::vector<Message>& messages);

// The prompt for `messages` as a whole, nothing left out (format_prompt, then the model's
// tokenizer). Throws std::runtime_error when it leaves no room in the context for one token.
FittedPrompt whole_prompt(const LoadedModel& model, const std::vector<Message>& messages);

// Renders `messages` (the chat template applied) and counts its tokens. When the prompt and the
// reply room (min(max_tokens, context / 4), or context / 4 without a limit) do not fit the context,
// whole exchanges of the history — messages [history_begin, history_end) of `messages`, a user
// message and the replies after it — are left out, oldest first, until they do. Throws
// ContextOverflowError when the prompt does not fit even with the whole history left out.
FittedPrompt fit_prompt(const LoadedModel& model, const std::vector<Message>& messages, std::size_t history_begin,
                        std::size_t history_end, int max_tokens, const ChatOptions& chat = {});

// Receives each part of a reply as the chat format takes it apart.
using DeltaSink = std::function<void(ReplyDelta&&)>;

// What one generation is asked beyond its prompt.
struct GenerateOptions {
    SamplingOptions sampling;
    // Receives each part of the reply as it becomes certain (the parse of the partial reply, as it
    // grows); empty: nothing is passed on.
    DeltaSink sink;
    // Checked before every token: once set, the generation ends early. Null: never.
    const std::atomic<bool>* cancel = nullptr;
    // Whether a reply that ends normally is kept as the model's transcript with its prompt's text,
    // so a next prompt that quotes the exchange starts with its tokens.
    bool keep_transcript = true;
};

// How a generation went, with the whole reply taken apart once it ended (empty when it was
// cancelled).
struct Generation {
    GenerationOutcome outcome;
    ParsedReply reply;
};

// Generates a reply to a fitted prompt. The tokens that the context already holds from the previous
// generation (the longest common prefix) are kept and only the rest is read; sampling starts afresh
// (llama.cpp's default sampling with the options' temperature; 0 or less samples greedily). The
// prompt's format (null: the text as it stands is the answer) reads the reply, and its grammar and
// reasoning budget constrain the sampling. Ends at the model's end-of-generation token, at a stop
// text (never passed on), after `max_tokens` (0 or less: no limit of its own), when the context is
// full, or as soon as `cancel` is set. A failure leaves the context empty, so nothing stale reaches
// the next generation. Throws std::runtime_error when the prompt does not fit the context (before
// any piece) or when llama.cpp fails.
Generation generate(LoadedModel& model, const FittedPrompt& prompt, const GenerateOptions& options);

// Whether the model's generations reuse what the previous one left (see ModelOptions).
bool reuses_prompts(const LoadedModel& model);

}  // namespace brightwick::llm::engine
