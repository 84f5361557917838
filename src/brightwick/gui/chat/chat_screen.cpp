/*
 * Runs the chat tab's screen: it builds the message list, input box, buttons and status line, and
 * turns keys, clicks and dropped files into sends, stops and attachments. A send or a regenerate
 * takes a snapshot from `_sending`, starts a worker and schedules `_flush_tokens`, which polls on
 * the UI thread until the end-of-reply item, then draws and saves the finished message. Preloading
 * and file extraction block on HTTP, so they run on detached threads that hold copies of their
 * inputs and come back through `_ui`. Whether `_sending` is streaming decides what the Send button
 * does and whether polling goes on. `build()` has to run before anything is sent or attached.
 */
#include "brightwick/gui/chat/chat_screen.h"

#include "brightwick/core/log.h"
#include "brightwick/core/text.h"
#include "brightwick/gui/chat/chat_render.h"
#include "brightwick/gui/common/file_types.h"
#include "brightwick/gui/common/grid.h"
#include "brightwick/gui/common/text_var.h"
#include "brightwick/gui/common/theme.h"
#include "brightwick/gui/common/ui_dispatch.h"
#include "brightwick/gui/history/conversations.h"
#include "brightwick/gui/service_client/http_client.h"
#include "brightwick/gui/settings/settings_values.h"

#include <QDropEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTextCursor>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include <thread>

#include <nlohmann/json.hpp>

namespace brightwick::gui {
namespace {

using namespace std::chrono_literals;

// The preload of the model (preload_model).
constexpr auto kPreloadInterval = 30s;
constexpr auto kPreloadRequestLimit = 5s;
constexpr auto kPreloadPoll = 250ms;
// Counts only the sleeps between polls: 600 s at 250 ms makes at most 2400 rounds, and the time
// spent in the status requests comes on top.
constexpr auto kPreloadWait = 600s;
// Serves as a marker as well as a message: `_preload_threaded` clears the status line only if it
// still equals this text.
const QString kLoadingModel = QStringLiteral("Loading model\u2026");

auto logger() {
    static auto l = log::get_logger("brightwick.gui.sending");
    return l;
}

// The static is initialised once even if several extraction threads get here together, as the
// language guarantees for local statics.
auto documents_logger() {
    static auto l = log::get_logger("brightwick.gui.documents");
    return l;
}

// The poll of the reply's pieces while a reply is under way.
constexpr auto kPollInterval = 50ms;
constexpr auto kExtractLimit = 30s;
constexpr std::size_t kAttachedChars = 2000;

// Composed on the first call and reused afterwards. The `#` selectors work by object name, so a
// name changed in `build()` has to change here too.
const QString& screen_sheet() {
    static const QString sheet = theme::sheet(QStringLiteral(R"(
QPushButton#clearChat {
    background-color: @dangerButton; color: @alert; border-radius: 6px; min-height: 28px; max-height: 28px; padding: 0px;
}
QPushButton#clearChat:hover { background-color: @dangerButtonHover; }
QPushButton#attach {
    background-color: @quietButton; border-radius: 6px; min-height: 28px; max-height: 28px; padding: 0px;
}
QPushButton#attach:hover { background-color: @quietButtonHover; }
QPushButton#send { border-radius: 8px; min-height: 36px; max-height: 36px; padding: 0px; }
QScrollArea#chatContainer { background-color: @chatBackground; border-radius: 8px; }
QScrollArea#chatContainer > QWidget > QWidget { background: transparent; }
QTextEdit#userInput { border-radius: 8px; }
QLabel#statusLine { color: @secondaryText; }
)"));
    return sheet;
}

}  // namespace

// The status variable is created here and not in `build()`, so `status()` and `show_status()`
// already work before there is a label to show the text.
ChatScreen::ChatScreen(Conversations& conversations, const SettingsValues& values, const std::string& base_url,
                       bool rag_enabled, std::shared_ptr<UiDispatcher> ui, QObject* parent)
    : QObject(parent),
      _conversations(conversations),
      _values(values),
      _base_url(base_url),
      _rag_enabled(rag_enabled),
      _ui(std::move(ui)),
      _sending(conversations),
      _view(new ChatView(this)) {
    _status_var = new TextVar(QStringLiteral("Ready."), this);
}

