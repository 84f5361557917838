// One model file loaded by llama.cpp with its inference context: the weights, the context's cache
// of keys and values and the tokens it holds, the compute threads, and where it all runs. A chat
// model is one; an embedding model beside it would be another. Internal to llm/: it includes
// llama.cpp's headers.
#pragma once

#include "brightwick/llm/hooks.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <llama-cpp.h>
#include <llama.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brightwick::llm::engine {

// Where one attempt at loading a model puts its layers.
struct Placement {
    ggml_backend_dev_t device = nullptr;  // the GPU device; nullptr: the CPU (or a test's stand-in)
    bool gpu = false;
    std::string name = "CPU";
    int n_gpu_layers = 0;  // negative: all
};

class ModelContext {
public:
    // Loads the model and its context as `placement` says, with a context of `n_ctx` tokens (0: the
    // model's own length, never more than it was trained for). Throws std::runtime_error when
    // llama.cpp cannot load the file or create the context there.
    static std::unique_ptr<ModelContext> load(const std::filesystem::path& path, int n_ctx, int n_threads,
                                              const Placement& placement, const Hooks& hooks);
    ModelContext(const ModelContext&) = delete;
    ModelContext& operator=(const ModelContext&) = delete;

    const llama_model* model() const { return _model.get(); }
    llama_context* context() const { return _context.get(); }
    const llama_vocab* vocab() const { return _vocab; }
    // The context length asked for. llama.cpp may round its cache up (to a multiple of 256); the
    // window a prompt and its reply must fit stays the one configured.
    int n_ctx() const { return _n_ctx; }
    int n_batch() const;
    const std::string& device() const { return _device; }
    int gpu_layers() const { return _gpu_layers; }
    int layer_count() const { return _layer_count; }
    bool weights_in_memory() const { return _weights_in_memory; }

    // The tokens whose keys and values the context holds, in order from position 0: what the last
    // generation read and wrote, exactly as far as it got.
    const std::vector<llama_token>& cached() const { return _cached; }
    // Makes the context hold exactly the first `keep` tokens of cached(); everything after them
    // goes. Returns how many it holds (0 when the memory cannot drop a tail, as recurrent models'
    // cannot).
    std::size_t keep_prefix(std::size_t keep);
    // Reads `count` tokens after those cached, which then include them. Throws std::runtime_error
    // when llama.cpp fails (or `fail_step` says so).
    void decode(const llama_token* tokens, std::int32_t count, const Hooks& hooks);
    // A first step of the model, forgotten at once (see the definition).
    void warm_up();

private:
    ModelContext() = default;

    // Declared first so it is freed last, after the context that uses it. The deleter is the CPU
    // back end's own ggml_threadpool_free (see Backend::cpu_threadpool_api).
    std::unique_ptr<ggml_threadpool, decltype(&ggml_threadpool_free)> _threadpool{nullptr, nullptr};
    llama_model_ptr _model;
    llama_context_ptr _context;
    const llama_vocab* _vocab = nullptr;
    int _n_ctx = 0;
    // Whether its weights were read into the process's memory rather than mapped from the file.
    bool _weights_in_memory = false;
    // Where it runs: "CPU" or the GPU device's name, and how many of its layers that device holds.
    std::string _device = "CPU";
    int _gpu_layers = 0;
    int _layer_count = 0;
    std::vector<llama_token> _cached;
};

}  // namespace brightwick::llm::engine
