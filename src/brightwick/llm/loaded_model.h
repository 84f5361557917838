// A loaded model as the engine's parts see it: the hooks it was loaded with, its model context, and
// one of each part that keeps state for it (chat templates, prompt tokenizer, prompt fitter,
// sampler). Each part owns its state; this class only holds them together and in the order they are
// freed. An embedding model would be a second ModelContext beside the chat model's, with its own
// tokenizer. Internal to llm/.
#pragma once

#include "brightwick/llm/chat_templates.h"
#include "brightwick/llm/engine.h"
#include "brightwick/llm/hooks.h"
#include "brightwick/llm/model_context.h"
#include "brightwick/llm/prompt_fitter.h"
#include "brightwick/llm/prompt_tokenizer.h"
#include "brightwick/llm/sampler.h"

#include <memory>

namespace brightwick::llm::engine {

class LoadedModel {
public:
    LoadedModel(std::shared_ptr<const Hooks> hooks, std::unique_ptr<ModelContext> context, bool reuse_prompts);
    LoadedModel(const LoadedModel&) = delete;
    LoadedModel& operator=(const LoadedModel&) = delete;

    const Hooks& hooks() const { return *_hooks; }
    // The chat model's weights and context: what generations run on.
    ModelContext& context() { return *_context; }
    const ModelContext& context() const { return *_context; }
    const ChatTemplates& templates() const { return _templates; }
    // Thread-safe; prompts are tokenized outside the generation lock.
    PromptTokenizer& tokenizer() { return _tokenizer; }
    const PromptTokenizer& tokenizer() const { return _tokenizer; }
    const PromptFitter& fitter() const { return _fitter; }
    // Used under the generation lock.
    SamplerState& sampler() { return _sampler; }

private:
    // Declared first: the parts below keep references to them.
    std::shared_ptr<const Hooks> _hooks;
    std::unique_ptr<ModelContext> _context;
    ChatTemplates _templates;
    PromptTokenizer _tokenizer;
    PromptFitter _fitter;
    SamplerState _sampler;
};

}  // namespace brightwick::llm::engine
