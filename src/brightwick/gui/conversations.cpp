// The window's conversation operations over the conversation store: a new conversation, opening a
// stored one, saving the one on screen, and deleting all. UI thread only.
#include "brightwick/core/log.h"
#include "brightwick/gui/app.h"
#include "brightwick/gui/session_store.h"

#include <QMessageBox>
#include <QTimer>

#include <set>

namespace brightwick::gui {
namespace {

auto logger() {
    static auto l = log::get_logger("brightwick.gui.conversations");
    return l;
}

// Ids handed out by this process. A conversation gets its file only at its first save, so a
// conversation started in the same second as one still waiting for its first reply would not
// see a file to step around; remembering the ids closes that gap.
std::set<std::string>& issued_ids() {
    static std::set<std::string> ids;
    return ids;
}

}  // namespace

void BrightwickApp::_new_chat() {
    const std::filesystem::path dir = get_history_dir();
    const SessionStamp stamp = new_session_stamp(std::chrono::system_clock::now(), [&dir](const std::string& id) {
        std::error_code ec;
        return issued_ids().contains(id) || std::filesystem::exists(dir / (id + ".json"), ec);
    });
    issued_ids().insert(stamp.id);
    _drop_reply_in_flight(true);

    auto session = std::make_shared<Session>();
    session->record["id"] = stamp.id;
    session->record["title"] = "New Chat";
    session->record["created"] = stamp.created;
    session->record["messages"] = nlohmann::ordered_json::array();
    _current_session = std::move(session);

    _history.clear();
    _stream_buffer.clear();
    _clear_chat_view();
    _status_var->set(QStringLiteral("Ready."));
    _refresh_history_sidebar();
}

void BrightwickApp::_load_session(std::shared_ptr<Session> session) {
    if (!session) return;
    // The history is built before anything changes, and both fields change together, so the
    // record on screen and the messages shown always belong to one conversation.
    std::vector<llm::Message> history = session->messages();
    _drop_reply_in_flight(true);
    _current_session = session;
    _history = std::move(history);

    _clear_chat_view();
    // The newest messages are drawn at once, in one layout pass and one scroll, with their grid
    // hidden meanwhile; a long conversation's older messages follow from the event loop, a slice
    // at a time above them, so the window shows the end of the conversation without waiting for
    // hundreds of bubbles to be built.
    constexpr int kDrawnAtOnce = 12;
    const int total = static_cast<int>(_history.size());
    const int first_now = std::max(0, total - kDrawnAtOnce);
    _chat_rows->hide();
    for (int i = first_now; i < total; ++i) _draw_message(i, _history[i].role, _history[i].content);
    _chat_row = total;
    _chat_rows->show();
    _scroll_chat_to_bottom();
    if (first_now > 0) {
        auto older = std::make_shared<const std::vector<llm::Message>>(_history.begin(), _history.begin() + first_now);
        QTimer::singleShot(0, this, [this, older, first_now, view = _view_generation] {
            _draw_older_messages(older, first_now, view);
        });
    }

    _refresh_history_sidebar();
    const auto title = session->record.find("title");
    const std::string shown = title != session->record.end() && title->is_string() ? title->get<std::string>() : "Chat";
    _status_var->set(QStringLiteral("Loaded: ") + QString::fromStdString(shown));
}

bool BrightwickApp::_save_current_session() {
    if (!_current_session) return true;
    auto messages = nlohmann::ordered_json::array();
    for (const auto& m : _history) messages.push_back({{"role", m.role}, {"content", m.content}});
    _current_session->record["messages"] = std::move(messages);
    if (auto title = derived_title(_history)) _current_session->record["title"] = *title;

    bool saved = true;
    try {
        save_session(*_current_session);
    } catch (const std::exception& e) {
        // The previous file (if any) is intact: the write went to a temporary name first.
        logger()->error("Saving the conversation failed: {}", e.what());
        _status_var->set(QStringLiteral("Could not save this chat: ") + QString::fromUtf8(e.what()));
        saved = false;
    }
    _refresh_history_sidebar();
    return saved;
}

void BrightwickApp::_clear_all_history() {
    const auto answer = QMessageBox::question(this, QStringLiteral("Confirm"), QStringLiteral("Delete all chat history?"),
                                              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    _drop_reply_in_flight(false);

    QString failure;
    for (const auto& file : session_files(get_history_dir())) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        if (ec) {
            // The removal stops at the first entry that cannot go; the list then shows what is left.
            failure = QStringLiteral("Could not delete %1: %2")
                          .arg(QString::fromStdString(file.filename().string()), QString::fromStdString(ec.message()));
            logger()->error("Clear all: {}", failure.toStdString());
            break;
        }
    }
    _new_chat();
    if (!failure.isEmpty()) _status_var->set(failure);
}

}  // namespace brightwick::gui
