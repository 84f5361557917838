/*
 * Turns a sent message into a JSON request, and the service's answers into values the window can
 * show. `request_reply` runs one exchange: it builds the system prompt and the body for the chosen
 * path, posts it through `http::post_json_lines`, has `read_stream_line` decode the lines as they
 * arrive and passes their contents to the sink. Other functions read a status, document or unload
 * answer and give back nothing, or a failure text, when the body is not the JSON object they
 * expect. Nothing is kept between calls.
 */
#include "brightwick/gui/service_client/protocol.h"

#include "brightwick/attachments/extract.h"
#include "brightwick/core/json_writer.h"
#include "brightwick/core/number_text.h"
#include "brightwick/core/quote.h"
#include "brightwick/core/text.h"
#include "brightwick/gui/service_client/http_client.h"
#include "brightwick/utils/paths.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace brightwick::gui {
namespace {

using namespace std::chrono_literals;

constexpr auto kReplyLimit = 120s;  // for connecting and for each wait for more data

// The last component of a path as the upload's file name.
std::string base_name(const std::string& path) { return paths::utf8_path(paths::path_from_utf8(path).filename()); }

// A number with a fraction is cut to a whole one, 12.7 to 12.
long long count_member(const nlohmann::json& stats, const char* name) {
    const auto it = stats.find(name);
    return it != stats.end() && it->is_number() ? it->get<long long>() : 0;
}

}  // namespace

std::string final_system_prompt(std::string_view identity, std::string_view custom_instructions) {
    std::string out(identity);
    if (!text::is_blank(custom_instructions)) {
        out += "\n\n";
        out += custom_instructions;
    }
    return out;
}

namespace {

nlohmann::ordered_json history_json(const std::vector<llm::Message>& history) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& m : history) {
        out.push_back({{"role", m.role}, {"content", m.content}});
        if (!m.reasoning.empty()) out.back()["reasoning"] = m.reasoning;
    }
    return out;
}

}  // namespace

