// Conversations as real clients hold them: histories longer than the context on every generating
// endpoint, messages too long for it, failures in the middle of a stream, knowledge-base answers
// with memory and streamed sources, and the OpenAI answers' counts, finish reasons and options.
#include "brightwick/llm/engine.h"
#include "brightwick/server/routes.h"
#include "service_fixture.h"

#include <gtest/gtest.h>

using json = nlohmann::json;
using quillon::testing::LogCapture;
using quillon::testing::RunningService;
using quillon::testing::stream_payloads;

namespace {

// 30 exchanges: about 2,700 tokens with the tiny model's template, far more than its 512.
json thirty_exchanges() {
    // An explicit array keeps the result a list even with no messages in it. The loop adds two
    // messages a round, so 30 rounds give 60, the number that the log checks of two tests look
    // for. Roles alternate from user to assistant, so a new user message can follow directly.
    json history = json::array();
    for (int i = 0; i < 30; ++i) {
        history.push_back({{"role", "user"},
                           {"content", "Message " + std::to_string(i) + ": tell me again about the harbour, the boats, "
                                                                        "the fishermen and the weather of that morning."}});
        history.push_back({{"role", "assistant"},
                           {"content", "Reply " + std::to_string(i) + ": the harbour was quiet, the boats were out and "
                                                                      "the fog lifted before noon, as it often does."}});
    }
    return history;
}

// Appends word0 to word399, each followed by a space: 10 × 6, 90 × 7 and 300 × 8 characters, 3,090
// in all. This one message must exceed 512 tokens by itself, so that leaving out history cannot
// make the request fit.
std::string huge_message() {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "word" + std::to_string(i) + " ";
    return text;
}

// One request of each generating endpoint, whole and streamed, for a conversation and a newest
// message.
struct Endpoint {
    // Shown by SCOPED_TRACE, so that a failure inside a loop tells which row it came from.
    std::string name;
    std::string path;
    // Sets the request's stream member and also decides how reply_text reads the answer: one JSON
    // body or a series of events.
    bool stream;
};
// The helpers compare the path with "/v1/chat/completions" and treat every other path as the
// native shape, so a row with a third shape would need a branch in both. The number of rows is
// also the number of log lines the first test expects.
const std::vector<Endpoint> kEndpoints = {
    {"native whole", "/api/generate", false},         {"native stream", "/api/generate", true},
    {"knowledge base whole", "/api/rag/query", false}, {"knowledge base stream", "/api/rag/query", true},
    {"OpenAI whole", "/v1/chat/completions", false},   {"OpenAI stream", "/v1/chat/completions", true},
};

// Puts the same conversation into either request shape. Temperature 0 makes the reply greedy, and
// 16 tokens keep it short beside the context of 512.
std::string request_body(const Endpoint& e, const json& history, const std::string& message) {
    json body = {{"max_tokens", 16}, {"temperature", 0}, {"stream", e.stream}};
    if (e.path == "/v1/chat/completions") {
        // The outer braces list the array's elements and the next pair forms one object. With one
        // pair fewer the result would be two arrays of two strings, not a message with a role and
        // content.
        json messages = json::array({{{"role", "system"}, {"content", "You are helpful."}}});
        // Copied one by one to stay in the same flat list as the system message; pushing history
        // itself would nest an array inside it.
        for (const auto& m : history) messages.push_back(m);
        messages.push_back({{"role", "user"}, {"content", message}});
        body["messages"] = messages;
    } else {
        // In this shape the system prompt and the newest message have members of their own, so
        // history holds earlier turns only.
        body["system_prompt"] = "You are helpful.";
        body["history"] = history;
        body["user_prompt"] = message;
    }
    return body.dump();
}

// The reply text of any answer of the table above.
std::string reply_text(const Endpoint& e, const std::string& body) {
    // A whole answer is read without checks for its members, so the caller must first make sure
    // that the status is 200; an error body has a detail instead of a text.
    if (!e.stream) {
        const json b = json::parse(body);
        return e.path == "/v1/chat/completions" ? b["choices"][0]["message"]["content"].get<std::string>()
                                                : b["text"].get<std::string>();
    }
    std::string text;
    const auto events = stream_payloads(body);
    EXPECT_FALSE(events.empty());
    // EXPECT only records a failure, and ASSERT cannot be used in a function that returns a value.
    // This return keeps back() from being called on an empty list.
    if (events.empty()) return text;
    EXPECT_EQ(events.back(), "[DONE]");
    for (const auto& ev : events) {
        // A stream may fail after its 200 has been sent, so the status alone does not prove a
        // complete reply. The closing [DONE] is a string, hence the is_object tests before members
        // are looked up.
        EXPECT_FALSE(ev.is_object() && ev.contains("error")) << ev.dump();
        // Native and knowledge-base pieces carry a token. The sources event that opens a
        // knowledge-base stream has none and adds nothing to the text.
        if (ev.is_object() && ev.contains("token")) text += ev["token"].get<std::string>();
        // The order of the conditions matters: choices can be an empty list, as in a usage chunk,
        // so it is tested before its first element is read. A delta without content is passed
        // over.
        if (ev.is_object() && ev.contains("choices") && !ev["choices"].empty() &&
            ev["choices"][0]["delta"].contains("content"))
            text += ev["choices"][0]["delta"]["content"].get<std::string>();
    }
    return text;
}

}  // namespace

