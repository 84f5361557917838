// The API documentation: an OpenAPI 3 description generated from the route table, and the two
// interactive pages (/docs and /redoc) whose scripts and styles the service serves itself from the
// installation's vendor/web directory, so the pages work without any network.
#include "brightwick/core/log.h"
#include "brightwick/core/text.h"
#include "brightwick/server/app.h"
#include "brightwick/server/context.h"
#include "brightwick/server/errors.h"
#include "brightwick/server/routes.h"
#include "brightwick/utils/paths.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace brightwick::server {
namespace {

using json = nlohmann::ordered_json;

// One file the documentation pages may load: where it lies on disk and the type it is sent with.
// Both members point at string literals, so an Asset owns nothing and copies freely.
struct Asset {
    const char* relative_path;  // below <resource root>/vendor/web
    const char* media_type;
};

// The only files the documentation pages load; nothing else is served from disk.
const std::map<std::string, Asset>& assets() {
    // Built on the first call and constant afterwards, so concurrent requests can search it
    // without a lock. The keys are the names the two pages ask for below /docs/assets/; a renamed
    // key needs the same change in the page's HTML.
    static const std::map<std::string, Asset> table = {
        {"swagger-ui-bundle.js", {"swagger-ui-dist/swagger-ui-bundle.js", "application/javascript"}},
        {"swagger-ui.css", {"swagger-ui-dist/swagger-ui.css", "text/css"}},
        {"redoc.standalone.js", {"redoc/redoc.standalone.js", "application/javascript"}},
    };
    return table;
}

// Returns the bytes of one listed file, reading it from disk at the first request and from memory
// after that. Null means the name is not in the table or the file could not be opened; the caller
// turns both into a 404.
const std::string* load_asset(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, std::string> cache;
    const auto it = assets().find(name);
    if (it == assets().end()) return nullptr;
    // Held through the disk read as well, so two simultaneous first requests read the file once
    // and never change the cache together.
    std::lock_guard lock(mutex);
    if (auto cached = cache.find(name); cached != cache.end()) return &cached->second;
    std::ifstream in(paths::get_resource_root() / "vendor" / "web" / it->second.relative_path, std::ios::binary);
    // A failed open is not remembered: a file that is put in place later is found by the next
    // request.
    if (!in) return nullptr;
    std::ostringstream content;
    content << in.rdbuf();
    // The pointer stays valid after the lock is released, because a std::map never moves its
    // elements and nothing here erases or overwrites one. A container that relocates its entries
    // would break the callers.
    return &cache.emplace(name, content.str()).first->second;
}

// The null validatorUrl keeps Swagger UI from asking its online validator about the description,
// which the page would otherwise do despite its local scripts.
constexpr const char* kSwaggerPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quillon API - Swagger UI</title>
<link rel="stylesheet" href="/docs/assets/swagger-ui.css">
</head>
<body>
<div id="swagger-ui"></div>
<script src="/docs/assets/swagger-ui-bundle.js"></script>
<script>
window.ui = SwaggerUIBundle({
  url: "/openapi.json",
  dom_id: "#swagger-ui",
  deepLinking: true,
  presets: [SwaggerUIBundle.presets.apis],
  layout: "BaseLayout",
  validatorUrl: null
});
</script>
</body>
</html>
)";

constexpr const char* kRedocPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quillon API - ReDoc</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>body { margin: 0; padding: 0; }</style>
</head>
<body>
<redoc spec-url="/openapi.json" disable-search="false"></redoc>
<script type="module" src="/docs/assets/redoc.standalone.js"></script>
</body>
</html>
)";

// Builds the route of a fixed HTML page. The handler keeps only the pointer, so `html` has to
// outlive the route; the string literals passed here last as long as the program.
Route page(const std::string& path, const char* html) {
    Route r;
    r.methods = {"GET"};
    r.path = path;
    r.access_check = false;
    r.documented = false;
    r.handler = [html](Context& ctx) { ctx.response.set_content(html, "text/html; charset=utf-8"); };
    return r;
}

}  // namespace

