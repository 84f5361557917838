#include "brightwick/llm/manager.h"

#include "brightwick/core/errors.h"
#include "brightwick/core/log.h"
#include "brightwick/core/thread_safe_queue.h"
#include "brightwick/llm/engine.h"
#include "brightwick/llm/gguf_check.h"
#include "brightwick/llm/model_file.h"
#include "brightwick/utils/paths.h"
#include "brightwick/utils/platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace brightwick::llm {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get_logger("brightwick.llm.manager");
    return instance;
}

// Seconds of the monotonic clock.
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// The manager's state, shared by the manager object and its streams.
struct LLMManager::State {
    std::filesystem::path _model_path;  // guarded by mutex; changed only by select_model
    const int _n_ctx;
    const int _n_threads;
    const int _idle_minutes;
    const int _n_gpu_layers;
    const Options options;

    std::mutex load_mutex;     // held for a whole load, so two loads never overlap
    mutable std::mutex mutex;  // guards the members below
    std::shared_ptr<engine::LoadedModel> _llm;
    std::optional<std::string> _load_error;  // why the last load of _model_path failed
    double _last_used = 0.0;
    std::thread _idle_task;
    bool idle_task_running = false;
    bool stopping = false;               // set once the manager is gone: no new watchdog, the running one ends
    std::condition_variable wake_watchdog;
    std::thread _preload;                // the load start_load began, if any
    bool preloading = false;

    State(std::filesystem::path model_path, int n_ctx, int n_threads, int idle_minutes, int n_gpu_layers, Options opts)
        : _model_path(std::move(model_path)),
          _n_ctx(n_ctx),
          _n_threads(n_threads),
          _idle_minutes(idle_minutes),
          _n_gpu_layers(n_gpu_layers),
          options(opts) {}

    ~State() {
        std::thread preload;
        {
            std::lock_guard lock(mutex);
            preload = std::move(_preload);
        }
        if (preload.joinable()) preload.join();
        stop_watchdog();
    }

    // Begins loading the model on a thread of its own unless it is loaded or being loaded; true when
    // it is loaded already. Takes no place in the generation queue; a generation that comes
    // meanwhile waits for this same load (load_mutex). A failed load is logged, and the next
    // generation tries again and fails as it would have.
    bool start_load() {
        std::thread finished;
        {
            std::lock_guard lock(mutex);
            if (_llm) return true;
            if (preloading) return false;
            preloading = true;
            finished = std::move(_preload);  // an earlier load's thread, which has ended
            _preload = std::thread([this] {
                try {
                    _load();
                    _touch();
                    ensure_watchdog();
                } catch (const std::exception& e) {
                    logger()->error("Loading the model failed: {}", e.what());
                }
                std::lock_guard done(mutex);
                preloading = false;
            });
        }
        if (finished.joinable()) finished.join();
        return false;
    }

    // The loaded model, loading it first when none is held.
    std::shared_ptr<engine::LoadedModel> _load() {
        std::lock_guard loading(load_mutex);
        {
            std::lock_guard lock(mutex);
            if (_llm) return _llm;
        }
        const std::filesystem::path path = model_path();
        std::error_code ec;
        if (!std::filesystem::exists(path, ec))
            throw FileNotFoundError("Model file missing: " + paths::utf8_path(path) +
                                    "\nPlace the GGUF file in assets/models/ and re-run the installer.");
        logger()->info("Loading model from {} …", paths::utf8_path(path));
        std::shared_ptr<engine::LoadedModel> model;
        try {
            // A GGUF file's header is checked before llama.cpp parses it; llama.cpp refuses any other
            // file at its first bytes.
            if (has_gguf_signature(path)) check_model_file(path);
            model = engine::load_model(path, _n_ctx, _n_threads, _n_gpu_layers, options.model);
        } catch (const std::exception& e) {
            {
                std::lock_guard lock(mutex);
                _load_error = e.what();
            }
            // A file the engine cannot load: no model answers until another is chosen.
            if (dynamic_cast<const InvalidModelError*>(&e) == nullptr && dynamic_cast<const std::runtime_error*>(&e))
                throw InvalidModelError(e.what());
            throw;
        }
        {
            std::lock_guard lock(mutex);
            _llm = model;
            _load_error.reset();
        }
        logger()->info("Model loaded.");
        return model;
    }

