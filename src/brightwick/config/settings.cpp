/*
 * Builds the settings from key and value pairs, and writes single entries back to the .env file.
 * Reading finds the file, cuts it into pairs and hands each to a table of parsing setters; the
 * file's pairs go first and the environment's after, so the environment wins. Writing replaces or
 * appends one entry and keeps the other lines as they are. Both directions must agree on quoting
 * and on what counts as a key, so their helpers have to change together. The loaded settings stay
 * for the life of the process, and a later write does not alter them.
 */
#include "brightwick/config/settings.h"

#include "brightwick/core/durable_file.h"
#include "brightwick/core/errors.h"
#include "brightwick/core/text.h"
#include "brightwick/utils/paths.h"
#include "brightwick/utils/platform.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace brightwick::config {
namespace {


// Text of blanks only gives an empty string. The cast to unsigned char is needed because
// std::isspace is undefined for negative values, which UTF-8 bytes can be where char is signed.
std::string strip_ascii(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// Being [[noreturn]], it lets the parsers end in a call to it without a return value. The message
// names the key as the user writes it: "Invalid setting PORT: 'abc' is not a valid integer".
[[noreturn]] void conversion_error(const std::string& field, const std::string& value, const char* what) {
    std::string upper = field;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    throw SettingsError("Invalid setting " + upper + ": '" + value + "' is not " + what);
}

// Blanks around the word and its letter case do not matter: " Yes " is true. An empty value is an
// error, not false.
bool parse_bool(const std::string& field, const std::string& value) {
    const std::string v = text::ascii_lower(strip_ascii(value));
    if (v == "true" || v == "1" || v == "yes" || v == "on") return true;
    if (v == "false" || v == "0" || v == "no" || v == "off") return false;
    conversion_error(field, value, "a boolean (true/false, 1/0, yes/no, on/off)");
}

// from_chars takes neither blanks nor a leading '+', so both are removed first: " +8080 " gives
// 8080. It must also use up the whole text: "80a" stops at 'a' and is refused, as are an empty
// value and a number too large for Int.
template <typename Int>
Int parse_int(const std::string& field, const std::string& value) {
    std::string v = strip_ascii(value);
    if (!v.empty() && v[0] == '+') v.erase(0, 1);
    Int out{};
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (v.empty() || ec != std::errc() || ptr != v.data() + v.size())
        conversion_error(field, value, "a valid integer");
    return out;
}

// from_chars reads '.' as the decimal point whatever the locale, so "0,7" stops at the comma and
// is refused. It also accepts "inf" and "nan", which the isfinite test turns away.
double parse_real(const std::string& field, const std::string& value) {
    std::string v = strip_ascii(value);
    if (!v.empty() && v[0] == '+') v.erase(0, 1);
    double out = 0;
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || !std::isfinite(out))
        conversion_error(field, value, "a valid number");
    return out;
}

// N_GPU_LAYERS: -1 (all), 0 (none) or a number of layers.
int parse_gpu_layers(const std::string& field, const std::string& value) {
    const int layers = parse_int<int>(field, value);
    // parse_int lets any int through, so the lower limit is checked here: -1 passes, -2 is
    // refused.
    if (layers < -1) conversion_error(field, value, "a layer count (-1 for all layers, 0 for none, or a positive number)");
    return layers;
}

// MODEL_FILE: empty (not set), a plain file name (taken from the models folder) or an absolute
// path. A relative path with folders would depend on the working directory.
std::string parse_model_file(const std::string& field, const std::string& value) {
    if (value.empty()) return value;
    // Going through u8string marks the bytes as UTF-8; on Windows a path made from a plain string
    // would be read in the system's code page and non-ASCII names would break.
    const std::filesystem::path path(std::u8string(value.begin(), value.end()));
    // Both separators count on every platform, and "." and ".." are ruled out because they name
    // folders. "model.gguf" passes; "sub/model.gguf" does not.
    const bool plain_name = value.find_first_of("/\\") == std::string::npos && value != "." && value != "..";
    if (!plain_name && !path.is_absolute())
        conversion_error(field, value, "a file name in the models folder or an absolute path");
    return value;
}

// THINKING: auto, on or off.
std::string parse_thinking(const std::string& field, const std::string& value) {
    const std::string v = text::ascii_lower(strip_ascii(value));
    if (v != "auto" && v != "on" && v != "off") conversion_error(field, value, "auto, on or off");
    // The trimmed, lower-case form is what gets stored, so " ON " becomes "on" and readers can
    // compare exactly.
    return v;
}

// REASONING_BUDGET: -1 (no limit) or a number of tokens.
int parse_reasoning_budget(const std::string& field, const std::string& value) {
    const int budget = parse_int<int>(field, value);
    if (budget < -1) conversion_error(field, value, "a number of tokens (-1 for no limit)");
    return budget;
}

using Setter = std::function<void(Settings&, const std::string& field, const std::string& value)>;

// Built on the first call and constant from then on. The keys must be lower case, since apply
// lowers a key before it looks it up. A new setting needs an entry here to be read at all, and
// setting_keys then lists it too. Plain text fields such as host store the value as given and
// cannot fail.
const std::map<std::string, Setter>& setters() {
    static const std::map<std::string, Setter> table = {
        {"openai_compat_enabled", [](Settings& s, const std::string& f, const std::string& v) { s.openai_compat_enabled = parse_bool(f, v); }},
        {"rag_enabled", [](Settings& s, const std::string& f, const std::string& v) { s.rag_enabled = parse_bool(f, v); }},
        {"host", [](Settings& s, const std::string&, const std::string& v) { s.host = v; }},
        {"port", [](Settings& s, const std::string& f, const std::string& v) { s.port = parse_int<int>(f, v); }},
        {"brightwick_api_key", [](Settings& s, const std::string&, const std::string& v) { s.brightwick_api_key = v; }},
        {"cors_origins", [](Settings& s, const std::string&, const std::string& v) { s.cors_origins = v; }},
        {"n_ctx", [](Settings& s, const std::string& f, const std::string& v) { s.n_ctx = parse_int<int>(f, v); }},
        {"n_threads", [](Settings& s, const std::string& f, const std::string& v) { s.n_threads = parse_int<int>(f, v); }},
        {"n_gpu_layers", [](Settings& s, const std::string& f, const std::string& v) { s.n_gpu_layers = parse_gpu_layers(f, v); }},
        {"temperature", [](Settings& s, const std::string& f, const std::string& v) { s.temperature = parse_real(f, v); }},
        {"max_tokens", [](Settings& s, const std::string& f, const std::string& v) { s.max_tokens = parse_int<int>(f, v); }},
        {"model_idle_minutes", [](Settings& s, const std::string& f, const std::string& v) { s.model_idle_minutes = parse_int<int>(f, v); }},
        {"max_upload_bytes", [](Settings& s, const std::string& f, const std::string& v) { s.max_upload_bytes = parse_int<std::int64_t>(f, v); }},
        {"rag_chunk_size", [](Settings& s, const std::string& f, const std::string& v) { s.rag_chunk_size = parse_int<int>(f, v); }},
        {"rag_chunk_overlap", [](Settings& s, const std::string& f, const std::string& v) { s.rag_chunk_overlap = parse_int<int>(f, v); }},
        {"model_file", [](Settings& s, const std::string& f, const std::string& v) { s.model_file = parse_model_file(f, v); }},
        {"thinking", [](Settings& s, const std::string& f, const std::string& v) { s.thinking = parse_thinking(f, v); }},
        {"reasoning_budget", [](Settings& s, const std::string& f, const std::string& v) { s.reasoning_budget = parse_reasoning_budget(f, v); }},
        {"allowed_hosts", [](Settings& s, const std::string&, const std::string& v) { s.allowed_hosts = v; }},
        {"ocr_max_pages", [](Settings& s, const std::string& f, const std::string& v) { s.ocr_max_pages = parse_int<int>(f, v); }},
    };
    return table;
}

// Pairs are applied in order, so a repeated key ends with its last value. Unknown keys are passed
// over, as the environment holds many unrelated variables. A value that cannot be parsed throws at
// once, even if a later pair would have replaced it.
void apply(Settings& s, const Variables& vars) {
    for (const auto& [key, value] : vars) {
        const std::string field = text::ascii_lower(key);
        const auto it = setters().find(field);
        if (it != setters().end()) it->second(s, field, value);
    }
}

// The value part of a .env line: quotes removed (with the escapes of double quotes), or an
// unquoted value with a trailing " # comment" dropped.
std::string env_value(std::string_view raw) {
    std::string v = strip_ascii(raw);
    if (v.size() >= 1 && (v[0] == '"' || v[0] == '\'')) {
        const char quote = v[0];
        std::string out;
        std::size_t i = 1;
        for (; i < v.size() && v[i] != quote; ++i) {
            // Only double quotes have escapes: \n and \t become newline and tab, and any other
            // character stands for itself, so \" does not close the value. In single quotes a
            // backslash is plain text.
            if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) {
                const char next = v[++i];
                out.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next);
            } else {
                out.push_back(v[i]);
            }
        }
        if (i < v.size()) return out;  // closed quote: anything after it is ignored
        return v;                      // unbalanced quote: keep the text as written
    }
    // Starting at 1 keeps a value that begins with '#'. The blank before '#' decides: "a #b" gives
    // "a", while "a#b" stays whole.
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (v[i] == '#' && std::isspace(static_cast<unsigned char>(v[i - 1]))) return strip_ascii(v.substr(0, i));
    }
    return v;
}

}  // namespace

