/*
 * Starts whole services inside the test process and talks to them over HTTP as a client would,
 * checking status codes, headers and exact bodies. A test builds its settings, hands them to a
 * RunningService, opens a client on it and sends requests; where the answer alone cannot prove an
 * effect, it looks at the service's model manager, its files or the captured log. A service built
 * without a key answers requests that carry no Authorization header, so only the access tests deal
 * with keys. Order matters in several tests: a log capture has to exist before the event it
 * counts, and a held generation lock has to be released before a stream can end.
 */
#include "brightwick/core/version.h"
#include "brightwick/llm/generation_lock.h"
#include "brightwick/models/models.h"
#include "brightwick/server/routes.h"
#include "service_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using json = nlohmann::json;
using quillon::testing::LogCapture;
using quillon::testing::RunningService;

namespace {

// Only a service built from these settings refuses requests without the key; plain base_settings()
// leaves the API routes open.
brightwick::config::Settings with_key(const std::string& key) {
    auto s = RunningService::base_settings();
    s.brightwick_api_key = key;
    return s;
}

// The request must have produced a response, since the result is dereferenced unchecked. A body
// that is not JSON makes parse throw, which fails the test.
json body_of(const httplib::Result& r) { return json::parse(r->body); }

// The events of a native token stream, checked for their exact framing.
std::vector<std::string> split_events(const std::string& body) {
    // Each event ends with an empty line, which is cut off: "ab\n\ncd\n\n" gives "ab" (0 to 2),
    // then "cd" (4 to 6), and the position reaches the size, 8. An empty body gives no events.
    std::vector<std::string> events;
    std::size_t pos = 0;
    while (pos < body.size()) {
        const std::size_t end = body.find("\n\n", pos);
        EXPECT_NE(end, std::string::npos) << "unterminated event";
        // EXPECT_NE only records the failure, and an ASSERT cannot be used in a function that
        // returns a value, so the loop has to be left by hand. Going on would set pos to npos + 2,
        // which wraps to 1, and the same text would be scanned forever.
        if (end == std::string::npos) break;
        events.push_back(body.substr(pos, end - pos));
        pos = end + 2;
    }
    return events;
}

}  // namespace

