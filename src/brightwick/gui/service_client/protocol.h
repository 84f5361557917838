// What the window says to its service and how it reads the answers, without widgets: the request
// bodies of a sent message, the native token stream's lines, the exchange of one message, the
// uploads of the attachment and knowledge-base workers, the counts and the unload result, and
// answers written out for the knowledge-base log. Any thread.
#pragma once

#include "brightwick/llm/message.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brightwick::gui {

// The identity prompt, then "\n\n" and the custom instructions when they hold anything besides
// white space.
std::string final_system_prompt(std::string_view identity, std::string_view custom_instructions);

// What the window hands its generation worker, taken when a message is sent.
struct SendSnapshot {
    std::string identity;  // the identity prompt as of the moment the message was sent
    std::string user_text;
    std::string custom_instructions;
    std::string temperature_text;
    std::string max_tokens_text;
    std::vector<llm::Message> history;  // the conversation before the message being sent
    bool rag_enabled = true;
    std::string base_url;
};

// The JSON bodies of the knowledge-base query and of the streamed generation for a snapshot.
// Throw std::invalid_argument when a number text cannot be read.
std::string rag_query_body(const SendSnapshot& snapshot, std::string_view system_prompt);
std::string generate_body(const SendSnapshot& snapshot, std::string_view system_prompt);

// One line of the native token stream: nothing for a line that is not an event, or the event's
// payload (the text after "data: ").
std::optional<std::string_view> stream_payload(std::string_view line);
// The `token` member of an event payload, empty when absent or not text. Throws
// nlohmann::json::exception when the payload is not JSON.
std::string stream_token(std::string_view payload);

// What one line of a reply stream says: a piece of the answer, a piece of a thinking model's
// reasoning (its {"reasoning": ...} events, which come before the answer's), the sources (the
// knowledge-base answer's first event: the distinct sources of its context chunks, best first, each
// the document's name and, where the chunk has a page, its page, chapter or slide — source_label), a failure (an
// {"error": ...} event, or a refusal {"detail": ...} that came instead of a stream), or the end.
// Throws nlohmann::json::exception when an event's payload is not JSON.
struct StreamEvent {
    std::string token;
    std::string reasoning;
    std::optional<std::vector<std::string>> sources;
    std::optional<std::string> error;
    bool done = false;
};
StreamEvent read_stream_line(std::string_view line);

// How a source is named below an answer: "manual.pdf p. 12", "book.epub ch. 3", "talk.pptx slide 2",
// or the name alone without a page.
std::string source_label(std::string_view name, std::optional<long long> page);

// Where a reply goes while it arrives.
struct ReplySink {
    std::function<void(std::string)> piece;                 // a piece of the answer
    std::function<void(std::string)> reasoning;             // a piece of the reasoning; may be empty
    std::function<void(std::vector<std::string>)> sources;  // may be empty
};

// Runs the request of one message, streamed on both paths (the knowledge-base answer with its
// sources first), handing each piece received to the sink: reasoning to `reasoning`, the answer to
// `piece`. The history goes as {role, content}, and an assistant turn with reasoning adds it as
// `reasoning`, which the service hands the chat template apart from the text. Stops reading once `cancel` is raised,
// quietly. Throws on any failure, with the service's own words where it gave any (a refusal, an
// error event), otherwise the connection's (no connection, time limit, broken stream, not JSON).
// Blocks; a worker's body.
void request_reply(const SendSnapshot& snapshot, const ReplySink& sink, const std::atomic<bool>& cancel);

// Reads the file at `path` (UTF-8) and uploads it as the form field "file" to `endpoint`; the
// parsed answer, whatever its HTTP status. Throws on a file that cannot be read, no answer, or an
// answer that is not JSON. Blocks.
nlohmann::ordered_json upload(const std::string& path, const std::string& base_url, const std::string& endpoint,
                              std::chrono::milliseconds limit);

// A text member of an answer, empty when absent or not text.
std::string text_member(const nlohmann::ordered_json& object, const char* name);

// The counts line of the knowledge-base tab from a /api/status answer's body, "Documents: 1 |
// Chunks: 12" (a count absent or not a number reads 0); nothing when the body is not a JSON object.
std::optional<std::string> stats_line(std::string_view status_body);

// Whether the loaded model is a thinking model, from a /api/status answer's body: its `thinking`
// member when true or false; nothing while no model is loaded (null), for a service from before the
// member, or for a body that is not an object.
std::optional<bool> thinking_model(std::string_view status_body);

// The Settings tab's Device row from a /api/status answer's body: where the loaded model runs
// ("CPU" or the GPU's name), "Not loaded (the next reply loads the model)" while none is, nothing
// for a body that is not an object or a `device` that is neither text nor null.
std::optional<std::string> device_line(std::string_view status_body);

// The model file the service uses, from a /api/status answer's body: its `model_path` when it is
// text; nothing when the service has no model or the body is not such an answer.
std::optional<std::string> active_model_path(std::string_view status_body);

// One entry of the service's document list.
struct StoredDocument {
    std::string doc_name;
    long long chunks = 0;
    std::optional<long long> pages;  // PDFs only

    bool operator==(const StoredDocument&) const = default;
};

// The entries of a /api/rag/documents answer's body; nothing when the body is not such an answer.
std::optional<std::vector<StoredDocument>> documents_list(std::string_view body);

// The counts line for the documents of a list, "Documents: 5 | Chunks: 61", and "No documents
// ingested yet." when the list is empty: what the tab says at start-up, before anything changes.
std::string documents_line(const std::vector<StoredDocument>& documents);

// The unload request's outcome as the window shows it: "Result: {status}" from a JSON object
// answer (texts as they are, "None" when absent), or a failure text.
struct UnloadOutcome {
    bool failed = false;
    std::string text;
};
UnloadOutcome unload_outcome(int status, const std::string& body, const std::string& error);

// A value written the way the log shows answers: {'doc_name': 'report.pdf', 'chunks_added': 12}.
// Texts as Python's repr() writes them, whole numbers in decimal, True/False/None, lists in
// brackets, members in the object's order.
std::string python_repr(const nlohmann::ordered_json& value);

}  // namespace brightwick::gui
