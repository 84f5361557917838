#include "brightwick/server/service.h"

#include "brightwick/attachments/ocr.h"
#include "brightwick/core/log.h"
#include "brightwick/server/listen_socket.h"

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

namespace brightwick::server {
namespace {

auto logger() {
    static auto l = log::get_logger("brightwick.server.app");
    return l;
}

// 128 bits from the system's random source, in hexadecimal.
std::string random_token() {
    std::random_device source;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t bits = source();
        for (int k = 0; k < 8; ++k) out.push_back(hex[(bits >> (k * 4)) & 0xF]);
    }
    return out;
}

}  // namespace

Service::Service(config::Settings settings, llm::LLMManagerOptions manager_options)
    : _settings(std::move(settings)), _manager_options(std::move(manager_options)), _instance_token(random_token()) {}

Service::~Service() { stop(); }

bool Service::run(int port_override) {
    std::shared_ptr<App> app;
    try {
        // The components come up first: the extraction's one-time OCR probe runs here, on the
        // service thread, before the service answers anything.
        attachments::_configure_tesseract();
        app = create_app(&_settings, _manager_options);
        app->set_instance_token(_instance_token);
    } catch (const std::exception& e) {
        logger()->error("Service could not be built: {}", e.what());
        return false;
    }
    const int wanted = port_override >= 0 ? port_override : _settings.port;
    const int bound = app->bind(_settings.host, wanted);
    if (bound < 0) {
        // The port is held by another program (another copy of this one, or anything else that
        // listens there); this service never shares it.
        if (wanted > 0 && address_in_use(_settings.host, wanted)) {
            logger()->error("Port {} is in use by another program; stop that program or set PORT to a free port.", wanted);
        } else {
            logger()->error("Cannot listen on {}:{} (address in use or not available).", _settings.host, wanted);
        }
        return false;
    }
    {
        std::lock_guard lock(_mutex);
        if (_stop_requested) return true;
        _app = app;
    }
    _port = bound;
    logger()->info("Serving on http://{}:{} (API documentation at /docs).", _settings.host, bound);
    const bool ok = app->listen_after_bind();
    std::lock_guard lock(_mutex);
    _app.reset();
    _port = 0;
    return ok || _stop_requested;
}

void Service::stop() {
    _stop_requested = true;
    std::shared_ptr<App> app;
    {
        std::lock_guard lock(_mutex);
        app = _app;
    }
    if (!app) return;
    // The listener may be between binding and accepting; its stop only takes once it runs.
    for (int i = 0; i < 200 && !app->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    app->stop();
}

}  // namespace brightwick::server
