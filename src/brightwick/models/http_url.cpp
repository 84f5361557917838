/*
 * Cuts an address at the first "/", "?" or "#" after the scheme: what comes before goes to
 * scheme_host_port, the rest becomes the request path.
 */
#include "brightwick/models/http_url.h"

#include <stdexcept>

namespace brightwick {

HttpUrl parse_http_url(const std::string& url) {
    std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) throw std::invalid_argument("not an http(s) address: " + url);
    const std::string scheme = url.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https") throw std::invalid_argument("not an http(s) address: " + url);
    const std::size_t host_start = scheme_end + 3;
    const std::size_t path_start = url.find_first_of("/?#", host_start);
    const std::string authority = url.substr(host_start, path_start == std::string::npos ? std::string::npos
                                                                                         : path_start - host_start);
    // An "@" would mean a user name or password before the host, which is refused.
    if (authority.empty() || authority.find('@') != std::string::npos)
        throw std::invalid_argument("address without a plain host: " + url);
    HttpUrl out;
    out.scheme_host_port.append(scheme).append("://").append(authority);
    std::string rest = path_start == std::string::npos ? "" : url.substr(path_start);
    if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
    if (rest.empty() || rest[0] != '/') rest = std::string(1, '/') + rest;
    out.path_and_query = rest;
    return out;
}

}  // namespace brightwick