// Lays out three rows: the message view, which takes all spare height, then the input row, then
// the status line. The returned widget belongs to `parent`, as usual in Qt.
QWidget* ChatScreen::build(QWidget* parent) {
    auto* right = new QWidget(parent);
    right->setStyleSheet(screen_sheet());
    auto* rgrid = bare_grid(right);
    rgrid->setRowStretch(0, 1);
    rgrid->setColumnStretch(0, 1);
    place(rgrid, _view->build(right), 0, 0, Sticky::NSEW, Margins::y(0, 6));

    auto* input_row = new QWidget(right);
    auto* igrid = bare_grid(input_row);
    igrid->setColumnStretch(0, 1);
    place(rgrid, input_row, 1, 0, Sticky::EW);

    _user_input = new QTextEdit(input_row);
    _user_input->setObjectName(QStringLiteral("userInput"));
    // Pasted formatted text is reduced to plain text, which is all that `_on_send` reads from the
    // box.
    _user_input->setAcceptRichText(false);
    _user_input->setFont(theme::font(theme::Family::SegoeUI, 12));
    _user_input->setWordWrapMode(QTextOption::WordWrap);
    _user_input->setFixedHeight(90);
    place(igrid, _user_input, 0, 0, Sticky::EW, Margins{0, 0, 8, 0});

    auto* buttons = new QWidget(input_row);
    auto* column = new QVBoxLayout(buttons);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _send_btn = named_button(QStringLiteral("Send"), QStringLiteral("send"), theme::font(theme::Family::Default, 13, true), buttons);
    _send_btn->setFixedSize(80, 36);
    stack(column, _send_btn, Margins::y(0, 4));
    _attach_btn = named_button(QStringLiteral("\U0001F4CE Attach"), QStringLiteral("attach"),
                         theme::font(theme::Family::Default, 11), buttons);
    _attach_btn->setFixedSize(80, 28);
    stack(column, _attach_btn, Margins::y(0, 4));
    _clear_btn = named_button(QStringLiteral("\U0001F5D1 Clear"), QStringLiteral("clearChat"),
                        theme::font(theme::Family::Default, 11), buttons);
    _clear_btn->setFixedSize(80, 28);
    stack(column, _clear_btn);
    connect(_clear_btn, &QPushButton::clicked, this, [this] { _on_clear_chat(); });
    // The Send button reads "Stop" while a reply arrives, and stops it.
    connect(_send_btn, &QPushButton::clicked, this, [this] { _sending.streaming() ? _on_stop() : _on_send(); });
    connect(_attach_btn, &QPushButton::clicked, this, [this] { _on_attach(); });
    connect(_view, &ChatView::regenerate_requested, this, [this] { _on_regenerate(); });
    // Enter sends; Shift+Enter keeps the box's own line break (eventFilter).
    _user_input->installEventFilter(this);
    // Files dropped onto the input box are attached, not pasted as their addresses; the box's
    // drops arrive at its viewport.
    _user_input->viewport()->installEventFilter(this);
    place(igrid, buttons, 0, 1, Sticky::None);

    _status_label = new QLabel(right);
    _status_label->setObjectName(QStringLiteral("statusLine"));
    _status_label->setFont(theme::font(theme::Family::Default, 10));
    _status_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    _status_var->bind(_status_label);
    place(rgrid, _status_label, 2, 0, Sticky::EW, Margins{4, 2, 4, 0});
    return right;
}

