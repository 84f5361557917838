/*
 * Shows the stored conversations as a searchable list grouped by day and carries out rename,
 * export, delete and clear on them. build creates the widgets and has to run before refresh, which
 * reads the sessions into _sessions. _apply_search then filters that list and _show_rows replaces
 * the rows, the first at once and the rest from a timer. Typing in the search box repeats the
 * filtering without reading files again. Opening a conversation, starting a new one, dropping a
 * reply and showing a status text are left to whoever handles the signals.
 */
#include "brightwick/gui/history/history_sidebar.h"

#include "brightwick/core/log.h"
#include "brightwick/core/text.h"
#include "brightwick/gui/common/clock_text.h"
#include "brightwick/gui/common/file_dialogs.h"
#include "brightwick/gui/common/grid.h"
#include "brightwick/gui/history/conversation_export.h"
#include "brightwick/gui/history/conversation_search.h"
#include "brightwick/gui/history/conversations.h"
#include "brightwick/gui/history/session_store.h"
#include "brightwick/gui/common/theme.h"

#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QScrollArea>

#include <cstdio>
#include <memory>
#include <ctime>

namespace brightwick::gui {
namespace {

auto logger() {
    static auto l = log::get_logger("brightwick.gui.history");
    return l;
}

// One sheet for the whole list, matched by object name and the `active` property, so a refresh
// over many conversations parses no sheet per row.
const QString& sidebar_sheet() {
    static const QString sheet = theme::sheet(QStringLiteral(R"(
QFrame#sidebar { background-color: @bar; border-radius: 8px; }
QPushButton#newChat { border-radius: 8px; min-height: 34px; max-height: 34px; }
QPushButton#clearAll {
    background-color: @dangerButton; color: @alert; border-radius: 6px; min-height: 28px; max-height: 28px; padding: 0px;
}
QPushButton#clearAll:hover { background-color: @dangerButtonHover; }
QLineEdit#historySearch { border-radius: 6px; padding: 0px 6px; min-height: 28px; max-height: 28px; }
)"));
    return sheet;
}

// One sheet for the whole list, matched by object name and the `active` property, so a refresh
// over many conversations parses no sheet per row.
const QString& list_sheet() {
    static const QString sheet = theme::sheet(QStringLiteral(R"(
QLabel#emptyHistory { color: @faintText; }
QLabel#dayHeader { color: @secondaryText; }
QPushButton#threadRow {
    background: transparent; color: @listText; border-radius: 6px; text-align: left; min-height: 30px;
    max-height: 30px; padding: 0px; margin: 1px 0px;
}
QPushButton#threadRow[active="true"] { background-color: @rowActive; }
QPushButton#threadRow:hover { background-color: @rowActive; }
QPushButton#threadMenu {
    background: transparent; color: @secondaryText; border-radius: 6px; min-height: 30px; max-height: 30px;
    min-width: 28px; max-width: 28px; padding: 0px; margin: 1px 0px;
}
QPushButton#threadMenu:hover { background-color: @quietButton; }
)"));
    return sheet;
}

// The menu is a child of the window, not of the sidebar, so the two sheets above do not reach it
// and it needs its own.
const QString& menu_sheet() {
    static const QString sheet = theme::sheet(QStringLiteral(
        "QMenu { background-color: @darkText; color: @listText; border: 0px; }"
        "QMenu::item:selected { background-color: @quietHover; color: @listText; }"));
    return sheet;
}

// Rows built by a refresh itself (enough to fill a tall list), and per later turn of the event loop.
constexpr std::size_t kFirstRows = 60;
// Sessions are counted here, not headers. With 250 sessions the refresh builds 60, the first timer
// turn 100 and the second the last 90.
constexpr std::size_t kLaterRows = 100;

// False for empty text and for signs or blanks, which std::stoi would accept or throw on;
// day_header relies on this before it converts.
bool digits(std::string_view s) {
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

// The line in place of the list when it has no rows.
QLabel* empty_history_label(const QString& text, QWidget* parent) {
    auto* empty = new QLabel(text, parent);
    empty->setObjectName(QStringLiteral("emptyHistory"));
    empty->setFont(theme::font(theme::Family::Default, 10));
    empty->setAlignment(Qt::AlignCenter);
    empty->setContentsMargins(0, 8, 0, 8);
    return empty;
}

// A day's header above its rows.
QLabel* day_header_label(const QString& text, QWidget* parent) {
    // Made once and shared, since this runs for every day in the list.
    static const QFont header_font = theme::font(theme::Family::Default, 10, true);
    auto* header = new QLabel(text, parent);
    header->setObjectName(QStringLiteral("dayHeader"));
    header->setFont(header_font);
    header->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setContentsMargins(0, 8, 0, 2);
    return header;
}

}  // namespace

// The result serves both as the key that groups rows and as the input of day_header:
// "2025-03-07T14:05" gives "2025-03-07". Sessions without a date share the group "Unknown".
std::string day_text(std::string_view created) {
    if (created.empty()) return "Unknown";
    return text::truncate(created, 10);
}

// Text that is not a real date in the form YYYY-MM-DD comes back unchanged, so "Unknown" passes
// through as its own header.
std::string day_header(std::string_view day, std::chrono::year_month_day today) {
    using namespace std::chrono;
    // The length is tested first, which keeps the indexing and the substr calls within the text.
    if (day.size() != 10 || day[4] != '-' || day[7] != '-' || !digits(day.substr(0, 4)) || !digits(day.substr(5, 2)) ||
        !digits(day.substr(8, 2)))
        return std::string(day);
    const int y = std::stoi(std::string(day.substr(0, 4)));
    const unsigned m = static_cast<unsigned>(std::stoi(std::string(day.substr(5, 2))));
    const unsigned d = static_cast<unsigned>(std::stoi(std::string(day.substr(8, 2))));
    const year_month_day date{year{y}, month{m}, std::chrono::day{d}};
    // Digits in the right places can still name no day: 2025-02-30 fails ok() and is shown as
    // written.
    if (!date.ok() || y < 1) return std::string(day);
    if (date == today) return "Today";
    // Compared as day counts, so the step back crosses the ends of months and years: with today
    // 2025-03-01, yesterday is 2025-02-28.
    if (sys_days(date) == sys_days(today) - days{1}) return "Yesterday";
    char buf[32];
    // The month lookup counts from 0, hence the minus one. The day is padded to two digits and the
    // year to four, as in "Mar 07, 2025".
    std::snprintf(buf, sizeof buf, "%s %02u, %04d", std::string(english_month_abbrev(static_cast<int>(m) - 1)).c_str(), d, y);
    return buf;
}

std::chrono::year_month_day local_today() {
    const std::tm local = local_time(std::time(nullptr));
    // std::tm counts years from 1900 and months from 0, so tm_year 125 with tm_mon 2 is March
    // 2025.
    return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                       std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                       std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

// Shortens the button's text alone; the stored title stays as it is.
std::string row_title(std::string_view title) { return text::truncate(title, 28); }

HistorySidebar::HistorySidebar(Conversations& conversations, QObject* parent)
    : QObject(parent), _conversations(conversations) {
    // export_thread asks for its path through this callable, not through the dialog directly.
    // window() is evaluated when it is called, so constructing the object before build is fine,
    // but exporting before build is not.
    _choose_save_file = [this](const QString& title, const QString& name, const QString& filter) {
        return choose_save_file(window(), title, name, filter);
    };
}

// The top-level widget around the sidebar, used as parent for menus and dialogs. It dereferences
// _sidebar, so build must have run.
QWidget* HistorySidebar::window() const { return _sidebar->window(); }

// Creates the frame and its fixed controls and hands the frame back for the caller to place. The
// scroll area stays empty until the first refresh.
QFrame* HistorySidebar::build(QWidget* parent) {
    // Fixed width, the list between its two buttons takes the spare height.
    _sidebar = new QFrame(parent);
    _sidebar->setObjectName(QStringLiteral("sidebar"));
    _sidebar->setFixedWidth(230);
    _sidebar->setStyleSheet(sidebar_sheet());
    auto* side = bare_grid(_sidebar);
    side->setRowStretch(2, 1);

    _new_chat_btn = named_button(QStringLiteral("\uFF0B  New Chat"), QStringLiteral("newChat"),
                           theme::font(theme::Family::Default, 12, true), _sidebar);
    _new_chat_btn->setFixedHeight(34);
    place(side, _new_chat_btn, 0, 0, Sticky::EW, Margins::xy(8, 10, 6));
    connect(_new_chat_btn, &QPushButton::clicked, this, &HistorySidebar::new_chat_requested);
    _new_chat_btn->setToolTip(QStringLiteral("New chat (Ctrl+N)"));

    _search_box = new QLineEdit(_sidebar);
    _search_box->setObjectName(QStringLiteral("historySearch"));
    _search_box->setFont(theme::font(theme::Family::Default, 11));
    _search_box->setPlaceholderText(QStringLiteral("Search chats (Ctrl+F)"));
    _search_box->setClearButtonEnabled(true);
    _search_box->setFixedHeight(28);
    place(side, _search_box, 1, 0, Sticky::EW, Margins::xy(8, 0, 6));
    // The clear button inside the box also changes the text, so pressing it brings the full list
    // back through the same path.
    connect(_search_box, &QLineEdit::textChanged, this, [this] { _apply_search(); });

    _history_list = new QScrollArea(_sidebar);
    _history_list->setObjectName(QStringLiteral("historyList"));
    // Lets the rows' widget follow the width of the viewport, which matters as the horizontal
    // scroll bar is switched off.
    _history_list->setWidgetResizable(true);
    _history_list->setFrameShape(QFrame::NoFrame);
    _history_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    place(side, _history_list, 2, 0, Sticky::NSEW, Margins::xy(4, 0, 4));

    _clear_all_btn = named_button(QStringLiteral("\U0001F5D1  Clear All"), QStringLiteral("clearAll"),
                            theme::font(theme::Family::Default, 11), _sidebar);
    _clear_all_btn->setFixedHeight(28);
    place(side, _clear_all_btn, 3, 0, Sticky::EW, Margins::xy(8, 0, 8));
    connect(_clear_all_btn, &QPushButton::clicked, this, [this] { _clear_all_history(); });
    return _sidebar;
}

// Call this after the stored files have changed. Text in the search box stays in force, because
// the filter runs again over the newly loaded sessions.
void HistorySidebar::refresh() {
    _sessions = _conversations.store().load_all_sessions();
    _apply_search();
}

void HistorySidebar::_apply_search() {
    const std::string query = _search_box ? _search_box->text().toStdString() : std::string();
    // Tested before filtering, so an empty history says so even while a search text is entered.
    // The other message is left for a search that finds nothing; a blank query keeps all sessions.
    if (_sessions.empty()) {
        _show_rows({}, QStringLiteral("No history yet."));
        return;
    }
    _show_rows(filter_sessions(_sessions, query), QStringLiteral("No matching chats."));
}

void HistorySidebar::focus_search() {
    _search_box->setFocus(Qt::ShortcutFocusReason);
    // With the old query selected, typing replaces it.
    _search_box->selectAll();
}

// Puts a title button and a menu button on grid line `line`. Both click handlers hold the shared
// pointer, so the session stays alive as long as its row does, even after _sessions has been
// replaced.
void HistorySidebar::_add_thread_row(QGridLayout* list, int line, const SessionPtr& session, bool active) {
    static const QFont row_font = theme::font(theme::Family::Default, 11);
    static const QFont menu_font = theme::font(theme::Family::Default, 14);
    // The buttons become children of the chunk that owns the grid and are deleted with it.
    QWidget* chunk = list->parentWidget();
    auto* title = new QPushButton(QStringLiteral("  ") + QString::fromStdString(row_title(session->title_or_chat())), chunk);
    title->setObjectName(QStringLiteral("threadRow"));
    // Matched by the active="true" rule of the list's sheet. It is set before the row is first
    // shown; a change after that would need the button to be restyled by hand.
    title->setProperty("active", active);
    title->setFont(row_font);
    title->setCursor(Qt::PointingHandCursor);
    list->addWidget(title, line, 0);
    connect(title, &QPushButton::clicked, this, [this, session] { Q_EMIT open_session_requested(session); });
    auto* more = new QPushButton(QStringLiteral("\u22EF"), chunk);
    more->setObjectName(QStringLiteral("threadMenu"));
    more->setFont(menu_font);
    more->setCursor(Qt::PointingHandCursor);
    list->addWidget(more, line, 1);
    connect(more, &QPushButton::clicked, this, [this, session, more] { _show_thread_menu(session, more); });
}

void HistorySidebar::_show_rows(std::vector<SessionPtr> sessions, const QString& empty_text) {
    // The list is a column of chunks, each one grid of rows (title button, menu button) and
    // headers: no frame or layout per row, and a chunk added later lays out only itself. The
    // 4-pixel side margins are the grids', the space above and below each header and row comes
    // from its own margins.
    auto* rows = new QWidget;
    rows->setObjectName(QStringLiteral("historyRows"));
    rows->setStyleSheet(list_sheet());
    auto* column = new QVBoxLayout(rows);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The stretch stays the last item and takes the spare height, so a short list sits at the top.
    // Everything else is inserted in front of it.
    column->addStretch(1);

    if (sessions.empty()) {
        column->insertWidget(0, empty_history_label(empty_text, rows));
    } else {
        // Where the build has got to, carried from the refresh itself to the later timer turns.
        struct Build {
            std::vector<SessionPtr> sessions;
            // Index of the first session that has no row yet.
            std::size_t next = 0;
            int line = 0;
            // Kept across chunks, so a day that is split between two of them gets a single header.
            std::string previous_day;
            // Taken once, so that "Today" means the same day in all chunks even if midnight passes
            // during the build.
            std::chrono::year_month_day today;
            std::string active_id;
        };
        // Shared because the timer's callback keeps a copy of add_rows after this function has
        // returned.
        auto build = std::make_shared<Build>();
        build->sessions = std::move(sessions);
        build->today = local_today();
        // Empty when no conversation is on screen; the test further down then marks no row as
        // active.
        build->active_id = _conversations.current_session() ? _conversations.current_session()->id() : std::string();
        // Adds up to `count` rows (with their headers) to `rows`; true when rows remain.
        auto add_rows = [this, build, column](QWidget* rows, std::size_t count) {
            const std::size_t end = std::min(build->sessions.size(), build->next + count);
            auto* chunk = new QWidget(rows);
            auto* list = new QGridLayout(chunk);
            list->setContentsMargins(4, 0, 4, 0);
            list->setSpacing(0);
            list->setColumnStretch(0, 1);
            // Each chunk is a grid of its own, so its line numbers start again at 0.
            build->line = 0;
            for (; build->next < end; ++build->next) {
                const SessionPtr session = build->sessions[build->next];
                const std::string day = day_text(session->created());
                // A header is added where the day differs from the row before, which gives one
                // header per day as long as sessions of one day are adjacent. Days A, A, B fill
                // the lines header, row, row, header, row.
                if (build->next == 0 || day != build->previous_day) {
                    build->previous_day = day;
                    list->addWidget(day_header_label(QString::fromStdString(day_header(day, build->today)), chunk),
                                    build->line++, 0, 1, 2);
                }
                _add_thread_row(list, build->line++, session,
                                !build->active_id.empty() && session->id() == build->active_id);
            }
            // Position count() - 1 is just before the stretch, so chunks follow one another in
            // order.
            column->insertWidget(column->count() - 1, chunk);
            return build->next < build->sessions.size();
        };
        // The rows that fill the visible list are built now; the rest follow in chunks from the
        // event loop, so a refresh over a long history keeps the window responsive. A newer
        // refresh replaces the widget, which ends the chunks of the old one.
        if (add_rows(rows, kFirstRows)) {
            // The timer is a child of the rows' widget: a newer refresh that replaces the widget
            // ends the chunks of the old one, and the build state goes with it.
            auto* builder = new QTimer(rows);
            // With interval 0 the timer fires once the events already waiting have been handled,
            // so clicks and painting get their turn between chunks.
            builder->setInterval(0);
            connect(builder, &QTimer::timeout, builder, [this, add_rows, builder, rows] {
                // The widget is compared first, so rows that are no longer the current ones get no
                // further chunk. The timer cannot fire before _history_rows is set below, because
                // that needs a return to the event loop.
                if (rows != _history_rows || !add_rows(rows, kLaterRows)) {
                    builder->stop();
                    // Deleted later, not here, since this callback belongs to the timer and is
                    // still running.
                    builder->deleteLater();
                }
            });
            builder->start();
        }
    }

    // Replacing the scroll area's widget deletes the old rows.
    _history_list->setWidget(rows);
    _history_rows = rows;
}

void HistorySidebar::_show_thread_menu(std::shared_ptr<Session> sess, QWidget* anchor_widget) {
    // The window is the parent rather than the row, so a refresh that replaces the rows while the
    // menu is open does not delete it.
    auto* menu = new QMenu(window());
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setTearOffEnabled(false);
    menu->setStyleSheet(menu_sheet());
    menu->setFont(theme::font(theme::Family::SegoeUI, 11));
    menu->addAction(QStringLiteral("\u270F\uFE0F  Rename"), this, [this, sess] { rename_thread(sess); });
    menu->addAction(QStringLiteral("\U0001F4C4  Export as Markdown\u2026"), this, [this, sess] { export_thread(sess); });
    menu->addAction(QStringLiteral("\U0001F5D1  Delete"), this, [this, sess] { delete_thread(sess); });
    // popup returns at once, which is why the menu lives on the heap, deletes itself on closing,
    // and has actions that hold the session themselves. It opens at the lower left corner of the
    // button.
    menu->popup(anchor_widget->mapToGlobal(QPoint(0, anchor_widget->height())));
}

void HistorySidebar::rename_thread(std::shared_ptr<Session> sess) {
    bool ok = false;
    const QString entered = QInputDialog::getText(window(), QStringLiteral("Rename Chat"), QStringLiteral("Enter new name:"),
                                                  QLineEdit::Normal, {}, &ok);
    // A cancelled dialog ends here; a blank name that was confirmed is turned away by
    // Conversations::rename as unchanged.
    if (!ok) return;
    std::string error;
    const auto outcome = _conversations.rename(*sess, entered.toStdString(), &error);
    if (outcome == Conversations::RenameOutcome::unchanged) return;
    // Runs for success and failure alike, so the list is read again before a failure is reported.
    refresh();
    if (outcome == Conversations::RenameOutcome::failed) {
        logger()->error("Rename failed: {}", error);
        Q_EMIT status_changed(QStringLiteral("Could not rename this chat: ") + QString::fromUtf8(error.c_str()));
    }
}

void HistorySidebar::delete_thread(std::shared_ptr<Session> sess) {
    const QString question = QStringLiteral("Delete '%1'?").arg(QString::fromStdString(sess->title_or_chat()));
    const auto answer = QMessageBox::question(window(), QStringLiteral("Delete"), question, QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    // Asked before any signal goes out, because a handler may change which conversation is on
    // screen.
    const bool current = _conversations.is_current(*sess);
    // Sent before the removal, so that directly connected handlers have finished by the time the
    // file goes.
    if (current) Q_EMIT discard_reply_requested();
    try {
        _conversations.store().delete_session(*sess);
    } catch (const std::exception& e) {
        logger()->error("Delete failed: {}", e.what());
        // The list is read again so that it shows what is still stored after the failed removal.
        refresh();
        Q_EMIT status_changed(QStringLiteral("Could not delete this chat: ") + QString::fromUtf8(e.what()));
        return;
    }
    if (current) {
        // No refresh is called on this path; bringing the list up to date falls to the handler of
        // this signal.
        Q_EMIT new_chat_requested();
    } else {
        refresh();
    }
}

void HistorySidebar::export_thread(std::shared_ptr<Session> sess) {
    // Exports the session object held by the row, without reading its file again. An empty path
    // means the dialog was cancelled.
    QString path = _choose_save_file(QStringLiteral("Export as Markdown"), QString::fromStdString(export_file_name(*sess)),
                                     QStringLiteral("Markdown (*.md);;All (*)"));
    if (path.isEmpty()) return;
    // "notes" becomes "notes.md", while a name with a suffix of its own, such as "notes.txt", is
    // kept.
    if (QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".md");
    try {
        // Passed as UTF-16, so letters outside ASCII reach the path without going through a narrow
        // encoding that depends on the system.
        export_markdown_file(*sess, std::filesystem::path(path.toStdU16String()));
    } catch (const std::exception& e) {
        logger()->error("Export failed: {}", e.what());
        Q_EMIT status_changed(QStringLiteral("Could not export this chat: ") + QString::fromUtf8(e.what()));
        return;
    }
    Q_EMIT status_changed(QStringLiteral("Exported: ") + path);
}

void HistorySidebar::_clear_all_history() {
    const auto answer = QMessageBox::question(window(), QStringLiteral("Confirm"), QStringLiteral("Delete all chat history?"),
                                              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    // Sent without asking which conversation is on screen, since the removal covers them all.
    Q_EMIT discard_reply_requested();
    const std::string failure = _conversations.delete_all();
    // Sent even when delete_all stopped early. The failure text follows it, so it is the last
    // status this method reports.
    Q_EMIT new_chat_requested();
    if (!failure.empty()) Q_EMIT status_changed(QString::fromStdString(failure));
}

}  // namespace brightwick::gui
