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
#include "brightwick/gui/text_var.h"
#include "brightwick/gui/thread_safe_queue.h"
#include "brightwick/llm/message.h"

#include <QWidget>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QCloseEvent;
class QGridLayout;
class QLabel;
class QTabWidget;
class QTextEdit;

namespace brightwick::server {
class Service;
}

namespace brightwick::gui {

class UiDispatcher;
struct Session;  // the conversation store's session record

// One item from a generation worker: a piece of the reply, or the end-of-reply marker carrying the
// whole reply as received.
struct TokenItem {
    bool end_of_reply = false;
    std::string text;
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

private:
    void _on_health_answer(bool running);
    void _stop_server();
};

// The brand web address shown in the title bar.
inline constexpr const char* kBrandAddress = "quillon.app";

// `value` as the shortest decimal text that reads back as the same number ("0.7").
std::string shortest_decimal(double value);

}  // namespace brightwick::gui
