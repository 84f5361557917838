// The OpenAI-compatible endpoints: the one-model list, chat completions (whole and streamed in the
// chunk shape), or, when switched off, one 404 for everything under /v1/.
#include "brightwick/core/event_json.h"
#include "brightwick/server/errors.h"
#include "brightwick/server/event_stream.h"
#include "brightwick/server/models.h"
#include "brightwick/server/routes.h"

#include <algorithm>
#include <chrono>

namespace brightwick::server {
namespace {

using json = nlohmann::ordered_json;

std::int64_t unix_seconds_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Both the piece chunks and the closing one are built here. A nullptr finish_reason becomes a JSON
// null, so the member is present in each of these chunks and holds a text only in the closing one.
json chunk_event(const std::string& id, std::int64_t created, const std::string& model, json delta, json finish_reason) {
    return {{"id", id},
            {"object", "chat.completion.chunk"},
            {"created", created},
            {"model", model},
            {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}})}};
}

// The total is the sum of the two counts: 12 prompt tokens and 30 completion tokens give 42.
json usage_of(const llm::GenerationOutcome& outcome) {
    return {{"prompt_tokens", outcome.prompt_tokens},
            {"completion_tokens", outcome.completion_tokens},
            {"total_tokens", outcome.prompt_tokens + outcome.completion_tokens}};
}

// Truncation is tested first, so a reply cut off after it began a tool call reports "length", not
// "tool_calls".
const char* finish_reason_of(const llm::GenerationOutcome& outcome, const llm::ParsedReply& reply) {
    if (outcome.truncated) return "length";
    return reply.tool_calls.empty() ? "stop" : "tool_calls";
}

