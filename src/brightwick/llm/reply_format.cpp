#include "brightwick/llm/reply_format.h"

#include "brightwick/llm/engine.h"
#include "brightwick/llm/schema_budget.h"

#include <json-schema-to-grammar.h>

#include <optional>
#include <regex>
#include <set>

namespace brightwick::llm::engine {
namespace {

// The tokens of each text that is a single token of the vocabulary.
std::set<llama_token> single_tokens(const llama_vocab* vocab, const std::vector<std::string>& texts) {
    std::set<llama_token> tokens;
    for (const std::string& text : texts) {
        const std::vector<llama_token> ids = common_tokenize(vocab, text, false, true);
        if (ids.size() == 1) tokens.insert(ids.front());
    }
    return tokens;
}

// llama.cpp's grammars let a model write free text before a required call or a schema's document
// (a preamble, repeated reasoning blocks); a reply held to a call or a document is the call or the
// document, after at most one reasoning block. The grammar's root rule is narrowed so: optional
// free text (`until-N?`) goes, and repeated preamble messages become at most one reasoning block.
// A root of another shape stays as llama.cpp made it.
std::string without_preamble(std::string grammar) {
    static const std::regex free_text(R"( until-\d+\?)");
    static const std::regex messages(R"(\(start (any|analysis)\)\*)");
    const std::size_t begin = grammar.starts_with("root ::=") ? 0 : grammar.find("\nroot ::=");
    if (begin == std::string::npos) return grammar;
    const std::size_t end = std::min(grammar.find('\n', begin + 1), grammar.size());
    std::string root = grammar.substr(begin, end - begin);
    root = std::regex_replace(root, free_text, "");
    root = std::regex_replace(root, messages, "(start analysis)?");
    return grammar.replace(begin, end - begin, root);
}

// Some of llama.cpp's formats take calls one after another whatever the request says; a request for
// one call at a time gets a grammar that takes one.
std::string one_call(std::string grammar) {
    static const std::regex repeated_calls(R"((^|\n)tool-calls ::= \(tool-call space\)\+(\n|$))");
    return std::regex_replace(grammar, repeated_calls, "$1tool-calls ::= tool-call space$2");
}

}  // namespace

std::shared_ptr<const ReplyFormat> ReplyFormat::make(const llama_vocab* vocab, const common_chat_params& params,
                                                     const ChatOptions& chat) {
    std::shared_ptr<ReplyFormat> format(new ReplyFormat());
    format->_parser = common_chat_parser_params(params);
    format->_parser.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
    format->_parser.parse_tool_calls = !chat.tools.empty() && chat.tool_choice != llm::ToolChoice::none;
    if (!params.parser.empty()) format->_parser.parser.load(params.parser);
    format->_stops = params.additional_stops;
    format->_sampling.preserved_tokens = single_tokens(vocab, params.preserved_tokens);
    format->_sampling.generation_prompt = params.generation_prompt;
    format->_set_grammar(vocab, params, chat);
    format->_set_reasoning_budget(vocab, params, chat);
    if (!format->_sampling.grammar.empty())
        check_grammar_budget(format->_sampling.grammar.grammar, chat.tools.empty() ? "response_format" : "tools");
    format->_constrained = !format->_sampling.grammar.empty() || format->_sampling.reasoning_budget_tokens >= 0;
    return format;
}

void ReplyFormat::_set_grammar(const llama_vocab* vocab, const common_chat_params& params, const ChatOptions& chat) {
    common_params_sampling& sampling = _sampling;
    if (!params.grammar.empty()) {
        sampling.grammar = common_grammar(
            chat.tools.empty() ? COMMON_GRAMMAR_TYPE_OUTPUT_FORMAT : COMMON_GRAMMAR_TYPE_TOOL_CALLS, params.grammar);
        sampling.grammar_lazy = params.grammar_lazy;
        for (const common_grammar_trigger& trigger : params.grammar_triggers) {
            if (trigger.type == COMMON_GRAMMAR_TRIGGER_TYPE_WORD) {
                const std::vector<llama_token> ids = common_tokenize(vocab, trigger.value, false, true);
                if (ids.size() == 1 && sampling.preserved_tokens.count(ids.front()) > 0) {
                    sampling.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN, trigger.value, ids.front()});
                    continue;
                }
            }
            sampling.grammar_triggers.push_back(trigger);
        }
    } else if (!chat.json_schema.empty()) {
        // A format that leaves the schema to the sampler: the grammar of the schema, from the start.
        sampling.grammar = common_grammar(COMMON_GRAMMAR_TYPE_OUTPUT_FORMAT,
                                          json_schema_to_grammar(common_json::parse(chat.json_schema)));
    }
    // A reply held to a call or a schema needs a grammar; tools the model may call or not are read
    // by the parser alone where the format has no grammar for them.
    const bool must_constrain = !chat.json_schema.empty() ||
                                (!chat.tools.empty() && chat.tool_choice == llm::ToolChoice::required);
    if (must_constrain && sampling.grammar.empty())
        throw ChatOptionsError(chat.json_schema.empty()
                                   ? "tool_choice: this model's chat format gives no way to hold the reply to a tool call"
                                   : "response_format: this model's chat format gives no way to hold the reply to the schema");
    if (must_constrain) sampling.grammar.grammar = without_preamble(std::move(sampling.grammar.grammar));
    if (!chat.tools.empty() && !chat.parallel_tool_calls && !sampling.grammar.empty())
        sampling.grammar.grammar = one_call(std::move(sampling.grammar.grammar));
    if (sampling.grammar_lazy && sampling.grammar_triggers.empty()) sampling.grammar_lazy = false;
}

