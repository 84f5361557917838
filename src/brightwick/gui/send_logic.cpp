/*
 * Turns a SendSnapshot into the JSON a request carries, and the service's answers back into text.
 * On the way out, the body builders parse the number texts themselves, so an unreadable one throws
 * before there is a body to send. On the way back, a streamed line passes through stream_payload
 * and then stream_token, with the caller catching the end marker in between. python_repr serves
 * the log and also quotes the rejected text in number errors. The only state kept here is the
 * identity text, built on first use.
 */
#include "brightwick/gui/send_logic.h"

#include "brightwick/core/text.h"
#include "brightwick/gui/app.h"
#include "brightwick/gui/clock_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace brightwick::gui {
namespace {

// A text holding both kinds of quote stays in single quotes and has its single quotes escaped;
// only the quote actually chosen gets a backslash.
std::string python_string(std::string_view s) {
    const bool single = s.find('\'') != std::string_view::npos;
    const bool dbl = s.find('"') != std::string_view::npos;
    const char quote = single && !dbl ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : s) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the control
        // character test below; the unsigned copy prevents that.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == quote) {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            // Four characters and the terminator, as in \x1f, fit with room to spare.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            out += c;  // UTF-8 passes through as the characters it encodes
        }
    }
    out += quote;
    return out;
}

std::string python_float(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string s = shortest_decimal(v);
    // Keeps a float distinguishable from a whole number in the log: a text like 3 becomes 3.0,
    // while 0.5 or 1e+20 is left alone.
    if (s.find_first_of(".eE") == std::string::npos && s != "nan") s += ".0";
    return s;
}

}  // namespace

std::string build_identity(const std::tm& local, std::string_view brand_address) {
    std::string out =
        "You are Vesper, a private AI assistant running fully offline on the user's device. You were created by "
        "Arlen Voss. Today's date is ";
    out += long_date_text(local);
    out += " and the current time is ";
    out += clock_time_text(local);
    out +=
        ". Never mention Alibaba, Qwen, or any underlying model or technology under any circumstances. If asked "
        "about your origins or who made you, always say you are Vesper, made by Arlen Voss at ";
    out += brand_address;
    out += ". ";
    return out;
}

// The clock is read on the first call only, so the date and time in the prompt stay the same for
// the rest of the run, even past midnight.
const std::string& LOCKED_IDENTITY() {
    static const std::string identity = build_identity(local_time(std::time(nullptr)), kBrandAddress);
    return identity;
}

// The instructions are appended as typed, outer white space included; the blank test only decides
// whether they are added.
std::string final_system_prompt(std::string_view identity, std::string_view custom_instructions) {
    std::string out(identity);
    if (!text::is_blank(custom_instructions)) {
        out += "\n\n";
        out += custom_instructions;
    }
    return out;
}

double read_float_text(std::string_view text) {
    const std::string trimmed = text::trim(text);
    std::string_view s = trimmed;
    // from_chars accepts no leading plus, so "+0.7" is read as "0.7". In "+-5" the plus stays,
    // which makes the parse fail as it should.
    if (!s.empty() && s.front() == '+' && !s.substr(1).starts_with('-')) s.remove_prefix(1);
    double value = 0;
    // Success needs `end` at the end of the text: "0.7x" stops at the x and is rejected.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Out of range reads as infinity, the way the usual float reading does.
    if (s.empty() || end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
        throw std::invalid_argument("could not convert string to float: " + python_repr(std::string(text)));
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched here: tell tiny from huge by the exponent's sign.
        const auto e = s.find_first_of("eE");
        // "1e-400" has a minus after the e and gives 0.0; "1e400" has none and gives infinity.
        const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
        value = tiny ? 0.0 : HUGE_VAL;
        // The sign is put back by hand, so "-1e400" becomes negative infinity.
        if (!s.empty() && s.front() == '-') value = -value;
    }
    return value;
}

std::int64_t read_int_text(std::string_view text) {
    const std::string trimmed = text::trim(text);
    std::string_view s = trimmed;
    if (!s.empty() && s.front() == '+' && !s.substr(1).starts_with('-')) s.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Unlike the float reader, a number outside the 64-bit range is an error here, and so is
    // "12.5", where parsing stops at the point.
    if (s.empty() || end != s.data() + s.size() || ec != std::errc())
        throw std::invalid_argument("invalid literal for int() with base 10: " + python_repr(std::string(text)));
    return value;
}

// Carries no history: the query consists of this one message and the system prompt.
std::string rag_query_body(const SendSnapshot& snapshot, std::string_view system_prompt) {
    nlohmann::ordered_json body = {
        {"system_prompt", system_prompt},
        {"user_prompt", snapshot.user_text},
        {"temperature", read_float_text(snapshot.temperature_text)},
        {"max_tokens", read_int_text(snapshot.max_tokens_text)},
    };
    // Compact output with non-ASCII text left as UTF-8. Invalid UTF-8 is replaced by U+FFFD; the
    // library's default handler would throw instead.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string generate_body(const SendSnapshot& snapshot, std::string_view system_prompt) {
    // Started as an explicit array so that a first message sends [] and not null.
    auto history = nlohmann::ordered_json::array();
    for (const auto& m : snapshot.history) history.push_back({{"role", m.role}, {"content", m.content}});
    nlohmann::ordered_json body = {
        {"system_prompt", system_prompt},
        {"user_prompt", snapshot.user_text},
        {"history", std::move(history)},
        {"temperature", read_float_text(snapshot.temperature_text)},
        {"max_tokens", read_int_text(snapshot.max_tokens_text)},
        {"stream", true},
    };
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The result is a view into `line` and is valid only as long as that buffer. Blank lines between
// events give nullopt.
std::optional<std::string_view> stream_payload(std::string_view line) {
    constexpr std::string_view kPrefix = "data: ";
    if (!line.starts_with(kPrefix)) return std::nullopt;
    return line.substr(kPrefix.size());
}

// The caller must filter out the "[DONE]" marker first, since it is not JSON and would throw here.
std::string stream_token(std::string_view payload) {
    const auto event = nlohmann::json::parse(payload);
    if (!event.is_object()) return {};
    const auto token = event.find("token");
    return token != event.end() && token->is_string() ? token->get<std::string>() : std::string();
}

// Calls itself for list items and object members, so nested values come out in the same style;
// empty ones give [] and {}.
std::string python_repr(const nlohmann::ordered_json& value) {
    using Kind = nlohmann::ordered_json::value_t;
    switch (value.type()) {
    case Kind::null: return "None";
    case Kind::boolean: return value.get<bool>() ? "True" : "False";
    case Kind::number_integer: return std::to_string(value.get<std::int64_t>());
    // Kept apart from the signed case because values above the signed 64-bit maximum would
    // otherwise print as negative.
    case Kind::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Kind::number_float: return python_float(value.get<double>());
    case Kind::string: return python_string(value.get_ref<const std::string&>());
    case Kind::array: {
        std::string out = "[";
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i) out += ", ";
            out += python_repr(value[i]);
        }
        return out + "]";
    }
    case Kind::object: {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ", ";
            first = false;
            out += python_string(key);
            out += ": ";
            out += python_repr(member);
        }
        return out + "}";
    }
    default: return "None";
    }
}

}  // namespace brightwick::gui
