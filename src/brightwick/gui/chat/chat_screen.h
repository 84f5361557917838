// The chat screen: the chat view, the input box with Send, Attach and Clear, and the status line;
// sending a message and showing its reply as it arrives; attaching a file's text; and showing the
// conversation on screen (a new one, an opened one) and saving it. The rules live in SendLogic
// and Conversations; this class is their view. UI thread only.
#pragma once

#include "brightwick/gui/chat/chat_view.h"
#include "brightwick/gui/chat/sending.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QKeyEvent;
class QLabel;
class QPushButton;
class QTextEdit;
class QWidget;

namespace brightwick::gui {

class Conversations;
class SettingsValues;
class TextVar;
class UiDispatcher;
struct Session;

class ChatScreen : public QObject {
    Q_OBJECT

public:
    // `conversations`, `values` and `base_url` (the service's address, read at each request)
    // outlive the screen; `ui` is the window's dispatcher.
    ChatScreen(Conversations& conversations, const SettingsValues& values, const std::string& base_url, bool rag_enabled,
               std::shared_ptr<UiDispatcher> ui, QObject* parent);

    // Builds the screen into `parent` (the chat tab's right-hand column) and returns its root.
    // Its widgets: the input box "userInput", the buttons "send", "attach" and "clearChat", and
    // the status line "statusLine".
    QWidget* build(QWidget* parent);

    // Asks for a file to open: (title, filter) -> the chosen path, empty when cancelled. A file
    // dialog, set by the window; tests put their own answer here.
    void set_file_chooser(std::function<QString(const QString&, const QString&)> choose_file) {
        _choose_file = std::move(choose_file);
    }

    // Conversations on screen.
    // Starts a new conversation and shows it, empty; the message box takes the focus.
    void new_chat();
    // Shows the stored conversation `session` and makes it the one on screen; the message box
    // takes the focus.
    void open_session(std::shared_ptr<Session> session);
    // Writes the conversation on screen. False when the file could not be written; the status
    // line then says so.
    bool save_current_session();
    // Drops the reply under way, if any, without saving anything: the conversation on screen is
    // about to be deleted.
    void discard_reply();
    // The window is going: the request of a streamed reply still arriving stops, releasing the
    // model. Nothing else changes.
    void cancel_reply_request();
    // Copies the newest reply as "Copy all" copies it (the cleaned text, fences included) and
    // says so in the status line; nothing without a reply.
    void copy_last_reply();

    // Asks the service to load the model now when it has none loaded, so the next reply need not
    // wait for the load: at most once in 30 s (the first keystroke in the input box asks, and the
    // window after the first launch). While it loads, the status line says "Loading model…";
    // a message sent meanwhile waits for the load as before.
    void preload_model();

    // The status line.
    void show_status(const QString& text);
    QString status() const;

    SendLogic& sending() { return _sending; }
    ChatView& view() { return *_view; }

Q_SIGNALS:
    // After every change of the stored conversations (a save, a new conversation, one opened),
    // so the history sidebar can show them.
    void conversations_changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _on_clear_chat();

    // Sending and streaming replies.
    // True when the key's default action (a line break) is to be suppressed.
    bool _on_enter_key(QKeyEvent* event);
    void _on_send();
    // "↻ Regenerate" under the last reply: that reply (an empty or failed one too) leaves the view
    // and the history, and the last user message is sent again with the same history; the new
    // reply takes the old one's place and is saved over it. Nothing while a reply is under way.
    void _on_regenerate();
    // Gives the message box the keyboard focus.
    void _focus_input();
    void _flush_tokens();
    // Stop (the button while a reply arrives, or Esc): the reply ends where it is, and what
    // arrived is drawn and saved as the reply.
    void _on_stop();
    // A new conversation, another one opened, or the current one deleted or cleared while a reply
    // is under way: the reply is dropped (its request cancelled when it is streamed), its live
    // bubble goes with the chat view, and sending is possible again at once. Nothing of it reaches
    // any conversation. With `keep_sent_message` the conversation is saved first, so the message
    // that was sent is not lost; a conversation about to be deleted passes false.
    void _drop_reply_in_flight(bool keep_sent_message);

    // Attachments: the file's text goes into the input box.
    void _on_attach();
    // Attaches the file at `path` as "📎 Attach" does; files dropped onto the input box come here.
    void _attach_file(const QString& path);
    // The worker's body: reads the file, calls the service, touches no widget, and hands the
    // result to the screen through `ui` (dropped once the window is gone). Any thread.
    static void _extract_threaded(std::string path, std::string base_url, std::shared_ptr<UiDispatcher> ui,
                                  ChatScreen* self);
    void _on_extract_done(const std::string& text, const std::string& message);

    // The preload's worker: asks the service's status, starts the load when no model is loaded, and
    // waits for it, handing the status line's texts to the screen through `ui`. Any thread.
    // `status_before` is the status line's text when it was asked for.
    static void _preload_threaded(std::string base_url, std::shared_ptr<UiDispatcher> ui, ChatScreen* self,
                                  QString status_before);

    // The values of the Settings tab and the window that a message is sent with, as of now.
    SendInputs _send_inputs() const;
    // Shows the reply under way (live bubble, Stop, status line) and starts its worker and poll.
    void _start_reply(SendSnapshot snapshot);
    void _show_send_button();

    Conversations& _conversations;
    const SettingsValues& _values;
    const std::string& _base_url;
    const bool _rag_enabled;
    std::shared_ptr<UiDispatcher> _ui;
    SendLogic _sending;
    ChatView* _view;  // a child of this object
    bool _poll_scheduled = false;
    std::function<QString(const QString&, const QString&)> _choose_file;
    std::optional<std::chrono::steady_clock::time_point> _last_preload;

    TextVar* _status_var = nullptr;
    QTextEdit* _user_input = nullptr;
    QPushButton* _send_btn = nullptr;
    QPushButton* _attach_btn = nullptr;
    QPushButton* _clear_btn = nullptr;
    QLabel* _status_label = nullptr;
};

}  // namespace brightwick::gui
