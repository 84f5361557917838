// Several model files in the models folder: listed by /v1/models (the active one first), chosen by
// a chat completion's `model` or POST /api/model/select, and MODEL_FILE over the stored choice.
#include "service_fixture.h"

#include "brightwick/models/models.h"
#include "brightwick/utils/paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using quillon::testing::RunningService;

// Passed as the prepare callback, or called from one, so the copy is in place before the service
// answers its first request. The copy's file name without its extension becomes the id the tests
// use, "tiny-b".
void add_second_model(const fs::path& data_dir) {
    fs::copy_file(quillon::testing::tiny_model_b_path(), data_dir / "models" / "tiny-b.gguf");
}

// Returns the ids in the order the service sends them, since the callers compare order too. ASSERT
// macros need a void function, so a failed request is recorded with ADD_FAILURE and gives an empty
// list.
std::vector<std::string> listed_ids(httplib::Client& client) {
    auto r = client.Get("/v1/models");
    std::vector<std::string> ids;
    if (!r || r->status != 200) {
        ADD_FAILURE() << "GET /v1/models: " << (r ? std::to_string(r->status) + " " + r->body : "no answer");
        return ids;
    }
    const json answer = json::parse(r->body);
    for (const auto& model : answer["data"]) ids.push_back(model["id"].get<std::string>());
    return ids;
}

// Temperature 0 makes the reply repeatable, so equal texts point to the same model and different
// texts to different ones. The reply must echo the requested name, even one that matches no model
// file.
std::string greedy_reply(httplib::Client& client, const std::string& model) {
    const json body = {{"model", model},
                       {"messages", json::array({{{"role", "user"}, {"content", "Describe the sea."}}})},
                       {"temperature", 0},
                       {"max_tokens", 16}};
    auto r = client.Post("/v1/chat/completions", body.dump(), "application/json");
    if (!r || r->status != 200) return "<failed>";
    const json answer = json::parse(r->body);
    EXPECT_EQ(answer["model"], model);
    return answer["choices"][0]["message"]["content"].get<std::string>();
}

// The service reports a full path; callers compare only its filename, because the data folder
// differs between runs.
fs::path active_model(httplib::Client& client) {
    return json::parse(client.Get("/api/status")->body)["model_path"].get<std::string>();
}

TEST(Models, ListedActiveFirstAndChosenByName) {
    RunningService service(RunningService::base_settings(), true, add_second_model);
    auto client = service.client();
    // The inner parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(listed_ids(client), (std::vector<std::string>{"llm", "tiny-b"}));

    const std::string from_default = greedy_reply(client, "llm");
    const std::string from_b = greedy_reply(client, "tiny-b");
    EXPECT_NE(from_default, from_b);
    EXPECT_EQ(active_model(client).filename(), "tiny-b.gguf");
    // Naming a model in a completion switches the active one for later requests too, so the order
    // is now reversed.
    EXPECT_EQ(listed_ids(client), (std::vector<std::string>{"tiny-b", "llm"}));
    // A name that is no model file keeps the active model, as before.
    EXPECT_EQ(greedy_reply(client, "gpt-4o"), from_b);
    // Getting the first text again shows the switch works both ways. It also leaves llm active, so
    // the select below makes a real change.
    EXPECT_EQ(greedy_reply(client, "llm"), from_default);

    auto r = client.Post("/api/model/select", R"({"model": "tiny-b"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["model"], "tiny-b");
    EXPECT_EQ(active_model(client).filename(), "tiny-b.gguf");
    // Selecting changes the active path at once, but the chosen model is not yet loaded when the
    // status is read.
    EXPECT_EQ(json::parse(client.Get("/api/status")->body)["model_loaded"], false);

    // A name with a path in it is answered like an unknown one, and the earlier choice stays.
    r = client.Post("/api/model/select", R"({"model": "../llm"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(json::parse(r->body), (json{{"detail", "Model not found: ../llm"}}));
    EXPECT_EQ(active_model(client).filename(), "tiny-b.gguf");

    auto doc = json::parse(client.Get("/openapi.json")->body);
    EXPECT_TRUE(doc["paths"].contains("/api/model/select"));
}

TEST(Models, ModelFileOverridesTheStoredChoice) {
    auto prepare = [](const fs::path& data_dir) {
        add_second_model(data_dir);
        // The choice is written under get_app_data_dir(), not the data_dir argument, so this must
        // run once that function resolves to the service's folder.
        brightwick::models::write_model_choice("tiny-b.gguf", brightwick::paths::get_app_data_dir());
    };
    {
        // With no model_file set, the stored choice wins over llm. The block ends this service
        // before the next one starts.
        RunningService service(RunningService::base_settings(), true, prepare);
        auto client = service.client();
        EXPECT_EQ(active_model(client).filename(), "tiny-b.gguf");
    }
    auto settings = RunningService::base_settings();
    settings.model_file = "llm.gguf";
    RunningService service(settings, true, prepare);
    auto client = service.client();
    EXPECT_EQ(active_model(client).filename(), "llm.gguf");
    EXPECT_EQ(listed_ids(client), (std::vector<std::string>{"llm", "tiny-b"}));
}

TEST(Models, ChoosingIsBehindTheAccessCheck) {
    auto settings = RunningService::base_settings();
    settings.brightwick_api_key = "s3cret";
    RunningService service(settings, true, add_second_model);
    auto client = service.client();
    auto r = client.Post("/api/model/select", R"({"model": "tiny-b"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    // The same request with the key succeeds, so the 401 came from the missing header alone.
    r = client.Post("/api/model/select", {{"Authorization", "Bearer s3cret"}}, R"({"model": "tiny-b"})",
                    "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

}  // namespace
