// The health, generation and unload endpoints, and the native token stream.
#include "brightwick/core/event_json.h"
#include "brightwick/core/log.h"
#include "brightwick/server/errors.h"
#include "brightwick/server/event_stream.h"
#include "brightwick/server/routes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace brightwick::server {
namespace {

using json = nlohmann::ordered_json;

// Wall-clock seconds since the epoch with their fraction, since duration<double> counts in
// seconds: 1500 ms after the epoch is 1.5. The value can step back when the system clock is set.
double unix_time_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Clients read this text in the API description, so it has to change together with the events that
// send_native_stream writes.
const char* const kNativeStreamDescription =
    "With stream true: one event per piece of the reply, data: {\"token\": \"...\"}, then data: [DONE]. A thinking "
    "model's reasoning comes first, in events of its own, data: {\"reasoning\": \"...\"}; it is never part of the "
    "tokens. History that "
    "does not fit the context is left out, oldest exchange first. A reply that fails on the way ends with "
    "data: {\"error\": \"...\"} before data: [DONE], so it never looks like a complete one.";

const char* const kReasoningDescription =
    "A thinking model's reasoning before its answer; only present when there was reasoning";

namespace {

const json kMessageSchema = {{"type", "object"},
                             {"properties", {{"role", {{"type", "string"}}}, {"content", {{"type", "string"}}}}},
                             {"required", {"role", "content"}}};

}  // namespace

// The route keeps a pointer to this schema, so it is a static that lives until the program ends.
// Only user_prompt is required: the body {"user_prompt": "Hi"} comes out of the check with an
// empty system prompt and history, temperature 0.7, 512 tokens and no streaming. The readers below
// rely on those filled-in defaults.
const BodySchema& generate_request_schema() {
    static const BodySchema schema{
        "GenerateRequest",
        {
            {"system_prompt", FieldType::String, false, "", "System message; empty means none"},
            {"user_prompt", FieldType::String, true, nullptr, "The user's message"},
            {"history", FieldType::ObjectList, false, json::array(),
             "Earlier turns, oldest first, each {role, content}; an assistant turn may add its reasoning, {reasoning}"},
            {"temperature", FieldType::Number, false, 0.7, "Sampling temperature"},
            {"max_tokens", FieldType::Integer, false, 512, "Largest number of tokens in the reply"},
            {"stream", FieldType::Boolean, false, false, "true: answer with the token stream (text/event-stream)"},
        }};
    return schema;
}

void limit_generation_body(Route& route) {
    route.max_json_body = kMaxGenerationBody;
    // The shift turns bytes into whole MiB, 8388608 into 8 for instance; a limit that is no
    // multiple of 1 MiB would be named rounded down.
    route.too_large = "Request body too large: a generation request may hold at most " +
                      std::to_string(kMaxGenerationBody >> 20) + " MiB of JSON.";
}

namespace {

// Watches a client's connection while its whole reply is generated and raises `gone` once the
// client has closed it. The check is a look at the socket, a few times a second, on a thread of
// its own: the generating thread is inside the token loop the whole time.
class ClientWatch {
public:
    // The thread uses `request` and `gone` by reference, so both must outlive this object; the
    // destructor's join ends that use.
    ClientWatch(const httplib::Request& request, std::atomic<bool>& gone) : _thread([this, &request, &gone] {
        std::unique_lock lock(_mutex);
        while (!_done) {
            // Waits up to 100 ms, but wakes at once when the destructor sets _done, so a finished
            // reply is not held up by the rest of the interval. The wait releases the mutex, which
            // lets the destructor in.
            if (_wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return _done; })) break;
            // The callback is a std::function that may be empty, and calling an empty one throws;
            // without it the thread just waits for _done.
            if (request.is_connection_closed && request.is_connection_closed()) {
                gone = true;
                break;
            }
        }
    }) {}
    // Ends the watch in a fixed order: set the flag, wake the thread, join it. The join is needed
    // even when the thread has already left its loop, since destroying a joinable std::thread
    // terminates the program.
    ~ClientWatch() {
        {
            // The flag changes under the mutex so that the change cannot fall between the
            // watcher's test of _done and its going to sleep, where the wake-up would be lost. The
            // inner block releases the lock before the notification.
            std::lock_guard lock(_mutex);
            _done = true;
        }
        _wake.notify_all();
        _thread.join();
    }
    // The running thread holds `this`, so the object must stay where it was built; deleting the
    // copies rules out moves as well.
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

private:
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _done = false;
    std::thread _thread;  // last: it starts once the members it uses exist
};

}  // namespace

