// The client's HTTP calls to its own service, in one place. Every call blocks its thread, so the
// window makes them on short-lived workers. No Authorization header is ever sent. Thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace brightwick::gui::http {

struct Response {
    int status = 0;       // 0 when no answer came (connection failed, time limit passed)
    std::string body;
    std::string error;    // why no answer came
};

// GET `base_url` + `path` ("http://127.0.0.1:8765" + "/api/health"), giving up after `limit`
// for connecting, and again for reading.
Response get(const std::string& base_url, const std::string& path, std::chrono::milliseconds limit);

}  // namespace brightwick::gui::http
