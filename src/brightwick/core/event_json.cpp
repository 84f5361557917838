#include "brightwick/core/event_json.h"

#include "brightwick/core/text.h"

#include <charconv>
#include <cmath>

namespace brightwick {
namespace {

void append_u_escape(std::string& out, unsigned unit) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(unit >> shift) & 0xF]);
}

void append_number(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";  // JSON has no NaN or infinity
        return;
    }
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view s(buf, static_cast<std::size_t>(ptr - buf));
    out.append(s);
    if (s.find_first_of(".eEn") == std::string_view::npos) out += ".0";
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
    out.push_back('"');
    for (char32_t cp : text::decode(utf8)) {
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (cp >= 0x20 && cp <= 0x7E) {
            out.push_back(static_cast<char>(cp));
        } else if (cp <= 0xFFFF) {
            append_u_escape(out, static_cast<unsigned>(cp));
        } else {
            const unsigned v = static_cast<unsigned>(cp) - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        }
    }
    out.push_back('"');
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
