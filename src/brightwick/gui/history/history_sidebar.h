// The history sidebar: the list of stored conversations under day headers, New Chat, the search
// box that narrows the list as the user types, Clear All, the thread menu, and renaming, deleting
// and exporting a stored conversation. Its texts are pure functions
// (thread-safe); the file operations are Conversations'; the view (HistorySidebar) is UI thread
// only.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QFrame;
class QGridLayout;
class QLineEdit;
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

class Conversations;
struct Session;

class HistorySidebar : public QObject {
    Q_OBJECT

public:
    // `conversations` outlives the sidebar. What the sidebar asks of the conversation on screen
    // (open one, start one, a status line, dropping a reply) goes out through its signals.
    HistorySidebar(Conversations& conversations, QObject* parent);

    // Builds the sidebar into `parent` and returns its frame "sidebar": the button "newChat", the
    // search box "historySearch", the list "historyList" with its rows in "historyRows", and the
    // button "clearAll".
    QFrame* build(QWidget* parent);

    // Reads the stored conversations again and lists those the search box's text matches.
    void refresh();
    // Moves the keyboard focus to the search box, its text selected.
    void focus_search();

    // What the thread menu's entries do.
    void rename_thread(std::shared_ptr<Session> sess);
    void delete_thread(std::shared_ptr<Session> sess);
    // Asks for a file name and writes the conversation there as Markdown.
    void export_thread(std::shared_ptr<Session> sess);

    // Asks for the file to write: (title, suggested name, filter) -> the chosen path, empty when
    // cancelled. A save dialog; tests put their own answer here.
    void set_save_file_chooser(std::function<QString(const QString&, const QString&, const QString&)> choose) {
        _choose_save_file = std::move(choose);
    }

Q_SIGNALS:
    // "New Chat", or the conversation on screen was deleted: a new conversation is to be shown.
    void new_chat_requested();
    // A row was clicked: its conversation is to be shown.
    void open_session_requested(std::shared_ptr<Session> session);
    // A line for the status line (a failed rename, delete or export, an export's file).
    void status_changed(const QString& text);
    // The conversation on screen is about to be deleted: its reply under way, if any, is to be
    // dropped without saving.
    void discard_reply_requested();

private:
    // Lists the conversations read by the last refresh that the search box's text matches (as
    // the user types: nothing is read from disk).
    void _apply_search();
    void _show_thread_menu(std::shared_ptr<Session> sess, QWidget* anchor_widget);
    void _clear_all_history();
    // The window the dialogs and the menu belong to.
    QWidget* window() const;
    // Replaces the list by rows for `shown`; `empty_text` is shown when there are none.
    // One conversation's row in line `line` of a chunk's grid: its title, which opens it, and its menu button.
    void _add_thread_row(QGridLayout* list, int line, const std::shared_ptr<Session>& session, bool active);
    void _show_rows(std::vector<std::shared_ptr<Session>> shown, const QString& empty_text);

    // The conversations read by the last refresh, newest first.
    std::vector<std::shared_ptr<Session>> _sessions;
    Conversations& _conversations;
    std::function<QString(const QString&, const QString&, const QString&)> _choose_save_file;

    // `_history_list` is a scroll area; the rows live in `_history_rows`.
    QFrame* _sidebar = nullptr;
    QPushButton* _new_chat_btn = nullptr;
    QLineEdit* _search_box = nullptr;
    QScrollArea* _history_list = nullptr;
    QWidget* _history_rows = nullptr;
    QPushButton* _clear_all_btn = nullptr;
};

}  // namespace brightwick::gui
