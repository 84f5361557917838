// The one writer of JSON trees. Quillon writes JSON three ways: the server-sent events (one line of
// ASCII), the session files (indented, every character as itself) and the knowledge-base log, which
// shows answers the way Python's repr() does. They differ only in separators, indentation, how
// strings are quoted, how numbers and the literals are spelled, so one writer takes a style. Members
// are written in their stored order. Pure functions, thread-safe.
#pragma once

#include "brightwick/core/quote.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brightwick::text {

struct JsonStyle {
    enum class Numbers {
        // The shortest text that reads back the same, ".0" on whole values ("0.5", "2.0",
        // "1e-05"); JSON's null for NaN and the infinities.
        json,
        // As Python prints a float (python_float_text), NaN and the infinities as Python's json
        // module writes them: NaN, Infinity, -Infinity.
        python_json,
        // As Python's repr() shows a float: python_float_text, and nan, inf, -inf.
        python_repr,
    };

    // Between members and items on one line (an indented style puts "," and a line break there).
    std::string_view item_separator = ", ";
    // Between a member's name and its value.
    std::string_view name_separator = ": ";
    // Spaces per level; 0 writes everything on one line. An indented style puts each member and
    // item on a line of its own, ended by `newline`; empty objects and arrays stay "{}" and "[]".
    int indent = 0;
    std::string_view newline = "\n";
    QuoteStyle quoting = QuoteStyle::json_ascii;
    Numbers numbers = Numbers::json;
    // None, True and False instead of null, true and false.
    bool python_literals = false;
};

// One line of ASCII JSON: the server-sent events.
inline constexpr JsonStyle kEventJsonStyle{};

// The session files: two spaces per level, lines ended by `newline`, every character as itself.
constexpr JsonStyle session_file_style(std::string_view newline) {
    JsonStyle style;
    style.item_separator = ",";
    style.indent = 2;
    style.newline = newline;
    style.quoting = QuoteStyle::json;
    style.numbers = JsonStyle::Numbers::python_json;
    return style;
}

// Python's repr() of the same tree: the knowledge-base log's lines.
inline constexpr JsonStyle kPythonReprStyle{", ", ": ", 0, "\n", QuoteStyle::python, JsonStyle::Numbers::python_repr, true};

// Appends `value` written in `style`. Invalid UTF-8 inside strings is written as U+FFFD in the JSON
// styles and byte for byte in Python's.
void append_json(std::string& out, const nlohmann::ordered_json& value, const JsonStyle& style);
std::string json_text(const nlohmann::ordered_json& value, const JsonStyle& style);

}  // namespace brightwick::text
