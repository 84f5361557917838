/*
 * Calls the prompt building and message folding functions directly, then drives a running service
 * over HTTP for knowledge base queries, status and the OpenAI-compatible routes. The HTTP tests
 * start services of their own with the switches they need. A model is loaded by the first
 * generation, not at start, so the order of requests inside a test matters: status read before a
 * reply differs from status read after it. The knowledge base is also looked at from outside,
 * through get_rag_dir(), to see whether it exists or to fill it. Replies are often checked as raw
 * text too, because plain json sorts its keys and loses the order in which members were sent.
 */
#include "brightwick/llm/engine.h"
#include "brightwick/rag/ingest.h"
#include "brightwick/server/routes.h"
#include "brightwick/utils/paths.h"
#include "service_fixture.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using quillon::testing::RunningService;
using brightwick::llm::Message;

namespace {

// Sends one JSON body through a new client and returns the parsed reply. A wrong status is
// recorded but does not stop the test, and the body is still parsed and returned; without any
// reply the result is a null json. A body that is not JSON makes parse throw, which ends the
// calling test.
json post(RunningService& s, const std::string& path, const std::string& body, int expected_status = 200) {
    auto r = s.client().Post(path, body, "application/json");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, expected_status) << path << " " << body << " -> " << r->body;
    return json::parse(r->body);
}

// Starts from the fixture's settings and changes just the two switches these tests vary; the
// OpenAI routes stay on unless the second argument turns them off.
brightwick::config::Settings settings_with(bool rag, bool openai = true) {
    auto s = RunningService::base_settings();
    s.rag_enabled = rag;
    s.openai_compat_enabled = openai;
    return s;
}

// Stores two small documents through an index of its own, as the window's clear button or an
// earlier run would have; the service's index loads what this one saved.
void seed_knowledge_base() {
    // The index is a local object, so it is gone when the function returns, before the caller
    // sends its next request.
    brightwick::rag::RAGIndex index(brightwick::paths::get_rag_dir());
    index.add_chunks("owls.txt", {"Owls hunt at night and see well in the dark."});
    index.add_chunks("tea.md", {"Green tea is steeped in water below boiling."});
}

}  // namespace

// Retrieved text has two possible places. Without history it joins the system prompt; with history
// it goes in front of the newest question, and the system prompt and the earlier turns stay as
// they were.
TEST(AugmentedPrompt, ContextGoesIntoTheNewestMessageWhenThereIsHistory) {
    const std::vector<brightwick::rag::RetrievalHit> hits = {{"a.txt", "Alpha", 0.9}};
    brightwick::llm::GenerationRequest alone{"Be brief.", "What is alpha?", {}, {}, {}, true};
    brightwick::server::add_context(alone, hits);
    // The expected value comes from the function itself, since only the place matters here; its
    // exact text is pinned in the next test.
    EXPECT_EQ(alone.system_prompt, brightwick::server::augmented_system_prompt("Be brief.", hits));
    EXPECT_EQ(alone.user_prompt, "What is alpha?");

    const std::vector<brightwick::llm::Message> history = {{"user", "Hi"}, {"assistant", "Hello!"}};
    brightwick::llm::GenerationRequest later{"Be brief.", "What is alpha?", history, {}, {}, true};
    brightwick::server::add_context(later, hits);
    EXPECT_EQ(later.system_prompt, "Be brief.");
    // The context block comes first and the question last, with a blank line between them.
    EXPECT_EQ(later.user_prompt, "Use the following context to answer the user:\n\n[Source: a.txt]\nAlpha\n\nWhat is alpha?");
    ASSERT_EQ(later.history.size(), 2u);
    EXPECT_EQ(later.history[0].content, "Hi") << "earlier messages keep their plain text";
}