// Returning true swallows the event, anything else lets the box handle it as usual. Drags are
// watched on the viewport, keys on the box itself, so the two branches test different objects.
bool ChatScreen::eventFilter(QObject* watched, QEvent* event) {
    if (_user_input && watched == _user_input->viewport() &&
        (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove || event->type() == QEvent::Drop)) {
        // The cast holds for all three event types: in Qt the drag-enter event derives from
        // drag-move, and that from the drop event.
        auto* drop = static_cast<QDropEvent*>(event);
        QStringList files;
        // Only existing regular files on this machine count. Dropping a folder, a web link and one
        // local file together attaches just the file.
        if (drop->mimeData()->hasUrls())
            for (const QUrl& url : drop->mimeData()->urls())
                if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile()) files << url.toLocalFile();
        if (files.isEmpty()) return QObject::eventFilter(watched, event);  // text drops as before
        // The enter and move events are accepted too, since Qt delivers a drop only where the drag
        // was accepted. The files are attached at the drop alone, so each is read once.
        drop->acceptProposedAction();
        if (event->type() == QEvent::Drop)
            for (const QString& file : files) _attach_file(file);
        return true;
    }
    if (watched == _user_input && event->type() == QEvent::KeyPress) {
        // Runs for any key, so the model can start loading while the message is still being typed;
        // the interval check in `preload_model` keeps this cheap.
        preload_model();
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) return _on_enter_key(key);
        if (key->key() == Qt::Key_Escape && _sending.streaming()) {
            _on_stop();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// ---- Conversations on screen ----

void ChatScreen::new_chat() {
    const auto now = std::chrono::system_clock::now();
    // Comes before the switch to a new session: it saves the current one, which must still be the
    // conversation the pending message was sent in. `open_session` keeps the same order.
    _drop_reply_in_flight(true);
    _conversations.start_new(now);
    _view->clear();
    _status_var->set(QStringLiteral("Ready."));
    Q_EMIT conversations_changed();
    _focus_input();
}

void ChatScreen::open_session(std::shared_ptr<Session> session) {
    if (!session) return;
    _drop_reply_in_flight(true);
    _conversations.open(session);
    _view->show_conversation(_conversations.history());
    Q_EMIT conversations_changed();
    _status_var->set(QStringLiteral("Loaded: ") + QString::fromStdString(session->title_or_chat()));
    _focus_input();
}

void ChatScreen::_focus_input() {
    // Whatever was clicked to get here (New Chat, a history row, Regenerate, which is gone now)
    // hands the keyboard back to the message box, so what the user types next is not lost.
    if (_user_input) _user_input->setFocus(Qt::OtherFocusReason);
}

// True also when there is no session, as nothing was lost. Callers that finish a reply write
// "Ready." only on true, so an error message stays readable. The change signal goes out after a
// failed save as well.
bool ChatScreen::save_current_session() {
    if (!_conversations.current_session()) return true;
    const std::optional<std::string> error = _conversations.save();
    if (error) _status_var->set(QStringLiteral("Could not save this chat: ") + QString::fromUtf8(error->c_str()));
    Q_EMIT conversations_changed();
    return !error;
}

void ChatScreen::_on_clear_chat() { new_chat(); }

void ChatScreen::discard_reply() { _drop_reply_in_flight(false); }

void ChatScreen::cancel_reply_request() { _sending.cancel_request(); }

// Searches from the newest message back, so a question still waiting for its answer is passed
// over: with user, assistant, user it copies the second. The text is copied as displayed, for
// example with × for `\times`. Without any assistant message, clipboard and status line stay as
// they are.
void ChatScreen::copy_last_reply() {
    const auto& history = _conversations.history();
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (it->role == "assistant") {
            _view->copy_text(QString::fromStdString(clean_content(it->content)));
            _status_var->set(QStringLiteral("Copied the last reply."));
            return;
        }
    }
}

void ChatScreen::show_status(const QString& text) { _status_var->set(text); }

// At most one attempt starts per interval, whether or not the last one succeeded: after a key at 0
// s, one at 29 s is ignored and one at 30 s starts another. The status text is read here because
// the worker may not touch `_status_var` itself.
void ChatScreen::preload_model() {
    const auto now = std::chrono::steady_clock::now();
    if (_last_preload && now - *_last_preload < kPreloadInterval) return;
    _last_preload = now;
    std::thread(&ChatScreen::_preload_threaded, _base_url, _ui, this, _status_var->get()).detach();
}

