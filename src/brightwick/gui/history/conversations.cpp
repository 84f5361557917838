#include "brightwick/gui/history/conversations.h"

#include "brightwick/core/log.h"
#include "brightwick/core/text.h"
#include "brightwick/utils/paths.h"

#include <algorithm>
#include <set>
#include <system_error>

namespace brightwick::gui {
namespace {

auto logger() {
    static auto l = log::get_logger("brightwick.gui.conversations");
    return l;
}

}  // namespace

Conversations::Conversations(std::filesystem::path history_dir) : _store(std::move(history_dir)) {}

void Conversations::start_new(std::chrono::system_clock::time_point now) {
    const SessionStamp stamp = _store.stamp_new_session(now);

    auto session = std::make_shared<Session>();
    session->record["id"] = stamp.id;
    session->record["title"] = "New Chat";
    session->record["created"] = stamp.created;
    session->record["messages"] = nlohmann::ordered_json::array();
    _current_session = std::move(session);
    _history.clear();
}

void Conversations::open(std::shared_ptr<Session> session) {
    // The history is built before anything changes, and both fields change together, so the
    // record on screen and the messages shown always belong to one conversation.
    std::vector<llm::Message> history = session->messages();
    _current_session = std::move(session);
    _history = std::move(history);
}

std::optional<std::string> Conversations::save() {
    if (!_current_session) return std::nullopt;
    auto messages = nlohmann::ordered_json::array();
    for (const auto& m : _history) {
        messages.push_back({{"role", m.role}, {"content", m.content}});
        // Extra members after the two that every reader knows; older readers pass them by. The
        // reasoning is kept apart from the answer, never in its content.
        if (!m.sources.empty()) messages.back()["sources"] = m.sources;
        if (!m.reasoning.empty()) {
            messages.back()["reasoning"] = m.reasoning;
            if (m.reasoning_seconds) messages.back()["reasoning_seconds"] = *m.reasoning_seconds;
        }
    }
    _current_session->record["messages"] = std::move(messages);
    if (auto title = derived_title(_history)) _current_session->record["title"] = *title;
    try {
        _store.save_session(*_current_session);
    } catch (const std::exception& e) {
        // The previous file (if any) is intact: the write went to a temporary name first.
        logger()->error("Saving the conversation failed: {}", e.what());
        return std::string(e.what());
    }
    return std::nullopt;
}

Conversations::RenameOutcome Conversations::rename(Session& session, std::string_view entered, std::string* error) {
    const std::string name = text::trim(entered);
    if (name.empty()) return RenameOutcome::unchanged;
    const auto previous =
        session.record.find("title") != session.record.end() ? std::optional(session.record["title"]) : std::nullopt;
    session.record["title"] = text::truncate(name, 40);
    try {
        _store.save_session(session);
    } catch (const std::exception& e) {
        // The file still holds the old title; the record takes it back so the two agree.
        if (previous) session.record["title"] = *previous; else session.record.erase("title");
        if (error) *error = e.what();
        return RenameOutcome::failed;
    }
    return RenameOutcome::renamed;
}

void Conversations::add_message(llm::Message message) { _history.push_back(std::move(message)); }

bool Conversations::drop_replies_to_last_message() {
    const auto last_user =
        std::find_if(_history.rbegin(), _history.rend(), [](const llm::Message& m) { return m.role == "user"; });
    if (last_user == _history.rend()) return false;
    _history.erase(last_user.base(), _history.end());
    return true;
}

bool Conversations::is_current(const Session& session) const {
    return _current_session && _current_session->id() == session.id();
}

std::string Conversations::delete_all() {
    for (const auto& file : session_files(_store.get_history_dir())) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        if (ec) {
            // The removal stops at the first entry that cannot go; the list then shows what is left.
            const std::string failure = "Could not delete " + paths::utf8_path(file.filename()) + ": " + ec.message();
            logger()->error("Clear all: {}", failure);
            return failure;
        }
    }
    return {};
}

}  // namespace brightwick::gui