// Fixes the exact text the model is given: one header line, then for each hit its source label and
// text, with blank lines as separators and no trailing newline. The score is not shown to the
// model.
TEST(AugmentedPrompt, ByteForByte) {
    const std::vector<brightwick::rag::RetrievalHit> hits = {{"a.txt", "Alpha", 0.9}, {"b.pdf", "Beta", 0.5}};
    EXPECT_EQ(brightwick::server::augmented_system_prompt("Be brief.", hits),
              "Be brief.\n\nUse the following context to answer the user:\n\n[Source: a.txt]\nAlpha\n\n[Source: b.pdf]\nBeta");
    // An empty system prompt adds no separator, so the block starts at position 0. Calling rfind
    // with position 0 looks at the start of the string only, which makes it a prefix test.
    EXPECT_EQ(brightwick::server::augmented_system_prompt("", hits).rfind("Use the following context to answer the user:\n\n[Source: a.txt]", 0), 0u);
    // A single space is not an empty prompt: it is kept as it is and followed by the separator.
    EXPECT_EQ(brightwick::server::augmented_system_prompt(" ", {{"c", "x", 1.0}}),
              " \n\nUse the following context to answer the user:\n\n[Source: c]\nx");
}

// Folding turns a chat message list into a system prompt, a history and one user prompt. The
// newest user message becomes the prompt and leaves the history, except when an answer or a tool
// result follows it.
TEST(FoldMessages, Table) {
    struct Case {
        const char* name;
        ordered messages;
        std::string system_prompt;
        std::vector<Message> history;
        std::string user_prompt;
    };
    // Both values are strings, so these pairs build an object. A list of such objects in a row
    // below becomes a JSON array, as a request's messages would be.
    auto msg = [](const char* role, const char* content) { return ordered{{"role", role}, {"content", content}}; };
    const Case cases[] = {
        {"last system wins", {msg("system", "A"), msg("system", "B"), msg("user", "Q")}, "B", {}, "Q"},
        {"earlier turns become history", {msg("user", "Q1"), msg("assistant", "A1"), msg("user", "Q2")}, "", {{"user", "Q1"}, {"assistant", "A1"}}, "Q2"},
        {"a trailing answer keeps the question", {msg("user", "Q1"), msg("assistant", "A1")}, "", {{"user", "Q1"}, {"assistant", "A1"}}, "Q1"},
        {"empty", ordered::array(), "", {}, ""},
        {"other roles dropped", {msg("developer", "D"), msg("user", "Q"), msg("function", "F")}, "", {}, "Q"},
        {"tool results end the conversation as it stands",
         {msg("user", "Q"),
          ordered{{"role", "assistant"}, {"content", nullptr},
                  {"tool_calls", {{{"id", "c1"}, {"type", "function"},
                                   {"function", {{"name", "f"}, {"arguments", "{}"}}}}}}},
          ordered{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "R"}}},
         "",
         {{"user", "Q"},
          {"assistant", "", {}, "", {{"c1", "f", "{}"}}},
          {"tool", "R", {}, "", {}, "c1"}},
         ""},
        {"roles are exact", {msg("User", "Q"), msg("System", "S"), msg("assistant", "A")}, "", {{"assistant", "A"}}, ""},
    };
    for (const auto& c : cases) {
        const auto folded = brightwick::server::fold_messages(c.messages);
        EXPECT_EQ(folded.system_prompt, c.system_prompt) << c.name;
        // Whole messages are compared, so in the tool row the call's id, name and arguments and
        // the result's tool_call_id must survive the folding too.
        EXPECT_EQ(folded.history, c.history) << c.name;
        EXPECT_EQ(folded.user_prompt, c.user_prompt) << c.name;
        // The expected flag is derived from the row. It is false only where the history ends with
        // a tool result. A trailing assistant message still gives true: for Q1, A1 the history
        // keeps both turns and Q1 is also the user prompt.
        EXPECT_EQ(folded.ends_with_user, c.history.empty() || c.history.back().role != "tool") << c.name;
    }
}