// Runs on a worker thread. `self` is used only inside the posted functions, which run on the UI
// thread.
void ChatScreen::_preload_threaded(std::string base_url, std::shared_ptr<UiDispatcher> ui, ChatScreen* self,
                                   QString status_before) {
    // Whether the service has its model in memory; nothing when it does not answer as expected.
    auto model_loaded = [&base_url]() -> std::optional<bool> {
        const http::Response r = http::get(base_url, "/api/status", kPreloadRequestLimit);
        if (!r.answered() || r.status != 200) return std::nullopt;
        // With exceptions turned off, malformed JSON yields a discarded value that is not an
        // object, so it ends as "no answer". A throw here would leave the detached thread and end
        // the program.
        const auto answer = nlohmann::json::parse(r.body, nullptr, false);
        if (!answer.is_object() || !answer.contains("model_loaded") || !answer["model_loaded"].is_boolean())
            return std::nullopt;
        return answer["model_loaded"].get<bool>();
    };
    // Three outcomes are possible, and only a definite "not loaded" goes on. An empty optional
    // differs from `false`, so a service that does not answer ends the attempt just as a loaded
    // model does.
    if (model_loaded() != std::optional<bool>(false)) return;
    const http::Response r = http::post_json(base_url, "/api/model/load", "", kPreloadRequestLimit);
    if (!r.answered() || r.status != 200 || r.body.find("\"loading\"") == std::string::npos) return;
    // Said only where the status line still shows what it showed at the keystroke: anything said
    // since (a reply under way, an attachment read) is newer and stays.
    ui->post([self, status_before] {
        if (self->_status_var->get() == status_before) self->_status_var->set(kLoadingModel);
    });
    // The load ends in a loaded model, or in a failure the service logs; the line says so no longer
    // than the longest load takes.
    for (auto waited = std::chrono::milliseconds(0); waited < kPreloadWait; waited += kPreloadPoll) {
        std::this_thread::sleep_for(kPreloadPoll);
        // Stops on a loaded model and equally on a missing or unexpected answer, so the message
        // does not linger when the service goes away.
        if (model_loaded() != std::optional<bool>(false)) break;
    }
    ui->post([self] {
        if (self->_status_var->get() == kLoadingModel) self->_status_var->set(QStringLiteral("Ready."));
    });
}

QString ChatScreen::status() const { return _status_var->get(); }

// ---- Sending ----

bool ChatScreen::_on_enter_key(QKeyEvent* event) {
    // Shift+Enter is left to the box, which inserts the line break. Plain Enter is swallowed even
    // if there turns out to be nothing to send, so it adds no empty line.
    if (event->modifiers() & Qt::ShiftModifier) return false;
    _on_send();
    return true;
}

void ChatScreen::_on_send() {
    // The box is cleared only after this check, so text that cannot be sent now stays there for
    // the user.
    const std::optional<std::string> user_text = _sending.sendable(_user_input->toPlainText().toStdString());
    if (!user_text) return;
    _user_input->clear();
    _view->add_message("user", *user_text);
    _start_reply(_sending.begin(*user_text, _send_inputs()));
}

void ChatScreen::_on_regenerate() {
    // Asked first because it may refuse; the old replies leave the view only once a snapshot
    // exists.
    std::optional<SendSnapshot> snapshot = _sending.begin_regenerate(_send_inputs());
    if (!snapshot) return;
    _view->remove_last_replies();
    _start_reply(std::move(*snapshot));
    _focus_input();
}

// Reads the settings fields anew for each reply, so an edit applies from the next message on. The
// numbers are passed on as typed.
SendInputs ChatScreen::_send_inputs() const {
    return {_values.custom_instructions().get().toStdString(), _values.temperature().get().toStdString(),
            _values.max_tokens().get().toStdString(), _rag_enabled, _base_url};
}

