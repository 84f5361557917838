// The local HTTP service: create_app() assembles it from a Settings record (CORS, the access
// check, the model path and the process-wide model manager, and the route table in its fixed
// order); the caller serves it on its own thread until stop(). Handlers run on the server's worker
// threads; everything they share is guarded where it lives.
#pragma once

#include "brightwick/config/settings.h"
#include "brightwick/server/body.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brightwick::server {

// What one handler call sees: the request, the response to fill, the checked JSON body (when the
// route declares one) and, for routes that stream their body, the content reader.
struct Context {
    const httplib::Request& request;
    httplib::Response& response;
    const httplib::ContentReader* content_reader;
    nlohmann::ordered_json body;
};

using RouteHandler = std::function<void(Context&)>;

struct Route {
    std::vector<std::string> methods;
    std::string path;
    bool prefix = false;        // the route serves every path that starts with `path`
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

// The access check: reads the Authorization header and verifies it against the configured key;
// throws HttpError(401) for a refused request.
using AccessCheck = std::function<void(const httplib::Request&)>;
AccessCheck make_auth_dep(const config::Settings& settings);

// Writes {"detail": message} with `status`.
void send_detail(httplib::Response& res, int status, const std::string& message);
// Writes an ordinary JSON answer (status 200 unless given).
void send_json(httplib::Response& res, const nlohmann::ordered_json& body, int status = 200);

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
    void dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
    bool handle_cors(const httplib::Request& req, httplib::Response& res);
    bool is_cross_site(const httplib::Request& req) const;
    void register_documentation();

    config::Settings settings_;
    std::vector<std::string> cors_origins_;
    AccessCheck access_check_;
    std::optional<std::filesystem::path> model_path_;
    std::vector<Route> routes_;
    std::unique_ptr<httplib::Server> http_;
};

// Builds the service; with no settings given, get_settings() is used.
std::unique_ptr<App> create_app(const config::Settings* settings = nullptr);

}  // namespace brightwick::server
