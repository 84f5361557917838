/*
 * Renders a stored session as Markdown and writes it to disk. The text is built whole in memory:
 * conversation_markdown goes through the messages in order and passes reasoning and content
 * through close_open_fence, which reads them line by line with fence_of. export_markdown_file asks
 * for that text first, then touches the disk, going through a temporary name. export_file_name
 * stands apart and suggests a name from the title. The functions read the session without changing
 * it and share no state.
 */
#include "brightwick/gui/history/conversation_export.h"
#include "brightwick/gui/common/brand.h"

#include "brightwick/core/text.h"
#include "brightwick/gui/common/clock_text.h"
#include "brightwick/utils/paths.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace brightwick::gui {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The fence that `line` is (up to three blanks, then three or more backquotes or tildes): its
// sign and length; length 0 when it is none.
struct Fence {
    char sign = 0;
    std::size_t length = 0;
    bool only_fence = false;  // nothing but blanks after the signs (required of a closing fence)
};

// "  ```cpp" gives a backquote, length 3 and only_fence false, so it can open a block but not
// close one. A default Fence, length 0, means no fence.
Fence fence_of(std::string_view line) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos || indent > 3) return {};
    const char sign = line[indent];
    if (sign != '`' && sign != '~') return {};
    std::size_t end = indent;
    while (end < line.size() && line[end] == sign) ++end;
    if (end - indent < 3) return {};
    // "\r" counts as blank so that a closing fence in text with CRLF line ends is still
    // recognised.
    const bool only = line.find_first_not_of(" \t\r", end) == std::string_view::npos;
    return {sign, end - indent, only};
}

}  // namespace

std::string export_date(std::string_view created) {
    if (created.empty()) return "Unknown";
    // YYYY-MM-DDTHH:MM…
    const bool iso = created.size() >= 16 && created[4] == '-' && created[7] == '-' && created[10] == 'T' && created[13] == ':';
    // The size test comes first, so the fixed positions can be indexed. Matching punctuation is
    // not enough: a non-digit in a number's place returns the text as it came.
    if (iso) {
        for (const std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u})
            if (!is_digit(created[i])) return std::string(created);
        return std::string(created.substr(0, 10)) + " " + std::string(created.substr(11, 5));
    }
    return std::string(created);
}

std::string close_open_fence(std::string_view text) {
    Fence open;
    std::size_t pos = 0;
    // Text that is empty or ends in "\n" still gets a last, empty line; the loop ends at the
    // break, once a line reaches the end of the text.
    while (pos <= text.size()) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        const Fence fence = fence_of(text.substr(pos, end - pos));
        if (fence.length) {
            // Inside an open block a shorter run, the other sign or a run followed by text is
            // content. A block opened with four backquotes stays open past a line of three.
            if (!open.length) open = fence;
            else if (fence.sign == open.sign && fence.length >= open.length && fence.only_fence) open = {};
        }
        if (end == text.size()) break;
        pos = end + 1;
    }
    std::string out(text);
    if (!open.length) return out;
    // The closing fence must start its own line. It gets no line break after it, so the caller
    // adds one.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out.append(open.length, open.sign);
    return out;
}

std::string conversation_markdown(const Session& session) {
    std::string title = session.title_or_chat();
    // A heading is one line; a title taken from a message of several lines is joined.
    for (char& c : title)
        if (c == '\n' || c == '\r') c = ' ';
    // Trimmed after the join, so line breaks at either end, now blanks, go too.
    title = text::trim(title);
    if (title.empty()) title = "Chat";
    std::string out = "# " + title + "\n\n";
    out += "Date: " + export_date(session.created()) + "\n";
    for (const llm::Message& m : session.messages()) {
        out += m.role == "user" ? std::string("\n**You**\n\n") : std::string("\n**") + kAssistantName + "**\n\n";
        if (!m.reasoning.empty()) {
            // Collapsed where the Markdown is shown; blank lines around the text let it be read as
            // Markdown inside the block.
            out += "<details><summary>" + thought_line(m.reasoning_seconds) + "</summary>\n\n";
            // Closed apart from the content, or a fence left open here would swallow the closing
            // tag and the answer.
            out += close_open_fence(m.reasoning);
            if (out.back() != '\n') out += '\n';
            out += "\n</details>\n\n";
        }
        out += close_open_fence(m.content);
        if (!out.empty() && out.back() != '\n') out += '\n';
        if (!m.sources.empty()) {
            out += "\n*Sources: ";
            for (std::size_t i = 0; i < m.sources.size(); ++i) out += (i ? ", " : "") + m.sources[i];
            out += "*\n";
        }
    }
    return out;
}

std::string export_file_name(const Session& session) {
    std::string name;
    // Works on code points, so a character of several bytes is kept or replaced whole: "a/b: c?"
    // becomes "a_b_ c_".
    for (const char32_t cp : text::decode(text::trim(session.title_or_chat()))) {
        const bool refused = cp < 0x20 || cp == '/' || cp == '\\' || cp == ':' || cp == '*' || cp == '?' || cp == '"' ||
                             cp == '<' || cp == '>' || cp == '|';
        text::append_utf8(name, refused ? U'_' : cp);
    }
    // Trimmed again because the cut can leave a blank at the end.
    name = text::trim(text::truncate(name, 60));
    if (name.empty() || name == "." || name == "..") name = "Chat";
    return name + ".md";
}

void export_markdown_file(const Session& session, const std::filesystem::path& path) {
    const std::string text = conversation_markdown(session);
    std::filesystem::path temp = path;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closed before the check, so an error in flushing the last bytes is caught along with a
        // failed open or write.
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(temp, ignored);
            throw std::runtime_error("Cannot write " + paths::utf8_path(path));
        }
    }
    std::error_code ec;
    // A file already at `path` keeps its old text until this rename replaces it.
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw std::runtime_error("Cannot write " + paths::utf8_path(path) + ": " + ec.message());
    }
}

}  // namespace brightwick::gui
