// The window's local service, without widgets: started on a thread of its own when the window
// opens, its health polled until it answers (the title bar's indicator text), and stopped when the
// window closes. The window talks to it only over HTTP at base_url(). UI thread only, except
// where a member says otherwise.
#pragma once

#include "brightwick/config/settings.h"
#include "brightwick/llm/hooks.h"

#include <QObject>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace brightwick::server {
class Service;
}

namespace brightwick::gui {

namespace http {
struct Response;
}

class TextVar;
class UiDispatcher;

// The running service as the window sees it: published by the service thread, read by the close
// handler. Thread-safe (all access under `mutex`).
struct ServerHandle {
    std::mutex mutex;
    std::shared_ptr<server::Service> service;  // null until the service thread has created it
    bool window_closed = false;                // set by the close handler; the service then never starts
};

class ServiceControl : public QObject {
    Q_OBJECT

public:
    // `ui` is the window's dispatcher; the health polls come back through it.
    // `model_hooks`: what the service's models are loaded with (see BrightwickApp).
    ServiceControl(config::Settings settings, std::shared_ptr<UiDispatcher> ui, QObject* parent,
                   std::shared_ptr<const llm::engine::Hooks> model_hooks = nullptr);
    // A window destroyed without a close request (a failed start, a test) lets go of its service too.
    ~ServiceControl() override;

    const config::Settings& settings() const { return _settings; }

    // The service's address, "http://host:port"; the screens hold this reference and read it at
    // each request. Empty once the window's own service has failed to run (its port held by
    // another program): the window's requests then reach no one.
    const std::string& base_url() const { return _base_url; }
    // Points every later request of the window at `base_url` (tests use a scripted service).
    void set_base_url(std::string base_url) { _base_url = std::move(base_url); }

    // The indicator's text: "● Starting…", "● Server: Starting…", "● Server: Running".
    QString status_text() const;

    // Starts the service thread and, 2 s later, the health polls.
    void start();
    // Stops the service, or keeps it from ever starting when its thread has not published it yet.
    void stop();

Q_SIGNALS:
    // The indicator's text changed.
    void status_changed(const QString& text);
    // The service answered its health check: it takes requests from now on.
    void running();

private:
    // Body of the service thread: needs nothing of the window but the settings and the handle, so
    // it runs safely after the window is gone.
    // When the service fails to run, `self` hears of it through `ui` (which drops it once the
    // window is gone).
    static void _run_server(config::Settings settings, std::shared_ptr<const llm::engine::Hooks> model_hooks,
                            std::shared_ptr<ServerHandle> handle, std::shared_ptr<UiDispatcher> ui,
                            ServiceControl* self);
    // The service could not be built or could not listen: the window's requests reach no one.
    void _on_service_failed();
    // One health request on a short-lived worker; the answer comes back to the UI thread.
    void _poll_server_health();
    // The indicator follows the answer; without one the next poll comes 1.5 s later.
    void _on_health_answer(bool running);
    // Whether a health answer comes from the service of `handle` (its instance token), not from
    // another program on the same port. Any thread.
    static bool is_own_service(const http::Response& answer, ServerHandle& handle);

    const config::Settings _settings;
    const std::shared_ptr<const llm::engine::Hooks> _model_hooks;
    std::shared_ptr<UiDispatcher> _ui;
    std::string _base_url;
    TextVar* _server_status_var = nullptr;
    std::optional<std::thread::id> _server_thread;
    // Written by the service thread, read by the close handler. Thread-safe.
    std::shared_ptr<ServerHandle> _http_server = std::make_shared<ServerHandle>();
};

}  // namespace brightwick::gui
