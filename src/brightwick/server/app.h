// The local HTTP service: create_app() assembles it from a Settings record and a data directory
// (CORS, the access check, the model path, the service's own model manager and knowledge base, and
// the route table in its fixed order); the caller serves it on its own thread until stop(). The App
// owns everything its routes share and hands it to the route factories when it builds them, so two
// services with two data directories can run in one process. Handlers run on the server's worker
// threads; everything they share is guarded where it lives. The HTTP library stays behind this
// interface: handlers see it through Context (server/context.h), callers not at all.
#pragma once

#include "brightwick/config/settings.h"
#include "brightwick/llm/manager.h"
#include "brightwick/rag/index.h"
#include "brightwick/server/body.h"
#include "brightwick/server/errors.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
struct Response;
}

namespace brightwick::server {

// What one handler call sees (server/context.h).
struct Context;

using RouteHandler = std::function<void(Context&)>;

// Writes a failure's answer in the shape of one API family (the native {"detail": ...}, and in
// time the OpenAI, Anthropic and Ollama ones): the status, and the body made of the message and,
// where the family names it, the member at fault.
using ErrorBodyWriter = std::function<void(httplib::Response&, const ErrorAnswer&)>;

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
    // The largest JSON body the route reads, refused with 413 `too_large` before it is parsed; 0:
    // the service's limit for every route, with its own sentence.
    std::size_t max_json_body = 0;
    std::string too_large;
    // How the route's failures are written; empty: the native {"detail": message}.
    ErrorBodyWriter error_body;
};

class App {
public:
    App(config::Settings settings, std::filesystem::path data_dir);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const config::Settings& settings() const { return _settings; }
    // The data directory the service works in: its models/ folder, the stored model choice, rag/.
    const std::filesystem::path& data_dir() const { return _data_dir; }
    // The model file found at start; std::nullopt when there was none.
    const std::optional<std::filesystem::path>& model_path() const { return _model_path; }
    // The service's model manager; null when the service was built without a model file.
    const std::shared_ptr<llm::LLMManager>& manager() const { return _manager; }
    // The retrieval index over the data directory's rag/ folder, opened on first use, exactly once
    // even when requests arrive on several threads (a failed opening is tried again next time).
    rag::RAGIndex& rag_index() const;
    const std::vector<Route>& routes() const { return _routes; }
    void add_route(Route route);

    // Binds host:port (port 0: any free port); returns the bound port, or -1 on failure.
    int bind(const std::string& host, int port);
    // Serves until stop(); returns false when serving failed.
    bool listen_after_bind();
    // Safe from any thread; the listener returns soon after. Work that asks stopping() (a long
    // extraction) ends too, so that the listener's workers can be joined at once.
    void stop();
    bool is_running() const;
    bool stopping() const { return _stopping.load(); }

    // The OpenAPI description generated from the route table.
    nlohmann::ordered_json openapi() const;

    // The text the health answer carries in kInstanceHeader (none while empty). Set before serving.
    void set_instance_token(std::string token) { _instance_token = std::move(token); }
    const std::string& instance_token() const { return _instance_token; }

private:
    friend std::unique_ptr<App> create_app(config::Settings settings, std::filesystem::path data_dir,
                                           llm::LLMManagerOptions manager_options);
    void register_documentation();

    // The HTTP server and the request path through it (CORS, the cross-site rule, routing, the
    // access check, the body check and the error answers).
    struct Server;

    config::Settings _settings;
    std::filesystem::path _data_dir;
    std::optional<std::filesystem::path> _model_path;
    std::shared_ptr<llm::LLMManager> _manager;
    mutable std::mutex _rag_mutex;
    mutable std::unique_ptr<rag::RAGIndex> _rag_index;
    std::vector<Route> _routes;
    std::string _instance_token;
    std::unique_ptr<Server> _server;
    std::atomic<bool> _stopping{false};
};

// The header of the health answer that names the service instance (Service::instance_token()).
inline constexpr const char* kInstanceHeader = "X-Quillon-Instance";

// Builds the service over `data_dir`. `manager_options`: how its model manager loads models (the
// service leaves them at their defaults; tests give the models hooks).
std::unique_ptr<App> create_app(config::Settings settings, std::filesystem::path data_dir,
                                llm::LLMManagerOptions manager_options = {});
// The same over the process's data directory; with no settings given, get_settings() is used.
std::unique_ptr<App> create_app(const config::Settings* settings = nullptr, llm::LLMManagerOptions manager_options = {});

}  // namespace brightwick::server
