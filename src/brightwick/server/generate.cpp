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
    const bool has_model = app.model_path().has_value();
    r.handler = [has_model](Context& ctx) {
        if (!has_model) throw HttpError(503, "Model file missing. See server logs.");
        const std::shared_ptr<llm::LLMManager> manager = llm::get_manager();
        const json& b = ctx.body;
        const std::string system_prompt = b["system_prompt"].get<std::string>();
        const std::string user_prompt = b["user_prompt"].get<std::string>();
        const double temperature = b["temperature"].get<double>();
        const int max_tokens = int_value(b["max_tokens"]);

        if (!b["stream"].get<bool>()) {
            const std::vector<llm::Message> history = to_messages(b["history"]);
            const std::string text =
                manager->generate(system_prompt, user_prompt, temperature, max_tokens, history);
            send_json(ctx.response, json{{"text", text}});
            return;
        }

        // The stream: status and headers go out now; the first pull waits for the generation lock
        // and loads the model. A history that cannot be read fails like a load failure: the
        // response ends without any event.
        EventStreamSpec spec;
        try {
            spec.stream.emplace(manager->generate_stream(system_prompt, user_prompt, temperature, max_tokens,
                                                         to_messages(b["history"])));
        } catch (const std::exception& e) {
            spec.setup_error = e.what();
        }
        spec.piece_event = [](const std::string& piece) { return sse_event(json{{"token", piece}}); };
        spec.closing = std::string(kSseDone);
        send_event_stream(ctx.response, std::move(spec));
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