json tool_calls_json(const std::vector<llm::ToolCall>& calls) {
    json out = json::array();
    for (const llm::ToolCall& call : calls)
        out.push_back({{"id", call.id},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
    return out;
}

// The answer's message: its text (null when the model only called tools), then its reasoning and
// its calls when there are any.
json message_json(const llm::ParsedReply& reply) {
    json message = {{"role", "assistant"}};
    // Three cases: text is sent as it is, an empty reply with calls gives null, and an empty reply
    // without calls gives "".
    message["content"] = reply.content.empty() && !reply.tool_calls.empty() ? json(nullptr) : json(reply.content);
    if (!reply.reasoning.empty()) message["reasoning_content"] = reply.reasoning;
    if (!reply.tool_calls.empty()) message["tool_calls"] = tool_calls_json(reply.tool_calls);
    return message;
}

// The delta of one part of a streamed reply, as OpenAI sends them: a call's first delta carries its
// index, id, type and name, the later ones its index and a piece of its arguments.
json delta_json(const llm::ReplyDelta& piece) {
    switch (piece.kind) {
        case llm::ReplyDelta::Kind::content: return {{"content", piece.text}};
        case llm::ReplyDelta::Kind::reasoning: return {{"reasoning_content", piece.text}};
        case llm::ReplyDelta::Kind::tool_call: break;
    }
    json call = {{"index", piece.tool_index}};
    // The name's presence picks the shape. A piece with index 0, name "find" and empty text gives
    // index, id, type and a function with name and arguments; the next one, with no name and some
    // text, gives only the index and function.arguments. A client joins the pieces of arguments by
    // index.
    if (!piece.tool_name.empty()) {
        call["id"] = piece.tool_id;
        call["type"] = "function";
        call["function"] = {{"name", piece.tool_name}, {"arguments", piece.text}};
    } else {
        call["function"] = {{"arguments", piece.text}};
    }
    return {{"tool_calls", json::array({call})}};
}

// malformed (422) is for members of the wrong type, shape or value, cannot_honour (400) for
// well-formed ones that contradict each other. [[noreturn]] tells the compiler that the checks
// below do not continue past a refusal.
[[noreturn]] void malformed(const std::string& detail) { throw HttpError(422, detail); }
[[noreturn]] void cannot_honour(const std::string& detail) { throw HttpError(400, detail); }

// A JSON schema member of the body, as JSON text, once llama.cpp's converter is known to enforce it.
std::string schema_text(const json& schema, const std::string& member) {
    if (!schema.is_object()) malformed("Field '" + member + "' must be an object");
    const std::string text = schema.dump();
    // A schema no grammar enforces throws ChatOptionsError naming the member: a 400 by the error map.
    llm::check_json_schema(text, member);
    return text;
}

}  // namespace

// Splits the messages into the system prompt, the earlier turns and the user prompt to answer. For
// system S, user A, assistant B, user C the loop collects history A, B, C and prompt C; the step
// after the loop then removes C from the history, leaving A, B. The messages must already be
// checked: roles and the members of tool calls are read with no test here.
FoldedConversation fold_messages(const json& messages) {
    FoldedConversation out;
    for (const auto& m : messages) {
        const std::string& role = m["role"].get_ref<const std::string&>();
        const auto content_it = m.find("content");
        // Content that is absent, null or not a string reads as empty text, as with an assistant
        // message that only called tools.
        const std::string content =
            content_it != m.end() && content_it->is_string() ? content_it->get<std::string>() : std::string();
        if (role == "system") {
            // The system text stays out of the history, and a later system message replaces an
            // earlier one.
            out.system_prompt = content;
        } else if (role == "user") {
            out.history.push_back({"user", content});
            out.user_prompt = content;
        } else if (role == "assistant") {
            llm::Message message{"assistant", content};
            // The calls stay with the message that made them, so a later tool message can be
            // matched by its tool_call_id. The arguments are read as text: get<std::string> throws
            // if they are a JSON object.
            if (const auto calls = m.find("tool_calls"); calls != m.end() && calls->is_array()) {
                for (const auto& call : *calls) {
                    const json& function = call["function"];
                    message.tool_calls.push_back({call["id"].get<std::string>(), function["name"].get<std::string>(),
                                                  function["arguments"].get<std::string>()});
                }
            }
            out.history.push_back(std::move(message));
        } else if (role == "tool") {
            llm::Message message{"tool", content};
            if (const auto id = m.find("tool_call_id"); id != m.end() && id->is_string())
                message.tool_call_id = id->get<std::string>();
            out.history.push_back(std::move(message));
        }
    }
    if (!out.history.empty() && out.history.back().role == "user") {
        // The last user message is already in user_prompt; kept here as well, it would appear
        // twice.
        out.history.pop_back();
    } else if (!out.history.empty() && out.history.back().role == "tool") {
        // Tool results to answer: the conversation goes to the model as it stands.
        out.user_prompt.clear();
        // The cleared prompt and this flag go together: an earlier user message may have left its
        // text in user_prompt, though the turn to answer is the tool result.
        out.ends_with_user = false;
    }
    return out;
}

// Fills chat from the optional members of a request body. Every member read must exist in b, with
// null for one not given, because operator[] on a const json does not allow a missing key; null
// leaves chat's own value in place. The order matters: tool_choice searches and may narrow the
// tools read before it, the response_format check needs the final tools and choice, and
// reasoning_effort has the last word over chat_template_kwargs. A refusal throws midway and leaves
// chat partly filled.
void read_chat_options(const json& b, llm::ChatOptions& chat) {
    if (const json& tools = b["tools"]; !tools.is_null()) {
        if (!tools.is_array()) malformed("Field 'tools' must be a list of function tools");
        for (std::size_t i = 0; i < tools.size(); ++i) {
            const json& tool = tools[i];
            const std::string where = "tools[" + std::to_string(i) + "]";
            // contains comes before the lookup because a const json must hold the key it is asked
            // for. A type that is not a string simply compares unequal and is refused.
            if (!tool.is_object() || !tool.contains("type") || tool["type"] != "function")
                malformed("Field '" + where + "' must be an object of type \"function\"");
            const auto function = tool.find("function");
            if (function == tool.end() || !function->is_object())
                malformed("Field '" + where + ".function' must be an object");
            const auto name = function->find("name");
            if (name == function->end() || !name->is_string() || name->get_ref<const std::string&>().empty())
                malformed("Field '" + where + ".function.name' must be a non-empty string");
            llm::Tool out;
            out.name = name->get<std::string>();
            if (const auto description = function->find("description"); description != function->end()) {
                if (!description->is_string()) malformed("Field '" + where + ".function.description' must be a string");
                out.description = description->get<std::string>();
            }
            const auto parameters = function->find("parameters");
            // Absent or null parameters stand for a function without arguments: an object schema
            // with no properties. Anything else passes through schema_text, so a schema the
            // grammar cannot enforce is refused here, before generation.
            out.parameters = parameters == function->end() || parameters->is_null()
                                 ? std::string(R"({"type":"object","properties":{}})")
                                 : schema_text(*parameters, where + ".function.parameters");
            chat.tools.push_back(std::move(out));
        }
    }
    if (const json& choice = b["tool_choice"]; choice.is_string()) {
        const std::string& value = choice.get_ref<const std::string&>();
        if (value == "auto") chat.tool_choice = llm::ToolChoice::automatic;
        else if (value == "none") chat.tool_choice = llm::ToolChoice::none;
        else if (value == "required") chat.tool_choice = llm::ToolChoice::required;
        else malformed("Field 'tool_choice' must be \"auto\", \"none\", \"required\" or a named function");
    } else if (choice.is_object()) {
        const auto function = choice.find("function");
        const json* name = function != choice.end() && function->is_object() && function->contains("name")
                               ? &(*function)["name"]
                               : nullptr;
        if (!choice.contains("type") || choice["type"] != "function" || name == nullptr || !name->is_string())
            malformed("Field 'tool_choice' must name a function: {\"type\": \"function\", \"function\": {\"name\": ...}}");
        // A named function is a call required with that tool alone offered.
        const auto it = std::find_if(chat.tools.begin(), chat.tools.end(),
                                     [&](const llm::Tool& tool) { return tool.name == name->get<std::string>(); });
        if (it == chat.tools.end())
            cannot_honour("tool_choice: no tool named \"" + name->get<std::string>() + "\" is among the tools");
        // The iterator points into chat.tools, which the next line replaces, so the tool is copied
        // out first. With tools a, b and c and a choice of b, only b is left. If two tools share
        // the name, the first one listed is taken.
        llm::Tool chosen = *it;
        chat.tools = {std::move(chosen)};
        chat.tool_choice = llm::ToolChoice::required;
    } else if (!choice.is_null()) {
        malformed("Field 'tool_choice' must be a string or an object");
    }
    // From the body, only the plain "required" can fail here: a named function was found among the
    // tools, so that one remains.
    if (chat.tool_choice == llm::ToolChoice::required && chat.tools.empty())
        cannot_honour("tool_choice: a tool call is required but no tools are given");
    if (const json& parallel = b["parallel_tool_calls"]; parallel.is_boolean()) {
        chat.parallel_tool_calls = parallel.get<bool>();
    } else if (!parallel.is_null()) {
        malformed("Field 'parallel_tool_calls' must be a boolean");
    }

    if (const json& format = b["response_format"]; format.is_object()) {
        const std::string type = format.contains("type") && format["type"].is_string() ? format["type"].get<std::string>() : "";
        if (type == "json_object") {
            // Without a schema, json_object asks for any JSON object. A schema given as null is
            // not treated as absent: schema_text refuses it for not being an object.
            chat.json_schema = format.contains("schema") ? schema_text(format["schema"], "response_format.schema")
                                                         : std::string(R"({"type":"object"})");
        } else if (type == "json_schema") {
            const auto wrapper = format.find("json_schema");
            if (wrapper == format.end() || !wrapper->is_object() || !wrapper->contains("schema"))
                malformed("Field 'response_format.json_schema.schema' is required");
            chat.json_schema = schema_text((*wrapper)["schema"], "response_format.json_schema.schema");
        } else if (type != "text") {
            malformed("Field 'response_format.type' must be \"text\", \"json_object\" or \"json_schema\"");
        }
        // Tools with the choice "none" may stand beside a schema, since then no call is asked for.
        // With tools and "auto", the request is refused.
        if (!chat.json_schema.empty() && !chat.tools.empty() && chat.tool_choice != llm::ToolChoice::none)
            cannot_honour("response_format: a JSON schema cannot be combined with tools");
    }

    if (const json& kwargs = b["chat_template_kwargs"]; kwargs.is_object()) {
        // Each value is kept as JSON text: the boolean false becomes false, and the string low
        // becomes "low" with its quotes.
        for (const auto& [key, value] : kwargs.items()) chat.template_kwargs[key] = value.dump();
        if (const auto it = chat.template_kwargs.find("enable_thinking"); it != chat.template_kwargs.end()) {
            // Because the values are JSON text, the boolean true matches, while the string "true"
            // has quotes inside the text and is refused. The variable also stays in
            // template_kwargs.
            if (it->second != "true" && it->second != "false")
                malformed("Field 'chat_template_kwargs.enable_thinking' must be a boolean");
            chat.thinking = it->second == "true" ? llm::Thinking::on : llm::Thinking::off;
        }
    }
    if (const json& effort = b["reasoning_effort"]; effort.is_string()) {
        if (effort == "none") {
            // This comes after enable_thinking, so "none" sets thinking to off even when that
            // variable was true.
            chat.thinking = llm::Thinking::off;
        } else {
            // dump() keeps the quotes, the same form as the variables above; the entry replaces a
            // reasoning_effort given in chat_template_kwargs.
            chat.template_kwargs["reasoning_effort"] = effort.dump();
        }
    }
    if (const json& budget = b["reasoning_budget"]; budget.is_number_integer()) {
        const int tokens = int_value(budget);
        // -1, 0 and 256 pass, -2 is refused. A null budget never gets here, so the value chat came
        // with stays.
        if (tokens < -1) malformed("Field 'reasoning_budget' must be -1 (no limit) or a number of tokens");
        chat.reasoning_budget = tokens;
    }
}

// Built once, on the first call, and kept until the program ends, which oai_chat_route relies on
// when it stores the address in its route. Members typed Any get their shape checked in
// read_chat_options, so a new Any member needs its own check there.
const BodySchema& oai_chat_request_schema() {
    static const BodySchema schema{"OAIChatRequest",
                                   {
                                       {"model", FieldType::String, false, "local", "Echoed in the answer; the id of a model file (GET /v1/models) makes it the active model, any other name uses the active one"},
                                       {"messages", FieldType::ChatMessageList, true, nullptr, "The conversation, oldest first"},
                                       {"temperature", FieldType::Number, false, 0.7, "Sampling temperature"},
                                       {"max_tokens", FieldType::Integer, false, 512, "Reply length limit"},
                                       {"stream", FieldType::Boolean, false, false, "Stream chunk events"},
                                       {"stop", FieldType::StopTexts, false, nullptr, "The reply ends before the first of these texts"},
                                       {"top_p", FieldType::OptionalNumber, false, nullptr, "Nucleus sampling threshold"},
                                       {"seed", FieldType::OptionalInteger, false, nullptr, "Seed of the sampler, for repeatable replies"},
                                       {"stream_options", FieldType::OptionalObject, false, nullptr,
                                        "include_usage: true sends a last chunk with the token counts"},
                                       {"tools", FieldType::Any, false, nullptr,
                                        "Functions the model may call: a list of {\"type\": \"function\", \"function\": {name, "
                                        "description, parameters (a JSON schema)}}"},
                                       {"tool_choice", FieldType::Any, false, nullptr,
                                        "\"auto\" (the default), \"none\", \"required\", or {\"type\": \"function\", "
                                        "\"function\": {\"name\": ...}} to require that one"},
                                       {"parallel_tool_calls", FieldType::Any, false, nullptr,
                                        "Whether the model may call several tools at once (a boolean)"},
                                       {"response_format", FieldType::OptionalObject, false, nullptr,
                                        "{\"type\": \"text\"}, {\"type\": \"json_object\"} or {\"type\": \"json_schema\", "
                                        "\"json_schema\": {name, schema, strict}}: the reply is held to the schema"},
                                       {"chat_template_kwargs", FieldType::OptionalObject, false, nullptr,
                                        "Extra variables for the model's chat template, e.g. {\"enable_thinking\": false}"},
                                       {"reasoning_effort", FieldType::OptionalString, false, nullptr,
                                        "Passed to chat templates that take it (e.g. \"low\", \"high\"); \"none\" turns thinking off"},
                                       {"reasoning_budget", FieldType::OptionalInteger, false, nullptr,
                                        "Tokens a thinking model may reason before it is made to answer; -1 no limit (default: "
                                        "the REASONING_BUDGET setting)"},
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
        // Taken once per request, so all entries carry the same time: that of the answer, not of
        // the model file.
        const std::int64_t created = unix_seconds_now();
        for (const OfferedModel& model : offered_models(app))
            data.push_back({{"id", model.id}, {"object", "model"}, {"created", created}, {"owned_by", "brightwick"}});
        send_json(ctx.response, json{{"object", "list"}, {"data", data}});
    };
    return r;
}

// Sets up one handler for both forms of reply. It checks the request, settles which model is
// active, then either waits for the whole result or passes a running generation to the event
// stream, with callbacks that turn pieces, the end and a failure into events. The handler holds
// app by reference, so app must outlive the route.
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
        "then one per piece with delta.content (a thinking model's reasoning first, in delta.reasoning_content; tool calls "
        "in delta.tool_calls: a call's first delta with index, id, type and function.name, the later ones with index and "
        "pieces of function.arguments); the last has an empty delta and finish_reason \"length\" (cut by max_tokens "
        "or the context), \"tool_calls\" or \"stop\"; with stream_options.include_usage a chunk with empty choices and the usage "
        "follows; then data: [DONE]. A reply that fails on the way ends with data: {\"error\": {\"message\": \"...\", "
        "\"type\": \"server_error\"}} before data: [DONE].";
    r.refusals = generation_refusals();
    limit_generation_body(r);
    r.handler = [&app](Context& ctx) {
        // This must come first: the manager is dereferenced further down without another test.
        require_model(app.manager() != nullptr);
        const json& b = ctx.body;
        // The request is read before the model is chosen, so one that is refused here leaves the
        // active model as it was.
        const GenerationAsk ask = read_generation_request(b, RequestShape::openai, app.settings());
        const std::string model = b["model"].get<std::string>();
        // A model file named by its id becomes the active one; any other name means the active one.
        use_model_named(app, model);
        const std::shared_ptr<llm::LLMManager> manager = app.manager();
        // Time and id are fixed once, so every chunk of a stream carries the same pair; at
        // 1700000000 the id is chatcmpl-1700000000.
        const std::int64_t created = unix_seconds_now();
        const std::string id = "chatcmpl-" + std::to_string(created);
        llm::GenerationRequest request = ask.request;

        if (!ask.stream) {
            const llm::GenerationResult result = generate_whole(ctx, *manager, request);
            const llm::ParsedReply reply{result.text, result.reasoning, result.tool_calls};
            send_json(ctx.response,
                      json{{"id", id},
                           {"object", "chat.completion"},
                           {"created", created},
                           {"model", model},
                           {"choices", json::array({{{"index", 0},
                                                     {"message", message_json(reply)},
                                                     {"finish_reason", finish_reason_of(result.outcome, reply)}}})},
                           {"usage", usage_of(result.outcome)}});
            return;
        }
        bool include_usage = false;
        if (const json& options = b["stream_options"]; options.is_object()) {
            const auto it = options.find("include_usage");
            // A value that is not a boolean, such as "true" in quotes, counts as not asked for
            // instead of being refused.
            include_usage = it != options.end() && it->is_boolean() && it->get<bool>();
        }
        EventStreamSpec spec;
        // An exception from generate_stream leaves the handler before send_event_stream is called.
        // The request is moved from here and must not be used below.
        spec.stream.emplace(manager->generate_stream(std::move(request)));
        spec.opening = sse_event(chunk_event(id, created, model, json{{"role", "assistant"}, {"content", ""}}, nullptr));
        // The callbacks hold copies of id, created and model, because spec is moved into the
        // stream and they may run after this handler's locals are gone.
        spec.piece_event = [id, created, model](const llm::ReplyDelta& piece) {
            return sse_event(chunk_event(id, created, model, delta_json(piece), nullptr));
        };
        spec.closing = [id, created, model, include_usage](const llm::GenerationOutcome& outcome,
                                                          const llm::ParsedReply& reply) {
            // The parts are joined into one text in a fixed order: the chunk with the
            // finish_reason, the usage chunk if asked for, then the end mark, after which a client
            // stops reading.
            std::string out =
                sse_event(chunk_event(id, created, model, json::object(), finish_reason_of(outcome, reply)));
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
            // Ends with the same mark as closing, so a client that reads until [DONE] also stops
            // after a failure.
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
    // Matches the paths that begin with /v1/, such as /v1/models and /v1/chat/completions, not
    // just that one.
    r.prefix = true;
    r.access_check = false;
    r.documented = false;
    r.handler = [](Context&) {
        throw HttpError(404, "OpenAI-compatible API is disabled. Set OPENAI_COMPAT_ENABLED=true in .env");
    };
    return r;
}

}  // namespace brightwick::server