    // Loads the model when needed and fits the request's conversation to its context: the prompt's
    // tokens, ready for the generation. Needs no generation lock: reading the chat template and the
    // vocabulary does not disturb a generation under way.
    struct Prepared {
        std::shared_ptr<engine::LoadedModel> model;  // the model the prompt is meant for
        engine::FittedPrompt prompt;
    };

    Prepared prepare(const GenerationRequest& request) {
        try {
            return _prepare(request);
        } catch (...) {
            // A refused request (a message too long for the context, options that cannot be
            // honoured) may have rendered and counted a prompt of many megabytes on this thread.
            // What it took goes back to the system now: the allocator would keep it for this
            // thread alone, and the service's worker threads live as long as the service, so each
            // refusal on another worker would keep its own.
            platform::release_free_memory();
            throw;
        }
    }

    Prepared _prepare(const GenerationRequest& request) {
        auto model = _load();
        _touch();
        auto messages = build_messages(request.system_prompt, request.user_prompt, request.history);
        // A conversation that ends with tool results is answered as it stands; its last message
        // stays like a newest user message would.
        if (!request.ends_with_user) messages.pop_back();
        const std::size_t begin = request.system_prompt.empty() ? 0 : 1;
        // The newest exchange (from the last user message on) always stays.
        std::size_t history_end = begin + request.history.size();
        if (!request.ends_with_user) {
            history_end = begin;
            for (std::size_t i = messages.size(); i-- > begin;)
                if (messages[i].role == "user") {
                    history_end = i;
                    break;
                }
        }
        engine::FittedPrompt fitted = engine::fit_prompt(*model, messages, begin, history_end,
                                                         request.sampling.max_tokens, request.chat);
        if (fitted.dropped_messages > 0)
            logger()->info("Left out the {} oldest of {} history messages to fit the context of {} tokens.",
                           fitted.dropped_messages, request.history.size(), engine::context_length(*model));
        return {std::move(model), std::move(fitted)};
    }

    std::filesystem::path model_path() const {
        std::lock_guard lock(mutex);
        return _model_path;
    }

    // Makes `path` the model; the one loaded, if another, is let go of. The caller holds the
    // generation lock, so no reply is under way; load_mutex keeps a load from finishing in between.
    void switch_model(const std::filesystem::path& path) {
        std::lock_guard loading(load_mutex);
        std::shared_ptr<engine::LoadedModel> released;
        {
            std::lock_guard lock(mutex);
            if (_model_path == path) return;
            _model_path = path;
            released = std::move(_llm);
            _load_error.reset();
        }
        logger()->info("Model chosen: {}", paths::utf8_path(path));
        release(std::move(released));
    }

    void _touch() {
        std::lock_guard lock(mutex);
        _last_used = monotonic_seconds();
    }

    void unload() {
        std::shared_ptr<engine::LoadedModel> released;
        {
            std::lock_guard lock(mutex);
            released = std::move(_llm);
        }
        release(std::move(released));
    }

    // Logs and drops the manager's reference; the model is freed here unless a generation still
    // holds it, in which case that generation frees it when it ends.
    static void release(std::shared_ptr<engine::LoadedModel> model) {
        if (!model) return;
        logger()->info("Unloading model.");
        model.reset();
    }

    bool is_loaded() const {
        std::lock_guard lock(mutex);
        return _llm != nullptr;
    }

    std::optional<std::string> device() const {
        std::lock_guard lock(mutex);
        if (!_llm) return std::nullopt;
        return engine::device_name(*_llm);
    }

