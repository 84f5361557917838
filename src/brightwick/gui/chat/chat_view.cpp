// Looks come from one style sheet per area, set on the area's root and matched by object name,
// rather than a style sheet per widget: a long conversation creates hundreds of widgets, and
// parsing a sheet for each would dominate the time it takes to open it.
#include "brightwick/gui/chat/chat_view.h"
#include "brightwick/gui/common/brand.h"

#include "brightwick/gui/chat/chat_render.h"
#include "brightwick/gui/chat/markdown_box.h"
#include "brightwick/gui/common/clock_text.h"
#include "brightwick/gui/common/grid.h"
#include "brightwick/gui/common/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace brightwick::gui {
namespace {

// The role label of the assistant's messages: the sign, one blank, the name.
QString assistant_label() { return QStringLiteral("\u26A1 ") + QString::fromUtf8(kAssistantName); }

// Everything inside the chat view; matched by object name so each widget needs no sheet of its own.
const QString& bubble_sheet() {
    static const QString sheet = theme::sheet(QStringLiteral(R"(
QLabel#roleUser { color: @brand; }
QLabel#roleAssistant { color: @assistant; }
QLabel#tagline { color: @tagline; }
QLabel#sources { color: @secondaryText; }
QPlainTextEdit#userText, QTextBrowser#assistantText { border: none; border-radius: 8px; padding: 2px; }
QPlainTextEdit#userText { background-color: @userBubble; }
QTextBrowser#assistantText { background-color: @assistantBubble; }
QFrame#codeFrame { background-color: @codeBackground; border-radius: 8px; }
QFrame#codeHeader { background-color: @codeHeader; border-radius: 0px; }
QLabel#language { color: @codeLanguage; }
QPushButton#copy {
    background-color: @copyButton; border-radius: 4px; min-height: 22px; max-height: 22px; padding: 0px;
}
QPushButton#copy:hover { background-color: @copyButtonHover; }
QPushButton#copyAll {
    background: transparent; color: @secondaryText; border-radius: 4px; min-height: 20px; max-height: 20px; padding: 0px;
}
QPushButton#copyAll:hover { background-color: @quietHover; }
QPushButton#regenerate {
    background: transparent; color: @secondaryText; border-radius: 4px; min-height: 20px; max-height: 20px; padding: 0px;
}
QPushButton#regenerate:hover { background-color: @quietHover; }
QPlainTextEdit#codeText { background-color: @codeBackground; border: none; border-radius: 0px; padding: 0px; }
QToolButton#reasoningToggle { background: transparent; color: @secondaryText; border: none; padding: 0px; }
QToolButton#reasoningToggle:hover { color: @labelText; }
QTextBrowser#reasoningText {
    background: transparent; color: @secondaryText; border: none; border-left: 2px solid @quietButtonHover;
    border-radius: 0px; padding: 0px 0px 0px 6px;
}
)"));
    return sheet;
}

const QString& live_bubble_sheet() {
    static const QString sheet = theme::sheet(QStringLiteral(
        "QTextEdit#streamText { background-color: @assistantBubble; border: none; border-radius: 8px; padding: 2px; }"
        "QLabel#roleAssistant { color: @assistant; }"
        "QToolButton#reasoningToggle { background: transparent; color: @secondaryText; border: none; padding: 0px; }"
        "QToolButton#reasoningToggle:hover { color: @labelText; }"
        "QPlainTextEdit#reasoningStream { background: transparent; color: @secondaryText; border: none;"
        " border-left: 2px solid @quietButtonHover; border-radius: 0px; padding: 0px 0px 0px 6px; }"));
    return sheet;
}

// Fonts are built once; theme::font resolves the families and the emoji fallback.
struct ChatFonts {
    QFont role = theme::font(theme::Family::Default, 10, true);
    QFont tagline = [] {
        QFont f = theme::font(theme::Family::SegoeUI, 5);
        f.setItalic(true);
        return f;
    }();
    QFont body = theme::font(theme::Family::SegoeUI, 12);
    QFont reasoning = theme::font(theme::Family::SegoeUI, 11);
    QFont code = theme::font(theme::Family::Consolas, 11);
    QFont language = theme::font(theme::Family::Consolas, 10);
    QFont small = theme::font(theme::Family::Default, 10);
};

