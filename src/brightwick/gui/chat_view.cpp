// The chat tab of the main window: the sidebar frame, the chat view with its message bubbles, the
// input box with its buttons, and the status line. UI thread only.
//
// Looks come from one style sheet per area, set on the area's root and matched by object name,
// rather than a style sheet per widget: a long conversation creates hundreds of widgets, and
// parsing a sheet for each would dominate the time it takes to open it.
#include "brightwick/gui/app.h"
#include "brightwick/gui/chat_render.h"
#include "brightwick/gui/grid.h"
#include "brightwick/gui/session_store.h"
#include "brightwick/gui/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QTextEdit>
#include <QVBoxLayout>

namespace brightwick::gui {
namespace {

const QString kChatTabSheet = QStringLiteral(R"(
QFrame#sidebar { background-color: #0f0f1a; border-radius: 8px; }
QPushButton#newChat { border-radius: 8px; min-height: 34px; max-height: 34px; }
QPushButton#clearAll, QPushButton#clearChat {
    background-color: #2d1010; color: #f38ba8; border-radius: 6px; min-height: 28px; max-height: 28px; padding: 0px;
}
QPushButton#clearAll:hover, QPushButton#clearChat:hover { background-color: #4a1a1a; }
QPushButton#attach {
    background-color: #2a2a3d; border-radius: 6px; min-height: 28px; max-height: 28px; padding: 0px;
}
QPushButton#attach:hover { background-color: #3a3a50; }
QPushButton#send { border-radius: 8px; min-height: 36px; max-height: 36px; padding: 0px; }
QScrollArea#chatContainer { background-color: #13131f; border-radius: 8px; }
QScrollArea#chatContainer > QWidget > QWidget { background: transparent; }
QTextEdit#userInput { border-radius: 8px; }
QLabel#statusLine { color: #6c7086; }
)");

// Everything inside the chat view; matched by object name so each widget needs no sheet of its own.
const QString kBubbleSheet = QStringLiteral(R"(
QLabel#roleUser { color: #89b4fa; }
QLabel#roleAssistant { color: #a6e3a1; }
QLabel#tagline { color: #45475a; }
QPlainTextEdit#userText, QPlainTextEdit#assistantText { border: none; border-radius: 8px; padding: 2px; }
QPlainTextEdit#userText { background-color: #1e2a3a; }
QPlainTextEdit#assistantText { background-color: #1a1a2a; }
QFrame#codeFrame { background-color: #0d1117; border-radius: 8px; }
QFrame#codeHeader { background-color: #161b22; border-radius: 0px; }
QLabel#language { color: #8b949e; }
QPushButton#copy {
    background-color: #21262d; border-radius: 4px; min-height: 22px; max-height: 22px; padding: 0px;
}
QPushButton#copy:hover { background-color: #30363d; }
QPushButton#copyAll {
    background: transparent; color: #6c7086; border-radius: 4px; min-height: 20px; max-height: 20px; padding: 0px;
}
QPushButton#copyAll:hover { background-color: #313244; }
QPlainTextEdit#codeText { background-color: #0d1117; border: none; border-radius: 0px; padding: 0px; }
)");

// Fonts are built once; theme::font resolves the families and the emoji fallback.
struct ChatFonts {
    QFont role = theme::font(theme::Family::Default, 10, true);
    QFont tagline = [] {
        QFont f = theme::font(theme::Family::SegoeUI, 5);
        f.setItalic(true);
        return f;
    }();
    QFont body = theme::font(theme::Family::SegoeUI, 12);
    QFont code = theme::font(theme::Family::Consolas, 11);
    QFont language = theme::font(theme::Family::Consolas, 10);
    QFont small = theme::font(theme::Family::Default, 10);
};

const ChatFonts& fonts() {
    static const ChatFonts f;
    return f;
}

QGridLayout* bare_grid(QWidget* owner) {
    auto* grid = new QGridLayout(owner);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    return grid;
}

QPushButton* button(const QString& text, const QString& name, const QFont& font, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setFont(font);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// A read-only box whose text can still be selected and copied.
// Plain-text boxes: the messages are shown as text, and a plain document lays out far faster than
// a rich one, which matters when a long conversation is opened.
QPlainTextEdit* read_only_box(const QString& name, const QFont& font, const std::string& content, QWidget* parent) {
    auto* box = new QPlainTextEdit(parent);
    box->setObjectName(name);
    box->setFont(font);
    box->setPlainText(QString::fromStdString(content));
    box->setReadOnly(true);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setFrameShape(QFrame::NoFrame);
    return box;
}

}  // namespace

