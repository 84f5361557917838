#include "brightwick/core/event_json.h"

#include "brightwick/core/number_text.h"
#include "brightwick/core/quote.h"

#include <cmath>

namespace brightwick {
namespace {

void append_number(std::string& out, double d) {
    // JSON has no NaN or infinity.
    out += std::isfinite(d) ? text::float_decimal(d) : "null";
}

void write(std::string& out, const nlohmann::ordered_json& v) {
    using T = nlohmann::ordered_json::value_t;
    switch (v.type()) {
        case T::null: out += "null"; break;
        case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case T::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case T::number_float: append_number(out, v.get<double>()); break;
        case T::string: append_event_string(out, v.get_ref<const std::string&>()); break;
        case T::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                write(out, item);
            }
            out.push_back(']');
            break;
        }
        case T::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                append_event_string(out, key);
                out += ": ";
                write(out, item);
            }
            out.push_back('}');
            break;
        }
        default: out += "null"; break;  // binary and discarded values never occur in events
    }
}

}  // namespace

void append_event_string(std::string& out, std::string_view utf8) {
    text::append_quoted(out, utf8, text::QuoteStyle::json_ascii);
}

std::string event_json(const nlohmann::ordered_json& value) {
    std::string out;
    write(out, value);
    return out;
}

std::string sse_event(const nlohmann::ordered_json& value) {
    std::string out = "data: ";
    write(out, value);
    out += "\n\n";
    return out;
}

}  // namespace brightwick