// Generates the reply in one call while a watcher looks after the connection. The manager gets the
// address of `gone`, the flag the watcher raises when the client leaves.
llm::GenerationResult generate_whole(Context& ctx, llm::LLMManager& manager, const llm::GenerationRequest& request) {
    std::atomic<bool> gone{false};
    // Declared after `gone` so that it is destroyed first: its thread is joined before the flag
    // disappears, also when generate throws.
    ClientWatch watch(ctx.request, gone);
    return manager.generate(request, &gone);
}

// Handlers call this before they touch the manager, which is null when there is no model. The
// exception leaves the handler, and map_error keeps its status 503 and its text.
void require_model(bool has_model, const char* detail) {
    if (!has_model) throw HttpError(503, detail);
}

// These entries only feed the API description and enforce nothing. The 400 corresponds to
// map_error's answer to a ContextOverflowError, so the two belong together.
std::vector<std::pair<int, std::string>> generation_refusals() {
    return {{400, "Message too long: the system prompt and the newest message leave no room for a reply in the context "
                  "(a stream is refused the same way, before it starts)"},
            {503, "Model file missing"}};
}

// Supplies the native event format to the shared stream sender. For a reply "Hi" the client gets
// an event with {"token": "Hi"} and then the [DONE] event.
void send_native_stream(httplib::Response& res, llm::LLMManager::Stream stream, std::string opening) {
    EventStreamSpec spec;
    // The stream is moved, not copied: from here on the spec owns it, and the parameter must not
    // be used again.
    spec.stream.emplace(std::move(stream));
    spec.opening = std::move(opening);
    spec.piece_event = [](const llm::ReplyDelta& piece) {
        switch (piece.kind) {
            case llm::ReplyDelta::Kind::content: return sse_event(json{{"token", piece.text}});
            case llm::ReplyDelta::Kind::reasoning: return sse_event(json{{"reasoning", piece.text}});
            case llm::ReplyDelta::Kind::tool_call: break;
        }
        // Tool calls end up here: an empty string tells the sender to skip the part. It is spelled
        // as std::string because all returns of the lambda must deduce to the same type.
        return std::string();
    };
    spec.closing = [](const llm::GenerationOutcome&, const llm::ParsedReply&) { return std::string(kSseDone); };
    // The error event goes before [DONE], so a client that stops reading at [DONE] has already
    // seen the failure.
    spec.failure = [](const std::string& error) { return sse_event(json{{"error", error}}) + std::string(kSseDone); };
    send_event_stream(res, std::move(spec));
}

// Converts the native history in its given order; an empty list gives an empty vector. The body
// check only made sure that the items are objects, so their members are tested here before they
// are read.
std::vector<llm::Message> to_messages(const json& items) {
    std::vector<llm::Message> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        const auto role = item.find("role");
        const auto content = item.find("content");
        if (role == item.end() || !role->is_string()) throw std::invalid_argument("history item without 'role'");
        if (content == item.end() || !content->is_string()) throw std::invalid_argument("history item without 'content'");
        llm::Message message{role->get<std::string>(), content->get<std::string>()};
        // An earlier answer's reasoning goes to the chat template apart from its text.
        if (const auto reasoning = item.find("reasoning"); reasoning != item.end() && reasoning->is_string())
            message.reasoning = reasoning->get<std::string>();
        out.push_back(std::move(message));
    }
    return out;
}

