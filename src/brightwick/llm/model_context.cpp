#include "brightwick/llm/model_context.h"

#include "brightwick/core/log.h"
#include "brightwick/llm/backend.h"
#include "brightwick/utils/paths.h"
#include "brightwick/utils/platform.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace brightwick::llm::engine {
namespace {

const std::shared_ptr<spdlog::logger>& engine_logger() {
    static const auto instance = brightwick::log::get_logger("brightwick.llm.engine");
    return instance;
}

// What llama.cpp said about a failure on the GPU, as " (...)" for the warning; nothing on the CPU,
// whose failures keep their plain message.
std::string reason_on_gpu(const Placement& placement) {
    const std::string why = Backend::take_first_error();
    return placement.gpu && !why.empty() ? " (" + why + ")" : "";
}

// Whether a model on the CPU has its weights read into the process's own memory instead of mapped
// from the file, as llama.cpp does by default. Mapped weights are file pages of the system's cache,
// and the first steps after a pause (every turn of a conversation, as its user reads and types)
// read them markedly slower than the same weights in the process's memory (bench/llm measures
// it). Read only when the file takes at most half of the memory available, so that a model near
// the size of the memory still loads (mapped, it is paged from the file) and its context and the
// rest of the system keep their room; when the available memory is unknown, mapped as before.
bool weights_read_into_memory(const std::filesystem::path& path, const Hooks& hooks) {
    std::optional<std::uint64_t> available = hooks.available_memory;
    if (!available) available = platform::available_memory();
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return available && !error && size <= *available / 2;
}

// A context longer than the model was trained for gives no more usable room, only nonsense past
// the trained length, and costs memory.
int trained_length_at_most(const llama_model* model, int n_ctx, const std::filesystem::path& path) {
    const int trained = llama_model_n_ctx_train(model);
    if (trained > 0 && n_ctx > trained) {
        engine_logger()->info("N_CTX {} is more than the {} tokens {} was trained for; using {}.", n_ctx, trained,
                              paths::utf8_path(path.filename()), trained);
        return trained;
    }
    return n_ctx;
}

}  // namespace

std::unique_ptr<ModelContext> ModelContext::load(const std::filesystem::path& path, int n_ctx, int n_threads,
                                                 const Placement& placement, const Hooks& hooks) {
    const CpuThreadpoolApi threadpool_api = Backend::cpu_threadpool_api();
    std::unique_ptr<ModelContext> loaded(new ModelContext());

    llama_model_params model_params = llama_model_default_params();
    // The device list is read during the load only. An empty one keeps every layer on the CPU.
    ggml_backend_dev_t devices[2] = {placement.device, nullptr};
    model_params.devices = devices;
    model_params.n_gpu_layers = placement.gpu ? placement.n_gpu_layers : 0;
    loaded->_weights_in_memory = !placement.gpu && weights_read_into_memory(path, hooks);
    if (loaded->_weights_in_memory) model_params.load_mode = LLAMA_LOAD_MODE_NONE;
    Backend::take_first_error();
    loaded->_model.reset(llama_model_load_from_file(paths::utf8_path(path).c_str(), model_params));
    if (!loaded->_model) {
        throw std::runtime_error("Failed to load model from file: " + paths::utf8_path(path) + reason_on_gpu(placement));
    }
    if (placement.gpu && hooks.fail_gpu_load) throw std::runtime_error("out of device memory (a failure made by a test)");
    loaded->_vocab = llama_model_get_vocab(loaded->_model.get());

    // llama.cpp counts the output layer as one more layer, and offloads the last layers first.
    loaded->_layer_count = llama_model_n_layer(loaded->_model.get()) + 1;
    if (placement.gpu) {
        loaded->_device = placement.name;
        loaded->_gpu_layers = placement.n_gpu_layers < 0 ? loaded->_layer_count
                                                         : std::min(placement.n_gpu_layers, loaded->_layer_count);
    }
    n_ctx = trained_length_at_most(loaded->_model.get(), n_ctx, path);

    llama_context_params context_params = llama_context_default_params();
    context_params.n_ctx = static_cast<uint32_t>(std::max(n_ctx, 0));
    if (n_threads > 0) {
        context_params.n_threads = n_threads;
        context_params.n_threads_batch = n_threads;
    }
    context_params.no_perf = true;
    Backend::take_first_error();
    loaded->_context.reset(llama_init_from_model(loaded->_model.get(), context_params));
    if (!loaded->_context) {
        throw std::runtime_error("Failed to create a context of " + std::to_string(n_ctx) + " tokens for " +
                                 paths::utf8_path(path) + reason_on_gpu(placement));
    }

    // The compute threads wait for the next step spinning at the lowest polling level (128 Ki
    // pauses, a few milliseconds), then sleep. The time between two steps of a reply (sampling,
    // handing the piece on) is far shorter, so every step starts on threads that are awake; woken
    // from sleep at each step instead, they kept the first thread waiting at ggml's barriers
    // (bench/server/grammar_bench.sh shows the cost, largest with a large vocabulary). Between
    // replies they sleep after those few milliseconds, so they take no core from the thread that
    // passes a streamed piece on (the HTTP worker) nor from the rest of the machine.
    ggml_threadpool_params pool_params =
        ggml_threadpool_params_default(static_cast<int>(llama_n_threads(loaded->_context.get())));
    pool_params.poll = 1;
    if (threadpool_api.create && threadpool_api.destroy)
        loaded->_threadpool = {threadpool_api.create(&pool_params), threadpool_api.destroy};
    if (loaded->_threadpool)
        llama_attach_threadpool(loaded->_context.get(), loaded->_threadpool.get(), loaded->_threadpool.get());

    const int allocated = static_cast<int>(llama_n_ctx(loaded->_context.get()));
    loaded->_n_ctx = n_ctx > 0 ? std::min(n_ctx, allocated) : allocated;
    return loaded;
}

