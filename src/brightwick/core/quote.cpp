#include "brightwick/core/quote.h"

#include "brightwick/core/text.h"

namespace brightwick::text {
namespace {

void append_hex(std::string& out, std::string_view prefix, unsigned value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    out += prefix;
    // Takes four bits at a time from the top, which keeps leading zeros: 0xE9 with four digits
    // gives "00e9".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(value >> shift) & 0xF]);
}

// The two-character escape of an ASCII character in `style`, or nothing when it has none.
std::string_view short_escape(char c, QuoteStyle style, char quote) {
    // Tested first and against the quote in use, so the other kind of quote stays unescaped inside
    // a Python text.
    if (c == quote) return quote == '"' ? "\\\"" : "\\'";
    switch (c) {
        case '\\': return "\\\\";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        // The empty result sends the python style on to the hex form, "\x08" here and "\x0c" for
        // the form feed.
        case '\b': return style == QuoteStyle::python ? std::string_view() : "\\b";
        case '\f': return style == QuoteStyle::python ? std::string_view() : "\\f";
        default: return {};
    }
}

// One character: a code point in the ASCII-only style, otherwise a byte (those of non-ASCII
// characters pass through).
void append_unit(std::string& out, char32_t unit, QuoteStyle style, char quote) {
    if (unit >= 0x80) {
        if (style != QuoteStyle::json_ascii) {
            out.push_back(static_cast<char>(unit));
        } else if (unit <= 0xFFFF) {
            append_hex(out, "\\u", static_cast<unsigned>(unit), 4);
        } else {
            const unsigned v = static_cast<unsigned>(unit) - 0x10000;
            append_hex(out, "\\u", 0xD800 + (v >> 10), 4);
            append_hex(out, "\\u", 0xDC00 + (v & 0x3FF), 4);
        }
        return;
    }
    const char c = static_cast<char>(unit);
    if (const std::string_view escape = short_escape(c, style, quote); !escape.empty()) {
        out += escape;
    } else if ((unit >= 0x20 && unit != 0x7F) || (unit == 0x7F && style == QuoteStyle::json)) {
        out.push_back(c);
    } else if (style == QuoteStyle::python) {
        append_hex(out, "\\x", static_cast<unsigned>(unit), 2);
    } else {
        append_hex(out, "\\u", static_cast<unsigned>(unit), 4);
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view utf8, QuoteStyle style, char quote) {
    // JSON knows no other string delimiter, so the caller's choice counts for the python style
    // alone.
    if (style != QuoteStyle::python) quote = '"';
    out.push_back(quote);
    switch (style) {
        case QuoteStyle::json_ascii:
            for (const char32_t cp : decode(utf8)) append_unit(out, cp, style, quote);
            break;
        case QuoteStyle::json:
            // The cast matters where char is signed: a byte such as 0xE9 would otherwise widen to
            // a huge code point instead of staying below 0x100.
            for (const char c : to_valid_utf8(utf8)) append_unit(out, static_cast<unsigned char>(c), style, quote);
            break;
        case QuoteStyle::python:
            for (const char c : utf8) append_unit(out, static_cast<unsigned char>(c), style, quote);
            break;
    }
    out.push_back(quote);
}

std::string quoted(std::string_view utf8, QuoteStyle style, char quote) {
    std::string out;
    out.reserve(utf8.size() + 2);
    append_quoted(out, utf8, style, quote);
    return out;
}

std::string python_quoted(std::string_view utf8) {
    const bool single = utf8.find('\'') != std::string_view::npos;
    const bool dbl = utf8.find('"') != std::string_view::npos;
    // With both kinds of quote in the text the single ones win and the inner single quotes are
    // escaped; it's alone becomes "it's" in double quotes.
    return quoted(utf8, QuoteStyle::python, single && !dbl ? '"' : '\'');
}

}  // namespace brightwick::text
