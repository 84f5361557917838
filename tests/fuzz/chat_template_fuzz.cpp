// Chat templates of any text, rendered as a model's would be. Property: the text is set aside
// before parsing (nested beyond any real template), fails to parse or render with an exception, or
// renders; a render the engine's limits stop says so in one sentence. Never a crash, and never a
// runaway (libFuzzer's time and memory limits catch those).
#include "brightwick/llm/template_limits.h"
#include "fuzz_check.h"

#include <chat.h>

#include <cstdint>
#include <string>

using quillon::fuzz::printable;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string source(reinterpret_cast<const char*>(data), size);
    if (source.empty() || brightwick::llm::template_source_problem(source)) return 0;
    common_chat_templates_ptr templates;
    try {
        templates = common_chat_templates_init(nullptr, source, "<s>", "</s>");
    } catch (const std::exception&) {
        return 0;  // not a template the parser takes: the model gets ChatML
    }
    common_chat_templates_inputs inputs;
    common_chat_msg system, user;
    system.role = "system";
    system.content = "Answer briefly.";
    user.role = "user";
    user.content = "Hello there.";
    inputs.messages = {system, user};
    inputs.add_generation_prompt = true;
    inputs.use_jinja = true;
    inputs.force_pure_content = true;
    try {
        common_chat_templates_apply(templates.get(), inputs);
    } catch (const std::exception& e) {
        if (const auto sentence = brightwick::llm::template_limit_failure(e.what()))
            FUZZ_CHECK(sentence->find('\n') == std::string::npos, "one line: " + printable(*sentence));
    }
    return 0;
}
