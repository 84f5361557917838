// Splitting an http(s) address into the parts the HTTP client wants. Pure, thread-safe.
#pragma once

#include <string>

namespace brightwick {

struct HttpUrl {
    std::string scheme_host_port;  // "https://host:port" (port only when the address gives one)
    std::string path_and_query;    // "/path?query", "/" when the address has no path
};

// Throws std::invalid_argument for anything but an http:// or https:// address with a host.
HttpUrl parse_http_url(const std::string& url);

}  // namespace brightwick
