// The local HTTP service: create_app() assembles it from a Settings record (CORS, the access
// check, the model path and the process-wide model manager, and the route table in its fixed
// order); the caller serves it on its own thread until stop(). Handlers run on the server's worker
// threads; everything they share is guarded where it lives. The HTTP library stays behind this
// interface: handlers see it through Context (server/context.h), callers not at all.
#pragma once

#include "brightwick/config/settings.h"
#include "brightwick/server/body.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brightwick::server {

// What one handler call sees (server/context.h).
struct Context;

using RouteHandler = std::function<void(Context&)>;

struct Route {
    std::vector<std::string> methods;
    std::string path;
    bool prefix = false;        // the route serves every path that starts with `path`
    std::string doc_path;       // the path as the docs show it, when it differs ("/items/{name}")
    nlohmann::ordered_json parameters;  // the docs' path parameters, when there are any
    bool access_check = true;
    bool documented = true;     // shown in the API description
    std::string summary;
    std::string tag;
    const BodySchema* body = nullptr;
    nlohmann::ordered_json upload_schema;    // multipart form fields, for routes that take an upload
    nlohmann::ordered_json response_schema;  // JSON Schema of the success answer, for the docs
    std::string response_media_type = "application/json";
    RouteHandler handler;
    // For routes that can answer with an event stream: what the stream holds, for the docs.
    std::string stream_description;
    // Refusals of the route besides the access check and the body check, status → meaning, for the docs.
    std::vector<std::pair<int, std::string>> refusals;
};

class App {
public:
    explicit App(config::Settings settings);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const config::Settings& settings() const { return settings_; }
    const std::optional<std::filesystem::path>& model_path() const { return model_path_; }
    const std::vector<Route>& routes() const { return routes_; }
    void add_route(Route route);

    // Binds host:port (port 0: any free port); returns the bound port, or -1 on failure.
    int bind(const std::string& host, int port);
    // Serves until stop(); returns false when serving failed.
    bool listen_after_bind();
    // Safe from any thread; the listener returns soon after.
    void stop();
    bool is_running() const;

    // The OpenAPI description generated from the route table.
    nlohmann::ordered_json openapi() const;

private:
    friend std::unique_ptr<App> create_app(const config::Settings* settings);
    void register_documentation();

    // The HTTP server and the request path through it (CORS, the cross-site rule, routing, the
    // access check, the body check and the error answers).
    struct Server;

    config::Settings settings_;
    std::optional<std::filesystem::path> model_path_;
    std::vector<Route> routes_;
    std::unique_ptr<Server> server_;
};

// Builds the service; with no settings given, get_settings() is used.
std::unique_ptr<App> create_app(const config::Settings* settings = nullptr);

}  // namespace brightwick::server
