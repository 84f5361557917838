// The OpenAI-compatible endpoints: the one-model list, chat completions (whole and streamed in the
// chunk shape), or, when switched off, one 404 for everything under /v1/.
#include "brightwick/core/errors.h"
#include "brightwick/core/event_json.h"
#include "brightwick/server/event_stream.h"
#include "brightwick/server/models.h"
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

json usage_of(const llm::GenerationOutcome& outcome) {
    return {{"prompt_tokens", outcome.prompt_tokens},
            {"completion_tokens", outcome.completion_tokens},
            {"total_tokens", outcome.prompt_tokens + outcome.completion_tokens}};
}

const char* finish_reason_of(const llm::GenerationOutcome& outcome) { return outcome.truncated ? "length" : "stop"; }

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
                                       {"model", FieldType::String, false, "local", "Echoed in the answer; the id of a model file (GET /v1/models) makes it the active model, any other name uses the active one"},
                                       {"messages", FieldType::MessageList, true, nullptr, "The conversation, oldest first"},
                                       {"temperature", FieldType::Number, false, 0.7, "Sampling temperature"},
                                       {"max_tokens", FieldType::Integer, false, 512, "Reply length limit"},
                                       {"stream", FieldType::Boolean, false, false, "Stream chunk events"},
                                       {"stop", FieldType::StopTexts, false, nullptr, "The reply ends before the first of these texts"},
                                       {"top_p", FieldType::OptionalNumber, false, nullptr, "Nucleus sampling threshold"},
                                       {"seed", FieldType::OptionalInteger, false, nullptr, "Seed of the sampler, for repeatable replies"},
                                       {"stream_options", FieldType::OptionalObject, false, nullptr,
                                        "include_usage: true sends a last chunk with the token counts"},
                                   }};
    return schema;
}

Route oai_models_route(const App& app) {
    Route r;
    r.methods = {"GET"};
    r.path = "/v1/models";
    r.access_check = false;
    r.summary = "List the model files (the active one first)";
    r.tag = "openai";
    r.response_schema = {{"type", "object"}, {"properties", {{"object", {{"type", "string"}}}, {"data", {{"type", "array"}}}}}};
    r.handler = [&app](Context& ctx) {
        json data = json::array();
        const std::int64_t created = unix_seconds_now();
        for (const OfferedModel& model : offered_models(app))
            data.push_back({{"id", model.id}, {"object", "model"}, {"created", created}, {"owned_by", "brightwick"}});
        send_json(ctx.response, json{{"object", "list"}, {"data", data}});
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
    r.stream_description =
        "With stream true: chat.completion.chunk events. The first carries delta {\"role\": \"assistant\", \"content\": \"\"}, "
        "then one per piece with delta.content; the last has an empty delta and finish_reason \"length\" (cut by max_tokens "
        "or the context) or \"stop\"; with stream_options.include_usage a chunk with empty choices and the usage "
        "follows; then data: [DONE]. A reply that fails on the way ends with data: {\"error\": {\"message\": \"...\", "
        "\"type\": \"server_error\"}} before data: [DONE].";
    r.refusals = generation_refusals();
    r.handler = [&app](Context& ctx) {
        require_model(app.manager() != nullptr);
        const json& b = ctx.body;
        const GenerationAsk ask = read_generation_request(b, RequestShape::openai);
        const std::string model = b["model"].get<std::string>();
        // A model file named by its id becomes the active one; any other name means the active one.
        use_model_named(app, model);
        const std::shared_ptr<llm::LLMManager> manager = app.manager();
        const std::int64_t created = unix_seconds_now();
        const std::string id = "chatcmpl-" + std::to_string(created);
        llm::GenerationRequest request = ask.request;

        if (!ask.stream) {
            const llm::GenerationResult result = manager->generate(request);
            send_json(ctx.response,
                      json{{"id", id},
                           {"object", "chat.completion"},
                           {"created", created},
                           {"model", model},
                           {"choices", json::array({{{"index", 0},
                                                     {"message", {{"role", "assistant"}, {"content", result.text}}},
                                                     {"finish_reason", finish_reason_of(result.outcome)}}})},
                           {"usage", usage_of(result.outcome)}});
            return;
        }
        bool include_usage = false;
        if (const json& options = b["stream_options"]; options.is_object()) {
            const auto it = options.find("include_usage");
            include_usage = it != options.end() && it->is_boolean() && it->get<bool>();
        }
        EventStreamSpec spec;
        spec.stream.emplace(manager->generate_stream(std::move(request)));
        spec.opening = sse_event(chunk_event(id, created, model, json{{"role", "assistant"}, {"content", ""}}, nullptr));
        spec.piece_event = [id, created, model](const std::string& piece) {
            return sse_event(chunk_event(id, created, model, json{{"content", piece}}, nullptr));
        };
        spec.closing = [id, created, model, include_usage](const llm::GenerationOutcome& outcome) {
            std::string out = sse_event(chunk_event(id, created, model, json::object(), finish_reason_of(outcome)));
            if (include_usage)
                out += sse_event(json{{"id", id},
                                      {"object", "chat.completion.chunk"},
                                      {"created", created},
                                      {"model", model},
                                      {"choices", json::array()},
                                      {"usage", usage_of(outcome)}});
            return out + std::string(kSseDone);
        };
        // As OpenAI-compatible servers report a failure inside a stream: an event with an error object.
        spec.failure = [](const std::string& error) {
            return sse_event(json{{"error", {{"message", error}, {"type", "server_error"}}}}) + std::string(kSseDone);
        };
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