const ChatFonts& fonts() {
    static const ChatFonts f;
    return f;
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

// The line above a thinking model's answer that opens and closes its reasoning: an arrow pointing
// right while folded and down while open, then `text`.
QToolButton* reasoning_toggle(const QString& text, bool open, QWidget* parent) {
    auto* toggle = new QToolButton(parent);
    toggle->setObjectName(QStringLiteral("reasoningToggle"));
    toggle->setText(text);
    toggle->setFont(fonts().small);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setIconSize(QSize(8, 8));
    toggle->setAutoRaise(true);
    toggle->setCursor(Qt::PointingHandCursor);
    toggle->setCheckable(true);
    toggle->setChecked(open);
    toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    toggle->setToolTip(QStringLiteral("Show or hide how the model reasoned"));
    QObject::connect(toggle, &QToolButton::toggled, toggle,
                     [toggle](bool on) { toggle->setArrowType(on ? Qt::DownArrow : Qt::RightArrow); });
    return toggle;
}

// The role label in row 0 of a bubble's grid: "You" or the assistant's name.
void place_role_label(QGridLayout* grid, bool user, QWidget* bubble) {
    auto* label = new QLabel(user ? QStringLiteral("You") : assistant_label(), bubble);
    label->setObjectName(user ? QStringLiteral("roleUser") : QStringLiteral("roleAssistant"));
    label->setFont(fonts().role);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    place(grid, label, 0, 0, Sticky::EW, Margins::xy(6, 0));
}

// A reply's reasoning section in grid row `row`: its toggle line, under which the caller puts the
// reasoning's text into `column`.
struct ReasoningSection {
    QWidget* section;
    QVBoxLayout* column;
    QToolButton* toggle;
};
ReasoningSection place_reasoning_section(QGridLayout* grid, int row, const QString& toggle_text, bool open,
                                         QWidget* bubble) {
    auto* section = new QWidget(bubble);
    section->setObjectName(QStringLiteral("reasoning"));
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* toggle = reasoning_toggle(toggle_text, open, section);
    column->addWidget(toggle, 0, Qt::AlignLeft);
    place(grid, section, row, 0, Sticky::EW, Margins{6, 2, 6, 0});
    return {section, column, toggle};
}

// The tallest the live reasoning grows; beyond it the box keeps its newest lines in view, so the
// answer below it is not pushed far down while the model thinks at length.
constexpr int kLiveReasoningHeight = 180;

}  // namespace

ChatView::ChatView(QObject* parent)
    : QObject(parent), _open_url([](const QUrl& url) { QDesktopServices::openUrl(url); }) {}

QScrollArea* ChatView::build(QWidget* parent) {
    _chat_container = new QScrollArea(parent);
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
    clear();
    return _chat_container;
}

int ChatView::_calc_height(std::string_view text, int line_height, int padding) const {
    const int width = _chat_container ? _chat_container->width() : 0;
    return calc_height(text, width, line_height, padding);
}