void ChatScreen::_start_reply(SendSnapshot snapshot) {
    _status_var->set(QStringLiteral("Generating\u2026"));
    _send_btn->setText(QStringLiteral("Stop"));
    _send_btn->setToolTip(QStringLiteral("Stop the reply (Esc)"));
    _view->create_stream_bubble();
    _sending.start_worker(std::move(snapshot));
    // Keeps a single chain of polls. If a reply is dropped and another message sent within 50 ms,
    // the earlier timer is still pending and serves the new reply; a second one would double the
    // polling.
    if (!_poll_scheduled) {
        _poll_scheduled = true;
        _ui->post_after(kPollInterval, [this] { _flush_tokens(); });
    }
}

// Takes everything queued so far, then either finishes the reply or redraws once and schedules the
// next poll.
void ChatScreen::_flush_tokens() {
    _poll_scheduled = false;
    // The live bubble is redrawn once per poll with all that arrived meanwhile: redrawing it for
    // every piece lays the whole reply out again each time, which a fast model turns into a busy
    // window that no longer answers the keyboard (Esc among others).
    bool grown = false;
    bool thought = false;
    // The loop only notes which kind of piece came; the text is read back from `_sending`
    // afterwards. Three reasoning pieces and five answer pieces in one batch thus cost one redraw
    // of each part.
    while (const std::optional<TokenItem> item = _sending.next()) {
        if (item->sources) continue;  // kept by the sending logic for the end of the reply
        if (!item->end_of_reply) {
            (item->reasoning ? thought : grown) = true;
            continue;
        }
        bool saved = true;
        // The drawn reply's reasoning stays open when it was open in the live bubble; an answer that
        // began in this last batch folds it first, as it would have at the next poll.
        if (_sending.thinking_seconds()) _view->fold_stream_reasoning(_sending.thinking_seconds());
        // Has to be read before the live bubble is removed, as the state belongs to that bubble.
        const bool reasoning_open = _view->stream_reasoning_open();
        if (_view->remove_stream_bubble()) {
            llm::Message shown{"assistant", _sending.take_stream_buffer(), _sending.stream_sources()};
            shown.reasoning = _sending.stream_reasoning();
            shown.reasoning_seconds = _sending.thinking_seconds();
            // A drawing error is logged and goes no further; otherwise it would skip the save and
            // `finish()`, and the button would keep reading "Stop".
            try {
                _view->add_message(shown, reasoning_open);
            } catch (const std::exception& e) {
                logger()->error("Drawing the reply failed: {}", e.what());
            }
            saved = save_current_session();
        }
        // A failed save keeps its message in the status line; sending goes on regardless.
        if (saved) _status_var->set(QStringLiteral("Ready."));
        _sending.finish();
        _show_send_button();
        // Leaves without scheduling a poll; `_start_reply` begins a new chain with the next
        // message.
        return;
    }
    if (thought) {
        _view->update_stream_reasoning(_sending.stream_reasoning());
        // Once answer text exists, late reasoning no longer changes the status line, which keeps
        // its character count.
        if (_sending.stream_buffer().empty()) _status_var->set(QStringLiteral("Thinking\u2026"));
    }
    if (_sending.thinking_seconds()) _view->fold_stream_reasoning(_sending.thinking_seconds());
    if (grown) {
        const std::string& shown = _sending.stream_buffer();
        _status_var->set(QStringLiteral("Generating\u2026 %1 chars").arg(text::length(shown)));
        _view->update_stream_bubble(shown);
    }
    // After a stop or a drop this is false, and the chain of polls ends here by itself.
    if (_sending.streaming()) {
        _poll_scheduled = true;
        _ui->post_after(kPollInterval, [this] { _flush_tokens(); });
    }
}

