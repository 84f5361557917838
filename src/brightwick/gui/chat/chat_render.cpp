#include "brightwick/gui/chat/chat_render.h"

#include "brightwick/core/text.h"

#include <QChar>

#include <algorithm>

namespace brightwick::gui {
namespace {

// Replaces every run from `open` to the first `close` after it (spanning lines) by the run's
// inner text trimmed of whitespace, wrapped in `before` and `after`. An opener without a closer
// after it is left as it is.
std::string replace_delimited(std::string_view text, std::string_view open, std::string_view close,
                              std::string_view before, std::string_view after) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = text.find(open, pos);
        if (start == std::string_view::npos) break;
        const std::size_t inner = start + open.size();
        const std::size_t end = text.find(close, inner);
        // No closer after this opener means none after any later opener either.
        if (end == std::string_view::npos) break;
        out.append(text.substr(pos, start - pos));
        out.append(before);
        out.append(text::trim(text.substr(inner, end - inner)));
        out.append(after);
        pos = end + close.size();
    }
    out.append(text.substr(std::min(pos, text.size())));
    return out;
}

// Replaces every `open` followed by the shortest text up to the next "}" on the same line by
// that text wrapped in `before` and `after`. Braces inside are not counted.
std::string replace_command(std::string_view text, std::string_view open, std::string_view before,
                            std::string_view after) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;  // copied up to here
    std::size_t search = 0;
    while (search < text.size()) {
        const std::size_t start = text.find(open, search);
        if (start == std::string_view::npos) break;
        const std::size_t inner = start + open.size();
        const std::size_t end = text.find_first_of("}\n", inner);
        if (end == std::string_view::npos) break;
        if (text[end] == '\n') {
            // The argument would cross a line: no match at this opener, try the next one.
            search = start + 1;
            continue;
        }
        out.append(text.substr(pos, start - pos));
        out.append(before);
        out.append(text.substr(inner, end - inner));
        out.append(after);
        pos = search = end + 1;
    }
    out.append(text.substr(std::min(pos, text.size())));
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

bool is_word_char(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
    return QChar::isLetterOrNumber(cp);
}

// The end of the language word starting at `pos` (a run of word characters, possibly empty).
std::size_t skip_word(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        std::size_t len = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        len = std::min(len, text.size() - pos);
        const std::u32string cps = text::decode(text.substr(pos, len));
        if (cps.size() != 1 || !is_word_char(cps[0])) break;
        pos += len;
    }
    return pos;
}

constexpr std::string_view kFence = "```";

}  // namespace

std::string clean_content(std::string_view text) {
    std::string out = replace_delimited(text, "\\[", "\\]", "\n", "\n");
    out = replace_delimited(out, "\\(", "\\)", "", "");
    out = replace_command(out, "\\boxed{", "\u3010", "\u3011");
    out = replace_command(out, "\\text{", "", "");
    replace_all(out, "\\times", "\u00D7");
    replace_all(out, "\\approx", "\u2248");
    replace_all(out, "\\div", "\u00F7");
    replace_all(out, "\\leq", "\u2264");
    replace_all(out, "\\geq", "\u2265");
    return out;
}

std::vector<MessagePart> split_message(std::string_view text) {
    std::vector<MessagePart> parts;
    auto add_plain = [&](std::string_view segment) {
        std::string trimmed = text::trim(segment);
        if (!trimmed.empty()) parts.push_back({false, std::move(trimmed), {}});
    };
    std::size_t position = 0;  // start of the text not yet taken
    std::size_t search = 0;    // where the next opening fence may start
    while (true) {
        const std::size_t open = text.find(kFence, search);
        if (open == std::string_view::npos) break;
        const std::size_t word_end = skip_word(text, open + kFence.size());
        if (word_end >= text.size() || text[word_end] != '\n') {
            // Not an opening fence here (a blank or a sign after the word); try one further on.
            search = open + 1;
            continue;
        }
        const std::size_t code_start = word_end + 1;
        const std::size_t close = text.find(kFence, code_start);
        // Without a closing fence no later opener can have one either.
        if (close == std::string_view::npos) break;
        add_plain(text.substr(position, open - position));
        std::string language(text.substr(open + kFence.size(), word_end - open - kFence.size()));
        if (language.empty()) language = "code";
        parts.push_back({true, std::string(text.substr(code_start, close - code_start)), std::move(language)});
        position = search = close + kFence.size();
    }
    add_plain(text.substr(position));
    return parts;
}