int ModelContext::n_batch() const { return std::max(1, static_cast<int>(llama_n_batch(_context.get()))); }

std::size_t ModelContext::keep_prefix(std::size_t keep) {
    llama_memory_t memory = llama_get_memory(_context.get());
    if (keep > 0 && llama_memory_seq_rm(memory, 0, static_cast<llama_pos>(keep), -1)) {
        _cached.resize(keep);
        return keep;
    }
    llama_memory_clear(memory, true);
    _cached.clear();
    return 0;
}

void ModelContext::decode(const llama_token* tokens, std::int32_t count, const Hooks& hooks) {
    if (hooks.fail_step && hooks.fail_step()) throw std::runtime_error("llama_decode failed (a failure made by a test)");
    // llama.cpp reads the batch's tokens without changing them.
    auto* batch_tokens = const_cast<llama_token*>(tokens);
    const int32_t status = llama_decode(_context.get(), llama_batch_get_one(batch_tokens, count));
    if (status != 0) throw std::runtime_error("llama_decode failed with status " + std::to_string(status));
    _cached.insert(_cached.end(), tokens, tokens + count);
}

// A first step of the model, forgotten at once, as llama.cpp's own server takes after a load: a
// prompt of two tokens, then one more token, so both kinds of step a reply takes are set up (buffers
// touched, threads started, weights brought in) before a person's first message arrives, which
// otherwise pays for it.
void ModelContext::warm_up() {
    if (llama_model_has_encoder(_model.get()) || !llama_model_has_decoder(_model.get())) return;
    std::vector<llama_token> tokens;
    for (llama_token token : {llama_vocab_bos(_vocab), llama_vocab_eos(_vocab)})
        if (token != LLAMA_TOKEN_NULL) tokens.push_back(token);
    if (tokens.empty()) tokens.push_back(0);
    llama_context* ctx = _context.get();
    if (llama_decode(ctx, llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()))) == 0)
        llama_decode(ctx, llama_batch_get_one(tokens.data(), 1));
    llama_memory_clear(llama_get_memory(ctx), true);
    llama_synchronize(ctx);
}

}  // namespace brightwick::llm::engine
