// Damaged and hostile model files are refused by the header check with a sentence naming the file
// and the reason, before llama.cpp reads them (some of these ended the process inside llama.cpp).
#include "brightwick/llm/gguf_check.h"
#include "brightwick/llm/model_file.h"

#include "testing/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using brightwick::llm::check_model_bytes;
using brightwick::llm::InvalidModelError;
using ::testing::HasSubstr;

// A GGUF file written field by field, so a test can put any value anywhere.
class Gguf {
public:
    std::uint32_t version = 3;
    std::optional<std::uint64_t> tensor_count;  // the header's count; default: the tensors given
    // When unset, bytes() writes the real number of entries. When set, only the number in the
    // header changes and the entries stay as they are, so a test can make the two disagree.
    std::optional<std::uint64_t> key_count;
    std::vector<std::string> keys;  // each an encoded key and value
    std::vector<std::string> tensors;
    std::uint64_t data_bytes = 64;
    // Used only for the padding in bytes(); it is not written to the file as a key. The alignment
    // cases therefore add a "general.alignment" entry and leave this alone, since 0 here would
    // make bytes() divide by zero.
    std::uint64_t alignment = 32;

    // Copies the value's bytes in the machine's own order, which matches GGUF's little-endian
    // layout only on a little-endian machine.
    static std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
    static std::string u64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
    // A 64-bit length and then the bytes, with no terminator. Cases that need a false length write
    // u64() themselves in its place.
    static std::string str(const std::string& s) { return u64(s.size()) + s; }

    // Each entry is key, type tag, value; 4 tags a 32-bit unsigned number. Adding a key that is
    // already there appends a second entry, so changing a value means overwriting its element in
    // `keys`.
    void add_u32(const std::string& key, std::uint32_t v) { keys.push_back(str(key) + u32(4) + u32(v)); }
    void add_str(const std::string& key, const std::string& v) { keys.push_back(str(key) + u32(8) + str(v)); }
    // The outer tag 9 says list, then come the tag shared by its elements (8, string) and a 64-bit
    // count. The elements follow without tags of their own.
    void add_strings(const std::string& key, const std::vector<std::string>& values) {
        std::string out = str(key) + u32(9) + u32(8) + u64(values.size());
        for (const auto& v : values) out += str(v);
        keys.push_back(out);
    }
    // One F32 tensor of `n` values at `offset`.
    void add_tensor(const std::string& name, std::uint64_t n, std::uint64_t offset) {
        // The fields are name, number of dimensions (1), the dimension itself, weight type (0,
        // F32) and offset. The offset counts from the start of the weights, not of the file.
        tensors.push_back(str(name) + u32(1) + u64(n) + u32(0) + u64(offset));
    }

    // A small model the check accepts.
    static Gguf valid() {
        // The order of the entries matters: tests overwrite keys[1], keys[2] and keys[4] by
        // position, erase the first to lose the architecture, and pop the last to replace the
        // vocabulary. A new entry put among these would make those cases damage the wrong one.
        Gguf g;
        g.add_str("general.architecture", "llama");
        g.add_u32("llama.block_count", 2);
        g.add_u32("llama.attention.head_count", 4);
        g.add_u32("llama.context_length", 128);
        g.add_strings("tokenizer.ggml.tokens", {"a", "b", "c"});
        // 16 values of 4 bytes are 64 bytes, exactly the default data_bytes, so cutting even a few
        // bytes off the end leaves the tensor incomplete.
        g.add_tensor("token_embd.weight", 16, 0);
        return g;
    }

    std::string bytes() const {
        std::string out = "GGUF" + u32(version) + u64(tensor_count.value_or(tensors.size())) + u64(key_count.value_or(keys.size()));
        for (const auto& k : keys) out += k;
        for (const auto& t : tensors) out += t;
        while (out.size() % alignment != 0) out.push_back('\0');
        out += std::string(data_bytes, '\0');
        return out;
    }
};

