// What clients get from a thinking model and a model that calls tools: the reasoning apart from the
// answer on every generating endpoint, tool calls in OpenAI's shape whole and streamed, tool results
// in the history, and the refusals of requests that are malformed or cannot be honoured.
#include "brightwick/llm/engine.h"
#include "service_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using json = nlohmann::json;
using quillon::testing::RunningService;
using quillon::testing::stream_payloads;

namespace {

namespace engine = brightwick::llm::engine;

// A service running the tiny Qwen3 model (a thinking model that calls tools).
class ThinkingService {
public:
    // The lambda fills the data directory and the tiny model lands there as llm.gguf. Settings
    // come from a static function because this initialiser runs before the object is complete.
    ThinkingService()
        : _service(
              settings(), false,
              [](const std::filesystem::path& data) {
                  // create_directories accepts a directory that already exists, but copy_file
                  // without an overwrite option throws when the target exists or the source is
                  // missing, so the data directory must not hold an llm.gguf yet.
                  std::filesystem::create_directories(data / "models");
                  std::filesystem::copy_file(std::filesystem::path(QUILLON_FAMILY_MODEL_DIR) / "qwen3.gguf",
                                             data / "models" / "llm.gguf");
              },
              _hooks.manager_options()) {}

    // The RAG endpoint is still exercised with rag_enabled off: the first test posts to
    // /api/rag/query and requires a 200.
    static brightwick::config::Settings settings() {
        auto s = RunningService::base_settings();
        s.n_ctx = 1024;
        s.rag_enabled = false;
        return s;
    }

    // The model's next replies are `reply`.
    void script(const std::string& reply) { _hooks.script(reply); }

    httplib::Result get(const std::string& path) { return _service.client().Get(path); }

    // A Result converts to false when no response arrived, and dereferencing it then is invalid,
    // so callers assert on it before they read the status or body.
    httplib::Result post(const std::string& path, const json& body) {
        return _service.client().Post(path, body.dump(), "application/json");
    }

private:
    // Members are built in declaration order and destroyed in reverse: the hooks exist when the
    // constructor calls manager_options(), and they outlive the service.
    quillon::testing::ModelHooks _hooks;  // before the service, whose models keep them
    RunningService _service;
};

// Strips spaces and newlines only, at both ends. For "\n\nHi" begin is 2 and the last kept
// character is at 3, so the length is 3 - 2 + 1 = 2. Blank text returns early, because substr with
// npos as its start would throw.
std::string trimmed(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \n");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \n") - begin + 1);
}

// A list of one message. json::array fixes the outer level as an array instead of leaving it to
// the library's reading of nested braces.
const json kQuestion = json::array({{{"role", "user"}, {"content", "What is the weather in Paris?"}}});
// The line breaks around the reasoning and before the answer may survive the split, which is why
// the tests compare trimmed text.
constexpr const char* kThinkingReply = "<think>\nLet me think.\n</think>\n\nHello there.";
constexpr const char* kToolReply =
    "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>";

json weather_tools() {
    return json::array({{{"type", "function"},
                         {"function",
                          {{"name", "get_weather"},
                           {"description", "The weather in a city"},
                           {"parameters",
                            {{"type", "object"},
                             {"properties", {{"city", {{"type", "string"}}}}},
                             {"required", {"city"}}}}}}}});
}

// The reasoning and the answer of a reply, whole or streamed, as each endpoint sends them; in a
// stream every piece of reasoning comes before the first piece of the answer.
struct Parts {
    std::string reasoning, content;
    // Tells a missing member from one that is present but empty; the reasoning string is empty in
    // both cases.
    bool has_reasoning_member = false;
};