void BrightwickApp::_build_chat_tab(QWidget* tab) {
    _status_var = new TextVar(QStringLiteral("Ready."), this);
    tab->setStyleSheet(kChatTabSheet);

    auto* grid = new QGridLayout(tab);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setRowStretch(0, 1);
    grid->setColumnStretch(1, 1);
    grid->setColumnMinimumWidth(0, 230);

    // Sidebar: fixed width, the list between its two buttons takes the spare height.
    auto* sidebar = new QFrame(tab);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(230);
    _sidebar = sidebar;
    place(grid, sidebar, 0, 0, Sticky::NSEW, Margins{0, 0, 6, 0});
    auto* side = bare_grid(sidebar);
    side->setRowStretch(1, 1);

    _new_chat_btn = button(QStringLiteral("\uFF0B  New Chat"), QStringLiteral("newChat"),
                           theme::font(theme::Family::Default, 12, true), sidebar);
    _new_chat_btn->setFixedHeight(34);
    place(side, _new_chat_btn, 0, 0, Sticky::EW, Margins::xy(8, 10, 6));
    connect(_new_chat_btn, &QPushButton::clicked, this, [this] { _new_chat(); });

    _history_list = new QScrollArea(sidebar);
    _history_list->setObjectName(QStringLiteral("historyList"));
    _history_list->setWidgetResizable(true);
    _history_list->setFrameShape(QFrame::NoFrame);
    _history_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    place(side, _history_list, 1, 0, Sticky::NSEW, Margins::xy(4, 0, 4));

    _clear_all_btn = button(QStringLiteral("\U0001F5D1  Clear All"), QStringLiteral("clearAll"),
                            theme::font(theme::Family::Default, 11), sidebar);
    _clear_all_btn->setFixedHeight(28);
    place(side, _clear_all_btn, 2, 0, Sticky::EW, Margins::xy(8, 0, 8));
    connect(_clear_all_btn, &QPushButton::clicked, this, [this] { _clear_all_history(); });

    // Right-hand side: chat view, input row, status line.
    auto* right = new QWidget(tab);
    grid->addWidget(right, 0, 1);
    auto* rgrid = bare_grid(right);
    rgrid->setRowStretch(0, 1);
    rgrid->setColumnStretch(0, 1);

    _chat_container = new QScrollArea(right);
    _chat_container->setObjectName(QStringLiteral("chatContainer"));
    _chat_container->setWidgetResizable(true);
    _chat_container->setFrameShape(QFrame::NoFrame);
    _chat_container->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A scroll bar that comes and goes changes the width of every text box and makes each one
    // wrap its text again; kept in place, opening a long conversation lays the text out once.
    _chat_container->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* chat_body = new QWidget;
    auto* chat_stack = new QVBoxLayout(chat_body);
    chat_stack->setContentsMargins(0, 0, 0, 0);
    chat_stack->setSpacing(0);
    chat_stack->addStretch(1);  // the bubbles' grid goes above it, so bubbles sit at the top
    _chat_container->setWidget(chat_body);
    place(rgrid, _chat_container, 0, 0, Sticky::NSEW, Margins::y(0, 6));
    _clear_chat_view();

    auto* input_row = new QWidget(right);
    auto* igrid = bare_grid(input_row);
    igrid->setColumnStretch(0, 1);
    place(rgrid, input_row, 1, 0, Sticky::EW);

    _user_input = new QTextEdit(input_row);
    _user_input->setObjectName(QStringLiteral("userInput"));
    _user_input->setAcceptRichText(false);
    _user_input->setFont(theme::font(theme::Family::SegoeUI, 12));
    _user_input->setWordWrapMode(QTextOption::WordWrap);
    _user_input->setFixedHeight(90);
    place(igrid, _user_input, 0, 0, Sticky::EW, Margins{0, 0, 8, 0});

    auto* buttons = new QWidget(input_row);
    auto* column = new QVBoxLayout(buttons);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _send_btn = button(QStringLiteral("Send"), QStringLiteral("send"), theme::font(theme::Family::Default, 13, true), buttons);
    _send_btn->setFixedSize(80, 36);
    stack(column, _send_btn, Margins::y(0, 4));
    _attach_btn = button(QStringLiteral("\U0001F4CE Attach"), QStringLiteral("attach"),
                         theme::font(theme::Family::Default, 11), buttons);
    _attach_btn->setFixedSize(80, 28);
    stack(column, _attach_btn, Margins::y(0, 4));
    _clear_btn = button(QStringLiteral("\U0001F5D1 Clear"), QStringLiteral("clearChat"),
                        theme::font(theme::Family::Default, 11), buttons);
    _clear_btn->setFixedSize(80, 28);
    stack(column, _clear_btn);
    connect(_clear_btn, &QPushButton::clicked, this, [this] { _on_clear_chat(); });
    connect(_send_btn, &QPushButton::clicked, this, [this] { _on_send(); });
    connect(_attach_btn, &QPushButton::clicked, this, [this] { _on_attach(); });
    // Enter sends; Shift+Enter keeps the box's own line break (eventFilter in app.cpp).
    _user_input->installEventFilter(this);
    place(igrid, buttons, 0, 1, Sticky::None);

    _status_label = new QLabel(right);
    _status_label->setObjectName(QStringLiteral("statusLine"));
    _status_label->setFont(theme::font(theme::Family::Default, 10));
    _status_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    _status_var->bind(_status_label);
    place(rgrid, _status_label, 2, 0, Sticky::EW, Margins{4, 2, 4, 0});
}

