/*
 * Walks a JSON tree depth first and appends its text to one growing string. Both entry points
 * start the same recursive function at depth 0: append_json keeps what the caller's string already
 * holds, json_text begins with an empty one. The style is passed down unchanged and consulted
 * where each piece is written, so it needs no separate pass.
 */
#include "brightwick/core/json_writer.h"

#include "brightwick/core/number_text.h"

#include <cmath>
#include <cstdint>

namespace brightwick::text {
namespace {

using json = nlohmann::ordered_json;

void append_string(std::string& out, std::string_view utf8, const JsonStyle& style) {
    // Python's quote character depends on the text, so it is chosen anew for each string and
    // member name.
    if (style.quoting == QuoteStyle::python)
        out += python_quoted(utf8);
    else
        append_quoted(out, utf8, style.quoting);
}

void append_number(std::string& out, double d, JsonStyle::Numbers numbers) {
    if (std::isfinite(d)) {
        // The two spellings differ in when they use an exponent: 100000.0 becomes "1e+05" in the
        // json style and "100000.0" in the Python ones.
        out += numbers == JsonStyle::Numbers::json ? float_decimal(d) : python_float_text(d);
        return;
    }
    switch (numbers) {
        case JsonStyle::Numbers::json: out += "null"; return;  // JSON has no NaN or infinity
        case JsonStyle::Numbers::python_json: out += python_float_text(d); return;
        case JsonStyle::Numbers::python_repr: out += std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf"; return;
    }
}

// The line break and indentation before an item at `depth` (nothing on one line).
void break_line(std::string& out, int depth, const JsonStyle& style) {
    if (style.indent <= 0) return;
    out += style.newline;
    out.append(static_cast<std::size_t>(depth * style.indent), ' ');
}

void write(std::string& out, const json& v, int depth, const JsonStyle& style) {
    switch (v.type()) {
        case json::value_t::null: out += style.python_literals ? "None" : "null"; return;
        case json::value_t::boolean:
            out += v.get<bool>() ? (style.python_literals ? "True" : "true") : (style.python_literals ? "False" : "false");
            return;
        case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        // Kept apart from the signed case so that values above the signed 64-bit maximum are not
        // written as negative.
        case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case json::value_t::number_float: append_number(out, v.get<double>(), style.numbers); return;
        case json::value_t::string: append_string(out, v.get_ref<const std::string&>(), style); return;
        case json::value_t::array:
        case json::value_t::object: {
            const bool object = v.is_object();
            out.push_back(object ? '{' : '[');
            // Decided before any line break is written, which keeps empty containers on one line
            // in indented styles too.
            if (v.empty()) {
                out.push_back(object ? '}' : ']');
                return;
            }
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += style.item_separator;
                first = false;
                break_line(out, depth + 1, style);
                // The library's key() throws for array items, so names are asked for in objects
                // alone.
                if (object) {
                    append_string(out, it.key(), style);
                    out += style.name_separator;
                }
                write(out, it.value(), depth + 1, style);
            }
            // Back at the container's own depth, so with indent 2 the closing bracket of a list at
            // depth 1 stands two spaces in and its items four.
            break_line(out, depth, style);
            out.push_back(object ? '}' : ']');
            return;
        }
        // Neither kind has a JSON spelling; null keeps the surrounding text well formed.
        case json::value_t::binary:
        case json::value_t::discarded: out += style.python_literals ? "None" : "null"; return;
    }
}

}  // namespace

void append_json(std::string& out, const json& value, const JsonStyle& style) { write(out, value, 0, style); }

std::string json_text(const json& value, const JsonStyle& style) {
    std::string out;
    write(out, value, 0, style);
    return out;
}

}  // namespace brightwick::text