void ReplyFormat::_set_reasoning_budget(const llama_vocab* vocab, const common_chat_params& params,
                                        const ChatOptions& chat) {
    if (chat.reasoning_budget < 0 || params.thinking_end_tags.empty() || params.thinking_start_tag.empty()) return;
    common_params_sampling& sampling = _sampling;
    sampling.reasoning_budget_tokens = chat.reasoning_budget;
    sampling.reasoning_budget_start = common_tokenize(vocab, params.thinking_start_tag, false, true);
    for (const std::string& tag : params.thinking_end_tags)
        if (!tag.empty()) sampling.reasoning_budget_end.push_back(common_tokenize(vocab, tag, false, true));
    if (!sampling.reasoning_budget_end.empty()) sampling.reasoning_budget_forced = sampling.reasoning_budget_end.front();
}

namespace {

// Whether the converter gives `pattern` a grammar of its own: one it cannot express it lets any
// string through, by the primitive string rule.
bool pattern_enforced(const std::string& pattern) {
    try {
        const std::string grammar =
            json_schema_to_grammar(common_json::object({{"type", "string"}, {"pattern", pattern}}));
        return ("\n" + grammar).find("\nstring ::=") == std::string::npos;
    } catch (const std::exception&) {
        return false;  // not a pattern the converter takes at all
    }
}

// The first `pattern` in `schema` that the converter would leave unchecked, with where it is.
std::optional<std::string> unenforced_pattern(const common_json& schema, const std::string& where) {
    if (schema.is_object()) {
        for (const auto& [key, value] : schema.items()) {
            if (key == "pattern" && value.is_string()) {
                if (!pattern_enforced(value.get<std::string>())) return where + ".pattern";
                continue;
            }
            if (auto found = unenforced_pattern(value, where + "." + key)) return found;
        }
    } else if (schema.is_array()) {
        for (std::size_t i = 0; i < schema.size(); ++i)
            if (auto found = unenforced_pattern(schema[i], where + "[" + std::to_string(i) + "]")) return found;
    }
    return std::nullopt;
}

}  // namespace

void check_schema(const std::string& schema, const std::string& member) {
    common_json parsed;
    try {
        parsed = common_json::parse(schema);
    } catch (const std::exception&) {
        throw ChatOptionsError(member + ": not a JSON schema");
    }
    if (!parsed.is_object()) throw ChatOptionsError(member + ": a JSON schema must be an object");
    check_schema_budget(schema, member);
    try {
        check_grammar_budget(json_schema_to_grammar(parsed), member);
    } catch (const ChatOptionsError&) {
        throw;
    } catch (const std::exception& e) {
        throw ChatOptionsError(member + ": the schema cannot be enforced (" + one_line(e.what()) + ")");
    }
    if (auto where = unenforced_pattern(parsed, member))
        throw ChatOptionsError(*where + ": this pattern cannot be enforced");
}

}  // namespace brightwick::llm::engine

namespace brightwick::llm {

void check_json_schema(const std::string& schema, const std::string& member) { engine::check_schema(schema, member); }

}  // namespace brightwick::llm