// With the switch off a query is a plain generation: there is text, no hits, and no note to
// explain their absence. Even the knowledge base folder must not appear.
TEST(KnowledgeQuery, DisabledAnswersWithoutTouchingTheIndex) {
    RunningService service(settings_with(false));
    const json r = post(service, "/api/rag/query", R"({"user_prompt": "owls?", "max_tokens": 4})");
    EXPECT_TRUE(r["text"].is_string());
    EXPECT_EQ(r["rag_used"], false);
    EXPECT_EQ(r["context_chunks"], json::array());
    EXPECT_FALSE(r.contains("note"));
    EXPECT_FALSE(fs::exists(brightwick::paths::get_rag_dir()));

    auto status = service.client().Get("/api/status");
    // Compares raw text rather than parsed JSON. With the member present, both searches meet at
    // one offset only if its value is an empty object written without spaces.
    EXPECT_EQ(status->body.find("\"rag_stats\":{}"), status->body.find("\"rag_stats\"")) << status->body;
    // Asking for the status must not create the folder either.
    EXPECT_FALSE(fs::exists(brightwick::paths::get_rag_dir()));
}

// Takes one service through the three outcomes in order: an empty store, a store without a match,
// and a match. The notes tell the first two apart, and a match carries no note.
TEST(KnowledgeQuery, EmptyNoHitsAndHits) {
    RunningService service(settings_with(true));
    json r = post(service, "/api/rag/query", R"({"user_prompt": "owls?", "max_tokens": 4})");
    EXPECT_EQ(r["note"], "No documents in knowledge base.");
    EXPECT_EQ(r["rag_used"], false);
    EXPECT_TRUE(fs::exists(brightwick::paths::get_rag_dir() / "rag_meta.db")) << "the first query creates the database";

    // Stored through the service's own index, as an upload would.
    service.app().rag_index().add_chunks("owls.txt", {"Owls hunt at night and see well in the dark."});
    // This text shares no word with the owl question further down, so that question must return
    // exactly one chunk, while a query that names both subjects returns two.
    service.app().rag_index().add_chunks("tea.md", {"Green tea is steeped in water below boiling."});

    r = post(service, "/api/rag/query", R"({"user_prompt": "submarine periscope", "max_tokens": 4})");
    EXPECT_EQ(r["note"], "No relevant chunks found.");
    // The words match here, but a count of 0 allows no hits, and the reply is the same as when
    // nothing matches.
    r = post(service, "/api/rag/query", R"({"user_prompt": "owls at night", "max_tokens": 4, "top_k": 0})");
    EXPECT_EQ(r["note"], "No relevant chunks found.");
    EXPECT_EQ(r["context_chunks"], json::array());

    // The reply is kept as text because the order of members is checked below. Parsed into json,
    // "context_chunks" would sort before "rag_used" and "text" whatever the service sent.
    auto raw = service.client().Post("/api/rag/query", R"({"user_prompt": "do owls hunt at night", "max_tokens": 4})", "application/json");
    r = json::parse(raw->body);
    EXPECT_EQ(r["rag_used"], true);
    EXPECT_FALSE(r.contains("note"));
    ASSERT_EQ(r["context_chunks"].size(), 1u);
    EXPECT_EQ(r["context_chunks"][0]["source"], "owls.txt");
    EXPECT_EQ(r["context_chunks"][0]["text"], "Owls hunt at night and see well in the dark.");
    EXPECT_GT(r["context_chunks"][0]["score"].get<double>(), 0.0);
    EXPECT_LE(r["context_chunks"][0]["score"].get<double>(), 1.0);
    // Members in their declared order.
    EXPECT_LT(raw->body.find("\"text\""), raw->body.find("\"rag_used\""));
    EXPECT_LT(raw->body.find("\"rag_used\""), raw->body.find("\"context_chunks\""));
    EXPECT_LT(raw->body.find("\"source\""), raw->body.find("\"score\""));

    // Counts beyond int's range are clamped, not wrapped: 2^32 + 1 would otherwise become 1 and
    // 2^32 would become 0 (no hits at all).
    for (const char* top_k : {"4294967296", "4294967297", "9223372036854775807", "18446744073709551615"}) {
        // The last two values are 2^63 - 1 and 2^64 - 1. Cut to 32 bits both would read as -1 and
        // find nothing, so two hits show that they were clamped as well. max_tokens is out of
        // int's range in the same request.
        r = post(service, "/api/rag/query",
                 std::string(R"({"user_prompt": "owls hunt, green tea steeped", "max_tokens": 4294967297, "top_k": )") + top_k + "}");
        EXPECT_EQ(r["context_chunks"].size(), 2u) << top_k;
    }
    // -4294967295 is -(2^32 - 1); cut to 32 bits it would become 1 and return a hit.
    r = post(service, "/api/rag/query", R"({"user_prompt": "owls hunt", "max_tokens": 4, "top_k": -4294967295})");
    EXPECT_EQ(r["note"], "No relevant chunks found.") << "a hugely negative count is still negative";

    const json status = json::parse(service.client().Get("/api/status")->body);
    EXPECT_EQ(status["rag_stats"], (json{{"total_chunks", 2}, {"total_docs", 2}}));
    EXPECT_EQ(status["model_loaded"], true);
}

