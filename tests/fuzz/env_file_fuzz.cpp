// The .env reader. Input: a first byte choosing the check, then
//   even: the bytes of a .env file — every entry has a key without '=' or surrounding blanks, keys
//         and values are valid UTF-8, and a record built from the entries either comes out or is
//         refused with a SettingsError naming the field;
//   odd:  entries to write — written as a person would (double, single or no quotes, comments,
//         blank lines, "export ", blanks around '='), they read back exactly.
#include "brightwick/config/settings.h"
#include "brightwick/core/errors.h"
#include "brightwick/core/text.h"
#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>

namespace config = brightwick::config;
namespace text = brightwick::text;
using quillon::fuzz::printable;

namespace {

bool is_blank_ascii(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string describe(const config::Variables& vars) {
    std::string out;
    for (const auto& [k, v] : vars) out += "[" + printable(k) + "=" + printable(v) + "] ";
    return out;
}

void check_any_file(const std::string& bytes) {
    const config::Variables entries = config::parse_env_text(bytes);
    for (const auto& [key, value] : entries) {
        FUZZ_CHECK(!key.empty(), "no empty key");
        FUZZ_CHECK(key.find('=') == std::string::npos && key.find('\n') == std::string::npos, "a key holds no '=' or line break");
        FUZZ_CHECK(!is_blank_ascii(key.front()) && !is_blank_ascii(key.back()), "keys are trimmed: " + printable(key));
        FUZZ_CHECK(text::is_valid_utf8(key) && text::is_valid_utf8(value), "entries are valid UTF-8");
    }
    try {
        (void)config::build_settings(entries, {});
    } catch (const brightwick::SettingsError& e) {
        FUZZ_CHECK(std::string(e.what()).rfind("Invalid setting ", 0) == 0, std::string("the refusal names the field: ") + e.what());
    }
}

// How `value` is written with `style` (0 double quotes, 1 single quotes, 2 bare), or nothing when
// that style cannot hold it.
std::optional<std::string> written(const std::string& value, int style) {
    if (style == 0) {
        std::string out = "\"";
        for (const char c : value) {
            if (c == '\\' || c == '"') out += '\\';
            if (c == '\n') {
                out += "\\n";
                continue;
            }
            out += c;
        }
        return out + "\"";
    }
    if (value.find('\n') != std::string::npos) return std::nullopt;
    if (style == 1) {
        if (value.find('\'') != std::string::npos) return std::nullopt;
        return "'" + value + "'";
    }
    if (!value.empty() && (is_blank_ascii(value.front()) || is_blank_ascii(value.back()) || value[0] == '"' || value[0] == '\''))
        return std::nullopt;
    for (std::size_t i = 1; i < value.size(); ++i)
        if (value[i] == '#' && is_blank_ascii(value[i - 1])) return std::nullopt;  // would read as a comment
    return value;
}

void check_round_trip(FuzzedDataProvider& input) {
    config::Variables wanted;
    std::string file;
    while (input.remaining_bytes() > 0 && wanted.size() < 16) {
        std::string key;
        for (std::size_t n = input.ConsumeIntegralInRange<std::size_t>(1, 12); n > 0; --n) {
            static constexpr char kKeyChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
            key += kKeyChars[input.ConsumeIntegralInRange<std::size_t>(0, sizeof kKeyChars - 2)];
        }
        const std::string value = text::to_valid_utf8(input.ConsumeRandomLengthString(64));
        const auto line = written(value, input.ConsumeIntegralInRange<int>(0, 2));
        if (!line) continue;
        const std::uint8_t decoration = input.ConsumeIntegral<std::uint8_t>();
        if (decoration & 1) file += "# a comment = not an entry\n";
        if (decoration & 2) file += "\n   \t\n";
        if (decoration & 4) file += "export ";
        file += key + ((decoration & 8) ? " = " : "=") + *line;
        if ((decoration & 16) && line->front() == '"') file += "   # trailing comment";
        file += (decoration & 32) ? "\r\n" : "\n";
        wanted.emplace_back(key, value);
    }
    const config::Variables read = config::parse_env_text(file);
    FUZZ_CHECK(read == wanted, "wrote " + describe(wanted) + "\nread " + describe(read) + "\nfile " + printable(file, 2000));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        check_any_file(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    } else {
        FuzzedDataProvider input(data + 1, size - 1);
        check_round_trip(input);
    }
    return 0;
}
