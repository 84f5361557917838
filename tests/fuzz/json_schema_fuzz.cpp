// JSON schema to grammar on any text. Property: the schema is refused with a sentence naming the
// member (ChatOptionsError), or its grammar is within the budget and llama.cpp's grammar parser
// takes it; never a crash, and never a runaway (libFuzzer's time and memory limits catch those).
#include "brightwick/llm/generation.h"
#include "brightwick/llm/schema_budget.h"
#include "fuzz_check.h"

#include <json-schema-to-grammar.h>
#include <llama.h>

#include <cstdint>
#include <string>

using quillon::fuzz::printable;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string schema(reinterpret_cast<const char*>(data), size);
    try {
        brightwick::llm::check_json_schema(schema, "response_format.schema");
    } catch (const brightwick::llm::ChatOptionsError& e) {
        const std::string what = e.what();
        FUZZ_CHECK(what.starts_with("response_format.schema"), "the refusal names the member: " + printable(what));
        FUZZ_CHECK(what.find('\n') == std::string::npos, "the refusal is one line: " + printable(what));
        return 0;
    }
    // Accepted: the grammar the service would use is within the budget and llama.cpp takes it.
    const std::string grammar = json_schema_to_grammar(common_json::parse(schema));
    FUZZ_CHECK(grammar.size() <= brightwick::llm::kMaxGrammarBytes, "the grammar is within the budget: " + printable(schema));
    llama_sampler* sampler = llama_sampler_init_grammar(nullptr, grammar.c_str(), "root");
    FUZZ_CHECK(sampler != nullptr, "llama.cpp takes the grammar of an accepted schema: " + printable(schema));
    llama_sampler_free(sampler);
    return 0;
}
