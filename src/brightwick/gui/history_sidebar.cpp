// The history sidebar: the list of stored conversations under day headers, the thread menu, and
// renaming and deleting a stored conversation. UI thread only.
#include "brightwick/gui/history_sidebar.h"
#include "brightwick/gui/clock_text.h"

#include "brightwick/core/log.h"
#include "brightwick/core/text.h"
#include "brightwick/gui/app.h"
#include "brightwick/gui/grid.h"
#include "brightwick/gui/session_store.h"
#include "brightwick/gui/text_var.h"
#include "brightwick/gui/theme.h"

#include <QGridLayout>
#include <QInputDialog>
#include <QLabel>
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
const QString kListSheet = QStringLiteral(R"(
QLabel#emptyHistory { color: #585b70; }
QLabel#dayHeader { color: #6c7086; }
QPushButton#threadRow {
    background: transparent; color: #cdd6f4; border-radius: 6px; text-align: left; min-height: 30px;
    max-height: 30px; padding: 0px; margin: 1px 0px;
}
QPushButton#threadRow[active="true"] { background-color: #1e1e3a; }
QPushButton#threadRow:hover { background-color: #1e1e3a; }
QPushButton#threadMenu {
    background: transparent; color: #6c7086; border-radius: 6px; min-height: 30px; max-height: 30px;
    min-width: 28px; max-width: 28px; padding: 0px; margin: 1px 0px;
}
QPushButton#threadMenu:hover { background-color: #2a2a3d; }
)");

const QString kMenuSheet = QStringLiteral(
    "QMenu { background-color: #1e1e2e; color: #cdd6f4; border: 0px; }"
    "QMenu::item:selected { background-color: #313244; color: #cdd6f4; }");

// Rows built by a refresh itself (enough to fill a tall list), and per later turn of the event loop.
constexpr std::size_t kFirstRows = 60;
constexpr std::size_t kLaterRows = 100;

bool digits(std::string_view s) {
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

}  // namespace

std::string day_text(std::string_view created) {
    if (created.empty()) return "Unknown";
    return text::truncate(created, 10);
}

std::string day_header(std::string_view day, std::chrono::year_month_day today) {
    using namespace std::chrono;
    if (day.size() != 10 || day[4] != '-' || day[7] != '-' || !digits(day.substr(0, 4)) || !digits(day.substr(5, 2)) ||
        !digits(day.substr(8, 2)))
        return std::string(day);
    const int y = std::stoi(std::string(day.substr(0, 4)));
    const unsigned m = static_cast<unsigned>(std::stoi(std::string(day.substr(5, 2))));
    const unsigned d = static_cast<unsigned>(std::stoi(std::string(day.substr(8, 2))));
    const year_month_day date{year{y}, month{m}, std::chrono::day{d}};
    if (!date.ok() || y < 1) return std::string(day);
    if (date == today) return "Today";
    if (sys_days(date) == sys_days(today) - days{1}) return "Yesterday";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %02u, %04d", std::string(english_month_abbrev(static_cast<int>(m) - 1)).c_str(), d, y);
    return buf;
}

