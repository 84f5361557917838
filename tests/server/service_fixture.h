// A real service on an ephemeral loopback port, over a fresh data directory that holds the tiny
// model (or no model), and an HTTP client for it. The service is handed its data directory; the
// process's own (the environment) points there too, for code that reads it from there.
#pragma once

#include "brightwick/config/settings.h"
#include "brightwick/server/app.h"
#include "brightwick/utils/paths.h"
#include "testing/model_hooks.h"
#include "testing/testing.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <thread>

namespace quillon::testing {

class RunningService {
public:
    // `prepare` runs on the data directory (already the process's) before the service starts;
    // `manager_options` go to its model manager (the hooks of the models it loads).
    explicit RunningService(brightwick::config::Settings settings = base_settings(), bool with_model = true,
                            const std::function<void(const std::filesystem::path& data_dir)>& prepare = {},
                            brightwick::llm::LLMManagerOptions manager_options = {})
        : xdg_(quillon::testing::kDataHomeVariable, data_.path().string()) {
        // An empty installation, so only the data directory decides whether there is a model.
        brightwick::paths::set_resource_root_override(resources_.path());
        if (with_model) {
            std::filesystem::create_directories(data_ / "Quillon" / "models");
            std::filesystem::copy_file(tiny_model_path(), data_ / "Quillon" / "models" / "llm.gguf");
        }
        if (prepare) prepare(data_ / "Quillon");
        app_ = brightwick::server::create_app(settings, data_ / "Quillon", std::move(manager_options));
        port_ = app_->bind("127.0.0.1", 0);
        if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
        thread_ = std::thread([this] { app_->listen_after_bind(); });
        while (!app_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~RunningService() {
        app_->stop();
        thread_.join();
        // The service and its model go before the data directory, whose files they hold open
        // (Windows refuses to delete a file that is in use).
        app_.reset();
        brightwick::paths::set_resource_root_override(std::nullopt);
    }

    static brightwick::config::Settings base_settings() {
        brightwick::config::Settings s;
        s.n_ctx = 512;
        s.n_threads = 2;
        s.model_idle_minutes = 0;
        return s;
    }

    httplib::Client client(int read_timeout_s = 60) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(read_timeout_s, 0);
        return c;
    }
    int port() const { return port_; }
    brightwick::server::App& app() { return *app_; }
    const TempDir& data() const { return data_; }

private:
    TempDir data_, resources_;
    ScopedEnv xdg_;
    std::unique_ptr<brightwick::server::App> app_;
    int port_ = 0;
    std::thread thread_;
};

// The payloads of a server-sent event stream's events, in order; "[DONE]" stays a string.
inline std::vector<nlohmann::json> stream_payloads(const std::string& body) {
    std::vector<nlohmann::json> events;
    for (std::size_t pos = 0; pos < body.size();) {
        const std::size_t end = body.find("\n\n", pos);
        EXPECT_NE(end, std::string::npos) << "unterminated event in " << body;
        if (end == std::string::npos) break;
        const std::string event = body.substr(pos, end - pos);
        EXPECT_EQ(event.rfind("data: ", 0), 0u) << event;
        events.push_back(event == "data: [DONE]" ? nlohmann::json("[DONE]") : nlohmann::json::parse(event.substr(6)));
        pos = end + 2;
    }
    return events;
}

}  // namespace quillon::testing
