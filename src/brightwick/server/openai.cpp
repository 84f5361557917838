// The OpenAI-compatible endpoints: the one-model list, chat completions (whole and streamed in the
// chunk shape), or, when switched off, one 404 for everything under /v1/.
#include "brightwick/core/errors.h"
#include "brightwick/core/event_json.h"
#include "brightwick/server/event_stream.h"
#include "brightwick/server/routes.h"

#include <chrono>

namespace brightwick::server {
namespace {

using json = nlohmann::ordered_json;

std::int64_t unix_seconds_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

json chunk_event(const std::string& id, std::int64_t created, const std::string& model, json delta, json finish_reason) {
    return {{"id", id},
            {"object", "chat.completion.chunk"},
            {"created", created},
            {"model", model},
            {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}})}};
}

}  // namespace

FoldedConversation fold_messages(const json& messages) {
    FoldedConversation out;
    for (const auto& m : messages) {
        const std::string& role = m["role"].get_ref<const std::string&>();
        const std::string& content = m["content"].get_ref<const std::string&>();
        if (role == "system") {
            out.system_prompt = content;
        } else if (role == "user") {
            out.history.push_back({"user", content});
            out.user_prompt = content;
        } else if (role == "assistant") {
            out.history.push_back({"assistant", content});
        }
    }
    if (!out.history.empty() && out.history.back().role == "user") out.history.pop_back();
    return out;
}

const BodySchema& oai_chat_request_schema() {
    static const BodySchema schema{"OAIChatRequest",
                                   {
                                       {"model", FieldType::String, false, "local", "Echoed in the answer; the one local model answers"},
                                       {"messages", FieldType::MessageList, true, nullptr, "The conversation, oldest first"},
                                       {"temperature", FieldType::Number, false, 0.7, "Sampling temperature"},
                                       {"max_tokens", FieldType::Integer, false, 512, "Reply length limit"},
                                       {"stream", FieldType::Boolean, false, false, "Stream chunk events"},
                                   }};
    return schema;
}

Route oai_models_route(const App&) {
    Route r;
    r.methods = {"GET"};
    r.path = "/v1/models";
    r.access_check = false;
    r.summary = "List the model";
    r.tag = "openai";
    r.response_schema = {{"type", "object"}, {"properties", {{"object", {{"type", "string"}}}, {"data", {{"type", "array"}}}}}};
    r.handler = [](Context& ctx) {
        send_json(ctx.response,
                  json{{"object", "list"},
                       {"data", json::array({{{"id", "local"}, {"object", "model"}, {"created", unix_seconds_now()}, {"owned_by", "brightwick"}}})}});
    };
    return r;
}

Route oai_chat_route(const App& app) {
    Route r;
    r.methods = {"POST"};
    r.path = "/v1/chat/completions";
    r.summary = "Chat completion, whole or streamed";
    r.tag = "openai";
    r.body = &oai_chat_request_schema();
    r.response_schema = {{"type", "object"},
                         {"properties",
                          {{"id", {{"type", "string"}}},
                           {"object", {{"type", "string"}}},
                           {"created", {{"type", "integer"}}},
                           {"model", {{"type", "string"}}},
                           {"choices", {{"type", "array"}}},
                           {"usage", {{"type", "object"}}}}}};
    const bool has_model = app.model_path().has_value();
    r.handler = [has_model](Context& ctx) {
        if (!has_model) throw HttpError(503, "Model file missing.");
        const json& b = ctx.body;
        const FoldedConversation conv = fold_messages(b["messages"]);
        const std::string model = b["model"].get<std::string>();
        const double temperature = b["temperature"].get<double>();
        const int max_tokens = int_value(b["max_tokens"]);
        const std::shared_ptr<llm::LLMManager> manager = llm::get_manager();
        const std::int64_t created = unix_seconds_now();
        const std::string id = "chatcmpl-" + std::to_string(created);

        if (!b["stream"].get<bool>()) {
            const std::string text = manager->generate(conv.system_prompt, conv.user_prompt, temperature, max_tokens, conv.history);
            send_json(ctx.response,
                      json{{"id", id},
                           {"object", "chat.completion"},
                           {"created", created},
                           {"model", model},
                           {"choices", json::array({{{"index", 0},
                                                     {"message", {{"role", "assistant"}, {"content", text}}},
                                                     {"finish_reason", "stop"}}})},
                           {"usage", {{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}}}});
            return;
        }
        EventStreamSpec spec;
        try {
            spec.stream.emplace(manager->generate_stream(conv.system_prompt, conv.user_prompt, temperature, max_tokens, conv.history));
        } catch (const std::exception& e) {
            spec.setup_error = e.what();
        }
        spec.piece_event = [id, created, model](const std::string& piece) {
            return sse_event(chunk_event(id, created, model, json{{"content", piece}}, nullptr));
        };
        spec.closing = sse_event(chunk_event(id, created, model, json::object(), "stop")) + std::string(kSseDone);
        send_event_stream(ctx.response, std::move(spec));
    };
    return r;
}

Route oai_disabled_route(const App&) {
    Route r;
    r.methods = {"GET", "POST", "PUT", "DELETE", "PATCH"};
    r.path = "/v1/";
    r.prefix = true;
    r.access_check = false;
    r.documented = false;
    r.handler = [](Context&) {
        throw HttpError(404, "OpenAI-compatible API is disabled. Set OPENAI_COMPAT_ENABLED=true in .env");
    };
    return r;
}

}  // namespace brightwick::server
