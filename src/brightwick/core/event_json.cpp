/*
 * Hands the shared JSON and string writers the event style; a line break inside a string or name
 * leaves as the two characters \n, so the blank line that sse_event appends last is the one that
 * ends the event.
 */
#include "brightwick/core/event_json.h"

#include "brightwick/core/json_writer.h"
#include "brightwick/core/quote.h"

namespace brightwick {

void append_event_string(std::string& out, std::string_view utf8) {
    text::append_quoted(out, utf8, text::QuoteStyle::json_ascii);
}

std::string event_json(const nlohmann::ordered_json& value) { return text::json_text(value, text::kEventJsonStyle); }

std::string sse_event(const nlohmann::ordered_json& value) {
    std::string out = "data: ";
    text::append_json(out, value, text::kEventJsonStyle);
    out += "\n\n";
    return out;
}

}  // namespace brightwick
