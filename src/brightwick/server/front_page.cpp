// GET /: what someone who opens the service's address meets. A browser (it accepts text/html) gets
// a short page, any other client a JSON object; both name the version and point to the API
// documentation. Served without the access check, like the documentation itself: it tells nothing
// a caller could not read in /docs.
#include "brightwick/core/version.h"
#include "brightwick/server/routes.h"

#include <string>

namespace brightwick::server {
namespace {

std::string front_page_html() {
    const std::string v = version();
    return R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quillon )" + v + R"(</title>
<style>body { font-family: sans-serif; max-width: 40em; margin: 3em auto; line-height: 1.5; }</style>
</head>
<body>
<h1>Quillon )" + v + R"(</h1>
<p>This is the local HTTP service of Quillon, a private AI assistant.</p>
<p>API documentation: <a href="/docs">/docs</a> (Swagger UI), <a href="/redoc">/redoc</a> (ReDoc);
the description itself: <a href="/openapi.json">/openapi.json</a>.</p>
</body>
</html>
)";
}

// Whether the Accept header names HTML (browsers send "text/html,application/xhtml+xml,…").
bool accepts_html(const httplib::Request& req) {
    return req.get_header_value("Accept").find("text/html") != std::string::npos;
}

}  // namespace

Route front_page_route() {
    Route r;
    r.methods = {"GET"};
    r.path = std::string("/");
    r.access_check = false;
    r.documented = false;
    r.handler = [](Context& ctx) {
        // One address, two forms: caches must keep them apart.
        ctx.response.set_header("Vary", "Accept");
        if (accepts_html(ctx.request)) {
            ctx.response.set_content(front_page_html(), "text/html; charset=utf-8");
            return;
        }
        send_json(ctx.response, nlohmann::ordered_json{{"name", "Quillon"},
                                                       {"version", version()},
                                                       {"docs", "/docs"},
                                                       {"redoc", "/redoc"},
                                                       {"openapi", "/openapi.json"}});
    };
    return r;
}

}  // namespace brightwick::server
