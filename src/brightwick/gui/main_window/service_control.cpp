#include "brightwick/gui/main_window/service_control.h"

#include "brightwick/gui/common/text_var.h"
#include "brightwick/gui/common/ui_dispatch.h"
#include "brightwick/gui/service_client/http_client.h"
#include "brightwick/server/service.h"

namespace brightwick::gui {
namespace {

using namespace std::chrono_literals;

const QString kStatusStarting = QStringLiteral("\u25CF Starting\u2026");
const QString kStatusServerStarting = QStringLiteral("\u25CF Server: Starting\u2026");
const QString kStatusServerRunning = QStringLiteral("\u25CF Server: Running");


constexpr auto kFirstPollDelay = 2000ms;
constexpr auto kNextPollDelay = 1500ms;
constexpr auto kHealthLimit = 2000ms;

}  // namespace

ServiceControl::ServiceControl(config::Settings settings, std::shared_ptr<UiDispatcher> ui, QObject* parent,
                               std::shared_ptr<const llm::engine::Hooks> model_hooks)
    : QObject(parent), _settings(std::move(settings)), _model_hooks(std::move(model_hooks)), _ui(std::move(ui)) {
    _base_url = "http://" + _settings.host + ":" + std::to_string(_settings.port);
    _server_status_var = new TextVar(kStatusStarting, this);
    connect(_server_status_var, &TextVar::changed, this, &ServiceControl::status_changed);
}

ServiceControl::~ServiceControl() { stop(); }

QString ServiceControl::status_text() const { return _server_status_var->get(); }

void ServiceControl::start() {
    std::thread thread(&ServiceControl::_run_server, _settings, _model_hooks, _http_server, _ui, this);
    _server_thread = thread.get_id();
    // A background thread: the process does not wait for it, and nothing joins it.
    thread.detach();
    _ui->post_after(kFirstPollDelay, [this] { _poll_server_health(); });
}

void ServiceControl::_run_server(config::Settings settings, std::shared_ptr<const llm::engine::Hooks> model_hooks,
                                 std::shared_ptr<ServerHandle> handle, std::shared_ptr<UiDispatcher> ui,
                                 ServiceControl* self) {
    llm::LLMManagerOptions manager_options;
    manager_options.model.hooks = std::move(model_hooks);
    auto service = std::make_shared<server::Service>(std::move(settings), std::move(manager_options));
    {
        std::lock_guard lock(handle->mutex);
        // The window closed before the service existed: nobody could ever stop it, so it never starts.
        if (handle->window_closed) return;
        handle->service = service;
    }
    // A service that could not be built or could not listen (another program holds the port) ends
    // here; the window's requests must then reach no one rather than that other program.
    if (!service->run() && !service->stop_requested()) ui->post([self] { self->_on_service_failed(); });
}

// The window's requests go nowhere from now on (an empty address, which the HTTP client refuses at
// once) instead of reaching whatever else holds the service's port.
void ServiceControl::_on_service_failed() { _base_url.clear(); }

void ServiceControl::_poll_server_health() {
    // The request runs on a short-lived worker so a slow answer never freezes the window; the
    // answer comes back to the UI thread, or is dropped when the window has gone meanwhile.
    std::thread([ui = _ui, base_url = _base_url, handle = _http_server, self = this] {
        const http::Response answer = http::get(base_url, "/api/health", kHealthLimit);
        const bool running = answer.status == 200 && is_own_service(answer, *handle);
        ui->post([self, running] { self->_on_health_answer(running); });
    }).detach();
}

bool ServiceControl::is_own_service(const http::Response& answer, ServerHandle& handle) {
    std::lock_guard lock(handle.mutex);
    // Before the service thread has published its service nothing on the port can be it. A health
    // answer without this service's token comes from another program holding the port.
    if (!handle.service) return false;
    return answer.header(server::kInstanceHeader) == handle.service->instance_token();
}

void ServiceControl::_on_health_answer(bool running) {
    if (running) {
        _server_status_var->set(kStatusServerRunning);
        Q_EMIT this->running();
        return;
    }
    _server_status_var->set(kStatusServerStarting);
    _ui->post_after(kNextPollDelay, [this] { _poll_server_health(); });
}

void ServiceControl::stop() {
    std::shared_ptr<server::Service> service;
    {
        std::lock_guard lock(_http_server->mutex);
        _http_server->window_closed = true;
        service = _http_server->service;
    }
    if (service) service->stop();
}

}  // namespace brightwick::gui