// Each service works in the data directory it was built with: its own model files and choice, its
// own knowledge base and its own model manager, with another service running beside it.
TEST(Service, TwoServicesInOneProcessKeepTheirOwnDataDirectories) {
    namespace fs = std::filesystem;
    RunningService first;
    // Built second, this one's data directory is also the environment's from now on.
    RunningService second(RunningService::base_settings(), true, [](const fs::path& data_dir) {
        // The second model file joins llm.gguf, which the model list further down still shows; it
        // is the written choice that makes tiny-b the one in use.
        fs::copy_file(quillon::testing::tiny_model_b_path(), data_dir / "models" / "tiny-b.gguf");
        brightwick::models::write_model_choice("tiny-b.gguf", data_dir);
    });
    auto a = first.client();
    auto b = second.client();

    // Both are asked only now that the second service exists: a service that looked its directory
    // up in the environment at each request would make the first one report the second's path.
    const json status_a = body_of(a.Get("/api/status")), status_b = body_of(b.Get("/api/status"));
    // Compared as paths, element by element, so the way separators are written in the JSON string
    // does not decide the result.
    EXPECT_EQ(fs::path(status_a["model_path"].get<std::string>()), first.data() / "Quillon" / "models" / "llm.gguf");
    EXPECT_EQ(fs::path(status_b["model_path"].get<std::string>()), second.data() / "Quillon" / "models" / "tiny-b.gguf");
    auto ids = [](httplib::Client& c) {
        std::vector<std::string> out;
        // Kept in a named value because the loop runs over a reference into it; before C++23,
        // looping over body_of(...)["data"] directly would read from a temporary already
        // destroyed.
        const json listed = body_of(c.Get("/v1/models"));
        for (const auto& m : listed["data"]) out.push_back(m["id"].get<std::string>());
        return out;
    };
    EXPECT_EQ(ids(a), (std::vector<std::string>{"llm"}));
    // The chosen model comes first, ahead of "llm", so the list is not simply in order of name.
    EXPECT_EQ(ids(b), (std::vector<std::string>{"tiny-b", "llm"}));

    // The document goes to the first service only; the second one's list must stay an empty array,
    // which rules out a shared knowledge base.
    httplib::UploadFormDataItems items = {{"file", "Owls hunt at night and see well in the dark.", "owls.txt", "text/plain"}};
    auto r = a.Post("/api/rag/ingest", items);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(body_of(a.Get("/api/rag/documents"))["documents"].size(), 1u);
    EXPECT_EQ(body_of(b.Get("/api/rag/documents"))["documents"], json::array());
    EXPECT_TRUE(fs::exists(first.data() / "Quillon" / "rag" / "rag_meta.db"));
    EXPECT_NE(&first.app().rag_index(), &second.app().rag_index());

    // A reply from each service brings both models into memory, so that unloading one below has
    // another model to leave in place.
    for (auto* c : {&a, &b}) {
        r = c->Post("/api/generate", R"({"user_prompt": "Hello", "max_tokens": 4, "temperature": 0})", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
    }
    EXPECT_TRUE(first.app().manager()->is_loaded());
    EXPECT_TRUE(second.app().manager()->is_loaded());
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma inside them would split the macro's arguments.
    EXPECT_EQ(body_of(a.Post("/api/model/unload", "", "application/json")), (json{{"status", "unloaded"}}));
    EXPECT_FALSE(first.app().manager()->is_loaded());
    EXPECT_TRUE(second.app().manager()->is_loaded()) << "unloading one service's model leaves the other's";
}

// POST /api/model/load answers at once and loads in the background; asked again during the load it
// joins that load, and once the model is in memory it says so. A reply then loads nothing itself.
TEST(Service, ModelLoadStartsTheLoadAndAnswersAtOnce) {
    // Declared before the service so that it sees each load from the start, and is destroyed after
    // it.
    LogCapture log;
    RunningService service;
    auto client = service.client();
    auto r = client.Post("/api/model/load", "", "application/json");
    ASSERT_TRUE(r);
    // "loading" and not "loaded": the answer must not wait for the model.
    EXPECT_EQ(body_of(r), (json{{"status", "loading"}}));
    r = client.Post("/api/model/load", "", "application/json");
    ASSERT_TRUE(r);
    // Both answers are right here, as the small model may finish loading between the two requests.
    EXPECT_TRUE(body_of(r)["status"] == "loading" || body_of(r)["status"] == "loaded") << r->body;
    // Waits up to 600 times 100 ms, about a minute. Running out of tries fails nothing by itself;
    // the "loaded" check that follows does.
    for (int i = 0; i < 600 && !body_of(client.Get("/api/status"))["model_loaded"].get<bool>(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(body_of(client.Post("/api/model/load", "", "application/json")), (json{{"status", "loaded"}}));
    r = client.Post("/api/generate", R"({"user_prompt": "Hello", "max_tokens": 4, "temperature": 0})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // Three load requests and one reply must share a single load. A second line would mean that a
    // request started its own instead of joining or reusing the first.
    EXPECT_EQ(log.count("Loading model from"), 1) << log.text();

    // Without a model file the refusal comes in the answer itself, not as a failure of a
    // background load. The detail is shorter than the one /api/generate gives.
    RunningService without_model(RunningService::base_settings(), /*with_model=*/false);
    r = without_model.client().Post("/api/model/load", "", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(body_of(r), (json{{"detail", "Model file missing."}}));
}

TEST(Service, HealthAnswersWithTheWallClock) {
    RunningService service;
    // Taken from the system clock, since the timestamp counts seconds from the epoch. The 5 second
    // tolerance covers the time the request takes.
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto r = service.client().Get("/api/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    const json b = body_of(r);
    EXPECT_EQ(b["status"], "ok");
    // An integer would pass the nearness check below, so the type is checked apart.
    ASSERT_TRUE(b["timestamp"].is_number_float());
    EXPECT_NEAR(b["timestamp"].get<double>(), before, 5.0);
    // Searched in the raw text because a parsed json object keeps its keys sorted and forgets the
    // order they were sent in. Position 1 is directly after the opening brace.
    EXPECT_EQ(r->body.find("\"status\""), 1u) << "status comes first: " << r->body;
}

TEST(Service, AccessCheckOnEveryApiRoute) {
    RunningService service(with_key("s3cret"));
    // No authorization value means that no header is sent; a null detail means that only the
    // status is compared.
    struct Case {
        const char* method;
        const char* path;
        std::optional<std::string> authorization;
        int status;
        const char* detail;
    };
    // The scheme's case does not matter, but a second space before the key does, and the right key
    // under another scheme is refused like a wrong one. The three documentation paths stay open
    // although a key is set.
    const Case cases[] = {
        {"GET", "/api/health", std::nullopt, 401, "Missing Authorization header"},
        {"GET", "/api/health", "Bearer s3cret", 200, nullptr},
        {"GET", "/api/health", "bearer s3cret", 200, nullptr},
        {"GET", "/api/health", "Bearer  s3cret", 401, "Invalid API key"},
        {"GET", "/api/health", "Basic s3cret", 401, "Invalid API key"},
        // (An empty header value never reaches the service: the HTTP layer drops it, so such a
        // request is refused as having no header. verify_api_key's own table covers the value "".)
        {"POST", "/api/generate", std::nullopt, 401, "Missing Authorization header"},
        {"POST", "/api/generate", "Bearer nope", 401, "Invalid API key"},
        {"POST", "/api/model/unload", std::nullopt, 401, "Missing Authorization header"},
        {"POST", "/api/model/unload", "Bearer s3cret", 200, nullptr},
        {"GET", "/docs", std::nullopt, 200, nullptr},
        {"GET", "/redoc", std::nullopt, 200, nullptr},
        {"GET", "/openapi.json", std::nullopt, 200, nullptr},
    };
    auto client = service.client();
    for (const auto& c : cases) {
        httplib::Headers headers;
        if (c.authorization) headers.emplace("Authorization", *c.authorization);
        // A body the check would refuse: a refused request must be refused before its body is read.
        auto r = std::string(c.method) == "GET" ? client.Get(c.path, headers)
                                                : client.Post(c.path, headers, "not json", "application/json");
        ASSERT_TRUE(r) << c.path;
        // A generate request let past the check would get 422 for this body, so 401 proves which
        // check runs first. Unload with the right key gives 200 despite the same body, so it does
        // not need one that parses.
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << c.authorization.value_or("<none>");
        if (c.detail) {
            EXPECT_EQ(body_of(r), (json{{"detail", c.detail}})) << c.path;
        }
    }
}

// GET / answers whoever opens the service's address, with or without an API key configured and
// without an Authorization header: a page for a browser, JSON for any other client, both naming the
// version and pointing to /docs.
TEST(Service, FrontPageAnswersWithoutTheAccessCheck) {
    for (const bool keyed : {false, true}) {
        RunningService service(keyed ? with_key("s3cret") : RunningService::base_settings());
        auto client = service.client();
        auto r = client.Get("/", httplib::Headers{{"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << keyed;
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
        // One address gives two different bodies, so caches have to be told to keep them apart by
        // the Accept header.
        EXPECT_EQ(r->get_header_value("Vary"), "Accept");
        EXPECT_NE(r->body.find("<a href=\"/docs\">"), std::string::npos) << r->body;
        EXPECT_NE(r->body.find(std::string("Quillon ") + brightwick::version()), std::string::npos) << r->body;

        for (const char* accept : {"", "application/json", "*/*"}) {
            httplib::Headers headers;
            if (*accept) headers.emplace("Accept", accept);
            r = client.Get("/", headers);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200) << accept;
            EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << accept;
            // Compared as text, so the order of the keys and the absence of spaces count as well.
            EXPECT_EQ(r->body, std::string(R"({"name":"Quillon","version":")") + brightwick::version() +
                                   R"(","docs":"/docs","redoc":"/redoc","openapi":"/openapi.json"})");
        }
        // Only the front page itself is open: the routes beside it keep their check.
        EXPECT_EQ(client.Get("/api/health")->status, keyed ? 401 : 200);
        // The wrong method gives 405 in both rounds, even with a key configured and no header
        // sent.
        EXPECT_EQ(client.Post("/", "", "application/json")->status, 405);
    }
}

TEST(Service, BodyCheckRefusesWith422NamingTheField) {
    RunningService service;
    struct Case {
        const char* body;
        const char* field;  // must appear in the detail
    };
    // Values are not converted: the string "0.5" is no temperature, and 1.5 is refused as
    // max_tokens, not rounded. The history [1] is a list, but its item is not an object. An object
    // item without a role does pass this check and fails later, in the generation, with 500.
    const Case cases[] = {
        {"not json", "JSON"},
        {"[1, 2]", "object"},
        {"{}", "user_prompt"},
        {R"({"user_prompt": 5})", "user_prompt"},
        {R"({"user_prompt": "hi", "temperature": "0.5"})", "temperature"},
        {R"({"user_prompt": "hi", "max_tokens": 1.5})", "max_tokens"},
        {R"({"user_prompt": "hi", "stream": "yes"})", "stream"},
        {R"({"user_prompt": "hi", "history": "none"})", "history"},
        {R"({"user_prompt": "hi", "history": [1]})", "history"},
        // JSON whose number no double can hold is refused like any other body that is not usable.
        {R"({"user_prompt": "hi", "temperature": 1e400})", "JSON"},
    };
    auto client = service.client();
    for (const auto& c : cases) {
        auto r = client.Post("/api/generate", c.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 422) << c.body;
        const json b = body_of(r);
        ASSERT_TRUE(b["detail"].is_string()) << r->body;
        // Only the name has to appear somewhere in the detail, which leaves the rest of the
        // wording free to change.
        EXPECT_NE(b["detail"].get<std::string>().find(c.field), std::string::npos) << b["detail"];
    }
}

TEST(Service, NotFoundMethodNotAllowedAndUnhandledErrors) {
    RunningService service;
    // A route whose handler always throws, added to this one service, gives an unhandled error on
    // demand.
    brightwick::server::Route boom;
    boom.methods = {"GET"};
    boom.path = "/test/boom";
    boom.access_check = false;
    boom.handler = [](brightwick::server::Context&) { throw std::logic_error("exploded on purpose"); };
    service.app().add_route(std::move(boom));

    LogCapture log;
    auto client = service.client();
    auto r = client.Get("/nowhere");
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(body_of(r), (json{{"detail", "Not Found"}}));
    // The path exists under another method, which gives 405 and names the allowed one, unlike the
    // unknown path above with its 404.
    r = client.Get("/api/generate");
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(body_of(r), (json{{"detail", "Method Not Allowed"}}));
    EXPECT_EQ(r->get_header_value("Allow"), "POST");
    // The exception's text goes to the log, once, while the client sees only the generic detail.
    r = client.Get("/test/boom");
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(body_of(r), (json{{"detail", "Internal Server Error"}}));
    EXPECT_EQ(log.count("exploded on purpose"), 1);
    // The service is still there.
    EXPECT_EQ(client.Get("/api/health")->status, 200);
}

TEST(Service, WholeGenerationAndUnload) {
    RunningService service;
    auto client = service.client();
    // "extra" and the "name" in the history item are fields the service does not know; they must
    // be ignored, not refused with 422.
    auto r = client.Post("/api/generate",
                         R"({"user_prompt": "Hello", "max_tokens": 8, "temperature": 0, "extra": "ignored",
                             "history": [{"role": "user", "content": "Hi"}, {"role": "assistant", "content": "Hey", "name": "x"}]})",
                         "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const json b = body_of(r);
    // Only the type is checked, as the words depend on the model file.
    ASSERT_TRUE(b["text"].is_string());
    // Nothing asked for a load beforehand, so the generate request loaded the model itself.
    EXPECT_TRUE(service.app().manager()->is_loaded());

    r = client.Post("/api/model/unload", "", "application/json");
    EXPECT_EQ(body_of(r), (json{{"status", "unloaded"}}));
    EXPECT_FALSE(service.app().manager()->is_loaded());
    r = client.Post("/api/model/unload", "", "application/json");
    EXPECT_EQ(body_of(r), (json{{"status", "unloaded"}})) << "the same answer without a loaded model";

    // A history item the model cannot use is a failure of the generation: the generic 500.
    r = client.Post("/api/generate", R"({"user_prompt": "Hello", "history": [{"content": "no role"}]})",
                    "application/json");
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(body_of(r), (json{{"detail", "Internal Server Error"}}));
}

TEST(Service, MissingModelGives503AndNotLoaded) {
    // Has to exist before the service: the error is logged while the service is being built, and
    // is counted before any request is sent.
    LogCapture log;
    RunningService service(RunningService::base_settings(), /*with_model=*/false);
    EXPECT_EQ(log.count("[ERROR] brightwick.server.app: Model missing: MODEL_NOT_FOUND"), 1);
    auto client = service.client();
    // The streaming request must be refused with 503 and JSON as well. That works only if the
    // model is looked for before the stream begins, since a status already sent as 200 cannot be
    // changed.
    for (const char* body : {R"({"user_prompt": "hi"})", R"({"user_prompt": "hi", "stream": true})"}) {
        auto r = client.Post("/api/generate", body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503) << body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(body_of(r), (json{{"detail", "Model file missing. See server logs."}}));
    }
    auto r = client.Post("/api/model/unload", "", "application/json");
    // Differs from the "unloaded" that a service with a model file answers even when nothing is in
    // memory.
    EXPECT_EQ(body_of(r), (json{{"status", "not_loaded"}}));
}

TEST(Service, StreamedGenerationEndToEnd) {
    RunningService service;
    auto client = service.client();
    // Temperature 0 makes the choice of tokens greedy, so the whole reply requested at the end can
    // be compared with the joined stream.
    const std::string request = R"({"user_prompt": "Tell me a story", "max_tokens": 24, "temperature": 0, "stream": true})";
    auto r = client.Post("/api/generate", request, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");
    // Asks a reverse proxy that honours it to pass events on as they come, not collect them.
    EXPECT_EQ(r->get_header_value("X-Accel-Buffering"), "no");

    const auto events = split_events(r->body);
    // At least one token event and the closing [DONE].
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), "data: [DONE]");
    std::string joined;
    // Stops before the last event, as [DONE] is not JSON.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const std::string& e = events[i];
        // rfind with position 0 looks only at the start of the string, so this is a prefix check,
        // spaces included.
        ASSERT_EQ(e.rfind("data: {\"token\": \"", 0), 0u) << e;
        EXPECT_EQ(e.find('\n'), std::string::npos);
        for (unsigned char ch : e) EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E) << "non-ASCII byte in " << e;
        // Skips the 6 characters of "data: ".
        const json payload = json::parse(e.substr(6));
        ASSERT_EQ(payload.size(), 1u);
        ASSERT_FALSE(payload["token"].get<std::string>().empty());
        joined += payload["token"].get<std::string>();
    }
    // The same greedy request, whole, gives the same text.
    auto whole = client.Post("/api/generate", R"({"user_prompt": "Tell me a story", "max_tokens": 24, "temperature": 0})",
                             "application/json");
    EXPECT_EQ(body_of(whole)["text"].get<std::string>(), joined);
}

TEST(Service, StreamWaitingForTheLockHasItsHeadersWhileHealthAnswers) {
    RunningService service;
    auto guard = brightwick::llm::_get_lock().acquire();  // another generation holds the model

    // The flag is atomic because this thread reads it while the request may still be running. The
    // body needs no such care: it is read only after streaming.get() has returned.
    std::promise<void> headers_seen;
    std::atomic<bool> body_started{false};
    std::string body;
    // Runs on its own thread because send returns only when the stream has ended, which cannot
    // happen while this test holds the lock.
    auto streaming = std::async(std::launch::async, [&] {
        auto client = service.client();
        httplib::Request req;
        req.method = "POST";
        req.path = "/api/generate";
        req.body = R"({"user_prompt": "hi", "max_tokens": 4, "stream": true})";
        req.set_header("Content-Type", "application/json");
        // Called when the status and headers have arrived and before the body is read, so the
        // promise is fulfilled while the stream is still waiting. Returning true lets the request
        // go on.
        req.response_handler = [&](const httplib::Response& res) {
            EXPECT_EQ(res.status, 200);
            headers_seen.set_value();
            return true;
        };
        req.content_receiver = [&](const char* data, std::size_t len, std::uint64_t, std::uint64_t) {
            body_started = true;
            body.append(data, len);
            return true;
        };
        httplib::Response res;
        httplib::Error err;
        return client.send(req, res, err);
    });

    ASSERT_EQ(headers_seen.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Uses a client of its own, so the answer shows that a waiting stream does not hold up other
    // connections.
    auto health = service.client().Get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // That nothing arrives cannot be waited for, so a wrongly early event is given 200 ms to show
    // up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(body_started) << "no event may go out while the lock is held elsewhere";

    // Has to come before streaming.get(), which would otherwise wait for a stream that is itself
    // waiting for this lock.
    guard.release();
    ASSERT_TRUE(streaming.get());
    // 14 is the length of the closing event: 6 for "data: ", 6 for "[DONE]" and 2 line ends. A
    // shorter body would make the subtraction below wrap around.
    ASSERT_GE(body.size(), 14u);
    EXPECT_EQ(body.substr(body.size() - 14), "data: [DONE]\n\n");
}

TEST(Service, CorsOnlyForListedOrigins) {
    auto settings = RunningService::base_settings();
    // The space after the comma is deliberate: the second origin must match without it, as the
    // preflight below shows.
    settings.cors_origins = "http://allowed.test, http://other.test";
    RunningService service(settings);
    auto client = service.client();

    auto r = client.Get("/api/health", httplib::Headers{{"Origin", "http://allowed.test"}});
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "http://allowed.test");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Credentials"), "true");

    // An unlisted origin still gets its answer, only without the header; it is the browser that
    // then keeps the page from reading it.
    r = client.Get("/api/health", httplib::Headers{{"Origin", "http://evil.test"}});
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));

    // A preflight, which a browser sends before the real request. The header names it asks for
    // come back as they were sent.
    r = client.Options("/api/generate", {{"Origin", "http://other.test"},
                                         {"Access-Control-Request-Method", "POST"},
                                         {"Access-Control-Request-Headers", "authorization, content-type"}});
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "http://other.test");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"), "authorization, content-type");
    EXPECT_NE(r->get_header_value("Access-Control-Allow-Methods").find("POST"), std::string::npos);

    // Unlike the plain request from this origin, which got 200, its preflight is refused outright.
    r = client.Options("/api/generate", {{"Origin", "http://evil.test"}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(r->status, 400);
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
}

TEST(Service, NoCorsHeadersWithoutConfiguredOrigins) {
    RunningService service;
    auto r = service.client().Get("/api/health", httplib::Headers{{"Origin", "http://allowed.test"}});
    EXPECT_EQ(r->status, 200);
    // Looks at each header sent, so one under a CORS name not listed here would be caught too.
    for (const auto& [name, value] : r->headers) EXPECT_EQ(name.rfind("Access-Control-", 0), std::string::npos) << name;
}

TEST(Service, ApiDescriptionListsTheRoutes) {
    RunningService service;
    auto r = service.client().Get("/openapi.json");
    ASSERT_EQ(r->status, 200);
    const json doc = body_of(r);
    EXPECT_EQ(doc["info"]["title"], "Quillon API");
    // A fixed number, not brightwick::version(), which the front page shows.
    EXPECT_EQ(doc["info"]["version"], "1.0.0");
    for (const char* path : {"/api/health", "/api/generate", "/api/model/unload"})
        EXPECT_TRUE(doc["paths"].contains(path)) << path;
    // The documentation page is served but does not describe itself.
    EXPECT_FALSE(doc["paths"].contains("/docs"));
    const json schema = doc["paths"]["/api/generate"]["post"]["requestBody"]["content"]["application/json"]["schema"];
    // Compares the whole array, so making any other field required would fail here.
    EXPECT_EQ(schema["required"], json::array({"user_prompt"}));
    EXPECT_EQ(schema["properties"]["max_tokens"]["default"], 512);
}
