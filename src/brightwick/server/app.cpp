#include "brightwick/server/app.h"

#include "brightwick/server/context.h"

#include "brightwick/core/errors.h"
#include "brightwick/core/log.h"
#include "brightwick/server/errors.h"
#include "brightwick/server/listen_socket.h"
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
// worker, so the pool is generous; idle workers cost only their stacks. When every worker is busy
// (clients that send slowly hold theirs until their deadline passes) the pool grows, up to four
// times as many, so that such clients cannot shut out the others.
constexpr std::size_t kWorkerThreads = 64;
constexpr std::size_t kMaxWorkerThreads = 4 * kWorkerThreads;
constexpr std::size_t kKeepAliveRequests = 1000;
// JSON bodies larger than this are refused, unless the route sets its own limit; uploads read
// their bodies themselves.
constexpr std::size_t kMaxJsonBody = 64u * 1024 * 1024;

constexpr const char* kAllowedMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

bool method_matches(const std::vector<std::string>& methods, const std::string& method) {
    const std::string& m = method == "HEAD" ? std::string("GET") : method;
    return std::find(methods.begin(), methods.end(), m) != methods.end();
}

bool path_matches(const Route& route, const std::string& path) {
    return route.prefix ? path.rfind(route.path, 0) == 0 : path == route.path;
}

// The JSON body of a request, refused with 413 once it passes the route's limit, before any of it
// is parsed; nothing past the limit is kept. A body past the service's own limit is refused by its
// declared length, before it is read, and its connection closed. One past a route's smaller limit
// but within the service's is read to its end and dropped, so that the client, which sends its
// whole body before it reads the answer, gets the 413 instead of a connection closed under it.
std::string read_body(const httplib::Request& req, const httplib::ContentReader* reader, const Route& route) {
    const std::size_t limit = route.max_json_body ? std::min(route.max_json_body, kMaxJsonBody) : kMaxJsonBody;
    const std::string too_large = route.max_json_body ? route.too_large : std::string("Request body too large");
    if (!reader) {
        if (req.body.size() > limit) throw HttpError(413, too_large);
        return req.body;
    }
    check_content_length(req, kMaxJsonBody, too_large);
    std::string body;
    std::size_t received = 0;
    bool stopped = false;
    (*reader)([&](const char* data, std::size_t len) {
        received += len;
        if (received > kMaxJsonBody) {
            stopped = true;
            return false;
        }
        if (received > limit) {
            std::string().swap(body);  // dropped: only the rest of the body's length matters now
            return true;
        }
        body.append(data, len);
        return true;
    });
    if (stopped || received > limit) throw HttpError(413, too_large);
    return body;
}

// The port part of a Host header, "" when it has none.
std::string host_port(const std::string& host) {
    const std::size_t bracket = host.find(']');
    const std::size_t colon = host.find(':', bracket == std::string::npos ? 0 : bracket);
    return colon == std::string::npos ? std::string() : host.substr(colon + 1);
}

// The origin (scheme, name and port) of a Referer, in lower case; "" when it has none.
std::string referer_origin(const std::string& referer) {
    const std::size_t scheme_end = referer.find("://");
    if (scheme_end == std::string::npos) return {};
    const std::size_t end = referer.find_first_of("/?#", scheme_end + 3);
    return text::ascii_lower(referer.substr(0, end));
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

// The one place where a failure becomes an answer: the error map gives its status and sentence,
// and the route's API family writes them in its own shape (the native one where no route is).
void answer_failure(const httplib::Request& req, httplib::Response& res, std::exception_ptr error, const Route* route) {
    const ErrorAnswer answer = map_error(error);
    log_error(answer, req.method, req.path);
    const ErrorBodyWriter& writer = route && route->error_body ? route->error_body : native_error_body();
    writer(res, answer);
}

}  // namespace

const ErrorBodyWriter& native_error_body() {
    static const ErrorBodyWriter writer = [](httplib::Response& res, const ErrorAnswer& answer) {
        send_detail(res, answer.status, answer.message);
    };
    return writer;
}

void send_detail(httplib::Response& res, int status, const std::string& message) {
    send_json(res, json{{"detail", message}}, status);
}

void check_content_length(const httplib::Request& req, std::uint64_t limit, const std::string& too_large) {
    if (!req.has_header("Content-Length")) return;
    const std::string declared = req.get_header_value("Content-Length");
    check_declared_length(&declared, limit, too_large);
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
    const std::vector<std::string> allowed_hosts;
    const AccessCheck access_check;
    std::atomic<int> port{0};
    httplib::Server http;

    explicit Server(App& owner)
        : app(owner),
          cors_origins(owner._settings.cors_origins_list()),
          allowed_hosts(owner._settings.allowed_hosts_list()),
          access_check(make_auth_dep(owner._settings)) {
        http.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads, kMaxWorkerThreads); };
        // The port is this service's alone: no other program (another copy of this one included)
        // can bind it beside it and take part of its requests.
        http.set_socket_options([](socket_t sock) { set_exclusive_address(static_cast<NativeSocket>(sock)); });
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
            answer_failure(req, res, ep, nullptr);
        });
        // The library's own refusals (a malformed request line or header, a target past its length
        // limit, a path no handler takes) come without a body; they get the service's JSON one.
        http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
            send_detail(res, res.status, httplib::status_message(res.status));
            return httplib::Server::HandlerResponse::Handled;
        });

        // Every request goes through dispatch(), which owns routing, so unknown paths, wrong methods,
        // CORS and the access check are handled the same way everywhere.
        auto plain = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res, nullptr); };
        auto with_reader = [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) { dispatch(req, res, &reader); };
        // Requests without a body are dispatched before the library's own pattern routing, which
        // would only match everything anyway (and costs a regular-expression match per request).
        // So are those whose path is longer than the library matches a pattern against (a document
        // name near the file system's limit): no route that reads a body has such a path.
        http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            const bool long_path = req.path.size() > CPPHTTPLIB_REGEX_ROUTE_PATH_MAX_LENGTH;
            if (req.method != "GET" && req.method != "OPTIONS" && !long_path)
                return httplib::Server::HandlerResponse::Unhandled;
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
    bool is_foreign_origin(const std::string& origin, const httplib::Request& req) const;
    bool is_own_host(const httplib::Request& req) const;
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
    const int bound = port == 0 ? _server->http.bind_to_any_port(host) : _server->http.bind_to_port(host, port) ? port : -1;
    if (bound > 0) _server->port = bound;
    return bound;
}

