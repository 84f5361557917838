#include "brightwick/server/app.h"

#include "brightwick/server/context.h"

#include "brightwick/core/errors.h"
#include "brightwick/core/log.h"
#include "brightwick/core/text.h"
#include "brightwick/llm/model_file.h"
#include "brightwick/server/routes.h"
#include "brightwick/models/models.h"
#include "brightwick/utils/paths.h"
#include "brightwick/server/security.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace brightwick::server {
namespace {

using json = nlohmann::ordered_json;

auto logger() {
    static auto l = log::get_logger("brightwick.server.app");
    return l;
}

// Requests that stream, wait for the generation lock or keep their connection alive each hold a
// worker, so the pool is generous; idle workers cost only their stacks.
constexpr std::size_t kWorkerThreads = 64;
constexpr std::size_t kKeepAliveRequests = 1000;
// JSON bodies larger than this are refused; uploads read their bodies themselves.
constexpr std::size_t kMaxJsonBody = 64u * 1024 * 1024;

constexpr const char* kAllowedMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

bool method_matches(const std::vector<std::string>& methods, const std::string& method) {
    const std::string& m = method == "HEAD" ? std::string("GET") : method;
    return std::find(methods.begin(), methods.end(), m) != methods.end();
}

bool path_matches(const Route& route, const std::string& path) {
    return route.prefix ? path.rfind(route.path, 0) == 0 : path == route.path;
}

std::string read_body(const httplib::Request& req, const httplib::ContentReader* reader) {
    if (!reader) return req.body;
    if (req.has_header("Content-Length")) {
        const std::string declared = req.get_header_value("Content-Length");
        if (declared.size() > 18 || std::stoull("0" + declared) > kMaxJsonBody)
            throw HttpError(413, "Request body too large");
    }
    std::string body;
    bool too_large = false;
    (*reader)([&](const char* data, std::size_t len) {
        if (body.size() + len > kMaxJsonBody) {
            too_large = true;
            return false;
        }
        body.append(data, len);
        return true;
    });
    if (too_large) throw HttpError(413, "Request body too large");
    return body;
}


// The host part of a Host header ("127.0.0.1:8765", "[::1]:8765", "localhost").
std::string host_name(const std::string& host) {
    if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
    return host.substr(0, host.find(':'));
}

// Only a name that no outside DNS server can answer for: an address literal or localhost.
bool is_local_host_name(const std::string& name) {
    if (name.empty()) return false;
    if (name.front() == '[') return name.back() == ']';
    if (name == "localhost" || name.ends_with(".localhost")) return true;
    return std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
}

void send_error_for(const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpError& e) {
        send_detail(res, e.status(), e.what());
    } catch (const llm::ContextOverflowError& e) {
        // The request itself is too large for the model: the caller's to change, not a fault here.
        logger()->warn("Refused {} {}: {}", req.method, req.path, e.what());
        send_detail(res, 400, e.what());
    } catch (const llm::ChatOptionsError& e) {
        // Tools or a schema the model's chat format cannot honour: the caller's to change.
        logger()->warn("Refused {} {}: {}", req.method, req.path, e.what());
        send_detail(res, 400, e.what());
    } catch (const llm::InvalidModelError& e) {
        // The model file in use cannot be loaded: no model answers until another is chosen.
        logger()->warn("Refused {} {}: {}", req.method, req.path, e.what());
        send_detail(res, 503, e.what());
    } catch (const std::exception& e) {
        logger()->error("Unhandled error in {} {}: {}", req.method, req.path, e.what());
        send_detail(res, 500, "Internal Server Error");
    } catch (...) {
        logger()->error("Unhandled error in {} {}: unknown failure", req.method, req.path);
        send_detail(res, 500, "Internal Server Error");
    }
}

}  // namespace

void send_detail(httplib::Response& res, int status, const std::string& message) {
    send_json(res, json{{"detail", message}}, status);
}

void send_json(httplib::Response& res, const json& body, int status) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

