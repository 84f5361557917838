// The pure parts of sending a message and of the window's knowledge-base log: the identity prompt,
// the request bodies, reading the number texts of the Settings tab, the native token stream's
// lines, and answers written out for the log. No widgets; any thread.
#pragma once

#include "brightwick/llm/message.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brightwick::gui {

// The identity prompt every request of the window carries, built from one local clock reading and
// the brand web address. Ends with ". ".
std::string build_identity(const std::tm& local, std::string_view brand_address);

// The identity prompt of this run, fixed the first time it is needed: the program builds it at
// start-up, just before the main window exists. UI thread.
const std::string& LOCKED_IDENTITY();

// The identity prompt, then "\n\n" and the custom instructions when they hold anything besides
// white space.
std::string final_system_prompt(std::string_view identity, std::string_view custom_instructions);

// The number texts of the Settings tab. Surrounding white space is allowed; anything else that is
// not a number throws std::invalid_argument with a message that quotes the text.
double read_float_text(std::string_view text);
std::int64_t read_int_text(std::string_view text);

// What the window hands its generation worker, taken when a message is sent.
struct SendSnapshot {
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

// A value written the way the log shows answers: {'doc_name': 'report.pdf', 'chunks_added': 12}.
// Texts between single quotes (double quotes when the text holds a single quote and no double
// quote), escapes for backslashes, the quote and control characters, whole numbers in decimal,
// True/False/None, lists in brackets, members in the object's order.
std::string python_repr(const nlohmann::ordered_json& value);

}  // namespace brightwick::gui
