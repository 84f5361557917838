// BrightwickApp: the desktop client's main window. It starts the local HTTP service on a thread of
// its own, shows in its title bar whether that service answers, and hosts the tabs (chat,
// settings, knowledge base) that the other parts of the client fill. It talks to the service only
// over HTTP at `_base_url`.
//
// UI thread only, except where a member says otherwise. The window owns every widget and all
// client-side state; workers it starts receive copies of what they need and hand results back
// through `_ui` (dropped once the window is gone) or `_token_queue`.
#pragma once

#include "brightwick/config/settings.h"
#include "brightwick/gui/send_logic.h"
#include "brightwick/gui/text_var.h"
#include "brightwick/gui/thread_safe_queue.h"
#include "brightwick/llm/message.h"

#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class QCloseEvent;
class QKeyEvent;
class QPlainTextEdit;
class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QTabWidget;
class QTextEdit;

namespace brightwick::server {
class Service;
}

namespace brightwick::gui {

class UiDispatcher;
struct Session;  // the conversation store's session record (session_store.h)

// One item from a generation worker: a piece of the reply, or the end-of-reply marker carrying the
// whole reply as received.
struct TokenItem {
    bool end_of_reply = false;
    std::string text;
    // Which sent message the item belongs to; items of a dropped reply are discarded.
    std::uint64_t generation = 0;
};

// The running service as the window sees it: published by the service thread, read by the close
// handler. Thread-safe (all access under `mutex`).
struct ServerHandle {
    std::mutex mutex;
    std::shared_ptr<server::Service> service;  // null until the service thread has created it
    bool window_closed = false;                // set by the close handler; the service then never starts
};

class BrightwickApp : public QWidget {
    Q_OBJECT

public:
    // The process-wide settings.
    BrightwickApp();
    // Given settings (tests run the window on a free port or with other switches).
    explicit BrightwickApp(config::Settings settings);
    ~BrightwickApp() override;

    // Tab titles, in the order the tab view shows them.
    static const QString kChatTab;
    static const QString kSettingsTab;
    static const QString kRagTab;

    // Window state, in the order the constructor sets it up. The later parts of the client (chat
    // view, sending, history, settings and knowledge-base tabs) read and write these fields.
    config::Settings settings;
    QTextEdit* _stream_tb = nullptr;
    std::optional<std::thread::id> _server_thread;
    std::string _base_url;
    // The hand-over point between generation workers and the UI thread. Thread-safe.
    std::shared_ptr<ThreadSafeQueue<TokenItem>> _token_queue;
    bool _streaming = false;
    std::vector<llm::Message> _history;
    std::string _stream_buffer;
    std::shared_ptr<Session> _current_session;
    bool _model_ok = false;
    TextVar* _system_var = nullptr;
    TextVar* _temp_var = nullptr;
    TextVar* _max_tok_var = nullptr;
    TextVar* _server_status_var = nullptr;
    QTabWidget* _tabs = nullptr;
    // Written by the service thread, read by the close handler. Thread-safe.
    std::shared_ptr<ServerHandle> _http_server;

    // The title bar's widgets.
    QWidget* _title_bar = nullptr;
    QLabel* _brand_label = nullptr;     // the brand web address
    QLabel* _brand_image = nullptr;     // its icon, left of it; null when the icon is not usable
    QLabel* _status_indicator = nullptr;

    // Hands worker results to this window's UI thread; dropped once the window is gone.
    std::shared_ptr<UiDispatcher> _ui;

    // The chat tab (chat_view.cpp). `_history_list` and `_chat_container` are scroll areas; the
    // sidebar rows live in `_history_rows`, the bubbles in the grid of `_chat_rows`.
    QWidget* _sidebar = nullptr;
    QPushButton* _new_chat_btn = nullptr;
    QScrollArea* _history_list = nullptr;
    QWidget* _history_rows = nullptr;
    QPushButton* _clear_all_btn = nullptr;
    QScrollArea* _chat_container = nullptr;
    QWidget* _chat_rows = nullptr;
    int _chat_row = 0;
    // Bumped whenever the chat view is emptied: older messages of a long conversation still being
    // drawn from the event loop belong to an earlier view and are dropped.
    std::uint64_t _view_generation = 0;
    QTextEdit* _user_input = nullptr;
    QPushButton* _send_btn = nullptr;
    QPushButton* _attach_btn = nullptr;
    QPushButton* _clear_btn = nullptr;
    TextVar* _status_var = nullptr;
    QLabel* _status_label = nullptr;