AccessCheck make_auth_dep(const config::Settings& settings) {
    return [api_key = settings.brightwick_api_key](const httplib::Request& req) {
        std::optional<std::string> authorization;
        if (req.has_header("Authorization")) authorization = req.get_header_value("Authorization");
        security::verify_api_key(api_key, authorization);
    };
}

struct App::Server {
    App& app;
    const std::vector<std::string> cors_origins;
    const AccessCheck access_check;
    httplib::Server http;

    explicit Server(App& owner)
        : app(owner),
          cors_origins(owner._settings.cors_origins_list()),
          access_check(make_auth_dep(owner._settings)) {
        http.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
        // Small answers go out at once; without this a reply written in two parts waits for the
        // peer's delayed acknowledgement (tens of milliseconds per request).
        http.set_tcp_nodelay(true);
        http.set_keep_alive_timeout(5);
        // A client keeps its connection for many requests (the library's default closes it after 5,
        // so a busy client would pay a new connection every fifth request).
        http.set_keep_alive_max_count(kKeepAliveRequests);
        http.set_read_timeout(120, 0);
        http.set_write_timeout(120, 0);
        http.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
            send_error_for(req, res, ep);
        });

        // Every request goes through dispatch(), which owns routing, so unknown paths, wrong methods,
        // CORS and the access check are handled the same way everywhere.
        auto plain = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res, nullptr); };
        auto with_reader = [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) { dispatch(req, res, &reader); };
        // Requests without a body are dispatched before the library's own pattern routing, which
        // would only match everything anyway (and costs a regular-expression match per request).
        http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (req.method != "GET" && req.method != "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
            dispatch(req, res, nullptr);
            return httplib::Server::HandlerResponse::Handled;
        });
        http.Get(".*", plain);
        http.Options(".*", plain);
        http.Post(".*", with_reader);
        http.Put(".*", with_reader);
        http.Patch(".*", with_reader);
        http.Delete(".*", with_reader);
    }

    bool handle_cors(const httplib::Request& req, httplib::Response& res) const;
    bool is_cross_site(const httplib::Request& req) const;
    void dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
};

App::App(config::Settings settings, std::filesystem::path data_dir)
    : _settings(std::move(settings)), _data_dir(std::move(data_dir)), _server(std::make_unique<Server>(*this)) {}

App::~App() { stop(); }

rag::RAGIndex& App::rag_index() const {
    std::lock_guard lock(_rag_mutex);
    if (!_rag_index) _rag_index = std::make_unique<rag::RAGIndex>(_data_dir / "rag");
    return *_rag_index;
}

void App::add_route(Route route) { _routes.push_back(std::move(route)); }

int App::bind(const std::string& host, int port) {
    if (port == 0) return _server->http.bind_to_any_port(host);
    return _server->http.bind_to_port(host, port) ? port : -1;
}

bool App::listen_after_bind() { return _server->http.listen_after_bind(); }

void App::stop() {
    if (_server) _server->http.stop();
}

bool App::is_running() const { return _server->http.is_running(); }

bool App::Server::handle_cors(const httplib::Request& req, httplib::Response& res) const {
    if (cors_origins.empty() || !req.has_header("Origin")) return false;
    const std::string origin = req.get_header_value("Origin");
    const bool allowed = std::find(cors_origins.begin(), cors_origins.end(), origin) != cors_origins.end();
    const bool preflight = req.method == "OPTIONS" && req.has_header("Access-Control-Request-Method");
    if (preflight) {
        res.set_header("Vary", "Origin");
        if (!allowed) {
            res.status = 400;
            res.set_content("Disallowed CORS origin", "text/plain");
            return true;
        }
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Access-Control-Allow-Credentials", "true");
        res.set_header("Access-Control-Allow-Methods", kAllowedMethods);
        if (req.has_header("Access-Control-Request-Headers"))
            res.set_header("Access-Control-Allow-Headers", req.get_header_value("Access-Control-Request-Headers"));
        res.set_header("Access-Control-Max-Age", "600");
        res.status = 200;
        res.set_content("OK", "text/plain");
        return true;
    }
    if (allowed) {
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Access-Control-Allow-Credentials", "true");
        res.set_header("Vary", "Origin");
    }
    return false;
}

