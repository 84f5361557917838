// Model files are checked before use: a real GGUF model is described, anything else is refused
// with a reason; a context larger than the model was trained for is lowered to it.
#include "brightwick/llm/model_file.h"

#include "brightwick/llm/engine.h"
#include "testing/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using brightwick::llm::InvalidModelError;
using brightwick::llm::inspect_model_file;
using quillon::testing::TempDir;
using quillon::testing::tiny_model_path;
using ::testing::HasSubstr;

TEST(ModelFile, DescribesTheTinyModel) {
    const auto info = inspect_model_file(tiny_model_path());
    EXPECT_EQ(info.file_name, "tiny.gguf");
    // Compared with the size on disk at run time, so the generated model may change size without
    // breaking the test.
    EXPECT_EQ(info.size_bytes, fs::file_size(tiny_model_path()));
    EXPECT_EQ(info.architecture, "llama");
    EXPECT_EQ(info.context_length, 2048u);
    // Every weight counted once: more than the embedding table alone (vocabulary × width).
    EXPECT_GT(info.parameter_count, 32000u * 64u);
    EXPECT_FALSE(info.quantisation.empty());
}

// Every damaged file is made from the bytes of the real model or from plain text, so a refusal
// comes from the one thing that was changed. The reasons are matched as substrings; the rest of
// the wording is free to change.
TEST(ModelFile, RefusesWhatIsNotAUsableModel) {
    TempDir dir;
    const std::string model = quillon::testing::read_file(tiny_model_path());
    std::string other_version = model;
    // A GGUF file starts with a four-byte signature, followed by the version as a little-endian
    // number. Byte 4 is therefore the version's lowest byte, and setting it to 9 gives the "GGUF
    // version 9" expected below while the signature stays valid.
    other_version[4] = 9;
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"truncated download", model.substr(0, model.size() / 2), "incomplete"},
        {"cut inside the metadata", model.substr(0, 200), "damaged or incomplete"},
        {"another format's signature", "GGML" + model.substr(4), "not a GGUF model file"},
        {"a text file renamed .gguf", "These are my notes, not a model.\n", "not a GGUF model file"},
        {"a GGUF version from the future", other_version, "GGUF version 9"},
        {"an empty file", "", "not a GGUF model file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path() / "model.gguf";
        // Each case overwrites the same model.gguf, which is why one file name can be looked for
        // in every message.
        quillon::testing::write_file(file, c.bytes);
        try {
            inspect_model_file(file);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidModelError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.reason));
            EXPECT_THAT(e.what(), HasSubstr("model.gguf"));
        }
    }
    // A path with no file behind it is refused with the same exception type as a bad file, so
    // callers need one handler for both.
    EXPECT_THROW(inspect_model_file(dir.path() / "absent.gguf"), InvalidModelError);
}

// Counts below a thousand stay plain; larger ones are divided by their unit and cut to one
// decimal, which is left out when it is zero. So 3'821'000'000 / 10^9 = 3.821 reads "3.8 B", while
// 494'000'000 / 10^6 = 494 reads "494 M".
TEST(ModelFile, ParameterCountsReadAsPeopleWriteThem) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {999, "999"}, {12'345, "12.3 K"}, {494'000'000, "494 M"}, {3'821'000'000, "3.8 B"}, {70'600'000'000, "70.6 B"}};
    for (const auto& [count, text] : cases) EXPECT_EQ(brightwick::llm::parameter_count_text(count), text) << count;
}

TEST(ModelFile, AContextBeyondTheTrainedLengthIsLoweredToIt) {
    // Must exist before load_model() runs, because the message checked below is logged during the
    // load.
    quillon::testing::LogCapture log;
    auto model = brightwick::llm::engine::load_model(tiny_model_path(), 100000, 1);
    EXPECT_EQ(brightwick::llm::engine::context_length(*model), 2048);
    EXPECT_EQ(log.count("N_CTX 100000 is more than the 2048 tokens tiny.gguf was trained for; using 2048."), 1);
}

}  // namespace