namespace {

// The sampling a request asks for: temperature and length, and the stop texts, top_p and seed where
// the body has them.
llm::SamplingOptions sampling_of(const json& b) {
    // Serves both request shapes. Temperature and max_tokens are indexed directly because the body
    // must hold them; stop, top_p and seed are looked up first, as the native schema does not
    // declare them.
    llm::SamplingOptions sampling;
    sampling.temperature = b["temperature"].get<double>();
    // A huge value is clamped instead of wrapped: 5000000000 becomes 2147483647, the largest
    // 32-bit int.
    sampling.max_tokens = int_value(b["max_tokens"]);
    if (const auto stop = b.find("stop"); stop != b.end() && stop->is_string()) {
        sampling.stop.push_back(stop->get<std::string>());
    } else if (stop != b.end() && stop->is_array()) {
        // The items can be read as texts without a test because the body check accepts only texts
        // in such a list. A null `stop` matches neither branch and adds no stop text.
        for (const auto& text : *stop) sampling.stop.push_back(text.get<std::string>());
    }
    if (const auto top_p = b.find("top_p"); top_p != b.end() && top_p->is_number()) sampling.top_p = top_p->get<double>();
    // Any integer is a seed; the sampler takes its low 32 bits.
    if (const auto seed = b.find("seed"); seed == b.end()) {
    } else if (seed->is_number_unsigned()) {
        // Narrowing keeps the value modulo 2^32, so 4294967301 becomes 5. This branch is tested
        // first because the JSON library also counts unsigned numbers as integers.
        sampling.seed = static_cast<std::uint32_t>(seed->get<std::uint64_t>());
    } else if (seed->is_number_integer()) {
        // Only negative integers arrive here; the conversion to unsigned is well defined and turns
        // -1 into 4294967295.
        sampling.seed = static_cast<std::uint32_t>(seed->get<std::int64_t>());
    }
    return sampling;
}

}  // namespace

// Turns a checked body of either shape into one generation request plus the choice between whole
// reply and stream. The body must have passed check_body: the [] lookups on a const object require
// that the member exists.
GenerationAsk read_generation_request(const json& b, RequestShape shape, const config::Settings& settings) {
    GenerationAsk ask;
    llm::GenerationRequest& request = ask.request;
    // Any setting other than "on" or "off" means automatic.
    request.chat.thinking = settings.thinking == "on"    ? llm::Thinking::on
                            : settings.thinking == "off" ? llm::Thinking::off
                                                         : llm::Thinking::automatic;
    request.chat.reasoning_budget = settings.reasoning_budget;
    if (shape == RequestShape::openai) {
        FoldedConversation conversation = fold_messages(b["messages"]);
        request.system_prompt = std::move(conversation.system_prompt);
        request.user_prompt = std::move(conversation.user_prompt);
        request.history = std::move(conversation.history);
        request.ends_with_user = conversation.ends_with_user;
        // Runs after the thinking mode and the reasoning budget were taken from the settings, so
        // whatever it writes from the body stands.
        read_chat_options(b, request.chat);
    } else {
        request.system_prompt = b["system_prompt"].get<std::string>();
        request.user_prompt = b["user_prompt"].get<std::string>();
        // The native shape leaves ends_with_user at its default and reads no chat options, so
        // thinking and budget come from the settings alone.
        request.history = to_messages(b["history"]);
    }
    request.sampling = sampling_of(b);
    ask.stream = b["stream"].get<bool>();
    return ask;
}

Route health_route(const App& app) {
    Route r;
    r.methods = {"GET"};
    r.path = "/api/health";
    r.summary = "Service health";
    r.tag = "service";
    r.response_schema = {{"type", "object"},
                         {"properties", {{"status", {{"type", "string"}}}, {"timestamp", {{"type", "number"}}}}}};
    r.handler = [&app](Context& ctx) {
        // The header is sent only when the service has an instance token; without one the answer
        // does not carry it at all.
        if (!app.instance_token().empty()) ctx.response.set_header(kInstanceHeader, app.instance_token());
        send_json(ctx.response, json{{"status", "ok"}, {"timestamp", unix_time_now()}});
    };
    return r;
}