// Brings both reply shapes to one form. Paths under /v1/ keep the text in choices[0], under
// message when whole and delta when streamed, while the others keep it at the top level, under
// "text" when whole and "token" when streamed.
Parts parts_of(const std::string& path, bool stream, const std::string& body) {
    Parts parts;
    const bool openai = path.starts_with("/v1/");
    if (!stream) {
        const json answer = json::parse(body);
        const json& holder = openai ? answer["choices"][0]["message"] : answer;
        const char* member = openai ? "reasoning_content" : "reasoning";
        parts.has_reasoning_member = holder.contains(member);
        if (parts.has_reasoning_member) parts.reasoning = holder[member].get<std::string>();
        parts.content = holder[openai ? "content" : "text"].get<std::string>();
        return parts;
    }
    for (const json& event : stream_payloads(body)) {
        // Looking up a member by name in a value that is not an object would throw.
        if (!event.is_object()) continue;
        // A pointer, since it is moved to the delta for /v1/ paths; assigning to a reference would
        // not rebind it.
        const json* holder = &event;
        if (openai) {
            // An event may carry an empty choices list, and indexing its first element would be
            // undefined.
            if (event["choices"].empty()) continue;
            holder = &event["choices"][0]["delta"];
        }
        const char* reasoning = openai ? "reasoning_content" : "reasoning";
        const char* content = openai ? "content" : "token";
        if (holder->contains(reasoning)) {
            // Checked before this event's own content is added, so one event may carry the last
            // reasoning and the first answer text together. EXPECT is used because the ASSERT
            // macros need a function that returns void.
            EXPECT_EQ(parts.content, "") << "reasoning after the answer began: " << body;
            parts.reasoning += (*holder)[reasoning].get<std::string>();
            parts.has_reasoning_member = true;
        }
        if (holder->contains(content)) parts.content += (*holder)[content].get<std::string>();
    }
    return parts;
}

TEST(ThinkingModel, ReasoningIsKeptApartOnEveryEndpoint) {
    ThinkingService service;
    struct Case {
        const char* path;
        bool stream;
    };
    const Case cases[] = {{"/v1/chat/completions", false}, {"/v1/chat/completions", true}, {"/api/generate", false},
                          {"/api/generate", true},         {"/api/rag/query", false},      {"/api/rag/query", true}};
    for (const Case& c : cases) {
        // Six endpoint and mode pairs, each with and without reasoning, make twelve requests to
        // one service. The reply is scripted anew before each post, so nothing carries over from
        // the previous round.
        for (const bool thinks : {true, false}) {
            SCOPED_TRACE(std::string(c.path) + (c.stream ? " streamed" : " whole") + (thinks ? "" : ", no reasoning"));
            service.script(thinks ? kThinkingReply : "Hello there.");
            const json body = std::string(c.path).starts_with("/v1/")
                                  ? json{{"messages", kQuestion}, {"stream", c.stream}}
                                  : json{{"user_prompt", "What is the weather in Paris?"}, {"stream", c.stream}};
            const auto r = service.post(c.path, body);
            ASSERT_TRUE(r);
            ASSERT_EQ(r->status, 200) << r->body;
            const Parts parts = parts_of(c.path, c.stream, r->body);
            EXPECT_EQ(trimmed(parts.content), "Hello there.");
            EXPECT_EQ(trimmed(parts.reasoning), thinks ? "Let me think." : "");
            // The member is there only when there was reasoning.
            EXPECT_EQ(parts.has_reasoning_member, thinks);
        }
    }
}

