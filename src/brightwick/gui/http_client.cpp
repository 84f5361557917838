/*
 * Runs one blocking GET per call on a client created for that call, and folds an answer, a
 * transport failure or a standard exception into the same Response.
 */
#include "brightwick/gui/http_client.h"

#include <httplib.h>

namespace brightwick::gui::http {
namespace {

void set_limits(httplib::Client& client, std::chrono::milliseconds limit) {
    // httplib takes whole seconds plus microseconds: 2500 ms becomes 2 s and 500000 µs.
    const auto seconds = static_cast<time_t>(limit.count() / 1000);
    const auto micros = static_cast<time_t>((limit.count() % 1000) * 1000);
    client.set_connection_timeout(seconds, micros);
    client.set_read_timeout(seconds, micros);
    client.set_write_timeout(seconds, micros);
}

}  // namespace

Response get(const std::string& base_url, const std::string& path, std::chrono::milliseconds limit) {
    Response out;
    try {
        httplib::Client client(base_url);
        set_limits(client, limit);
        if (auto result = client.Get(path)) {
            out.status = result->status;
            out.body = std::move(result->body);
        } else {
            // The status stays 0 here, which separates this from an HTTP error answer.
            out.error = httplib::to_string(result.error());
        }
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

}  // namespace brightwick::gui::http
