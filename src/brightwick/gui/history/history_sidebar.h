// The history sidebar: the list of stored conversations under day headers, New Chat and Clear All,
// the thread menu, and renaming and deleting a stored conversation. Its texts are pure functions
// (thread-safe); the file operations are Conversations'; the view (HistorySidebar) is UI thread
// only.
#pragma once

#include <QObject>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

class QFrame;
class QPushButton;
class QScrollArea;
class QWidget;

namespace brightwick::gui {

// The day text of a `created` value: its first ten characters, "Unknown" when it is empty.
std::string day_text(std::string_view created);

// The header of a day: "Today" or "Yesterday" relative to `today`, otherwise "%b %d, %Y" in
// English ("Mar 07, 2025") for a valid YYYY-MM-DD date, and the day text itself for anything else.
std::string day_header(std::string_view day, std::chrono::year_month_day today);

// The local date now.
std::chrono::year_month_day local_today();

// A row's title: the first 28 characters, nothing added where it was cut.
std::string row_title(std::string_view title);

class ChatScreen;
class Conversations;
struct Session;

class HistorySidebar : public QObject {
    Q_OBJECT

public:
    // `conversations` and `chat` (which shows the conversation opened or started here) outlive
    // the sidebar.
    HistorySidebar(Conversations& conversations, ChatScreen& chat, QObject* parent);

    // Builds the sidebar into `parent` and returns its frame.
    QFrame* build(QWidget* parent);

    void _refresh_history_sidebar();
    void _show_thread_menu(std::shared_ptr<Session> sess, QWidget* anchor_widget);
    void _rename_thread(std::shared_ptr<Session> sess);
    void _delete_thread(std::shared_ptr<Session> sess);
    void _clear_all_history();

    // `_history_list` is a scroll area; the rows live in `_history_rows`.
    QFrame* _sidebar = nullptr;
    QPushButton* _new_chat_btn = nullptr;
    QScrollArea* _history_list = nullptr;
    QWidget* _history_rows = nullptr;
    QPushButton* _clear_all_btn = nullptr;

private:
    // The window the dialogs and the menu belong to.
    QWidget* window() const;

    Conversations& _conversations;
    ChatScreen& _chat;
};

}  // namespace brightwick::gui
