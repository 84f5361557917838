// A stored conversation taken out as a Markdown file: its title as a heading, the date it was
// started, then each message under a "**You**" or "**Vesper**" line, exactly as it was stored
// (code blocks and all), a knowledge-base answer followed by its sources, and a thinking model's
// reasoning above its answer in a collapsed <details> block whose summary says how long it took. Pure functions are
// thread-safe; the file is written on the UI thread like every other file of the history.
#pragma once

#include "brightwick/gui/history/session_store.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace brightwick::gui {

// The date line's text of a `created` value: "2025-03-07 14:05" for an ISO date and time,
// the text itself for anything else, "Unknown" when it is empty.
std::string export_date(std::string_view created);

// `text` with a code fence that it opens and never closes closed at its end, so a cut-off reply
// does not swallow the messages after it in the exported file; unchanged otherwise.
std::string close_open_fence(std::string_view text);

// The Markdown text of a conversation, lines ending in "\n".
std::string conversation_markdown(const Session& session);

// A file name for the export of `session`: its title with the characters that file systems
// refuse replaced by "_", cut to 60 characters, and ".md" ("Chat.md" for a blank title).
std::string export_file_name(const Session& session);

// Writes the Markdown text of `session` to `path` through a temporary file in the same directory
// and a rename. Throws std::runtime_error with the reason on failure.
void export_markdown_file(const Session& session, const std::filesystem::path& path);

}  // namespace brightwick::gui
