// The conversation on screen and the operations on stored ones, without widgets: starting a new
// conversation (a fresh id that never shares a file), opening a stored one, saving the one on
// screen, renaming, deleting, and deleting all. The history sidebar and the chat screen call these
// and show the outcome. UI thread only (the session files are touched on the UI thread alone).
#pragma once

#include "brightwick/gui/history/session_store.h"
#include "brightwick/llm/message.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brightwick::gui {

class Conversations {
public:
    // The conversations stored in `history_dir` (the window's data locations give it).
    explicit Conversations(std::filesystem::path history_dir);

    // The session files behind the conversations.
    SessionStore& store() { return _store; }

    // Starts a conversation stamped `now`, with no file yet (it gets one at its first save).
    void start_new(std::chrono::system_clock::time_point now);

    // Makes `session` the conversation on screen, its stored messages the history.
    void open(std::shared_ptr<Session> session);

    // Writes the conversation on screen: its messages from the history, and the title derived
    // from it. The error's text when the file could not be written (the earlier file is intact).
    std::optional<std::string> save();

    enum class RenameOutcome { unchanged, renamed, failed };
    // Gives `session` the trimmed `entered` name cut to 40 characters and writes it; a blank name
    // changes nothing. On failure the record keeps its old title, and `*error` says why.
    RenameOutcome rename(Session& session, std::string_view entered, std::string* error);

    // Whether `session` is the conversation on screen.
    bool is_current(const Session& session) const;

    // Removes the stored conversations' files in listing order, stopping at the first that
    // cannot go; the text for the status line then, empty when all went.
    std::string delete_all();

    // The conversation on screen (never null once started) and its messages.
    const std::shared_ptr<Session>& current_session() const { return _current_session; }
    const std::vector<llm::Message>& history() const { return _history; }

    // Appends `message` to the conversation on screen (written at the next save).
    void add_message(llm::Message message);
    // Removes the messages after the last user message (the replies to it); false, changing
    // nothing, when the history holds no user message.
    bool drop_replies_to_last_message();

private:
    SessionStore _store;
    std::shared_ptr<Session> _current_session;
    std::vector<llm::Message> _history;
};

}  // namespace brightwick::gui
