// What keeps a model's chat template (Jinja text from the model file) from taking the process
// down. llama.cpp's template engine renders under limits of its own (Quillon's build patches them
// in: nesting, steps, the bytes one render makes); its parser recurses once per level of nesting in
// the text, so a template nested deeper than any real one is not parsed at all. A render stopped by
// the limits is refused with a sentence.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace brightwick::llm {

// The deepest nesting of brackets and blocks a template may have, and its largest size in bytes.
inline constexpr std::size_t kMaxTemplateNesting = 128;
inline constexpr std::size_t kMaxTemplateBytes = 1u << 20;

// Why `source` is not handed to the template parser (too large, nested too deeply), or
// std::nullopt when it may be parsed.
std::optional<std::string> template_source_problem(const std::string& source);

// Whether a render failed at one of the engine's limits (its message, as llama.cpp throws it); then
// the sentence that says so, in one line: "The model's chat template cannot be rendered: it nests
// calls more than 400 deep (line 1, column 34)."
std::optional<std::string> template_limit_failure(const std::string& what);

}  // namespace brightwick::llm