    std::optional<bool> supports_thinking() const {
        std::lock_guard lock(mutex);
        if (!_llm) return std::nullopt;
        return engine::supports_thinking(*_llm);
    }

    void ensure_watchdog() {
        if (_idle_minutes <= 0) return;
        std::lock_guard lock(mutex);
        if (idle_task_running || stopping) return;
        // A watchdog that has ended (after unloading an idle model) is joined before its successor.
        if (_idle_task.joinable()) _idle_task.join();
        idle_task_running = true;
        _idle_task = std::thread([this] { _idle_watchdog(); });
    }

    void _idle_watchdog() {
        std::unique_lock lock(mutex);
        if (_idle_minutes > 0) {
            const auto limit = std::chrono::duration<double>(options.idle_minute) * _idle_minutes;
            // Checks come at fixed steps counted from the watchdog's start.
            auto next_check = std::chrono::steady_clock::now();
            for (;;) {
                next_check += options.watchdog_interval;
                if (wake_watchdog.wait_until(lock, next_check, [&] { return stopping; })) break;
                if (!_llm) continue;
                const double idle = monotonic_seconds() - _last_used;
                if (idle >= limit.count()) {
                    auto released = std::move(_llm);
                    lock.unlock();
                    logger()->info("Model idle for {:.0f} s — unloading.", idle);
                    release(std::move(released));
                    lock.lock();
                    break;
                }
            }
        }
        idle_task_running = false;
    }

    void stop_watchdog() {
        std::thread task;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            task = std::move(_idle_task);
        }
        wake_watchdog.notify_all();
        if (task.joinable()) task.join();
    }
};

namespace {

// The hand-off from the producer thread to the consumer: the pieces in order, closed by the
// producer after its last piece (the end marker). How the generation went is set before the
// close, so the consumer reads it once pop() has returned nothing (the queue's lock orders the two).
struct PieceQueue : ThreadSafeQueue<ReplyDelta> {
    // Set by the consumer when it stops early; the producer checks it before every token.
    std::atomic<bool> cancelled{false};
    std::optional<std::string> error;
    GenerationOutcome outcome;
    ParsedReply reply;
};

// How long the producer waits, after the first piece, for the consumer to pass it on.
constexpr std::chrono::milliseconds kFirstPieceHandOver{20};

// Body of the producer thread. It owns its reference to the model and drops it before it closes
// the queue, so once the consumer sees the end the model is no longer in use.
void produce(std::shared_ptr<engine::LoadedModel> model, engine::FittedPrompt prompt, SamplingOptions sampling,
             std::shared_ptr<PieceQueue> queue) {
    std::optional<std::string> error;
    GenerationOutcome outcome;
    ParsedReply reply;
    bool first = true;
    // The first piece is passed on before the next token is computed: the model's compute
    // threads take every core while they work, and the thread that writes the piece to the client
    // (and the client itself) would otherwise wait for one, a millisecond or more, at the moment
    // the user is waiting for the first word.
    auto hand_over = [&](ReplyDelta&& piece) {
        queue->push(std::move(piece));
        if (first) {
            first = false;
            queue->wait_drained(kFirstPieceHandOver);
        }
    };
    try {
        engine::GenerateOptions options;
        options.sampling = std::move(sampling);
        options.sink = hand_over;
        options.cancel = &queue->cancelled;
        engine::Generation generation = engine::generate(*model, prompt, options);
        outcome = generation.outcome;
        reply = std::move(generation.reply);
    } catch (const std::exception& e) {
        logger()->error("Stream error: {}", e.what());
        error = e.what();
    } catch (...) {
        logger()->error("Stream error: unknown failure");
        error = "unknown failure";
    }
    model.reset();
    queue->error = std::move(error);
    queue->outcome = outcome;
    queue->reply = std::move(reply);
    queue->close();
}

}  // namespace

