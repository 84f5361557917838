#include "brightwick/server/service.h"

#include "brightwick/attachments/ocr.h"
#include "brightwick/core/log.h"

#include <chrono>
#include <thread>

namespace brightwick::server {
namespace {

auto logger() {
    static auto l = log::get_logger("brightwick.server.app");
    return l;
}

}  // namespace

Service::Service(config::Settings settings) : settings_(std::move(settings)) {}

Service::~Service() { stop(); }

bool Service::run(int port_override) {
    std::shared_ptr<App> app;
    try {
        // The components come up first: the extraction's one-time OCR probe runs here, on the
        // service thread, before the service answers anything.
        attachments::_configure_tesseract();
        app = create_app(&settings_);
    } catch (const std::exception& e) {
        logger()->error("Service could not be built: {}", e.what());
        return false;
    }
    const int wanted = port_override >= 0 ? port_override : settings_.port;
    const int bound = app->bind(settings_.host, wanted);
    if (bound < 0) {
        logger()->error("Cannot listen on {}:{} (address in use or not available).", settings_.host, wanted);
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        if (stop_requested_) return true;
        app_ = app;
    }
    port_ = bound;
    logger()->info("Serving on http://{}:{} (API documentation at /docs).", settings_.host, bound);
    const bool ok = app->listen_after_bind();
    std::lock_guard lock(mutex_);
    app_.reset();
    port_ = 0;
    return ok || stop_requested_;
}

void Service::stop() {
    stop_requested_ = true;
    std::shared_ptr<App> app;
    {
        std::lock_guard lock(mutex_);
        app = app_;
    }
    if (!app) return;
    // The listener may be between binding and accepting; its stop only takes once it runs.
    for (int i = 0; i < 200 && !app->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    app->stop();
}

}  // namespace brightwick::server