namespace {

// `list` cut at commas, items trimmed, empty items dropped; order and duplicates kept.
std::vector<std::string> comma_list(const std::string& list) {
    std::vector<std::string> out;
    if (text::is_blank(list)) return out;
    std::size_t start = 0;
    // The last item has no comma after it, so its end is the end of the list and `start` then
    // moves past it, which stops the loop. "a, ,b" gives "a" and "b".
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string item = text::trim(std::string_view(list).substr(start, comma - start));
        if (!item.empty()) out.push_back(std::move(item));
        start = comma + 1;
    }
    return out;
}

}  // namespace

std::vector<std::string> Settings::cors_origins_list() const { return comma_list(cors_origins); }

std::vector<std::string> Settings::allowed_hosts_list() const {
    std::vector<std::string> out = comma_list(allowed_hosts);
    // Host names do not depend on letter case, so they are given in one form.
    for (std::string& name : out) name = text::ascii_lower(name);
    return out;
}

// A positive setting is taken as it is. Otherwise one processor is left free: 8 give 7 threads, 1
// still gives 1, and an unknown count (0) is taken as 2 and gives 1.
int Settings::effective_n_threads() const {
    if (n_threads > 0) return n_threads;
    unsigned cpus = platform::logical_processors();
    if (cpus == 0) cpus = 2;
    return std::max(1, static_cast<int>(cpus) - 1);
}