struct LLMManager::Stream::Impl {
    std::shared_ptr<State> state;
    GenerationRequest request;
    std::optional<State::Prepared> prepared;
    // The place in the generation lock's queue, taken when the stream is prepared, so it is served
    // in the order its request arrived, however long the preparing took.
    std::optional<GenerationLock::Ticket> ticket;

    enum class Phase { not_started, running, finished };
    Phase phase = Phase::not_started;
    GenerationLock::Guard lock;
    std::shared_ptr<PieceQueue> queue;
    std::thread producer;
    std::optional<std::string> error;
    GenerationOutcome outcome;
    ParsedReply reply;

    void prepare() {
        if (prepared) return;
        if (!ticket) ticket.emplace(_get_lock().reserve());
        prepared = state->prepare(request);
    }

    void start() {
        phase = Phase::finished;  // stays so when anything below fails
        try {
            prepare();
        } catch (...) {
            ticket.reset();  // given up: the next request in line goes on
            throw;
        }
        lock = _get_lock().acquire(std::move(*ticket));
        ticket.reset();
        try {
            state->_touch();
            state->ensure_watchdog();
            queue = std::make_shared<PieceQueue>();
            // The model the prompt was fitted to, even when another has been chosen since.
            producer = std::thread(produce, std::move(prepared->model), std::move(prepared->prompt), request.sampling,
                                   queue);
            prepared.reset();
        } catch (...) {
            queue.reset();
            lock.release();
            throw;
        }
        phase = Phase::running;
    }

    // Stops the producer if it still runs, waits until it has let go of the model, then releases
    // the lock.
    void finish() noexcept {
        if (producer.joinable()) {
            queue->cancelled.store(true, std::memory_order_relaxed);
            queue->close();  // nothing is taken any more: a producer waiting for that goes on
            producer.join();
        }
        if (queue) {
            error = queue->error;
            outcome = queue->outcome;
            reply = std::move(queue->reply);
        }
        queue.reset();
        lock.release();
        ticket.reset();
        phase = Phase::finished;
    }
};

LLMManager::Stream::Stream(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
LLMManager::Stream::Stream(Stream&&) noexcept = default;

LLMManager::Stream& LLMManager::Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        cancel();
        _impl = std::move(other._impl);
    }
    return *this;
}

LLMManager::Stream::~Stream() { cancel(); }

void LLMManager::Stream::cancel() noexcept {
    if (_impl) _impl->finish();
}

void LLMManager::Stream::prepare() {
    if (!_impl || _impl->phase != Impl::Phase::not_started) return;
    try {
        _impl->prepare();
    } catch (...) {
        _impl->ticket.reset();
        throw;
    }
}

const std::optional<std::string>& LLMManager::Stream::error() const {
    static const std::optional<std::string> none;
    return _impl ? _impl->error : none;
}

const GenerationOutcome& LLMManager::Stream::outcome() const {
    static const GenerationOutcome none;
    return _impl ? _impl->outcome : none;
}

std::optional<ReplyDelta> LLMManager::Stream::next_delta() {
    if (!_impl || _impl->phase == Impl::Phase::finished) return std::nullopt;
    if (_impl->phase == Impl::Phase::not_started) _impl->start();
    std::optional<ReplyDelta> piece = _impl->queue->pop();
    if (!piece) _impl->finish();
    return piece;
}

std::optional<std::string> LLMManager::Stream::next() {
    while (std::optional<ReplyDelta> delta = next_delta())
        if (delta->kind == ReplyDelta::Kind::content) return std::move(delta->text);
    return std::nullopt;
}

const ParsedReply& LLMManager::Stream::reply() const {
    static const ParsedReply none;
    return _impl ? _impl->reply : none;
}

LLMManager::LLMManager(std::filesystem::path model_path, int n_ctx, int n_threads, int idle_minutes, int n_gpu_layers,
                       Options options)
    : _state(std::make_shared<State>(std::move(model_path), n_ctx, n_threads, idle_minutes, n_gpu_layers, options)) {}