namespace {

bool is_blank_line(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// The sign of the fence that `line` is (up to three blanks, then three or more ` or ~); 0 for none.
char fence_sign(std::string_view line) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos || indent > 3 || line.size() < indent + 3) return 0;
    const char c = line[indent];
    if ((c != '`' && c != '~') || line[indent + 1] != c || line[indent + 2] != c) return 0;
    return c;
}

// Whether a line after a blank one opens a paragraph or a heading, rather than continuing or
// opening a list, a table, a quote, indented code or a fence: its first character is not a blank,
// a list or quote sign, a table bar or a fence sign, and it is not a numbered item ("1." "2)").
bool starts_paragraph(std::string_view line) {
    if (line.empty()) return false;
    if (std::string_view(" \t-*+>|`~").find(line[0]) != std::string_view::npos) return false;
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    return !(digits > 0 && digits < line.size() && (line[digits] == '.' || line[digits] == ')'));
}

}  // namespace

std::string keep_line_breaks(std::string_view markdown) {
    std::string out;
    out.reserve(markdown.size() + markdown.size() / 16);
    char open_fence = 0;
    std::size_t pos = 0;
    while (pos <= markdown.size()) {
        const std::size_t end = std::min(markdown.find('\n', pos), markdown.size());
        const std::string_view line = markdown.substr(pos, end - pos);
        const char fence = fence_sign(line);
        if (fence && !open_fence) open_fence = fence;
        else if (fence && fence == open_fence) open_fence = 0;
        out.append(line);
        if (end == markdown.size()) break;
        // A break before a line that follows in the same block (neither line blank, no fence
        // open, and neither line a fence) is made hard.
        const std::size_t next_end = std::min(markdown.find('\n', end + 1), markdown.size());
        const std::string_view next = markdown.substr(end + 1, next_end - end - 1);
        const bool inside_code = open_fence || fence || fence_sign(next);
        if (!inside_code && !is_blank_line(line) && !is_blank_line(next) && !line.ends_with("  ") && !line.ends_with('\\'))
            out += "  ";
        out += '\n';
        pos = end + 1;
    }
    return out;
}

std::vector<std::string> markdown_chunks(std::string_view text, int min_lines) {
    std::vector<std::string> chunks;
    std::size_t chunk_start = 0;
    int lines_in_chunk = 0;
    char open_fence = 0;
    bool previous_blank = false;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        const std::string_view line = text.substr(pos, end - pos);
        const bool blank = is_blank_line(line);
        // A new piece may start at this line: the one before was blank, this one starts a
        // paragraph or heading, no fence is open, and the current piece is long enough.
        if (!open_fence && previous_blank && !blank && starts_paragraph(line) && lines_in_chunk >= min_lines) {
            chunks.emplace_back(text.substr(chunk_start, pos - 1 - chunk_start));
            chunk_start = pos;
            lines_in_chunk = 0;
        }
        if (const char fence = fence_sign(line)) {
            if (!open_fence) open_fence = fence;
            else if (fence == open_fence) open_fence = 0;
        }
        previous_blank = blank;
        ++lines_in_chunk;
        if (end == text.size()) break;
        pos = end + 1;
    }
    chunks.emplace_back(text.substr(chunk_start));
    return chunks;
}

int code_box_height(std::string_view code) {
    const auto lines = static_cast<int>(std::count(code.begin(), code.end(), '\n')) + 1;
    return std::max(lines, 3) * 18;
}

int calc_height(std::string_view text, int view_width, int line_height, int padding) {
    // In 64 bits: any int width, however negative, stays representable.
    const long long available = static_cast<long long>(view_width) - 80;
    // Floor division, as for a negative width before the first layout.
    const long long per_width = available >= 0 ? available / 7 : -((-available + 6) / 7);
    const long long chars_per_line = std::max(40LL, per_width);
    long long lines = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (text::is_blank(line)) {
            lines += 1;
        } else {
            lines += static_cast<long long>(text::length(line)) / chars_per_line + 1;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const long long height = lines * line_height + padding;
    return static_cast<int>(std::clamp<long long>(height, 40, 800));
}

std::string sources_line(const std::vector<std::string>& sources) {
    std::string out = "Sources: ";
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (i) out += ", ";
        out += sources[i];
    }
    return out;
}

}  // namespace brightwick::gui
