// Requests whose schemas or history would make llama.cpp expand a grammar without end, spend minutes
// per token, fail with a bare server error, or enforce nothing: each is refused before anything is
// generated, with the member at fault named, and the service goes on answering.
#include "brightwick/llm/engine.h"
#include "service_fixture.h"
#include "testing/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>

using json = nlohmann::json;
using quillon::testing::RunningService;

namespace {

namespace engine = brightwick::llm::engine;

// The tiny Qwen3 model: its chat format holds replies to schemas and tool calls by grammars.
brightwick::config::Settings qwen_settings() {
    auto s = RunningService::base_settings();
    s.n_ctx = 1024;
    s.rag_enabled = false;
    return s;
}

void copy_qwen(const std::filesystem::path& data) {
    std::filesystem::create_directories(data / "models");
    std::filesystem::copy_file(std::filesystem::path(QUILLON_FAMILY_MODEL_DIR) / "qwen3.gguf", data / "models" / "llm.gguf");
}

json response_format(const json& schema) {
    return {{"type", "json_schema"}, {"json_schema", {{"name", "answer"}, {"schema", schema}}}};
}

json object_with(const std::string& name, const json& property) {
    return {{"type", "object"}, {"properties", {{name, property}}}, {"required", {name}}};
}

json tool_with(const json& parameters) {
    return json::array({{{"type", "function"}, {"function", {{"name", "lookup"}, {"parameters", parameters}}}}});
}

void expect_alive(const RunningService& service) {
    const auto health = service.client().Get("/api/health");
    ASSERT_TRUE(health) << "the service no longer answers";
    EXPECT_EQ(health->status, 200);
}

TEST(SchemaBudget, SchemasNoGrammarCanHoldAreRefusedNamingTheMember) {
    RunningService service(qwen_settings(), false, copy_qwen);
    json many_values = json::array(), many_objects = json::array(), optional = json::object();
    for (int i = 0; i < 10000; ++i) many_values.push_back("value " + std::to_string(i));
    for (int i = 0; i < 5000; ++i) many_objects.push_back(object_with("k" + std::to_string(i), {{"type", "integer"}}));
    for (int i = 0; i < 2000; ++i) optional["p" + std::to_string(i)] = {{"type", "integer"}};
    std::string alternatives = "^(";
    for (int i = 0; i < 5000; ++i) alternatives += i ? "|a" : "a";
    alternatives += ")$";

    const std::string rf = "response_format.json_schema.schema";
    const std::string tool = "tools[0].function.parameters";
    struct Case {
        const char* name;
        json extra;          // members of the request beside the messages
        std::string member;  // the start of the refusal's detail
        const char* why;     // a part of it that says what is wrong
    };
    const Case cases[] = {
        // Minimum above maximum: llama.cpp's grammar parser grows without end on these.
        {"minLength above maxLength", {{"response_format", response_format(object_with("s", {{"type", "string"}, {"minLength", 10}, {"maxLength", 2}}))}},
         rf + ".properties.s", "minLength 10 is more than maxLength 2"},
        {"minItems above maxItems in a tool",
         {{"tools", tool_with(object_with("l", {{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", 5}, {"maxItems", 1}}))}},
         tool + ".properties.l", "minItems 5 is more than maxItems 1"},
        {"minProperties above maxProperties",
         {{"response_format", response_format({{"type", "object"}, {"minProperties", 3}, {"maxProperties", 1}})}}, rf,
         "minProperties 3 is more than maxProperties 1"},
        {"a pattern repeated at least 5 and at most 2 times",
         {{"response_format", response_format(object_with("s", {{"type", "string"}, {"pattern", "^a{5,2}$"}}))}},
         rf + ".properties.s.pattern", "{5,2}"},
        // The wrong answer: an integer range with no integer in it gave 200 with "2".
        {"an integer minimum above its maximum",
         {{"tools", tool_with(object_with("n", {{"type", "integer"}, {"minimum", 10}, {"maximum", 2}}))}},
         tool + ".properties.n", "minimum 10 is more than maximum 2"},
        // Grammar limits: these answered 500 with the whole grammar on the standard error.
        {"minLength 5000", {{"response_format", response_format(object_with("s", {{"type", "string"}, {"minLength", 5000}}))}},
         rf + ".properties.s.minLength", "5000"},
        {"minLength 1e9", {{"response_format", response_format(object_with("s", {{"type", "string"}, {"minLength", 1000000000}}))}},
         rf + ".properties.s.minLength", "1000000000"},
        {"minItems 1e5", {{"response_format", response_format(object_with("l", {{"type", "array"}, {"minItems", 100000}}))}},
         rf + ".properties.l.minItems", "100000"},
        {"a backwards character range", {{"response_format", response_format(object_with("s", {{"type", "string"}, {"pattern", "^[z-a]$"}}))}},
         rf + ".properties.s.pattern", "z-a"},
        {"a NUL in a pattern",
         {{"response_format", response_format(object_with("s", {{"type", "string"}, {"pattern", std::string("^a\0b$", 5)}}))}},
         rf + ".properties.s.pattern", "NUL"},
        // Large alternations: minutes for a few tokens.
        {"an enum of 10,000 strings", {{"response_format", response_format(object_with("e", {{"enum", many_values}}))}},
         rf + ".properties.e.enum", "10000 alternatives"},
        {"oneOf 5,000 objects", {{"tools", tool_with(object_with("o", {{"oneOf", many_objects}}))}},
         tool + ".properties.o.oneOf", "5000 alternatives"},
        {"a pattern of 5,000 alternatives", {{"response_format", response_format(object_with("s", {{"type", "string"}, {"pattern", alternatives}}))}},
         rf + ".properties.s.pattern", "alternatives"},
        {"2,000 optional properties", {{"response_format", response_format({{"type", "object"}, {"properties", optional}})}},
         rf + ".properties", "2000 optional properties"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json body = {{"messages", {{{"role", "user"}, {"content", "Answer in JSON."}}}}, {"max_tokens", 4}};
        for (const auto& [key, value] : c.extra.items()) body[key] = value;
        const auto started = std::chrono::steady_clock::now();
        const auto r = service.client().Post("/v1/chat/completions", body.dump(), "application/json");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ASSERT_TRUE(r) << "no answer";
        EXPECT_EQ(r->status, 400) << r->body;
        const std::string detail = json::parse(r->body)["detail"].get<std::string>();
        EXPECT_TRUE(detail.starts_with(c.member + ":")) << detail;
        EXPECT_NE(detail.find(c.why), std::string::npos) << detail;
        EXPECT_EQ(detail.find('\n'), std::string::npos) << "one line: " << detail;
        EXPECT_LT(seconds, 5.0) << "refused before anything is built";
        expect_alive(service);
    }
}

TEST(SchemaBudget, BoundsThatAgreeStillHoldTheReply) {
    quillon::testing::ModelHooks hooks;  // before the service, whose models keep them
    RunningService service(qwen_settings(), false, copy_qwen, hooks.manager_options());
    hooks.script(R"({"n": 7, "s": "abc"})");
    const json schema = {{"type", "object"},
                         {"properties",
                          {{"n", {{"type", "integer"}, {"minimum", 7}, {"maximum", 7}}},
                           {"s", {{"type", "string"}, {"minLength", 3}, {"maxLength", 3}, {"pattern", "^[a-c]{3}$"}}}}},
                         {"required", {"n", "s"}}};
    const json body = {{"messages", {{{"role", "user"}, {"content", "Answer in JSON."}}}},
                       {"max_tokens", 32},
                       {"chat_template_kwargs", {{"enable_thinking", false}}},
                       {"response_format", response_format(schema)}};
    const auto r = service.client().Post("/v1/chat/completions", body.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const json answer = json::parse(json::parse(r->body)["choices"][0]["message"]["content"].get<std::string>());
    EXPECT_EQ(answer["n"], 7);
    EXPECT_EQ(answer["s"], "abc");
}

TEST(ToolHistory, ArgumentsThatAreNotJsonAreRefusedNamingTheMember) {
    RunningService service(qwen_settings(), false, copy_qwen);
    for (const char* arguments : {"{not json", "", "{\"city\": \"Paris\""}) {
        SCOPED_TRACE(arguments);
        const json messages = {
            {{"role", "user"}, {"content", "What is the weather in Paris?"}},
            {{"role", "assistant"},
             {"content", nullptr},
             {"tool_calls", {{{"id", "call_1"}, {"type", "function"}, {"function", {{"name", "get_weather"}, {"arguments", arguments}}}}}}},
            {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "sunny"}}};
        const auto r = service.client().Post("/v1/chat/completions", json{{"messages", messages}, {"max_tokens", 4}}.dump(),
                                             "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 422) << r->body;
        EXPECT_NE(r->body.find("tool_calls[0].function.arguments"), std::string::npos) << r->body;
        expect_alive(service);
    }
}

}  // namespace

namespace {

// The tiny model with its layer count (llama.block_count, a u32) set to `layers`: llama.cpp's loader
// asserts on 0 and on more than 512, which ended the process.
std::string with_layers(std::uint32_t layers) {
    std::string bytes = quillon::testing::read_file(quillon::testing::tiny_model_path());
    const std::string key = "llama.block_count";
    const std::size_t at = bytes.find(key);
    EXPECT_NE(at, std::string::npos);
    std::memcpy(bytes.data() + at + key.size() + 4, &layers, 4);  // after the key, its type (u32)
    return bytes;
}

TEST(ModelFiles, DamagedFilesAreRefusedWithASentenceAndTheServiceStays) {
    const std::string model = quillon::testing::read_file(quillon::testing::tiny_model_path());
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
        // At load, when it differs: a file that is not GGUF at all is llama.cpp's to refuse.
        const char* load_reason = nullptr;
    };
    std::string version = model;
    version[4] = static_cast<char>(231);  // 999 little-endian: e7 03
    version[5] = 3;
    const Case cases[] = {
        {"0 layers", with_layers(0), "0 layers"},
        {"2^31 layers", with_layers(1u << 31), "2147483648 layers"},
        {"truncated", model.substr(0, model.size() / 3), "incomplete"},
        {"version 999", version, "GGUF version 999"},
        {"empty", "", "empty", "Failed to load model from file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Chosen while the service runs: refused at once, the model in use stays.
        {
            RunningService service(RunningService::base_settings(), true, [&](const std::filesystem::path& data) {
                quillon::testing::write_file(data / "models" / "damaged.gguf", c.bytes);
            });
            const auto r = service.client().Post("/api/model/select", R"({"model": "damaged"})", "application/json");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 422) << r->body;
            const std::string detail = json::parse(r->body)["detail"].get<std::string>();
            EXPECT_THAT(detail, ::testing::HasSubstr("damaged.gguf"));
            EXPECT_THAT(detail, ::testing::HasSubstr(c.reason));
            EXPECT_EQ(service.app().manager()->model_path().filename(), "llm.gguf");
            expect_alive(service);
        }
        // The model file itself: every generation answers 503 with the sentence, the status says why.
        RunningService service(RunningService::base_settings(), false, [&](const std::filesystem::path& data) {
            std::filesystem::create_directories(data / "models");
            quillon::testing::write_file(data / "models" / "llm.gguf", c.bytes);
        });
        const char* load_reason = c.load_reason ? c.load_reason : c.reason;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto r = service.client(300).Post("/api/generate", R"({"user_prompt": "Hi", "max_tokens": 2})", "application/json");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 503) << r->body;
            EXPECT_THAT(json::parse(r->body)["detail"].get<std::string>(), ::testing::HasSubstr(load_reason));
        }
        const json status = json::parse(service.client().Get("/api/status")->body);
        EXPECT_EQ(status["model_loaded"], false);
        EXPECT_THAT(status["model_error"].get<std::string>(), ::testing::HasSubstr("llm.gguf"));
        EXPECT_THAT(status["model_error"].get<std::string>(), ::testing::HasSubstr(load_reason));
        expect_alive(service);
    }
}

}  // namespace

namespace {

// The process's peak resident memory so far, in MiB (0 where the system does not say).
std::size_t peak_memory_mib() {
#if defined(__linux__)
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) / 1024;
#endif
    return 0;
}

TEST(ChatTemplates, TemplatesThatWouldRunAwayAreRefusedWithASentence) {
    // Half a million template steps take minutes under AddressSanitizer; the chat-template fuzz
    // target renders templates there within the same limits.
    if (quillon::testing::kAddressSanitizer) GTEST_SKIP() << "the render limits' figures are for the plain build";
    struct Case {
        const char* model;   // the tiny model with the template of this name
        const char* reason;  // what the sentence says
    };
    const Case cases[] = {
        {"recursion", "it nests calls more than"},       // segfaulted (the stack overflowed)
        {"long_range", "it makes a value of more than"},  // range(10^8): gigabytes before the first step
        {"many_steps", "it takes more than"},             // 10^9 steps
        {"gigabyte", "it makes a value of more than"},    // a string of 10^9 bytes
        {"doubling", "it makes a value of more than"},    // a string doubled 40 times
        {"many_values", "cannot be rendered: it "},       // 100,000 strings of 8 MB: bytes or steps, whichever first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        RunningService service(RunningService::base_settings(), false, [&](const std::filesystem::path& data) {
            std::filesystem::create_directories(data / "models");
            std::filesystem::copy_file(std::filesystem::path(QUILLON_TEMPLATE_MODEL_DIR) / (std::string(c.model) + ".gguf"),
                                       data / "models" / "llm.gguf");
        });
        const auto started = std::chrono::steady_clock::now();
        const auto r = service.client(300).Post("/api/generate", R"({"user_prompt": "Hi", "max_tokens": 2})", "application/json");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ASSERT_TRUE(r) << "no answer";
        EXPECT_EQ(r->status, 503) << r->body;
        const std::string detail = json::parse(r->body)["detail"].get<std::string>();
        EXPECT_THAT(detail, ::testing::StartsWith("The model's chat template cannot be rendered: "));
        EXPECT_THAT(detail, ::testing::HasSubstr(c.reason));
        EXPECT_EQ(detail.find('\n'), std::string::npos) << detail;
        // Far from what a render within its limits takes here (about 13 s for half a million steps,
        // more on a busy machine), far below a render without them (hours for 10^9 steps).
        EXPECT_LT(seconds, 150.0);
        EXPECT_LT(peak_memory_mib(), 3072u) << "the render stays within its budget";
        expect_alive(service);
    }
}

TEST(ChatTemplates, ATemplateNestedBeyondAnyRealOneIsNotParsedAndChatMLAnswers) {
    RunningService service(RunningService::base_settings(), false, [](const std::filesystem::path& data) {
        std::filesystem::create_directories(data / "models");
        std::filesystem::copy_file(std::filesystem::path(QUILLON_TEMPLATE_MODEL_DIR) / "deep_nesting.gguf", data / "models" / "llm.gguf");
    });
    const auto r = service.client().Post("/api/generate", R"({"user_prompt": "Hi", "max_tokens": 2})", "application/json");
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, 200) << r->body;
    expect_alive(service);
}

}  // namespace