// A missing model gives the same 503 whether the knowledge base is off, empty, without a match or
// with one, so no branch may answer before the model is asked for.
TEST(KnowledgeQuery, WithoutAModelEveryBranchIs503) {
    {
        // The inner scope ends this service before the next one starts.
        RunningService disabled(settings_with(false), /*with_model=*/false);
        EXPECT_EQ(post(disabled, "/api/rag/query", R"({"user_prompt": "x"})", 503), (json{{"detail", "Model file missing."}}));
    }
    RunningService service(settings_with(true), /*with_model=*/false);
    // Sent before seeding, so this request meets the empty store.
    EXPECT_EQ(post(service, "/api/rag/query", R"({"user_prompt": "owls"})", 503), (json{{"detail", "Model file missing."}}));
    seed_knowledge_base();
    // After seeding, the first body matches neither document and the second matches the owl text.
    for (const char* body : {R"({"user_prompt": "submarine"})", R"({"user_prompt": "owls at night"})"})
        EXPECT_EQ(post(service, "/api/rag/query", body, 503), (json{{"detail", "Model file missing."}})) << body;

    auto raw = service.client().Get("/api/status");
    // A prefix test on the raw body pins the order of the first members and the null path. It
    // stops at the opening brace, so the counts inside are left open.
    EXPECT_EQ(raw->body.rfind("{\"model_loaded\":false,\"model_path\":null,\"rag_enabled\":true,\"rag_stats\":{", 0), 0u) << raw->body;
}

// Follows the status through a model's life: not loaded, loaded by a generation, unloaded. The
// list of members stays the same; a value that is not known yet is null rather than left out.
TEST(Status, ReportsModelPathSwitchesAndDevice) {
    RunningService service(settings_with(false, false));
    // Parses into ordered_json, which keeps the order on the wire. Plain json would return the
    // keys sorted, and the comparison with the expected list would fail.
    const auto members = [&] {
        const ordered status = ordered::parse(service.client().Get("/api/status")->body);
        std::vector<std::string> keys;
        for (const auto& [key, value] : status.items()) keys.push_back(key);
        return keys;
    };
    json s = json::parse(service.client().Get("/api/status")->body);
    EXPECT_EQ(s["model_loaded"], false);
    // The path is reported as soon as the model file is there, even though nothing is loaded yet.
    EXPECT_EQ(s["model_path"], (service.data().path() / "Quillon" / "models" / "llm.gguf").string());
    EXPECT_EQ(s["rag_enabled"], false);
    EXPECT_EQ(s["rag_stats"], json::object());
    EXPECT_EQ(s["openai_compat_enabled"], false);
    EXPECT_EQ(s["device"], nullptr);  // no model loaded yet
    EXPECT_EQ(s["thinking"], nullptr);
    const std::vector<std::string> expected = {"model_loaded", "model_path", "rag_enabled", "rag_stats",
                                               "openai_compat_enabled", "device", "thinking"};
    EXPECT_EQ(members(), expected);

    // This build has no GPU back end: the model runs on the CPU.
    post(service, "/api/generate", R"({"user_prompt": "Hi", "max_tokens": 2})");
    s = json::parse(service.client().Get("/api/status")->body);
    EXPECT_EQ(s["model_loaded"], true);
    EXPECT_EQ(s["device"], "CPU");
    EXPECT_EQ(s["thinking"], false);  // the tiny model's template does not reason
    EXPECT_EQ(members(), expected);
    // Unloading takes the device back to null, so the value describes the loaded model and not the
    // machine.
    ASSERT_EQ(service.client().Post("/api/model/unload")->status, 200);
    EXPECT_EQ(json::parse(service.client().Get("/api/status")->body)["device"], nullptr);

    // The published description must follow the real reply: the same first and last member, and a
    // device that may be null, as it is whenever no model is loaded.
    const ordered doc = ordered::parse(service.client().Get("/openapi.json")->body);
    const ordered properties =
        doc["paths"]["/api/status"]["get"]["responses"]["200"]["content"]["application/json"]["schema"]["properties"];
    ASSERT_FALSE(properties.empty());
    EXPECT_EQ(properties.items().begin().key(), "model_loaded");
    EXPECT_EQ((--properties.end()).key(), "thinking");
    EXPECT_EQ(properties["device"]["type"], "string");
    EXPECT_EQ(properties["device"]["nullable"], true);
}

