// The health, generation and unload endpoints, and the native token stream.
#include "brightwick/core/errors.h"
#include "brightwick/core/event_json.h"
#include "brightwick/core/log.h"
#include "brightwick/server/event_stream.h"
#include "brightwick/server/routes.h"

#include <chrono>
#include <memory>

namespace brightwick::server {
namespace {

using json = nlohmann::ordered_json;

double unix_time_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

const char* const kNativeStreamDescription =
    "With stream true: one event per piece of the reply, data: {\"token\": \"...\"}, then data: [DONE]. History that "
    "does not fit the context is left out, oldest exchange first. A reply that fails on the way ends with "
    "data: {\"error\": \"...\"} before data: [DONE], so it never looks like a complete one.";

namespace {

const json kMessageSchema = {{"type", "object"},
                             {"properties", {{"role", {{"type", "string"}}}, {"content", {{"type", "string"}}}}},
                             {"required", {"role", "content"}}};

}  // namespace

const BodySchema& generate_request_schema() {
    static const BodySchema schema{
        "GenerateRequest",
        {
            {"system_prompt", FieldType::String, false, "", "System message; empty means none"},
            {"user_prompt", FieldType::String, true, nullptr, "The user's message"},
            {"history", FieldType::ObjectList, false, json::array(), "Earlier turns, oldest first, each {role, content}"},
            {"temperature", FieldType::Number, false, 0.7, "Sampling temperature"},
            {"max_tokens", FieldType::Integer, false, 512, "Largest number of tokens in the reply"},
            {"stream", FieldType::Boolean, false, false, "true: answer with the token stream (text/event-stream)"},
        }};
    return schema;
}

void require_model(bool has_model, const char* detail) {
    if (!has_model) throw HttpError(503, detail);
}

std::vector<std::pair<int, std::string>> generation_refusals() {
    return {{400, "Message too long: the system prompt and the newest message leave no room for a reply in the context "
                  "(a stream is refused the same way, before it starts)"},
            {503, "Model file missing"}};
}

void send_native_stream(httplib::Response& res, llm::LLMManager::Stream stream, std::string opening) {
    EventStreamSpec spec;
    spec.stream.emplace(std::move(stream));
    spec.opening = std::move(opening);
    spec.piece_event = [](const std::string& piece) { return sse_event(json{{"token", piece}}); };
    spec.closing = [](const llm::GenerationOutcome&) { return std::string(kSseDone); };
    spec.failure = [](const std::string& error) { return sse_event(json{{"error", error}}) + std::string(kSseDone); };
    send_event_stream(res, std::move(spec));
}

std::vector<llm::Message> to_messages(const json& items) {
    std::vector<llm::Message> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        const auto role = item.find("role");
        const auto content = item.find("content");
        if (role == item.end() || !role->is_string()) throw std::invalid_argument("history item without 'role'");
        if (content == item.end() || !content->is_string()) throw std::invalid_argument("history item without 'content'");
        out.push_back({role->get<std::string>(), content->get<std::string>()});
    }
    return out;
}

Route health_route(const App&) {
    Route r;
    r.methods = {"GET"};
    r.path = "/api/health";
    r.summary = "Service health";
    r.tag = "service";
    r.response_schema = {{"type", "object"},
                         {"properties", {{"status", {{"type", "string"}}}, {"timestamp", {{"type", "number"}}}}}};
    r.handler = [](Context& ctx) { send_json(ctx.response, json{{"status", "ok"}, {"timestamp", unix_time_now()}}); };
    return r;
}

Route generate_route(const App& app) {
    Route r;
    r.methods = {"POST"};
    r.path = "/api/generate";
    r.summary = "Generate a reply, whole or as a token stream";
    r.tag = "generation";
    r.body = &generate_request_schema();
    r.response_schema = {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
    r.stream_description = kNativeStreamDescription;
    r.refusals = generation_refusals();
    const bool has_model = app.model_path().has_value();
    r.handler = [has_model](Context& ctx) {
        require_model(has_model, "Model file missing. See server logs.");
        const std::shared_ptr<llm::LLMManager> manager = llm::get_manager();
        const json& b = ctx.body;
        const std::string system_prompt = b["system_prompt"].get<std::string>();
        const std::string user_prompt = b["user_prompt"].get<std::string>();
        const double temperature = b["temperature"].get<double>();
        const int max_tokens = int_value(b["max_tokens"]);

        llm::GenerationRequest request{system_prompt, user_prompt, to_messages(b["history"]), {}};
        request.sampling.temperature = temperature;
        request.sampling.max_tokens = max_tokens;
        if (!b["stream"].get<bool>()) {
            send_json(ctx.response, json{{"text", manager->generate(request).text}});
            return;
        }
        send_native_stream(ctx.response, manager->generate_stream(std::move(request)));
    };
    return r;
}

Route unload_route(const App&) {
    Route r;
    r.methods = {"POST"};
    r.path = "/api/model/unload";
    r.summary = "Unload the model";
    r.tag = "generation";
    r.response_schema = {{"type", "object"},
                         {"properties", {{"status", {{"type", "string"}, {"enum", {"unloaded", "not_loaded"}}}}}}};
    r.handler = [](Context& ctx) {
        std::shared_ptr<llm::LLMManager> manager;
        try {
            manager = llm::get_manager();
        } catch (const std::runtime_error&) {
            send_json(ctx.response, json{{"status", "not_loaded"}});
            return;
        }
        manager->unload();
        send_json(ctx.response, json{{"status", "unloaded"}});
    };
    return r;
}

}  // namespace brightwick::server