std::string BrightwickApp::_clean_content(std::string_view text) { return clean_content(text); }

int BrightwickApp::_calc_height(std::string_view text, int line_height, int padding) const {
    const int width = _chat_container ? _chat_container->width() : 0;
    return calc_height(text, width, line_height, padding);
}

void BrightwickApp::_copy_text(const QString& text) {
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

void BrightwickApp::_on_clear_chat() { _new_chat(); }

void BrightwickApp::_clear_chat_view() {
    // The bubbles' grid is replaced whole: one deletion instead of one per widget. A live bubble
    // goes with it, so its text box is forgotten here.
    auto* stack = static_cast<QVBoxLayout*>(_chat_container->widget()->layout());
    if (_chat_rows) {
        stack->removeWidget(_chat_rows);
        delete _chat_rows;
    }
    _stream_tb = nullptr;
    _stream_bubble = nullptr;
    ++_view_generation;
    _older_bubbles.clear();
    _chat_rows = new QWidget(_chat_container->widget());
    _chat_rows->setObjectName(QStringLiteral("chatRows"));
    _chat_rows->setStyleSheet(kBubbleSheet);
    auto* rows = bare_grid(_chat_rows);
    rows->setColumnStretch(0, 1);
    stack->insertWidget(0, _chat_rows);
    _chat_row = 0;
}

void BrightwickApp::_scroll_chat_to_bottom() {
    // Pending work first (deferred shows, layout requests), so the scroll range covers the new
    // widgets. Posted events only: no user input is handled in the middle of drawing.
    // Handling them can post more (the scroll area reacting to the new size), hence a few rounds.
    for (int round = 0; round < 3; ++round) QCoreApplication::sendPostedEvents();
    QScrollBar* bar = _chat_container->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void BrightwickApp::_add_chat_message(const std::string& role, const std::string& content) {
    _draw_message(_chat_row, role, content);
    ++_chat_row;
    _scroll_chat_to_bottom();
}

void BrightwickApp::_draw_older_messages(std::shared_ptr<const std::vector<llm::Message>> messages, int count,
                                         std::uint64_t view) {
    if (view != _view_generation) return;
    // Hidden widgets take no part in layout, so building them costs no layout pass per slice.
    constexpr int kSlice = 24;
    const int first = std::max(0, count - kSlice);
    for (int i = count - 1; i >= first; --i)
        _older_bubbles.push_back(_draw_message(i, (*messages)[i].role, (*messages)[i].content, false));
    if (first > 0) {
        QTimer::singleShot(0, this, [this, messages = std::move(messages), first, view] {
            _draw_older_messages(messages, first, view);
        });
        return;
    }
    // All built: one layout pass for all of them. They go in above what is on screen, so the same
    // distance from the bottom keeps the view where it was.
    QScrollBar* bar = _chat_container->verticalScrollBar();
    const int from_bottom = bar->maximum() - bar->value();
    for (QWidget* bubble : _older_bubbles) bubble->show();
    _older_bubbles.clear();
    for (int round = 0; round < 3; ++round) QCoreApplication::sendPostedEvents();
    bar->setValue(bar->maximum() - from_bottom);
}

QWidget* BrightwickApp::_draw_message(int row_index, const std::string& role, const std::string& content, bool show) {
    const std::string cleaned = clean_content(content);
    const bool user = role == "user";
    const ChatFonts& f = fonts();
    const QString text_name = user ? QStringLiteral("userText") : QStringLiteral("assistantText");

    auto* bubble = new QWidget(_chat_rows);
    auto* grid = bare_grid(bubble);
    grid->setColumnStretch(0, 1);
    place(static_cast<QGridLayout*>(_chat_rows->layout()), bubble, row_index, 0, Sticky::EW, Margins::xy(4, 2));
    // Shown now rather than at the next turn of the event loop, so the layout below counts it.
    if (show) bubble->show();

    auto* label = new QLabel(user ? QStringLiteral("You") : QStringLiteral("\u26A1 Vesper"), bubble);
    label->setObjectName(user ? QStringLiteral("roleUser") : QStringLiteral("roleAssistant"));
    label->setFont(f.role);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    place(grid, label, 0, 0, Sticky::EW, Margins::xy(6, 0));

    if (!user) {
        auto* tagline = new QLabel(QStringLiteral("Every Answer, Close at Hand"), bubble);
        tagline->setObjectName(QStringLiteral("tagline"));
        tagline->setFont(f.tagline);
        tagline->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        place(grid, tagline, 1, 0, Sticky::EW, Margins{8, 0, 8, 2});
    }

    int row = user ? 1 : 2;
    for (const MessagePart& part : split_message(cleaned)) {
        if (!part.is_code) {
            auto* box = read_only_box(text_name, f.body, part.text, bubble);
            box->setWordWrapMode(QTextOption::WordWrap);
            box->setFixedHeight(_calc_height(part.text));
            place(grid, box, row++, 0, Sticky::EW, Margins{6, 2, 6, 0});
            continue;
        }
        auto* frame = new QFrame(bubble);
        frame->setObjectName(QStringLiteral("codeFrame"));
        auto* fgrid = bare_grid(frame);
        fgrid->setColumnStretch(0, 1);
        place(grid, frame, row++, 0, Sticky::EW, Margins{6, 4, 6, 0});

        auto* header = new QFrame(frame);
        header->setObjectName(QStringLiteral("codeHeader"));
        header->setFixedHeight(28);
        auto* hgrid = bare_grid(header);
        hgrid->setColumnStretch(0, 1);
        fgrid->addWidget(header, 0, 0);
        auto* language = new QLabel(QString::fromStdString(part.language), header);
        language->setObjectName(QStringLiteral("language"));
        language->setFont(f.language);
        place(hgrid, language, 0, 0, Sticky::W, Margins::xy(8, 0));
        auto* copy = button(QStringLiteral("Copy"), QStringLiteral("copy"), f.small, header);
        copy->setFixedSize(50, 22);
        place(hgrid, copy, 0, 1, Sticky::None, Margins::xy(6, 3));
        connect(copy, &QPushButton::clicked, this, [this, code = QString::fromStdString(part.text)] { _copy_text(code); });

        auto* code = read_only_box(QStringLiteral("codeText"), f.code, part.text, frame);
        code->setLineWrapMode(QPlainTextEdit::NoWrap);
        code->setFixedHeight(code_box_height(part.text));
        fgrid->addWidget(code, 1, 0);
    }

    if (!user) {
        auto* copy_all = button(QStringLiteral("Copy all"), QStringLiteral("copyAll"), f.small, bubble);
        copy_all->setFixedSize(70, 20);
        place(grid, copy_all, row, 0, Sticky::E, Margins{6, 2, 6, 4});
        connect(copy_all, &QPushButton::clicked, this, [this, all = QString::fromStdString(cleaned)] { _copy_text(all); });
    }
    return bubble;
}

}  // namespace brightwick::gui
