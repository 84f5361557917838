// The model's chat templates: the Jinja template from the model file (ChatML when it has none, or
// one llama.cpp cannot parse), whether prompts may be rendered without llama.cpp's analysis of it,
// whether it reasons before it answers, and the rendering of a conversation with a request's tools,
// schema and thinking. Internal to llm/: it includes llama.cpp's helper library.
#pragma once

#include "brightwick/llm/engine.h"

#include <chat.h>
#include <llama.h>

#include <string>
#include <vector>

namespace brightwick::llm::engine {

class ChatTemplates {
public:
    // Reads the model's template and checks, once, how its prompts are rendered.
    ChatTemplates(const llama_model* model, const llama_vocab* vocab);

    // The prompt for `messages` with `chat`'s tools, schema and thinking, and how its reply is read.
    RenderedChat render(const std::vector<Message>& messages, const ChatOptions& chat) const;

    bool renders_directly() const { return _render_directly; }
    bool thinking() const { return _thinking; }

private:
    const llama_vocab* _vocab;
    common_chat_templates_ptr _templates;
    // Whether the template reasons before it answers (its replies are always parsed).
    bool _thinking = false;
    // Whether prompts are rendered without llama.cpp's analysis of the template.
    bool _render_directly = false;
};

}  // namespace brightwick::llm::engine