Route generate_route(const App& app) {
    Route r;
    r.methods = {"POST"};
    r.path = "/api/generate";
    r.summary = "Generate a reply, whole or as a token stream";
    r.tag = "generation";
    // The schema makes the service check the body before the handler runs, and the same pointer
    // gives openapi() its request body and the 422 entry.
    r.body = &generate_request_schema();
    r.response_schema = {{"type", "object"},
                         {"properties",
                          {{"text", {{"type", "string"}}},
                           {"reasoning", {{"type", "string"}, {"description", kReasoningDescription}}}}}};
    r.stream_description = kNativeStreamDescription;
    r.refusals = generation_refusals();
    limit_generation_body(r);
    r.handler = [&app](Context& ctx) {
        require_model(app.manager() != nullptr, "Model file missing. See server logs.");
        // A copy of the shared pointer, so the manager stays alive until this handler returns even
        // if the app lets go of its own.
        const std::shared_ptr<llm::LLMManager> manager = app.manager();
        GenerationAsk ask = read_generation_request(ctx.body, RequestShape::native, app.settings());
        if (!ask.stream) {
            const llm::GenerationResult result = generate_whole(ctx, *manager, ask.request);
            json out = {{"text", result.text}};
            // The member is left out, not sent empty, when there was no reasoning, as
            // kReasoningDescription promises.
            if (!result.reasoning.empty()) out["reasoning"] = result.reasoning;
            send_json(ctx.response, out);
            return;
        }
        // The request can be moved since nothing reads it afterwards. Failures while the stream is
        // prepared still become ordinary error answers, because no headers have gone out yet.
        send_native_stream(ctx.response, manager->generate_stream(std::move(ask.request)));
    };
    return r;
}

Route unload_route(const App& app) {
    Route r;
    r.methods = {"POST"};
    r.path = "/api/model/unload";
    r.summary = "Unload the model";
    r.tag = "generation";
    r.response_schema = {{"type", "object"},
                         {"properties", {{"status", {{"type", "string"}, {"enum", {"unloaded", "not_loaded"}}}}}}};
    r.handler = [&app](Context& ctx) {
        const std::shared_ptr<llm::LLMManager>& manager = app.manager();
        // Having no manager is not an error here: there is nothing to unload, so the answer is an
        // ordinary 200 with "not_loaded", unlike the 503 of the routes that need a model.
        if (!manager) {
            send_json(ctx.response, json{{"status", "not_loaded"}});
            return;
        }
        // Comes before the answer is written, so an exception from it leads to an error answer and
        // not to "unloaded".
        manager->unload();
        send_json(ctx.response, json{{"status", "unloaded"}});
    };
    return r;
}

Route model_load_route(const App& app) {
    Route r;
    r.methods = {"POST"};
    r.path = "/api/model/load";
    r.summary = "Start loading the model now, so the next reply need not wait for it";
    r.tag = "generation";
    r.response_schema = {{"type", "object"},
                         {"properties",
                          {{"status",
                            {{"type", "string"},
                             {"enum", {"loading", "loaded"}},
                             {"description", "loaded: it already was; loading: a load is under way (GET /api/status shows "
                                             "model_loaded once it is done)"}}}}}};
    r.refusals = {{503, "Model file missing"}};
    r.handler = [&app](Context& ctx) {
        require_model(app.manager() != nullptr);
        // A true result means the model was already there, a false one that a load is under way.
        // The answer does not wait for that load; clients follow it through /api/status.
        send_json(ctx.response, json{{"status", app.manager()->start_loading() ? "loaded" : "loading"}});
    };
    return r;
}

}  // namespace brightwick::server
