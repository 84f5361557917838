// Runs the service on the calling thread (the service thread) until its exit flag is set: builds
// the app with create_app(), binds host:port from the settings and serves. stop() may be called
// from any thread at any time, also before the service has been built; it waits for nothing.
#pragma once

#include "brightwick/config/settings.h"
#include "brightwick/server/app.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace brightwick::server {

class Service {
public:
    // `manager_options`: how the app's model manager loads models (see create_app).
    explicit Service(config::Settings settings, llm::LLMManagerOptions manager_options = {});
    ~Service();

    // Builds and serves until stop(). Returns false when the service could not be built or bound
    // (the reason is logged), true after an orderly stop. `port_override` >= 0 replaces the
    // settings' port (0: any free port; tests use it).
    bool run(int port_override = -1);

    // Sets the exit flag; the listener returns shortly after.
    void stop();

    // The bound port once serving, 0 before.
    int port() const { return _port.load(); }
    // A random text fixed at construction that this service's health answer carries in the header
    // kInstanceHeader, so that its window can tell it from another program answering on the port.
    const std::string& instance_token() const { return _instance_token; }
    bool stop_requested() const { return _stop_requested.load(); }

private:
    config::Settings _settings;
    llm::LLMManagerOptions _manager_options;
    const std::string _instance_token;
    std::atomic<bool> _stop_requested{false};
    std::atomic<int> _port{0};
    std::mutex _mutex;
    std::shared_ptr<App> _app;
};

}  // namespace brightwick::server
