// The one writer of quoted strings. Three programs of the system write a text between quotes with
// escapes: the server-sent events (ASCII-only JSON), the session files (JSON that keeps every
// character as itself) and the knowledge-base log, which shows answers the way Python's repr()
// does. They differ only in which characters are escaped and how, so one function serves all
// three, each style keeping its own bytes. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace brightwick::text {

enum class QuoteStyle {
    // JSON, ASCII only: the short escapes \" \\ \b \f \n \r \t, every other character outside
    // U+0020..U+007E as \u with four lower-case hex digits (a surrogate pair above U+FFFF).
    // Invalid UTF-8 is written as U+FFFD.
    json_ascii,
    // JSON with only the escapes JSON requires: the short ones above, the other control characters
    // below U+0020 as \u00xx; everything else (DEL and non-ASCII included) as itself. Invalid UTF-8
    // is written as U+FFFD.
    json,
    // Python's repr() of a text: backslash and the quote escaped, \n \r \t, the other control
    // characters and DEL as \xhh; everything else as itself, byte for byte.
    python,
};

// Appends `utf8` between `quote` characters, escaped in `style`. The JSON styles always use '"'.
void append_quoted(std::string& out, std::string_view utf8, QuoteStyle style, char quote = '"');
std::string quoted(std::string_view utf8, QuoteStyle style, char quote = '"');

// Python's repr() of a text: between single quotes, or double quotes when the text holds a single
// quote and no double quote.
std::string python_quoted(std::string_view utf8);

}  // namespace brightwick::text