std::chrono::year_month_day local_today() {
    const std::tm local = local_time(std::time(nullptr));
    return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                       std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                       std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

std::string row_title(std::string_view title) { return text::truncate(title, 28); }

void BrightwickApp::_refresh_history_sidebar() {
    // The list is a column of chunks, each one grid of rows (title button, menu button) and
    // headers: no frame or layout per row, and a chunk added later lays out only itself. The
    // 4-pixel side margins are the grids', the space above and below each header and row comes
    // from its own margins.
    auto* rows = new QWidget;
    rows->setObjectName(QStringLiteral("historyRows"));
    rows->setStyleSheet(kListSheet);
    auto* column = new QVBoxLayout(rows);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addStretch(1);

    const std::vector<SessionPtr> sessions = load_all_sessions();
    if (sessions.empty()) {
        auto* empty = new QLabel(QStringLiteral("No history yet."), rows);
        empty->setObjectName(QStringLiteral("emptyHistory"));
        empty->setFont(theme::font(theme::Family::Default, 10));
        empty->setAlignment(Qt::AlignCenter);
        empty->setContentsMargins(0, 8, 0, 8);
        column->insertWidget(0, empty);
    } else {
        static const QFont header_font = theme::font(theme::Family::Default, 10, true);
        static const QFont row_font = theme::font(theme::Family::Default, 11);
        static const QFont menu_font = theme::font(theme::Family::Default, 14);
        struct Build {
            std::vector<SessionPtr> sessions;
            std::size_t next = 0;
            int line = 0;
            std::string previous_day;
            std::chrono::year_month_day today;
            std::string active_id;
        };
        auto build = std::make_shared<Build>();
        build->sessions = sessions;
        build->today = local_today();
        build->active_id = _current_session ? _current_session->id() : std::string();
        // Adds up to `count` rows (with their headers) to `rows`; true when rows remain.
        auto add_rows = [this, build, column](QWidget* rows, std::size_t count) {
            const std::size_t end = std::min(build->sessions.size(), build->next + count);
            auto* chunk = new QWidget(rows);
            auto* list = new QGridLayout(chunk);
            list->setContentsMargins(4, 0, 4, 0);
            list->setSpacing(0);
            list->setColumnStretch(0, 1);
            build->line = 0;
            for (; build->next < end; ++build->next) {
                const SessionPtr session = build->sessions[build->next];
                const std::string day = day_text(session->created());
                if (build->next == 0 || day != build->previous_day) {
                    build->previous_day = day;
                    auto* header = new QLabel(QString::fromStdString(day_header(day, build->today)), chunk);
                    header->setObjectName(QStringLiteral("dayHeader"));
                    header->setFont(header_font);
                    header->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
                    header->setContentsMargins(0, 8, 0, 2);
                    list->addWidget(header, build->line++, 0, 1, 2);
                }
                auto* title = new QPushButton(QStringLiteral("  ") + QString::fromStdString(row_title(session->title_or_chat())), chunk);
                title->setObjectName(QStringLiteral("threadRow"));
                title->setProperty("active", !build->active_id.empty() && session->id() == build->active_id);
                title->setFont(row_font);
                title->setCursor(Qt::PointingHandCursor);
                list->addWidget(title, build->line, 0);
                connect(title, &QPushButton::clicked, this, [this, session] { _load_session(session); });
                auto* more = new QPushButton(QStringLiteral("\u22EF"), chunk);
                more->setObjectName(QStringLiteral("threadMenu"));
                more->setFont(menu_font);
                more->setCursor(Qt::PointingHandCursor);
                list->addWidget(more, build->line++, 1);
                connect(more, &QPushButton::clicked, this, [this, session, more] { _show_thread_menu(session, more); });
            }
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
            builder->setInterval(0);
            connect(builder, &QTimer::timeout, builder, [this, add_rows, builder, rows] {
                if (rows != _history_rows || !add_rows(rows, kLaterRows)) {
                    builder->stop();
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

void BrightwickApp::_show_thread_menu(std::shared_ptr<Session> sess, QWidget* anchor_widget) {
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setTearOffEnabled(false);
    menu->setStyleSheet(kMenuSheet);
    menu->setFont(theme::font(theme::Family::SegoeUI, 11));
    menu->addAction(QStringLiteral("\u270F\uFE0F  Rename"), this, [this, sess] { _rename_thread(sess); });
    menu->addAction(QStringLiteral("\U0001F5D1  Delete"), this, [this, sess] { _delete_thread(sess); });
    menu->popup(anchor_widget->mapToGlobal(QPoint(0, anchor_widget->height())));
}

void BrightwickApp::_rename_thread(std::shared_ptr<Session> sess) {
    bool ok = false;
    const QString entered =
        QInputDialog::getText(this, QStringLiteral("Rename Chat"), QStringLiteral("Enter new name:"), QLineEdit::Normal, {}, &ok);
    if (!ok) return;
    const std::string name = text::trim(entered.toStdString());
    if (name.empty()) return;
    const auto previous = sess->record.find("title") != sess->record.end() ? std::optional(sess->record["title"]) : std::nullopt;
    sess->record["title"] = text::truncate(name, 40);
    try {
        save_session(*sess);
    } catch (const std::exception& e) {
        // The file still holds the old title; the record takes it back so the two agree.
        if (previous) sess->record["title"] = *previous; else sess->record.erase("title");
        logger()->error("Rename failed: {}", e.what());
        _refresh_history_sidebar();
        _status_var->set(QStringLiteral("Could not rename this chat: ") + QString::fromUtf8(e.what()));
        return;
    }
    _refresh_history_sidebar();
}

void BrightwickApp::_delete_thread(std::shared_ptr<Session> sess) {
    const QString question = QStringLiteral("Delete '%1'?").arg(QString::fromStdString(sess->title_or_chat()));
    const auto answer = QMessageBox::question(this, QStringLiteral("Delete"), question, QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    const bool current = _current_session && _current_session->id() == sess->id();
    if (current) _drop_reply_in_flight(false);
    try {
        delete_session(*sess);
    } catch (const std::exception& e) {
        logger()->error("Delete failed: {}", e.what());
        _refresh_history_sidebar();
        _status_var->set(QStringLiteral("Could not delete this chat: ") + QString::fromUtf8(e.what()));
        return;
    }
    if (current) {
        _new_chat();
    } else {
        _refresh_history_sidebar();
    }
}

}  // namespace brightwick::gui
