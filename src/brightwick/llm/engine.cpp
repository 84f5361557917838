#include "brightwick/llm/engine.h"

#include "brightwick/core/log.h"
#include "brightwick/llm/backend.h"
#include "brightwick/llm/generation_loop.h"
#include "brightwick/llm/loaded_model.h"
#include "brightwick/utils/paths.h"

#include <stdexcept>

namespace brightwick::llm::engine {
namespace {

const std::shared_ptr<spdlog::logger>& engine_logger() {
    static const auto instance = brightwick::log::get_logger("brightwick.llm.engine");
    return instance;
}

// Loads the model and its context as `placement` says, then the parts that keep state for it, and
// takes a first step. Throws std::runtime_error when llama.cpp cannot load the file or create the
// context there.
std::shared_ptr<LoadedModel> load_on(const std::filesystem::path& path, int n_ctx, int n_threads,
                                     const Placement& placement, const ModelOptions& options,
                                     const std::shared_ptr<const Hooks>& hooks) {
    auto context = ModelContext::load(path, n_ctx, n_threads, placement, *hooks);
    auto loaded = std::make_shared<LoadedModel>(hooks, std::move(context), options.reuse_prompts);
    loaded->context().warm_up();
    return loaded;
}

}  // namespace

LoadedModel::LoadedModel(std::shared_ptr<const Hooks> hooks, std::unique_ptr<ModelContext> context, bool reuse_prompts)
    : _hooks(std::move(hooks)),
      _context(std::move(context)),
      _templates(_context->model(), _context->vocab()),
      _tokenizer(_context->vocab(), reuse_prompts, *_hooks),
      _sampler(_context->model(), _context->vocab()) {}

std::shared_ptr<LoadedModel> load_model(const std::filesystem::path& path, int n_ctx, int n_threads,
                                        int n_gpu_layers, ModelOptions options) {
    init_backend();
    const std::shared_ptr<const Hooks> hooks = options.hooks ? options.hooks : std::make_shared<const Hooks>();
    const std::string file = paths::utf8_path(path.filename());
    std::string cpu_reason;
    if (n_gpu_layers == 0) {
        cpu_reason = "N_GPU_LAYERS is 0";
    } else {
        Placement gpu;
        gpu.device = Backend::gpu_device();
        gpu.gpu = gpu.device != nullptr || hooks->fail_gpu_load;
        gpu.name = gpu.device != nullptr ? Backend::device_name(gpu.device) : "a test's stand-in GPU";
        gpu.n_gpu_layers = n_gpu_layers;
        if (!gpu.gpu) {
            cpu_reason = "no GPU device";
        } else {
            try {
                auto loaded = load_on(path, n_ctx, n_threads, gpu, options, hooks);
                engine_logger()->info("{} runs on GPU device {} ({}): {} of {} layers offloaded.", file,
                                      loaded->context().device(),
                                      gpu.device != nullptr ? ggml_backend_dev_name(gpu.device) : "none",
                                      loaded->context().gpu_layers(), loaded->context().layer_count());
                return loaded;
            } catch (const std::exception& e) {
                // Everything the attempt took on the device is freed by now.
                engine_logger()->warn("Loading {} on GPU device {} failed ({}); loading it on the CPU instead.", file,
                                      gpu.name, e.what());
                cpu_reason = "the GPU device failed";
            }
        }
    }
    auto loaded = load_on(path, n_ctx, n_threads, Placement{}, options, hooks);
    engine_logger()->info("{} runs on the CPU ({}): 0 of {} layers offloaded, weights {}.", file, cpu_reason,
                          loaded->context().layer_count(),
                          loaded->context().weights_in_memory() ? "read into memory" : "mapped from the file");
    return loaded;
}

std::string device_name(const LoadedModel& model) { return model.context().device(); }
int gpu_layers(const LoadedModel& model) { return model.context().gpu_layers(); }
int layer_count(const LoadedModel& model) { return model.context().layer_count(); }
bool weights_in_memory(const LoadedModel& model) { return model.context().weights_in_memory(); }
int context_length(const LoadedModel& model) { return model.context().n_ctx(); }
bool reuses_prompts(const LoadedModel& model) { return model.tokenizer().reuses(); }

bool renders_prompt_directly(const LoadedModel& model) { return model.templates().renders_directly(); }
bool supports_thinking(const LoadedModel& model) { return model.templates().thinking(); }

RenderedChat render_chat(const LoadedModel& model, const std::vector<Message>& messages, const ChatOptions& chat) {
    return model.templates().render(messages, chat);
}

std::string format_prompt(const LoadedModel& model, const std::vector<Message>& messages) {
    return render_chat(model, messages, {}).text;
}

std::vector<std::int32_t> tokenize_prompt(const LoadedModel& model, const std::vector<Message>& messages) {
    return model.tokenizer().tokenize_prompt(format_prompt(model, messages));
}

FittedPrompt whole_prompt(const LoadedModel& model, const std::vector<Message>& messages) {
    FittedPrompt prompt;
    prompt.text = format_prompt(model, messages);
    prompt.tokens = model.tokenizer().tokenize_prompt(prompt.text);
    const int n_ctx = context_length(model);
    if (static_cast<int>(prompt.tokens.size()) >= n_ctx)
        throw std::runtime_error("Prompt is too long: " + std::to_string(prompt.tokens.size()) +
                                 " tokens, but the context holds " + std::to_string(n_ctx) + ".");
    return prompt;
}

FittedPrompt fit_prompt(const LoadedModel& model, const std::vector<Message>& messages, std::size_t history_begin,
                        std::size_t history_end, int max_tokens, const ChatOptions& chat) {
    return model.fitter().fit(model.templates(), model.tokenizer(), context_length(model), messages, history_begin,
                              history_end, max_tokens, chat);
}

Generation generate(LoadedModel& model, const FittedPrompt& prompt, const GenerateOptions& options) {
    return run_generation(model, prompt, options);
}

}  // namespace brightwick::llm::engine