TEST(ThinkingModel, StatusNamesAThinkingModelAndHistoryKeepsReasoningApart) {
    ThinkingService service;
    service.script("Hello there.");
    // An earlier answer's reasoning reaches the template apart from its text: Qwen3's template
    // leaves out the reasoning of turns before the newest question, so the prompt is the same as
    // without it, and the request is answered.
    const json history = {{{"role", "user"}, {"content", "Hi"}},
                          {{"role", "assistant"}, {"content", "Hello!"}, {"reasoning", "A greeting."}}};
    const auto r = service.post("/api/generate", {{"user_prompt", "And now?"}, {"history", history}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    // The scripted reply fixes this text, so what the request shows is that a history item with a
    // reasoning member is accepted and served.
    EXPECT_EQ(trimmed(json::parse(r->body)["text"].get<std::string>()), "Hello there.");
    const auto status = service.get("/api/status");
    EXPECT_EQ(json::parse(status->body)["thinking"], true);
}

// One script call serves both requests, so the whole and the streamed reply come from the same
// model text and must decode to the same call.
TEST(ThinkingModel, ToolCallsInOpenAIShapeWholeAndStreamed) {
    ThinkingService service;
    service.script(kToolReply);
    const auto whole = service.post("/v1/chat/completions", {{"messages", kQuestion}, {"tools", weather_tools()}});
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200) << whole->body;
    // Copied, not bound to a reference: the parsed document is a temporary that is gone after this
    // statement.
    const json choice = json::parse(whole->body)["choices"][0];
    EXPECT_EQ(choice["finish_reason"], "tool_calls");
    EXPECT_TRUE(choice["message"]["content"].is_null()) << choice;
    ASSERT_EQ(choice["message"]["tool_calls"].size(), 1u) << choice;
    const json call = choice["message"]["tool_calls"][0];
    EXPECT_EQ(call["type"], "function");
    EXPECT_TRUE(call["id"].get<std::string>().starts_with("call_")) << call;
    EXPECT_EQ(call["function"]["name"], "get_weather");
    // The arguments arrive as a string that itself holds JSON. Parsing it before comparing keeps
    // the check independent of spacing.
    EXPECT_EQ(json::parse(call["function"]["arguments"].get<std::string>()), json({{"city", "Paris"}}));

    const auto streamed = service.post("/v1/chat/completions",
                                       {{"messages", kQuestion}, {"tools", weather_tools()}, {"stream", true}});
    ASSERT_TRUE(streamed);
    ASSERT_EQ(streamed->status, 200) << streamed->body;
    // Fragments are joined here across events; a single fragment need not be valid JSON, so
    // parsing waits until the stream has been read.
    std::string arguments, finish;
    int named = 0;
    for (const json& event : stream_payloads(streamed->body)) {
        if (!event.is_object() || event["choices"].empty()) continue;
        const json& c = event["choices"][0];
        // Read before the tool_calls test below, because the event that gives the finish reason
        // may have no tool call in its delta and would be skipped.
        if (!c["finish_reason"].is_null()) finish = c["finish_reason"].get<std::string>();
        if (!c["delta"].contains("tool_calls")) continue;
        const json& d = c["delta"]["tool_calls"][0];
        EXPECT_EQ(d["index"], 0);
        if (d.contains("id")) {
            // The first delta of a call names it; the later ones carry its arguments only.
            ++named;
            // Nothing may have been collected yet, as this delta's own fragment is appended only
            // after the check. Any argument text sent ahead of the id would fail here.
            EXPECT_EQ(arguments, "");
            EXPECT_EQ(d["type"], "function");
            EXPECT_EQ(d["function"]["name"], "get_weather");
        } else {
            EXPECT_FALSE(d["function"].contains("name")) << d;
        }
        // Runs for the naming delta too, so that one must also hold an arguments string, though it
        // may be empty.
        arguments += d["function"]["arguments"].get<std::string>();
    }
    EXPECT_EQ(named, 1);
    EXPECT_EQ(json::parse(arguments), json({{"city", "Paris"}}));
    EXPECT_EQ(finish, "tool_calls");
}

TEST(ThinkingModel, ToolResultsAreAnswered) {
    ThinkingService service;
    service.script("It is sunny in Paris.");
    // A full round trip: the assistant turn has null content and a call with its arguments as JSON
    // text, and the tool turn refers back to it through the same id, call_1.
    const json messages = {
        {{"role", "user"}, {"content", "What is the weather in Paris?"}},
        {{"role", "assistant"},
         {"content", nullptr},
         {"tool_calls",
          {{{"id", "call_1"},
            {"type", "function"},
            {"function", {{"name", "get_weather"}, {"arguments", R"({"city": "Paris"})"}}}}}}},
        {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "sunny"}}};
    const auto r = service.post("/v1/chat/completions", {{"messages", messages}, {"tools", weather_tools()}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const json choice = json::parse(r->body)["choices"][0];
    EXPECT_EQ(trimmed(choice["message"]["content"].get<std::string>()), "It is sunny in Paris.");
    // Tools are offered again, but the reply holds no call, so the turn ends as a plain answer.
    EXPECT_EQ(choice["finish_reason"], "stop");
}

TEST(ThinkingModel, MalformedOrImpossibleRequestsAreRefused) {
    ThinkingService service;
    // Leaves out tool_call_id on purpose; the case that uses it expects the refusal to name that
    // member.
    const json tool_reply = {{"role", "tool"}, {"content", "sunny"}};
    struct Case {
        const char* name;
        json extra;  // members added to a plain request
        int status;
        const char* detail;  // a part of the refusal's detail
    };
    // The 422 cases have a missing or wrongly formed member. The 400 cases name a tool that was
    // not offered, or carry a schema that cannot be used. Where the fault lies deep in the body,
    // the expected detail is its path, such as tools[0].function.
    const Case cases[] = {
        {"tools not a list", {{"tools", "get_weather"}}, 422, "tools"},
        {"a tool without its function", {{"tools", {{{"type", "function"}}}}}, 422, "tools[0].function"},
        {"a tool result without its call", {{"messages", {kQuestion[0], tool_reply}}}, 422, "tool_call_id"},
        {"a user message without text", {{"messages", {{{"role", "user"}, {"content", nullptr}}}}}, 422, "content"},
        {"an unknown tool choice", {{"tools", weather_tools()}, {"tool_choice", "sometimes"}}, 422, "tool_choice"},
        {"a named tool that is not offered",
         {{"tools", weather_tools()}, {"tool_choice", {{"type", "function"}, {"function", {{"name", "get_time"}}}}}},
         400,
         "get_time"},
        {"a pattern no grammar enforces",
         {{"response_format",
           {{"type", "json_schema"},
            {"json_schema",
             {{"name", "code"},
              {"schema",
               {{"type", "object"},
                {"properties", {{"code", {{"type", "string"}, {"pattern", "^(?=a)b$"}}}}}}}}}}}},
         400,
         "response_format.json_schema.schema.properties.code.pattern"},
        {"a schema that is not one",
         {{"response_format", {{"type", "json_schema"}, {"json_schema", {{"name", "x"}, {"schema", {{"type", 5}}}}}}}},
         400,
         "response_format.json_schema.schema"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No reply is scripted in this test; the small max_tokens keeps generation short if a
        // request is accepted after all.
        json body = {{"messages", kQuestion}, {"max_tokens", 4}};
        // Assignment by key adds or replaces, so a case that brings its own messages overrides the
        // plain question instead of standing beside it.
        for (const auto& [key, value] : c.extra.items()) body[key] = value;
        const auto r = service.post("/v1/chat/completions", body);
        ASSERT_TRUE(r);
        // EXPECT lets the remaining cases run after a mismatch.
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_NE(json::parse(r->body)["detail"].get<std::string>().find(c.detail), std::string::npos) << r->body;
    }
}

}  // namespace

namespace {

TEST(ThinkingModel, TheApiDescriptionNamesReasoningToolsAndFormats) {
    ThinkingService service;
    const json doc = json::parse(service.get("/openapi.json")->body);
    const json& paths = doc["paths"];
    for (const char* path : {"/api/generate", "/api/rag/query"}) {
        SCOPED_TRACE(path);
        const json& post = paths[path]["post"];
        EXPECT_TRUE(post["responses"]["200"]["content"]["application/json"]["schema"]["properties"].contains("reasoning"));
        // The dump escapes quotes inside strings, so this literal, which reads {\"reasoning\":
        // once compiled, matches only where the event is quoted within a text value. A schema
        // member called reasoning would appear with unescaped quotes and not match.
        EXPECT_NE(post.dump().find("{\\\"reasoning\\\": "), std::string::npos) << "the stream's reasoning events";
    }
    // Serialised once, then searched for each name anywhere in the endpoint's description, whether
    // it belongs to the request or the reply.
    const std::string chat = paths["/v1/chat/completions"]["post"].dump();
    for (const char* member : {"tools", "tool_choice", "parallel_tool_calls", "response_format", "chat_template_kwargs",
                               "reasoning_effort", "reasoning_budget", "reasoning_content", "tool_calls"})
        EXPECT_NE(chat.find(member), std::string::npos) << member;
}

}  // namespace