LLMManager::~LLMManager() { _state->stop_watchdog(); }

GenerationResult LLMManager::generate(const GenerationRequest& request, const std::atomic<bool>* cancel) {
    // In line from the moment the request arrives; a request that cannot be prepared gives its
    // place up.
    GenerationLock::Ticket ticket = _get_lock().reserve();
    State::Prepared prepared = _state->prepare(request);
    auto lock = _get_lock().acquire(std::move(ticket));
    // Moved after the lock is taken, so the model is let go of (and freed, when unloaded
    // meanwhile) before the lock is released.
    const std::shared_ptr<engine::LoadedModel> model = std::move(prepared.model);
    _state->_touch();
    _state->ensure_watchdog();
    engine::GenerateOptions options;
    options.sampling = request.sampling;
    options.cancel = cancel;
    engine::Generation generation = engine::generate(*model, prepared.prompt, options);
    GenerationResult result;
    result.outcome = generation.outcome;
    ParsedReply& reply = generation.reply;
    result.text = std::move(reply.content);
    result.reasoning = std::move(reply.reasoning);
    result.tool_calls = std::move(reply.tool_calls);
    return result;
}

LLMManager::Stream LLMManager::generate_stream(GenerationRequest request) {
    auto impl = std::make_unique<Stream::Impl>();
    impl->state = _state;
    impl->request = std::move(request);
    return Stream(std::move(impl));
}

namespace {
GenerationRequest make_request(const std::string& system_prompt, const std::string& user_prompt, double temperature,
                               int max_tokens, const std::vector<Message>& history) {
    GenerationRequest request;
    request.system_prompt = system_prompt;
    request.user_prompt = user_prompt;
    request.history = history;
    request.sampling.temperature = temperature;
    request.sampling.max_tokens = max_tokens;
    return request;
}
}  // namespace

std::string LLMManager::generate(const std::string& system_prompt, const std::string& user_prompt,
                                 double temperature, int max_tokens, const std::vector<Message>& history) {
    return generate(make_request(system_prompt, user_prompt, temperature, max_tokens, history)).text;
}

LLMManager::Stream LLMManager::generate_stream(const std::string& system_prompt, const std::string& user_prompt,
                                               double temperature, int max_tokens,
                                               const std::vector<Message>& history) {
    return generate_stream(make_request(system_prompt, user_prompt, temperature, max_tokens, history));
}

bool LLMManager::start_loading() { return _state->start_load(); }

void LLMManager::unload() { _state->unload(); }

std::filesystem::path LLMManager::model_path() const { return _state->model_path(); }

void LLMManager::select_model(const std::filesystem::path& path) {
    // In line like a request: replies asked for earlier finish with the model they asked.
    auto lock = _get_lock().acquire(_get_lock().reserve());
    _state->switch_model(path);
}

bool LLMManager::is_loaded() const { return _state->is_loaded(); }

std::optional<std::string> LLMManager::device() const { return _state->device(); }

bool LLMManager::has_idle_task() const {
    std::lock_guard lock(_state->mutex);
    return _state->idle_task_running;
}

std::optional<bool> LLMManager::supports_thinking() const { return _state->supports_thinking(); }

std::optional<std::string> LLMManager::load_error() const {
    std::lock_guard lock(_state->mutex);
    return _state->_load_error;
}

std::vector<Message> build_messages(const std::string& system_prompt, const std::string& user_prompt,
                                    const std::vector<Message>& history) {
    std::vector<Message> messages;
    messages.reserve(history.size() + 2);
    if (!system_prompt.empty()) messages.push_back({"system", system_prompt});
    for (const auto& item : history) {
        Message message{item.role, item.content};
        message.reasoning = item.reasoning;
        message.tool_calls = item.tool_calls;
        message.tool_call_id = item.tool_call_id;
        messages.push_back(std::move(message));
    }
    messages.push_back({"user", user_prompt});
    return messages;
}

}  // namespace brightwick::llm