bool App::listen_after_bind() { return _server->http.listen_after_bind(); }

void App::stop() {
    _stopping = true;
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
// too). A browser that sends no Origin still says where the request comes from: Sec-Fetch-Site
// "cross-site", or the page's address in Referer; those are judged the same way. Programs that
// send none of these are not browsers and are not affected.
bool App::Server::is_cross_site(const httplib::Request& req) const {
    if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return false;
    if (req.has_header("Origin")) return is_foreign_origin(req.get_header_value("Origin"), req);
    if (text::ascii_lower(req.get_header_value("Sec-Fetch-Site")) == "cross-site") return true;
    if (req.has_header("Referer")) return is_foreign_origin(referer_origin(req.get_header_value("Referer")), req);
    return false;
}

bool App::Server::is_foreign_origin(const std::string& origin, const httplib::Request& req) const {
    if (std::find(cors_origins.begin(), cors_origins.end(), origin) != cors_origins.end()) return false;
    const std::string host = text::ascii_lower(req.get_header_value("Host"));
    return !(is_local_host_name(host_name(host)) && text::ascii_lower(origin) == "http://" + host);
}

// A page of another site whose name was pointed at this machine (DNS rebinding) reaches this
// service under that name: its requests carry it in Host. Only the names this service is reached
// by are answered: the address it is bound to, localhost, 127.0.0.1 and [::1], and the names of
// ALLOWED_HOSTS, with this service's port when a port is given. A request without Host (HTTP/1.0)
// comes from no browser.
bool App::Server::is_own_host(const httplib::Request& req) const {
    if (!req.has_header("Host")) return true;
    const std::string host = text::ascii_lower(req.get_header_value("Host"));
    const std::string name = host_name(host);
    const std::string given_port = host_port(host);
    if (!given_port.empty() && given_port != std::to_string(port.load())) return false;
    std::string bound = text::ascii_lower(app._settings.host);
    if (bound.find(':') != std::string::npos && bound.front() != '[') bound = "[" + bound + "]";
    if (name == "localhost" || name == "127.0.0.1" || name == "[::1]" || name == bound) return true;
    return std::find(allowed_hosts.begin(), allowed_hosts.end(), name) != allowed_hosts.end();
}

void App::Server::dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    const Route* route = nullptr;
    try {
        if (is_cross_site(req)) {
            const std::string page = req.has_header("Origin")    ? req.get_header_value("Origin")
                                     : req.has_header("Referer") ? req.get_header_value("Referer")
                                                                 : std::string("another site");
            logger()->warn("Refused {} {} from the page at {}", req.method, req.path, page);
            throw HttpError(403, "Cross-site request refused: origin not allowed");
        }
        if (!is_own_host(req)) {
            logger()->warn("Refused {} {} addressed to the host {}", req.method, req.path, req.get_header_value("Host"));
            throw HttpError(403, "Host not allowed: this service answers only requests addressed to its own address, "
                                 "localhost, 127.0.0.1 or [::1] with its port (ALLOWED_HOSTS names others).");
        }
        if (handle_cors(req, res)) return;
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
            if (allowed_methods.empty()) throw HttpError(404, "Not Found");
            std::string allow;
            for (const auto& m : allowed_methods) allow += (allow.empty() ? "" : ", ") + m;
            res.set_header("Allow", allow);
            throw HttpError(405, "Method Not Allowed");
        }
        if (route->access_check) access_check(req);
        Context ctx{req, res, reader, nullptr};
        if (route->body) ctx.body = check_body(*route->body, read_body(req, reader, *route));
        route->handler(ctx);
    } catch (...) {
        answer_failure(req, res, std::current_exception(), route);
    }
}

std::unique_ptr<App> create_app(const config::Settings* settings, llm::LLMManagerOptions manager_options) {
    return create_app(settings ? *settings : config::get_settings(), paths::get_app_data_dir(),
                      std::move(manager_options));
}

std::unique_ptr<App> create_app(config::Settings settings, std::filesystem::path data_dir,
                                llm::LLMManagerOptions manager_options) {
    auto app = std::make_unique<App>(std::move(settings), std::move(data_dir));
    try {
        app->_model_path = models::resolve_model_path(app->_settings.model_file, app->_data_dir);
    } catch (const ModelNotFoundError& e) {
        logger()->error("Model missing: {}", e.what());
    }
    if (app->_model_path) {
        const auto& s = app->_settings;
        app->_manager = std::make_shared<llm::LLMManager>(*app->_model_path, s.n_ctx, s.effective_n_threads(),
                                                          s.model_idle_minutes, s.n_gpu_layers,
                                                          std::move(manager_options));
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
