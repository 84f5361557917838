// The conversation store: one session file per stored conversation in the history directory, and
// the pure pieces behind it (the file's exact text, parsing with its checks, ids and titles).
//
// Session files are read and written only on the UI thread; nothing else in the process touches
// them, so the operations take no locks. The pure functions are thread-safe.
#pragma once

#include "brightwick/llm/message.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brightwick::gui {

// A session record: the members of a session file in their order (`id`, `title`, `created`,
// `messages`, then any others the file carried), and the path it was read from.
struct Session {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    std::filesystem::path file;  // `_file`: empty for a conversation that has not been read from disk

    std::string id() const;
    // The `title` text, or "Chat" when it has none.
    std::string title_or_chat() const;
    // The `created` text; empty when absent or null.
    std::string created() const;
    // The stored messages as message records: role and content, and an answer's sources, reasoning
    // and reasoning time where the file has them.
    std::vector<llm::Message> messages() const;
};

using SessionPtr = std::shared_ptr<Session>;

// The line break of the platform's text mode, used between the lines of a session file.
#ifdef _WIN32
inline constexpr std::string_view kSessionNewline = "\r\n";
#else
inline constexpr std::string_view kSessionNewline = "\n";
#endif

// The file text of a record: two blanks per level, members in the record's order, `_file` left
// out, no line break after the closing brace. Texts are written in the JSON quote style of
// core/quote.h, numbers as Python prints them (core/number_text.h).
std::string serialize_session(const nlohmann::ordered_json& record, std::string_view newline = kSessionNewline);

// The record in a file's bytes, or nothing when the text is not usable: not UTF-8, a byte-order
// mark, invalid JSON, a top level other than an object, or members of the wrong kind (an `id`
// that is not text or not a plain file name, a `title` or `created` that is not text, `messages`
// that is not a list of records with text `role` and `content`).
std::optional<Session> parse_session(std::string_view bytes, const std::filesystem::path& file);

// The `id` and `created` texts of one local clock reading.
struct SessionStamp {
    std::string id;       // "%Y-%m-%d_%H-%M-%S"
    std::string created;  // ISO-8601 local time, with six fraction digits unless they are all zero
};
SessionStamp make_stamp(std::chrono::system_clock::time_point when);

// The stamp for a conversation started at `now`: when its id is taken (a file of that name, or a
// conversation started earlier by this process), the reading moves on by whole seconds until the
// id is free, so two conversations started within one second never share a file.
SessionStamp new_session_stamp(std::chrono::system_clock::time_point now,
                               const std::function<bool(const std::string&)>& taken);

// The title a save gives: the first 40 characters of the first user message, "Chat" when there
// is none, nothing (keep the title) for an empty history.
std::optional<std::string> derived_title(const std::vector<llm::Message>& history);

// The session files of one history folder (the window's data locations give it). Thread-safe:
// the window lists, saves and deletes on the UI thread, and its tests list while another thread
// saves.
class SessionStore {
public:
    explicit SessionStore(std::filesystem::path history_dir);

    // The history folder, created with its parents on every call.
    std::filesystem::path get_history_dir() const;

    // The readable session files of the folder, newest (greatest file name) first; unusable files
    // are skipped silently and left alone.
    std::vector<SessionPtr> load_all_sessions();

    // Writes `{id}.json` through a temporary file and a rename, so a crash never leaves a
    // half-written conversation under the real name. Throws std::runtime_error on failure.
    void save_session(const Session& session) const;

    // Removes the file the record was read from (else `{id}.json`); nothing when there is none.
    // Throws std::filesystem::filesystem_error when the file cannot be removed.
    void delete_session(const Session& session) const;

    // The stamp for a conversation started at `now` (see new_session_stamp): its id is free in the
    // folder and was not handed out by this store before. A conversation gets its file only at its
    // first save, so one started in the same second as another still waiting for its first reply
    // would see no file to step around; remembering the ids closes that gap.
    SessionStamp stamp_new_session(std::chrono::system_clock::time_point now);

private:
    // A file as last read: a file whose size and modification time are those of the last reading
    // is taken from that reading instead of being read and parsed again.
    struct Reading {
        std::filesystem::file_time_type modified;
        std::uintmax_t size;
        std::optional<Session> session;  // nothing: the file was not usable
    };

    std::filesystem::path _dir;
    std::mutex _mutex;  // guards the two below
    std::map<std::filesystem::path, Reading> _readings;
    std::set<std::string> _issued_ids;
};

// The "*.json" entries of the history directory (no subdirectories searched).
std::vector<std::filesystem::path> session_files(const std::filesystem::path& dir);

}  // namespace brightwick::gui