void ChatScreen::_drop_reply_in_flight(bool keep_sent_message) {
    // Lets callers drop unconditionally: with no reply under way, nothing is saved and the button
    // is left alone.
    if (!_sending.streaming()) return;
    if (keep_sent_message) save_current_session();
    _sending.drop();
    // The live bubble goes with the chat view, emptied by the caller.
    _show_send_button();
}

void ChatScreen::_on_stop() {
    const bool reasoning_open = _view->stream_reasoning_open();
    // Empty when there is nothing to stop. If the reply is stopped before its first piece, the
    // bubble is still removed, as that is the first operand of the condition below; no message is
    // drawn, but the chat is saved.
    const std::optional<llm::Message> reply = _sending.stop();
    if (!reply) return;
    // What arrived so far is the reply: drawn as a finished one and saved. The request is
    // cancelled, so the service lets go of the model within a few tokens.
    if (_view->remove_stream_bubble() && (!reply->content.empty() || !reply->reasoning.empty())) {
        try {
            _view->add_message(*reply, reasoning_open);
        } catch (const std::exception& e) {
            logger()->error("Drawing the reply failed: {}", e.what());
        }
    }
    // The result is ignored on purpose: the text is already in `reply`, and the call serves to
    // empty the buffer.
    _sending.take_stream_buffer();
    if (save_current_session()) _status_var->set(QStringLiteral("Ready."));
    _show_send_button();
}

// Undoes the label and tooltip set by `_start_reply`. A click is decided by
// `_sending.streaming()`, not by the label, so callers end the streaming first to keep the two in
// step.
void ChatScreen::_show_send_button() {
    _send_btn->setText(QStringLiteral("Send"));
    _send_btn->setToolTip(QString());
    _send_btn->setEnabled(true);
}

// ---- Attachments ----

void ChatScreen::_on_attach() {
    const QString path = _choose_file(QStringLiteral("Select file"),
                                      supported_files_filter());
    if (path.isEmpty()) return;
    _attach_file(path);
}

// Shared by the Attach button and drops. Each file gets its own thread, so of three dropped files
// the status line shows the last path, and their texts arrive in the order the service answers.
void ChatScreen::_attach_file(const QString& path) {
    _status_var->set(QStringLiteral("Extracting: %1 \u2026").arg(path));
    std::thread(&ChatScreen::_extract_threaded, path.toStdString(), _base_url, _ui, this).detach();
}

void ChatScreen::_extract_threaded(std::string path, std::string base_url, std::shared_ptr<UiDispatcher> ui,
                                   ChatScreen* self) {
    // Nothing may escape a detached thread, so every standard exception, including the one thrown
    // just below, becomes a log entry and a message box on the UI thread.
    try {
        const auto answer = upload(path, base_url, "/api/attachments/extract", kExtractLimit);
        if (!answer.is_object()) throw std::runtime_error("The service's answer is not a JSON object");
        // The members are pulled out here and captured by value, since `answer` is gone by the
        // time the posted function runs.
        ui->post([self, text = text_member(answer, "text"), message = text_member(answer, "message")] {
            self->_on_extract_done(text, message);
        });
    } catch (const std::exception& e) {
        documents_logger()->error("Extraction of {} failed: {}", path, e.what());
        ui->post([self, message = QString::fromUtf8(e.what())] {
            QMessageBox::critical(self->_user_input->window(), QStringLiteral("Extraction Error"), message);
        });
    }
}

void ChatScreen::_on_extract_done(const std::string& text, const std::string& message) {
    // Set before the check for empty text, so the service's message is shown even when the file
    // yielded nothing to insert.
    _status_var->set(QStringLiteral("Extraction: ") + QString::fromStdString(message));
    if (text.empty()) return;
    // A separate cursor appends at the end of the draft wherever the user's caret stands.
    // "Summarise this" becomes that line, then the `[File content:]` line, then the shortened
    // text; nothing is sent until the user does so.
    QTextCursor cursor(_user_input->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QStringLiteral("\n[File content:]\n") + QString::fromStdString(text::truncate(text, kAttachedChars)));
}

}  // namespace brightwick::gui
