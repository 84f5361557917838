// The llama.cpp side of the model manager: loading a model with its context and chat templates,
// turning a message list into the model's prompt, and the token loop of one generation. This is
// the only part of the system that includes llama.cpp's headers (engine.cpp, and
// model_file.cpp for reading model files); everything here is
// plain C++ to its callers.
//
// Threads: load_model may run on any thread. A LoadedModel serves one generation at a time (the
// generation lock sees to that); it is freed when the last shared_ptr to it goes, which the
// manager arranges to happen only after the generation using it has finished.
#pragma once

#include "brightwick/llm/generation.h"
#include "brightwick/llm/message.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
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
// load. Throws std::runtime_error when llama.cpp cannot load the file or create the context on the
// CPU.
std::shared_ptr<LoadedModel> load_model(const std::filesystem::path& path, int n_ctx, int n_threads,
                                        int n_gpu_layers = -1);

// Whether a loaded model's weights were read into the process's memory (on the CPU, when the file
// takes at most half of the memory available) rather than mapped from the file.
bool weights_in_memory(const LoadedModel& model);

// Makes the next loads see `bytes` of available memory instead of what the system reports (empty:
// what it reports). Only for tests.
void set_available_memory_for_testing(std::optional<std::uint64_t> bytes);

// Where a loaded model runs: "CPU", or the name of the GPU device that holds its layers.
std::string device_name(const LoadedModel& model);

// How many of the model's layers the GPU device holds (0 on the CPU), and how many there are
// (llama.cpp counts the output layer as one).
int gpu_layers(const LoadedModel& model);
int layer_count(const LoadedModel& model);

// Makes the next loads' GPU attempt fail, as a load that runs out of the device's memory would.
// Where no GPU device exists, the next loads make a GPU attempt on a stand-in device that fails the
// same way, so the fall-back to the CPU is exercised on any machine. Only for tests.
void fail_gpu_load_for_testing(bool fail);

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

// A prompt, in tokens, that leaves room for a reply in the context.
struct FittedPrompt {
    std::vector<std::int32_t> tokens;
    int dropped_messages = 0;  // history messages left out to make it fit
    std::string text;          // the rendered prompt the tokens stand for
    std::shared_ptr<const ReplyFormat> format;  // how the reply is read (see render_chat)
};

// The context length a prompt and its reply must fit into.
int context_length(const LoadedModel& model);

// The tokens of the prompt for `messages` (format_prompt, then the model's tokenizer).
std::vector<std::int32_t> tokenize_prompt(const LoadedModel& model, const std::vector<Message>& messages);

// Renders `messages` (the chat template applied) and counts its tokens. When the prompt and the
// reply room (min(max_tokens, context / 4), or context / 4 without a limit) do not fit the context,
// whole exchanges of the history — messages [history_begin, history_end) of `messages`, a user
// message and the replies after it — are left out, oldest first, until they do. Throws
// ContextOverflowError when the prompt does not fit even with the whole history left out.
FittedPrompt fit_prompt(const LoadedModel& model, const std::vector<Message>& messages, std::size_t history_begin,
                        std::size_t history_end, int max_tokens, const ChatOptions& chat = {});

// Receives each piece of a reply: valid UTF-8, never empty, in the order produced.
using PieceSink = std::function<void(std::string&& piece)>;

// Generates a reply to `messages`: llama.cpp's default sampling with the given temperature (0 or
// less samples greedily), stopping at the model's end-of-generation token, after `max_tokens`
// tokens (0 or less: no limit of its own), or when the context is full. Checks `stop` (when given)
// before every token and returns early once it is set. Throws std::runtime_error when the prompt
// does not fit the context (before any piece) or when llama.cpp fails.
void generate(LoadedModel& model, const std::vector<Message>& messages, double temperature, int max_tokens,
              const PieceSink& sink, const std::atomic<bool>* stop = nullptr);

// Generates a reply to a fitted prompt. The tokens that the context already holds from the previous
// generation (the longest common prefix) are kept and only the rest is read; sampling starts afresh.
// Ends at the model's end-of-generation token, at a stop text (never passed to `sink`), after
// `max_tokens`, when the context is full, or as soon as `cancel` is set. A failure leaves the context
// empty, so nothing stale reaches the next generation. Throws std::runtime_error when llama.cpp fails.
// With `prompt_text` (the rendered prompt the tokens stand for), a reply that ends normally is kept
// as the model's transcript: a next prompt that quotes the exchange starts with its tokens.
GenerationOutcome generate(LoadedModel& model, const std::vector<std::int32_t>& prompt, const SamplingOptions& options,
                           const PieceSink& sink, const std::atomic<bool>* cancel = nullptr,
                           const std::string* prompt_text = nullptr);

// Receives each part of a reply as the chat format takes it apart.
using DeltaSink = std::function<void(ReplyDelta&&)>;

// The same, with the reply read by `format` (from the prompt's fitting; null: the text as it
// stands is the answer): parts go to `sink` as they become certain (the parse of the partial reply,
// as it grows), and the whole reply, taken apart once it has ended, goes to `reply` when given. The
// format's grammar and reasoning budget constrain the sampling.
GenerationOutcome generate(LoadedModel& model, const std::vector<std::int32_t>& prompt, const SamplingOptions& options,
                           const ReplyFormat* format, const DeltaSink& sink, const std::atomic<bool>* cancel,
                           const std::string* prompt_text, ParsedReply* reply);

// Makes the next generations produce the tokens of `text` (special tokens spelled in it included),
// then the end of the reply, instead of sampling; everything after sampling (the decoding of the
// tokens, stop texts, the chat format's parser, the stream) runs as usual. Empty: sampling again.
// Only for tests of what becomes of a given reply.
void script_reply_for_testing(std::optional<std::string> text);

// Makes the model step fail (as a llama.cpp failure would) after `steps` more successful steps, once;
// a negative number switches that off. Only for tests of what a failure mid-reply leaves behind.
void fail_decode_after_for_testing(int steps);

// Tests: whether a grammar's sampling walks the likeliest candidates first (on by default). Off,
// llama.cpp's sampler applies the grammar to the whole vocabulary before its chain at every token:
// the replies the walk must give, seed for seed.
void probe_grammar_for_testing(bool enabled);
// Tests: the texts of the tokens a reply held to a grammar may not take next after `pending` (the
// bytes of an unfinished character it ends with, or none): those that would put bytes into it that
// are not well-formed UTF-8.
std::set<std::string> texts_refused_for_testing(LoadedModel& model, const std::string& pending);
// How many picks in this process the walk narrowed (refused tokens set aside before the pick).
std::uint64_t grammar_probe_narrowed();

// How many characters of prompt text the tokenizer has read in this process, for tests and
// benchmarks of the reuse of earlier prompts' tokens.
std::uint64_t tokenized_chars();

// Whether generations reuse the context of the previous one. On unless QUILLON_PROMPT_REUSE=0 is set
// in the environment when the first model loads (a switch for benchmarks, not a setting).
bool prompt_reuse_enabled();

}  // namespace brightwick::llm::engine