// A model that fails to load on the GPU is loaded on the CPU (forced here: this build has no GPU,
// the engine stands one in that fails), and the request that loaded it still gets its reply.
TEST(Status, AFailedGpuLoadStillAnswersFromTheCpu) {
    // Must be declared before the service, whose models use these hooks. Locals are destroyed in
    // reverse order, so the hooks outlive the service.
    quillon::testing::ModelHooks hooks;
    hooks.fail_gpu_load(true);
    quillon::testing::LogCapture log;
    RunningService service(settings_with(false), true, {}, hooks.manager_options());
    const json reply = post(service, "/api/generate", R"({"user_prompt": "Hi", "max_tokens": 4, "temperature": 0})");
    EXPECT_TRUE(reply["text"].is_string());
    EXPECT_EQ(json::parse(service.client().Get("/api/status")->body)["device"], "CPU");
    // A count of exactly 1 shows that the GPU was tried once for this request; the line after it
    // shows that the fallback was logged once too.
    EXPECT_EQ(log.count("[WARNING] brightwick.llm.engine: Loading llm.gguf on GPU device"), 1) << log.text();
    EXPECT_EQ(log.count("llm.gguf runs on the CPU (the GPU device failed)"), 1) << log.text();
}

// Checks the model list and an answer sent whole, then the defaults and the refusals of the
// request body.
TEST(OpenAI, ModelsAndWholeCompletion) {
    RunningService service;
    auto models = json::parse(service.client().Get("/v1/models")->body);
    EXPECT_EQ(models["object"], "list");
    ASSERT_EQ(models["data"].size(), 1u);
    // The id is the model file's name without its extension.
    EXPECT_EQ(models["data"][0]["id"], "llm");  // models/llm.gguf
    EXPECT_EQ(models["data"][0]["owned_by"], "brightwick");
    EXPECT_TRUE(models["data"][0]["created"].is_number_integer());

    const std::string body = R"({"model": "gpt-4o", "max_tokens": 6, "temperature": 0,
        "messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}]})";
    auto raw = service.client().Post("/v1/chat/completions", body, "application/json");
    ASSERT_EQ(raw->status, 200) << raw->body;
    const json c = json::parse(raw->body);
    EXPECT_EQ(c["object"], "chat.completion");
    // The reply repeats the name the client asked for, although the list above holds only "llm";
    // an unknown name is not an error.
    EXPECT_EQ(c["model"], "gpt-4o");
    // The id is built from the creation time in whole seconds: created 1000 gives "chatcmpl-1000".
    // It is therefore not unique, as the loop below relies on.
    EXPECT_EQ(c["id"], "chatcmpl-" + std::to_string(c["created"].get<std::int64_t>()));
    EXPECT_EQ(c["choices"][0]["message"]["role"], "assistant");
    EXPECT_TRUE(c["choices"][0]["message"]["content"].is_string());
    // Both endings are allowed, because the model may stop by itself before the 6 tokens are used
    // up.
    EXPECT_TRUE(c["choices"][0]["finish_reason"] == "stop" || c["choices"][0]["finish_reason"] == "length");
    const json& usage = c["usage"];
    EXPECT_GT(usage["prompt_tokens"].get<int>(), 0);
    EXPECT_LE(usage["completion_tokens"].get<int>(), 6);
    EXPECT_EQ(usage["total_tokens"], usage["prompt_tokens"].get<int>() + usage["completion_tokens"].get<int>());
    EXPECT_LT(raw->body.find("\"prompt_tokens\""), raw->body.find("\"completion_tokens\""));
    EXPECT_EQ(raw->body.find("{\"id\":\"chatcmpl-"), 0u) << "members in declared order: " << raw->body;

    // Without the field the model is "local"; two answers in the same second share the id.
    bool same_second = false;
    // Two requests can fall on either side of a change of second, so the pair is tried up to 5
    // times. The ids are compared only when the times are equal.
    for (int attempt = 0; attempt < 5 && !same_second; ++attempt) {
        // An empty messages array is accepted with 200; a body without the member, the last of the
        // bad ones below, is refused with 422.
        const json a = post(service, "/v1/chat/completions", R"({"messages": [], "max_tokens": 1})");
        const json b = post(service, "/v1/chat/completions", R"({"messages": [], "max_tokens": 1})");
        EXPECT_EQ(a["model"], "local");
        same_second = a["created"] == b["created"];
        if (same_second) {
            EXPECT_EQ(a["id"], b["id"]);
        }
    }
    EXPECT_TRUE(same_second) << "no two quick answers fell into the same second";

    // The body check reaches into the messages.
    for (const char* bad : {R"({"messages": [{"role": "user"}]})", R"({"messages": [{"role": "user", "content": null}]})",
                            R"({"messages": [{"role": "user", "content": [{"type": "text", "text": "hi"}]}]})", R"({})"})
        EXPECT_EQ(service.client().Post("/v1/chat/completions", bad, "application/json")->status, 422) << bad;
}

