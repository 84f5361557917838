// The model families the chat-format tests run: tiny random-weight models that carry each
// family's real chat template and vocabulary, and a reply of each family in its own syntax.
#pragma once

#include "brightwick/llm/engine.h"
#include "testing/model_hooks.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quillon::testing {

namespace engine = brightwick::llm::engine;

inline std::filesystem::path family_model(const std::string& name) {
    return std::filesystem::path(QUILLON_FAMILY_MODEL_DIR) / (name + ".gguf");
}

// The hooks of every family model model_of() loads.
inline ModelHooks& family_hooks() {
    static ModelHooks hooks;
    return hooks;
}

// One model per family for the whole file: loading takes a moment.
inline engine::LoadedModel& model_of(const std::string& family) {
    static std::map<std::string, std::shared_ptr<engine::LoadedModel>> models;
    auto& model = models[family];
    if (!model) model = engine::load_model(family_model(family), 1024, 2, -1, family_hooks().model_options());
    return *model;
}

struct Family {
    const char* name;
    const char* thinking_reply;  // nullptr: the family does not reason
    const char* tool_reply;
};

inline const std::vector<Family> kFamilies = {
    {"qwen3", "<think>\nLet me think.\n</think>\n\nHello there.",
     "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>"},
    {"qwen2.5", nullptr,
     "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>"},
    {"deepseek-r1", "Let me think.\n</think>\n\nHello there.",
     "I should ask the tool.\n</think>\n\n<｜tool▁calls▁begin｜><｜tool▁call▁begin｜>function<｜tool▁sep｜>get_weather\n```json\n{\"city\": \"Paris\"}\n```"
     "<｜tool▁call▁end｜><｜tool▁calls▁end｜>"},
    {"llama3", nullptr, "{\"name\": \"get_weather\", \"parameters\": {\"city\": \"Paris\"}}"},
    {"mistral-nemo", nullptr,
     "[TOOL_CALLS][{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}, \"id\": \"abcDEF123\"}]"},
    {"gpt-oss",
     "<|channel|>analysis<|message|>Let me think.<|end|><|start|>assistant<|channel|>final<|message|>Hello there.",
     "<|channel|>commentary to=functions.get_weather <|constrain|>json<|message|>{\"city\": \"Paris\"}"},
    {"gemma4", "<|channel>thought\nLet me think.<channel|>Hello there.",
     "<|tool_call>call:get_weather{city:<|\"|>Paris<|\"|>}<tool_call|>"},
};

}  // namespace quillon::testing