TEST(GgufCheck, DamagedHeadersAreRefusedWithTheReason) {
    // Every case starts from a fresh accepted model and changes one thing, so the refusal can be
    // put down to that change.
    const auto with = [](const std::function<void(Gguf&)>& change) {
        Gguf g = Gguf::valid();
        change(g);
        return g.bytes();
    };
    // Also the source of the truncated cases. The header takes 24 bytes and the first key with its
    // tag 32 more, so a cut at 60 falls inside the 8-byte length of the first value.
    const std::string valid = Gguf::valid().bytes();
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    // Several sizes are picked to wrap in 64-bit arithmetic. 2^62 x 2^62 values multiply to 0, and
    // so do 2^63 list values of 4 bytes. The offset ~0 - 31 is 2^64 - 32, still a multiple of 32,
    // and adding the tensor's 64 bytes gives 32. A check that multiplied or added without a guard
    // would take these for small files.
    const std::vector<Case> cases = {
        {"empty", "", "empty"},
        {"truncated in the metadata", valid.substr(0, 60), "damaged or incomplete"},
        {"truncated in the weights", valid.substr(0, valid.size() - 8), "incomplete"},
        {"version 999", with([](Gguf& g) { g.version = 999; }), "GGUF version 999"},
        {"2^63 tensors", with([](Gguf& g) { g.tensor_count = 1ull << 63; }), "tensors, more than the file holds"},
        {"2^63 metadata entries", with([](Gguf& g) { g.key_count = 1ull << 63; }), "metadata entries, more than the file holds"},
        {"a string of 2^62 bytes",
         with([](Gguf& g) { g.keys.push_back(Gguf::str("general.name") + Gguf::u32(8) + Gguf::u64(1ull << 62)); }),
         "longer than the file holds"},
        {"a list of 2^63 values",
         with([](Gguf& g) { g.keys.push_back(Gguf::str("x") + Gguf::u32(9) + Gguf::u32(4) + Gguf::u64(1ull << 63)); }),
         "more than the file holds"},
        {"an unknown value type", with([](Gguf& g) { g.keys.push_back(Gguf::str("x") + Gguf::u32(77)); }), "unknown type"},
        {"alignment 0", with([](Gguf& g) { g.add_u32("general.alignment", 0); }), "alignment"},
        {"alignment 3", with([](Gguf& g) { g.add_u32("general.alignment", 3); }), "alignment"},
        {"no tensors", with([](Gguf& g) { g.tensors.clear(); }), "holds no weights"},
        {"a tensor far beyond the file", with([](Gguf& g) { g.tensors = {}; g.add_tensor("w", 1ull << 40, 0); }), "incomplete"},
        {"a tensor of 2^62 x 2^62 values",
         with([](Gguf& g) { g.tensors = {Gguf::str("w") + Gguf::u32(2) + Gguf::u64(1ull << 62) + Gguf::u64(1ull << 62) + Gguf::u32(0) + Gguf::u64(0)}; }),
         "larger than any file"},
        {"a tensor offset near 2^64", with([](Gguf& g) { g.tensors = {}; g.add_tensor("w", 16, ~0ull - 31); }), "beyond any file"},
        {"an unknown weight type",
         with([](Gguf& g) { g.tensors = {Gguf::str("w") + Gguf::u32(1) + Gguf::u64(16) + Gguf::u32(4) + Gguf::u64(0)}; }),
         "weight type"},
        {"5 dimensions",
         with([](Gguf& g) { g.tensors = {Gguf::str("w") + Gguf::u32(5) + Gguf::u64(1) + Gguf::u64(1) + Gguf::u64(1) + Gguf::u64(1) + Gguf::u64(1) + Gguf::u32(0) + Gguf::u64(0)}; }),
         "5 dimensions"},
        {"the same key twice", with([](Gguf& g) { g.add_u32("llama.block_count", 2); }), "twice"},
        {"no architecture", with([](Gguf& g) { g.keys.erase(g.keys.begin()); }), "names no model architecture"},
        // Values llama.cpp's loader asserts on: the process ended there.
        {"0 layers", with([](Gguf& g) { g.keys[1] = Gguf::str("llama.block_count") + Gguf::u32(4) + Gguf::u32(0); }), "0 layers"},
        {"2^31 layers", with([](Gguf& g) { g.keys[1] = Gguf::str("llama.block_count") + Gguf::u32(4) + Gguf::u32(1u << 31); }),
         "2147483648 layers"},
        {"0 heads", with([](Gguf& g) { g.keys[2] = Gguf::str("llama.attention.head_count") + Gguf::u32(4) + Gguf::u32(0); }),
         "0 attention heads"},
        {"2000 experts", with([](Gguf& g) { g.add_u32("llama.expert_count", 2000); }), "2000 experts"},
        {"experts used without experts", with([](Gguf& g) { g.add_u32("llama.expert_used_count", 2); }), "experts contradict"},
        {"an unknown rope scaling", with([](Gguf& g) { g.add_str("llama.rope.scaling.type", "sideways"); }), "rope scaling"},
        {"an empty vocabulary", with([](Gguf& g) { g.keys[4] = Gguf::str("tokenizer.ggml.tokens") + Gguf::u32(9) + Gguf::u32(8) + Gguf::u64(0); }),
         "vocabulary is empty"},
        {"a token spelled twice", with([](Gguf& g) { g.keys.pop_back(); g.add_strings("tokenizer.ggml.tokens", {"a", "b", "a"}); }),
         "spells token 2 like an earlier one"},
    };
    // The unchanged model must pass first; otherwise the cases below could all be refused for a
    // fault they share.
    EXPECT_NO_THROW(check_model_bytes(valid, "model.gguf"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // An exception of another type is not caught here and fails the whole test, leaving
            // the later cases unrun.
            check_model_bytes(c.bytes, "model.gguf");
            ADD_FAILURE() << "accepted";
        } catch (const InvalidModelError& e) {
            // Matching the reason, not just the type, shows that the intended check refused the
            // file and not an earlier one.
            EXPECT_THAT(e.what(), HasSubstr(c.reason));
            EXPECT_THAT(std::string(e.what()), ::testing::StartsWith("model.gguf "));
        }
    }
}

