// The service when things go wrong around it: a client that leaves in the middle of a token
// stream, a model file that goes away while the service runs, and a knowledge-base database that
// is not a database.
#include "brightwick/server/routes.h"
#include "raw_connection.h"
#include "service_fixture.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using json = nlohmann::json;
using quillon::testing::LogCapture;
using quillon::testing::RawConnection;
using quillon::testing::RunningService;

TEST(Faults, ClientLeavingMidStreamDoesNotHoldTheModel) {
    // max_tokens 0: a reply may run to the end of the context, over a minute for the tiny model
    // here, so a stream that went on after its client left would hold the model far past the time
    // each round waits for its first event.
    auto settings = RunningService::base_settings();
    settings.n_ctx = 8192;
    RunningService service(settings);
    struct Case {
        const char* path;
        const char* body;
    };
    const Case cases[] = {
        {"/api/generate", R"({"user_prompt": "Tell me a long story", "max_tokens": 0, "temperature": 0.9, "stream": true})"},
        {"/v1/chat/completions",
         R"({"messages": [{"role": "user", "content": "Tell me a long story"}], "max_tokens": 0, "temperature": 0.9, "stream": true})"},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 3; ++round) {
            RawConnection connection("127.0.0.1", service.port());
            const std::string body = c.body;
            ASSERT_TRUE(connection.send("POST " + std::string(c.path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                        "\r\n\r\n" + body));
            const std::string& so_far = connection.read(std::chrono::seconds(30), "data: {");
            ASSERT_NE(so_far.find("data: {"), std::string::npos) << c.path << ": no event before the client left: " << so_far;
            connection.close();  // gone in the middle of the reply
        }
        // The next request gets the model: a stream that kept going would hold it to the end.
        auto r = service.client(30).Post("/api/generate", R"({"user_prompt": "Hi", "max_tokens": 4, "temperature": 0})",
                                          "application/json");
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, 200) << c.path << ": " << r->body;
        EXPECT_TRUE(json::parse(r->body)["text"].is_string());
    }
    auto r = service.client().Post("/api/generate", R"({"user_prompt": "Hi", "max_tokens": 4, "stream": true})", "application/json");
    ASSERT_TRUE(r);
    ASSERT_GE(r->body.size(), 14u);
    EXPECT_EQ(r->body.substr(r->body.size() - 14), "data: [DONE]\n\n") << "streams still end normally";
}

TEST(Faults, ModelFileRemovedAfterStart) {
    RunningService service;
    auto client = service.client();
    const fs::path model = service.data().path() / "Quillon" / "models" / "llm.gguf";
    const fs::path away = service.data().path() / "elsewhere.gguf";
    const auto generate = [&] {
        return client.Post("/api/generate", R"({"user_prompt": "Hi", "max_tokens": 3, "temperature": 0})", "application/json");
    };
    ASSERT_EQ(generate()->status, 200);

    // Loaded, the model needs its file no more.
    fs::rename(model, away);
    auto r = generate();
    EXPECT_EQ(r->status, 200) << r->body;

    // Once unloaded, generations fail with the file named in the log, and the service goes on.
    LogCapture log;
    EXPECT_EQ(json::parse(client.Post("/api/model/unload", "", "application/json")->body)["status"], "unloaded");
    r = generate();
    EXPECT_EQ(r->status, 500) << r->body;
    EXPECT_EQ(json::parse(r->body), (json{{"detail", "Internal Server Error"}}));
    EXPECT_EQ(log.count("Model file missing: " + model.string()), 1) << log.text();
    r = client.Post("/api/generate", R"({"user_prompt": "Hi", "max_tokens": 3, "stream": true})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.find("data: {\"token\""), std::string::npos) << "no piece of a reply without a model: " << r->body;
    EXPECT_EQ(client.Get("/api/health")->status, 200);
    EXPECT_EQ(json::parse(client.Get("/api/status")->body)["model_loaded"], false);

    // The file back in its place: the next generation loads it again.
    fs::rename(away, model);
    r = generate();
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_TRUE(json::parse(r->body)["text"].is_string());
}

TEST(Faults, DamagedDatabaseFailsItsRequestsKeepsTheFileAndRecovers) {
    RunningService service(RunningService::base_settings(), /*with_model=*/false);
    const fs::path rag_dir = service.data().path() / "Quillon" / "rag";
    fs::create_directories(rag_dir);
    const std::string garbage = "this was never an SQLite database\n" + std::string(4096, '\x5a');
    quillon::testing::write_file(rag_dir / "rag_meta.db", garbage);

    LogCapture log;
    auto client = service.client();
    httplib::UploadFormDataItems upload = {{"file", "Owls hunt at night.", "owls.txt", "text/plain"}};
    for (int attempt = 0; attempt < 2; ++attempt) {  // the index is tried again with each request
        for (const auto& r : {client.Get("/api/status"), client.Post("/api/rag/ingest", upload),
                              client.Post("/api/rag/query", R"({"user_prompt": "owls"})", "application/json")}) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 500) << r->body;
            EXPECT_EQ(json::parse(r->body), (json{{"detail", "Internal Server Error"}}));
        }
        EXPECT_EQ(client.Get("/api/health")->status, 200);
    }
    EXPECT_GE(log.count("Unhandled error in POST /api/rag/ingest"), 1) << log.text();
    EXPECT_EQ(quillon::testing::read_file(rag_dir / "rag_meta.db"), garbage) << "the damaged file was changed";

    // Moved aside by its owner, the knowledge base starts afresh without a restart.
    fs::rename(rag_dir / "rag_meta.db", rag_dir / "rag_meta.db.damaged");
    auto r = client.Post("/api/rag/ingest", upload);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(json::parse(client.Get("/api/status")->body)["rag_stats"], (json{{"total_chunks", 1}, {"total_docs", 1}}));
}