// Reads the whole event stream as one body and checks it chunk by chunk: the role first, then the
// pieces of text, then the reason for the end, then the [DONE] mark.
TEST(OpenAI, StreamedChunksEndWithStopAndDone) {
    RunningService service;
    auto raw = service.client().Post(
        "/v1/chat/completions",
        R"({"model": "m", "stream": true, "max_tokens": 16, "temperature": 0, "messages": [{"role": "user", "content": "Tell me"}]})",
        "application/json");
    ASSERT_EQ(raw->status, 200);
    EXPECT_EQ(raw->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(raw->get_header_value("Cache-Control"), "no-cache");
    EXPECT_EQ(raw->get_header_value("X-Accel-Buffering"), "no");
    const std::string& body = raw->body;
    // 14 is the length of the closing event: 6 characters of "data: ", 6 of "[DONE]" and 2
    // newlines. The size is checked first because the subtraction below would wrap on a shorter
    // body.
    ASSERT_GE(body.size(), 14u);
    EXPECT_EQ(body.substr(body.size() - 14), "data: [DONE]\n\n");

    std::vector<std::string> events;
    // Events are separated by a blank line. Moving 2 past each separator ends the loop exactly at
    // the end of the body; text left without a separator fails the test.
    for (std::size_t pos = 0; pos < body.size();) {
        const std::size_t end = body.find("\n\n", pos);
        ASSERT_NE(end, std::string::npos);
        events.push_back(body.substr(pos, end - pos));
        pos = end + 2;
    }
    // Four is the least possible with any text: role, one piece, finish reason and [DONE]. It also
    // keeps the index arithmetic below in range.
    ASSERT_GE(events.size(), 4u);
    // Skips the 6 characters of "data: " to reach the JSON. The id and time read here are then
    // expected in the later chunks, so one stream keeps one identity.
    const json first = json::parse(events[0].substr(6));
    const std::string id = first["id"];
    const std::int64_t created = first["created"];
    // The first chunk names the role, as OpenAI's does.
    EXPECT_EQ(events[0], "data: {\"id\": \"" + id + "\", \"object\": \"chat.completion.chunk\", \"created\": " +
                             std::to_string(created) +
                             ", \"model\": \"m\", \"choices\": [{\"index\": 0, \"delta\": {\"role\": \"assistant\", "
                             "\"content\": \"\"}, \"finish_reason\": null}]}");
    std::string joined;
    // Leaves out the role chunk at the front and the last two events. With 5 events the loop
    // visits 1 and 2.
    for (std::size_t i = 1; i + 2 < events.size(); ++i) {
        const std::string prefix = "data: {\"id\": \"" + id + "\", \"object\": \"chat.completion.chunk\", \"created\": " +
                                   std::to_string(created) + ", \"model\": \"m\", \"choices\": [{\"index\": 0, \"delta\": {\"content\": \"";
        ASSERT_EQ(events[i].rfind(prefix, 0), 0u) << events[i];
        // 28 is the length of the expected ending. Together with the prefix it fixes everything in
        // the chunk but the text itself, including the spaces after colons and commas, which the
        // whole answer does not have.
        EXPECT_EQ(events[i].substr(events[i].size() - 28), "\"}, \"finish_reason\": null}]}");
        // Bytes outside printable ASCII must arrive as JSON escapes, so a character can't be split
        // between chunks and a raw newline can't break an event.
        for (unsigned char ch : events[i]) ASSERT_TRUE(ch >= 0x20 && ch <= 0x7E) << events[i];
        joined += json::parse(events[i].substr(6))["choices"][0]["delta"]["content"].get<std::string>();
    }
    // Asks the same question without streaming. Temperature 0 makes the two replies comparable, so
    // the joined pieces must equal the whole text.
    const json whole = post(service, "/v1/chat/completions",
                            R"({"max_tokens": 16, "temperature": 0, "messages": [{"role": "user", "content": "Tell me"}]})");
    EXPECT_EQ(whole["choices"][0]["message"]["content"].get<std::string>(), joined);
    // The last chunk ends the reply the way the whole answer did ("length" when max_tokens cut it).
    EXPECT_EQ(events[events.size() - 2],
              "data: {\"id\": \"" + id + "\", \"object\": \"chat.completion.chunk\", \"created\": " + std::to_string(created) +
                  ", \"model\": \"m\", \"choices\": [{\"index\": 0, \"delta\": {}, \"finish_reason\": \"" +
                  whole["choices"][0]["finish_reason"].get<std::string>() + "\"}]}");
}

// Covers two switches: an API key, which guards the chat route but not the model list, and the
// OpenAI switch, which closes the whole /v1/ path.
TEST(OpenAI, AccessAndDisabledCatchAll) {
    auto keyed = RunningService::base_settings();
    keyed.brightwick_api_key = "k";
    {
        RunningService service(keyed);
        EXPECT_EQ(service.client().Get("/v1/models")->status, 200);
        auto r = service.client().Post("/v1/chat/completions", R"({"messages": []})", "application/json");
        EXPECT_EQ(r->status, 401);
    }
    // The key stays set, so the requests below also show which check comes first: without the key
    // the answer is the 404 of the disabled API, not a 401.
    keyed.openai_compat_enabled = false;
    RunningService service(keyed);
    const json disabled = {{"detail", "OpenAI-compatible API is disabled. Set OPENAI_COMPAT_ENABLED=true in .env"}};
    auto client = service.client();
    const httplib::Headers auth = {{"Authorization", "Bearer k"}};
    // The list is built before the loop starts, so the six requests have been sent by the time the
    // first reply is checked. They include paths and methods that have no OpenAI route, which must
    // get the same answer.
    for (const auto& r : {client.Get("/v1/models"), client.Get("/v1/models", auth),
                          client.Post("/v1/chat/completions", auth, R"({"messages": []})", "application/json"),
                          client.Put("/v1/anything/below", "x", "text/plain"), client.Delete("/v1/x"),
                          client.Patch("/v1/", "{}", "application/json")}) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
        EXPECT_EQ(json::parse(r->body), disabled);
    }
    const json doc = json::parse(client.Get("/openapi.json")->body);
    // A disabled API is also left out of the published description. rfind with position 0 returns
    // npos when the path does not start with "/v1/".
    for (const auto& [path, ops] : doc["paths"].items()) EXPECT_EQ(path.rfind("/v1/", 0), std::string::npos) << path;
}
