// The model manager: owns the process's one language model, loads it when the first generation
// needs it, lets one generation at a time use it (the generation lock, first come first served),
// returns a reply whole or piece by piece, and unloads the model after it has been idle for a set
// number of minutes.
//
// Threads: every member function of LLMManager is thread-safe. generate() and a stream's first
// next() block the calling thread while they wait for the generation lock and load the model;
// generate() also blocks for the whole generation. A streamed reply runs the model on a producer
// thread of its own. unload() never waits for the generation lock and never frees a model that a
// generation is using: each generation keeps the model it started with until it has finished, and
// that model is freed (when unloaded meanwhile) before the generation releases the lock.
#pragma once

#include "brightwick/llm/generation.h"
#include "brightwick/llm/generation_lock.h"
#include "brightwick/llm/hooks.h"
#include "brightwick/llm/message.h"

#include <chrono>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brightwick::llm {

// Settings of the manager that the service leaves at their defaults; tests shorten them and give
// the models it loads their hooks.
struct LLMManagerOptions {
    // How often the idle watchdog looks at the model.
    std::chrono::milliseconds watchdog_interval{std::chrono::seconds(60)};
    // How long one minute of the idle limit lasts.
    std::chrono::milliseconds idle_minute{std::chrono::seconds(60)};
    // How the models are loaded beyond their sizes: prompt reuse, and the hooks each model keeps.
    engine::ModelOptions model;
};

class LLMManager {
    struct State;

public:
    using Options = LLMManagerOptions;

    // A streamed reply. Nothing happens until prepare() or the first next(). prepare() loads the
    // model if needed and fits the prompt to the context, without the generation lock, so a caller
    // can refuse a request before it answers anything. The first next() prepares (when not done
    // yet), waits for the generation lock and starts the producer thread; failures up to that point
    // (a missing model file, a load that fails, a message too long for the context) are thrown, with
    // the lock already released. A failure while pieces are produced is logged as
    // "Stream error: ..." and ends the stream; error() then tells it. Destroying or cancelling a
    // stream before its end stops the producer, waits for it to let go of the model and then
    // releases the lock. Movable; used by one thread at a time.
    class Stream {
    public:
        Stream(Stream&&) noexcept;
        Stream& operator=(Stream&&) noexcept;
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        ~Stream();

        // The next piece of the answer (valid UTF-8, never empty), or std::nullopt once the reply has
        // ended; reasoning and tool calls are passed over. Blocks until the producer has a piece or
        // has finished.
        std::optional<std::string> next();

        // The next part of the reply, as the model's chat format takes it apart: a piece of the
        // answer, of the reasoning or of a tool call; std::nullopt once the reply has ended.
        std::optional<ReplyDelta> next_delta();

        // Loads the model and fits the prompt, once. Throws as the first next() would.
        void prepare();

        // Ends the stream early, as destruction does; next() then returns std::nullopt.
        void cancel() noexcept;

        // After next() returned std::nullopt: the failure that ended the reply early, if one did.
        const std::optional<std::string>& error() const;
        // After next() returned std::nullopt: the token counts and whether a limit cut the reply.
        const GenerationOutcome& outcome() const;
        // After next() returned std::nullopt: the whole reply taken apart (empty after a failure or
        // when the stream was cancelled).
        const ParsedReply& reply() const;

    private:
        friend class LLMManager;
        struct Impl;
        explicit Stream(std::unique_ptr<Impl> impl);
        std::unique_ptr<Impl> _impl;
    };

    // Stores the settings and loads nothing. `idle_minutes` 0 or less: never unloaded for idleness.
    // `n_gpu_layers`: the layers to put on a GPU device (negative: all, 0: none; see
    // engine::load_model).
    explicit LLMManager(std::filesystem::path model_path, int n_ctx = 4096, int n_threads = 3,
                        int idle_minutes = 15, int n_gpu_layers = -1, Options options = {});
    ~LLMManager();
    LLMManager(const LLMManager&) = delete;
    LLMManager& operator=(const LLMManager&) = delete;

    // The whole reply with its token counts. The model is loaded and the prompt fitted before the
    // generation lock is awaited. Throws FileNotFoundError ("Model file missing: ...") when the model
    // file is absent, ContextOverflowError when the system prompt and the user prompt alone leave no
    // room for a reply, std::runtime_error when llama.cpp fails to load the model or to generate;
    // the lock is released in every case. The reply ends early once `cancel` is set (its client has
    // gone away); what was generated until then is returned.
    GenerationResult generate(const GenerationRequest& request, const std::atomic<bool>* cancel = nullptr);

    // The reply piece by piece, in the order the model produces it. See Stream.
    Stream generate_stream(GenerationRequest request);

    // The same with the sampling given as temperature and token limit alone.
    std::string generate(const std::string& system_prompt, const std::string& user_prompt,
                         double temperature = 0.7, int max_tokens = 512,
                         const std::vector<Message>& history = {});

    Stream generate_stream(const std::string& system_prompt, const std::string& user_prompt,
                           double temperature = 0.7, int max_tokens = 512,
                           const std::vector<Message>& history = {});

    // Begins loading the model in the background and returns at once: true when it is loaded
    // already, false when a load is under way (this one or one begun earlier; two loads at once are
    // one). It takes no place in the generation queue; a generation asked for meanwhile waits for
    // the load. A failed load is logged ("Loading the model failed: ...").
    bool start_loading();

    // Lets go of the loaded model at once, if any ("Unloading model."); a generation still using it
    // keeps it until it has finished.
    void unload();
    bool is_loaded() const;

    // Where the loaded model runs ("CPU" or the GPU device's name); std::nullopt with no model loaded.
    std::optional<std::string> device() const;

    // Whether the loaded model is a thinking model (its chat template reasons before it answers);
    // std::nullopt with no model loaded.
    std::optional<bool> supports_thinking() const;

    // Why the last load of the model file failed (a damaged file, one llama.cpp cannot load), as a
    // sentence; std::nullopt once a load succeeds, before any attempt, and after another file is chosen.
    std::optional<std::string> load_error() const;

    // The model file generations use (or will load).
    std::filesystem::path model_path() const;

    // Makes another model file the one to use: waits its turn for the generation lock (so replies
    // asked for earlier finish with their model), lets go of the loaded model, and leaves the new
    // one to be loaded by the next generation. Choosing the current file changes nothing.
    void select_model(const std::filesystem::path& path);

    // Whether the idle watchdog is running (it starts with the first generation and ends after it
    // has unloaded an idle model).
    bool has_idle_task() const;

private:
    // Shared with the streams made by this manager, so a stream stays valid even when the manager
    // is replaced or destroyed before the stream ends.
    std::shared_ptr<State> _state;
};

}  // namespace brightwick::llm
