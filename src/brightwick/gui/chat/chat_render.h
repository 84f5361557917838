// The chat view's rendering rules as pure functions: the display clean-up of simple mathematical
// notation, the split of a message into plain segments and fenced code blocks, and the arithmetic
// height estimate of a text box. No widget is involved, so they are tested without a window.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brightwick::gui {

// The display clean-up, five steps in this order: display math \[ … \] on a line of its own,
// inline math \( … \) unwrapped, \boxed{…} as 【…】, \text{…} unwrapped, and the symbols
// \times \approx \div \leq \geq. Only what is shown changes; stored messages stay as typed.
std::string clean_content(std::string_view text);

// One piece of a message: a plain segment (trimmed, never blank) or a fenced code block.
struct MessagePart {
    bool is_code = false;
    std::string text;      // the segment, or the code between the fence's line break and the closing fence
    std::string language;  // code only: the fence's language word, "code" when it has none

    bool operator==(const MessagePart&) const = default;
};

// Splits a message at its code fences: three backquotes, a language word of letters, digits or
// underscores, a line break, then the shortest run up to the next three backquotes. Fences are
// taken left to right without overlap; blank plain segments are left out.
std::vector<MessagePart> split_message(std::string_view text);

// The Markdown text with each line break inside a paragraph made a hard one (two blanks before
// it), outside ``` and ~~~ fences: a reply's lines stay lines, as they were shown before replies
// were rendered ("Name: x" over "Age: y", an error note on a line of its own), where plain
// CommonMark would join them into one.
std::string keep_line_breaks(std::string_view markdown);

// Splits a Markdown text of many lines into pieces of at least `min_lines` lines (the last may be
// shorter) that read the same one after another as the whole: a piece ends only at a blank line
// followed by the start of a paragraph or a heading in the first column (not a list item, a table
// row, a quote, indented text or a fence), outside any ``` or ~~~ fence, so no paragraph, list,
// table or block is cut. Joined with line breaks, the pieces give back the text. A long reply is
// rendered piece by piece, since the cost of rendering one document grows with the square of its
// length.
std::vector<std::string> markdown_chunks(std::string_view text, int min_lines);

// The line below a knowledge-base answer: "Sources: manual.pdf, notes.txt".
std::string sources_line(const std::vector<std::string>& sources);

// The height in pixels of a code box: max(line breaks + 1, 3) lines of 18 pixels.
int code_box_height(std::string_view code);

// The height estimate of a text box in a chat view `view_width` pixels wide: 7 pixels per
// character, `line_height` per wrapped line, plus `padding`, kept between 40 and 800.
int calc_height(std::string_view text, int view_width, int line_height = 20, int padding = 16);

}  // namespace brightwick::gui
