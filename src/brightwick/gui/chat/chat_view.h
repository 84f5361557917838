// The chat view: the scrolling column of message bubbles, the live bubble of a reply under way,
// and the drawing of a whole conversation (the newest messages at once, the older ones a slice per
// turn of the event loop). The rules of what is drawn (clean-up, code fences, heights) are the
// pure functions of chat_render.h; an assistant reply's plain segments are shown as Markdown
// (markdown_box.h), a user's message as plain text. The newest reply carries "↻ Regenerate".
//
// A thinking model's reply shows its reasoning above the answer, in smaller grey text: while the
// model thinks, under "Thinking…" and growing; once the answer begins, folded into one line
// "Thought for 12 s" that opens and closes it when clicked. A drawn reply's reasoning is folded
// unless asked otherwise, and its text box is only built when it is first opened. "Copy all" takes
// the answer alone. UI thread only.
#pragma once

#include "brightwick/llm/message.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QGridLayout;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QTextEdit;
class QToolButton;
class QUrl;
class QWidget;

namespace brightwick::gui {

class ChatView : public QObject {
    Q_OBJECT

public:
    explicit ChatView(QObject* parent = nullptr);

    // Builds the view into `parent` and returns its scroll area ("chatContainer"); the bubbles
    // live in its widget "chatRows".
    QScrollArea* build(QWidget* parent);

    // Draws a message below the others and scrolls to it. `sources`: the documents a
    // knowledge-base answer drew on, shown in small text below it.
    void add_message(const std::string& role, const std::string& content, const std::vector<std::string>& sources = {});
    // The same for a whole message record: an answer's reasoning is drawn above it, folded unless
    // `reasoning_open`.
    void add_message(const llm::Message& message, bool reasoning_open = false);
    // Empties the view and draws `history`: the newest messages at once, in one layout pass and
    // one scroll, the older ones from the event loop (see _draw_older_messages).
    void show_conversation(const std::vector<llm::Message>& history);
    // Removes every bubble of the chat view (a live bubble too).
    void clear();
    // Puts `text` on the clipboard.
    void copy_text(const QString& text);

    // The live bubble ("liveBubble", its text box "streamText") of a reply under way.
    void create_stream_bubble();
    void update_stream_bubble(const std::string& text);
    // The live bubble's reasoning as received so far, under "Thinking…" ("reasoningToggle") in its
    // box "reasoningStream" above the answer; the first call puts them in.
    void update_stream_reasoning(const std::string& reasoning);
    // The answer has begun: the live reasoning folds into "Thought for N s" (thought_line). Once;
    // nothing without live reasoning.
    void fold_stream_reasoning(std::optional<int> seconds);
    // Whether the live bubble's reasoning is open (shown), so the drawn reply can keep it so.
    bool stream_reasoning_open() const;
    // Removes the live bubble, whose row the drawn reply then takes. Nothing when there is none.
    bool remove_stream_bubble();

    // Removes the bubbles of the newest rows up to the last user message (the replies to it, an
    // empty one included) and gives their rows back; returns how many went.
    int remove_last_replies();

    // The rows in use: one per message drawn (older ones of a long conversation still to come
    // included), and one for the live bubble.
    int row_count() const { return _chat_row; }

    // Opens an address of a clicked link in the system's browser or mail program; tests put their
    // own here.
    void set_url_opener(std::function<void(const QUrl&)> open_url) { _open_url = std::move(open_url); }

Q_SIGNALS:
    // "↻ Regenerate" was clicked.
    void regenerate_requested();

private:
    // Draws a message as the bubble in grid row `row` (rows above the newest may be filled later)
    // and returns it; shown at once unless `show` is false.
    QWidget* _draw_message(int row, const llm::Message& message, bool show = true, bool reasoning_open = false);
    // The parts of a bubble, each in its grid rows from `row` on; each returns the next free row.
    void _draw_role_header(QWidget* bubble, QGridLayout* grid, bool user);
    int _draw_text_part(QWidget* bubble, QGridLayout* grid, int row, bool user, const std::string& text);
    int _draw_code_block(QWidget* bubble, QGridLayout* grid, int row, const std::string& language,
                         const std::string& code);
    int _draw_sources_line(QWidget* bubble, QGridLayout* grid, int row, const std::vector<std::string>& sources);
    // The reply's reasoning ("reasoning"): its line "reasoningToggle" and, once opened, its box
    // "reasoningText".
    int _draw_reasoning(QWidget* bubble, QGridLayout* grid, int row, const llm::Message& message, bool open);
    // "Copy all" and, under the newest reply, "↻ Regenerate", in one row.
    void _draw_reply_buttons(QWidget* bubble, QGridLayout* grid, int row, const std::string& cleaned, bool newest);
    // Builds the bubbles of `messages[0, count)`, hidden, a slice per turn of the event loop, and
    // shows them all together after the last slice, keeping what the user sees in place.
    void _draw_older_messages(std::shared_ptr<const std::vector<llm::Message>> messages, int count,
                              std::uint64_t view);
    int _calc_height(std::string_view text, int line_height = 20, int padding = 16) const;
    void _scroll_chat_to_bottom();
    // A link clicked in a reply: opened with `_open_url` when it is a web or mail address
    // (http, https, mailto); any other kind of address is not opened.
    void _on_link_clicked(const QUrl& url);

    std::function<void(const QUrl&)> _open_url;
    // "↻ Regenerate" under the newest reply; null while the newest bubble is not a reply.
    QPushButton* _regenerate_btn = nullptr;
    // `_chat_container` is the scroll area; the bubbles live in the grid of `_chat_rows`.
    QScrollArea* _chat_container = nullptr;
    QWidget* _chat_rows = nullptr;
    int _chat_row = 0;
    // The live bubble while a reply arrives (nothing when none is): the bubble, its text box, and its
    // reasoning once it has any: its line, its box and how many bytes of the reasoning it shows;
    // whether it has folded. Emptied as a whole wherever the live bubble goes.
    struct LiveBubble {
        QWidget* bubble = nullptr;
        QTextEdit* text = nullptr;
        QToolButton* toggle = nullptr;
        QPlainTextEdit* reasoning = nullptr;
        std::size_t reasoning_shown = 0;
        bool folded = false;
    };
    LiveBubble _live;
    // Bumped whenever the chat view is emptied: older messages of a long conversation still being
    // drawn from the event loop belong to an earlier view and are dropped.
    std::uint64_t _view_generation = 0;
    std::vector<QWidget*> _older_bubbles;  // built but not shown yet; owned by `_chat_rows`
    // The bubble drawn in each row (null where none is, or where it was removed); owned by `_chat_rows`.
    std::vector<QWidget*> _row_bubbles;
    // The row of the newest bubble drawn (-1 in an empty view): older messages of a long
    // conversation, drawn later into rows above it, never carry "↻ Regenerate".
    int _newest_row = -1;
};

}  // namespace brightwick::gui
