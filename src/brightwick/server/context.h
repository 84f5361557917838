// What the route handlers see of an HTTP request and how they answer, for the service's own route
// files; the HTTP library appears here and in them, nowhere outside the service.
#pragma once

#include "brightwick/config/settings.h"
#include "brightwick/server/app.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace brightwick::server {

// What one handler call sees: the request, the response to fill, the checked JSON body (when the
// route declares one) and, for routes that stream their body, the content reader.
struct Context {
    const httplib::Request& request;
    httplib::Response& response;
    const httplib::ContentReader* content_reader;
    nlohmann::ordered_json body;
};

// The access check: reads the Authorization header and verifies it against the configured key;
// throws HttpError(401) for a refused request.
using AccessCheck = std::function<void(const httplib::Request&)>;
AccessCheck make_auth_dep(const config::Settings& settings);

// Writes {"detail": message} with `status`.
void send_detail(httplib::Response& res, int status, const std::string& message);
// The native API's error body: {"detail": message} with the answer's status.
const ErrorBodyWriter& native_error_body();
// The one Content-Length guard: throws HttpError(413, too_large) when the request declares more
// than `limit` bytes (before any of the body is read).
void check_content_length(const httplib::Request& req, std::uint64_t limit, const std::string& too_large);
// Writes an ordinary JSON answer (status 200 unless given).
void send_json(httplib::Response& res, const nlohmann::ordered_json& body, int status = 200);

}  // namespace brightwick::server