// Reading the two number texts can throw, and `request_reply` builds the body first, so a bad
// number stops the message before any request is made. `ordered_json` writes the members in the
// order listed here.
std::string rag_query_body(const SendSnapshot& snapshot, std::string_view system_prompt) {
    nlohmann::ordered_json body = {
        {"system_prompt", system_prompt},
        {"user_prompt", snapshot.user_text},
        {"temperature", text::read_float_text(snapshot.temperature_text)},
        {"max_tokens", text::read_int_text(snapshot.max_tokens_text)},
        {"history", history_json(snapshot.history)},
        {"stream", true},
    };
    // `replace` writes U+FFFD for bytes that are not valid UTF-8. The default handler would throw,
    // and one stray byte in the history would then block the message.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string generate_body(const SendSnapshot& snapshot, std::string_view system_prompt) {
    nlohmann::ordered_json body = {
        {"system_prompt", system_prompt},
        {"user_prompt", snapshot.user_text},
        {"history", history_json(snapshot.history)},
        {"temperature", text::read_float_text(snapshot.temperature_text)},
        {"max_tokens", text::read_int_text(snapshot.max_tokens_text)},
        {"stream", true},
    };
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The space belongs to the prefix: "data: x" gives "x", while "data:x" is no event. The result is
// a view into `line` and is valid only as long as that text is.
std::optional<std::string_view> stream_payload(std::string_view line) {
    constexpr std::string_view kPrefix = "data: ";
    if (!line.starts_with(kPrefix)) return std::nullopt;
    return line.substr(kPrefix.size());
}

std::string stream_token(std::string_view payload) {
    const auto event = nlohmann::json::parse(payload);
    if (!event.is_object()) return {};
    const auto token = event.find("token");
    return token != event.end() && token->is_string() ? token->get<std::string>() : std::string();
}

// A line can be an event, a refusal or neither. A blank line comes back as an empty StreamEvent,
// which `request_reply` passes over.
StreamEvent read_stream_line(std::string_view line) {
    StreamEvent out;
    if (const auto payload = stream_payload(line)) {
        // Tested before parsing, because [DONE] is not valid JSON and the parser would throw on
        // it.
        if (*payload == "[DONE]") {
            out.done = true;
            return out;
        }
        const auto event = nlohmann::json::parse(*payload);
        if (!event.is_object()) return out;
        if (const auto it = event.find("token"); it != event.end() && it->is_string()) out.token = it->get<std::string>();
        if (const auto it = event.find("reasoning"); it != event.end() && it->is_string())
            out.reasoning = it->get<std::string>();
        // An error that is not text is kept as its JSON: {"error": {"code": 7}} gives {"code":7}.
        if (const auto it = event.find("error"); it != event.end())
            out.error = it->is_string() ? it->get<std::string>() : it->dump();
        if (const auto it = event.find("context_chunks"); it != event.end() && it->is_array()) {
            // Chunks without a source name are left out, and a label already listed is not
            // repeated, so the order is that of first appearance. Chunks of report.pdf with pages
            // 2, 2 and 5 give "report.pdf p. 2" and "report.pdf p. 5". An array without usable
            // chunks still sets `sources`, to an empty list.
            std::vector<std::string> sources;
            for (const auto& chunk : *it) {
                const std::string name = chunk.is_object() ? text_member(chunk, "source") : std::string();
                if (name.empty()) continue;
                std::optional<long long> page;
                if (const auto p = chunk.find("page"); p != chunk.end() && p->is_number_integer()) page = p->get<long long>();
                std::string label = source_label(name, page);
                if (std::find(sources.begin(), sources.end(), label) == sources.end()) sources.push_back(std::move(label));
            }
            out.sources = std::move(sources);
        }
        return out;
    }
    // A refusal comes as an ordinary JSON answer instead of a stream: {"detail": "..."}.
    if (line.starts_with('{')) {
        // Parsed without exceptions, unlike an event: a line that merely starts with a brace gives
        // a discarded value, which is not an object, and so no error.
        const auto answer = nlohmann::ordered_json::parse(line, nullptr, false);
        if (answer.is_object() && answer.contains("detail"))
            out.error = answer["detail"].is_string() ? answer["detail"].get<std::string>() : answer["detail"].dump();
    }
    return out;
}

std::string source_label(std::string_view name, std::optional<long long> page) {
    std::string out(name);
    if (!page) return out;
    const attachments::PartUnit unit = attachments::part_unit(paths::path_from_utf8(out));
    const char* part = unit == attachments::PartUnit::chapter ? " ch. "
                       : unit == attachments::PartUnit::slide ? " slide "
                                                              : " p. ";
    return out + part + std::to_string(*page);
}

std::optional<std::vector<StoredDocument>> documents_list(std::string_view body) {
    const auto answer = nlohmann::json::parse(body, nullptr, false);
    if (!answer.is_object()) return std::nullopt;
    const auto list = answer.find("documents");
    if (list == answer.end() || !list->is_array()) return std::nullopt;
    std::vector<StoredDocument> out;
    // Entries that are not objects or have no `doc_name` are skipped instead of failing the whole
    // list. `pages` is set only from a whole number; null leaves it empty.
    for (const auto& d : *list) {
        if (!d.is_object()) continue;
        StoredDocument doc{text_member(d, "doc_name"), count_member(d, "chunks"), std::nullopt};
        if (const auto p = d.find("pages"); p != d.end() && p->is_number_integer()) doc.pages = p->get<long long>();
        if (!doc.doc_name.empty()) out.push_back(std::move(doc));
    }
    return out;
}

// `sink.piece` is called without a check and must be set; the other two may be empty. The
// callbacks run on the calling thread while the answer is being read. The end marker or a raised
// `cancel` makes this return normally.
void request_reply(const SendSnapshot& snapshot, const ReplySink& sink, const std::atomic<bool>& cancel) {
    const std::string system_prompt = final_system_prompt(snapshot.identity, snapshot.custom_instructions);
    // Both paths stream: the knowledge-base answer sends its sources first, then the same tokens.
    const bool rag = snapshot.rag_enabled;
    const std::string body = rag ? rag_query_body(snapshot, system_prompt) : generate_body(snapshot, system_prompt);
    std::optional<std::string> failure;
    const http::Response r = http::post_json_lines(
        snapshot.base_url, rag ? "/api/rag/query" : "/api/generate", body, kReplyLimit,
        [&](std::string_view line) {
            StreamEvent event = read_stream_line(line);
            if (event.done) return false;
            if (event.sources && sink.sources) sink.sources(std::move(*event.sources));
            if (!event.reasoning.empty() && sink.reasoning) sink.reasoning(std::move(event.reasoning));
            if (!event.token.empty()) sink.piece(std::move(event.token));
            if (event.error) {
                failure = std::move(event.error);
                return false;
            }
            return true;
        },
        &cancel);
    // Comes before the check of `r`: returning false above makes `post_json_lines` clear its
    // error, so `r` counts as answered and only `failure` holds the reason. An event that does not
    // parse while the stream runs takes the other way: `perform` catches the exception and its
    // text ends up in `r.error`.
    if (failure) throw std::runtime_error(*failure);
    if (!r.answered()) throw std::runtime_error(r.error);
}

nlohmann::ordered_json upload(const std::string& path, const std::string& base_url, const std::string& endpoint,
                              std::chrono::milliseconds limit) {
    // Read in full first, so a file that cannot be opened throws before any connection is made.
    std::string content = http::read_file_bytes(paths::path_from_utf8(path));
    const http::Response r = http::post_file(base_url, endpoint, base_name(path), std::move(content), limit);
    if (!r.answered()) throw std::runtime_error(r.error);
    auto answer = nlohmann::ordered_json::parse(r.body, nullptr, false);
    // An HTML error page with status 502, for example, ends here as "The service's answer is not
    // JSON (HTTP 502)".
    if (answer.is_discarded())
        throw std::runtime_error("The service's answer is not JSON (HTTP " + std::to_string(r.status) + ")");
    return answer;
}

std::string text_member(const nlohmann::ordered_json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> stats_line(std::string_view status_body) {
    const auto answer = nlohmann::json::parse(status_body, nullptr, false);
    if (!answer.is_object()) return std::nullopt;
    const auto found = answer.find("rag_stats");
    // Without `rag_stats` an empty object takes its place, so the line reads "Documents: 0 |
    // Chunks: 0" instead of being dropped.
    const nlohmann::json stats = found != answer.end() && found->is_object() ? *found : nlohmann::json::object();
    return "Documents: " + std::to_string(count_member(stats, "total_docs")) +
           " | Chunks: " + std::to_string(count_member(stats, "total_chunks"));
}

std::string documents_line(const std::vector<StoredDocument>& documents) {
    if (documents.empty()) return "No documents ingested yet.";
    long long chunks = 0;
    // Two documents with 3 and 4 chunks give "Documents: 2 | Chunks: 7".
    for (const StoredDocument& d : documents) chunks += d.chunks;
    return "Documents: " + std::to_string(documents.size()) + " | Chunks: " + std::to_string(chunks);
}

std::optional<bool> thinking_model(std::string_view status_body) {
    const auto answer = nlohmann::json::parse(status_body, nullptr, false);
    if (!answer.is_object()) return std::nullopt;
    const auto found = answer.find("thinking");
    if (found == answer.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

std::optional<std::string> active_model_path(std::string_view status_body) {
    const auto answer = nlohmann::json::parse(status_body, nullptr, false);
    if (!answer.is_object()) return std::nullopt;
    const auto found = answer.find("model_path");
    if (found == answer.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::string> device_line(std::string_view status_body) {
    const auto answer = nlohmann::json::parse(status_body, nullptr, false);
    if (!answer.is_object()) return std::nullopt;
    const auto found = answer.find("device");
    // A missing member is read like null.
    if (found == answer.end() || found->is_null()) return "Not loaded (the next reply loads the model)";
    if (!found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Fails only without an answer or without a JSON object. The HTTP status does not decide the
// outcome and appears only in the failure text.
UnloadOutcome unload_outcome(int status, const std::string& body, const std::string& error) {
    if (!error.empty()) return {true, error};
    const auto answer = nlohmann::json::parse(body, nullptr, false);
    if (!answer.is_object())
        return {true, "The service's answer is not a JSON object (HTTP " + std::to_string(status) + ")."};
    const auto it = answer.find("status");
    if (it == answer.end()) return {false, "Result: None"};
    return {false, "Result: " + (it->is_string() ? it->get<std::string>() : python_repr(nlohmann::ordered_json(*it)))};
}

std::string python_repr(const nlohmann::ordered_json& value) { return text::json_text(value, text::kPythonReprStyle); }

}  // namespace brightwick::gui
