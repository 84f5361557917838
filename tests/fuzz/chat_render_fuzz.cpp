// The chat view's rendering rules on any message. Input: the message text, then (at the end)
// three integers of any value for the height estimate: the view width, line height and padding.
// Properties: clean-up keeps valid UTF-8 valid and leaves text without a backslash alone; the split
// gives trimmed, non-blank plain parts and code parts without a fence inside, found in the message
// in order; heights stay in their documented ranges for any width.
#include "brightwick/core/text.h"
#include "brightwick/gui/chat/chat_render.h"
#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>

namespace gui = brightwick::gui;
namespace text = brightwick::text;
using quillon::fuzz::printable;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const int view_width = input.ConsumeIntegral<int>();
    const int line_height = input.ConsumeIntegral<int>();
    const int padding = input.ConsumeIntegral<int>();
    const std::string message = input.ConsumeRemainingBytesAsString();

    const std::string cleaned = gui::clean_content(message);
    if (text::is_valid_utf8(message)) FUZZ_CHECK(text::is_valid_utf8(cleaned), "clean-up broke UTF-8: " + printable(message));
    if (message.find('\\') == std::string::npos) FUZZ_CHECK(cleaned == message, "clean-up changed plain text: " + printable(message));

    const auto parts = gui::split_message(message);
    // Plain parts are trimmed as text, so an invalid byte in one reads U+FFFD; where each part lies
    // is checked for valid messages (what the service and the session files hand over).
    const bool valid = text::is_valid_utf8(message);
    std::size_t cursor = 0;
    for (const auto& part : parts) {
        if (part.is_code) {
            FUZZ_CHECK(!part.language.empty(), "a code part has a language");
            FUZZ_CHECK(part.text.find("```") == std::string::npos, "a code part holds no fence: " + printable(message));
            // The fence as written: "```", the language word (none when the part says "code"), a line break.
            std::size_t at = std::string::npos, end = 0;
            for (const std::string& word : {part.language, part.language == "code" ? std::string() : part.language}) {
                const std::string block = "```" + word + "\n" + part.text + "```";
                const std::size_t found = message.find(block, cursor);
                if (found != std::string::npos && (at == std::string::npos || found < at)) {
                    at = found;
                    end = found + block.size();
                }
            }
            FUZZ_CHECK(!valid || at != std::string::npos, "a code part is a fenced block of the message, in order: " + printable(message));
            if (at != std::string::npos) cursor = end;
        } else {
            FUZZ_CHECK(!text::is_blank(part.text), "no blank plain part: " + printable(message));
            FUZZ_CHECK(text::trim(part.text) == part.text, "plain parts are trimmed: " + printable(message));
            if (!valid) continue;
            const std::size_t at = message.find(part.text, cursor);
            FUZZ_CHECK(at != std::string::npos, "a plain part is text of the message, in order: " + printable(message));
            cursor = at + part.text.size();
        }
    }
    if (message.find("```") == std::string::npos) {
        const std::string whole = text::trim(message);  // as text: invalid bytes read U+FFFD here too
        FUZZ_CHECK(whole.empty() ? parts.empty() : parts.size() == 1 && parts[0].text == whole,
                   "without a fence the message is one plain part: " + printable(message));
    }

    const int box = gui::code_box_height(message);
    const auto lines = static_cast<int>(std::count(message.begin(), message.end(), '\n')) + 1;
    FUZZ_CHECK(box == std::max(lines, 3) * 18, "code box height");
    const int height = gui::calc_height(message, view_width, line_height, padding);
    FUZZ_CHECK(height >= 40 && height <= 800, "text box height " + std::to_string(height) + " for width " + std::to_string(view_width));
    return 0;
}