TEST(GgufCheck, RealModelsPassAndFilesAreReadAsBytesAre) {
    EXPECT_NO_THROW(brightwick::llm::check_model_file(quillon::testing::tiny_model_path()));
    for (const char* family : {"qwen3.gguf", "gpt-oss.gguf", "gemma4.gguf", "llama3.gguf"})
        EXPECT_NO_THROW(brightwick::llm::check_model_file(std::filesystem::path(QUILLON_FAMILY_MODEL_DIR) / family)) << family;

    quillon::testing::TempDir dir;
    Gguf g = Gguf::valid();
    // 2^31 is one more than a signed 32-bit number can hold. The table above has the same damage,
    // so the file and the byte check can be compared on it.
    g.keys[1] = Gguf::str("llama.block_count") + Gguf::u32(4) + Gguf::u32(1u << 31);
    quillon::testing::write_file(dir / "huge.gguf", g.bytes());
    try {
        brightwick::llm::check_model_file(dir / "huge.gguf");
        ADD_FAILURE() << "accepted";
    } catch (const InvalidModelError& e) {
        // Matched as a substring, so the test leaves open whether anything precedes the file name.
        EXPECT_THAT(e.what(), HasSubstr("huge.gguf cannot be used: it has 2147483648 layers"));
    }
    // The window's check of a chosen file refuses it the same way, before llama.cpp reads it.
    EXPECT_THROW(brightwick::llm::inspect_model_file(dir / "huge.gguf"), InvalidModelError);
}

}  // namespace
