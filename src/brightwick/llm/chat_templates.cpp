#include "brightwick/llm/chat_templates.h"

#include "brightwick/core/log.h"
#include "brightwick/llm/model_file.h"
#include "brightwick/llm/reply_format.h"
#include "brightwick/llm/schema_budget.h"
#include "brightwick/llm/template_limits.h"

#include <exception>

namespace brightwick::llm::engine {
namespace {

// Used when the model file carries no chat template, or one that llama.cpp cannot parse.
constexpr const char* kChatMlTemplate =
    "{%- for message in messages -%}"
    "{{- '<|im_start|>' + message.role + '\\n' + message.content + '<|im_end|>\\n' -}}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{- '<|im_start|>assistant\\n' -}}{%- endif -%}";

const std::shared_ptr<spdlog::logger>& engine_logger() {
    static const auto instance = brightwick::log::get_logger("brightwick.llm.engine");
    return instance;
}

common_chat_templates_ptr make_templates(const llama_model* model) {
    for (const char* name : {static_cast<const char*>(nullptr), "tool_use"}) {
        const char* source = llama_model_chat_template(model, name);
        if (const auto problem = source ? template_source_problem(source) : std::nullopt) {
            engine_logger()->warn("The model's chat template is not used ({}); replies use ChatML.", *problem);
            return common_chat_templates_init(model, kChatMlTemplate);
        }
    }
    try {
        // With no template in the file, llama.cpp itself falls back to ChatML.
        return common_chat_templates_init(model, "");
    } catch (const std::exception&) {
        return common_chat_templates_init(model, kChatMlTemplate);
    }
}

// What llama.cpp's chat-template helper needs to render `messages`, ending where the assistant's
// reply begins.
common_chat_templates_inputs chat_inputs(const llama_vocab* vocab, const std::vector<Message>& messages) {
    common_chat_templates_inputs inputs;
    inputs.messages.reserve(messages.size());
    for (const auto& message : messages) {
        common_chat_msg msg;
        msg.role = message.role;
        msg.content = message.content;
        msg.reasoning_content = message.reasoning;
        msg.tool_call_id = message.tool_call_id;
        for (const ToolCall& call : message.tool_calls) msg.tool_calls.push_back({call.name, call.arguments, call.id});
        inputs.messages.push_back(std::move(msg));
    }
    inputs.add_generation_prompt = true;
    inputs.use_jinja = true;
    // The rendered text leaves out the beginning-of-sequence token; tokenization adds it when the
    // vocabulary asks for it.
    inputs.add_bos = llama_vocab_get_add_bos(vocab);
    inputs.add_eos = llama_vocab_get_add_eos(vocab);
    return inputs;
}

// llama.cpp's chat-template helper analyses the template at every call, to derive a parser of the
// model's replies (tool calls, reasoning) from it, before it renders the prompt, which costs
// milliseconds per call by the template. Quillon needs only the prompt.
// Asked for "pure content" the helper renders it straight from the template; the messages are
// prepared alike either way (a system prompt folded into the first user turn where the template has
// no system turn, and so on), so the prompt is the same unless llama.cpp handles the template in a
// way of its own. Whether it is the same for these templates is checked once, on conversations of
// the shapes Quillon sends; when it is not, or the full helper fails on them, prompts are rendered
// the full way as before.
bool renders_alike_without_analysis(const common_chat_templates* templates, const llama_vocab* vocab) {
    const std::vector<std::vector<Message>> conversations = {
        {{"system", "Answer briefly."}, {"user", "Hello there."}},
        {{"user", "Hello there."}},
        {{"system", "Answer briefly."}, {"user", "Hello there."}, {"assistant", "Hi! What can I do?"},
         {"user", "Tell me more."}},
        {{"user", "Hello there."}, {"assistant", "Hi! What can I do?"}, {"user", "Tell me more."}},
    };
    try {
        for (const auto& messages : conversations) {
            common_chat_templates_inputs inputs = chat_inputs(vocab, messages);
            const std::string full = common_chat_templates_apply(templates, inputs).prompt;
            inputs.force_pure_content = true;
            if (common_chat_templates_apply(templates, inputs).prompt != full) return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// What a reasoning template's reply looks like: whether llama.cpp's analysis of the template finds
// a reasoning section in it. False when the template cannot be analysed.
bool template_thinks(const common_chat_templates* templates, const llama_vocab* vocab) {
    try {
        common_chat_templates_inputs inputs = chat_inputs(vocab, {{"user", "Hello there."}});
        inputs.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
        const common_chat_params params = common_chat_templates_apply(templates, inputs);
        return params.supports_thinking || !params.thinking_end_tags.empty();
    } catch (const std::exception&) {
        return false;
    }
}

common_chat_tool_choice tool_choice_of(llm::ToolChoice choice) {
    switch (choice) {
        case llm::ToolChoice::required: return COMMON_CHAT_TOOL_CHOICE_REQUIRED;
        case llm::ToolChoice::none: return COMMON_CHAT_TOOL_CHOICE_NONE;
        case llm::ToolChoice::automatic: break;
    }
    return COMMON_CHAT_TOOL_CHOICE_AUTO;
}

}  // namespace

ChatTemplates::ChatTemplates(const llama_model* model, const llama_vocab* vocab)
    : _vocab(vocab), _templates(make_templates(model)) {
    _thinking = template_thinks(_templates.get(), _vocab);
    // A thinking model's replies are always taken apart, which needs the analysis of its template.
    _render_directly = !_thinking && renders_alike_without_analysis(_templates.get(), _vocab);
}

RenderedChat ChatTemplates::render(const std::vector<Message>& messages, const ChatOptions& chat) const {
    common_chat_templates_inputs inputs = chat_inputs(_vocab, messages);
    // Nothing to take apart: the prompt straight from the template, the reply as it stands.
    if (_render_directly && !chat.constrains() && chat.template_kwargs.empty()) {
        inputs.force_pure_content = true;
        try {
            return {common_chat_templates_apply(_templates.get(), inputs).prompt, nullptr};
        } catch (const std::exception& e) {
            if (auto failure = template_limit_failure(e.what())) throw InvalidModelError(*failure);
            throw;
        }
    }
    for (const llm::Tool& tool : chat.tools) inputs.tools.push_back({tool.name, tool.description, tool.parameters});
    inputs.tool_choice = tool_choice_of(chat.tool_choice);
    inputs.parallel_tool_calls = chat.parallel_tool_calls;
    inputs.json_schema = chat.json_schema;
    inputs.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
    inputs.enable_thinking = chat.thinking != llm::Thinking::off;
    inputs.chat_template_kwargs = chat.template_kwargs;
    if (const auto it = chat.template_kwargs.find("enable_thinking"); it != chat.template_kwargs.end()) {
        if (it->second == "true") inputs.enable_thinking = true;
        if (it->second == "false") inputs.enable_thinking = false;
    }
    common_chat_params params;
    try {
        params = common_chat_templates_apply(_templates.get(), inputs);
    } catch (const std::exception& e) {
        if (auto failure = template_limit_failure(e.what())) throw InvalidModelError(*failure);
        if (!chat.constrains()) throw;
        throw ChatOptionsError(std::string(chat.tools.empty() ? "response_format" : "tools") +
                               ": the model's chat template cannot take it (" + one_line(e.what()) + ")");
    }
    auto format = ReplyFormat::make(_vocab, params, chat);
    return {std::move(params.prompt), std::move(format)};
}

}  // namespace brightwick::llm::engine