Variables read_env_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened counts as one without entries, so the defaults and the
    // environment still apply.
    if (!in) return {};
    std::stringstream buffer;
    buffer << in.rdbuf();
    return parse_env_text(buffer.str());
}

// Gives the pairs in file order with duplicates kept and keys in the case they were written; apply
// settles both.
Variables parse_env_text(std::string_view bytes) {
    Variables out;
    std::string content = text::to_valid_utf8(bytes);
    // A byte order mark left in place would become part of the first key, which would then match
    // no setting.
    if (content.rfind("\xEF\xBB\xBF", 0) == 0) content.erase(0, 3);
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        std::string line = strip_ascii(std::string_view(content).substr(pos, end - pos));
        // Moved on before the `continue`s below; otherwise a skipped line would be read again
        // without end.
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        // Lets a file written for a shell be read too; 7 is the length of "export " with its
        // blank.
        if (line.rfind("export ", 0) == 0) line = strip_ascii(std::string_view(line).substr(7));
        // Only the first '=' divides, so "KEY=a=b" has the value "a=b".
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = strip_ascii(std::string_view(line).substr(0, eq));
        if (key.empty()) continue;
        out.emplace_back(std::move(key), env_value(std::string_view(line).substr(eq + 1)));
    }
    return out;
}

namespace {

// A value as written after "KEY=": as it is when it reads back unchanged, else in double quotes with
// the escapes env_value undoes.
std::string entry_value(std::string_view value) {
    // Quotes any value holding '#', even where env_value would keep it, and any with blanks at its
    // ends, which would be stripped on reading. C:\x is written as "C:\\x".
    const bool plain = value.find_first_of("#\"'\\\n\r\t") == std::string_view::npos &&
                       strip_ascii(value).size() == value.size();
    if (plain) return std::string(value);
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        // A newline has to be escaped, because parse_env_text cuts the text into lines before it
        // looks at quotes.
        out += c == '\n' ? std::string("\\n") : c == '\t' ? std::string("\\t") : std::string(1, c);
    }
    return out + "\"";
}

