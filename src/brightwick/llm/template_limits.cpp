#include "brightwick/llm/template_limits.h"

#include <algorithm>
#include <string_view>

namespace brightwick::llm {

std::optional<std::string> template_source_problem(const std::string& source) {
    if (source.size() > kMaxTemplateBytes)
        return "it is larger than " + std::to_string(kMaxTemplateBytes / 1024) + " KiB";
    // Brackets inside expressions and blocks ({% for %} ... {% endfor %}) both make the parser go a
    // level deeper. Counted over the whole text: literal text with brackets only makes this stricter.
    std::size_t brackets = 0, blocks = 0, deepest = 0;
    static constexpr std::string_view kOpeners[] = {"for", "if", "macro", "call", "filter", "generation", "raw"};
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '(' || c == '[' || c == '{') {
            ++brackets;
        } else if ((c == ')' || c == ']' || c == '}') && brackets > 0) {
            --brackets;
        } else if (c == '%' && i > 0 && source[i - 1] == '{') {
            std::size_t k = i + 1;
            while (k < source.size() && (source[k] == ' ' || source[k] == '-' || source[k] == '+' || source[k] == '\n'))
                ++k;
            const std::string_view rest = std::string_view(source).substr(k);
            if (rest.starts_with("end")) {
                if (blocks > 0) --blocks;
            } else {
                for (std::string_view opener : kOpeners)
                    if (rest.starts_with(opener)) {
                        ++blocks;
                        break;
                    }
            }
        }
        deepest = std::max(deepest, brackets + blocks);
        if (deepest > kMaxTemplateNesting)
            return "it nests brackets and blocks more than " + std::to_string(kMaxTemplateNesting) + " deep";
    }
    return std::nullopt;
}

std::optional<std::string> template_limit_failure(const std::string& what) {
    // The engine's own words for its limits (the patch to llama.cpp's template runtime).
    static constexpr std::string_view kLimits[] = {"the template nests calls more than", "the template takes more than",
                                                   "the template makes a value of more than", "the template writes more than"};
    std::size_t at = std::string::npos;
    for (std::string_view limit : kLimits)
        if (const std::size_t found = what.rfind(limit); found != std::string::npos) {
            at = found;
            break;
        }
    if (at == std::string::npos) return std::nullopt;
    std::string reason = what.substr(at + std::string_view("the template ").size());
    reason = reason.substr(0, reason.find('\n'));
    // Where it stopped, as the engine reports it ("... at line 3, column 12 in source").
    std::string where;
    if (const std::size_t line = what.find(" at line "); line != std::string::npos) {
        const std::size_t end = what.find(" in source", line);
        if (end != std::string::npos) where = " (" + what.substr(line + 4, end - line - 4) + ")";
    }
    return "The model's chat template cannot be rendered: it " + reason + where + ".";
}

}  // namespace brightwick::llm