TEST(LongConversations, FitTheContextOnEveryEndpoint) {
    RunningService service;  // context of 512 tokens
    // Created once before the loop, so the counts below cover the requests of all rows together.
    LogCapture log;
    for (const auto& e : kEndpoints) {
        SCOPED_TRACE(e.name);
        auto r = service.client().Post(e.path, request_body(e, thirty_exchanges(), "And what happened next?"),
                                       "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_FALSE(reply_text(e, r->body).empty()) << r->body;
    }
    // One line for each request, six for six rows. The number of messages left out stands between
    // the two texts checked here and is not pinned, so endpoints may drop different amounts.
    EXPECT_EQ(log.count("[INFO] brightwick.llm.manager: Left out the "), static_cast<int>(kEndpoints.size())) << log.text();
    EXPECT_EQ(log.count("of 60 history messages to fit the context of 512 tokens."), static_cast<int>(kEndpoints.size()));
}

TEST(LongConversations, AMessageLongerThanTheContextIsRefusedWith400Everywhere) {
    RunningService service;
    for (const auto& e : kEndpoints) {
        SCOPED_TRACE(e.name);
        auto r = service.client().Post(e.path, request_body(e, thirty_exchanges(), huge_message()), "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << r->body;
        // An event stream would already have sent status 200 and its own content type, so the
        // length has to be checked before the first byte of the answer, for streamed requests too.
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << "refused before any stream starts";
        const std::string detail = json::parse(r->body)["detail"];
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        // The token count that follows is left open.
        EXPECT_EQ(detail.rfind("Message too long: ", 0), 0u) << detail;
        EXPECT_NE(detail.find(" tokens, but the context holds 512."), std::string::npos) << detail;
    }
    // The service is fine afterwards.
    auto r = service.client().Post("/api/generate", R"({"user_prompt": "Hi", "max_tokens": 3})", "application/json");
    EXPECT_EQ(r->status, 200) << r->body;
}

TEST(StreamFailures, EndWithAnErrorEventNeverLikeACompleteReply) {
    // Declared before the service and so destroyed after it; the service is built with options
    // taken from these hooks.
    quillon::testing::ModelHooks hooks;
    RunningService service(RunningService::base_settings(), true, {}, hooks.manager_options());
    for (const auto& e : kEndpoints) {
        if (!e.stream) continue;
        SCOPED_TRACE(e.name);
        // The model step fails after the prompt and a few tokens of the reply.
        hooks.fail_step_after(4);
        auto r = service.client().Post(e.path, request_body(e, json::array(), "Tell me a long story."), "application/json");
        // Switched off as soon as the answer is complete, before any assertion, so that the last
        // request of this test runs with a working model.
        hooks.fail_step_after(-1);
        ASSERT_TRUE(r);
        // The headers went out before the model step failed, so the failure can only be told
        // inside the stream.
        EXPECT_EQ(r->status, 200);
        const auto events = stream_payloads(r->body);
        // The sizes are unsigned: with fewer than two events, size() - 2 would wrap round to a
        // huge index.
        ASSERT_GE(events.size(), 2u) << r->body;
        EXPECT_EQ(events.back(), "[DONE]");
        const json& failure = events[events.size() - 2];
        if (e.path == "/v1/chat/completions") {
            EXPECT_EQ(failure["error"]["type"], "server_error") << failure.dump();
            EXPECT_NE(failure["error"]["message"].get<std::string>().find("llama_decode failed"), std::string::npos);
            for (const auto& ev : events) {  // no finish chunk: it did not finish
                if (ev.is_object() && ev.contains("choices")) {
                    // A client that saw "stop" or "length" here would take the broken text for a
                    // finished reply.
                    EXPECT_TRUE(ev["choices"][0]["finish_reason"].is_null());
                }
            }
        } else {
            // The native streams carry the error as a plain string, where the OpenAI stream has an
            // object with a type and a message.
            EXPECT_NE(failure["error"].get<std::string>().find("llama_decode failed"), std::string::npos) << failure.dump();
        }
    }
    auto r = service.client().Post("/api/generate", R"({"user_prompt": "Hi", "max_tokens": 3, "stream": true})",
                                   "application/json");
    EXPECT_EQ(r->body.find("\"error\""), std::string::npos) << "later streams are whole again: " << r->body;
}

TEST(KnowledgeQuery, StreamsItsSourcesFirstAndCarriesHistory) {
    RunningService service;
    service.app().rag_index().add_chunks("owls.txt", {"Owls hunt at night and see well in the dark."});
    // Written without the outer braces, so both requests share exactly the same members and differ
    // only in stream; their answers can then be compared.
    const std::string question = R"("user_prompt": "do owls hunt at night", "max_tokens": 8, "temperature": 0)";

    auto whole = service.client().Post("/api/rag/query", "{" + question + "}", "application/json");
    ASSERT_EQ(whole->status, 200);
    const json answer = json::parse(whole->body);

    auto streamed = service.client().Post("/api/rag/query", "{" + question + R"(, "stream": true})", "application/json");
    ASSERT_EQ(streamed->status, 200);
    EXPECT_EQ(streamed->get_header_value("Content-Type"), "text/event-stream");
    const auto events = stream_payloads(streamed->body);
    ASSERT_GE(events.size(), 2u);
    // First the sources, with the members and order of the whole answer, written as ASCII events.
    EXPECT_EQ(streamed->body.rfind("data: {\"rag_used\": true, \"context_chunks\": [{\"source\": \"owls.txt\", ", 0), 0u)
        << streamed->body;
    // Parsed objects compare by value and ignore the order of members, so the order is checked on
    // the raw body above and the values here.
    EXPECT_EQ(events[0]["rag_used"], answer["rag_used"]);
    EXPECT_EQ(events[0]["context_chunks"], answer["context_chunks"]);
    std::string text;
    // Starts after the sources and stops before [DONE]: of five events it joins those at 1, 2 and
    // 3. Writing i + 1 < size() avoids subtracting from an unsigned size.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) text += events[i]["token"].get<std::string>();
    EXPECT_EQ(text, answer["text"].get<std::string>()) << "the same greedy reply, piece by piece";
    EXPECT_EQ(events.back(), "[DONE]");

    // Without a hit the note streams the same way.
    auto r = service.client().Post("/api/rag/query", R"({"user_prompt": "submarine periscope", "max_tokens": 2, "stream": true})",
                                   "application/json");
    EXPECT_EQ(r->body.rfind(R"(data: {"rag_used": false, "context_chunks": [], "note": "No relevant chunks found."})", 0), 0u)
        << r->body;

    // The history reaches the model: thirty exchanges do not fit and are fitted.
    LogCapture log;
    // The log capture started after the earlier requests, so the single line expected below
    // belongs to this one.
    json body = {{"user_prompt", "and owls?"}, {"max_tokens", 4}, {"history", thirty_exchanges()}};
    r = service.client().Post("/api/rag/query", body.dump(), "application/json");
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(log.count("of 60 history messages to fit the context"), 1) << log.text();
}

TEST(OpenAI, CountsFinishReasonsAndOptions) {
    RunningService service;
    // Returns the body as a copy, since the response ends with the call. The checks are EXPECT
    // because a lambda that returns a value cannot use ASSERT.
    auto post = [&](const json& body) {
        auto r = service.client().Post("/v1/chat/completions", body.dump(), "application/json");
        EXPECT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        return r->body;
    };
    const json messages = json::array({{{"role", "user"}, {"content", "Write a poem about the sea."}}});
    const json cut = json::parse(post({{"messages", messages}, {"max_tokens", 6}, {"temperature", 0}}));
    const json& usage = cut["usage"];
    // Only a lower bound, as the exact count depends on the model's tokenizer and template. With
    // 20 prompt tokens, say, the total below would have to be 26.
    EXPECT_GT(usage["prompt_tokens"].get<int>(), 5);
    EXPECT_EQ(usage["completion_tokens"], 6);
    EXPECT_EQ(usage["total_tokens"], usage["prompt_tokens"].get<int>() + 6);
    EXPECT_EQ(cut["choices"][0]["finish_reason"], "length") << "cut by max_tokens";
    // This greedy reply of six tokens is the reference for the streamed, stopped and top_p replies
    // below.
    const std::string text = cut["choices"][0]["message"]["content"];
    // The stop text is taken from position 2, which needs at least three characters to yield one.
    ASSERT_GE(text.size(), 3u);

    // The same request streamed, with the usage chunk: role first, the same pieces, the same counts.
    const auto events = stream_payloads(post({{"messages", messages}, {"max_tokens", 6}, {"temperature", 0}, {"stream", true},
                                              {"stream_options", {{"include_usage", true}}}}));
    // The least possible is role, finish, usage and [DONE]. Counted from the end, the finish chunk
    // is third to last and the usage chunk second to last, however many pieces come before them.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0]["choices"][0]["delta"], (json{{"role", "assistant"}, {"content", ""}}));
    const json& finish = events[events.size() - 3];
    EXPECT_EQ(finish["choices"][0]["finish_reason"], "length");
    const json& last = events[events.size() - 2];
    EXPECT_EQ(last["choices"], json::array());
    EXPECT_EQ(last["usage"], usage);
    std::string joined;
    // Leaves out the role chunk and the last three events: of ten events it joins those at 1 to 6.
    for (std::size_t i = 1; i + 3 < events.size(); ++i) joined += events[i]["choices"][0]["delta"]["content"].get<std::string>();
    EXPECT_EQ(joined, text);
    // Without include_usage there is no usage chunk.
    const auto plain = stream_payloads(post({{"messages", messages}, {"max_tokens", 6}, {"temperature", 0}, {"stream", true}}));
    // Without the usage chunk, the event before [DONE] is the finish chunk.
    EXPECT_FALSE(plain[plain.size() - 2].contains("usage"));

    // A stop text ends the reply before it, with finish_reason "stop"; a list works the same.
    for (const json& stop : {json(text.substr(2, 1)), json::array({"\u00a7never", text.substr(2, 1)})}) {
        const json stopped = json::parse(post({{"messages", messages}, {"max_tokens", 6}, {"temperature", 0}, {"stop", stop}}));
        // The expected cut is at the first occurrence, which may come before position 2: "hello"
        // would be cut at "l" to "he", but "eve" at "e" to nothing.
        EXPECT_EQ(stopped["choices"][0]["message"]["content"], text.substr(0, text.find(text.substr(2, 1)))) << stop.dump();
        EXPECT_EQ(stopped["choices"][0]["finish_reason"], "stop");
    }

    // The same seed gives the same sampled reply; a tiny top_p leaves only the likeliest token.
    const json seeded = {{"messages", messages}, {"max_tokens", 8}, {"temperature", 1.0}, {"seed", 42}};
    EXPECT_EQ(json::parse(post(seeded))["choices"][0]["message"]["content"],
              json::parse(post(seeded))["choices"][0]["message"]["content"]);
    const json nucleus = json::parse(post({{"messages", messages}, {"max_tokens", 6}, {"temperature", 1.5}, {"top_p", 1e-9}}));
    // Temperature 1.5 would normally vary the reply, so equality with the greedy text shows that
    // top_p took effect.
    EXPECT_EQ(nucleus["choices"][0]["message"]["content"], text);

    // The new fields are checked like the others.
    for (const char* bad : {R"({"messages": [], "stop": 3})", R"({"messages": [], "stop": ["a", 1]})",
                            R"({"messages": [], "top_p": "high"})", R"({"messages": [], "seed": 1.5})",
                            R"({"messages": [], "stream_options": true})"})
        EXPECT_EQ(service.client().Post("/v1/chat/completions", bad, "application/json")->status, 422) << bad;
}