    // Chat view and message rendering (chat_view.cpp).
    static std::string _clean_content(std::string_view text);
    void _add_chat_message(const std::string& role, const std::string& content);
    // Draws a message as the bubble in grid row `row` (rows above the newest may be filled later)
    // and returns it; shown at once unless `show` is false.
    QWidget* _draw_message(int row, const std::string& role, const std::string& content, bool show = true);
    // Builds the bubbles of `messages[0, count)`, hidden, a slice per turn of the event loop, and
    // shows them all together after the last slice, keeping what the user sees in place.
    void _draw_older_messages(std::shared_ptr<const std::vector<llm::Message>> messages, int count,
                              std::uint64_t view);
    std::vector<QWidget*> _older_bubbles;  // built but not shown yet; owned by `_chat_rows`
    int _calc_height(std::string_view text, int line_height = 20, int padding = 16) const;
    void _copy_text(const QString& text);
    void _on_clear_chat();
    // Removes every bubble of the chat view and sets `_chat_row` to 0.
    void _clear_chat_view();
    void _scroll_chat_to_bottom();

    // Conversations (conversations.cpp).
    void _new_chat();
    void _load_session(std::shared_ptr<Session> session);
    // False when the file could not be written; the status line then says so.
    bool _save_current_session();
    void _clear_all_history();

    // History sidebar (history_sidebar.cpp).
    void _refresh_history_sidebar();
    void _show_thread_menu(std::shared_ptr<Session> sess, QWidget* anchor_widget);
    void _rename_thread(std::shared_ptr<Session> sess);
    void _delete_thread(std::shared_ptr<Session> sess);

    // Sending and streaming replies (sending.cpp).
    // True when the key's default action (a line break) is to be suppressed.
    bool _on_enter_key(QKeyEvent* event);
    void _on_send();
    // The generation worker's body: works only on its snapshot and hands everything back through
    // `queue`, tagged with `generation`: the pieces in order, then one end-of-reply marker. Stops
    // reading a streamed reply once `cancel` is raised. Any thread.
    static void _generate_threaded(SendSnapshot snapshot, std::shared_ptr<ThreadSafeQueue<TokenItem>> queue,
                                   std::uint64_t generation, std::shared_ptr<std::atomic<bool>> cancel);
    void _flush_tokens();
    void _create_stream_bubble();
    void _update_stream_bubble(const std::string& text);
    // A new conversation, another one opened, or the current one deleted or cleared while a reply
    // is under way: the reply is dropped (its request cancelled when it is streamed), its live
    // bubble goes with the chat view, and sending is possible again at once. Nothing of it reaches
    // any conversation. With `keep_sent_message` the conversation is saved first, so the message
    // that was sent is not lost; a conversation about to be deleted passes false.
    void _drop_reply_in_flight(bool keep_sent_message);

    // The live bubble while a reply is under way.
    QWidget* _stream_bubble = nullptr;
    // The sent message whose reply is awaited (0 before the first); later queue items only count.
    std::uint64_t _generation = 0;
    std::shared_ptr<std::atomic<bool>> _reply_cancel;
    bool _poll_scheduled = false;

    // The Settings tab (settings_tab.cpp).
    TextVar* _ctx_var = nullptr;
    TextVar* _host_var = nullptr;
    TextVar* _port_var = nullptr;
    QTextEdit* _system_textbox = nullptr;
    QPushButton* _restart_btn = nullptr;
    QPushButton* _unload_btn = nullptr;
    void _restart_server();
    void _unload_model();

    // Attachments and the knowledge-base tab (rag_tab.cpp).
    TextVar* _rag_status_var = nullptr;
    QLabel* _rag_status_label = nullptr;
    QPlainTextEdit* _rag_log = nullptr;
    QPushButton* _rag_ingest_btn = nullptr;
    QPushButton* _rag_clear_btn = nullptr;
    // Asks for a file to open: (title, filter) -> the chosen path, empty when cancelled. A file
    // dialog; tests put their own answer here.
    std::function<QString(const QString&, const QString&)> _choose_file;
    void _on_attach();
    // Worker bodies: they read the file and call the service, touch no widget, and hand the result
    // to the window through `ui` (dropped once the window is gone). Any thread.
    static void _extract_threaded(std::string path, std::string base_url, std::shared_ptr<UiDispatcher> ui,
                                  BrightwickApp* self);
    static void _rag_ingest_threaded(std::string path, std::string base_url, std::shared_ptr<UiDispatcher> ui,
                                     BrightwickApp* self);
    void _on_extract_done(const std::string& text, const std::string& message);
    void _on_rag_ingest();
    void _on_rag_clear();
    void _rag_refresh_stats();
    void _rag_log_append(const QString& text);

    bool _check_model();
    void _build_ui();
    void _build_chat_tab(QWidget* tab);
    void _build_settings_tab(QWidget* tab);
    void _build_rag_tab(QWidget* tab);
    void _start_server();
    // Body of the service thread: needs nothing of the window but the settings and the handle,
    // so it runs safely after the window is gone.
    static void _run_server(config::Settings settings, std::shared_ptr<ServerHandle> handle);
    void _poll_server_health();
    void _show_model_error();
    void _on_close();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _on_health_answer(bool running);
    void _stop_server();
};

// The brand web address shown in the title bar.
inline constexpr const char* kBrandAddress = "quillon.app";

// `value` as the shortest decimal text that reads back as the same number ("0.7").
std::string shortest_decimal(double value);

}  // namespace brightwick::gui