// A page in a browser can send a form post or a text/plain body to this service without asking
// first; the browser hides the answer from the page, but the request still takes effect. Requests
// that change something are therefore refused when a browser says they come from a page that is
// neither a listed CORS origin nor served by this service itself under a local address (a page of
// another site whose name was pointed at this machine shows its own name in Host, and is refused
// too). Programs that send no Origin are not browsers and are not affected.
bool App::Server::is_cross_site(const httplib::Request& req) const {
    if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return false;
    if (!req.has_header("Origin")) return false;
    const std::string origin = req.get_header_value("Origin");
    if (std::find(cors_origins.begin(), cors_origins.end(), origin) != cors_origins.end()) return false;
    const std::string host = text::ascii_lower(req.get_header_value("Host"));
    return !(is_local_host_name(host_name(host)) && text::ascii_lower(origin) == "http://" + host);
}

void App::Server::dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    try {
        if (handle_cors(req, res)) return;
        if (is_cross_site(req)) {
            logger()->warn("Refused {} {} from the page at {}", req.method, req.path, req.get_header_value("Origin"));
            send_detail(res, 403, "Cross-site request refused: origin not allowed");
            return;
        }
        const Route* route = nullptr;
        std::set<std::string> allowed_methods;
        for (const Route& r : app._routes) {
            if (!path_matches(r, req.path)) continue;
            if (method_matches(r.methods, req.method)) {
                route = &r;
                break;
            }
            allowed_methods.insert(r.methods.begin(), r.methods.end());
        }
        if (!route) {
            if (allowed_methods.empty()) {
                send_detail(res, 404, "Not Found");
            } else {
                std::string allow;
                for (const auto& m : allowed_methods) allow += (allow.empty() ? "" : ", ") + m;
                res.set_header("Allow", allow);
                send_detail(res, 405, "Method Not Allowed");
            }
            return;
        }
        if (route->access_check) access_check(req);
        Context ctx{req, res, reader, nullptr};
        if (route->body) ctx.body = check_body(*route->body, read_body(req, reader));
        route->handler(ctx);
    } catch (...) {
        send_error_for(req, res, std::current_exception());
    }
}

std::unique_ptr<App> create_app(const config::Settings* settings) {
    return create_app(settings ? *settings : config::get_settings(), paths::get_app_data_dir());
}

std::unique_ptr<App> create_app(config::Settings settings, std::filesystem::path data_dir) {
    auto app = std::make_unique<App>(std::move(settings), std::move(data_dir));
    try {
        app->_model_path = models::resolve_model_path(app->_settings.model_file, app->_data_dir);
    } catch (const ModelNotFoundError& e) {
        logger()->error("Model missing: {}", e.what());
    }
    if (app->_model_path) {
        const auto& s = app->_settings;
        app->_manager = std::make_shared<llm::LLMManager>(*app->_model_path, s.n_ctx, s.effective_n_threads(),
                                                          s.model_idle_minutes, s.n_gpu_layers);
    }

    // The route table, in its fixed order.
    app->add_route(health_route(*app));
    app->add_route(status_route(*app));
    app->add_route(generate_route(*app));
    app->add_route(extract_route(*app));
    app->add_route(unload_route(*app));
    app->add_route(ingest_route(*app));
    app->add_route(rag_query_route(*app));
    app->add_route(ingest_batch_route(*app));
    app->add_route(documents_route(*app));
    app->add_route(remove_document_route(*app));
    if (app->_settings.openai_compat_enabled) {
        app->add_route(oai_models_route(*app));
        app->add_route(oai_chat_route(*app));
    } else {
        app->add_route(oai_disabled_route(*app));
    }

    app->add_route(model_select_route(*app));
    app->add_route(model_load_route(*app));

    app->register_documentation();
    return app;
}

}  // namespace brightwick::server