// The key a .env line sets, empty for a blank line, a comment or a line without '='.
std::string env_line_key(std::string_view line) {
    // Follows the same steps as parse_env_text; if the two differed, with_env_entry could miss a
    // line that sets the key.
    std::string stripped = strip_ascii(line);
    if (stripped.empty() || stripped[0] == '#') return {};
    if (stripped.rfind("export ", 0) == 0) stripped = strip_ascii(std::string_view(stripped).substr(7));
    const std::size_t eq = stripped.find('=');
    if (eq == std::string::npos) return {};
    return strip_ascii(std::string_view(stripped).substr(0, eq));
}

}  // namespace

// Gives the file's text with `key` set to `value`. Each line that sets the key, in any letter
// case, is replaced, so no older duplicate further down can win when the file is read. `key` must
// not be empty: blank lines and comments have an empty key and would all match.
std::string with_env_entry(std::string_view file_text, std::string_view key, std::string_view value) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    const std::string wanted = text::ascii_lower(key);
    const std::string entry = std::string(key) + "=" + entry_value(value);
    // Used only for an appended entry; existing lines keep their own endings.
    const std::string_view newline = file_text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::string out;
    bool found = false;
    std::size_t pos = 0;
    if (file_text.starts_with(kBom)) {
        out += kBom;
        pos = kBom.size();
    }
    while (pos < file_text.size()) {
        std::size_t end = file_text.find('\n', pos);
        const bool last = end == std::string_view::npos;
        if (last) end = file_text.size();
        const std::string_view line = file_text.substr(pos, end - pos);
        if (text::ascii_lower(env_line_key(line)) == wanted) {
            out += entry;
            // The line was cut at '\n', so in a CRLF file its '\r' is still attached and has to be
            // put back.
            if (line.ends_with('\r')) out += '\r';
            found = true;
        } else {
            out += line;
        }
        // A last line without a newline stays without one.
        if (!last) out += '\n';
        pos = end + 1;
    }
    if (!found) {
        // Ends an unfinished last line first, or the entry would run on from it. After a lone byte
        // order mark no newline is added, so the entry becomes the first line.
        if (!out.empty() && out.back() != '\n' && out != kBom) out += newline;
        out += entry;
        out += newline;
    }
    return out;
}

// Returns the file written. Settings that get_settings has already loaded in this process do not
// change.
fs::path write_env_entry(std::string_view key, std::string_view value) {
    std::error_code ec;
    fs::path path = _find_env();
    // _find_env may give a relative ".env" that does not exist; a new file is made in the resource
    // root, the first place it looks.
    if (!fs::exists(path, ec)) path = paths::get_resource_root() / ".env";
    std::string text;
    if (std::ifstream in{path, std::ios::binary}) {
        std::stringstream buffer;
        buffer << in.rdbuf();
        text = buffer.str();
    }
    fs::path temp = path;
    // += extends the file name, giving ".env.tmp" in the same folder, where / would add a path
    // component.
    temp += ".tmp";
    durable::write_file(temp, path, with_env_entry(text, key, value));
    return path;
}

// The order of the two calls is what makes the environment win over the file: PORT=1 in the file
// and PORT=2 in the environment give 2.
Settings build_settings(const Variables& env_file_entries, const Variables& environment) {
    Settings s;
    apply(s, env_file_entries);
    apply(s, environment);
    return s;
}

// Sorted by name, as the table is a std::map, and in upper case, as users write them.
std::vector<std::string> setting_keys() {
    std::vector<std::string> keys;
    for (const auto& entry : setters()) {
        std::string key = entry.first;
        for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        keys.push_back(std::move(key));
    }
    return keys;
}

// The first file that exists is used alone; the two places are not merged.
fs::path _find_env() {
    const fs::path root = paths::get_resource_root();
    const fs::path second = paths::is_packaged_build() ? platform::executable_path().parent_path()
                                                       : fs::current_path();
    std::error_code ec;
    for (const fs::path& candidate : {root / ".env", second / ".env"}) {
        if (fs::exists(candidate, ec)) return candidate;
    }
    // Gives a name even when nothing was found, so callers test for the file themselves;
    // read_env_file turns it into no entries.
    return ".env";
}

// The lock is held while the file is read and parsed, so threads calling at the same time wait and
// share one object. The reference stays valid, as the object is never replaced.
const Settings& get_settings() {
    static std::mutex mutex;
    static std::unique_ptr<const Settings> instance;
    std::lock_guard lock(mutex);
    if (!instance) {
        const fs::path env_path = _find_env();
        // If a bad value throws here, `instance` stays empty and the next call reads everything
        // again.
        instance = std::make_unique<const Settings>(build_settings(read_env_file(env_path), platform::environment()));
    }
    return *instance;
}

}  // namespace brightwick::config