void ChatView::copy_text(const QString& text) {
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

void ChatView::clear() {
    // The bubbles' grid is replaced whole: one deletion instead of one per widget. A live bubble
    // goes with it, so its text box is forgotten here.
    auto* stack = static_cast<QVBoxLayout*>(_chat_container->widget()->layout());
    if (_chat_rows) {
        stack->removeWidget(_chat_rows);
        delete _chat_rows;
    }
    _live = {};
    _regenerate_btn = nullptr;
    ++_view_generation;
    _older_bubbles.clear();
    _row_bubbles.clear();
    _newest_row = -1;
    _chat_rows = new QWidget(_chat_container->widget());
    _chat_rows->setObjectName(QStringLiteral("chatRows"));
    _chat_rows->setStyleSheet(bubble_sheet());
    auto* rows = bare_grid(_chat_rows);
    rows->setColumnStretch(0, 1);
    stack->insertWidget(0, _chat_rows);
    _chat_row = 0;
}

void ChatView::_scroll_chat_to_bottom() {
    // Pending work first (deferred shows, layout requests), so the scroll range covers the new
    // widgets. Posted events only: no user input is handled in the middle of drawing.
    // Handling them can post more (the scroll area reacting to the new size), hence a few rounds.
    for (int round = 0; round < 3; ++round) QCoreApplication::sendPostedEvents();
    QScrollBar* bar = _chat_container->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void ChatView::add_message(const std::string& role, const std::string& content, const std::vector<std::string>& sources) {
    add_message(llm::Message{role, content, sources});
}

void ChatView::add_message(const llm::Message& message, bool reasoning_open) {
    _draw_message(_chat_row, message, true, reasoning_open);
    ++_chat_row;
    _scroll_chat_to_bottom();
}

void ChatView::_draw_older_messages(std::shared_ptr<const std::vector<llm::Message>> messages, int count,
                                    std::uint64_t view) {
    if (view != _view_generation) return;
    // Hidden widgets take no part in layout, so building them costs no layout pass per slice.
    constexpr int kSlice = 24;
    const int first = std::max(0, count - kSlice);
    for (int i = count - 1; i >= first; --i) _older_bubbles.push_back(_draw_message(i, (*messages)[i], false));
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

void ChatView::show_conversation(const std::vector<llm::Message>& history) {
    clear();
    // The newest messages are drawn at once, in one layout pass and one scroll, with their grid
    // hidden meanwhile; a long conversation's older messages follow from the event loop, a slice
    // at a time above them, so the window shows the end of the conversation without waiting for
    // hundreds of bubbles to be built.
    constexpr int kDrawnAtOnce = 12;
    const int total = static_cast<int>(history.size());
    const int first_now = std::max(0, total - kDrawnAtOnce);
    _chat_rows->hide();
    for (int i = first_now; i < total; ++i) _draw_message(i, history[i]);
    _chat_row = total;
    _chat_rows->show();
    _scroll_chat_to_bottom();
    if (first_now > 0) {
        auto older = std::make_shared<const std::vector<llm::Message>>(history.begin(), history.begin() + first_now);
        QTimer::singleShot(0, this, [this, older, first_now, view = _view_generation] {
            _draw_older_messages(older, first_now, view);
        });
    }
}

QWidget* ChatView::_draw_message(int row_index, const llm::Message& message, bool show, bool reasoning_open) {
    const std::string cleaned = clean_content(message.content);
    const bool user = message.role == "user";

    auto* bubble = new QWidget(_chat_rows);
    bubble->setProperty("role", user ? "user" : "assistant");
    auto* grid = bare_grid(bubble);
    grid->setColumnStretch(0, 1);
    place(static_cast<QGridLayout*>(_chat_rows->layout()), bubble, row_index, 0, Sticky::EW, Margins::xy(4, 2));
    // Shown now rather than at the next turn of the event loop, so the layout below counts it.
    if (show) bubble->show();
    if (static_cast<int>(_row_bubbles.size()) <= row_index) _row_bubbles.resize(row_index + 1, nullptr);
    _row_bubbles[row_index] = bubble;
    // Only the newest reply can be regenerated: a newer bubble takes the button away.
    const bool newest = row_index > _newest_row;
    if (newest) {
        _newest_row = row_index;
        delete _regenerate_btn;
        _regenerate_btn = nullptr;
    }

    _draw_role_header(bubble, grid, user);
    int row = user ? 1 : 2;
    if (!user && !message.reasoning.empty()) row = _draw_reasoning(bubble, grid, row, message, reasoning_open);
    for (const MessagePart& part : split_message(cleaned))
        row = part.is_code ? _draw_code_block(bubble, grid, row, part.language, part.text)
                           : _draw_text_part(bubble, grid, row, user, part.text);
    if (!user && !message.sources.empty()) row = _draw_sources_line(bubble, grid, row, message.sources);
    if (!user) _draw_reply_buttons(bubble, grid, row, cleaned, newest);
    return bubble;
}

void ChatView::_draw_role_header(QWidget* bubble, QGridLayout* grid, bool user) {
    const ChatFonts& f = fonts();
    place_role_label(grid, user, bubble);

    if (!user) {
        auto* tagline = new QLabel(QStringLiteral("Every Answer, Close at Hand"), bubble);
        tagline->setObjectName(QStringLiteral("tagline"));
        tagline->setFont(f.tagline);
        tagline->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        place(grid, tagline, 1, 0, Sticky::EW, Margins{8, 0, 8, 2});
    }
}

int ChatView::_draw_text_part(QWidget* bubble, QGridLayout* grid, int row, bool user, const std::string& text) {
    const ChatFonts& f = fonts();
    if (user) {
        auto* box = read_only_box(QStringLiteral("userText"), f.body, text, bubble);
        box->setWordWrapMode(QTextOption::WordWrap);
        box->setFixedHeight(_calc_height(text));
        place(grid, box, row, 0, Sticky::EW, Margins{6, 2, 6, 0});
        return row + 1;
    }
    // The estimate serves until the box knows its width; then the rendered document decides.
    auto* box = new MarkdownBox(QString::fromStdString(text), f.body, _calc_height(text), bubble);
    box->setObjectName(QStringLiteral("assistantText"));
    connect(box, &QTextBrowser::anchorClicked, this, &ChatView::_on_link_clicked);
    place(grid, box, row, 0, Sticky::EW, Margins{6, 2, 6, 0});
    return row + 1;
}

int ChatView::_draw_code_block(QWidget* bubble, QGridLayout* grid, int row, const std::string& language_name,
                               const std::string& code_text) {
    const ChatFonts& f = fonts();
    auto* frame = new QFrame(bubble);
    frame->setObjectName(QStringLiteral("codeFrame"));
    auto* fgrid = bare_grid(frame);
    fgrid->setColumnStretch(0, 1);
    place(grid, frame, row, 0, Sticky::EW, Margins{6, 4, 6, 0});

    auto* header = new QFrame(frame);
    header->setObjectName(QStringLiteral("codeHeader"));
    header->setFixedHeight(28);
    auto* hgrid = bare_grid(header);
    hgrid->setColumnStretch(0, 1);
    fgrid->addWidget(header, 0, 0);
    auto* language = new QLabel(QString::fromStdString(language_name), header);
    language->setObjectName(QStringLiteral("language"));
    language->setFont(f.language);
    place(hgrid, language, 0, 0, Sticky::W, Margins::xy(8, 0));
    auto* copy = named_button(QStringLiteral("Copy"), QStringLiteral("copy"), f.small, header);
    copy->setFixedSize(50, 22);
    place(hgrid, copy, 0, 1, Sticky::None, Margins::xy(6, 3));
    connect(copy, &QPushButton::clicked, this, [this, code = QString::fromStdString(code_text)] { copy_text(code); });

    auto* code = read_only_box(QStringLiteral("codeText"), f.code, code_text, frame);
    code->setLineWrapMode(QPlainTextEdit::NoWrap);
    code->setFixedHeight(code_box_height(code_text));
    fgrid->addWidget(code, 1, 0);
    return row + 1;
}

int ChatView::_draw_sources_line(QWidget* bubble, QGridLayout* grid, int row, const std::vector<std::string>& sources) {
    auto* line = new QLabel(QString::fromStdString(sources_line(sources)), bubble);
    line->setObjectName(QStringLiteral("sources"));
    line->setFont(fonts().small);
    line->setWordWrap(true);
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    place(grid, line, row, 0, Sticky::EW, Margins{8, 2, 8, 0});
    return row + 1;
}

int ChatView::_draw_reasoning(QWidget* bubble, QGridLayout* grid, int row, const llm::Message& message, bool open) {
    const ReasoningSection parts =
        place_reasoning_section(grid, row, QString::fromStdString(thought_line(message.reasoning_seconds)), open, bubble);
    QWidget* section = parts.section;
    QVBoxLayout* column = parts.column;
    QToolButton* toggle = parts.toggle;
    // Built when first opened: a conversation of many replies need not lay out all their reasoning.
    auto show_text = [this, section, column, reasoning = QString::fromStdString(message.reasoning),
                      height = _calc_height(message.reasoning, 18)](bool on) {
        auto* box = section->findChild<MarkdownBox*>(QStringLiteral("reasoningText"));
        if (!box && on) {
            box = new MarkdownBox(reasoning, fonts().reasoning, height, section);
            box->setObjectName(QStringLiteral("reasoningText"));
            connect(box, &QTextBrowser::anchorClicked, this, &ChatView::_on_link_clicked);
            column->addWidget(box);
        }
        if (box) box->setVisible(on);
    };
    connect(toggle, &QToolButton::toggled, this, show_text);
    if (open) show_text(true);
    return row + 1;
}

void ChatView::_draw_reply_buttons(QWidget* bubble, QGridLayout* grid, int row, const std::string& cleaned, bool newest) {
    const ChatFonts& f = fonts();
    auto* copy_all = named_button(QStringLiteral("Copy all"), QStringLiteral("copyAll"), f.small, bubble);
    copy_all->setFixedSize(70, 20);
    copy_all->setToolTip(QStringLiteral("Copy this reply as written (Ctrl+Shift+C copies the last one)"));
    place(grid, copy_all, row, 0, Sticky::E, Margins{6, 2, 6, 4});
    connect(copy_all, &QPushButton::clicked, this, [this, all = QString::fromStdString(cleaned)] { copy_text(all); });
    if (!newest) return;
    // In the row of "Copy all", at the other end, so the bubble keeps its height.
    _regenerate_btn = named_button(QStringLiteral("\u21BB Regenerate"), QStringLiteral("regenerate"), f.small, bubble);
    _regenerate_btn->setFixedSize(100, 20);
    _regenerate_btn->setToolTip(QStringLiteral("Ask again for this reply; it replaces this one"));
    place(grid, _regenerate_btn, row, 0, Sticky::W, Margins{6, 2, 6, 4});
    connect(_regenerate_btn, &QPushButton::clicked, this, &ChatView::regenerate_requested);
}

void ChatView::create_stream_bubble() {
    _live = {};
    auto* bubble = new QWidget(_chat_rows);
    bubble->setObjectName(QStringLiteral("liveBubble"));
    bubble->setStyleSheet(live_bubble_sheet());
    auto* grid = bare_grid(bubble);
    grid->setColumnStretch(0, 1);
    place(static_cast<QGridLayout*>(_chat_rows->layout()), bubble, _chat_row, 0, Sticky::EW, Margins::xy(4, 2));
    ++_chat_row;

    place_role_label(grid, false, bubble);

    _live.text = new QTextEdit(bubble);
    _live.text->setObjectName(QStringLiteral("streamText"));
    _live.text->setAcceptRichText(false);
    _live.text->setFont(theme::font(theme::Family::SegoeUI, 12));
    _live.text->setWordWrapMode(QTextOption::WordWrap);
    _live.text->setFrameShape(QFrame::NoFrame);
    _live.text->setFixedHeight(40);
    _live.text->setPlainText(QStringLiteral("\u258C"));
    _live.text->setReadOnly(true);
    // Row 1 is kept for a thinking model's reasoning (update_stream_reasoning).
    place(grid, _live.text, 2, 0, Sticky::EW, Margins{6, 2, 6, 4});

    _live.bubble = bubble;
    bubble->show();
}

void ChatView::update_stream_reasoning(const std::string& reasoning) {
    if (!_live.bubble) return;
    if (!_live.toggle) {
        const ReasoningSection parts = place_reasoning_section(
            static_cast<QGridLayout*>(_live.bubble->layout()), 1, QStringLiteral("Thinking\u2026"), true, _live.bubble);
        QWidget* section = parts.section;
        QVBoxLayout* column = parts.column;
        _live.toggle = parts.toggle;
        _live.reasoning = read_only_box(QStringLiteral("reasoningStream"), fonts().reasoning, {}, section);
        _live.reasoning->setWordWrapMode(QTextOption::WordWrap);
        // Its height from the start, so the first layout of the bubble already counts it.
        _live.reasoning->setFixedHeight(std::min(_calc_height(reasoning, 18, 8), kLiveReasoningHeight));
        column->addWidget(_live.reasoning);
        connect(_live.toggle, &QToolButton::toggled, _live.reasoning, &QWidget::setVisible);
        section->show();
    }
    // The reasoning only grows while the reply arrives: what is new is added at the end, so a long
    // reasoning is not laid out again whole at every poll.
    if (reasoning.size() > _live.reasoning_shown) {
        QTextCursor end(_live.reasoning->document());
        end.movePosition(QTextCursor::End);
        end.insertText(QString::fromUtf8(reasoning.data() + _live.reasoning_shown,
                                         static_cast<qsizetype>(reasoning.size() - _live.reasoning_shown)));
        _live.reasoning_shown = reasoning.size();
    }
    _live.reasoning->setFixedHeight(std::min(_calc_height(reasoning, 18, 8), kLiveReasoningHeight));
    QScrollBar* inner = _live.reasoning->verticalScrollBar();
    inner->setValue(inner->maximum());
    QScrollBar* bar = _chat_container->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void ChatView::fold_stream_reasoning(std::optional<int> seconds) {
    if (!_live.toggle || _live.folded) return;
    _live.folded = true;
    _live.toggle->setText(QString::fromStdString(thought_line(seconds)));
    _live.toggle->setChecked(false);
}

bool ChatView::stream_reasoning_open() const { return _live.toggle && _live.toggle->isChecked(); }

void ChatView::update_stream_bubble(const std::string& text) {
    if (!_live.text) return;
    const int height = _calc_height(text);
    _live.text->setReadOnly(false);
    _live.text->setPlainText(QString::fromStdString(text) + QStringLiteral(" \u258C"));
    _live.text->setReadOnly(true);
    _live.text->setFixedHeight(height);
    QScrollBar* bar = _chat_container->verticalScrollBar();
    bar->setValue(bar->maximum());
}

int ChatView::remove_last_replies() {
    auto* rows = static_cast<QGridLayout*>(_chat_rows->layout());
    int removed = 0;
    while (_chat_row > 0 && _chat_row <= static_cast<int>(_row_bubbles.size())) {
        QWidget* bubble = _row_bubbles[_chat_row - 1];
        if (!bubble || bubble->property("role").toString() != QStringLiteral("assistant")) break;
        // The one-cell layout that carries the bubble's margins goes with it.
        for (int i = 0; i < rows->count(); ++i) {
            QLayout* cell = rows->itemAt(i)->layout();
            if (cell && cell->indexOf(bubble) >= 0) {
                delete rows->takeAt(i);
                break;
            }
        }
        if (_regenerate_btn && _regenerate_btn->parent() == bubble) _regenerate_btn = nullptr;
        delete bubble;
        _row_bubbles[_chat_row - 1] = nullptr;
        --_chat_row;
        ++removed;
    }
    _newest_row = _chat_row - 1;
    return removed;
}

void ChatView::_on_link_clicked(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (scheme == QStringLiteral("http") || scheme == QStringLiteral("https") || scheme == QStringLiteral("mailto"))
        _open_url(url);
}

bool ChatView::remove_stream_bubble() {
    if (!_live.bubble) return false;
    delete _live.bubble;
    _live = {};
    --_chat_row;
    return true;
}

}  // namespace brightwick::gui
