// The JSON writer of server-sent events: members in their stored order, ", " between members and
// ": " after names, and ASCII only — every character outside U+0020..U+007E is escaped (the short
// escapes \" \\ \b \f \n \r \t, otherwise \u with four lower-case hex digits, surrogate pairs above
// U+FFFF); "/" is not escaped. So one event is always one line. Pure functions, thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brightwick {

// `value` as one line of ASCII JSON. Invalid UTF-8 inside strings is written as U+FFFD.
std::string event_json(const nlohmann::ordered_json& value);

// The JSON string literal (with quotes) of a UTF-8 text.
void append_event_string(std::string& out, std::string_view utf8);

// "data: " + event_json(value) + "\n\n".
std::string sse_event(const nlohmann::ordered_json& value);

// The event that ends every stream.
inline constexpr std::string_view kSseDone = "data: [DONE]\n\n";

}  // namespace brightwick