// Walks the route table and turns each documented route into one operation per method. Nothing is
// cached, so each call describes the routes as they are registered at that moment.
json App::openapi() const {
    // Starts as an object so that a table without documented routes yields {} and not null.
    json paths_obj = json::object();
    for (const Route& route : _routes) {
        if (!route.documented) continue;
        for (const std::string& method : route.methods) {
            // OpenAPI names the operations of a path in lower case: "GET" becomes the key "get".
            const std::string lower = text::ascii_lower(method);
            json op = {{"summary", route.summary}, {"tags", json::array({route.tag})}};
            if (!route.parameters.is_null()) op["parameters"] = route.parameters;
            // A declared JSON body comes before an upload schema; a route with neither gets no
            // requestBody at all.
            if (route.body) {
                op["requestBody"] = {{"required", true},
                                     {"content", {{"application/json", {{"schema", json_schema(*route.body)}}}}}};
            } else if (!route.upload_schema.is_null()) {
                op["requestBody"] = {{"required", true},
                                     {"content", {{"multipart/form-data", {{"schema", route.upload_schema}}}}}};
            }
            json ok = {{"description", "Successful Response"}};
            json content = json::object();
            content[route.response_media_type] = {{"schema", route.response_schema}};
            // A route that can also stream lists a second media type under the same 200 answer,
            // beside its ordinary one.
            if (!route.stream_description.empty())
                content["text/event-stream"] = {{"schema", {{"type", "string"}, {"description", route.stream_description}}}};
            ok["content"] = content;
            json responses = {{"200", ok}};
            const json detail = {{"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Detail"}}}}}}}};
            if (route.access_check) {
                // The explicit json::array keeps this a list holding one object, {"HTTPBearer":
                // []}; the name must match the entry under securitySchemes below.
                op["security"] = json::array({{{"HTTPBearer", json::array()}}});
                responses["401"] = detail;
                responses["401"]["description"] = "Missing or invalid API key";
            }
            if (route.body || !route.upload_schema.is_null()) {
                responses["422"] = detail;
                responses["422"]["description"] = "Body check failed";
            }
            for (const auto& [status, meaning] : route.refusals) {
                // Written last, so a refusal listing 401 or 422 replaces the general entry above
                // with its own meaning. The generation route, for example, adds 400 and 503 this
                // way.
                responses[std::to_string(status)] = detail;
                responses[std::to_string(status)]["description"] = meaning;
            }
            op["responses"] = responses;
            // Indexing creates the path's object on first use, so routes sharing a path but not a
            // method are merged under it.
            paths_obj[route.doc_path.empty() ? route.path : route.doc_path][lower] = op;
        }
    }
    return {
        {"openapi", "3.0.3"},
        {"info", {{"title", "Quillon API"}, {"version", "1.0.0"}}},
        {"paths", paths_obj},
        {"components",
         {{"schemas", {{"Detail", {{"type", "object"}, {"properties", {{"detail", {{"type", "string"}}}}}}}}},
          {"securitySchemes", {{"HTTPBearer", {{"type", "http"}, {"scheme", "bearer"}}}}}}},
    };
}

void App::register_documentation() {
    add_route(front_page_route());
    add_route(page("/docs", kSwaggerPage));
    add_route(page("/redoc", kRedocPage));

    Route spec;
    spec.methods = {"GET"};
    spec.path = "/openapi.json";
    spec.access_check = false;
    spec.documented = false;
    // The description is built per request, not here, so routes added after this call appear too.
    // The handler holds `this`, so the App must outlive its routes.
    spec.handler = [this](Context& ctx) { send_json(ctx.response, openapi()); };
    add_route(std::move(spec));

    Route files;
    files.methods = {"GET"};
    files.path = "/docs/assets/";
    files.prefix = true;
    files.access_check = false;
    files.documented = false;
    files.handler = [](Context& ctx) {
        // What follows the prefix is the table key: /docs/assets/redoc.standalone.js gives
        // "redoc.standalone.js". The request's text serves only for that lookup; the path on disk
        // comes from the table.
        const std::string name = ctx.request.path.substr(std::string("/docs/assets/").size());
        const std::string* content = load_asset(name);
        if (!content) throw HttpError(404, "Not Found");
        ctx.response.set_header("Cache-Control", "max-age=86400");
        // at() finds its entry here, because load_asset returns content only for names in the
        // table.
        ctx.response.set_content(*content, assets().at(name).media_type);
    };
    add_route(std::move(files));
}

}  // namespace brightwick::server
